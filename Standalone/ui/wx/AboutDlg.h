// The client's about box on wxWidgets: a modeless dialog with the logo (the
// customization's, or icon 226), the program's and the API library's file
// versions as "%u,%u,%u,%u", the notice line with the build's year and the web
// link, or the customization's text and link. OK, Escape and the close box
// destroy it.
#pragma once

#include <wx/dialog.h>

#include "m_strings.h"

class wxStaticBitmap;
class CXColorStaticLink;

enum : int {
  IDD_ABOUT_DLG = 100,
  IDC_ABOUT_LINK = 1100,
  IDC_ABOUT_BUILD_VERSION = 1101,
  IDC_ABOUT_API_VERSION = 1102,
  IDC_ABOUT_NOTICE = 1152,
  IDC_ABOUT_LOGO_PLACE = 1154,
};

// A module's file version as "%u,%u,%u,%u" (empty when it has none).
CString ModuleVersionText(const char* path);

struct AboutInfo {
  CString appTitle;
  CString clientVersion, apiVersion;  // "%u,%u,%u,%u"
  // The customization's items (empty: none).
  CString aboutText, aboutLink;
  CString logoFile, logoType;  // the decoded ICON item's temporary file and its TYPE
};

class CAboutDlg : public wxDialog {
 public:
  CAboutDlg(wxWindow* parent, const AboutInfo& info);

  // The notice and the link as the template has them.
  static CString DefaultNotice();
  static const char* DefaultLink();
  wxStaticBitmap* Logo() const { return m_logo; }
  CXColorStaticLink* Link() const { return m_link; }
  // Draws an image file into the logo area: at its natural size, centred
  // where it is smaller and cut at the right and bottom where it is larger,
  // on white. False (logged) when the file cannot be drawn.
  static bool DrawCustomLogoBitmap(const char* file, int width, int height, wxBitmap* out);

 private:
  wxStaticBitmap* m_logo = nullptr;
  CXColorStaticLink* m_link = nullptr;
};

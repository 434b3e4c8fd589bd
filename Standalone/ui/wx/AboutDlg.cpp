/*
 * Builds the about box from an AboutInfo in one constructor: the logo beside the version fields,
 * then the notice, the link and OK. A customized logo that cannot be loaded gives way to the
 * default icon, while a customized notice and link count only as a pair. The dialog ends itself
 * with Destroy, so it must be created with new and not touched by its creator after it closes.
 */
#include "AboutDlg.h"

#include <wx/button.h>
#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstring>

#include "BannerIcon.h"
#include "XColorStatic.h"
#include "m_log.h"
#include "shell_helpers.h"

namespace {

constexpr int kLogoWidth = 96, kLogoHeight = 48;
constexpr int kIconSize = 48;

// The year the program was built.
CString BuildYear() { return CString(__DATE__ + std::strlen(__DATE__) - 4); }

wxString Wide(const CString& text) { return wxString::FromUTF8(text.GetString()); }

// Icon 226 of the program at 48 by 48.
wxBitmap DefaultLogo() { return DefaultBannerIconBitmap(kIconSize); }

}  // namespace

CString ModuleVersionText(const char* path) { return GetFileVersionText(path, ','); }

CString CAboutDlg::DefaultNotice() {
  CString notice = "Copyright (C) %1 Zorvane. All rights reserved.";
  notice.Replace("%1", BuildYear());
  return notice;
}

const char* CAboutDlg::DefaultLink() { return "https://www.zorvane.example/support"; }

bool CAboutDlg::DrawCustomLogoBitmap(const char* file, int width, int height, wxBitmap* out) {
  // A missing PNG handler is taken as a sign that the image formats are still to be registered.
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
  wxImage image;
  {
    // Holds back wxWidgets' own messages about the file.
    wxLogNull quiet;
    if (!file || !image.LoadFile(wxString::FromUTF8(file))) {
      Q9LOG_ERRORF("CAboutDlg::DrawCustomLogoBitmap", "Failed to draw customized bitmap. GDIPlus error: %1", 2);
      return false;
    }
  }
  wxBitmap canvas(width, height, 24);
  {
    // The inner scope ends the DC, which lets go of the canvas before it is handed out.
    wxMemoryDC dc(canvas);
    dc.SetBackground(*wxWHITE_BRUSH);
    dc.Clear();
    // Centred where smaller, cut at the right and bottom where larger.
    const int x = image.GetWidth() < width ? (width - image.GetWidth()) / 2 : 0;
    const int y = image.GetHeight() < height ? (height - image.GetHeight()) / 2 : 0;
    dc.DrawBitmap(wxBitmap(image), x, y, true);
  }
  *out = canvas;
  return true;
}

CAboutDlg::CAboutDlg(wxWindow* parent, const AboutInfo& info)
    : wxDialog(parent, IDD_ABOUT_DLG, Wide(SFormat("%s %s", "About", info.appTitle.GetString()))) {
  SetBackgroundColour(*wxWHITE);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* top = new wxBoxSizer(wxHORIZONTAL);

  // The logo: an "ico" item as a 48 by 48 icon, any other type drawn into the area.
  wxBitmap logo;
  bool custom = false;
  if (!info.logoFile.IsEmpty()) {
    if (info.logoType == "ico") {
      if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
      wxLogNull quiet;
      wxImage image;
      if (image.LoadFile(Wide(info.logoFile), wxBITMAP_TYPE_ICO)) {
        logo = wxBitmap(image.Rescale(kIconSize, kIconSize, wxIMAGE_QUALITY_HIGH));
        custom = true;
      }
    } else {
      custom = DrawCustomLogoBitmap(info.logoFile, kLogoWidth, kLogoHeight, &logo);
    }
  }
  // Also reached when a named file failed to load or draw.
  if (!custom) logo = DefaultLogo();
  // The panel keeps the area at 96 by 48, so Centre puts a 48 pixel icon at x 24.
  auto* place = new wxPanel(this, IDC_ABOUT_LOGO_PLACE, wxDefaultPosition, wxSize(kLogoWidth, kLogoHeight));
  m_logo = new wxStaticBitmap(place, wxID_ANY, logo);
  m_logo->SetName("icon");
  m_logo->Centre();
  top->Add(place, 0, wxALL, 10);

  auto* versions = new wxFlexGridSizer(2, 4, 8);
  // Each call fills one row of the two-column grid, label then value.
  auto addVersion = [&](const char* label, int id, const CString& value) {
    versions->Add(new wxStaticText(this, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
    versions->Add(new wxTextCtrl(this, id, Wide(value), wxDefaultPosition, wxSize(140, -1), wxTE_READONLY));
  };
  addVersion("Build version:", IDC_ABOUT_BUILD_VERSION, info.clientVersion);
  addVersion("API version:", IDC_ABOUT_API_VERSION, info.apiVersion);
  top->Add(versions, 0, wxALL, 10);
  sizer->Add(top);

  // A text without a link, or the reverse, brings both defaults.
  const bool customised = !info.aboutText.IsEmpty() && !info.aboutLink.IsEmpty();
  const CString notice = customised ? info.aboutText : DefaultNotice();
  const CString link = customised ? info.aboutLink : CString(DefaultLink());
  sizer->Add(new wxStaticText(this, IDC_ABOUT_NOTICE, Wide(notice)), 0, wxLEFT | wxRIGHT, 10);
  // The link opens its text through the desktop's opener; the dialog is its owner.
  m_link = new CXColorStaticLink(true);
  m_link->Create(this, IDC_ABOUT_LINK, Wide(link), wxDefaultPosition, wxDefaultSize, q9ctl::SS_CENTERIMAGE);
  m_link->SetBackgroundColor(false);
  m_link->m_address = link.GetString();
  m_link->m_pNotify = this;
  // The control was created without a size; the rectangle measured from its text becomes the
  // minimum that SetSizerAndFit reckons with.
  wxRect text;
  m_link->CalcTextRect(text);
  m_link->SetInitialSize(text.GetSize());
  sizer->Add(m_link, 0, wxALL, 10);
  auto* ok = new wxButton(this, wxID_OK, "OK");
  sizer->Add(ok, 0, wxALIGN_RIGHT | wxALL, 10);
  SetSizerAndFit(sizer);
  ok->SetDefault();

  // Modeless: OK, Escape and the close box destroy it.
  ok->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Destroy(); });
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { Destroy(); });
  // The hook sees the key before the focused child does; other keys must be skipped or the version
  // fields and buttons would never get them.
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
    if (e.GetKeyCode() == WXK_ESCAPE) Destroy();
    else e.Skip();
  });
  CentreOnScreen();
}

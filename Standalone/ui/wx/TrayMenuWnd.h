// The tray pop-up panel on wxWidgets: a borderless topmost frame of the
// template's width in the suite's own controls, drawn over one back buffer
// (white, with the coloured header band and its picture): the header's
// colour statics, the three owner-drawn mode buttons, the link statics and
// the always-connected block in the suite's group box; the shown rows are
// stacked so that hidden ones take no room. It is the window side of
// CTrayMenuDialog; its message-layer window (messages 32787 and 32791) is
// published in g_hTrayPanelWnd while it lives. Losing activation or Esc closes it.
#pragma once

#include <wx/bitmap.h>
#include <wx/frame.h>

#include <map>

#include "TrayMenuDlg.h"
#include "msg/window.h"


class CTrayMenuWnd : public wxFrame, public ITrayPanelView {
 public:
  // Made on the first request; it opens at the click point at once. Later
  // requests store the point and call ShowAt of its logic.
  CTrayMenuWnd(ITrayPanelHost& host, POINT click, const wxColour& banner, const wxColour& bannerText);
  ~CTrayMenuWnd() override;

  CTrayMenuDialog& Logic() { return m_logic; }
  HWND MessageWindow() const { return m_hWnd; }
  wxWindow* Control(int id) const;

  // ITrayPanelView
  void ShowControl(int id, bool show) override;
  void SetControlText(int id, const char* text) override;
  void SetCheck(int id, bool checked) override;
  void SetFocusTo(int id) override;
  void Relayout() override;
  void GetPanelSize(int* width, int* height) override;
  void GetScreenSize(int* width, int* height) override;
  void ShowPanelAt(int x, int y) override;
  void ClosePanel(int result) override;
  int Result() const { return m_result; }

 private:
  static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  wxWindow* AddLink(int id, const wxFont& font);
  void Keep(int id, wxWindow* window) { m_controls[id] = window; }
  // Rebuilds the back buffer: white, the header band, its picture.
  bool DrawBackground();
  // The title's height for its text at the panel's width.
  int TitleHeight() const;

  CTrayMenuDialog m_logic;
  HWND m_hWnd = nullptr;
  std::map<int, wxWindow*> m_controls;
  wxWindow* m_body = nullptr;
  wxColour m_banner, m_bannerText;
  wxBitmap m_back;
  bool m_bBackDirty = true;
  int m_headerHeight = 0;  // top of line 2218; the band is drawn 2 px lower
  int m_result = 0;
  bool m_bShowing = false;
  bool m_bActive = false;
};

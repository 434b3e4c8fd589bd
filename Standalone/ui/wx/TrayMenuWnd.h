// The tray pop-up panel on wxWidgets: a borderless topmost frame with the
// coloured header band, the three mode buttons, the link rows and the
// always-connected block, laid out by a sizer so that hidden rows take no
// room. It is the window side of CTrayMenuDialog; its message-layer window
// (messages 32787 and 32791) is published in g_hTrayPanelWnd while it lives.
// Losing activation closes it.
#pragma once

#include <wx/frame.h>

#include <map>

#include "TrayMenuDlg.h"
#include "msg/window.h"

class wxBoxSizer;
class wxPanel;
class wxStaticText;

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
  wxWindow* AddLink(wxBoxSizer* sizer, int id, bool bold);
  void Keep(int id, wxWindow* window) { m_controls[id] = window; }

  CTrayMenuDialog m_logic;
  HWND m_hWnd = nullptr;
  std::map<int, wxWindow*> m_controls;
  wxBoxSizer* m_sizer = nullptr;
  wxSizer* m_groupSizer = nullptr;
  wxPanel* m_header = nullptr;
  int m_result = 0;
  bool m_bShowing = false;
  bool m_bActive = false;
};

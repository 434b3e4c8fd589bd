// The notification pop-up on wxWidgets: a borderless topmost frame above the
// notification area with the header band, the close mark, the type icon and
// the HTML text, its timers, the user's idle time from the X server's
// screen-saver extension, and the fader that steps a snapshot's opacity. It
// is the window side of CNotificationDlg and posts what the user does to the
// main window's message-layer window. It fades in where the window manager
// composites; elsewhere it shows at once. CAttentionWnd is the same window
// over CAttentionDlg.
#pragma once

#include <wx/colour.h>
#include <wx/event.h>
#include <wx/timer.h>

#include <functional>
#include <map>
#include <memory>

#include "NotificationDlg.h"
#include "msg/window.h"

class wxFrame;
class CXHTMLStatic;
class CFaderWnd;

// The process-wide slot of the tray panel's window (null while it has none).
extern HWND g_hTrayPanelWnd;

// The side of the primary display that the desktop's panel (its strut) cuts
// off, with the panel's rectangle: 0 left, 1 top, 2 right, 3 bottom; -1 when
// the work area is the whole screen.
int GetTaskbarSide(RECT* bar);

class CNotificationWnd : public wxEvtHandler, public INotificationDlgView {
 public:
  // mainWindow: the main window's message-layer window; the title and the
  // banner colours of the header band.
  CNotificationWnd(HWND mainWindow, const wxString& appTitle, const wxColour& banner, const wxColour& bannerText);
  ~CNotificationWnd() override;

  CNotificationDlg& Logic() { return *m_logic; }
  // The opacity of the fade-in (255 once it ended, or where there is none).
  int FadeInAlpha() const { return m_fadeInAlpha; }
  wxFrame* Popup() const { return m_popup; }
  CFaderWnd* Fader() const { return m_fader.get(); }
  // The user's idle time (tests give their own); the X server's by default.
  std::function<bool(DWORD*)> m_idleSource;

  // INotificationDlgView
  bool CreatePopup(const CString& markup, int bitmapId, bool fixedSize) override;
  bool PopupExists() override { return m_popup != nullptr; }
  void DestroyPopup() override;
  void HidePopup() override;
  void ShowPopupAgain() override;
  void StartTimer(UINT id, UINT milliseconds) override;
  void StopTimer(UINT id) override;
  bool IdleMilliseconds(DWORD* idle) override;
  bool CreateFader() override;
  void DestroyFader() override;
  bool CursorInside() override;
  void PostToMain(UINT message, WPARAM wParam, LPARAM lParam) override;
  void PostToTrayPanel(UINT message) override;

  // The header band and the close mark in the pop-up's client area.
  wxRect HeaderBand() const { return m_band; }
  wxRect CloseMark() const { return m_closeMark; }

 protected:
  using LogicMaker = std::unique_ptr<CNotificationDlg> (*)(INotificationDlgView&);
  CNotificationWnd(HWND mainWindow, const wxString& appTitle, const wxColour& banner, const wxColour& bannerText,
                   LogicMaker makeLogic);

 private:
  void OnPaint(wxDC& dc);
  void OnTimerEvent(wxTimerEvent& event);
  void OnFaderEnd(bool resurrected);
  void OnFadeInTick();

  std::unique_ptr<CNotificationDlg> m_logic;
  HWND m_hMain;
  wxString m_title;
  wxColour m_banner, m_bannerText;
  wxFrame* m_popup = nullptr;
  CXHTMLStatic* m_text = nullptr;
  std::unique_ptr<CFaderWnd> m_fader;
  std::map<UINT, std::unique_ptr<wxTimer>> m_timers;
  wxRect m_band, m_closeMark;
  int m_titleLeft = 0;
  std::shared_ptr<bool> m_alive;  // false once the pop-up's window is no longer ours
  wxTimer m_fadeIn;
  wxLongLong m_fadeInStart;
  int m_fadeInAlpha = 255;
};

// The attention pop-up's window.
class CAttentionWnd : public CNotificationWnd {
 public:
  CAttentionWnd(HWND mainWindow, const wxString& appTitle, const wxColour& banner, const wxColour& bannerText);
  CAttentionDlg& Attention() { return static_cast<CAttentionDlg&>(Logic()); }
};

// The fading snapshot of a window: its opacity steps from 220 down by 5 every
// 68 ms; touching it ends the fade early. Where windows cannot be
// transparent it is not made (its failure is logged).
class CFaderWnd : public wxEvtHandler {
 public:
  // done(true) when the mouse touched it, done(false) when the fade ended.
  CFaderWnd(wxWindow* target, std::function<void(bool)> done);
  ~CFaderWnd() override;
  bool Ok() const { return m_frame != nullptr; }
  wxFrame* Frame() const { return m_frame; }
  int Alpha() const { return m_alpha; }

 private:
  void OnTick(wxTimerEvent&);
  void Finish(bool resurrected);

  wxFrame* m_frame = nullptr;
  wxTimer m_timer;
  int m_alpha = 220;
  std::function<void(bool)> m_done;
  std::shared_ptr<bool> m_alive;
};

// The notification pop-up's decisions, apart from its window: the markup of
// its text, its corner beside the desktop's panel, the stay-while-idle and
// countdown timers, the fade-out through a fader and the resurrection, and
// what each click tells the main window. The window (INotificationDlgView)
// does what these decide; tests stand in for it without a display. The
// attention pop-up (CAttentionDlg) is the same window with one centred link
// that leads the user to the main window.
// User-interface thread only.
#pragma once

#include <cstdint>

#include "NotificationScheduler.h"
#include "m_strings.h"
#include "win/types.h"

// Template 217 and its controls.
enum : int {
  IDD_NOTIFICATION_DLG = 217,
  IDC_NOTIFICATION_TEXT = 1121,
  IDC_NOTIFICATION_ICON = 1120,
  IDC_NOTIFICATION_TITLE_MARK = 2061,
  IDC_NOTIFICATION_BAND_LINE = 2297,
  IDC_NOTIFICATION_CLOSE_MARK = 2064,
};

// The pop-up's timers.
enum : UINT { IDT_NOTIFICATION_COUNTDOWN = 1, IDT_NOTIFICATION_ACTIVITY = 2 };

constexpr UINT WM_TRAYMENU_CLOSE = 32791;
constexpr UINT ID_MAIN_TOGGLE = 32795;
constexpr UINT WM_MAIN_USER_ATTENTION = 0x0400 + 48;  // 1072
// The attention pop-up's link command.
constexpr const char* kAttentionCommand = "ATTENTION_CLICKED_CMD";
// String 136.
constexpr const char* kAttentionText = "Attention Required!\nClick here...";
// The attention pop-up's icon.
constexpr int IDB_ATTENTION = 2007;

// The markup conversion of the pop-up's text: links underlined and blue,
// line breaks as <BR>.
CString ConvertNotificationMarkup(const char* text);
// The attention pop-up's markup: one centred link with the command.
CString AttentionMarkup(const char* text);

struct PopupPlace {
  int x = 0;
  int y = 0;
};
// The pop-up's top-left corner in the work area (L, T, R, B) with the
// desktop panel's side (0 left, 1 top, 2 right, 3 bottom; -1 no panel).
PopupPlace PlaceNotification(int taskbarSide, const RECT& workArea, int width, int height);

// The pop-up window as the decisions use it.
class INotificationDlgView {
 public:
  virtual ~INotificationDlgView() = default;
  // Creates and shows the window (fading in) with the converted text and the
  // bitmap; the fixed size keeps the template's size. False when it fails.
  virtual bool CreatePopup(const CString& markup, int bitmapId, bool fixedSize) = 0;
  virtual bool PopupExists() = 0;
  virtual void DestroyPopup() = 0;
  virtual void HidePopup() = 0;
  virtual void ShowPopupAgain() = 0;
  virtual void StartTimer(UINT id, UINT milliseconds) = 0;
  virtual void StopTimer(UINT id) = 0;
  // Milliseconds since the user's last input; false when it cannot be read.
  virtual bool IdleMilliseconds(DWORD* idle) = 0;
  // The fader over the pop-up's image: false when it cannot be made (its
  // failure is logged by it).
  virtual bool CreateFader() = 0;
  virtual void DestroyFader() = 0;
  // Whether the cursor is inside the pop-up.
  virtual bool CursorInside() = 0;
  // Asks for the mouse's hover and leave notices.
  virtual void TrackMouse() {}
  // Posts to the main window (and 32791 to the tray panel).
  virtual void PostToMain(UINT message, WPARAM wParam, LPARAM lParam) = 0;
  virtual void PostToTrayPanel(UINT message) = 0;
};

class CNotificationDlg : public INotificationPopup {
 public:
  explicit CNotificationDlg(INotificationDlgView& view) : m_view(view) {}
  virtual ~CNotificationDlg() = default;

  // INotificationPopup
  bool IsShowingNotification() override { return m_view.PopupExists() && m_dwId != 0; }
  void Close() override;
  bool WindowExists() override { return m_view.PopupExists(); }
  void Show(DWORD id, const CString& text, int bitmapId) override;
  void SetText(DWORD id, const CString& text, int bitmapId);

  void OnTimer(UINT id);
  void OnMouseMove();
  void OnMouseHover();
  void OnMouseLeave();
  // A press and a release on the close mark, a click on the body or text
  // (outside the header band), the link of the attention pop-up.
  void OnCloseMarkPressed() { m_bClosePressed = true; }
  void OnLButtonUp(bool onCloseMark);
  virtual void OnTextClicked();
  void FadeOut();
  // The fader's ends.
  void OnFadedOut() { Close(); }
  void OnResurrected();

  DWORD Id() const { return m_dwId; }
  const CString& Markup() const { return m_strMarkup; }
  int Countdown() const { return m_iCountdown; }
  bool Fading() const { return m_bFading; }
  // Set by the attention pop-up: the window keeps the template's size.
  bool IsFixedSize() const { return m_bFixedSize; }

 protected:
  INotificationDlgView& m_view;
  bool m_bFixedSize = false;

 private:
  DWORD m_dwId = 0;
  CString m_strMarkup;
  int m_iBitmap = 0;
  int m_iCountdown = 0;
  bool m_bCountdownRunning = false;
  bool m_bActivityRunning = false;
  bool m_bFading = false;
  bool m_bClosePressed = false;
};

// The attention pop-up: one centred link in the template's size with its own
// icon; a click on the link ends the attention request and shows the main
// window, and the pop-up stays until the main window hides it.
class CAttentionDlg : public CNotificationDlg {
 public:
  explicit CAttentionDlg(INotificationDlgView& view) : CNotificationDlg(view) {}

  // The link's text (string 136 when empty); shows the pop-up unless it is up.
  void SetText(const char* text);
  void OnTextClicked() override;

 private:
  int m_iIcon = IDB_ATTENTION;
};

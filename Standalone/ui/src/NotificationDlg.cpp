/*
 * Runs a notification pop-up from creation to fade-out, driven by timer and mouse events, with all
 * window work left to m_view. An activity timer ticks first and starts the countdown once the user
 * is seen to be active; the countdown then leads to the fade. The mouse can reset, stop or shorten
 * the countdown. Message text is converted to pop-up markup before it is shown, and the attention
 * variant goes through the same Show with its own link around the text.
 */
#include "NotificationDlg.h"

#include <cstring>
#include <string_view>

namespace {

constexpr DWORD kIdleStays = 5000;
constexpr UINT kTickPeriod = 1000;
// The fade comes when the count exceeds this, so on the eleventh tick, about 11 seconds at the
// normal period.
constexpr int kCountdownEnd = 10;

// Ends before the attributes on purpose: the openers replaced below stop there too, so the input's
// own attributes and closing bracket complete the tag.
constexpr const char* kLinkOpen = "<U><FONT color=\"Blue\"><A";
constexpr const char* kLinkClose = "</A></FONT></U>";

}  // namespace

CString ConvertNotificationMarkup(const char* text) {
  // One pass, so that what a replacement writes is never matched again.
  static constexpr std::string_view kClosers[] = {"</a>", "</A>", "</URL>", "</url>"};
  static constexpr std::string_view kOpeners[] = {"<URL", "<url", "<a", "<A"};
  std::string_view in(text ? text : "");
  std::string out;
  out.reserve(in.size() + 32);
  for (std::size_t i = 0; i < in.size();) {
    bool replaced = false;
    if (in[i] == '<') {
      for (std::string_view closer : kClosers)
        if (in.substr(i, closer.size()) == closer) {
          out += kLinkClose;
          i += closer.size();
          replaced = true;
          break;
        }
      if (!replaced)
        for (std::string_view opener : kOpeners)
          if (in.substr(i, opener.size()) == opener) {
            out += kLinkOpen;
            i += opener.size();
            replaced = true;
            break;
          }
    } else if (in[i] == '\n') {
      out += "<BR>";
      ++i;
      replaced = true;
    }
    if (!replaced) out += in[i++];
  }
  return CString(out);
}

// Line breaks are converted here, and the whole text becomes one centred link whose target is
// "app:" plus kAttentionCommand. An empty text would leave a link with nothing to click;
// CAttentionDlg::SetText puts in a default for that case.
CString AttentionMarkup(const char* text) {
  CString body(text ? text : "");
  body.Replace("\n", "<BR>");
  return CString("<CENTER><font color=\"Blue\"><U><A href=\"app:") + kAttentionCommand + "\">" + body +
         "</A></U></font></CENTER>";
}

// Each known side puts the pop-up into a corner of the work area, mostly with a one-pixel gap. For
// side 1, a right edge of 1920 and a width of 300 give x = 1619. An unknown side gives 0, 0.
PopupPlace PlaceNotification(int taskbarSide, const RECT& work, int w, int h) {
  switch (taskbarSide) {
    case 0: return {work.left, work.bottom - h - 1};
    case 1: return {work.right - w - 1, work.top};
    case 2: return {work.right - w, work.bottom - h - 1};
    case 3: return {work.right - w - 1, work.bottom - h};
    default: return {0, 0};
  }
}

void CNotificationDlg::SetText(DWORD id, const CString& text, int bitmapId) {
  m_dwId = id;
  m_iBitmap = bitmapId;
  m_strMarkup = ConvertNotificationMarkup(text);
}

void CNotificationDlg::Show(DWORD id, const CString& text, int bitmapId) {
  // While a pop-up exists nothing changes: the main window closes it first.
  if (m_view.PopupExists()) return;
  SetText(id, text, bitmapId);
  // If the window cannot be created, no timer is started and the counters keep their values,
  // though the id and text have already been replaced.
  if (!m_view.CreatePopup(m_strMarkup, m_iBitmap, m_bFixedSize)) return;
  m_iCountdown = 0;
  m_bFading = false;
  m_bCountdownRunning = false;
  m_view.PostToTrayPanel(WM_TRAYMENU_CLOSE);
  m_view.StartTimer(IDT_NOTIFICATION_ACTIVITY, kTickPeriod);
  m_bActivityRunning = true;
}

// Both timers are stopped before the windows go, so that no tick is asked for a pop-up that is
// being destroyed. Without a pop-up this does nothing, so a second call is harmless.
void CNotificationDlg::Close() {
  if (!m_view.PopupExists()) return;
  m_bFading = false;
  m_iCountdown = 0;
  m_view.StopTimer(IDT_NOTIFICATION_COUNTDOWN);
  m_view.StopTimer(IDT_NOTIFICATION_ACTIVITY);
  m_bCountdownRunning = m_bActivityRunning = false;
  m_view.DestroyFader();
  m_view.DestroyPopup();
}

void CNotificationDlg::OnTimer(UINT id) {
  if (id == IDT_NOTIFICATION_ACTIVITY) {
    DWORD idle = 0;
    // When the idle time cannot be read the user counts as active, otherwise the pop-up might
    // never start its countdown. Idleness only delays the start; it does not halt a countdown
    // already running.
    if (m_view.IdleMilliseconds(&idle) && idle >= kIdleStays) return;
    // The countdown is started only when it does not run, so that an active
    // user's ticks are not held back by restarts.
    if (!m_bCountdownRunning) {
      m_view.StartTimer(IDT_NOTIFICATION_COUNTDOWN, kTickPeriod);
      m_bCountdownRunning = true;
    }
  } else if (id == IDT_NOTIFICATION_COUNTDOWN) {
    if (++m_iCountdown > kCountdownEnd) {
      m_view.StopTimer(IDT_NOTIFICATION_COUNTDOWN);
      m_bCountdownRunning = false;
      FadeOut();
    }
  }
}

void CNotificationDlg::OnMouseMove() {
  m_iCountdown = 0;
  if (!m_bFading) m_view.TrackMouse();
}

// Only the countdown is stopped. The activity timer goes on, so a later tick can start a new
// countdown from 0.
void CNotificationDlg::OnMouseHover() {
  m_view.StopTimer(IDT_NOTIFICATION_COUNTDOWN);
  m_bCountdownRunning = false;
  m_iCountdown = 0;
}

// With the count at 10, the first tick after 1 ms raises it to 11 and passes the limit in OnTimer.
void CNotificationDlg::OnMouseLeave() {
  if (m_bFading || m_view.CursorInside()) return;
  // The fade-out starts at once.
  m_iCountdown = kCountdownEnd;
  m_view.StartTimer(IDT_NOTIFICATION_COUNTDOWN, 1);
  m_bCountdownRunning = true;
}

// The press flag is used up by every release, so a press on the mark followed by a release
// elsewhere does not leave a later release able to close the pop-up.
void CNotificationDlg::OnLButtonUp(bool onCloseMark) {
  const bool pressed = m_bClosePressed;
  m_bClosePressed = false;
  if (!pressed || !onCloseMark) return;
  m_view.PostToMain(WM_NOTIFICATION_EVENT, m_dwId, 0);
  Close();
}

void CNotificationDlg::OnTextClicked() {
  m_view.PostToMain(WM_NOTIFICATION_EVENT, m_dwId, 0);
  m_view.PostToMain(0x0111, ID_MAIN_TOGGLE, 0);
  Close();
}

void CNotificationDlg::FadeOut() {
  m_bFading = true;
  // If the activity timer kept running, its next tick would start a new countdown during the fade.
  m_view.StopTimer(IDT_NOTIFICATION_ACTIVITY);
  m_bActivityRunning = false;
  // Without a fader the pop-up stays hidden until the main window closes it.
  m_view.CreateFader();
  m_view.HidePopup();
}

// Neither timer is restarted here, so after its return the pop-up stays until the mouse leaves it
// or it is closed.
void CNotificationDlg::OnResurrected() {
  m_view.DestroyFader();
  m_bFading = false;
  m_view.ShowPopupAgain();
}

void CAttentionDlg::SetText(const char* text) {
  // Must be set before Show, which hands it to CreatePopup.
  m_bFixedSize = true;
  // Show converts the markup once more; the link it wraps again looks the same.
  Show(0, AttentionMarkup(text && *text ? text : kAttentionText), m_iIcon);
}

void CAttentionDlg::OnTextClicked() {
  // The main window is told and toggled; the pop-up stays.
  m_view.PostToMain(WM_MAIN_USER_ATTENTION, 1, 0);
  m_view.PostToMain(0x0111, ID_MAIN_TOGGLE, 0);
}

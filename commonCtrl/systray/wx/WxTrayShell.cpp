#include "WxTrayShell.h"

#include <wx/bmpbndl.h>
#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/image.h>
#include <wx/icon.h>
#include <wx/notifmsg.h>
#include <wx/pen.h>
#include <wx/settings.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "msg/remote.h"

namespace {

constexpr int kWatchPeriod = 1000;
constexpr DWORD kNoTrayHost = 2;  // ERROR_FILE_NOT_FOUND

// The colours of the icon ids: disconnected, busy (two frames each), attention, connected, waiting.
struct IconLook {
  UINT first, last;
  unsigned char r, g, b;
};
const IconLook kLooks[] = {
    {2104, 2104, 128, 128, 128}, {235, 235, 128, 128, 128},   // disconnected
    {228, 229, 230, 170, 0},     {239, 246, 230, 170, 0},     // busy
    {214, 215, 210, 40, 40},     {237, 238, 210, 40, 40},     // attention
    {2088, 2088, 40, 170, 60},   {236, 236, 40, 170, 60},     // connected
    {227, 227, 90, 120, 200},    {247, 247, 90, 120, 200},    // waiting
};

const IconLook* LookOf(UINT id) {
  for (const IconLook& l : kLooks)
    if (id >= l.first && id <= l.last) return &l;
  return nullptr;
}

}  // namespace

wxBitmap TrayIconBitmap(UINT iconId) {
  const IconLook* look = LookOf(iconId);
  // Clear around the disc: the panel's own colour shows there.
  wxImage image(22, 22);
  image.InitAlpha();
  std::fill(image.GetAlpha(), image.GetAlpha() + 22 * 22, 0);
  if (look) {
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(image));
    if (gc) {
      // The frames of an animation differ in the disc's size.
      int step = static_cast<int>(iconId - look->first);
      double radius = 9 - (step % 2) * 2;
      gc->SetPen(*wxBLACK_PEN);
      gc->SetBrush(wxBrush(wxColour(look->r, look->g, look->b)));
      gc->DrawEllipse(11 - radius, 11 - radius, 2 * radius, 2 * radius);
    }
  }
  return wxBitmap(image);
}

class CWxTrayShell::Icon : public wxTaskBarIcon {
 public:
  Icon(HWND owner, UINT message, UINT id) : m_owner(owner), m_message(message), m_id(id) {
    // GTK's tray icon tells of the left button's presses only (no release,
    // no double click; a press nobody takes the toolkit passes on as a
    // double click, which made every single click open the main window in
    // place of the panel). The owner hears what a click and a double click
    // end with: a press is a click's release; a press within the double-click
    // time of the last one makes them a double click, with the release that
    // ends it.
    Bind(wxEVT_TASKBAR_LEFT_DOWN, [this](wxTaskBarIconEvent&) { OnLeftPress(); });
    // The click that asks for the menu: GTK's tray icon gives no right button
    // up or down, only this, on the press. It is sent, not posted: a menu the
    // owner opens then opens within that press, whose release keeps it open;
    // opened after it, the release over no item would close it at once.
    Bind(wxEVT_TASKBAR_CLICK, [this](wxTaskBarIconEvent&) {
      SendMessage(m_owner, m_message, m_id, static_cast<LPARAM>(TRAY_RBUTTONUP));
    });
  }

 private:
  void Post(UINT mouse) { PostMessage(m_owner, m_message, m_id, static_cast<LPARAM>(mouse)); }
  void OnLeftPress() {
    const auto now = std::chrono::steady_clock::now();
    const int ms = wxSystemSettings::GetMetric(wxSYS_DCLICK_MSEC);
    const bool second = m_lastPress && now - *m_lastPress <= std::chrono::milliseconds(ms > 0 ? ms : 500);
    if (second) {
      m_lastPress.reset();  // a third press begins a click of its own
      Post(TRAY_LBUTTONDBLCLK);
    } else {
      m_lastPress = now;
    }
    Post(TRAY_LBUTTONUP);
  }
  std::optional<std::chrono::steady_clock::time_point> m_lastPress;
  HWND m_owner;
  UINT m_message;
  UINT m_id;
};

CWxTrayShell::CWxTrayShell(HWND owner, UINT callbackMessage, UINT callbackId, TrayIconPainter painter)
    : CWxTrayShell(owner) {
  m_callback = callbackMessage;
  m_callbackId = callbackId;
  m_painter = std::move(painter);
}

wxBitmap CWxTrayShell::Paint(UINT iconId) const { return m_painter ? m_painter(iconId) : TrayIconBitmap(iconId); }

CWxTrayShell::CWxTrayShell(HWND owner) : m_owner(owner) {
  m_taskbarCreated = RegisterWindowMessageA("TaskbarCreated");
  m_hostSeen = HostPresent();
  // A tray host that appears later is told to the owner as the shell's restart.
  m_watch.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
    bool present = HostPresent();
    if (present && !m_hostSeen && m_taskbarCreated) PostMessage(m_owner, m_taskbarCreated, 0, 0);
    m_hostSeen = present;
  });
  m_watch.Start(kWatchPeriod);
}

CWxTrayShell::~CWxTrayShell() {
  m_watch.Stop();
  if (m_icon) m_icon->RemoveIcon();
}

bool CWxTrayShell::HostPresent() { return wxTaskBarIcon::IsAvailable(); }

bool CWxTrayShell::HasIcon(UINT iconId) { return m_painter ? m_painter(iconId).IsOk() : LookOf(iconId) != nullptr; }

bool CWxTrayShell::Add(UINT iconId, const std::string& tip) {
  if (!HostPresent()) {
    SetLastError(kNoTrayHost);
    return false;
  }
  if (!m_icon) m_icon = std::make_unique<Icon>(m_owner, m_callback, m_callbackId);
  m_iconId = iconId;
  m_tip = tip;
  wxIcon icon;
  icon.CopyFromBitmap(Paint(iconId));
  if (!m_icon->SetIcon(wxBitmapBundle(icon), wxString::FromUTF8(tip))) {
    SetLastError(kNoTrayHost);
    return false;
  }
  return true;
}

bool CWxTrayShell::ModifyIcon(UINT iconId) {
  if (!m_icon || !m_icon->IsIconInstalled()) return false;
  m_iconId = iconId;
  wxIcon icon;
  icon.CopyFromBitmap(Paint(iconId));
  return m_icon->SetIcon(wxBitmapBundle(icon), wxString::FromUTF8(m_tip));
}

bool CWxTrayShell::ModifyTip(const std::string& tip) {
  if (!m_icon || !m_icon->IsIconInstalled()) return false;
  m_tip = tip;
  wxIcon icon;
  icon.CopyFromBitmap(Paint(m_iconId));
  return m_icon->SetIcon(wxBitmapBundle(icon), wxString::FromUTF8(tip));
}

bool CWxTrayShell::Delete() {
  if (!m_icon || !m_icon->IsIconInstalled()) return false;
  return m_icon->RemoveIcon();
}

bool CWxTrayShell::Balloon(const std::string& text, const std::string& title, DWORD infoFlags) {
  // An empty balloon only takes a shown one away; desktop notifications close by themselves.
  if (text.empty() && title.empty()) return true;
  int flags = (infoFlags & 0x3) == 3 ? wxICON_ERROR : (infoFlags & 0x3) == 2 ? wxICON_WARNING : wxICON_INFORMATION;
  wxNotificationMessage message(wxString::FromUTF8(title), wxString::FromUTF8(text), nullptr, flags);
  return message.Show();
}

// The client's icon in the desktop's notification area, for one owner window:
// added with a tooltip and a callback message, retried every 500 ms while no
// tray host is there (six retries, then it gives up), keyed icon series (a
// fixed icon or a looping animation) stepped on the owner's timer 4567, the
// tooltip, the re-add after a tray host appears, balloon tips. The
// notification area itself sits behind ITrayShell; the timer is the owner's
// message-layer timer. Everything runs on the owner window's thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "msg/window.h"

// The callback message of the icon; its lParam carries the mouse message.
constexpr UINT WM_SYSTRAY_NOTIFY_MSG = 32779;
// Mouse messages the callback carries.
constexpr UINT TRAY_LBUTTONUP = 514;
constexpr UINT TRAY_LBUTTONDBLCLK = 515;
constexpr UINT TRAY_RBUTTONUP = 517;
// The timer of the icon on its owner window.
constexpr UINT_PTR TRAY_TIMER_ID = 4567;

// Longest tooltip and balloon texts, in characters.
constexpr std::size_t kTrayTipChars = 127;
constexpr std::size_t kBalloonTextChars = 255;
constexpr std::size_t kBalloonTitleChars = 63;

// The notification area. Each call answers whether the area took it; a
// failed call sets the last error (2 while there is no tray host).
class ITrayShell {
 public:
  virtual ~ITrayShell() = default;
  virtual bool Add(UINT iconId, const std::string& tip) = 0;
  virtual bool ModifyIcon(UINT iconId) = 0;
  virtual bool ModifyTip(const std::string& tip) = 0;
  virtual bool Delete() = 0;
  virtual bool Balloon(const std::string& text, const std::string& title, DWORD infoFlags) = 0;
  // Whether an icon of that id exists.
  virtual bool HasIcon(UINT iconId) = 0;
};

class CSystemTray {
 public:
  // The icon ids in display order, the period between two steps, and the module (unused: one program's icons).
  class IconSeries : public std::vector<UINT> {
   public:
    IconSeries() = default;
    IconSeries(std::vector<UINT> ids, UINT period) : std::vector<UINT>(std::move(ids)), m_period(period) {}
    bool IsValid() const { return !empty() && (size() == 1 || m_period != 0); }
    UINT m_period = 0;
  };
  enum State { NOT_SHOWN = 0, ADDING = 1, SHOWN = 2 };

  explicit CSystemTray(ITrayShell& shell);
  virtual ~CSystemTray();
  CSystemTray(const CSystemTray&) = delete;
  CSystemTray& operator=(const CSystemTray&) = delete;

  int Create(HWND owner, const char* tip, UINT iconId);
  int CreateWithIcon(HWND owner, const char* tip, UINT iconId);
  int AddIcon();
  int SetIcon(UINT iconId);
  int SetTooltipText(const char* text);
  void SetIconSeries(UINT key, UINT iconId);
  int StoreIconSeries(UINT key, const IconSeries& series);
  int StartAnimation(UINT key);
  void StepAnimation();
  int SetTimer();
  void KillTimer();
  void OnTimer(UINT_PTR id);
  void ReAddIcon();
  // A tray host appeared ("TaskbarCreated"): an added icon is added again; one
  // that was never added (the retries ended before any host was there) is
  // added now, with the animation that waited for it.
  void OnTaskbarCreated();
  // Removes the icon from the area (message 1075).
  void RemoveIcon();

  State GetState() const { return m_state; }
  bool IsAdded() const { return m_bAdded; }
  bool IsReAdding() const { return m_bReAdd; }
  UINT CurrentKey() const { return m_currentKey; }
  UINT CurrentIcon() const { return m_iconId; }
  const std::string& Tooltip() const { return m_tip; }
  bool TimerRunning() const { return m_timer != 0; }

 protected:
  ITrayShell& m_shell;

 private:
  HWND m_owner = nullptr;
  UINT m_iconId = 0;
  std::string m_tip;
  bool m_bAdded = false;
  bool m_bReAdd = false;
  UINT_PTR m_timer = 0;
  State m_state = NOT_SHOWN;
  bool m_bPendingAnimation = false;
  int m_retries = 5;
  std::map<UINT, std::unique_ptr<IconSeries>> m_series;
  UINT m_currentKey = 0;
  const IconSeries* m_current = nullptr;
  std::size_t m_step = 0;
  UINT m_period = 0;
};

class CBalloonSystemTray : public CSystemTray {
 public:
  using CSystemTray::CSystemTray;
  int ShowBalloon(const char* text, const char* title, DWORD infoFlags);
  int ClearBalloon();
};

// Notification scheduling of the main window: a notification is shown at
// once, or kept in a map ordered by its time and shown when due, driven by
// timer 27 on the main window. The pop-up that shows it is reached through
// INotificationPopup. Everything runs on the user-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "SessionItems.h"
#include "msg/window.h"

// The main window's timer of the next pending notification.
constexpr UINT_PTR IDT_NEXT_NOTIFICATION = 27;
// Message 32801: a notification was read (wParam its id, or 0).
constexpr UINT WM_NOTIFICATION_EVENT = 32801;
// Bitmaps of the pop-up by notification type.
constexpr int IDB_NOTIFICATION_INFO = 2345;
constexpr int IDB_NOTIFICATION_ERROR = 2346;

// The notification pop-up as the scheduler uses it.
class INotificationPopup {
 public:
  virtual ~INotificationPopup() = default;
  // Whether it shows a notification now.
  virtual bool IsShowingNotification() = 0;
  // Closes it (its window is destroyed).
  virtual void Close() = 0;
  // Whether its window exists.
  virtual bool WindowExists() = 0;
  // Opens it with the notification's id, text and bitmap (0: none).
  virtual void Show(DWORD id, const CString& text, int bitmapId) = 0;
};

class CNotificationScheduler {
 public:
  // window: where timer 27 runs (its owner routes WM_TIMER 27 to OnNotificationTimer);
  // popup: null when the pop-up could not be made (notifications are then dropped);
  // silent: the profile's silent setting, read at each showing;
  // clock: seconds since 1 January 1970 (null: the system's).
  CNotificationScheduler(HWND window, INotificationPopup* popup, std::function<bool()> silent,
                         std::function<std::int64_t()> clock = nullptr);
  ~CNotificationScheduler();
  CNotificationScheduler(const CNotificationScheduler&) = delete;
  CNotificationScheduler& operator=(const CNotificationScheduler&) = delete;

  // The document hands over every notification it adds.
  void QueueNotification(const NotificationInfo& info);
  // A copy goes into the pending map under its time, or the next free second.
  void SchedulePendingNotification(const NotificationInfo& info);
  // Shows what is due and arms timer 27 for the rest.
  void ShowNextPendingNotification();
  void ShowNotification(const NotificationInfo& info);
  // Timer 27 fired.
  void OnNotificationTimer();

  // The notifications link: whether unread error notifications exist.
  static bool HasUnreadErrors(const std::vector<NotificationInfo>& list);
  // Message 32801: the first notification with the id is marked read.
  static void MarkRead(std::vector<NotificationInfo>& list, DWORD id);

  const std::map<std::int64_t, NotificationInfo>& Pending() const { return m_pending; }
  // The period timer 27 was last armed with (ms); 0 while it does not run.
  UINT TimerPeriod() const { return m_timerPeriod; }

 private:
  std::int64_t Now() const;
  void Arm(std::int64_t seconds);
  void Disarm();

  HWND m_hWnd;
  INotificationPopup* m_pPopup;
  std::function<bool()> m_silent;
  std::function<std::int64_t()> m_clock;
  std::map<std::int64_t, NotificationInfo> m_pending;
  UINT m_timerPeriod = 0;
};

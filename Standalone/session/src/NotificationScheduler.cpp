// Notification scheduling: the pending map, timer 27 and the showing.
#include "NotificationScheduler.h"

#include <ctime>

#include "m_log.h"

namespace {

// The longest wait timer 27 can be armed with: whole seconds whose
// milliseconds fit 32 bits (about 49.7 days). A later notification arms it
// with this period and is armed again when it fires.
constexpr std::int64_t kLongestWaitSeconds = 4294967;

CString LongDateTime(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  char text[128] = {};
  if (localtime_r(&t, &local)) std::strftime(text, sizeof text, "%c", &local);
  return CString(text);
}

}  // namespace

CNotificationScheduler::CNotificationScheduler(HWND window, INotificationPopup* popup, std::function<bool()> silent,
                                               std::function<std::int64_t()> clock)
    : m_hWnd(window), m_pPopup(popup), m_silent(std::move(silent)), m_clock(std::move(clock)) {}

CNotificationScheduler::~CNotificationScheduler() { Disarm(); }

std::int64_t CNotificationScheduler::Now() const {
  return m_clock ? m_clock() : static_cast<std::int64_t>(std::time(nullptr));
}

void CNotificationScheduler::Arm(std::int64_t seconds) {
  if (seconds > kLongestWaitSeconds) seconds = kLongestWaitSeconds;
  m_timerPeriod = static_cast<UINT>(seconds * 1000);
  // Setting the same id again replaces the running timer: there is at most one.
  if (m_hWnd) SetTimer(m_hWnd, IDT_NEXT_NOTIFICATION, m_timerPeriod, nullptr);
}

void CNotificationScheduler::Disarm() {
  if (m_timerPeriod && m_hWnd) KillTimer(m_hWnd, IDT_NEXT_NOTIFICATION);
  m_timerPeriod = 0;
}

void CNotificationScheduler::QueueNotification(const NotificationInfo& info) {
  if (info.displayTime > Now()) {
    SchedulePendingNotification(info);
    ShowNextPendingNotification();
  } else {
    ShowNotification(info);
  }
}

void CNotificationScheduler::SchedulePendingNotification(const NotificationInfo& info) {
  NotificationInfo copy = info;
  while (m_pending.count(copy.displayTime)) ++copy.displayTime;
  m_pending.emplace(copy.displayTime, copy);
}

void CNotificationScheduler::ShowNextPendingNotification() {
  while (!m_pending.empty()) {
    auto first = m_pending.begin();
    std::int64_t now = Now();
    if (first->first > now) {
      Arm(first->first - now);
      return;
    }
    NotificationInfo due = first->second;
    m_pending.erase(first);
    ShowNotification(due);
  }
}

void CNotificationScheduler::OnNotificationTimer() {
  Disarm();
  // A wait longer than one period fires before its time: the entry stays.
  if (!m_pending.empty() && m_pending.begin()->first <= Now()) {
    NotificationInfo due = m_pending.begin()->second;
    m_pending.erase(m_pending.begin());
    ShowNotification(due);
  }
  ShowNextPendingNotification();
}

void CNotificationScheduler::ShowNotification(const NotificationInfo& info) {
  if (m_silent && m_silent()) {
    Q9LOG_DETAILF("CSimpleModeDlg::ShowNotification", "[Silent mode] Notification suppressed: \"%1\", \"%2\", %3",
                  info.title, info.text, LongDateTime(info.displayTime));
    return;
  }
  if (!m_pPopup) return;
  if (m_pPopup->IsShowingNotification()) m_pPopup->Close();
  if (m_pPopup->WindowExists()) return;
  int bitmap = info.type == 0 ? IDB_NOTIFICATION_INFO : info.type == 1 ? IDB_NOTIFICATION_ERROR : 0;
  m_pPopup->Show(info.id, info.text, bitmap);
}

bool CNotificationScheduler::HasUnreadErrors(const std::vector<NotificationInfo>& list) {
  for (const auto& n : list)
    if (n.type == 1 && n.flags == 0) return true;
  return false;
}

void CNotificationScheduler::MarkRead(std::vector<NotificationInfo>& list, DWORD id) {
  if (id == 0) return;
  for (auto& n : list)
    if (n.id == id) {
      n.flags = 1;
      return;
    }
}

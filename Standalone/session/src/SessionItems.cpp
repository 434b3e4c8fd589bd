/*
 * Maps item types to names and back, empties items for reuse and builds notification records. The
 * derived resets run the base reset first and then clear what they add, so a new base field needs
 * clearing in one place. Null text passed to the setters or to the notification builder is stored
 * as empty text.
 */
#include "SessionItems.h"

#include <atomic>
#include <cstring>

int ItemTypeFromName(const char* name) {
  if (!name) return 0;
  static const struct {
    const char* name;
    int type;
  } kTypes[] = {{"ZADEZORIR", ITEM_TYPE_ZADEZORIR},
                {"VPN", ITEM_TYPE_VPN},
                {"TERMINAL", ITEM_TYPE_TERMINAL},
                {"SESSION", ITEM_TYPE_SESSION}};
  for (const auto& t : kTypes)
    if (std::strcmp(name, t.name) == 0) return t.type;
  return 0;
}

const char* ItemTypeName(int type) {
  switch (type) {
    case ITEM_TYPE_ZADEZORIR: return "ZADEZORIR";
    case ITEM_TYPE_VPN: return "VPN";
    case ITEM_TYPE_TERMINAL: return "TERMINAL";
    default: return "";
  }
}

void CItem::Reset() {
  m_strName.Empty();
  m_strId.Empty();
  m_strTypeName.Empty();
  m_strStatusText.Empty();
  m_iType = m_iState = m_iChanged = 0;
  m_dwStatusValue = 0;
  m_dwFlags = 0;
  m_iAutoStart = m_iAttempt = m_iReconnectDelay = 0;
}

void CItem::SetStatusText(const char* text, DWORD value) {
  m_strStatusText = text ? text : "";
  m_dwStatusValue = value;
}

void CItem::ClearStatusText() {
  m_strStatusText.Empty();
  m_dwStatusValue = 0;
}

void CFavoriteItem::Reset() {
  CItem::Reset();
  m_pParameters.Release();
  m_pAttributes.Release();
  m_iDownloadTotal = m_iDownloadProgress = 0;
}

void CSessionItem::Reset() {
  CItem::Reset();
  m_session = m_vpn = m_dynamic = TrafficCounters{};
  for (auto& c : m_shortCounters) c = 0;
  m_strLogoffParams.Empty();
  m_bLogoffStarted = 0;
  m_dwHangupCode = 0;
  ResetTimes();
}

void CSessionItem::ResetTimes() {
  // The three limits start at the largest 64-bit value and not at zero, so a limit that was not
  // set compares as far away and not as already reached.
  m_llLastResetTimeout = m_llTimeoutLeft = m_llMaxSessionTimeout = std::numeric_limits<std::int64_t>::max();
  m_llInactivityTimeout = m_llSessionStartTime = m_llConnectedSince = 0;
}

NotificationInfo NotificationInfo::Make(DWORD type, const char* title, const char* text, std::int64_t displayTime) {
  static std::atomic<DWORD> counter{0};
  NotificationInfo n;
  // The atomic increment gives calls on different threads different ids. The first id is 1, so 0
  // is not handed out before the 32-bit counter wraps.
  n.id = ++counter;
  n.type = type;
  n.title = title ? title : "";
  n.text = text ? text : "";
  n.displayTime = displayTime;
  return n;
}

// The session document's session information: time-outs and the expiry
// warning, compression ratios, the user's notifications and the logoff
// application run when a session ends.
#include <sys/stat.h>

#include <ctime>
#include <limits>

#include "DocText.h"
#include "ExecuteApplication.h"
#include "StandaloneDoc.h"
#include "StandaloneProfile.h"
#include "m_log.h"
#include "m_paths.h"
#include "win/codepage.h"

namespace {

// The logoff application under the program-files folder.
constexpr const char* kLogoffScript = "%programfiles%/Q9 VPN/scripts/onSessionTermination.sh";

// Both limits are in milliseconds: one minute of remaining inactivity time, and 70 seconds before
// the session's maximum length.
constexpr std::int64_t kIdleWarningMs = 60000;
constexpr std::int64_t kExpiryWarningMs = 70000;

// A null text becomes an empty string, so optional values can be passed without a check.
CStringW Wide(const char* text) { return CStringW(Utf8ToWide(text ? text : "").c_str()); }

// Gives the share saved by compression: 1000 bytes sent as 250 yield 75 %. Equal or larger
// compressed sizes yield 0%, which covers two zero counters and keeps the division away from a
// zero divisor.
CString Ratio(std::uint64_t plain, std::uint64_t compressed) {
  if (compressed < plain)
    return SFormat("%.0f %%", static_cast<double>(plain - compressed) / static_cast<double>(plain) * 100.0);
  return CString("0%");
}

}  // namespace

// An injected clock takes precedence over the system time; both must count in seconds.
std::int64_t CStandaloneDoc::NowSeconds() const {
  return m_clock ? m_clock() : static_cast<std::int64_t>(std::time(nullptr));
}

// ---- the logoff application ----------------------------------------------------------------

void CStandaloneDoc::MayBeExecuteLogoffApplication(bool closeFailed) {
  // Runs the script at most once per session, and only if the profile allows it. The script learns
  // the outcome through VC_SESSION_CLOSE_RESULT, which is 0 for a failed close and 1 otherwise.
  static const char* kWhere = "CStandaloneDoc::MayBeExecuteLogoffApplication";
  CStandaloneProfile* profile = m_host.GetProfile();
  // Without a profile the launch counts as disabled, so the method ends before anything is
  // started.
  int enabled = profile ? profile->m_bLogoffEnabled : 0;
  int doNotWarn = profile ? profile->m_bLogoffDoNotWarnUser : 1;
  Q9LOG_DETAILF(kWhere, "LogoffScriptLaunchEnabled: %1", enabled);
  Q9LOG_DETAILF(kWhere, "DoNotWarnAboutLogoffScriptLaunch: %1", doNotWarn);
  if (!enabled) return;
  if (m_session.m_bLogoffStarted) {
    Q9LOG_DETAIL(kWhere, "Logoff app launched already performed for the current session");
    return;
  }
  if (m_session.m_dwFlags & ITEM_FLAG_USER_LOGOFF) {
    Q9LOG_DETAIL(kWhere, "Skipping loggoff app launch because of user logoff/system shutdown");
    return;
  }
  CString script = SExpandEnvironmentStrings(kLogoffScript);
  struct stat st {};
  // A directory or other special file of that name is treated like a missing script.
  if (::stat(script.GetString(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Q9LOG_WARNF(kWhere, "LogoffScriptLaunch is enabled, however script file '%1' is missing. Skipping", script);
    return;
  }
  // The two variables reach the script's environment only: the client's own
  // environment is never changed (other threads read it).
  std::vector<std::string> environment = {
      "VC_HANGUP_CODE=" + std::to_string(static_cast<unsigned long>(m_session.m_dwHangupCode)),
      std::string("VC_SESSION_CLOSE_RESULT=") + (closeFailed ? "0" : "1")};
  CString server = m_host.GetCurrentServer();
  // A server given as a bare name gets a scheme in front; one that already has a scheme is passed
  // on as it is.
  if (server.Find("://") < 0) server = CString("https://") + server;
  // The gateway's parameters become separate arguments of the script, never a shell's text.
  q9::ExecuteApplication(Wide(script), Wide(m_session.m_strLogoffParams), doNotWarn == 0, m_host.GetMainWindow(),
                         Wide(server), nullptr, false, std::move(environment));
  // Set whatever came of the launch, so a second call in the same session does not try again.
  m_session.m_bLogoffStarted = 1;
}

// ---- time-outs ------------------------------------------------------------------------------

void CStandaloneDoc::SetSessionTimes(std::int64_t maxSessionTimeout, std::int64_t sessionStartTime,
                                     std::int64_t inactivityTimeout) {
  if (!m_pObject || m_session.m_iState != SESSION_ESTABLISHED) return;
  // Zero means that no new value was given and the old one stays, so these fields cannot be reset
  // to zero from here.
  if (maxSessionTimeout != 0) m_session.m_llMaxSessionTimeout = maxSessionTimeout;
  if (sessionStartTime != 0) m_session.m_llSessionStartTime = sessionStartTime;
  if (inactivityTimeout != 0) m_session.m_llInactivityTimeout = inactivityTimeout;
}

std::int64_t CStandaloneDoc::GetSessionElapsedTime() const {
  // The start time is kept in seconds and the result is in milliseconds: a start at 1000 and a
  // clock at 1090 give 90000.
  return (NowSeconds() - m_session.m_llSessionStartTime) * 1000;
}

std::int64_t CStandaloneDoc::GetSessionTimeLeft() const {
  std::int64_t elapsed = GetSessionElapsedTime();
  std::int64_t left = 0;
  // A start time in the future makes the elapsed time negative: the time left saturates.
  if (__builtin_sub_overflow(m_session.m_llMaxSessionTimeout, elapsed, &left))
    return elapsed < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  // With a maximum of 3600000 and 3595000 elapsed, 5000 remain; a session past its maximum gives 0
  // and not a negative number.
  return left < 0 ? 0 : left;
}

// Takes the remaining inactivity time in milliseconds and decides whether a warning is due. The
// session's maximum length comes first: with 70000 or less left of it, that warning is chosen even
// if the idle limit is near as well.
void CStandaloneDoc::UpdateSessionTimeLeft(std::uint64_t timeLeft) {
  if (!m_pObject || m_session.m_iState != SESSION_ESTABLISHED) return;
  m_session.m_llTimeoutLeft = static_cast<std::int64_t>(timeLeft);
  // Zero does not count as idle; the warning range is 1 to 60000.
  bool idle = timeLeft >= 1 && timeLeft <= static_cast<std::uint64_t>(kIdleWarningMs);
  UINT text;
  if (GetSessionTimeLeft() > kExpiryWarningMs) {
    if (!idle) {
      // Armed again only when neither limit is near, so one approach to a limit brings one warning
      // however often the time is updated.
      m_bExpiryWarningArmed = 1;
      return;
    }
    text = IDS_DOC_IDLE_WARNING;
  } else {
    text = IDS_DOC_MAX_SESSION_WARNING;
  }
  if (m_bExpiryWarningArmed) {
    m_bExpiryWarningArmed = 0;
    AddNotification(0, DocString(IDS_DOC_EXPIRES_SOON), DocString(text));
  }
}

HRESULT CStandaloneDoc::OnCheckSessionComplete(LONG iTimeoutIn) {
  m_session.m_dwFlags &= ~ITEM_FLAG_CHECK_FAILED;
  // A negative value turns into a huge unsigned one, so it lies outside the idle range.
  if (m_pObject && m_session.m_iState == SESSION_ESTABLISHED) UpdateSessionTimeLeft(static_cast<std::uint64_t>(iTimeoutIn));
  return S_OK;
}

HRESULT CStandaloneDoc::OnResetSessionTimeoutComplete(LONG iTimeoutIn) {
  if (!m_pObject || m_session.m_iState != SESSION_ESTABLISHED) return S_OK;
  // The call below stores the same value as the time left. ScheduleReopenVPNResource compares the
  // two, and equal values still allow a reopen.
  m_session.m_llLastResetTimeout = iTimeoutIn;
  UpdateSessionTimeLeft(static_cast<std::uint64_t>(iTimeoutIn));
  m_session.m_iChanged = 1;
  m_host.UpdateStatus();
  return S_OK;
}

HRESULT CStandaloneDoc::OnCheckSessionFailed(BSTR, SCODE) {
  // While this flag is set, ReopenVPNResource asks for a new session check instead of opening;
  // OnCheckSessionComplete clears it.
  m_session.m_dwFlags |= ITEM_FLAG_CHECK_FAILED;
  return S_OK;
}

// ---- traffic ---------------------------------------------------------------------------------

void CStandaloneDoc::GetCompressionRatios(CString& sent, CString& received) {
  const TrafficCounters& c = m_session.m_session;
  sent = Ratio(c.sent, c.compressedSent);
  received = Ratio(c.received, c.compressedReceived);
}

// ---- notifications -----------------------------------------------------------------------------

void CStandaloneDoc::AddNotification(DWORD type, const char* title, const char* text) {
  AddNotificationAt(type, title, text, NowSeconds());
}

void CStandaloneDoc::AddNotificationAt(DWORD type, const char* title, const char* text, std::int64_t time) {
  // Stored even without a main window, so the document keeps the full list and only the display
  // depends on the window.
  m_notifications.push_back(NotificationInfo::Make(type, title, text, time));
  if (m_host.GetMainWindow()) m_host.QueueNotification(m_notifications.back());
}

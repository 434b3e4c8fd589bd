/*
 * Turns the parsed command line into start-up fields and flags, and holds small helpers that reach
 * other processes through a published window, a named event and an environment variable. The two
 * dial-up functions share one named event: its existence stands for a running dialer, and
 * signalling it asks the dialer to leave. Closing therefore signals once, then polls the same
 * probe until the name is gone or the time is up.
 */
#include "standalone_app_core.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "m_crypted.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "msg/remote.h"
#include "win/event.h"

std::atomic<bool> g_bNormalStart{true};
std::atomic<bool> g_bControlProgramOptions{false};
std::atomic<bool> g_bAutoLaunch{false};

namespace {

// The folder of the profile that new accounts are made from, and its roaming
// application data below it.
constexpr const char* kDefaultUserProfile = "/etc/skel";
constexpr const char* kDefaultUserAppData = "/etc/skel/.config";
constexpr const char* kUserProfilePath = "Halbrook/VPN/client.q9c";

}  // namespace

// Judges the side from the rectangle's corner and shape. With left equal to top, as at the
// screen's origin, a tall bar gives 0, a wide one 1 and a square 2. Otherwise the smaller
// coordinate decides: left 0 and top 1040 give 3, left 1880 and top 0 give 2.
int TaskbarSideOf(const RECT& bar) {
  long width = static_cast<long>(bar.right) - bar.left;
  long height = static_cast<long>(bar.bottom) - bar.top;
  if (bar.left == bar.top) {
    if (height > width) return 0;
    if (width > height) return 1;
    return 2;
  }
  return bar.left < bar.top ? 3 : 2;
}

CStandaloneAppCore::CStandaloneAppCore()
    : m_singleInstance(Q9_CLIENT_MUTEX_NAME, Q9_CLIENT_LOCATE_FIRST, Q9_CLIENT_MULTIPLE_INSTANCE) {}

void CStandaloneAppCore::ApplyControlOptions(CCommandLineInfoEx& parser) {
  g_bControlProgramOptions = true;
  // The control program's pending favourite request belongs to the main
  // window; it has none before the window exists.
  m_bVerbose = FALSE;

  parser.Lookup("c", m_csProfileFile);
  parser.Lookup("h", m_csHost);
  parser.Lookup("u", m_csUser);
  // The parser keeps the password protected already.
  parser.Lookup("p", m_csPassword);
  parser.Lookup("m", m_csUIMode);

  if (parser.HasKey("n")) {
    for (const CString& value : parser.m_favNames) {
      // A colon in first place does not count as a separator: "Work:vpn" splits into "Work" and
      // "vpn", while ":vpn" stays whole as a name with an empty type.
      int colon = value.Find(':');
      CString name = colon > 0 ? value.Left(colon) : value;
      CString type = colon > 0 ? value.Mid(colon + 1) : CString();
      // The single fields are overwritten on each pass and end with the last value; the list keeps
      // them all in order.
      m_csFavName = name;
      m_csFavType = type;
      m_favourites.emplace_back(name, type, 0);
    }
  }
  if (parser.HasKey("f")) {
    for (const CString& value : parser.m_favIds) {
      long id = std::strtol(value, nullptr, 10);
      // Text without digits already comes back as 0, and a number too large for an int joins it:
      // 2147483648 becomes 0 instead of wrapping to a negative id.
      if (id > 0x7FFFFFFF || id < -0x7FFFFFFF) id = 0;
      m_nFavId = static_cast<int>(id);
      m_favourites.emplace_back(CString(), CString(), m_nFavId);
    }
  }
  CString verbose;
  if (parser.Lookup("v", verbose)) m_bVerbose = verbose != "off";
  if (parser.HasKey("t")) m_bStartHidden = TRUE;
  if (parser.HasKey("q")) {
    m_bQuiet = TRUE;
    m_bStartHidden = TRUE;
  }
  // Nothing of the command line is a document to open.
  parser.m_strFileName.Empty();
  parser.m_strPrinterName.Empty();
  parser.m_strDriverName.Empty();
  parser.m_strPortName.Empty();
  parser.m_nShellCommand = CCommandLineInfo::FileNew;
}

bool CStandaloneAppCore::IsControlProgramRunning() {
  return q9msg::FindPublishedWindow(kControlProgramWindow, 200) != 0;
}

// Reads the inherited value before replacing it with this process's own id, which children started
// later inherit in turn. A second call would therefore answer this process's own id.
DWORD CStandaloneAppCore::TakeParentProcessId() {
  DWORD parent = 0;
  if (const char* value = std::getenv(Q9_CLIENT_PARENT_VARIABLE))
    parent = static_cast<DWORD>(std::strtoul(value, nullptr, 10));
  setenv(Q9_CLIENT_PARENT_VARIABLE, SFormat("%u", static_cast<unsigned>(::getpid())).GetString(), 1);
  return parent;
}

void CStandaloneAppCore::CleanupDefaultUserProfile() {
  int code = 0;
  try {
    struct stat st {};
    if (::stat(kDefaultUserProfile, &st) != 0 || !S_ISDIR(st.st_mode)) {
      SetLastErrorFromErrno();
      throw UException(static_cast<int>(GetLastError()), "%s", SGetLastErrorText().GetString());
    }
    CString path = SAddBackslash(kDefaultUserAppData) + kUserProfilePath;
    ::unlink(path.GetString());
  }
  Q9_CATCH_BOUNDARY("CleanupDefaultUserProfile", "Failed to delete default user client profile", code)
  (void)code;
}

bool CStandaloneAppCore::IsWinlogonDialupRunning() {
  HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, Q9_DIALSERVER_EXIT_EVENT);
  if (event) {
    CloseHandle(event);
    return true;
  }
  DWORD error = GetLastError();
  // A missing event is the ordinary "not running". Any other error is logged but also answers
  // false.
  if (error != ERROR_FILE_NOT_FOUND)
    Q9LOG_ERRORF("CStandaloneApp::IsWinlogonDialupRunning", "%1, %2", "Cannot Open Event with SYNCHRONIZE",
                 static_cast<unsigned>(error));
  return false;
}

bool CStandaloneAppCore::CloseWinlogonDialup() {
  const char* kWhere = "CStandaloneApp::CloseWinlogonDialup";
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, Q9_DIALSERVER_EXIT_EVENT);
  if (!event) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return true;
    Q9LOG_ERRORF(kWhere, "%1, %2", "Cannot Open Event with EVENT_MODIFY_STATE", static_cast<unsigned>(error));
    return false;
  }
  Q9LOG_DETAIL(kWhere, "Closing Winlogon Dialup Connection");
  SetEvent(event);
  CloseHandle(event);
  // Allows at most 20 pauses of 500 ms, about ten seconds, and stops early once the event can no
  // longer be opened.
  for (int pause = 0; pause < 20 && IsWinlogonDialupRunning(); ++pause)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (IsWinlogonDialupRunning()) {
    Q9LOG_WARN(kWhere, "Timed out waiting for winlogon dialup to exit");
    return false;
  }
  return true;
}

// The custom actions of the install library: component packages, file times,
// the ARM64 property and the trusted sites of a server list.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "UXML_MSXML.h"
#include "UrlZone.h"
#include "inst_helpers.h"
#include "m_exception.h"
#include "m_filetime.h"
#include "m_io.h"
#include "m_log.h"
#include "msi_action.h"
#include "sysinfo.h"
#include "win/event.h"
#include "zrSmartUpdateEx.h"

#define Q9_CUSTOM_ACTION extern "C" __attribute__((visibility("default"))) UINT

namespace {

// Ten seconds in FILETIME units.
constexpr unsigned long long kCreationBeforeWrite = 100000000ULL;

// The library's updater: made when the library is loaded, stopped and waited
// for when it is unloaded.
USmartUpdateEx g_updater;
// Signalled by the updater's callback; set while a request runs.
std::atomic<HANDLE> g_hCompletionEvent{nullptr};
// The error code of the last request's callback.
std::atomic<unsigned> g_nCompletionResult{0};

// The data's failures, each written as its line at the action's location.
bool DataRead(MSIHANDLE a_hSession, const char* a_pszWhere, CString& a_csData) {
  switch (q9setup::ReadCustomActionData(a_hSession, a_csData)) {
    case q9setup::DataResult::Read:
      return true;
    case q9setup::DataResult::NoMemory:
      Q9LOG_ERROR(a_pszWhere, "Out of memory");
      return false;
    default:
      Q9LOG_ERROR(a_pszWhere, "Failed to get MSI property");
      return false;
  }
}

unsigned long long Value(const FILETIME& t) {
  return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Opens an existing file for writing its times; -1 when it cannot be. Never
// waits (a FIFO without a reader is refused at once).
int OpenForTimes(const CString& a_csPath) {
  return ::open(q9inst::NativePath(a_csPath).GetString(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

void InstallCompleteCallback(int a_nError, const char* a_pszClsid, void*) {
  const unsigned error = static_cast<unsigned>(a_nError);
  Q9LOG_DETAILF("::InstallCompleteCallback", "Installation complete (CLSID: %1, error: %2)", a_pszClsid ? a_pszClsid : "",
                error);
  g_nCompletionResult = error;
  if (HANDLE event = g_hCompletionEvent.load()) SetEvent(event);
}

}  // namespace

bool ResetFileCreationTime(const CString& a_csPath) {
  int fd = OpenForTimes(a_csPath);
  if (fd < 0) return false;
  bool written = false;
  FILETIME lastWrite {};
  if (GetFileLastWriteTime(fd, &lastWrite)) {
    unsigned long long v = Value(lastWrite);
    if (v > kCreationBeforeWrite) {
      v -= kCreationBeforeWrite;
      written = SetFileCreationTime(fd, FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)});
    } else {
      Q9LOG_WARN("::ResetFileCreationTime", "Last modified time to small to be modified");
    }
  }
  ::close(fd);
  return written;
}

bool TouchFileLastWriteTime(const CString& a_csPath) {
  int fd = OpenForTimes(a_csPath);
  if (fd < 0) return false;
  bool written = SetFileLastWriteTime(fd, GetSystemTimeAsFileTime());
  ::close(fd);
  return written;
}

bool AddServerListToTrustedSites(const CString& a_csLocation) {
  try {
    UXML_MSXML reader;
    if (!reader.LoadXML(a_csLocation, true)) {
      UException e;
      e = FormatArgs("Cannot parse %1", a_csLocation).str().GetString();
      throw e;
    }
    // Run as root, the servers go to the machine's zone map, which every user's check reads.
    const bool machine = ::geteuid() == 0;
    for (int i = 0;; ++i) {
      CString address;
      if (!reader.Read(SFormat("SERVERS//SITEM[%d]", i) + "//ADDRESS", address) || address.IsEmpty()) break;
      CString url = address.Find("://") < 0 ? "https://" + address : address;
      if (isURLInZone(url, q9zone::URLZONE_TRUSTED)) continue;
      if (addToTrustedSite(url, machine))
        Q9LOG_DETAILF("AddServerListToTrustedSites", "Added \"%1\" to Trusted Site List", url);
      else
        Q9LOG_WARNF("AddServerListToTrustedSites", "Failed to add \"%1\" to Trusted Site List", url);
    }
    return true;
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT("AddServerListToTrustedSites", "AddServerListToTrustedSites - EXCEPTION");
  }
  return false;
}

Q9_CUSTOM_ACTION InstallControl(MSIHANDLE hInstall) {
  const char* kWhere = "::InstallControl";
  q9setup::ActionLog log("SETUP");
  CString data;
  if (!DataRead(hInstall, kWhere, data)) return ERROR_INSTALL_FAILURE;
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!event) {
    Q9LOG_ERRORF(kWhere, "Failed to create event (error: %1)", static_cast<unsigned>(GetLastError()));
    return ERROR_INSTALL_FAILURE;
  }
  std::vector<CString> fields = q9setup::SplitFields(data, '|');
  const CString path = fields.empty() ? CString() : fields[0];
  const CString levelText = fields.size() > 1 ? fields[1] : CString();
  CString location = "file://" + path;
  location.Replace("\\", "/");
  const int level = std::atoi(levelText.GetString());
  // Level 2 is the installer's level without a user interface.
  g_updater.m_bSilent = level == 2;
  Q9LOG_DETAILF(kWhere, "MSI UI level: %1 (%2)", level, levelText);
  // The package is a local file, installed in this process.
  g_updater.m_bUseInstallerService = false;
  g_updater.m_bCheckCodebaseScheme = false;

  // Each request starts clean: a result of an earlier request is not this one's.
  g_nCompletionResult = 0;
  g_hCompletionEvent = event;
  const int answer = g_updater.InstallControl("", location, "", "", InstallCompleteCallback, nullptr);
  Q9LOG_DETAILF(kWhere, "Install control (result: %1)", answer);
  if (answer == 0) {
    WaitForSingleObject(event, INFINITE);
    g_updater.WaitForWorker();
  }
  Q9LOG_DETAIL(kWhere, "Finished to wait for control installation");
  g_hCompletionEvent = nullptr;
  CloseHandle(event);
  // A request the updater did not start (one still running, no thread) did not install.
  if (answer != 0) return ERROR_INSTALL_FAILURE;
  return g_nCompletionResult != 0 ? ERROR_INSTALL_FAILURE : ERROR_SUCCESS;
}

Q9_CUSTOM_ACTION ResetCreationTime(MSIHANDLE hInstall) {
  const char* kWhere = "::ResetCreationTime";
  q9setup::ActionLog log("SETUP");
  try {
    CString path;
    if (!DataRead(hInstall, kWhere, path)) return ERROR_INSTALL_FAILURE;
    if (FileExists(q9inst::NativePath(path)) && !ResetFileCreationTime(path))
      Q9LOG_WARNF(kWhere, "Failed to reset %1 file creation time", path);
  }
  Q9_ACTION_BOUNDARY("ResetCreationTime")
  return ERROR_SUCCESS;
}

Q9_CUSTOM_ACTION TouchFile(MSIHANDLE hInstall) {
  const char* kWhere = "::TouchFile";
  q9setup::ActionLog log("SETUP");
  try {
    CString path;
    if (!DataRead(hInstall, kWhere, path)) return ERROR_INSTALL_FAILURE;
    if (!TouchFileLastWriteTime(path)) Q9LOG_WARNF(kWhere, "Failed to touch %1 file", path);
  }
  Q9_ACTION_BOUNDARY("TouchFile")
  return ERROR_SUCCESS;
}

Q9_CUSTOM_ACTION SetARM64Property(MSIHANDLE hInstall) {
  q9setup::ActionLog log("SETUP");
  try {
    if (IsArm64Machine() && MsiSetPropertyA(hInstall, "ARM64", "1") != ERROR_SUCCESS) {
      Q9LOG_ERROR("SetARM64Property", "Failed to set MSI property");
      return ERROR_INSTALL_FAILURE;
    }
  }
  Q9_ACTION_BOUNDARY("SetARM64Property")
  return ERROR_SUCCESS;
}

Q9_CUSTOM_ACTION AddToTrustedSites(MSIHANDLE hInstall) {
  const char* kWhere = "::AddToTrustedSites";
  q9setup::ActionLog log("SETUP");
  try {
    CString location;
    if (!DataRead(hInstall, kWhere, location)) return ERROR_INSTALL_FAILURE;
    if (!AddServerListToTrustedSites(location)) Q9LOG_WARN(kWhere, "Failed to add servers to trusted site list");
  }
  Q9_ACTION_BOUNDARY("AddToTrustedSites")
  return ERROR_SUCCESS;
}

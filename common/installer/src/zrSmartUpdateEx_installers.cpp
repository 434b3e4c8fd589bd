// The installation routes: the package installer in this process, the
// installer service and the user-mode installer processes, and the start of
// those processes through the installer helper.
#include <unistd.h>

#include <memory>

#include "Uri.h"
#include "installer_helper.h"
#include "installer_service.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "sysinfo.h"
#include "zrSmartUpdateEx.h"

namespace {

// Installs a package through the cabinet installer in this process or by sending it to an
// installer service or user-mode process, and starts the user-mode processes. The service route
// reads the version before sending the package, then turns the answer into a result, polling for a
// newer version when the service has to replace itself. The user-mode start first asks whether the
// process already answers, then tries the elevated helper or the per-user one, and succeeds once
// the process reports a version. The routes share the owner window and the stop flag, which also
// cuts the polling waits short.
constexpr ULONGLONG Version(ULONGLONG a, ULONGLONG b, ULONGLONG c, ULONGLONG d) {
  // Each part gets 16 bits, so comparing two results as plain integers compares the versions part
  // by part, provided that every part stays below 65536.
  return (a << 48) | (b << 32) | (c << 16) | d;
}

// Old installer services that only take their own update under this name.
constexpr ULONGLONG kOld6010From = Version(6010, 0, 0, 0), kOld6010To = Version(6010, 2007, 1001, 0);
// The upper bound is exclusive: 6020.2007.726.0 falls in the range, 6020.2007.727.0 does not.
constexpr ULONGLONG kOld6020From = Version(6020, 0, 0, 0), kOld6020To = Version(6020, 2007, 727, 0);
constexpr const char* kServiceUpdateName = "Q9ISUpdate.cab";
// 24 polls with 5000 ms between them give about two minutes of waiting, plus the time that the
// version queries take.
constexpr int kRestartPolls = 24;
constexpr DWORD kRestartPollWaitMs = 5000;
constexpr int kOnlinePolls = 15;

// Waits in short steps so that a stop ends the wait.
void SleepUnlessStopped(DWORD milliseconds, const std::atomic<int>& stop) {
  // The last step is shortened to what remains: 120 ms is slept as 50, 50 and 20, and a stop is
  // noticed after at most one step.
  for (DWORD waited = 0; waited < milliseconds && !stop; waited += 50) Sleep(milliseconds - waited < 50 ? milliseconds - waited : 50);
}

}  // namespace

// Takes the local path of the package, while the codebase goes to the installer separately. The
// code of a failed install is thrown on as the exception's code.
int USmartUpdateEx::InstallControl(const CString& a_csPackage, int a_nScopePermission) {
  const char* kWhere = "USmartUpdateEx::InstallControl()";
  int result = 0;
  try {
    Q9LOG_DETAIL(kWhere, "enter");
    // The length is checked first because the extension test below takes the last four characters.
    if (a_csPackage.GetLength() < 4) Q9_THROW(-1, kWhere, "incorect file extension", a_csPackage);
    if (m_bStopRequested) Q9_THROW(1223, kWhere, "install aborted RequestToStop");
    if (a_csPackage.Right(4).CompareNoCase(".cab") != 0) Q9_THROW(-1, kWhere, "unsupported file type", a_csPackage);
    Q9LOG_DETAIL(kWhere, "start installation of the .cab file", LoggableURL(m_strCodebase));
    m_cCabInstaller.m_bInteractive = !m_bSilent;
    m_cCabInstaller.SetCABFile(m_strCodebase);
    int rc = m_cCabInstaller.Install(a_csPackage, a_nScopePermission, m_hWnd);
    if (rc != 0) Q9_THROW(rc, kWhere, "m_cCabInstaller.Install() failed", SFormat("%d", rc));
  }
  Q9_CATCH_BOUNDARY(kWhere, "USmartUpdateEx::InstallControl() - EXCEPTION", result)
  Q9LOG_DETAIL(kWhere, "exit", result == 0 ? "SUCCESS" : "FAILURE");
  return result;
}

int USmartUpdateEx::InstallUsingService(int a_nServiceType, CString a_csPackage, bool a_bServiceUpdate) {
  const char* kWhere = "USmartUpdateEx::InstallUsingService()";
  // Starts as a failure, so the branches below that only log an error still return one.
  int result = static_cast<int>(ERROR_INSTALL_FAILURE);
  // An update meant for the service is skipped with 0 for the other process types, before anything
  // is queried or sent.
  if (a_bServiceUpdate && a_nServiceType != kInstallerService) {
    Q9LOG_DETAIL(kWhere, "service can be updated through InstallerService only");
    return 0;
  }
  // Must be read before the request is sent, as it is the baseline that shows whether the service
  // replaced itself.
  const ULONGLONG oldVersion = srvGetServiceVersion(20000, a_nServiceType);

  if (a_bServiceUpdate) {
    ERRORLOGLEVEL48(
        "USmartUpdateEx::InstallUsingService() - Update Service(), check version for (%d.%d.%d.%d, %d.%d.%d.%d) and "
        "(%d.%d.%d.%d, %d.%d.%d.%d)\n",
        6010, 0, 0, 0, 6010, 2007, 1001, 0, 6020, 0, 0, 0, 6020, 2007, 727, 0);
    if ((oldVersion >= kOld6010From && oldVersion < kOld6010To) ||
        (oldVersion >= kOld6020From && oldVersion < kOld6020To)) {
      Q9LOG_DETAIL(kWhere, "need rename cab file");
      CString folder, name;
      SplitPath(a_csPackage, folder, name);
      CString renamed = SAddBackslash(folder) + kServiceUpdateName;
      // The copy lies beside the original. The package parameter is passed by value, so pointing
      // it at the copy leaves the caller's path unchanged.
      DWORD err = ReplaceFileCopy(a_csPackage, renamed);
      // Not caught here: the whole request ends with it.
      if (err != 0) Q9_THROW(-1, kWhere, "CopyFile() failed", a_csPackage, renamed, SGetErrorText(err));
      Q9LOG_DETAIL(kWhere, "CopyFile() succeed", a_csPackage, renamed);
      a_csPackage = renamed;
    }
  }

  if (a_nServiceType == kInstallerAppHigh || a_nServiceType == kInstallerAppMedium) {
    Q9LOG_DETAIL(kWhere, "sending UI window", static_cast<const void*>(m_hWnd));
    srvSetUIWindow(m_hWnd, a_nServiceType);
  }
  Q9LOG_DETAIL(kWhere, "sending request to the service to install the control");
  int answer = srvInstallControl(a_csPackage, a_nServiceType);
  Q9LOG_DETAIL(kWhere, "srvInstallControl() return code", answer);
  // After a rename this deletes the copy and the original stays; without one it deletes the
  // package that the caller passed.
  if (a_bServiceUpdate) ::unlink(a_csPackage.GetString());

  if (answer == kSrvResultInstalled) {
    result = 0;
    Q9LOG_DETAIL(kWhere, "Installation through service succeeded");
  } else if (answer == kSrvResultReboot) {
    result = 0;
    m_bRebootRequired = true;
    Q9LOG_WARN(kWhere, "The computer need be rebooted to complete the installation");
  } else if (answer == kSrvResultSelfUpdate || a_bServiceUpdate) {
    Q9LOG_WARN(kWhere, "Service need update itself, waiting...");
    Sleep(100);
    ULONGLONG newVersion = 0;
    // Version 0 means that the service does not answer yet; the first other value ends the
    // polling.
    for (int i = 0; i < kRestartPolls && !m_bStopRequested; ++i) {
      newVersion = srvGetServiceVersion(20000, kInstallerService);
      if (newVersion != 0) break;
      SleepUnlessStopped(kRestartPollWaitMs, m_bStopRequested);
    }
    // Only a strictly higher version counts. If the service comes back with the old one, the
    // result stays ERROR_INSTALL_FAILURE.
    if (newVersion > oldVersion) {
      result = 0;
      Q9LOG_DETAIL(kWhere, "Service updated itself successfully");
    } else if (newVersion != 0) {
      Q9LOG_ERROR(kWhere, "Service failed to update itself");
    } else {
      Q9LOG_ERROR(kWhere, "Service failed to start");
    }
  } else {
    // The service's own answer code is passed to the caller unchanged.
    result = answer;
    Q9LOG_ERRORF(kWhere, "%1, %2", "failed to install through service",
                 answer == kSrvResultDependency ? "because of dependency" : "");
  }
  return result;
}

// Returns true at once if the process already answers. Otherwise it starts the process and waits
// for it to report a version; codes of failures are logged and reduced to false.
bool USmartUpdateEx::StartUserModeService(int a_nProcessType) {
  const char* kWhere = "USmartUpdateEx::StartUserModeService()";
  int code = 0;
  try {
    Q9LOG_DETAIL(kWhere, "enter, (m_hWnd)", static_cast<const void*>(m_hWnd));
    if (m_bInService || m_bSilent) Q9_THROW(-1, kWhere, "attempt to run in service or with silent flag");
    if (!IsVistaOrLater()) Q9_THROW(-1, kWhere, "incompatible platform");
    if (a_nProcessType != kInstallerAppHigh && a_nProcessType != kInstallerAppMedium)
      Q9_THROW(-1, kWhere, "invalid argument ServiceType");

    // Held until the try block ends, so the check for a running process, the start and the wait
    // for it form one step for others that take this mutex.
    UAutoMutex elevation;  // the start is serialised with the suite's other elevated work
    if (srvGetServiceVersion(500, a_nProcessType) == 0) {
      // No apartment to initialise here: the helper is reached through its program.
      bool perUser = a_nProcessType == kInstallerAppMedium;
      if (a_nProcessType == kInstallerAppHigh) {
        HRESULT hr = StartLegacyService();
        // A refusal by the user ends the attempt. Other failures of the elevated start fall
        // through to the per-user helper with the same process type.
        if (hr == HRESULT_CANCELLED) Q9_THROW(-1, kWhere, "StartLegacyService() canceled by user");
        perUser = hr < 0;
      }
      if (perUser && !StartPerUserService(a_nProcessType)) Q9_THROW(-1, kWhere, "StartPerUserService() failed");
      bool online = false;
      // Up to 15 rounds, each a query of 500 ms and a pause of 500 ms. A stop leaves the loop with
      // the process not online, which counts as a failure.
      for (int i = 0; i < kOnlinePolls && !online && !m_bStopRequested; ++i) {
        online = srvGetServiceVersion(500, a_nProcessType) != 0;
        if (!online) SleepUnlessStopped(500, m_bStopRequested);
      }
      if (!online) Q9_THROW(-1, kWhere, "service failed to go online");
    }
  } catch (const UBreakException&) {
  } catch (const UException& e) {
    code = e.m_iCode;
    Q9LOG_CAUGHT(kWhere, "StartUserModeService EXCEPTION");
  } catch (...) {
    code = -1;
    Q9LOG_CAUGHT(kWhere, "StartUserModeService EXCEPTION");
  }
  Q9LOG_DETAIL(kWhere, "exit", code);
  return code == 0;
}

// Returns the helper's own failure code where there is one, so that the caller can tell
// HRESULT_CANCELLED from other failures.
HRESULT USmartUpdateEx::StartLegacyService() {
  const char* kWhere = "USmartUpdateEx::StartLegacyService()";
  HRESULT hr = E_FAIL;
  bool failed = false;
  std::unique_ptr<IInstallerHelperElevated> helper;
  try {
    hr = CreateElevatedInstallerHelper(m_hWnd, &helper);
    if (hr < 0) Q9_THROW(-1, kWhere, "uCoCreateInstanceAsAdmin() failed", SFormat("%d", static_cast<int>(hr)));
    if (!helper) {
      hr = E_FAIL;
      Q9_THROW(-1, kWhere, "pHelper is NULL");
    }
    hr = helper->StartOnAltPipe();
    if (hr < 0) Q9_THROW(-1, kWhere, "pHelper->StartOnAltPipe() failed", SFormat("%d", static_cast<int>(hr)));
  } catch (...) {
    failed = true;
    Q9LOG_CAUGHT(kWhere, "SmartUpdateEx::StartLegacyService() - EXCEPTION1");
  }
  try {
    helper.reset();
  } catch (...) {
    Q9LOG_CAUGHT(kWhere, "SmartUpdateEx::StartLegacyService() - EXCEPTION(2)");
  }
  if (hr < 0) return hr;
  // Covers an exception thrown while the last stored code was still a success, which would
  // otherwise be reported as S_OK.
  return failed ? E_FAIL : S_OK;
}

bool USmartUpdateEx::StartPerUserService(int a_nProcessType) {
  const char* kWhere = "USmartUpdateEx::StartPerUserService()";
  bool failed = false;
  std::unique_ptr<IInstallerHelperUser> helper;
  try {
    HRESULT hr = CreateInstallerHelper(&helper);
    if (hr < 0) Q9_THROW(-1, kWhere, "CoCreateInstance() failed", SFormat("%d", static_cast<int>(hr)));
    if (!helper) Q9_THROW(-1, kWhere, "pHelper is NULL");
    // The medium process type is passed as 2; the high type, which arrives here after a failed
    // elevated start, as 1.
    hr = helper->StartAsUser(m_hWnd, a_nProcessType == kInstallerAppMedium ? 2 : 1);
    if (hr < 0) Q9_THROW(-1, kWhere, "pHelper->StartAsUser() failed", SFormat("%d", static_cast<int>(hr)));
  } catch (...) {
    failed = true;
    Q9LOG_CAUGHT(kWhere, "StartPerUserService EXCEPTION");
  }
  try {
    helper.reset();
  } catch (...) {
    Q9LOG_CAUGHT(kWhere, "SmartUpdateEx::StartPerUserService() - EXCEPTION(2)");
  }
  return !failed;
}

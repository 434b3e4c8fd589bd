// The component update request, its worker thread, the stop and the run
// procedure that decides, downloads, verifies and installs by the routes.
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "URLConnect.h"
#include "Uri.h"
#include "installer_service.h"
#include "m_exception.h"
#include "m_io.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_sync.h"
#include "m_uac_helpers.h"
#include "sysinfo.h"
#include "zrSmartUpdateEx.h"

namespace {

// The suite's own controls that the browser may run without asking once the
// package installer has put them in place.
const char* const kPreapprovedControls[] = {
    "{752D7011-9A53-497A-B6AF-5FE05EA9E620}",  // ClientAPI
    "{73AB4876-7734-47C1-87FD-E805EC99108D}",  // VPN Manager
    "{309D6B79-965E-4A32-9AE4-45508201E2BD}",  // Kelphost Class
    "{79CB9E86-830C-41C2-8DCC-69292F45E678}",  // Host Control
    Q9_INSTALLER_CONTROL_CLSID,                // Auto Update
    "{D4EA65D0-03D7-4684-9F85-58A628518867}",  // Policy Agent Host Class
    "{99809225-3DEF-4A38-A12B-2B8F30B17D0B}",  // SSL Tunnel
};

// RunUpdate compares the requested id with this name, ignoring case. It also starts with
// "service:", so the own update never counts as allowed per user.
constexpr const char* kOwnServiceName = "Service:Halbrook Component Installer";
// Thrown when a hook needs an update inside the service, and recognised again when the direct
// install in the service returns it.
constexpr int kDependencyResult = 268435456;
// How long a waiting Stop() lets the worker still report its result; after that the callback is
// called off, but the join goes on.
constexpr DWORD kStopWaitMs = 120000;
constexpr DWORD kDestructorWaitMs = 5000;

// The length is tested first, so a shorter id is refused before the prefix is compared without
// regard to case.
bool StartsWithService(const CString& id) { return id.GetLength() >= 8 && ::strncasecmp(id, "service:", 8) == 0; }

}  // namespace

// Asks for a stop without waiting, then treats two cases apart: destruction on the worker's own
// thread, from within the callback, and destruction on another thread, which must outwait the
// worker because it still uses this object.
USmartUpdateEx::~USmartUpdateEx() {
  try {
    // Nothing may leave a destructor, so a failure while stopping is swallowed and the waiting
    // below still takes place.
    Stop(false);
  } catch (...) {
  }
  if (m_hThread.joinable() && m_hThread.get_id() == std::this_thread::get_id()) {
    // The callback deletes its updater: the worker cannot wait for itself. It
    // learns that its updater is gone and ends on its shared state alone.
    {
      std::lock_guard<std::mutex> lock(m_pState->lock);
      m_pState->ownerGone = true;
    }
    // Destroying a std::thread that is still joinable ends the process, so the handle is given up
    // here, where a join is impossible.
    m_hThread.detach();
    return;
  }
  std::unique_lock<std::mutex> lock(m_pState->lock);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDestructorWaitMs);
  while (m_pState->running && std::chrono::steady_clock::now() < deadline) {
    // The state lock is released around the abort, so the worker can take it to report its end and
    // the two mutexes are never held together here.
    lock.unlock();
    AbortActiveDownload();
    lock.lock();
    m_pState->done.wait_for(lock, std::chrono::milliseconds(100));
  }
  if (m_pState->running) {
    // Never killed: it no longer reports to a caller that is going away, and
    // is waited for, its download aborted and its stop flag set.
    m_bCallbackCancelled = true;
    Q9LOG_WARN("USmartUpdateEx::~USmartUpdateEx", "Thread was terminated");
  }
  lock.unlock();
  // This join has no time limit. The members the worker uses must not go away before it has ended.
  if (m_hThread.joinable()) m_hThread.join();
}

// Publishes the connection that a stop may terminate. A stop asked before this call is caught
// here, one asked later by AbortActiveDownload(); the shared mutex leaves no gap between them. The
// pointer must be replaced or cleared before the connection dies.
void USmartUpdateEx::SetActiveDownload(URLConnect* a_pConnection) {
  std::lock_guard<std::mutex> lock(m_csDownload);
  m_pActiveDownload = a_pConnection;
  if (m_pActiveDownload && m_bStopRequested) m_pActiveDownload->Terminate();
}

// Does nothing unless the stop flag is already set, so callers set the flag first.
void USmartUpdateEx::AbortActiveDownload() {
  std::lock_guard<std::mutex> lock(m_csDownload);
  if (m_pActiveDownload && m_bStopRequested) m_pActiveDownload->Terminate();
}

bool USmartUpdateEx::IsRunning() {
  std::lock_guard<std::mutex> lock(m_pState->lock);
  return m_pState->running;
}

// Joins a worker that has ended and returns false, without blocking, while one still runs. The
// worker clears its running mark just before it returns, so the join is short. On the worker's own
// thread the join is skipped, since a thread cannot join itself.
bool USmartUpdateEx::ReapWorker() {
  {
    std::lock_guard<std::mutex> lock(m_pState->lock);
    if (m_pState->running) return false;
  }
  if (m_hThread.joinable() && m_hThread.get_id() != std::this_thread::get_id()) m_hThread.join();
  return true;
}

// Takes a request and leaves the work to a new thread. The return value only tells whether the
// worker started: 0 for started, 32 when one is already running, 8 when no thread could be made.
// The outcome of the installation reaches the caller through the callback.
int USmartUpdateEx::InstallControl(const char* a_pszComponent, const char* a_pszCodebase, const char* a_pszReserved,
                                   const char* a_pszSessionId, InstallCompleteProc a_pfnCallback, void* a_pContext) {
  const char* kWhere = "USmartUpdateEx::InstallControl()";
  const char* component = a_pszComponent ? a_pszComponent : "";
  CString description = FindComponentDescriptionByClsid(component);
  CString request = FormatArgs("Request to install/update %1", description.IsEmpty() ? CString("a control") : description).str();
  if (IUErrorLog* log = g_pErrorLog) log->WriteLog("0,,,, %s\n", request.GetString());
  Q9LOG_DETAILF(kWhere, "Request to install control CLSID:%1, codebase:%2", component, LoggableURL(a_pszCodebase));

  int answer = 0;
  if (IsRunning()) {
    Q9LOG_ERROR(kWhere, "already running");
    answer = 32;
  } else {
    // The finished worker must be joined first: assigning a new thread to a handle that is still
    // joinable ends the process.
    ReapWorker();
    // Only a new worker starts without a stop; a stop asked of a worker that
    // still runs stays asked when this request is refused.
    m_bStopRequested = 0;
    // The arguments are kept in members because the worker reads them after this call has
    // returned.
    m_strClsid = component;
    m_strCodebase = a_pszCodebase ? a_pszCodebase : "";
    m_strReserved = a_pszReserved ? a_pszReserved : "";
    m_strSessionId = a_pszSessionId ? a_pszSessionId : "";
    m_pCallbackContext = a_pContext;
    m_pfnCallback = a_pfnCallback;
    m_nResult = -1;
    m_bCallbackCancelled = false;
    {
      std::lock_guard<std::mutex> lock(m_pState->lock);
      // Set before the thread exists, so a second request is refused at once and a very quick
      // worker cannot clear the mark before it is set.
      m_pState->running = true;
    }
    try {
      m_hThread = std::thread(RunClassProc, this);
    } catch (const std::system_error&) {
      {
        std::lock_guard<std::mutex> lock(m_pState->lock);
        // No worker will ever clear the mark, so it is taken back here; otherwise each later
        // request would be refused as already running.
        m_pState->running = false;
      }
      Q9LOG_ERROR(kWhere, "could not create thread\n");
      answer = 8;
    }
  }
  Q9LOG_DETAIL(kWhere, "exit", answer);
  return answer;
}

// Signals the package installer, the stop flag and the active download, in that order. Without
// a_bWait it returns at once and the worker ends by itself; with it, the call returns only after
// the worker has ended.
void USmartUpdateEx::Stop(bool a_bWait) {
  const char* kWhere = "USmartUpdateEx::Stop()";
  m_cCabInstaller.Stop();
  bool running = IsRunning();
  // Set before AbortActiveDownload(), which looks at it. With no worker the flag is cleared, so an
  // idle updater keeps no stop pending.
  m_bStopRequested = running ? 1 : 0;
  if (!running) {
    ReapWorker();
    return;
  }
  AbortActiveDownload();
  if (!a_bWait) {
    Q9LOG_DETAIL(kWhere, "working thread has been schedulled to stop");
    return;
  }
  Q9LOG_DETAIL(kWhere, "waiting for working thread to complete");
  std::unique_lock<std::mutex> lock(m_pState->lock);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
  while (m_pState->running && std::chrono::steady_clock::now() < deadline) {
    lock.unlock();
    // A read that began after the first request is asked again.
    AbortActiveDownload();
    lock.lock();
    // Waits in slices of 100 ms so that the abort is repeated while the worker winds down.
    m_pState->done.wait_for(lock, std::chrono::milliseconds(100));
  }
  bool ended = !m_pState->running;
  // Decided under the state lock, from the same reading of the running mark that chooses the log
  // line.
  if (!ended) m_bCallbackCancelled = true;
  lock.unlock();
  if (ended) {
    Q9LOG_DETAIL(kWhere, "working thread exited");
  } else {
    // Not killed: its callback is called off and it is waited for.
    Q9LOG_WARN(kWhere, "Terminating thread");
  }
  if (m_hThread.joinable() && m_hThread.get_id() != std::this_thread::get_id()) m_hThread.join();
}

// Waits without a time limit and without asking for a stop. The condition is tested before
// sleeping, so a worker that ended earlier is not missed.
void USmartUpdateEx::WaitForWorker() {
  {
    std::unique_lock<std::mutex> lock(m_pState->lock);
    m_pState->done.wait(lock, [this] { return !m_pState->running; });
  }
  ReapWorker();
}

// Thread entry. Runs the update, removes the temporary folder, calls the callback and only then
// marks the worker as ended. The callback comes after all other work on the updater because it may
// delete it; what follows must first ask the shared state whether the updater still exists.
unsigned USmartUpdateEx::RunClassProc(USmartUpdateEx* a_pThis) {
  const char* kWhere = "USmartUpdateEx::RunClassProc()";
  Q9LOG_DETAIL(kWhere, "enter");
  if (!a_pThis) {
    Q9LOG_ERROR(kWhere, "Bad Args");
    return 160;
  }
  USmartUpdateEx& self = *a_pThis;
  // Held here, not through the updater, which the callback may delete.
  std::shared_ptr<WorkerState> state = self.m_pState;
  self.m_bRebootRequired = false;
  // The installers' calls on this thread give up when a stop comes.
  SetInstallerCallStopFlag(&self.m_bStopRequested);
  unsigned exitCode = 160;
  try {
    exitCode = static_cast<unsigned>(self.RunObjectProc());
  } catch (...) {
    Q9LOG_ERROR(kWhere, "Exception RunObjectProc");
  }

  Q9LOG_DETAIL(kWhere, "Cleaning temp dir");
  try {
    if (!self.m_strTempFolder.IsEmpty()) {
      // rmdir() removes only an empty directory, so the contents go first.
      EmptyFolderEx(self.m_strTempFolder, DefDelItemProc, nullptr);
      int rc = ::rmdir(self.m_strTempFolder.GetString());
      Q9LOG_DETAIL(kWhere, "RemoveDirectory() is done", self.m_strTempFolder, rc == 0 ? 1 : 0);
    }
  } catch (...) {
    Q9LOG_ERROR(kWhere, "Exception during temp folder cleanup");
  }
  if (self.m_bRebootRequired && !self.m_bInService) Q9LOG_WARN(kWhere, "reboot required");

  if (self.m_pfnCallback && !self.m_bCallbackCancelled) {
    Q9LOG_DETAIL(kWhere, "Call calback function");
    // Starts from the result that RunObjectProc() stored. With 0, a restart pending, outside the
    // service and m_bAlwaysReportResult set, the callback gets ERROR_SUCCESS_REBOOT_REQUIRED;
    // without m_bAlwaysReportResult it gets 0.
    int value = self.m_nResult;
    // A caller that takes every result learns that the installation is done
    // but wants a restart of the machine.
    if (value == 0 && self.m_bRebootRequired && !self.m_bInService && self.m_bAlwaysReportResult)
      value = static_cast<int>(ERROR_SUCCESS_REBOOT_REQUIRED);
    if (!self.m_bInService && self.m_nUpdateNeed != 2 && !self.m_bAlwaysReportResult && value != 0 &&
        value != static_cast<int>(ERROR_SUCCESS_REBOOT_REQUIRED)) {
      // The caller learns the real code; the installed copy is still there to use.
      Q9LOG_WARN(kWhere, "update failed, the installed version is kept", value);
    }
    // Taken before the callback, since the updater may be gone afterwards. Without a callback the
    // exit code stays that of RunObjectProc().
    exitCode = static_cast<unsigned>(value);
    try {
      self.m_pfnCallback(value, self.m_strClsid, self.m_pCallbackContext);
    } catch (...) {
      Q9LOG_ERROR(kWhere, "Exception occurred in Callback func");
      exitCode = 1064;
    }
  }

  // The flag is a member of the updater, so this thread drops its pointer to it before it reports
  // its end.
  SetInstallerCallStopFlag(nullptr);
  {
    // The destructor sets ownerGone under this same lock. If it is not set, a destructor on
    // another thread is still bound to join this worker, so the member can be written. The flag is
    // cleared before the running mark, so it cannot wipe out a stop meant for a later worker.
    std::lock_guard<std::mutex> lock(state->lock);
    if (!state->ownerGone) self.m_bStopRequested = 0;
    state->running = false;
    state->done.notify_all();
  }
  Q9LOG_DETAIL(kWhere, "Thread finished", static_cast<int>(exitCode));
  return exitCode;
}

// Keeps the answer for the rest of the run: when the service route fails and a process route
// follows, the same package is not verified twice. RunObjectProc() sets the field back to -1 for
// each run, and a negative value means not yet known.
int USmartUpdateEx::VerifyForEndpoint(UPackageInfo& a_rPackage) {
  if (m_nEndpointCheck < 0) {
    // Silently: an endpoint installs without asking anybody, so nothing that
    // needs a user's trust may reach it.
    VerifyCABInfo info;
    info.hwndOwner = m_hWnd;
    info.szServerHost = m_strServerHost.GetString();
    info.bSilent = 1;
    info.lUpdateFlags = m_nUpdateFlags;
    m_nEndpointCheck = VerifyCABEx(&a_rPackage, &info);
  }
  return m_nEndpointCheck;
}

// Turns every way out of RunUpdate() into one number. A UException gives its own code, anything
// unknown gives -1, and a UBreakException leaves the initial 0, so it counts as success.
int USmartUpdateEx::RunObjectProc() {
  const char* kWhere = "USmartUpdateEx::RunObjectProc()";
  int result = 0;
  m_nEndpointCheck = -1;
  try {
    Q9LOG_DETAIL(kWhere, "enter");
    result = RunUpdate();
  } catch (const UBreakException&) {
  } catch (const UException& e) {
    result = e.m_iCode;
    Q9LOG_CAUGHT(kWhere, "USmartUpdateEx::RunObjectProc() - EXCEPTION");
  } catch (...) {
    result = -1;
    Q9LOG_CAUGHT(kWhere, "USmartUpdateEx::RunObjectProc() - EXCEPTION");
  }
  Q9LOG_DETAIL(kWhere, "exit", result);
  // Stored for RunClassProc(), which passes it to the callback.
  m_nResult = result;
  return result;
}

// Decides in stages: the branch inside the service, whether an update is needed, the route, the
// download, then the routes from service to local to separate process. Success or a wanted restart
// ends the run at once; a failed install moves on to the next route that is set. A failed
// verification or a stop is thrown and ends the whole request.
int USmartUpdateEx::RunUpdate() {
  // The worker's lines keep the worker's name.
  const char* kWhere = "USmartUpdateEx::RunObjectProc()";
  const bool ownUpdate = m_strClsid.CompareNoCase(kOwnServiceName) == 0;
  if (ownUpdate) Q9LOG_DETAIL(kWhere, "update Service itself", m_strClsid);
  // Service components are never installed per user, even where the package installer supports it.
  const bool perUserAllowed = m_cCabInstaller.m_bPerUserSupported && !StartsWithService(m_strClsid);

  if (m_bInService) {
    if (m_bIsHook) {
      // A hook that needs no update leaves this branch without an error and goes on to the common
      // check below.
      if (isProceedWithUpdate())
        Q9_THROW(kDependencyResult, kWhere, "need install hook, not supported in service", LoggableURL(m_strCodebase),
                 m_strClsid);
      Q9LOG_DETAIL(kWhere, "hook is up-to-date, do not fail installation inside Installer Service");
    } else {
      Q9LOG_DETAIL(kWhere, "Install controls in service now", LoggableURL(m_strCodebase));
      // Without machine rights the service can still go on if the component may be installed per
      // user.
      if (!perUserAllowed && !CheckInstallActiveXRigths())
        Q9_THROW(5, kWhere, "in service w/o rights and per-user installation is not allowed - quit");
      // Scope 2 is the user and 1 the machine, the same values as in ReadInstalledScopeMask().
      int rc = InstallControl(m_strCodebase, perUserAllowed ? 2 : 1);
      if (rc == kDependencyResult) Q9LOG_ERROR(kWhere, "Cannot load/install third-party files in service");
      else if (rc == 0) Q9LOG_DETAIL(kWhere, "successfully installed inside service");
      else Q9LOG_ERROR(kWhere, "failed to install inside service");
      return rc;
    }
  }

  if (!isProceedWithUpdate()) {
    Q9LOG_DETAIL(kWhere, "needn't install/update control", m_strClsid, LoggableURL(m_strCodebase));
    return 0;
  }

  int scope = ReadInstalledScopeMask(m_strClsid);
  // An update need of 1 with no registration found is treated as a machine installation. A mask of
  // 0 becomes 1, so ChooseInstallMode() sees a registered component and adds no high integrity
  // fallback to a per-user route.
  if (m_nUpdateNeed == 1 && scope == 0) scope = 1;
  const bool perUser = (scope & 2) != 0, perMachine = (scope & 1) != 0;

  bool service = false;
  // A component registered for the user never goes to the service, so the service is not even
  // looked for then.
  if (m_bUseInstallerService && !perUser && CheckForExternalService()) {
    service = true;
    Q9LOG_DETAIL(kWhere, "Installer Service is running");
  }

  const bool vista = IsVistaOrLater();
  bool high = false, medium = false, low = false, admin = false, machineRights = false;
  // Before Vista only the machine rights are asked, and from Vista on only the level and the
  // account. ChooseInstallMode() refuses a mixture of the two.
  if (vista) {
    DWORD level = GetCurrentProcessIntegrityLevel();
    // A process at system level counts as high.
    high = level == SECURITY_MANDATORY_HIGH_RID || level == SECURITY_MANDATORY_SYSTEM_RID;
    medium = level == SECURITY_MANDATORY_MEDIUM_RID;
    low = level == SECURITY_MANDATORY_LOW_RID;
    admin = !IsStandardUser();
  } else {
    machineRights = CheckInstallActiveXRigths();
  }
  // Only the service fact varies between calls; all others stay as read above. This allows a
  // second decision after the service has failed.
  auto choose = [&](bool serviceRunning) {
    InstallScopeMask route = ChooseInstallMode(vista, high, medium, low, admin, machineRights, serviceRunning,
                                               perUserAllowed, ownUpdate, perUser, perMachine);
    return std::make_pair(route, EnvironmentToString(vista, high, medium, low, admin, machineRights, serviceRunning,
                                                     perUserAllowed, ownUpdate, perUser, perMachine) +
                                     "| " + ScopeMaskToString(route));
  };
  auto [route, routeText] = choose(service);
  Q9LOG_DETAIL(kWhere, routeText);

  // Checked before the download, so a request without any route fetches nothing.
  if (route == NONE) Q9_THROW(5, kWhere, "do not have enough rights to install this package", m_strClsid);
  if (m_bStopRequested) Q9_THROW(1223, kWhere, "install aborted by RequestToStop");

  UPackageInfo package;
  CString local;
  try {
    local = DownloadPackage(m_strCodebase, package);
  } catch (const UException&) {
    // A download that a stop aborted is a stopped request, whatever the connector said.
    if (m_bStopRequested) Q9_THROW(1223, kWhere, "install aborted by RequestToStop");
    throw;
  }
  if (UGetFileSize(local) == 0) Q9_THROW(-1, kWhere, "package iz zero bytes length");
  if (m_bStopRequested) Q9_THROW(1223, kWhere, "install aborted by RequestToStop");

  // Throws instead of returning, so a refused package is not offered to the next route.
  auto endpointCheck = [&] {
    int v = VerifyForEndpoint(package);
    if (v != 0) Q9_THROW(v, kWhere, "VerifyCAB() failed", SFormat("%d", v));
  };
  int last = 0;
  if (route & SERVICE) {
    endpointCheck();
    // The first argument selects the endpoint: 0 is the service, 1 the high integrity process and
    // 2 the medium one.
    last = InstallUsingService(0, local, ownUpdate);
    if (m_bStopRequested) Q9_THROW(1223, kWhere, "install aborted by RequestToStop");
    if (last == 0) {
      Q9LOG_DETAIL(kWhere, "control installed successfully using installer service");
      return 0;
    }
    if (last == static_cast<int>(ERROR_SUCCESS_REBOOT_REQUIRED)) {
      Q9LOG_DETAIL(kWhere, "control installed successfully using installer service, reboot required to complete installation");
      return last;
    }
    Q9LOG_WARN(kWhere, "failed to install through installer service");
    // Decides again as if no service were running. A high integrity process now gets
    // LOCAL_MACHINE. The own update gets NONE, so the blocks below are passed over and the
    // service's code is returned.
    std::tie(route, routeText) = choose(false);
    Q9LOG_DETAIL(kWhere, "Re-avaluate conditions:", routeText);
  }
  if (route & (LOCAL_USER | LOCAL_MACHINE)) {
    Q9LOG_DETAIL(kWhere, "verify the package");
    int v = VerifyCAB(&package);
    if (v != 0) Q9_THROW(v, kWhere, "VerifyCAB() failed", SFormat("%d", v));
    Q9LOG_DETAIL(kWhere, "install the package directly");
    // Turns the route into the installer's scope: LOCAL_USER gives 2 and LOCAL_MACHINE gives 1.
    last = InstallControl(local, ((route & LOCAL_USER) ? 2 : 0) | ((route & LOCAL_MACHINE) ? 1 : 0));
    if (last == 0) {
      Q9LOG_DETAIL(kWhere, "control installed successfully");
      return 0;
    }
    if (last == static_cast<int>(ERROR_SUCCESS_REBOOT_REQUIRED)) {
      Q9LOG_DETAIL(kWhere, "control installed successfully, reboot required to complete installation");
      return last;
    }
    // No return here: with LOCAL_USER and EXTERNAL_PROCESS_HI both set, the high integrity process
    // is tried next.
    Q9LOG_ERROR(kWhere, "control installation failed");
  }
  struct ProcessRoute {
    int bit, type;
    const char* available;
    const char* installed;
    const char* failed;
    const char* notStarted;
  };
  // The order matters: the medium integrity process is tried before the high one when both bits
  // are set.
  const ProcessRoute processes[] = {
      {EXTERNAL_PROCESS_MI, 2, "MI UserMode service is available",
       "control installed successfully using medium integrity user mode installer process",
       "failed to install through medium integrity user mode installer process",
       "failed to start medium integrity user-mode installer process"},
      {EXTERNAL_PROCESS_HI, 1, "HI UserMode service is available",
       "control installed successfully using high integrity user mode installer process",
       "failed to install through high integrity user mode installer process",
       "failed to start high integrity user-mode installer process"},
  };
  for (const auto& p : processes) {
    if (!(route & p.bit)) continue;
    if (m_bStopRequested) Q9_THROW(1223, kWhere, "install aborted by RequestToStop");
    if (!StartUserModeService(p.type)) {
      if (m_bStopRequested) Q9_THROW(1223, kWhere, "install aborted by RequestToStop");
      Q9LOG_DETAIL(kWhere, p.notStarted);
      // An endpoint that does not start leaves the last code as it was, so an earlier route's
      // failure is still the one reported.
      continue;
    }
    Q9LOG_DETAIL(kWhere, p.available);
    endpointCheck();
    last = InstallUsingService(p.type, local, ownUpdate);
    if (m_bStopRequested) Q9_THROW(1223, kWhere, "install aborted by RequestToStop");
    if (last == 0) {
      Q9LOG_DETAIL(kWhere, p.installed);
      return 0;
    }
    if (last == static_cast<int>(ERROR_SUCCESS_REBOOT_REQUIRED)) {
      Q9LOG_DETAIL(kWhere, CString(p.installed) + ", reboot required to complete installation");
      return last;
    }
    Q9LOG_DETAIL(kWhere, p.failed);
  }
  Q9LOG_ERROR(kWhere, "failed to install");
  // If no installer ran at all the last code is still 0, which would read as success, so the
  // general failure code is returned instead.
  return last != 0 ? last : static_cast<int>(ERROR_INSTALL_FAILURE);
}

// Adds only controls from the fixed list above; any other id is refused with false. The match
// ignores case and the list's own spelling is what gets registered. True means that the entry was
// really added.
bool USmartUpdateEx::checkAndAddToPreapprovedList(int a_nScope, const char* a_pszClsid) {
  if (!a_pszClsid || !*a_pszClsid) return false;
  for (const char* id : kPreapprovedControls) {
    if (::strcasecmp(id, a_pszClsid) != 0) continue;
    int rc = AddToPreApprovedList(a_nScope, id);
    Q9LOG_DETAIL("USmartUpdateEx::checkAndAddToPreapprovedList", "control added to PreApproved list", id, rc);
    return rc == 0;
  }
  return false;
}

// The component updater: component table, update and route decisions, installed
// state, install preconditions, package download and package verification.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "cabinstaller.h"
#include "m_strings.h"
#include "registry/registry.h"
#include "win/types.h"

// The download record: where the package comes from, the session cookie, where
// it lies once downloaded and who hears of the progress.
struct UPackageInfo {
  CString strURL;
  CString strCookie;
  CString strLocalPath;
  HWND hWnd = nullptr;
};

// A codebase "URL#version=a,b,c,d" taken apart; the version words have the
// layout of a file version (a*65536+b, c*65536+d).
struct UUpdateInfo {
  CString strURL;
  CString strFileName;
  DWORD dwVersionMS = 0;
  DWORD dwVersionLS = 0;
};

struct VerifyCABInfo {
  HWND hwndOwner = nullptr;
  const char* szServerHost = nullptr;
  int bSilent = 0;
  int lUpdateFlags = 0;
};

// WM_USER + 48: wParam 0 when an interactive trust check begins, 1 when it ended.
constexpr UINT WM_PACKAGE_TRUST_UI = 0x0400 + 48;
// Download progress, posted to the updater's window when the size is known.
constexpr UINT WM_PACKAGE_DOWNLOAD_START = 0x0400 + 15;     // lParam: size / 100
constexpr UINT WM_PACKAGE_DOWNLOAD_PROGRESS = 0x0400 + 16;  // lParam: bytes of the piece / 100
constexpr UINT WM_PACKAGE_DOWNLOAD_DONE = 0x0400 + 17;

// Posts a window message; the session's window layer installs the real one.
using PostMessageFn = std::function<void(HWND, UINT, WPARAM, LPARAM)>;
void SetUpdaterPostMessage(PostMessageFn post);

// The installation route: a set of the routes a package may take.
enum InstallScopeMask : int {
  NONE = 0,
  LOCAL_USER = 1,
  LOCAL_MACHINE = 2,
  SERVICE = 4,
  EXTERNAL_PROCESS_HI = 8,
  EXTERNAL_PROCESS_MI = 16,
  INVALID = 32,
};

// The names of the set routes ("LOCAL_MACHINE LOCAL_USER ..."), "NONE" for none.
CString ScopeMaskToString(InstallScopeMask a_nMask);
// The facts of a route decision as one log text.
CString EnvironmentToString(bool a_bVistaOrLater, bool a_bHigh, bool a_bMedium, bool a_bLow, bool a_bAdmin,
                            bool a_bMachineRights, bool a_bServiceRunning, bool a_bPerUserAllowed,
                            bool a_bOwnUpdate, bool a_bRegisteredPerUser, bool a_bRegisteredPerMachine);

// One row of the built-in component table.
struct ComponentTableRow {
  int nSignKind;  // 1: must carry the maker's signature; 0, 2: not tested
  int nGroupId;
  const char* szGroup;
  const char* szFile;
  const char* szClsid;
  const char* szDescription;
  const char* szOwnerClsid;
};
constexpr int kComponentTableRows = 85;
extern const ComponentTableRow g_ComponentTable[kComponentTableRows];

const char* FindComponentNameByClsid(const char* a_pszClsid);
CString FindComponentDescriptionByClsid(const char* a_pszClsid);
int FindComponentSignKindByFile(const CString& a_csFile);

// "a,b,c,d" (optionally "name=a,b,c,d") split from the end; true when all three
// commas were found. The words are written as far as the splits got.
bool ParseVersionString(const char* a_pszVersion, DWORD& a_nLS, DWORD& a_nMS);

// The first existing of folder\name, the system folder and its drivers folder;
// when none exists, folder\name for a name with a dot, else empty.
CString ResolveInstalledFilePath(const CString& a_csFolder, const CString& a_csFileName);

class URLConnect;

// The completion callback of a request: result, component text, the caller's context.
using InstallCompleteProc = void (*)(int a_nResult, const char* a_pszComponent, void* a_pContext);

class USmartUpdateEx {
 public:
  USmartUpdateEx() = default;
  // Stops a running request and waits for its worker (it is never killed).
  virtual ~USmartUpdateEx();
  USmartUpdateEx(const USmartUpdateEx&) = delete;
  USmartUpdateEx& operator=(const USmartUpdateEx&) = delete;

  // --- the request and its worker ---
  // 0 the worker was started, 32 a request is still running, 8 no worker thread.
  int InstallControl(const char* a_pszComponent, const char* a_pszCodebase, const char* a_pszReserved,
                     const char* a_pszSessionId, InstallCompleteProc a_pfnCallback, void* a_pContext);
  // Asks the running request to end; with waiting, returns when its worker has.
  void Stop(bool a_bWait);
  // Waits without a limit until the worker of the last request has ended
  // (after its callback) and gives its thread back; at once when none runs.
  // Not from inside the callback.
  void WaitForWorker();
  static unsigned RunClassProc(USmartUpdateEx* a_pThis);
  // The worker's body: RunUpdate inside the frame that turns its failures into the result.
  int RunObjectProc();
  // The update's steps, in order; answers the result of the first step that
  // decides it (0 done, 3010 done with a reboot to come, another code when it
  // failed). A failure that ends the update throws UException with its code.
  int RunUpdate();

  // --- installation routes ---
  // The direct route: the package installer in this process, for the machine
  // (bit 1) and/or the user (bit 2).
  int InstallControl(const CString& a_csPackage, int a_nScopePermission);
  // Through the installer service (0) or a user-mode installer process (1 high, 2 medium).
  int InstallUsingService(int a_nServiceType, CString a_csPackage, bool a_bServiceUpdate);
  bool StartUserModeService(int a_nProcessType);
  HRESULT StartLegacyService();
  bool StartPerUserService(int a_nProcessType);

  // The download in progress, for a stop from another thread to abort (the
  // download sets it while it runs and clears it before the connection goes).
  void SetActiveDownload(URLConnect* a_pConnection);

  // 1223 when a stop was requested, else 0.
  virtual int IsStopRequested(int a_nUnused);

  // --- package verification ---
  int VerifyCAB(UPackageInfo* a_pPackage);
  static int VerifyCABEx(UPackageInfo* a_pCABInfo, VerifyCABInfo* a_pInfo);

  // --- route decision ---
  static InstallScopeMask ChooseInstallMode(bool a_bVistaOrLater, bool a_bHigh, bool a_bMedium, bool a_bLow,
                                            bool a_bAdmin, bool a_bMachineRights, bool a_bServiceRunning,
                                            bool a_bPerUserAllowed, bool a_bOwnUpdate, bool a_bRegisteredPerUser,
                                            bool a_bRegisteredPerMachine);

  // --- component table ---
  static bool IsKnownComponent(const CString& a_csClsid);

  // --- update decision ---
  // True when the request is to download and install; stores m_nUpdateNeed.
  bool isProceedWithUpdate();
  // 0 no update, 1 a newer version is offered, 2 missing or broken.
  static int needUpdateIfEnabled(const CString& a_csCLSID, const CString& a_csCodebase);
  static int needUpdate(const CString& a_csCLSID, const CString& a_csCodebase);
  static int needUpdate(const char* a_pszFileName, DWORD a_dwVersionMS, DWORD a_dwVersionLS);
  static DWORD getVersion(const char* a_pszFileName, DWORD& a_dwVersionMS, DWORD& a_dwVersionLS);
  static int ParseUpdateInfo(const char* a_pszCodebase, UUpdateInfo* a_pInfo);

  // --- installed component state ---
  static void ReadInstalledPathEx(CString& a_csPath, bool a_bElevated, const CString& a_csId,
                                  const CString& a_csFolder);
  static void ReadInstalledPath(CString& a_csPath, const CString& a_csId, const CString& a_csFolder);
  static CString LookupCommonPath(const CString& a_csFileName, const CString& a_csFolder);
  static bool ReadClassServerPath(const CString& a_csClsid, CString* a_pcsPath, int a_nScope);
  // 1: registered for the machine, 2: for the current user.
  static int ReadInstalledScopeMask(const CString& a_csClsid);
  static bool CheckModuleSignature(const CString& a_csPath);
  static int CheckCodeStoreDatabase(HKEY a_hRoot, const CString& a_csClsid);
  static int CheckKnownClassID(HKEY a_hRoot, const CString& a_csClsid);
  static int CheckClassID(HKEY a_hRoot, const CString& a_csClsid);
  static int CheckTypeLib(HKEY a_hRoot, const CString& a_csTypeLib, const CString& a_csVersion);
  // Removes the user's copy of a control registered in both scopes when it is
  // older than the machine's; true only when the remover removed it.
  static bool RemoveOldUserComponent(const CString& a_csClsid);

  // --- install preconditions ---
  // 0 with the new folder's path, a negative status when no random bytes could
  // be drawn; throws UException otherwise.
  static int CreateUniqueTempFolder(const CString& a_csBase, CString& a_csPath, const CString& a_csSuffix);
  static bool CheckInstallActiveXRigths();
  // True when the installer service answers with a version within the bound below.
  static bool CheckForExternalService();
  // True when this process may install for all users, or may ask the
  // installer service or an elevation to; the reason is logged.
  static bool IfPerMachineInstallationAllowed();
  // The longest wait for the installer service's answer (60 s); a time-out is logged.
  static DWORD s_nExternalServiceWaitMs;
  static int AddToPreApprovedList(int a_nScope, const char* a_pszClsid);
  // Approves one of the suite's own controls in the browser's list once the
  // package installer has installed it; false for any other control.
  static bool checkAndAddToPreapprovedList(int a_nScope, const char* a_pszClsid);

  // --- removing a control (the control library's unregistration) ---
  // By identifier: a class identifier text, or "#" and the name of a product's
  // uninstall entry. Runs the path form when the control is installed or the
  // identifier starts with "#"; else logs "control is not installed". 0 on success.
  static int RemoveControl(const char* a_pszControlId);
  // The uninstall command of a "#" identifier, then, for the user's root and the
  // machine's where no file of its distribution unit is locked, the unit and
  // the class registrations of the identifier and of every class that shares
  // its type library. The path is only checked for presence.
  static int RemoveControl(const char* a_pszInstalledPath, const char* a_pszControlId);

  // --- package download ---
  CString DownloadPackage(const CString& a_csCodebase, UPackageInfo& a_rInfo);
  int LoadCAB(UPackageInfo& a_rInfo);

  HWND m_hWnd = nullptr;
  CString m_strUserAgent;
  CString m_strServerHost;
  bool m_bSilent = false;
  int m_nUpdateFlags = 0;
  bool m_bInService = false;
  int m_nUpdateNeed = 0;
  std::atomic<int> m_bStopRequested{0};
  CString m_strClsid;
  CString m_strCodebase;
  CString m_strSessionId;
  CString m_strTempFolder;
  bool m_bCheckCodebaseScheme = true;

  bool m_bRebootRequired = false;
  std::atomic<int> m_nResult{0};
  bool m_bUseInstallerService = true;
  bool m_bIsHook = false;
  void* m_pCallbackContext = nullptr;
  bool m_bAlwaysReportResult = false;
  UCABInstaller m_cCabInstaller;
  InstallCompleteProc m_pfnCallback = nullptr;
  CString m_strReserved;
  // The internet layer's error of the last package download that failed to
  // connect or read (0 when the last one did not fail there).
  std::atomic<DWORD> m_dwLastInetError{0};

 public:
  // Whether a worker is there; the worker clears it when it ends. Its request's
  // fields (window, flags, server) are not to be changed while it runs.
  bool IsRunning();

 private:
  // Gives the ended worker's thread back (joins it); false while it runs.
  bool ReapWorker();
  // Asks the download in progress, if any, to give up (after a stop request).
  void AbortActiveDownload();
  // A package passes the check once, silently, before any installer endpoint gets it.
  int VerifyForEndpoint(UPackageInfo& a_rPackage);

  // What the worker still touches once its callback has returned, shared with
  // it: a callback may delete its updater, and the worker then ends on this
  // alone.
  struct WorkerState {
    std::mutex lock;
    std::condition_variable done;
    bool running = false;    // guarded by lock
    bool ownerGone = false;  // guarded by lock: the updater was destroyed by its callback
  };
  std::thread m_hThread;             // the worker; joinable until reaped
  std::shared_ptr<WorkerState> m_pState = std::make_shared<WorkerState>();
  std::atomic<bool> m_bCallbackCancelled{false};
  std::mutex m_csDownload;
  URLConnect* m_pActiveDownload = nullptr;  // guarded by m_csDownload
  int m_nEndpointCheck = -1;         // -1 not yet checked, else the check's answer
};

// A product's uninstall command (identifier "#" + the name of its uninstall
// entry under the machine's Uninstall key), run and waited for without a
// limit; any other identifier does nothing. Always 0.
int RunUninstallString(const char* a_pszControlId);
// The uninstall command as it runs: trimmed at the right, ",3" appended
// unless it already ends in ",3" or " 3".
CString UninstallCommandLine(const CString& a_csCommand);

// The publisher names of the maker that the package check accepts.
extern const char* const g_AcceptedPublisherNames[3];

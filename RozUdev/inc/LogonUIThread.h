// The watcher of one web logon in the logon-UI process. On a worker thread it
// writes the logon input into the logon data section, starts the launcher
// (the program "rundll32" beside this library) on this library's export
// DllWebLogonEntryPoint, hands the child its descriptors, waits for the child,
// its auth-complete event and the cancel event, and posts
// WM_ZADEZORIR_WEBLOGON_COMPLETE (WM_USER + 103) to the session window: once
// for each auth-complete signal (lParam 0) and once when the run is over
// (lParam 1). wParam is the run's number: the session drops the messages of a
// run that was reset meanwhile.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "UrlCookieHelper.h"
#include "com/ccombstr.h"
#include "m_strings.h"
#include "msg/remote.h"
#include "msg/window.h"

class LogonUIThread {
 public:
  static constexpr UINT kMessage = WM_USER + 103;
  // How long a cancelled child may take to end before it is killed, and how
  // long Stop waits for the worker.
  static constexpr DWORD kCancelGraceMs = 3000;
  static constexpr DWORD kStopWaitMs = 5000;

  struct Input {
    CComBSTR serverUrl;
    BOOL ssl = TRUE;
    CComBSTR logonDomain, userName, password;  // the password in clear text
    BOOL savePassword = FALSE;
    CString oauthToken, clientType;
    CComBSTR proxyHost;
    WORD proxyPort = 0;
    DWORD proxyType = 0;
    CString proxyUser, proxyDomain, proxyPassword;  // the proxy password in clear text
    DWORD logonFlags = 0;
    // The owner window hears the run's page messages (WM_USER + 48 and 49):
    // the process posts them by the published id of a window of the run's
    // own, which hands them on to the owner.
    HWND ownerWindow = nullptr, browserWindow = nullptr;
    BOOL silent = FALSE;
    CComBSTR clientCertHash;
    ~Input();
  };

  struct Run;

  LogonUIThread() = default;
  ~LogonUIThread();
  LogonUIThread(const LogonUIThread&) = delete;
  LogonUIThread& operator=(const LogonUIThread&) = delete;

  // Stops and drops a run before (Reset), then starts a new one; false when
  // its worker or its events could not be made.
  bool Start(HWND window, Input input);
  // Cancels the run and waits for its worker (at most kStopWaitMs).
  void Stop();
  // Stop, then every input and output is dropped and later messages of the run are stale.
  void Reset();
  // The number of the current run (0: none).
  UINT RunNumber() const { return m_number; }

  // Empty session id: the error code and text describe the failure.
  void GetSessionResult(CString* sessionId, HRESULT* code, CString* text);
  bool GetOutputUrl(CComBSTR* url);
  bool GetCredentials(CComBSTR* user, CComBSTR* password, CComBSTR* domain, BOOL* save);
  void GetCookieMap(UrlCookieHelper::CookieMap* map);

  // The launcher and the library it loads: "rundll32" in the library's folder.
  static std::string LibraryPath();
  static std::string LauncherPath();
  // Programs that link this code themselves name the library the child loads.
  static void SetLibraryPath(const std::string& path);

 private:
  std::shared_ptr<Run> m_run;
  std::thread m_worker;
  std::unique_ptr<q9msg::PublishedWindow> m_owner;
  HWND m_ownerRelay = nullptr;
  UINT m_number = 0;
  UINT m_counter = 0;
};

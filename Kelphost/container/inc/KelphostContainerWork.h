// The work behind the control's container interface that needs no window of
// the control: failure texts, the logging key and switch, the launch throttle,
// the text files of the IP configuration and routing table, the log viewer,
// and the question boxes they ask through the dialog layer.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "dlg/dialog.h"
#include "m_strings.h"
#include "registry/registry.h"

// Strings of the control used here (English; the other languages fall back to it).
constexpr UINT IDS_KELPHOST_SAFE_TO_CLOSE = 1012;
constexpr UINT IDS_KELPHOST_MINIMIZE = 1013;
constexpr UINT IDS_KELPHOST_CONNECTED = 203;
constexpr UINT IDS_KELPHOST_VPN_CONNECTION = 204;
constexpr UINT IDS_KELPHOST_DISCONNECTED = 205;
constexpr UINT IDS_KELPHOST_CONNECTION_LOST = 207;
constexpr UINT IDS_KELPHOST_TOO_MANY_CLICKS = 228;
constexpr UINT IDS_KELPHOST_WARNING = 229;
constexpr UINT IDS_KELPHOST_ALLOW_EDITOR = 230;
// The question box (OK and Cancel, Cancel the default).
constexpr int IDD_KELPHOST_QUESTION = 240;
constexpr int IDC_KELPHOST_QUESTION_TEXT = 241;

q9dlg::ResourceModule& KelphostContainerResources();
CString KelphostString(UINT id);

// The failure text: the message; with a code, a new line and the internet
// layer's text for codes 12000 to 12188 that have one, else " (0x%x)".
CString FormatFailureMessage(const CString& message, DWORD code);

// The logging key "SOFTWARE\Halbrook\RemoteAccess\Logging" of the user,
// opened for reading and setting values or created. Pages of an untrusted
// server get E_ACCESSDENIED: the browser container keeps the proxy settings
// there. E_POINTER for a null pointer, E_FAIL (key zeroed) when neither works.
HRESULT GetLoggingKey(bool trusted, HKEY* key);

// The logging switch of one control: DebugLevel, read at construction.
class CKelphostLogging {
 public:
  // ApplyDebugLevel.
  CKelphostLogging();
  // IsLogEnabled / SetLogEnabled (which writes DebugLevel only for a trusted page).
  HRESULT IsLogEnabled(LONG* enabled) const;
  HRESULT SetLogEnabled(bool trusted, LONG enabled);
  DWORD DebugLevel() const { return m_debugLevel; }
  const CString& LogFilePath() const { return m_logFilePath; }

 private:
  DWORD m_debugLevel = 0;
  CString m_logFilePath;
};

// Runs the commands (argument vectors, found in PATH) one after the other,
// their standard output and error into a new file at the path, every line feed
// not preceded by a carriage return written as CR LF (also across blocks).
// Reads only until the time limit; a command still running then is stopped
// and what it wrote so far stays in the file. True when the file was created
// and everything read was written.
bool RedirectProcessOutputToFile(const std::vector<std::vector<std::string>>& commands, const CString& path,
                                 DWORD limitMs);

// Starts a program (argument vector, found in PATH) and lets it run; true when it started.
bool TryCreateProcess(const std::vector<std::string>& command);

// The log viewer beside the library registered as InprocServer32 of the class
// (its text form with braces): the user's registration, else the machine's.
bool FindLogViewer(const CString& clsid, CString* path);

// The commands behind the container's diagnostics, for one control.
class CKelphostDiagnostics {
 public:
  static constexpr DWORD kCommandLimitMs = 10000;
  CKelphostDiagnostics(bool trusted, HWND owner, CString clsid);
  void SetTrusted(bool trusted) { m_trusted = trusted; }

  // IDOK (1) allows a launch, IDCANCEL (2) refuses it; asks the user once the
  // count reaches the limit (20 on a trusted page, 1 elsewhere).
  int ThrottleAppLaunch();
  // Through the throttle, then xdg-open with the file.
  bool OpenTextFile(const CString& path);
  // WM_USER_SHOW_DIAGNOSTICS 1, 2 and 3.
  int ShowLogFileInternal(const CString& logFilePath);
  int WriteIPConfiguration();
  int WriteRoutingTable();
  int LaunchCount() const { return m_launchCount; }

  static CString IPConfigurationPath();
  static CString RoutingTablePath();

 private:
  bool m_trusted;
  HWND m_owner;
  CString m_clsid;
  int m_launchCount = 0;
};

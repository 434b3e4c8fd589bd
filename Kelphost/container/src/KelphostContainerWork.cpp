/*
 * Provides the texts and question box of the control, a debug level kept in the registry, and
 * diagnostics that turn command output into text files and open them. A request for the IP
 * configuration or routing table runs the "ip" command through RedirectProcessOutputToFile into a
 * temporary file, then passes it to OpenTextFile, where ThrottleAppLaunch may ask the user before
 * xdg-open starts. The log file goes to the viewer that FindLogViewer locates, and takes the
 * OpenTextFile path only when that viewer is not found or does not start. The launch count belongs
 * to one diagnostics object, while the flag for an open question is shared by the whole process.
 */
#include "KelphostContainerWork.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "m_exception.h"
#include "m_log.h"
#include "m_neterrors.h"
#include "m_paths.h"
#include "process/process.h"

namespace {

constexpr const char* kLoggingKey = "SOFTWARE\\Halbrook\\RemoteAccess\\Logging";
constexpr std::size_t kBlockSize = 8196;

// The throttle's question is on the screen (one per process).
std::atomic<bool> g_throttleAsking{false};

// Everything is added under US English only. The %1 marks stay in the stored text and are replaced
// when a notification is built.
void Fill(q9dlg::ResourceModule* m) {
  const LANGID en = LANG_ENGLISH_US;
  m->AddString(en, IDS_KELPHOST_SAFE_TO_CLOSE, "Now it's safe to close this window");
  m->AddString(en, IDS_KELPHOST_MINIMIZE, "Minimize");
  m->AddString(en, IDS_KELPHOST_CONNECTED, "Connected to %1.");
  m->AddString(en, IDS_KELPHOST_VPN_CONNECTION, "VPN Connection");
  m->AddString(en, IDS_KELPHOST_DISCONNECTED, "Disconnected from %1.");
  m->AddString(en, IDS_KELPHOST_CONNECTION_LOST,
               "Connection to %1 has been lost. Connection will be restored when possible.");
  m->AddString(en, IDS_KELPHOST_TOO_MANY_CLICKS,
               "'Show log file' link was clicked too many times. Do you want to continue?");
  m->AddString(en, IDS_KELPHOST_WARNING, "Warning");
  m->AddString(en, IDS_KELPHOST_ALLOW_EDITOR,
               "Browser needs to launch default text editing application in order to display the information you "
               "have requested. Do you allow this application to run?");
  DlgTemplate box;
  box.cx = 260;
  box.cy = 88;
  // The static text is empty because QuestionProc fills it in; SS_NOPREFIX keeps an ampersand in
  // that text literal. Cancel carries the default style, so pressing Enter at once refuses.
  box.items = {
      {ControlKind::Icon, -1, "warning", 7, 7, 21, 20},
      {ControlKind::Static, IDC_KELPHOST_QUESTION_TEXT, "", 35, 7, 218, 56, SS_NOPREFIX},
      {ControlKind::Button, IDOK, "OK", 128, 68, 60, 14, WS_TABSTOP},
      {ControlKind::Button, IDCANCEL, "Cancel", 193, 68, 60, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
  };
  m->AddDialog(en, IDD_KELPHOST_QUESTION, box);
}

// Lives on the stack of AskOkCancel, which is enough because the modal call returns only after the
// box is gone.
struct Question {
  CString text;
  CString caption;
};

// The Question pointer arrives only with WM_INITDIALOG and is not kept for later messages. The
// button's id becomes the result of the dialog call.
INT_PTR QuestionProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* q = reinterpret_cast<Question*>(lParam);
    SetWindowTextA(hwnd, q->caption.GetString());
    SetDlgItemTextA(hwnd, IDC_KELPHOST_QUESTION_TEXT, q->text.GetString());
    return TRUE;
  }
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    EndDialog(hwnd, LOWORD(wParam));
    return TRUE;
  }
  return FALSE;
}

// A box with OK and Cancel (Cancel the default) under the owner; a box that
// cannot be shown answers Cancel.
int AskOkCancel(HWND owner, const CString& text, const CString& caption) {
  Question q{text, caption};
  INT_PTR answer = DialogBoxParamA(KelphostContainerResources().handle(), MAKEINTRESOURCEA(IDD_KELPHOST_QUESTION),
                                   owner, QuestionProc, reinterpret_cast<LPARAM>(&q));
  return answer == IDOK ? IDOK : IDCANCEL;
}

// For log lines only: arguments are joined by spaces without quoting, so the result must not be
// run as a command.
std::string Joined(const std::vector<std::string>& command) {
  std::string s;
  for (const auto& a : command) s += (s.empty() ? "" : " ") + a;
  return s;
}

// A write may take only part of the data, so the loop continues from the count already written and
// repeats a call interrupted by a signal. On failure, the bytes written before it remain in the
// file.
bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// The null value name selects the key's default value. A missing key, another value type or text
// too long for the buffer gives an empty string, which FindLogViewer treats as not registered.
CString DefaultValue(HKEY root, const CString& path) {
  char buffer[4096] = {};
  DWORD size = sizeof buffer;
  if (RegGetValueA(root, path.GetString(), nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
    return CString();
  return CString(buffer);
}

}  // namespace

q9dlg::ResourceModule& KelphostContainerResources() {
  static q9dlg::ResourceModule module("zrKelphost");
  // The comma expression makes Fill run once, during the first call; the language guarantees that
  // concurrent first callers wait for this initialization to finish.
  static const bool filled = (Fill(&module), true);
  (void)filled;
  return module;
}

// An id without a text gives an empty string rather than a failure.
CString KelphostString(UINT id) {
  const std::string* text = KelphostContainerResources().FindString(id, GetUserDefaultUILanguage());
  return text ? CString(text->c_str()) : CString();
}

CString FormatFailureMessage(const CString& message, DWORD code) {
  if (code == 0) return message;
  // A code in this range without a table entry falls through to the hexadecimal form: 12100 would
  // then end in " (0x2f44)", just as code 5 ends in " (0x5)".
  if (code >= 12000 && code <= 12188)
    if (const UNetworkError* e = FindNetworkError(code)) return message + "\n" + e->text;
  return message + SFormat(" (0x%x)", static_cast<unsigned>(code));
}

HRESULT GetLoggingKey(bool trusted, HKEY* key) {
  if (!key) return E_POINTER;
  *key = nullptr;
  if (!trusted) {
    Q9LOG_DETAIL("CZRKelphost::GetLoggingKey", "Not a trusted site, do nothing");
    return E_ACCESSDENIED;
  }
  // An existing key is opened with just the two rights needed, and creation is tried only after
  // that fails. On S_OK the caller owns the key and must close it, as SetLogEnabled does.
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kLoggingKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key) == ERROR_SUCCESS)
    return S_OK;
  *key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kLoggingKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      key, nullptr) == ERROR_SUCCESS)
    return S_OK;
  *key = nullptr;
  return E_FAIL;
}

CKelphostLogging::CKelphostLogging() {
  // The control's own setting, read whatever page holds it.
  HKEY key = nullptr;
  // Opened directly rather than through GetLoggingKey, which would refuse an untrusted page and
  // would create a missing key.
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kLoggingKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    DWORD value = 0, size = sizeof value;
    // The size must come back as exactly four bytes; a shorter value would fill only part of the
    // number, so it is ignored and the level stays 0.
    if (RegQueryValueExA(key, "DebugLevel", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) ==
            ERROR_SUCCESS &&
        size == sizeof value)
      m_debugLevel = value;
    RegCloseKey(key);
  }
  // Finding the temporary folder can throw. The control is still constructed then, with an empty
  // path that OpenTextFile later rejects.
  try {
    m_logFilePath = SGetTempPath() + "logterminal.txt";
  } catch (...) {
    m_logFilePath.Empty();
  }
}

// Any nonzero level counts as enabled, so a registry value of 2 reports 1 although SetLogEnabled
// itself stores only 0 or 4.
HRESULT CKelphostLogging::IsLogEnabled(LONG* enabled) const {
  if (!enabled) return E_POINTER;
  *enabled = m_debugLevel ? 1 : 0;
  return S_OK;
}

HRESULT CKelphostLogging::SetLogEnabled(bool trusted, LONG enabled) {
  // The level in memory changes for every page; trust decides only whether it also reaches the
  // registry. A refused or failed registry write still ends in S_OK.
  m_debugLevel = enabled ? 4 : 0;
  HKEY key = nullptr;
  if (SUCCEEDED(GetLoggingKey(trusted, &key))) {
    DWORD value = m_debugLevel;
    RegSetValueExA(key, "DebugLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
  }
  return S_OK;
}

bool RedirectProcessOutputToFile(const std::vector<std::vector<std::string>>& commands, const CString& path,
                                 DWORD limitMs) {
  const char* where = "CZRKelphost::RedirectProcessOutputToFile";
  bool valid = !commands.empty() && !path.IsEmpty();
  for (const auto& c : commands) valid = valid && !c.empty() && !c[0].empty();
  if (!valid) {
    Q9LOG_ERROR(where, "Invalid parameter");
    return false;
  }
  // One deadline covers all commands together: if the first uses 7 of 10 seconds, the second has 3
  // left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  auto left = [&] {
    // Rounding up keeps a remainder below one millisecond from becoming 0, which the read loop
    // takes as time run out. The upper bound keeps the value within poll's int argument.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, INT_MAX));
  };
  int file = -1;
  bool ok = true;
  char previous = 0;  // the byte before a block, carried across blocks and commands
  for (const auto& command : commands) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      Q9LOG_ERRORF(where, "%1, %2", "CreatePipe failed", errno);
      ok = false;
      break;
    }
    q9proc::StartOptions options;
    options.searchPath = true;
    options.inputFile = "/dev/null";
    options.outputFd = fds[1];
    options.closeOtherDescriptors = true;
    q9proc::Process process;
    // The parent's copy of the write end is closed right after the start, whether it worked or
    // not. If it stayed open, the read loop would never see the end of the output.
    const int error = process.Start(command, options);
    ::close(fds[1]);
    if (error != 0) {
      ::close(fds[0]);
      Q9LOG_ERRORF(where, "%1, %2", "Can not create process", Joined(command).c_str());
      ok = false;
      break;
    }
    if (file < 0) {
      // Opened only once a first command has started, so a command that cannot start leaves an
      // earlier file untouched. Later commands append through the same descriptor. O_NOFOLLOW
      // makes the open fail if the path itself is a symbolic link, and a newly created file is
      // accessible to its owner only.
      file = ::open(path.GetString(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (file < 0) {
        // Logged before the cleanup, since close and the calls after it may change errno.
        Q9LOG_ERRORF(where, "%1, %2", "Can not open output file", errno);
        ::close(fds[0]);
        process.Signal(SIGKILL);
        process.Wait(std::chrono::milliseconds(0));
        return false;
      }
    }
    std::string block(kBlockSize, '\0'), out;
    bool stopped = false;
    for (;;) {
      // Computed anew on each pass, so neither a signal nor a command that writes without pause
      // can extend the limit.
      const int wait = left();
      pollfd p{fds[0], POLLIN, 0};
      int ready = wait > 0 ? ::poll(&p, 1, wait) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        stopped = true;
        break;
      }
      if (ready < 0) break;
      ssize_t n = ::read(fds[0], block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      // Zero means the end of the output, not of the process; the wait after the loop gives the
      // process the remaining time to exit.
      if (n <= 0) break;
      out.clear();
      for (ssize_t i = 0; i < n; ++i) {
        // "a\nb" becomes "a\r\nb", while "a\r\n" stays as it is. If one block ends in "\r" and the
        // next begins with "\n", the carried byte prevents a second carriage return.
        if (block[i] == '\n' && previous != '\r') out.push_back('\r');
        out.push_back(block[i]);
        previous = block[i];
      }
      if (!WriteAll(file, out)) {
        Q9LOG_ERRORF(where, "%1, %2", "Can not write output file", errno);
        ok = false;
        break;
      }
    }
    ::close(fds[0]);
    // What ran past the limit (or outlived its output) is stopped.
    if (stopped || process.Wait(std::chrono::milliseconds(left())) != q9proc::WaitResult::Exited) {
      process.Signal(SIGKILL);
      process.Wait(std::chrono::milliseconds(0));
      stopped = true;
    }
    // Reaching the limit skips the remaining commands but leaves ok true, so partial output still
    // counts as success. A failed write makes the result false.
    if (!ok || stopped) break;
  }
  // close can report a write error that the earlier writes did not, so its result counts too.
  if (file >= 0 && ::close(file) != 0) ok = false;
  return file >= 0 && ok;
}

// True says only that the program started; nothing here waits for it or learns its exit code.
bool TryCreateProcess(const std::vector<std::string>& command) {
  q9proc::StartOptions options;
  options.searchPath = true;
  options.closeOtherDescriptors = true;
  q9proc::Process process;
  if (int error = process.Start(command, options)) {
    Q9LOG_WARNF("CZRKelphost::TryCreateProcess", "Could not launch %1, error=%2", Joined(command).c_str(), error);
    return false;
  }
  // It runs on by itself and is reaped when it ends.
  process.Release();
  return true;
}

// The path is written only on success, so the caller's string is unchanged after a failure.
bool FindLogViewer(const CString& clsid, CString* path) {
  const char* where = "CZRKelphost::FindLogViewer";
  const CString key = "SOFTWARE\\Classes\\CLSID\\" + clsid + "\\InprocServer32";
  CString library = DefaultValue(HKEY_CURRENT_USER, key);
  if (library.IsEmpty()) library = DefaultValue(HKEY_LOCAL_MACHINE, key);
  if (library.IsEmpty()) {
    Q9LOG_WARN(where, "Cannot find registerd location of zrKelphost.dll");
    return false;
  }
  const std::string text = library.GetString();
  // Either kind of separator is accepted. For "/opt/a/lib.so" the part up to and including the
  // last slash, "/opt/a/", is the folder searched.
  const std::size_t slash = text.find_last_of("/\\");
  if (slash == std::string::npos) {
    Q9LOG_WARN(where, "Failed to parse zrKelphost.dll's path");
    return false;
  }
  // Beside the library, else in the program folder (a copy of the library in
  // the browser's control cache has no programs beside it).
  const std::string viewer = SFindSuiteProgram(text.substr(0, slash + 1).c_str(), "q9LogViewer").GetString();
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted, while a folder of that name is
  // not.
  if (::stat(viewer.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Q9LOG_WARN(where, "q9LogViewer.exe isn't found near zrKelphost.dll");
    return false;
  }
  *path = viewer.c_str();
  return true;
}

CKelphostDiagnostics::CKelphostDiagnostics(bool trusted, HWND owner, CString clsid)
    : m_trusted(trusted), m_owner(owner), m_clsid(std::move(clsid)) {}

int CKelphostDiagnostics::ThrottleAppLaunch() {
  // The modal box keeps handling messages, so another request can arrive while it is open. It is
  // refused without being counted and without a second box.
  if (g_throttleAsking) return IDCANCEL;
  ++m_launchCount;
  const int limit = m_trusted ? 20 : 1;
  // On a trusted page launches 1 to 19 pass and the 20th asks; elsewhere the first one already
  // asks.
  if (m_launchCount < limit) return IDOK;
  g_throttleAsking = true;
  Q9LOG_WARNF("CZRKelphost::ThrottleAppLaunch", "User clicked \"show log file\" more than %1 time(s)", limit);
  const int answer =
      AskOkCancel(m_owner, KelphostString(m_trusted ? IDS_KELPHOST_TOO_MANY_CLICKS : IDS_KELPHOST_ALLOW_EDITOR),
                  KelphostString(IDS_KELPHOST_WARNING));
  // OK starts a new count, giving a trusted page 19 more launches without a question, while any
  // other page is asked each time. Cancel keeps the count, so the next request asks again.
  if (answer == IDOK) m_launchCount = 0;
  g_throttleAsking = false;
  return answer;
}

bool CKelphostDiagnostics::OpenTextFile(const CString& path) {
  // The throttle comes before the file check, so a request for a missing file also uses up a
  // launch.
  if (ThrottleAppLaunch() != IDOK) return false;
  struct stat st {};
  if (path.IsEmpty() || ::stat(path.GetString(), &st) != 0) {
    Q9LOG_ERROR("CZRKelphost::OpenTextFile", "Invalid text file name");
    return false;
  }
  return TryCreateProcess({"xdg-open", path.GetString()});
}

int CKelphostDiagnostics::ShowLogFileInternal(const CString& logFilePath) {
  const char* where = "CZRKelphost::ShowLogFileInternal";
  CString viewer;
  if (!FindLogViewer(m_clsid, &viewer)) {
    Q9LOG_WARN(where, "Failed to find LogViewer application, running default application");
  } else if (TryCreateProcess({viewer.GetString()})) {
    return 0;
  } else {
    Q9LOG_WARN(where, "Failed to start LogViewer application, running default application");
  }
  // Only this fallback passes through the throttle; a viewer started above is not counted. Its
  // result is dropped, since the return value is 0 either way.
  OpenTextFile(logFilePath);
  return 0;
}

CString CKelphostDiagnostics::IPConfigurationPath() { return SGetTempPath() + "q9ipconfig.txt"; }
CString CKelphostDiagnostics::RoutingTablePath() { return SGetTempPath() + "q9routingtable.txt"; }

int CKelphostDiagnostics::WriteIPConfiguration() {
  try {
    const CString path = IPConfigurationPath();
    // The file is opened even when the command was stopped at the limit, showing what had been
    // written by then.
    if (RedirectProcessOutputToFile({{"ip", "addr", "show"}}, path, kCommandLimitMs)) OpenTextFile(path);
  } catch (const UException&) {
    Q9LOG_CAUGHT("CZRKelphost::WriteIPConfiguration", "no temporary folder");
  }
  return 0;
}

int CKelphostDiagnostics::WriteRoutingTable() {
  try {
    const CString path = RoutingTablePath();
    // Both listings go into one file, IPv4 first, and share the one time limit; if the first uses
    // it up, the IPv6 listing is not run.
    if (RedirectProcessOutputToFile({{"ip", "route", "show"}, {"ip", "-6", "route", "show"}}, path,
                                    kCommandLimitMs))
      OpenTextFile(path);
  } catch (const UException&) {
    Q9LOG_CAUGHT("CZRKelphost::WriteRoutingTable", "no temporary folder");
  }
  return 0;
}

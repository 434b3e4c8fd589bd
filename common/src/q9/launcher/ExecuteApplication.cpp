// The application launcher: normalisation, consent and the launch.
#include "ExecuteApplication.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "UrlZone.h"
#include "com/runtime.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "process/process.h"
#include "win/codepage.h"

namespace {

// Turns a command text and its parameters into a launch request, asks the user for consent when
// the site calls for it, and starts the program or hands the file to the desktop's handler.
// ExecuteApplication drives the path: it normalises first, so the dialog shows the same command
// and parameters that are launched afterwards. The request then goes through ShellExecThread, on a
// thread of its own or on the caller's, which sets up COM around the start. The outcome travels
// back in the return code and in the request's hInstApp, and both are needed to tell the kinds of
// failure apart.
constexpr DWORD kTrustedSitesZone = 2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr int kExpandBufferChars = 2048;
constexpr DWORD kErrorFileNotFound = 2;

std::string U8(const CStringW& text) { return WideToUtf8(text.GetString()); }
CStringW W(const std::string& text) { return CStringW(Utf8ToWide(text.c_str()).c_str()); }

// Any existing path counts, a folder included; an empty path does not.
bool FileExists(const CStringW& path) {
  struct stat st {};
  return !path.IsEmpty() && ::stat(U8(path).c_str(), &st) == 0;
}

bool StartsWithNoCase(const CStringW& text, const char* prefix) {
  CStringW upper = text;
  upper.MakeUpper();
  for (int i = 0; prefix[i]; ++i)
    if (i >= upper.GetLength() || upper[i] != static_cast<char16_t>(prefix[i])) return false;
  return true;
}

// The pattern's first two "%s" replaced by the texts, nothing else read from it.
CStringW FormatTwo(const CStringW& pattern, const CStringW& first, const CStringW& second) {
  CStringW out;
  int used = 0;
  for (int i = 0; i < pattern.GetLength(); ++i) {
    if (used < 2 && pattern[i] == u'%' && i + 1 < pattern.GetLength() && pattern[i + 1] == u's') {
      // Inserted text is not scanned again. With the pattern "%s: %s", site "a%s" and command "b",
      // the result is "a%s: b".
      out += used++ == 0 ? first : second;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

CStringW LoadLauncherString(UINT id) {
  char16_t buffer[2048];
  // A string that cannot be loaded gives an empty text instead of leftover buffer content.
  int n = LoadStringW(LauncherResources().handle(), id, buffer, 2048);
  return n > 0 ? CStringW(buffer) : CStringW();
}

// What the shell does with a request's file: a program starts with its
// arguments, a web address or any other file opens with the desktop's handler.
int Launch(SHELLEXECUTEINFOW& request, DWORD& error) {
  std::string file = U8(request.lpFile);
  std::vector<std::string> args;
  q9proc::StartOptions options;
  options.environment = request.environment;
  if (!request.lpDirectory.IsEmpty()) options.workingDirectory = U8(request.lpDirectory);
  struct stat st {};
  bool web = StartsWithNoCase(request.lpFile, "HTTPS://") || StartsWithNoCase(request.lpFile, "HTTP://") ||
             StartsWithNoCase(request.lpFile, "FTP://");
  bool exists = !web && !file.empty() && ::stat(file.c_str(), &st) == 0;
  // A missing file is treated as a program too, since it may be a bare name to look up. An
  // existing file without execute permission, or a folder, goes to the desktop's handler.
  if (!web && (!exists || (S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0))) {
    // A program: the command, then the parameters split by the command-line rules.
    // A name without a folder is looked up in PATH, as the shell looks up programs.
    if (file.empty()) {
      error = kErrorFileNotFound;
      request.hInstApp = static_cast<std::intptr_t>(error);
      return -1;
    }
    args.push_back(file);
    for (std::string& a : SplitCommandLine(U8(request.lpParameters).c_str())) args.push_back(std::move(a));
    // "gedit" is searched in PATH when the current folder has no such file; "bin/tool" contains a
    // slash and is not searched.
    options.searchPath = !exists && file.find('/') == std::string::npos;
  } else {
    args = {"xdg-open", file};
    options.searchPath = true;
  }
  q9proc::Process process;
  int rc = process.Start(args, options);
  if (rc != 0) {
    // ENOENT becomes 2 and EACCES becomes 5, the system error codes callers of a shell launch
    // know; other errno values pass through unchanged.
    error = rc == ENOENT ? kErrorFileNotFound : static_cast<DWORD>(rc == EACCES ? 5 : rc);
    request.hInstApp = static_cast<std::intptr_t>(error);
    return -1;
  }
  // In ShellExecute's convention a value above 32 means success.
  request.hInstApp = 42;
  // hProcess carries the process id here, and it is read before Release gives the process up.
  if (request.fMask & SEE_MASK_NOCLOSEPROCESS) request.hProcess = process.Pid();
  // The program is not waited for: the background reaper collects it when it ends.
  process.Release();
  return 0;
}

}  // namespace

// ---- resources --------------------------------------------------------------------------

q9dlg::ResourceModule& LauncherResources() {
  // Built once, on the first call; later calls return the same module.
  static q9dlg::ResourceModule* module = [] {
    static q9dlg::ResourceModule m("q9launcher");
    DlgTemplate d;
    d.title = "Security Alert";
    d.cx = 260;
    d.cy = 112;
    // No is the default button, so Enter does not give consent.
    d.items = {
        {ControlKind::Edit, IDC_CONFIRM_LAUNCH_TEXT, "", 7, 7, 246, 62, ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL},
        {ControlKind::Static, -1, "Do you want to allow this operation?", 7, 74, 246, 10, 0},
        {ControlKind::Button, IDYES, "&Yes", 146, 91, 50, 14, WS_TABSTOP},
        {ControlKind::Button, IDNO, "&No", 203, 91, 50, 14, WS_TABSTOP | BS_DEFPUSHBUTTON},
    };
    m.AddDialog(LANG_ENGLISH_US, IDD_CONFIRM_LAUNCH, d);
    // The order of the two "%s" matters: FormatTwo puts the site into the first and the command
    // line into the second.
    m.AddString(LANG_ENGLISH_US, IDS_CONFIRM_LAUNCH_UNTRUSTED,
                "Website '%s' which is not in your Trusted Sites List is attempting to run a local application:\r\n%s");
    m.AddString(LANG_ENGLISH_US, IDS_CONFIRM_LAUNCH_ALWAYS, "Website %s is attempting to run a local application:\r\n%s");
    return &m;
  }();
  return *module;
}

// ---- COM of the launching thread ----------------------------------------------------------

CoInitializer::CoInitializer() {
  // CoInitializeEx also succeeds when the thread already has this kind of apartment, and that
  // success needs its CoUninitialize as well. When it fails the constructor throws, so the
  // destructor does not run and the calls stay paired.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(hr)) {
    UException e(hr, "EXCEPTION - %s, %s", "Failed to Initialize COM library",
                 SGetErrorText(static_cast<DWORD>(hr)).GetString());
    e.SetFunction("CoInitializer::CoInitializer");
    throw e;
  }
}

CoInitializer::~CoInitializer() { CoUninitialize(); }

// ---- the consent dialog ----------------------------------------------------------------------

INT_PTR ConfirmLaunchDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      // Points to a local of ExecuteApplication, which stays valid because the dialog is modal and
      // that call waits for it.
      auto* info = reinterpret_cast<ConfirmLaunchInfo*>(lParam);
      if (!info) return TRUE;
      CStringW pattern = LoadLauncherString(info->alwaysConfirm ? IDS_CONFIRM_LAUNCH_ALWAYS : IDS_CONFIRM_LAUNCH_UNTRUSTED);
      CStringW text = FormatTwo(pattern, info->site, info->commandLine);
      SetDlgItemTextA(dialog, IDC_CONFIRM_LAUNCH_TEXT, U8(text).c_str());
      SetWindowLongPtrA(dialog, GWLP_USERDATA, static_cast<LONG_PTR>(lParam));
      return TRUE;
    }
    case WM_COMMAND: {
      int id = LOWORD(wParam);
      // Only Yes and No end the dialog: Esc and the caption's close (IDCANCEL) do not.
      if (id == IDYES || id == IDNO) {
        EndDialog(dialog, id);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

// ---- the launch ------------------------------------------------------------------------------

int ShellExecThread(SHELLEXECUTEINFOW* request) {
  if (!request) return -1;
  try {
    CoInitializer com;
    // One attempt: there is no file-system redirection to turn off for a second one.
    DWORD error = 0;
    int rc = Launch(*request, error);
    if (rc != 0) {
      Q9LOG_ERRORF("ShellExecThread", "%1, %2, %3", "ShellExecute failed (GetLastError, hInstApp)",
                   static_cast<unsigned>(error), static_cast<long long>(request->hInstApp));
      return -1;
    }
    return 0;
  } catch (const UException& e) {
    Q9LOG_ERRORF("ShellExecThread", "%1", e.GetMessage());
    request->hInstApp = 0;
    return -1;
  }
}

namespace q9 {

NormalizedLaunch NormalizeLaunchCommand(const CStringW& command, const CStringW& parameters,
                                        const std::function<bool(const CStringW&)>& fileExists) {
  NormalizedLaunch r;
  // 1-2.
  r.command = command;
  r.parameters = parameters;
  // Environment variables are expanded in the command, not in the separate parameters.
  CStringW expanded = W(SExpandEnvironmentStrings(U8(command).c_str()).GetString());
  // An expansion of up to 2046 characters is taken; a longer one is dropped and the command stays
  // as given.
  if (expanded.GetLength() + 1 < kExpandBufferChars) r.command = expanded;
  // 3.
  r.command.TrimLeft();
  // 4.
  if (!r.command.IsEmpty() && r.command[0] == u'"') {
    // A quoted command carries its own parameters, which replace those passed in, even with an
    // empty text. "/opt/My App/run" in quotes followed by -x gives the command /opt/My App/run and
    // the parameters -x.
    CStringW rest = r.command.Mid(1);
    int close = rest.Find(u'"');
    if (close >= 0) {
      CStringW after = rest.Mid(close + 1);
      if (!after.IsEmpty() && after[0] == u' ') after = after.Mid(1);
      r.parameters = after;
      r.command = rest.Left(close);
      r.quoted = true;
    } else {
      // Without a closing quote the command does not count as quoted, so it can still be split at
      // a blank below.
      r.command = rest;
    }
  }
  // 5.
  r.webAddress = StartsWithNoCase(r.command, "HTTPS://") || StartsWithNoCase(r.command, "HTTP://") ||
                 StartsWithNoCase(r.command, "FTP://");
  // 6.
  if (!r.webAddress && !r.quoted && !(fileExists ? fileExists(r.command) : FileExists(r.command))) {
    Q9LOG_DETAILF("CHostCtrl::ExecuteApplication()", "%1, %2", "file not found", U8(r.command));
    // Split at the first blank: "gedit notes.txt", when no file has that whole name, becomes
    // "gedit" with the parameters "notes.txt". A path with blanks that exists is not split, nor is
    // a web address.
    int blank = r.command.Find(u' ');
    if (blank >= 0) {
      r.parameters = r.command.Mid(blank + 1);
      r.command = r.command.Left(blank);
    }
  }
  return r;
}

bool ExecuteApplication(const CStringW& command, const CStringW& parameters, bool alwaysConfirm, HWND owner,
                        const CStringW& site, std::function<void(bool)> onModalState, bool useLaunchThread,
                        std::vector<std::string> childEnvironment) {
  static const char* kWhere = "q9::ExecuteApplication";
  // The callback is the launcher's for the call and goes with it on every return.
  std::function<void(bool)> modal = std::move(onModalState);
  NormalizedLaunch n = NormalizeLaunchCommand(command, parameters);

  // 7. Consent.
  if (alwaysConfirm || !isURLInZone(CString(U8(site).c_str()), kTrustedSitesZone)) {
    ConfirmLaunchInfo info;
    info.site = site;
    info.commandLine = n.command;
    if (!n.parameters.IsEmpty()) {
      info.commandLine += u" ";
      info.commandLine += n.parameters;
    }
    info.alwaysConfirm = alwaysConfirm;
    // The callback is told true before the dialog and false after it, whatever the answer, so the
    // caller can bracket its modal state.
    if (modal) modal(true);
    INT_PTR answer = DialogBoxParamA(LauncherResources().handle(), MAKEINTRESOURCEA(IDD_CONFIRM_LAUNCH), owner,
                                     ConfirmLaunchDlgProc, reinterpret_cast<LPARAM>(&info));
    if (modal) modal(false);
    // Anything but Yes ends the call with nothing started, and still returns true: a refusal is
    // not reported as a failed launch.
    if (answer != IDYES) return true;
  }

  // 8.
  SHELLEXECUTEINFOW request;
  request.fMask = SEE_MASK_NOCLOSEPROCESS;
  request.hwnd = owner;
  request.lpVerb = u"open";
  request.lpFile = n.command;
  request.lpParameters = n.parameters;
  request.nShow = SW_SHOWNORMAL;
  request.environment = std::move(childEnvironment);
  Q9LOG_DETAILF(kWhere, "launch cmd=\"%1\" params=\"%2\"", U8(n.command), U8(n.parameters));

  // 9.
  if (useLaunchThread) {
    int result = -1;
    try {
      // The captured references to request and result stay valid because the thread is joined
      // before either goes out of scope. A new thread also has no earlier COM mode that could
      // conflict with the one ShellExecThread asks for.
      std::thread launcher([&] { result = ShellExecThread(&request); });
      launcher.join();
    } catch (const std::system_error&) {
      Q9LOG_WARN(kWhere, "failed to start shellexec thread");
      return false;
    }
    return result != -1;
  }
  // On the caller's thread the result is judged differently: a program that is not found leaves
  // hInstApp at 2 and gives true here, while the threaded path above gives false for it.
  int result = ShellExecThread(&request);
  // A launch that could not even initialise COM is a failed launch.
  return !(result == -1 && request.hInstApp == 0);
}

}  // namespace q9

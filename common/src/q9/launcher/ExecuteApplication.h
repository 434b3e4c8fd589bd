// The application launcher: opens a web address or starts a local program on
// behalf of the client (the logoff application among them). The command line
// is normalised, the user is asked first when the site on whose behalf the
// launch happens is not trusted (or always, when the caller asks), and the
// launch itself never goes through a shell: a program gets an argument vector,
// web addresses and documents go to xdg-open as one argument.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dlg/dialog.h"
#include "m_strings.h"

// The launcher's dialog and strings (in the launcher's own resource module).
constexpr int IDD_CONFIRM_LAUNCH = 30233;
constexpr int IDC_CONFIRM_LAUNCH_TEXT = 30232;
constexpr UINT IDS_CONFIRM_LAUNCH_UNTRUSTED = 30230;
constexpr UINT IDS_CONFIRM_LAUNCH_ALWAYS = 30231;

constexpr DWORD SEE_MASK_NOCLOSEPROCESS = 0x00000040;
constexpr DWORD SEE_MASK_FLAG_NO_UI = 0x00000400;

// One launch as the launcher hands it over (its members as the classic shell
// request has them, plus the entries of the child's own environment).
struct SHELLEXECUTEINFOW {
  DWORD cbSize = 60;
  DWORD fMask = 0;
  HWND hwnd = nullptr;
  CStringW lpVerb;
  CStringW lpFile;
  CStringW lpParameters;
  CStringW lpDirectory;
  int nShow = 0;
  // Above 32 on success, else the failure's error number.
  std::intptr_t hInstApp = 0;
  // The started program's process id (0 when none); the program is reaped in
  // the background when it ends, whoever looks at this.
  int hProcess = 0;
  // "NAME=value" entries for the started program's environment only.
  std::vector<std::string> environment;
};

// Launch thread procedure, also called directly: 0 on success, -1 on failure
// or for a null request.
int ShellExecThread(SHELLEXECUTEINFOW* request);

// Scoped COM initialisation of the launching thread; throws UException when
// the initialisation fails.
class CoInitializer {
 public:
  CoInitializer();
  ~CoInitializer();
  CoInitializer(const CoInitializer&) = delete;
  CoInitializer& operator=(const CoInitializer&) = delete;
};

// The dialog procedure of dialog 30233; its creation parameter is a ConfirmLaunchInfo.
struct ConfirmLaunchInfo {
  CStringW site;
  CStringW commandLine;
  bool alwaysConfirm = false;
};
INT_PTR ConfirmLaunchDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// The resource module holding dialog 30233 and strings 30230 and 30231.
q9dlg::ResourceModule& LauncherResources();

namespace q9 {

// The command and parameters as the launcher reads a request: environment
// variables expanded (when the result fits 2048 characters), leading blanks
// removed, a quoted program split from its arguments, an unquoted missing
// program split at its first blank.
struct NormalizedLaunch {
  CStringW command;
  CStringW parameters;
  bool webAddress = false;
  bool quoted = false;
};
// fileExists answers whether the command names an existing file; null: the file system.
NormalizedLaunch NormalizeLaunchCommand(const CStringW& command, const CStringW& parameters,
                                        const std::function<bool(const CStringW&)>& fileExists = nullptr);

// Opens or starts the command. False only when a launch on a launch thread
// failed, when that thread could not be started, or when the launching
// thread's COM initialisation failed; a declined consent gives true.
bool ExecuteApplication(const CStringW& command, const CStringW& parameters, bool alwaysConfirm, HWND owner,
                        const CStringW& site, std::function<void(bool)> onModalState, bool useLaunchThread,
                        std::vector<std::string> childEnvironment = {});

}  // namespace q9

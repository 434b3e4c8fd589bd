// Setup hooks and actions: programs started with an argument vector (never
// through a shell) and the version tag test.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "cabinstaller.h"
#include "inst_helpers.h"
#include "zrSmartUpdateEx.h"
#include "m_log.h"
#include "m_paths.h"
#include "process/process.h"
#include "setupapi/setupapi.h"

namespace {

const char* kWhere = "UCABInstaller::ProcessHook";
const char* kAction = "UCABInstaller::PerformAction";
constexpr DWORD STILL_ACTIVE = 259;
// Twenty steps of 30 seconds let a hook run for ten minutes before the installation goes on
// without it.
constexpr int kWaitStepMs = 30000;
constexpr int kWaitSteps = 20;
// The progress window of a silent installation: none.
HWND const kNoProgressWindow = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));

// Left gives the whole text when it is shorter than the prefix, so a short text simply compares as
// different.
bool StartsNoCase(const CString& text, const char* prefix) {
  return text.Left(static_cast<int>(std::strlen(prefix))).CompareNoCase(prefix) == 0;
}

// The exit code of a run hook as the installation counts it.
int MapExitCode(const CString& command, int code) {
  // Only commands naming one of these two programs are translated: 1 becomes "reboot required", 2
  // becomes "install failure", and another code, say 5, counts as success. For other commands the
  // code stands as it is.
  if (command.Find("zrvpn.exe") < 0 && command.Find("zrsetvpn.exe") < 0) return code;
  if (code == 1) return ERROR_SUCCESS_REBOOT_REQUIRED;
  if (code == 2) return ERROR_INSTALL_FAILURE;
  return 0;
}

// Waits in 30-second steps while the stop flag is clear, at most 20 steps.
// Answers the exit code, STILL_ACTIVE when the program is still running (it
// runs on, and is reaped when it ends).
DWORD WaitForProgram(q9proc::Process& program, const std::atomic<bool>& stop, bool& failed) {
  failed = false;
  for (int step = 0; step < kWaitSteps; ++step) {
    q9proc::WaitResult r = program.Wait(std::chrono::milliseconds(kWaitStepMs));
    if (r == q9proc::WaitResult::Exited) return static_cast<DWORD>(program.ExitCode());
    if (r == q9proc::WaitResult::Failed) {
      failed = true;
      return static_cast<DWORD>(-1);
    }
    // The flag is read only between steps, so a stop may take up to 30 seconds to be noticed. The
    // program is not ended by it.
    if (stop) break;
  }
  return STILL_ACTIVE;
}

}  // namespace

// Answers -1 when the source is older, 0 for equal times, 1 when it is newer, and -2 when a path
// is null or cannot be read. QueueCallback relies on -2 being distinct from "older", so that a
// missing target is still copied.
int CompareFileTimes(const char* a_pszSource, const char* a_pszTarget) {
  struct stat s {}, t {};
  if (!a_pszSource || !a_pszTarget || stat(q9inst::NativePath(a_pszSource).GetString(), &s) != 0 ||
      stat(q9inst::NativePath(a_pszTarget).GetString(), &t) != 0)
    return -2;
  // Times are compared in steps of 100 nanoseconds, the resolution of Windows file times: 150 and
  // 199 nanoseconds both give 1 and count as equal.
  auto key = [](const struct stat& st) { return std::make_pair(st.st_mtim.tv_sec, st.st_mtim.tv_nsec / 100); };
  return key(s) < key(t) ? -1 : key(s) == key(t) ? 0 : 1;
}

UINT UCABInstaller::SilentQueueCallback(void*, UINT a_nNotification, UINT_PTR, UINT_PTR) {
  if (a_nNotification >= 1 && a_nNotification <= 14) {
    switch (a_nNotification) {
      case 7:   // delete error
      case 10:  // rename error
      case 13:  // copy error
      case 14:  // need media
        // 0 is the abort answer: with no user to choose retry or skip, an error ends the file
        // queue.
        return 0;
      default:
        return 1;
    }
  }
  return (a_nNotification & 0x70000) ? 1 : 0;
}

int UCABInstaller::ProcessHook(InfPairList* a_pPairs, const char* a_pszExtractDir, const char* a_pszObjectDir,
                               const char* a_pszInfPath, const char* a_pszRequiredVersion) {
  if (!a_pPairs || !a_pszInfPath) {
    Q9LOG_ERROR(kWhere, "invalid args");
    return ERROR_INVALID_PARAMETER;
  }
  // GetInfSection gives an empty list for a missing section, so a hook without a section is logged
  // but does not fail the installation.
  if (a_pPairs->empty()) {
    Q9LOG_ERROR(kWhere, "list is empty");
    return 0;
  }
  if (!a_pszExtractDir || !*a_pszExtractDir) Q9LOG_ERROR(kWhere, "invalid args (szPath is empty)");

  CString source, action, infFile, tag;
  // The order of the lines matters little: File-win32-x86 wins over File, and run wins over
  // InfSection, wherever they stand. Among several InfSection lines the first one counts, among
  // several run lines the last. InfFile is noted only while no action has been found.
  for (const auto& [key, value] : *a_pPairs) {
    if (key.CompareNoCase("File-win32-x86") == 0) {
      source = value;
    } else if (key.CompareNoCase("File") == 0) {
      if (source.IsEmpty()) source = value;
    } else if (key.CompareNoCase("run") == 0) {
      action = "Run=" + value;
    } else if (key.CompareNoCase("InfSection") == 0) {
      if (action.IsEmpty()) action = "InfSection=" + value;
    } else if (key.CompareNoCase("InfFile") == 0) {
      if (action.IsEmpty()) infFile = value;
    } else if (key.CompareNoCase("Tag") == 0) {
      tag = value;
    }
  }
  if (source == "ignore" || (source.IsEmpty() && action.IsEmpty() && infFile.IsEmpty())) {
    Q9LOG_DETAIL(kWhere, "ignore");
    return 0;
  }
  // The test needs a required version. Install passes none for the "Setup Hooks" list, so a Tag
  // takes effect only for a hook named by a file section, where ProcessSection passes that
  // section's FileVersion.
  if (!tag.IsEmpty() && a_pszRequiredVersion && *a_pszRequiredVersion) {
    // The tag file's name comes from the package: only a plain name is used.
    if (q9inst::IsPlainFileName(tag.GetString(), tag.GetLength())) {
      CString tagPath = q9inst::NativePath(q9inst::NativePath(a_pszObjectDir ? a_pszObjectDir : "") + "/" + tag);
      if (FILE* f = std::fopen(tagPath.GetString(), "r")) {
        char line[64] = {0};
        if (std::fgets(line, sizeof line, f)) {
          CString installed = line;
          installed.TrimLeft();
          installed.TrimRight();
          DWORD ims = 0, ils = 0, rms = 0, rls = 0;
          // The low half decides only when the high halves are equal: ims 0x00020001 beats rms
          // 0x00020000 whatever ils holds. An equal version also skips the hook. If either text
          // cannot be parsed, the hook runs.
          if (ParseVersionString(installed, ils, ims) && ParseVersionString(a_pszRequiredVersion, rls, rms) &&
              (ims > rms || (ims == rms && ils >= rls))) {
            std::fclose(f);
            Q9LOG_DETAIL(kWhere, "newer version already installed");
            return 0;
          }
        }
        std::fclose(f);
      }
    } else {
      Q9LOG_WARN(kWhere, "invalid tag file name", tag);
    }
  }
  if (!source.IsEmpty() && source.CompareNoCase("thiscab") != 0) {
    Q9LOG_ERROR(kWhere, "do not support files outside the current package");
    return -1;
  }
  // PerformAction takes its action from the member, not from an argument. Install clears both
  // members at the start of a package.
  m_csAction = action;
  m_csInfFile = infFile;
  return PerformAction(a_pszExtractDir, a_pszObjectDir, a_pszInfPath);
}

// Carries out m_csAction, which starts with "InfSection" or "Run"; another text does nothing and
// answers 0. The return value tells whether the action could be carried out. The exit code of a
// started program goes into m_nRunResult instead, which Install returns at its end.
int UCABInstaller::PerformAction(const char* a_pszCurrentDir, const char* a_pszObjectDir, const char* a_pszInfPath) {
  if (m_csAction.IsEmpty()) {
    Q9LOG_ERROR(kAction, "Action not found");
    return ERROR_INVALID_PARAMETER;
  }
  CString current = a_pszCurrentDir ? a_pszCurrentDir : "";
  if (StartsNoCase(m_csAction, "InfSection")) {
    // The section name is what follows the last "="; an action without one means DefaultInstall.
    int eq = m_csAction.ReverseFind('=');
    CString section = eq >= 0 ? m_csAction.Mid(eq + 1) : CString("DefaultInstall");
    section.TrimLeft();
    section.TrimRight();
    UINT errorLine = 0;
    HINF inf = SetupOpenInfFileA(a_pszInfPath, nullptr, INF_STYLE_WIN4, &errorLine);
    if (inf == INVALID_HINF) {
      DWORD err = GetLastError();
      Q9LOG_ERRORF(kAction, "Could not open INF file (error: %1)", SGetErrorText(err));
      return static_cast<int>(err);
    }
    // The default context shows progress and prompts, so a silent installation gets one with the
    // progress window turned off. If no context could be created, SilentQueueCallback takes over
    // below.
    m_pQueueContext = m_bInteractive ? SetupInitDefaultQueueCallback(m_hWnd)
                                     : SetupInitDefaultQueueCallbackEx(m_hWnd, kNoProgressWindow, 0, 0, nullptr);
    // INI file updates and registry bits too: a section that asks for them
    // is not to report success with them left undone.
    constexpr UINT kOperations =
        SPINST_REGISTRY | SPINST_INI2REG | SPINST_FILES | SPINST_UNREGSVR | SPINST_INIFILES | SPINST_BITREG;
    BOOL ok = SetupInstallFromInfSectionA(m_hWnd, inf, section, kOperations,
                                          nullptr, q9inst::NativePath(current),
                                          SP_COPY_IN_USE_NEEDS_REBOOT | SP_COPY_FORCE_NEWER,
                                          m_pQueueContext ? QueueCallback : SilentQueueCallback, this, nullptr, nullptr);
    // Read at once, because the logging and clean-up calls that follow may overwrite the last
    // error.
    DWORD err = GetLastError();
    if (!q9setup::LastRefusal().empty()) Q9LOG_ERROR(kAction, "refused", q9setup::LastRefusal().c_str(), a_pszInfPath);
    if (m_pQueueContext) SetupTermDefaultQueueCallback(m_pQueueContext);
    // Cleared so that the destructor does not end the same context a second time.
    m_pQueueContext = nullptr;
    SetupCloseInfFile(inf);
    if (ok) return 0;
    Q9LOG_ERRORF(kAction, "SetupInstallFromInfSection failed (section: \"%1\", path: \"%2\", error: %3)", section, current,
                 static_cast<int>(err));
    return static_cast<int>(err);
  }
  if (!StartsNoCase(m_csAction, "Run")) return 0;

  CString command = m_csAction;
  command.Replace("%EXTRACT_DIR%", current);
  command.Replace("%OBJECT_DIR%", a_pszObjectDir ? a_pszObjectDir : "");
  command.Replace("%TEMP_DIR1%", m_csTempFolder);
  // A folder ending in "\" placed before "\setup.exe" gives a doubled separator, so this has to
  // follow the folder replacements. It applies to the whole command, arguments included.
  command.Replace("\\\\", "\\");
  CString lower = m_csSourceURL;
  lower.MakeLower();
  int schemeLength = 0;
  if (lower.Left(7) == "http://") schemeLength = 7;
  else if (lower.Left(8) == "https://") schemeLength = 8;
  else if (lower.Left(6) == "ftp://") schemeLength = 6;
  else if (lower.Left(7) == "file://") schemeLength = 7;
  CString host;
  if (schemeLength) {
    // Scheme, host and port only: a user name and password or a query (a
    // download token) would show in the hook's command line, which every
    // local user can read, and in the log line of a failed start.
    CString rest = m_csSourceURL.Mid(schemeLength);
    // The authority is cut off before the "@" is looked for, so an "@" in a path or query is not
    // mistaken for the end of a user name. For "name:word@server:8443/a" the host part is
    // "server:8443".
    int end = rest.FindOneOf("/?#");
    CString authority = end >= 0 ? rest.Left(end) : rest;
    // The last "@" is used, so one inside the password does not leave part of it in the result.
    int at = authority.ReverseFind('@');
    host = m_csSourceURL.Left(schemeLength) + (at >= 0 ? authority.Mid(at + 1) : authority);
  }
  command.Replace("%HOST_ADDR%", host);
  // Takes off the marker that ProcessHook put in front of the command.
  command.Replace("Run=", "");
  command += " ";

  std::vector<std::string> args = SplitCommandLine(command);
  if (args.empty() || args[0].empty()) {
    Q9LOG_ERROR(kAction, "failed to launch", command, static_cast<int>(ERROR_FILE_NOT_FOUND));
    return ERROR_FILE_NOT_FOUND;
  }
  // Only the program's own path is converted; the arguments reach the program as the package wrote
  // them.
  args[0] = q9inst::NativePath(args[0].c_str()).GetString();
  q9proc::StartOptions options;
  options.workingDirectory = q9inst::NativePath(current).GetString();
  options.searchPath = true;
  q9proc::Process program;
  if (int rc = program.Start(args, options)) {
    DWORD err = Win32FromErrno(rc);
    Q9LOG_ERROR(kAction, "failed to launch", command, static_cast<int>(err));
    return static_cast<int>(err);
  }
  bool failed = false;
  DWORD exitCode = WaitForProgram(program, m_bStop, failed);
  int code = static_cast<int>(exitCode);
  if (!failed) {
    Q9LOG_DETAIL(kAction, "GetExitCodeProcess() result (exit code, cmd)", code, command);
  } else {
    Q9LOG_ERROR(kAction, "GetExitCodeProcess() result (exit code, lasterror, cmd)", code,
                static_cast<int>(Win32FromErrno(program.Error())), command);
    code = -1;
  }
  // -1 stands for a wait that failed: no exit code is known, so the result of earlier hooks is
  // kept.
  if (code != -1) {
    code = MapExitCode(command, code);
    // The worst result so far is kept. 0 followed by 3010 (reboot required) gives 3010, a later 0
    // leaves it, and a later 1603 replaces it. Once a failure is recorded, later hooks no longer
    // change it.
    if (m_nRunResult == 0 || (m_nRunResult == static_cast<int>(ERROR_SUCCESS_REBOOT_REQUIRED) && code != 0))
      m_nRunResult = code;
    const char* outcome = m_nRunResult == 0 ? "succeed"
                          : m_nRunResult == static_cast<int>(ERROR_SUCCESS_REBOOT_REQUIRED) ? "need reboot"
                                                                                             : "failed";
    Q9LOG_DETAIL(kAction, "result of installation", outcome, command);
  }
  Q9LOG_DETAIL(kAction, "done");
  return 0;
}

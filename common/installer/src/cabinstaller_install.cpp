// Installation of a downloaded package: extraction, scope and target folder,
// the checking and installing passes over the file sections, hooks or the
// default install section, and the clean-up of the installation's folder.
#include <cerrno>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cabinstaller.h"
#include "inst_helpers.h"
#include "m_type_conversion.h"
#include "m_exception.h"
#include "m_io.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_uac_helpers.h"
#include "msg/window.h"
#include "setupapi/setupapi.h"
#include "sysinfo.h"
#include "zrSmartUpdateEx.h"

namespace {

// ProcessSection gives this answer only in the checking pass. Install does not treat it as a
// failure but moves the installation to a new folder.
constexpr int kLockedAnswer = 0x10000002;
// Given when a file would have to come from outside the package; Install ends the installation on
// it.
constexpr int kForeignAnswer = 0x10000000;
// Attempts count from 0 and the limit itself is still allowed, so a file is tried at most 51
// times.
constexpr int kMaxCopyAttempts = 50;
// The prompt's own text (string 30144 of the client library), then the section name.
constexpr const char* kCopyFailedPrompt = "Setup could not copy a file of the component:";

std::mutex g_boxLock;
InstallerMessageBoxFn g_messageBox = nullptr;

// The pointer is copied under the lock and called without it; otherwise a box left open would
// block SetInstallerMessageBox until the user answers. With no function set the answer is 0 with a
// last error, which CopySectionFile takes as a failed prompt.
int ShowMessageBox(HWND owner, const char* text, const char* caption, UINT type) {
  InstallerMessageBoxFn box;
  {
    std::lock_guard<std::mutex> lock(g_boxLock);
    box = g_messageBox;
  }
  if (!box) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  return box(owner, text, caption, type);
}

void PostToOwner(HWND owner, UINT message, WPARAM wParam) {
  if (owner && IsWindow(owner)) PostMessageA(owner, message, wParam, 0);
}

// The folders of setup folder ids: the suite's own.
std::string SetupFolder(long id) {
  try {
    switch (id) {
      case 10: return SGetWindowsDirectory().GetString();
      case 11: return SGetSystemDirectory().GetString();
      case 12: return (SAddBackslash(SGetSystemDirectory()) + "drivers").GetString();
      default: return {};
    }
  } catch (...) {
    // This function is handed to the setup code as a resolver, so a failure is given as an empty
    // name, like an unknown id, and not as an exception.
    return {};
  }
}

// lstat also finds a link whose destination is missing, so such a link counts as present and its
// name as taken.
bool PathExists(const CString& path) {
  struct stat st {};
  return ::lstat(path.GetString(), &st) == 0;
}

// Creates the folder and those above it; 0 or the system error.
DWORD MakeFolders(const CString& folder) {
  std::string path;
  std::string f = folder.GetString();
  // The loop runs one step past the end so that the last folder is made too. For "/a/b" it skips
  // the empty start, makes "/a" at the second separator and "/a/b" at the end. Folders already
  // there are passed over.
  for (std::size_t i = 0; i <= f.size(); ++i) {
    if (i == f.size() || f[i] == '/') {
      if (!path.empty() && ::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return Win32FromErrno(errno);
    }
    if (i < f.size()) path.push_back(f[i]);
  }
  return ERROR_SUCCESS;
}

// Whether an installed file could be replaced: a new copy can be put beside
// it and renamed over it. A folder in its place, or a folder that does not
// let us write, holds it fast.
bool CanReplace(const CString& path) {
  struct stat st {};
  if (::lstat(path.GetString(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  CString folder, name;
  SplitPath(path, folder, name);
  // Renaming over a file needs write and search permission on its folder, not on the file, so an
  // installed read-only file still counts as replaceable.
  return ::access(SRemoveBackslash(folder).GetString(), W_OK | X_OK) == 0;
}

// Used by Install to leave from any depth of its steps: its handler takes the code from the
// exception, and the clean-up after it still runs.
[[noreturn]] void Fail(int code, const char* function, const CString& text) { Q9_THROW(code, function, text); }

}  // namespace

// Setting null takes the prompt away again; a failing copy in an interactive installation then
// ends with an error, not a question.
void SetInstallerMessageBox(InstallerMessageBoxFn a_pfn) {
  std::lock_guard<std::mutex> lock(g_boxLock);
  g_messageBox = a_pfn;
}

UCABInstaller::UCABInstaller() {
  CString osName, version, build, type, servicePack, hotFixes, language;
  DWORD processors = 0;
  // Only the platform and the language are kept: they choose the section variants in
  // GetInfSection. The other values are required by the call and dropped.
  GetOSInfo(osName, version, build, type, servicePack, hotFixes, m_csPlatform, language, processors);
  m_csLanguage = language;
  q9setup::SetFolderResolver(SetupFolder, false);
}

UCABInstaller::~UCABInstaller() {
  // PerformAction normally ends the context itself; this catches one left behind when an exception
  // passed through it.
  if (m_pQueueContext) SetupTermDefaultQueueCallback(m_pQueueContext);
  m_pQueueContext = nullptr;
}

// PerformAction passes the installer as the context, and the default callback needs its own
// context, so the latter is taken from m_pQueueContext. A pinfo.dat that is not newer than the
// installed one is skipped; if the times cannot be compared, as with a missing target, it is
// copied.
UINT UCABInstaller::QueueCallback(void* a_pContext, UINT a_nNotification, UINT_PTR a_nParam1, UINT_PTR a_nParam2) {
  auto* self = static_cast<UCABInstaller*>(a_pContext);
  if (a_nNotification == SPFILENOTIFY_STARTCOPY && a_nParam1) {
    const auto* paths = reinterpret_cast<const FILEPATHS_A*>(a_nParam1);
    if (paths->Target && SGetFileName(paths->Target) == "pinfo.dat") {
      int cmp = CompareFileTimes(paths->Source, paths->Target);
      return cmp == -1 || cmp == 0 ? FILEOP_SKIP : FILEOP_DOIT;
    }
  }
  return SetupDefaultQueueCallbackA(self ? self->m_pQueueContext : nullptr, a_nNotification, a_nParam1, a_nParam2);
}

namespace {

// What a file section of the package's .inf says.
struct SectionEntries {
  // Text entries the section lacks stay empty, except fileName, which starts as the section's own
  // name.
  CString source, version, clsid, destDir, hook, fileName;
  // Registration is on unless the section says NO, while the two user options are off unless it
  // says yes. destDirSet tells a DestDir that was accepted from one that is missing or was
  // ignored.
  bool registerServer = true, redirect = false, userEntryPoints = false, destDirSet = false;
};

SectionEntries ReadSectionEntries(const InfPairList& section, const CString& sectionName, const CString& tempFolder,
                                  const char* where) {
  SectionEntries e;
  e.fileName = sectionName;
  bool fileSeen = false;
  for (const auto& [key, value] : section) {
    if (key.CompareNoCase("File-win32-x86") == 0) {
      e.source = value;
      fileSeen = true;
    } else if (key.CompareNoCase("File") == 0) {
      // A plain File never replaces the platform's own entry, whichever comes first, and of
      // several File lines the first counts.
      if (!fileSeen) e.source = value;
      fileSeen = true;
    } else if (key.CompareNoCase("FileVersion") == 0) {
      e.version = value;
    } else if (key.CompareNoCase("Clsid") == 0) {
      e.clsid = value;
    } else if (key.CompareNoCase("DestDir") == 0) {
      if (value == "10") {
        e.destDir = SGetWindowsDirectory();
        e.destDirSet = true;
      } else if (value == "11") {
        e.destDir = SGetSystemDirectory();
        e.destDirSet = true;
      } else if (value.Find("%TEMP_DIR1%") >= 0) {
        // Only a folder below the installation's own temporary folder.
        CString rest = value;
        rest.Replace("%TEMP_DIR1%", "");
        while (!rest.IsEmpty() && (rest[0] == '\\' || rest[0] == '/')) rest = rest.Mid(1);
        // The rest is tested with the placeholder removed, and the placeholder (11 characters)
        // must stand at the very start. "%TEMP_DIR1%\sub" leaves "sub" and is accepted; text in
        // front of the placeholder makes the entry ignored, and the section falls back to the
        // other target rules.
        if ((rest.IsEmpty() || q9inst::IsSafeRelativeName(rest)) && value.Left(11) == "%TEMP_DIR1%") {
          e.destDir = q9inst::NativePath(value);
          e.destDir.Replace("%TEMP_DIR1%", SRemoveBackslash(tempFolder));
          e.destDirSet = true;
        } else {
          Q9LOG_WARN(where, "DestDir outside the temporary folder ignored", value);
        }
      }
    } else if (key.CompareNoCase("RegisterServer") == 0) {
      if (value.CompareNoCase("NO") == 0) e.registerServer = false;
    } else if (key.CompareNoCase("RedirectToHKCU") == 0) {
      if (value.CompareNoCase("yes") == 0) e.redirect = true;
    } else if (key.CompareNoCase("UserEntryPoints") == 0) {
      if (value.CompareNoCase("yes") == 0) e.userEntryPoints = true;
    } else if (key.CompareNoCase("hook") == 0) {
      e.hook = value;
    } else if (key.CompareNoCase(sectionName) == 0) {
      // A line whose key is the section's own name renames the file: in section "a.ocx", the line
      // "a.ocx=b.ocx" makes it "b.ocx", both in the package and at the target.
      e.fileName = value;
    }
  }
  return e;
}

// Where the section's file goes: a control's folder, the folder the section
// names, the path a shared file already has, or the installation's folder.
void SectionTarget(const SectionEntries& e, const CString& sectionName, const CString& targetFolder, CString& folder,
                   CString& path) {
  folder.Empty();
  path.Empty();
  // Controls are tested first, so a section with a Clsid goes to the installation's folder even if
  // it also names a DestDir.
  if (!e.clsid.IsEmpty() || sectionName.CompareNoCase("detoured.dll") == 0) {
    folder = targetFolder;
  } else if (e.destDirSet) {
    folder = e.destDir;
  } else {
    CString common = USmartUpdateEx::LookupCommonPath(sectionName, CString());
    if (!common.IsEmpty()) {
      CString name;
      // The known path is taken whole, file name included, so an existing shared file is updated
      // in place and e.fileName plays no part in its target.
      path = common;
      SplitPath(common, folder, name);
    } else {
      folder = targetFolder;
    }
  }
  folder = SRemoveBackslash(q9inst::NativePath(folder));
  if (path.IsEmpty()) path = SAddBackslash(folder) + e.fileName;
}

}  // namespace

// Install runs this twice for a section. With a_nCheckMode set it returns before a folder, copy,
// hook or registration is made, and only tells whether the installation could go through. With 0
// it installs. The answer is 0, one of the two special answers above, or an error code.
int UCABInstaller::ProcessSection(InfPairList* a_pPairs, InfPairList* a_pSection, const char* a_pszPath,
                                  const char* a_pszSection, const char* a_pszInfPath, int a_nScope, int a_nCheckMode) {
  const char* kWhere = "UCABInstaller::ProcessSection";
  if (!a_pPairs || !a_pszInfPath || !a_pSection) {
    Q9LOG_ERROR(kWhere, "invalid args");
    return ERROR_INVALID_PARAMETER;
  }
  CString sectionName = a_pszSection ? a_pszSection : "";
  // An empty section is not an error here; Install looks at the list itself and marks the entry as
  // optional.
  if (a_pSection->empty()) {
    Q9LOG_DETAIL(kWhere, "section is empty", sectionName);
    return 0;
  }
  CString extract = a_pszPath ? a_pszPath : "";
  if (extract.IsEmpty()) Q9LOG_ERROR(kWhere, "invalid args (szPath is empty)");
  Q9LOG_DETAIL(kWhere, "processing", sectionName);
  const bool checking = a_nCheckMode != 0;

  // 1. What the section says.
  const SectionEntries e = ReadSectionEntries(*a_pSection, sectionName, m_csTempFolder, kWhere);
  if (e.source.CompareNoCase("ignore") == 0 || (e.source.IsEmpty() && e.hook.IsEmpty())) {
    Q9LOG_DETAIL(kWhere, "nothing to do", sectionName);
    return 0;
  }
  // The name comes from the package: it names one file, inside its folder.
  if (!q9inst::IsPlainFileName(e.fileName, e.fileName.GetLength())) {
    Q9LOG_ERROR(kWhere, "invalid file name", e.fileName);
    return ERROR_INVALID_NAME;
  }

  // 2. Where its file goes.
  CString destFolder, destPath;
  SectionTarget(e, sectionName, m_csTargetFolder, destFolder, destPath);
  CString sourcePath = SAddBackslash(q9inst::NativePath(extract)) + e.fileName;

  // 3. Whether the installed file is replaced; a current control is only registered again.
  DWORD ms = 0, ls = 0;
  // The version compared is that of the extracted file, not the FileVersion entry, which serves
  // only the hook and the control's records. A file missing from the package already fails here,
  // in the checking pass.
  DWORD verr = USmartUpdateEx::getVersion(sourcePath, ms, ls);
  if (verr != 0) {
    Q9LOG_DETAIL(kWhere, "getVersion() failed", sourcePath);
    return static_cast<int>(verr);
  }
  int need = USmartUpdateEx::needUpdate(destPath, ms, ls);
  // An installed file that fails the signature check is replaced even if its version is current.
  if (PathExists(destPath) && !USmartUpdateEx::CheckModuleSignature(destPath)) need = 1;
  bool copy = true;
  if (!need) {
    Q9LOG_DETAIL(kWhere, "No need to update", destPath);
    // A current control is registered again only when its section has no shared path recorded.
    // Anything else that is current needs no work at all.
    if (!e.clsid.IsEmpty() && e.registerServer && USmartUpdateEx::LookupCommonPath(sectionName, CString()).IsEmpty()) {
      Q9LOG_DETAIL(kWhere, "reregister the control");
      if (checking) return 0;
      copy = false;
    } else {
      return 0;
    }
  }

  // 4. The copy (or the section's hook), after the check that it can be made.
  if (copy) {
    // Tested in both passes, so a section pointing outside the package ends the installation
    // before any section has been installed.
    if (e.source != "thiscab") {
      Q9LOG_DETAIL(kWhere, "installation limited to the current package only", e.source);
      return kForeignAnswer;
    }
    // The installed copy stays until its replacement is complete: this pass
    // only finds whether it can be replaced.
    if (checking) {
      if (PathExists(destPath) && !CanReplace(destPath)) {
        Q9LOG_WARN(kWhere, "CONFLICT, cannot delete file:", destPath);
        return kLockedAnswer;
      }
      return 0;
    }
    MakeFolders(destFolder);  // a failure shows in the copy
    if (!e.hook.IsEmpty()) {
      InfPairList hookPairs;
      int rc = GetInfSection(&hookPairs, e.hook, a_pszInfPath, m_csPlatform, m_csLanguage);
      if (rc != 0) {
        Q9LOG_ERROR(kWhere, "GetSection() failed", rc);
        return rc;
      }
      // The hook takes the place of the plain copy: nothing is copied to destPath here. Its object
      // folder is destFolder, where ProcessHook looks for the tag file, and the section's version
      // is the one the tag is compared with.
      rc = ProcessHook(&hookPairs, extract, destFolder, a_pszInfPath, e.version);
      if (rc != 0) {
        Q9LOG_ERROR(kWhere, "ProcessHook() failed", rc);
        return rc;
      }
    } else if (int rc = CopySectionFile(sectionName, sourcePath, destPath)) {
      return rc;
    }
  }

  // 5. The control's registration and its records.
  if (!e.clsid.IsEmpty() && e.registerServer) {
    Q9LOG_DETAIL(kWhere, "installation scope", a_nScope == 2 ? "USER" : "MACHINE");
    int rc = a_nScope == 2 ? RegisterActiveXUser(destPath, e.redirect, e.userEntryPoints) : RegisterActiveX(destPath);
    if (rc != 0) {
      Q9LOG_ERROR(kWhere,
                  FormatArgs("RegisterActiveX(\"%1\", \"%2\" ,\"%3\", \"%4\", \"%5\") failed", a_pszInfPath, destFolder,
                             destPath, e.version, e.clsid)
                      .str(),
                  rc);
      return rc;
    }
    // The records are written only after the registration succeeded, from the whole Add.Code list.
    // Install has already emptied the optional entries in it.
    RegisterDistributionUnit(a_nScope, a_pPairs, a_pszInfPath, destFolder, e.clsid, m_csSourceURL, e.version);
    USmartUpdateEx::checkAndAddToPreapprovedList(a_nScope, e.clsid);
  }
  return 0;
}

// Returns 0 when the file was copied or the user chose to ignore the failure, otherwise an error.
// Only the Retry answer leads to another round.
int UCABInstaller::CopySectionFile(const CString& a_csSection, const CString& a_csSource, const CString& a_csTarget) {
  // The section's lines keep the section's name.
  const char* kWhere = "UCABInstaller::ProcessSection";
  for (int attempt = 0;; ++attempt) {
    if (attempt > kMaxCopyAttempts) {
      Q9LOG_DETAIL(kWhere, "too many file copy attempts, exit");
      return -1;
    }
    DWORD err = ReplaceFileCopy(a_csSource, a_csTarget);
    if (err == ERROR_SUCCESS) {
      Q9LOG_DETAIL(kWhere, "CopyFile succeed", a_csSource, a_csTarget);
      return 0;
    }
    Q9LOG_ERROR(kWhere, "CopyFile() failed", a_csSource, a_csTarget, SGetErrorText(err));
    // Without a user to ask the failure stands: the old file is kept and
    // the section fails with the copy's error.
    if (!m_bInteractive) return static_cast<int>(err);
    CString prompt = CString(kCopyFailedPrompt) + " " + a_csSection;
    // The owner window gets 0 before the box opens and 1 after it closes, so the two posts must
    // stay paired on each path.
    PostToOwner(m_hWnd, WM_PACKAGE_TRUST_UI, 0);
    int answer = ShowMessageBox(m_hWnd, prompt, "Setup",
                                q9inst::MB_ABORTRETRYIGNORE | q9inst::MB_ICONWARNING | q9inst::MB_TOPMOST);
    // Read before the next post, which could overwrite the last error.
    DWORD boxError = GetLastError();
    PostToOwner(m_hWnd, WM_PACKAGE_TRUST_UI, 1);
    Q9LOG_DETAIL(kWhere, "MessageBox() result", answer);
    if (answer == 0) {
      Q9LOG_ERROR(kWhere, "MessageBox() failed", SGetErrorText(boxError));
      // A failed prompt must not look like success, so the copy's own error, which is not 0 here,
      // stands in when the box left none.
      return static_cast<int>(boxError ? boxError : err);
    }
    if (answer == q9inst::IDABORT) return static_cast<int>(err);
    if (answer == q9inst::IDRETRY) continue;
    return 0;  // ignored by the user: the file keeps its old state
  }
}

// Unpacks the package, chooses scope and target folder, checks all file sections, installs them,
// then runs the hooks or, for a package with neither, DefaultInstall. Nothing is installed before
// the whole list has passed the check. Steps already done are not undone when a later one fails;
// only the temporary folder is removed. The answer is an error code, or the recorded result of the
// programs run.
int UCABInstaller::Install(const CString& a_csCabPath, int a_nScopePermission, HWND a_hWnd) {
  const char* kWhere = "UCABInstaller::Install";
  int code = -1;
  try {
    m_hWnd = a_hWnd;
    m_bStop = false;
    m_nRunResult = 0;
    // A package never carries out what an earlier package left pending.
    m_csAction.Empty();
    m_csInfFile.Empty();

    CString folder, name;
    SplitPath(q9inst::NativePath(a_csCabPath), folder, name);
    folder = SRemoveBackslash(folder);
    if (folder.IsEmpty()) Fail(ERROR_INVALID_PARAMETER, kWhere, "invalid path");

    // The files are unpacked beside the cabinet, so its folder serves below as the source of the
    // .inf and of the package's files.
    int rc = ExtractCAB(a_csCabPath);
    if (rc != 0) {
      Q9LOG_ERROR(kWhere, "ExtractCAB() failed", rc);
      Fail(rc, kWhere, SFormat("ExtractCAB() failed%d", rc));
    }
    CString extract = folder;  // where the files now are, without a trailing separator

    CString temp = SGetTempPath();
    if (temp.IsEmpty()) Fail(-1, kWhere, "Unable to get temporary foldername for this userprofile");
    // Also fills m_csTempFolder, which stands for %TEMP_DIR1% in DestDir entries and hook
    // commands.
    int status = USmartUpdateEx::CreateUniqueTempFolder(temp, m_csTempFolder, "_tmp1");
    if (status < 0) Fail(-1, kWhere, SFormat("Unable to create unique temporary foldername errorCode:%d", status));

    CString base, extension;
    if (SplitAt(name, base, extension, '.', false, true) < 0)
      Fail(ERROR_INVALID_PARAMETER, kWhere, "invalid inf path, " + name);
    // The .inf must bear the cabinet's name: "pkg.cab" needs "pkg.inf".
    CString infPath = SAddBackslash(folder) + base + ".inf";

    int declared = GetInstallScope(infPath);
    Q9LOG_DETAIL(kWhere, ".inf scope", declared == 2 ? "USER|MACHINE" : "MACHINE");
    int scope = 1;
    DWORD level = GetCurrentProcessIntegrityLevel();
    // A per-user installation needs both the .inf and bit 2 of the permission; otherwise bit 1
    // must allow a per-machine one. With permission 3, a declared scope of 2 gives user and 1
    // gives machine. A declared 1 with permission 2 is refused.
    if (declared == 2 && (a_nScopePermission & 2)) {
      if (IsVistaOrLater() && level == SECURITY_MANDATORY_LOW_RID)
        Fail(-1, kWhere, "Not enough rights to start per-user installation");
      scope = 2;
      m_csTargetFolder = SGetUserDownloadedProgramFilesFolder(true);
    } else {
      if (!(a_nScopePermission & 1)) Fail(-1, kWhere, "INSTALL_SCOPE_INVALID");
      // From Vista on, a medium or low integrity level means the process is not elevated and
      // cannot install for the machine; earlier systems have no such levels and use the rights
      // check.
      if (IsVistaOrLater() ? (level == SECURITY_MANDATORY_MEDIUM_RID || level == SECURITY_MANDATORY_LOW_RID)
                           : !USmartUpdateEx::CheckInstallActiveXRigths())
        Fail(-1, kWhere, "Not enough rights to start per-machine installation");
      m_csTargetFolder = SGetDownloadedProgramFilesFolder();
    }
    Q9LOG_DETAIL(kWhere, "installation scope", scope == 2 ? "USER" : "MACHINE");
    if (m_csTargetFolder.IsEmpty()) Fail(-1, kWhere, "GetDownloadedProgramFilesFolder() returned empty value");
    m_csTargetFolder = SRemoveBackslash(m_csTargetFolder);
    const CString scopeFolder = m_csTargetFolder;

    InfPairList addCode;
    rc = GetInfSection(&addCode, "Add.Code", infPath, m_csPlatform, m_csLanguage);
    if (rc != 0) {
      // Nothing of an earlier package is replayed here: the pending action
      // was cleared above, so a package without an .inf simply fails.
      code = rc;
      // Leaves without the logging of a failure: the handler is empty, so the code set just before
      // stands, and the clean-up still runs.
      throw UBreakException();
    }

    Q9LOG_DETAIL(kWhere, "find if there are any locked files from the package");
    bool locked = false;
    // The entries are taken by reference because optional ones are emptied in the list itself,
    // which the installing pass and the control records use later.
    for (auto& [key, value] : addCode) {
      InfPairList section;
      rc = GetInfSection(&section, value, infPath, m_csPlatform, m_csLanguage);
      if (rc != 0) Fail(rc, kWhere, "GetSection() failed, " + value);
      rc = ProcessSection(&addCode, &section, extract, value, infPath, scope, 1);
      if (section.empty()) {
        // Marked before any control's unit is written, wherever it stands in
        // the list, so no unit names a file that is not there.
        Q9LOG_DETAIL(kWhere, "marked as optional", value);
        value.Empty();
      }
      // A locked file does not end the pass: the remaining sections are still checked, so an error
      // in one of them shows before anything is written.
      if (rc == kLockedAnswer) locked = true;
      else if (rc != 0) Fail(rc, kWhere, "ProcessSection() failed, " + value);
      if (m_bStop) Fail(ERROR_CANCELLED, kWhere, "installation aborted");
    }

    // One locked file moves the default target for the whole package, so its files stay together.
    // Sections with a DestDir or a known shared path keep their own place, unless they are
    // controls.
    if (locked) {
      Q9LOG_DETAIL(kWhere, "some files are locked, let's find a new default target for installation");
      CString conflictBase = SAddBackslash(scopeFolder);
      CString candidate;
      for (int n = 0;; ++n) {
        if (n > 10000) Fail(-1, kWhere, "too many conflict folders");
        candidate = conflictBase + SFormat("Conflict.%d", n);
        // The first free number is used: with Conflict.0 and Conflict.1 present the new folder is
        // Conflict.2.
        if (!PathExists(candidate)) break;
      }
      // Plain mkdir is used because it fails when the name has been taken in the meantime;
      // MakeFolders would accept the existing folder and mix two installations.
      if (::mkdir(candidate.GetString(), 0755) != 0) {
        DWORD e = Win32FromErrno(errno);
        Fail(static_cast<int>(e), kWhere, SFormat("CreateDirectory() failed, %s, %u", candidate.GetString(), e));
      }
      m_csTargetFolder = candidate;
      Q9LOG_DETAIL(kWhere, "new default target for installation", m_csTargetFolder);
    }

    Q9LOG_DETAIL(kWhere, "perform actual installation to the following default target folder", m_csTargetFolder);
    if (!PathExists(m_csTargetFolder)) {
      DWORD e = MakeFolders(m_csTargetFolder);
      if (e != ERROR_SUCCESS && e != ERROR_ALREADY_EXISTS)
        Fail(-1, kWhere, SFormat("CreateDirectory() failed, %s, %u", m_csTargetFolder.GetString(), e));
    }

    for (auto& [key, value] : addCode) {
      if (value.IsEmpty()) continue;  // optional: its section is missing or empty
      InfPairList section;
      // The section is read again and its target worked out anew, since m_csTargetFolder may have
      // changed after the check.
      rc = GetInfSection(&section, value, infPath, m_csPlatform, m_csLanguage);
      if (rc != 0) Fail(rc, kWhere, "GetSection() failed, " + value);
      rc = ProcessSection(&addCode, &section, extract, value, infPath, scope, 0);
      if (rc != 0) Fail(rc, kWhere, "ProcessSection() failed, " + value);
      // A stop is honoured between sections; what has been installed by then stays.
      if (m_bStop) Fail(ERROR_CANCELLED, kWhere, "installation aborted");
    }

    InfPairList hooks;
    rc = GetInfSection(&hooks, "Setup Hooks", infPath, m_csPlatform, m_csLanguage);
    if (rc != 0) Fail(rc, kWhere, "ProcessHook() failed");
    for (const auto& [key, value] : hooks) {
      InfPairList hookSection;
      rc = GetInfSection(&hookSection, value, infPath, m_csPlatform, m_csLanguage);
      if (rc != 0) Fail(rc, kWhere, "GetSection() failed, " + value);
      // Without a required version the Tag test is skipped, so these hooks run each time. A
      // program that ran but failed still gives 0 here; its code waits in m_nRunResult.
      rc = ProcessHook(&hookSection, extract, m_csTargetFolder, infPath, nullptr);
      if (rc != 0) Fail(rc, kWhere, "ProcessHook() failed");
    }

    // Only a package with neither file list nor hooks uses its default section. A list whose
    // entries were all optional is not empty and does not count.
    if (addCode.empty() && hooks.empty()) {
      m_csAction = "InfSection=DefaultInstall";
      rc = PerformAction(extract, "", infPath);
      if (rc != 0) Fail(rc, kWhere, "PerformAction() failed, " + infPath);
    }
    // The code starts at -1 and becomes 0 only here, after the last step, so leaving early cannot
    // pass for success.
    code = 0;
  } catch (const UBreakException&) {
  } catch (const UException& e) {
    code = e.m_iCode;
    Q9LOG_CAUGHT(kWhere, "UCABInstaller::Install() - EXCEPTION");
  } catch (...) {
    code = -1;
    Q9LOG_CAUGHT(kWhere, "UCABInstaller::Install() - EXCEPTION");
  }

  // Runs after success and failure alike, and only after the hooks, which may use the folder. It
  // has its own handlers, so a failing clean-up is reported as the installation's error and does
  // not leave the method as an exception.
  try {
    if (!m_csTempFolder.IsEmpty()) {
      // rmdir removes only an empty folder, so the contents go first.
      EmptyFolderEx(m_csTempFolder, DefDelItemProc, nullptr);
      ::rmdir(m_csTempFolder.GetString());
      m_csTempFolder.Empty();
    }
  } catch (const UException& e) {
    code = e.m_iCode;
    Q9LOG_CAUGHT(kWhere, "UCABInstaller::Install() - EXCEPTION");
  } catch (...) {
    code = -1;
    Q9LOG_CAUGHT(kWhere, "UCABInstaller::Install() - EXCEPTION");
  }

  // A failure of the installation itself goes before the results of programs. After a success the
  // recorded result is the answer, so a hook that ended with 1603 makes the whole installation
  // return 1603.
  if (code != 0 && code != static_cast<int>(ERROR_SUCCESS_REBOOT_REQUIRED)) return code;
  if (code == 0) return m_nRunResult;
  return m_nRunResult != 0 ? m_nRunResult : code;
}

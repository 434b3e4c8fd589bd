/*
 * Finds packages that need installing, starts a copy of this program to install them, runs those
 * installs and starts the client again. In the client, Updating collects arguments through
 * CheckComponentUpdates, RunApplicationUpdate may put the question, and LaunchUpdater prepares the
 * folder, copies, spawns and waits for a sign. In the updater, SetInitEvent gives that sign,
 * RunUpdater drives the update manager and builds the restart arguments, and StartStandalone takes
 * such arguments to the registered command. The two processes meet in the argument list and in one
 * named event kept as a FIFO.
 */
#include "client_update.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <thread>

#include "ServerUrl.h"
#include "UpdateMgr.h"
#include "client_registry.h"
#include "inst_helpers.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_registry.h"
#include "standalone_app_core.h"
#include "win/event.h"
#include "win/userenv.h"
#include "zrSmartUpdateEx.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kAppPathsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
// Compared as text with a package's destination folder, so the variable stays unexpanded here.
constexpr const char* kClientFolder = "%PROGRAMFILES%/Q9 VPN";
constexpr const char* kUpdateQuestion =
    "An update of the %s is available.\nDo you want to download and install the latest version?";

// A plain line "0,,,, TEXT", written whatever the level.
void Always(const CString& text) {
  if (g_pErrorLog) g_pErrorLog->Write(SFormat("0,,,, %s\n", text.GetString()));
}

bool StartsWithNoCase(const CString& text, const char* prefix) {
  int n = static_cast<int>(std::strlen(prefix));
  return text.GetLength() >= n && text.Left(n).CompareNoCase(prefix) == 0;
}

// The folder "%PROGRAMFILES%" stands for: the variable ProgramFiles when set,
// else the program-files folder.
CString ProgramFilesFolder() {
  // A variable that is set but empty counts as not set.
  const char* set = std::getenv("ProgramFiles");
  return set && *set ? CString(set) : SGetSpecialFolderPath(CSIDL_PROGRAM_FILES);
}

CString WithoutQuotes(CString text) {
  text.Replace("\"", "");
  return text;
}

}  // namespace

// ---- the check --------------------------------------------------------------------------

bool CClientUpdate::IfPerMachineInstallationAllowed() { return USmartUpdateEx::IfPerMachineInstallationAllowed(); }

// The base answer is No: unless a derived class overrides this, an update that has to be asked
// about is not started.
int CClientUpdate::Ask(const CString& text) {
  (void)text;
  return IDNO;
}

bool CClientUpdate::IsClientComponent(const CPackageItem& package) const {
  const CString& clsid = package.m_strClsid;
  // A class identifier is enough by itself unless it starts with "service:"; such a package, or
  // one without an identifier, must pass a later test.
  if (!clsid.IsEmpty() && !StartsWithNoCase(clsid, "service:")) return true;
  if (package.m_strDestinationDir.CompareNoCase(kClientFolder) == 0) return true;
  return !clsid.IsEmpty() && !m_csApiClsid.IsEmpty() && clsid.CompareNoCase(m_csApiClsid) == 0;
}

bool CClientUpdate::IsForcedComponent(const CPackageItem& package) const {
  if (!m_pForcedUpdates) return false;
  // A name matches anywhere inside the identifier or the file name: "abc" forces "xabc.exe". Empty
  // names are skipped.
  for (const CString& name : *m_pForcedUpdates)
    if (!name.IsEmpty() && (package.m_strClsid.Find(name) >= 0 || package.m_strFile.Find(name) >= 0)) return true;
  return false;
}

// Appends to args only after the decision is made, so every return of 0 leaves the list as it was.
// The early returns for a missing file, path or version hold for forced packages too.
int CClientUpdate::CheckComponentUpdates(const CPackageItem& package, std::vector<CString>& args, bool forced) {
  static const char* kWhere = "CStandaloneApp::CheckComponentUpdates";
  CString host, scheme, path;
  std::uint32_t port = 443;
  // The server in use goes before the one the user chose, because the packages are fetched from
  // where the session really is.
  if (!SplitURL(m_csServerInUse.IsEmpty() ? m_csServer : m_csServerInUse, host, port, scheme, path)) scheme = "https";
  // The default port is left out of the address: 8443 gives ":8443", 443 gives nothing.
  CString portText = port != 443 ? SFormat(":%u", static_cast<unsigned>(port)) : CString();

  int need = 0;
  CString identifier;
  CString codebase;
  // With both an identifier and a source the installed version is looked up by identifier;
  // otherwise the module file itself is compared.
  if (!package.m_strClsid.IsEmpty() && !package.m_strSource.IsEmpty()) {
    codebase = package.m_strSource + "#" + package.m_strVersion;
    need = USmartUpdateEx::needUpdateIfEnabled(package.m_strClsid, codebase);
    identifier = package.m_strClsid;
  } else {
    const CString& file = package.m_strFile;
    if (file.IsEmpty()) return 0;
    CString modulePath;
    // The length test keeps a bare ".exe" from counting as a program name.
    if (file.GetLength() > 4 && file.Right(4).CompareNoCase(".exe") == 0) {
      CString folder = WithoutQuotes(
          SGetRegistryAsString(HKEY_LOCAL_MACHINE, CString(kAppPathsKey) + file, "Path", ""));
      if (!folder.IsEmpty()) modulePath = SAddBackslash(folder) + file;
    }
    // The fallback when the registry has no folder for the program, and the only way for files
    // that are not an .exe.
    if (modulePath.IsEmpty() && !package.m_strDestinationDir.IsEmpty())
      modulePath = package.m_strDestinationDir + "\\" + file;
    if (modulePath.IsEmpty()) {
      Q9LOG_WARNF(kWhere, "Unable to locate application path for %1.  Skipping.", file);
      return 0;
    }
    if (package.m_strVersion.IsEmpty()) {
      Q9LOG_WARNF(kWhere, "Missing version information for %1.  Skipping.", modulePath);
      return 0;
    }
    codebase = package.m_strSource + "#" + package.m_strVersion;
    UUpdateInfo info;
    USmartUpdateEx::ParseUpdateInfo(codebase, &info);
    // The variable is expanded before the slashes are turned, so the folder put in for it gets
    // backslashes as well. NativePath then converts only the copy used for the comparison; the
    // identifier keeps the backslash form.
    modulePath.Replace("%PROGRAMFILES%", ProgramFilesFolder());
    modulePath.Replace("/", "\\");
    modulePath.Replace("\"", "");
    need = USmartUpdateEx::needUpdate(q9inst::NativePath(modulePath), info.dwVersionMS, info.dwVersionLS);
    identifier = modulePath;
  }
  // Answer 1 is enough alone, 2 counts only when the package is marked as needing installation,
  // and a forced package goes in whatever the answer.
  if (!forced && need != 1 && !(need == 2 && package.m_iNeedInstall)) return 0;
  args.push_back("/URL");
  args.push_back(scheme + "://" + host + portText + package.m_strSource + "#" + package.m_strVersion);
  args.push_back("/ID");
  args.push_back(identifier);
  Q9LOG_DETAIL(kWhere, "Update Found...", identifier, codebase);
  return 1;
}

// Puts all due packages into one argument list and makes one start of the updater for them. False
// means that the client carries on: nothing was due, the update was switched off or declined, or
// the updater could not be started.
bool CClientUpdate::Updating(bool ask) {
  static const char* kWhere = "CStandaloneApp::Updating";
  bool perMachine = IfPerMachineInstallationAllowed();
  // The list starts with the server as the user chose it; each due package then adds four
  // elements, so the emptiness test below uses the counters and not the list.
  std::vector<CString> args{"/ORIGINALURI", m_csServer};
  int forcedCount = 0;
  int normalCount = 0;
  if (m_pPackages) {
    for (const CPackageItem& package : *m_pPackages) {
      CString identifier = package.m_strClsid.IsEmpty()
                               ? package.m_strDestinationDir + "\\" + package.m_strFile
                               : package.m_strClsid;
      // Comes before the forced test: without per-machine rights even a forced client component is
      // skipped.
      if (!perMachine && IsClientComponent(package)) {
        Q9LOG_DETAIL(kWhere, "Not enough rights (skip id)", identifier);
        continue;
      }
      bool forced = IsForcedComponent(package);
      if (CheckComponentUpdates(package, args, forced) == 1) {
        ++(forced ? forcedCount : normalCount);
        Q9LOG_DETAIL(kWhere, "Schedule update (id, version)", identifier, package.m_strVersion);
      }
    }
  }
  if (forcedCount + normalCount == 0) {
    Always("Checking for newer version... not found!");
    return false;
  }
  Always(SFormat("Checking for newer version... %d update(s) found!", forcedCount + normalCount));
  // One forced package carries the whole list: with one forced and two normal ones all three go to
  // the updater, with no question and without a look at the registry switch.
  if (forcedCount > 0) return RunApplicationUpdate(false, args);
  if (GetRemoteAccessDWORD("EnableVardleClientUpdate", 1, false) != 0) return RunApplicationUpdate(ask, args);
  Always("VardleClient update was disabled by registry settings. Skipping update of VardleClient.");
  return false;
}

bool CClientUpdate::RunApplicationUpdate(bool ask, const std::vector<CString>& args) {
  Always("New update(s) are found...");
  if (ask) {
    // The title is spliced in by position, so a percent sign in it stays plain text; at + 2 steps
    // over the "%s".
    CString question = kUpdateQuestion;
    int at = question.Find("%s");
    question = question.Left(at) + m_csAppTitle + question.Mid(at + 2);
    if (Ask(question) != IDYES) {
      Always("User opted not to install client updates...");
      // A No also clears the global normal-start flag, which the other ways out of this method
      // leave alone.
      g_bNormalStart = false;
      return false;
    }
  }
  return LaunchUpdater(args);
}

bool CClientUpdate::LaunchUpdater(const std::vector<CString>& args) {
  static const char* kWhere = "CStandaloneApp::RunApplicationUpdate";
  CString folder = PrepareUpdateFolder();
  CString copy = folder.IsEmpty() ? CString() : CopyProgramInto(folder);
  if (copy.IsEmpty()) {
    Q9LOG_WARN(kWhere, "Failed to copy updater or scew dll");
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<CString> all;
  if (m_bQuiet) all.push_back("/q");
  all.insert(all.end(), args.begin(), args.end());
  // This client's own event (made at its start, or here); a sign left in it
  // from an earlier updater is not this one's.
  CInitEvent initialised;
  // Must stay before the spawn: done afterwards, it could swallow the sign of an updater that
  // starts quickly.
  initialised.Reset();
  pid_t child = SpawnProgram(copy, all);
  if (child < 0) {
    SetLastErrorFromErrno();
    Q9LOG_WARN(kWhere, "CreateProcess Failed", SGetLastErrorText(), copy);
    return false;
  }
  // A timeout is only logged. The updater is already running by then, so the result stays true and
  // the caller ends the client.
  if (!initialised.Wait(5000))
    Q9LOG_WARN(kWhere, "Timed out waiting for updater to initialize", SGetErrorText(WAIT_TIMEOUT));
  return true;
}

// ---- the updater's folder, copy and start ---------------------------------------------

CString PrepareUpdateFolder() {
  static const char* kWhere = "PrepareUpdateFolder";
  int code = 0;
  try {
    CString folder = SGetTempPath() + kUpdateFolderName;
    const char* path = folder.GetString();
    // An existing name is accepted for now; the open and fstat below decide whether it may be
    // used. They look at one descriptor, so the folder checked is the one whose mode is set.
    if (::mkdir(path, 0700) != 0 && errno != EEXIST) {
      SetLastErrorFromErrno();
      throw UException(-1, "mkdir failed, %s, %s", path, SGetLastErrorText().GetString());
    }
    // Never through a link, never a folder someone else made for us.
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
      if (fd >= 0) ::close(fd);
      throw UException(-1, "The update folder is not this user's own: %s", path);
    }
    ::fchmod(fd, 0700);
    ::close(fd);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path, ec)) fs::remove_all(entry.path(), ec);
    return folder;
  }
  Q9_CATCH_BOUNDARY(kWhere, "PrepareUpdateFolder - EXCEPTION", code)
  (void)code;
  return CString();
}

void RemoveUpdateFolder() {
  try {
    CString folder = SGetTempPath() + kUpdateFolderName;
    struct stat st {};
    // lstat looks at the name itself, so a link is not taken for a folder and nothing behind it is
    // removed.
    if (::lstat(folder.GetString(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return;
    std::error_code ec;
    fs::remove_all(folder.GetString(), ec);
  } catch (const UException&) {
  }
}

CString CopyProgramInto(const CString& folder) {
  std::error_code ec;
  // The link names the running program's file, whatever the working directory or argv[0]; the copy
  // keeps its file name.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return CString();
  fs::path copy = fs::path(folder.GetString()) / self.filename();
  if (!fs::copy_file(self, copy, fs::copy_options::overwrite_existing, ec)) return CString();
  ::chmod(copy.c_str(), 0700);
  return CString(copy.c_str());
}

pid_t SpawnProgram(const CString& program, const std::vector<CString>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.GetString()));
  // The pointers borrow from program and args, which outlive the call; posix_spawn does not change
  // the strings.
  for (const CString& a : args) argv.push_back(const_cast<char*>(a.GetString()));
  argv.push_back(nullptr);
  pid_t child = -1;
  int rc = ::posix_spawn(&child, program.GetString(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno, and callers read errno
    // through SetLastErrorFromErrno.
    errno = rc;
    return -1;
  }
  return child;
}

CInitEvent::CInitEvent() {
  const std::string folder = win::RuntimeSubFolder("events");
  if (folder.empty()) return;
  const std::string path = folder + "/" + win::SharedObjectFileName(Q9_CLIENT_INIT_EVENT_NAME);
  // Made when missing; one that is there is joined as it is, so that a client
  // waiting on it (the parent of an updater) keeps getting what is set. Only
  // something else under its name (not a FIFO of this user's) is replaced.
  for (int attempt = 0; attempt < 2 && m_fd < 0; ++attempt) {
    if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) break;
    // Non-blocking, so the open returns at once though no writer is there yet; Reset and Wait rely
    // on the same flag.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == ::geteuid()) {
      m_fd = fd;
    } else {
      if (fd >= 0) ::close(fd);
      errno = EEXIST;
      ::unlink(path.c_str());
    }
  }
  if (m_fd >= 0) m_path = path;
  else SetLastErrorFromErrno();
}

// The own read end is closed first, since it would count as a reader. Opening for writing without
// blocking then fails with ENXIO exactly when no process is reading, and only then is the name
// removed.
CInitEvent::~CInitEvent() {
  if (m_fd < 0) return;
  ::close(m_fd);
  // The name goes with the last process that keeps the event open.
  const int reader = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (reader >= 0) ::close(reader);
  else if (errno == ENXIO) ::unlink(m_path.c_str());
}

void CInitEvent::Reset() {
  char bytes[64];
  // Ends when the FIFO is empty: read gives 0 without a writer and -1 with one.
  while (m_fd >= 0 && ::read(m_fd, bytes, sizeof bytes) > 0) {
  }
}

bool CInitEvent::Wait(int milliseconds) {
  if (m_fd < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    // Worked out anew on each pass, so interrupted or fruitless polls do not lengthen the wait. A
    // time of 0 returns false without a look at the FIFO.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{m_fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) {
      char byte;
      // Takes a single byte, so two sets satisfy two waits.
      if (::read(m_fd, &byte, 1) == 1) return true;
      // No writer yet (or one that went without a byte): look again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (r < 0 && errno != EINTR) {
      return false;
    }
  }
}

bool SetInitEvent() {
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, Q9_CLIENT_INIT_EVENT_NAME);
  if (!event) return false;
  bool set = SetEvent(event) != FALSE;
  CloseHandle(event);
  return set;
}

// ---- the restart --------------------------------------------------------------------------

bool StartStandalone(const std::vector<CString>& args) {
  static const char* kWhere = "CStandaloneApp::StartStandalone";
  CString command = SGetRegistryAsString(HKEY_CLASSES_ROOT, kClientStartCommandKey, nullptr, "");
  if (command.IsEmpty()) {
    Q9LOG_WARN(kWhere, "SGetRegistryAsString fail for SubKey", kClientStartCommandKey);
    return false;
  }
  // The placeholder of a document goes, with its quotes when quoted.
  if (command.Find("\"%1\"") >= 0) command.Replace("\"%1\"", "");
  else command.Replace("%1", "");
  // The quoted placeholder was tried first because removing a bare %1 would leave an empty pair of
  // quotes behind as an argument.
  std::vector<std::string> parts = SplitCommandLine(command);
  if (parts.empty()) {
    Q9LOG_WARN(kWhere, "CreateProcess failed", SGetErrorText(ERROR_INVALID_PARAMETER), command);
    return false;
  }
  std::vector<CString> rest;
  // Starts at 1 because SpawnProgram puts the program in front itself. The command's own arguments
  // come before the caller's.
  for (std::size_t i = 1; i < parts.size(); ++i) rest.emplace_back(parts[i].c_str());
  rest.insert(rest.end(), args.begin(), args.end());
  if (SpawnProgram(parts[0].c_str(), rest) < 0) {
    SetLastErrorFromErrno();
    Q9LOG_WARN(kWhere, "CreateProcess failed", SGetLastErrorText(), command);
    return false;
  }
  return true;
}

// ---- the updater's run --------------------------------------------------------------------

void RunUpdater(UpdaterRun& run, UpdateMgr& manager) {
  CString sequence;
  for (std::size_t i = 0; i < run.urls.size(); ++i) {
    // An address without an identifier at its position gets an empty one, which the core refuses.
    CString id = i < run.ids.size() ? run.ids[i] : CString();
    // The separator is a space, a backslash and the letter n, not a line break. Addresses A and B
    // with identifiers 1 and 2 give " /URL:A /ID:1 \n /URL:B /ID:2".
    if (i > 0) sequence += " \\n";
    sequence += " /URL:" + run.urls[i] + " /ID:" + id;
  }
  Always("*************** Start of Client Autoupdate ***************");
  bool credMgrUpdated = false;
  run.lastResult = 0;
  if (sequence.IsEmpty()) {
    Q9LOG_DETAIL("CStandaloneApp::InitInstance", "Updater install sequence is empty");
  } else {
    // The sequence and the quiet flag must be set before InitUI, and the result is read after it.
    manager.m_csSequence = sequence;
    manager.m_bQuiet = run.quiet;
    manager.InitUI();
    run.lastResult = manager.GetLastResult();
    credMgrUpdated = manager.IsCredMgrUpdated();
  }
  Always("*************** End of Client Autoupdate ***************");
  // Replaces whatever the list held, and is built even when nothing was installed. A quiet run
  // with return server S and an updated credential manager gives /x /q /h S /credmgrupdated.
  run.restartArgs = {"/x"};
  if (run.quiet) run.restartArgs.push_back("/q");
  // Only the first return server is passed on.
  if (!run.returnServers.empty()) {
    run.restartArgs.push_back("/h");
    run.restartArgs.push_back(run.returnServers.front());
  }
  if (credMgrUpdated) run.restartArgs.push_back("/credmgrupdated");
}

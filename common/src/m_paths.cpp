/*
 * Answers Windows-style questions about folders, file names and error texts on Linux, using /proc,
 * environment variables, file status calls and fixed default folders. Folder lookups mostly take
 * an environment variable first, fall back to a default, and create the folder if asked. Small
 * helpers split paths and add or remove the final separator, and the lookups are built from them.
 * Failures are reported in two ways, by an exception or by an empty string, often with the last
 * error set, so check which one a function uses.
 */
#include "m_paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "m_exception.h"
#include "m_neterrors.h"
#include "m_object.h"
#include "m_registry.h"
#include "win/message.h"
#include "win/userenv.h"

extern char** environ;

namespace {

constexpr const char* kWindowsFolder = "/var/lib/q9";

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Copies a text into the buffer as the classic name queries do: the number
// of characters copied, equal to the buffer size when the text was cut.
std::uint32_t CopyCut(const std::string& text, AutoMemory& buffer) {
  std::uint32_t n = static_cast<std::uint32_t>(text.size());
  // An exact fit counts as cut because the terminator needs a place: a buffer of 2000 holds 1999
  // characters. A cut text is left without a terminator.
  if (n >= buffer.size()) {
    std::memcpy(buffer.get(), text.data(), buffer.size());
    return buffer.size();
  }
  std::memcpy(buffer.get(), text.data(), n);
  buffer.bytes()[n] = 0;
  return n;
}

// The path of the module that holds the address; the running program for null.
bool ModulePath(const void* module, std::string& out, DWORD& error) {
  if (module) {
    Dl_info info{};
    if (dladdr(module, &info) && info.dli_fname && info.dli_fname[0] == '/') {
      out = info.dli_fname;
      return true;
    }
    // An address of the program itself gives no absolute name: fall back to it.
    if (!dladdr(module, &info)) {
      error = ERROR_INVALID_HANDLE;
      return false;
    }
  }
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      error = Win32FromErrno(errno);
      return false;
    }
    // readlink cuts silently and adds no terminator, so a completely full buffer may hold part of
    // the path; it is doubled from 4096 to 8192 and read again.
    if (static_cast<std::size_t>(n) < buf.size()) {
      out.assign(buf.data(), static_cast<std::size_t>(n));
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

// Returns 0 or an errno value. A path that already exists counts as success, even if it is not a
// folder.
int MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) == 0) return 0;
  std::size_t slash = path.find_last_of('/');
  // Parents come first, since mkdir makes one level. Their result is not needed: if a parent is
  // missing, the mkdir below fails and reports it.
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash), mode);
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
}

// The value of an environment variable; names compare without regard to
// case when there is no exact match, as they do on the original system.
const char* FindEnvironment(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return v;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    // Comparing lengths first keeps PATH from matching an entry such as PATHEXT.
    if (!eq || static_cast<std::size_t>(eq - *e) != name.size()) continue;
    if (strncasecmp(*e, name.c_str(), name.size()) == 0) return eq + 1;
  }
  return nullptr;
}

}  // namespace

CString SGetModuleFileName(const void* module) {
  std::string path;
  DWORD error = 0;
  if (!ModulePath(module, path, error)) {
    SetLastError(error);
    Q9_THROW(-1, "SGetModuleFileName", "GetModuleFileName() error ", SFormat("%lu", static_cast<unsigned long>(error)));
  }
  AutoMemory buffer(2000);
  // Tries buffer sizes from 2000 to 92000 in steps of 10000 and then gives up with an exception.
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::uint32_t n = CopyCut(path, buffer);
    // Passes only with at least one byte to spare after the terminator, which also rejects a cut
    // text, where n equals the buffer size.
    if (n + 1 < buffer.size()) return CString(reinterpret_cast<const char*>(buffer.bytes()), static_cast<int>(n), "");
    buffer.malloc(static_cast<std::int64_t>(buffer.size()) + 10000);
  }
  Q9_THROW(-1, "SGetModuleFileName()", "path is too big (allocated memory)",
           SFormat("%lu", static_cast<unsigned long>(buffer.size())));
}

CString SGetModuleFolder() {
  CString folder, name;
  SplitPath(SGetModuleFileName(nullptr), folder, name);
  return folder;
}

// Splits at the last slash or backslash; the folder part ends in "/": "/a/b.txt" gives "/a/" and
// "b.txt". Without a separator the folder is empty.
bool SplitPath(const CString& path, CString& folder, CString& fileName) {
  int at = -1;
  for (int i = path.GetLength() - 1; i >= 0; --i) {
    if (IsSeparator(path[i])) {
      at = i;
      break;
    }
  }
  if (at < 0) {
    folder.Empty();
    fileName = path;
  } else {
    fileName = path.Mid(at + 1);
    folder = path.Left(at) + "/";
  }
  // Dot names are folders, not files: "x/.." comes back whole as the folder, with an empty file
  // name and no slash added.
  if (fileName == "." || fileName == "..") {
    folder = path;
    fileName.Empty();
  }
  return true;
}

CString SGetFileName(const CString& path) {
  CString folder, name;
  SplitPath(path, folder, name);
  return name;
}

CString SAddBackslash(const CString& path) {
  // An empty path stays empty; adding a slash would turn it into the root folder.
  if (path.IsEmpty() || IsSeparator(path[path.GetLength() - 1])) return path;
  return path + "/";
}

// Removes one separator at most, so "/" becomes an empty string.
CString SRemoveBackslash(const CString& path) {
  if (path.IsEmpty() || !IsSeparator(path[path.GetLength() - 1])) return path;
  return path.Left(path.GetLength() - 1);
}

CString SGetTempPath() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return SAddBackslash(t);
  // Never a shared name that another user could have made first: the folder
  // must be ours, a real folder, and closed to others.
  std::string dir = "/tmp/q9-" + std::to_string(::getuid());
  // EEXIST is the normal case from the second call on; the tests below decide whether the folder
  // found is acceptable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastErrorFromErrno();
    throw UException("SGetTempPath() - error=%d", static_cast<int>(GetLastError()));
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link under this name fails the folder test below.
  if (::lstat(dir.c_str(), &st) != 0) {
    SetLastErrorFromErrno();
    throw UException("SGetTempPath() - error=%d", static_cast<int>(GetLastError()));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    throw UException("SGetTempPath() - error=%d", static_cast<int>(GetLastError()));
  }
  // Any permission bit for group or others is removed. This comes after the owner test, so another
  // user's folder has already been refused.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    SetLastErrorFromErrno();
    throw UException("SGetTempPath() - error=%d", static_cast<int>(GetLastError()));
  }
  return CString((dir + "/").c_str());
}

// Creates the file as well as the name, so the caller has to delete it. Folder "/t" and prefix
// "setup" give "/t/set", six random characters and ".tmp".
CString SGetTempFileName(const CString& folder, const CString& prefix) {
  std::string tmpl = std::string(SAddBackslash(folder).GetString()) + prefix.Left(3).GetString() + "XXXXXX.tmp";
  // On Linux a backslash is an ordinary character in a file name, so it has to become a real
  // separator.
  for (char& c : tmpl)
    if (c == '\\') c = '/';
  // The 4 is the length of ".tmp", which tells the call where the six X characters end.
  int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno();
    throw UException("SGetTempFileName() - GetTempFileName()");
  }
  ::fchmod(fd, 0600);
  ::close(fd);
  return CString(tmpl.c_str());
}

CString SGetSystemDirectory() {
#if defined(__x86_64__)
  const char* multiarch = "/usr/lib/x86_64-linux-gnu";
#elif defined(__aarch64__)
  const char* multiarch = "/usr/lib/aarch64-linux-gnu";
#elif defined(__i386__)
  const char* multiarch = "/usr/lib/i386-linux-gnu";
#else
  const char* multiarch = "/usr/lib";
#endif
  struct stat st {};
  // Used only if the folder exists, since not every distribution has this layout.
  if (::stat(multiarch, &st) == 0 && S_ISDIR(st.st_mode)) return multiarch;
  return "/usr/lib";
}

CString SGetWindowsDirectory() { return kWindowsFolder; }

CString SGetSystemWindowsDirectory() { return SRemoveBackslash(SGetWindowsDirectory()); }

// Only builds the name; the folder is not created or checked.
CString SGetWindowsTempDirectory() {
  CString windows = SGetWindowsDirectory();
  if (windows.IsEmpty()) return CString();
  return SAddBackslash(windows) + "Temp";
}

CString SGetServiceTempFolder() {
  return SGetRegistryAsString(HKEY_LOCAL_MACHINE, "Software\\Halbrook\\RemoteAccess\\Logging", "SystemTempFolder",
                              SGetWindowsTempDirectory().GetString());
}

CString SGetCurrentDirectory() {
  std::string buf(200, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return CString(buf.c_str());
    // ERANGE means the buffer is too short and is doubled from 200 to 400 and so on; other errors
    // cannot be cured that way.
    if (errno != ERANGE) {
      SetLastErrorFromErrno();
      throw UException("SGetCurrentDirectory() - error=%d", static_cast<int>(GetLastError()));
    }
    buf.resize(buf.size() * 2);
  }
}

CString SGetSystemRoot() {
  const char* v = std::getenv("SystemRoot");
  if (v && *v) return v;
  return SGetSystemWindowsDirectory();
}

CString SSHGetSpecialFolderPath(bool create) {
  std::string path;
  // A relative value is ignored and the default under the home folder is used.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') path = x;
  else path = win::HomeFolder() + "/.local/share";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? CString(path.c_str()) : CString();
  if (!create) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return CString();
  }
  if (int e = MakeDirs(path, 0700); e != 0) {
    SetLastError(Win32FromErrno(e));
    return CString();
  }
  return CString(path.c_str());
}

// Chooses a path and a creation mode by csidl: 0700 for the user's own settings, 0755 for folders
// shared by all users. An unknown csidl, a missing folder without create, or a failed creation
// gives an empty string and sets the last error.
CString SGetSpecialFolderPath(int csidl, bool create) {
  std::string path;
  mode_t mode = 0700;
  if (csidl == CSIDL_APPDATA) {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') path = x;
    else path = win::HomeFolder() + "/.config";
  } else if (csidl == CSIDL_COMMON_APPDATA) {
    // The variable lets tests and staged installations use a folder of their own.
    if (const char* x = std::getenv("Q9_COMMON_APPDATA"); x && x[0] == '/') path = x;
    else path = "/etc";
    mode = 0755;
  } else if (csidl == CSIDL_PROGRAM_FILES) {
    if (const char* x = std::getenv("Q9_PROGRAM_FILES"); x && x[0] == '/') path = x;
    else path = "/opt";
    mode = 0755;
  } else if (csidl == CSIDL_COMMON_PROGRAMS) {
    std::string first = "/usr/local/share";
    if (const char* dirs = std::getenv("XDG_DATA_DIRS"); dirs && *dirs) {
      std::string all(dirs);
      // Takes the first entry of the list: "/usr/share:/opt/share" leads to
      // "/usr/share/applications".
      std::string candidate = all.substr(0, all.find(':'));
      if (!candidate.empty() && candidate[0] == '/') first = candidate;
    }
    while (first.size() > 1 && first.back() == '/') first.pop_back();
    path = first + "/applications";
    mode = 0755;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return CString();
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return CString(path.c_str());
    // The path exists but is not a folder, which is reported like a missing one.
    SetLastError(ERROR_PATH_NOT_FOUND);
    return CString();
  }
  if (!create) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return CString();
  }
  if (int e = MakeDirs(path, mode); e != 0) {
    SetLastError(Win32FromErrno(e));
    return CString();
  }
  return CString(path.c_str());
}

// Looks beside the module first, then in the program folder. If neither has a regular file, the
// path beside the module is returned anyway, so a result does not prove that the program exists.
CString SFindSuiteProgram(const CString& moduleFolder, const char* name) {
  auto file = [](const CString& path) {
    struct stat st {};
    return ::stat(path.GetString(), &st) == 0 && S_ISREG(st.st_mode);
  };
  CString beside = SAddBackslash(moduleFolder) + name;
  if (file(beside)) return beside;
  CString programFiles = SGetSpecialFolderPath(CSIDL_PROGRAM_FILES);
  if (!programFiles.IsEmpty()) {
    CString installed = SAddBackslash(programFiles) + "Q9 VPN/" + name;
    if (file(installed)) return installed;
  }
  return beside;
}

CString SGetDownloadedProgramFilesFolder() {
  const char* kSettings = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  CString cache = SGetRegistryAsString(HKEY_LOCAL_MACHINE, kSettings, "ActiveXCache", "");
  CString zero = SGetRegistryAsString(
      HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ActiveX Cache", "0", "");
  // The setting counts only if both registry values agree apart from case; otherwise the default
  // below is used.
  if (!zero.IsEmpty() && zero.CompareNoCase(cache) == 0) return zero;
  Q9LOG_DETAILF("SGetDownloadedProgramFilesFolder()", "%1, %2, %3",
                "Customized \"Downloaded Program Files\": mismatch", cache, zero);
  CString windows = SGetSystemWindowsDirectory();
  if (windows.IsEmpty())
    Q9_THROW(-1, "SGetDownloadedProgramFilesFolder()", "SGetSystemWindowsDirectory() failed", SGetLastErrorText());
  CString path = SAddBackslash(windows) + "Downloaded Program Files";
  Q9LOG_DETAILF("SGetDownloadedProgramFilesFolder()", "%1, %2", "using default path", path);
  return path;
}

CString SGetUserDownloadedProgramFilesFolder(bool create) {
  CString local = SSHGetSpecialFolderPath(create);
  if (local.IsEmpty()) {
    Q9LOG_WARNF("SGetUserDownloadedProgramFilesFolder", "%1, %2",
                "Failed to get Local Application Data folder path (SSHGetSpecialFolderPath)",
                static_cast<unsigned>(GetLastError()));
    return CString();
  }
  CString base = SAddBackslash(local);
  if (create) {
    // Ordered from parent to child because each mkdir call makes a single level.
    for (const char* sub : {"Microsoft", "Microsoft/Internet Explorer", "Microsoft/Internet Explorer/Downloaded Program Files"})
      ::mkdir((base + sub).GetString(), 0700);  // failures (folders that exist) are ignored
  }
  return base + "Microsoft/Internet Explorer/Downloaded Program Files";
}

CString SExpandEnvironmentStrings(const char* text) {
  if (!text) return CString();
  std::string in = text;
  std::string out;
  out.reserve(in.size() + 100);
  std::size_t i = 0;
  while (i < in.size()) {
    if (in[i] != '%') {
      out += in[i++];
      continue;
    }
    std::size_t close = in.find('%', i + 1);
    // A sign without a partner starts no name, so the rest is copied unchanged.
    if (close == std::string::npos) {
      out.append(in, i, std::string::npos);
      break;
    }
    std::string name = in.substr(i + 1, close - i - 1);
    const char* value = name.empty() ? nullptr : FindEnvironment(name);
    // Declared outside the block below because value points into it until the text is appended.
    std::string programFiles;
    if (!value && strcasecmp(name.c_str(), "programfiles") == 0) {
      const char* x = std::getenv("Q9_PROGRAM_FILES");
      programFiles = (x && x[0] == '/') ? x : "/opt";
      while (programFiles.size() > 1 && programFiles.back() == '/') programFiles.pop_back();
      value = programFiles.c_str();
    }
    if (value) {
      out += value;
      // Moves past the closing sign, so percent signs inside the inserted value are not expanded
      // again.
      i = close + 1;
    } else {
      // Unknown: the text stays, and the closing sign may open the next name.
      out += '%';
      // Advances by one character only: in "50% of %HOME%" the name " of " is unknown, and the
      // second sign can then still open HOME.
      ++i;
    }
  }
  return CString(out.c_str());
}

CString SGetErrorText(DWORD code) {
  // The decimal form is signed: 0x80070005 shows as -2147024891.
  CString result = SFormat("%d (0x%x) ", static_cast<int>(code), code);
  std::string message = win::SystemMessage(code);
  if (message.size() >= 3) {
    // Drops the last two characters of the message; the size test above ensures that at least one
    // remains.
    result += CString(message.substr(0, message.size() - 2).c_str());
  } else if (const UNetworkError* e = FindNetworkError(code)) {
    // Network, security-channel and signature numbers have their texts in the suite's own table.
    result += e->text;
  }
  return result;
}

CString SGetLastErrorText() { return SGetErrorText(GetLastError()); }

/*
 * Gives Windows-style file operations on top of POSIX calls: existence and size checks, reading
 * files, creating folder chains, walking a tree with a callback, and deleting. Paths pass through
 * Native first, and errno values are turned into Win32 codes. A walk goes depth first and
 * publishes the current item in a thread-local, which DefDelItemProc uses to delete relative to
 * the open folder. What it cannot delete goes to a list in the registry, and ReplayPendingDeletes
 * works through that list later.
 */
#include "m_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "registry/registry.h"
#include "win/codepage.h"

namespace {

// Turns a Windows-style path into a POSIX one: \\?\data\x.txt becomes data/x.txt. Null becomes an
// empty string, so callers that must refuse null have to test for it themselves.
std::string Native(const char* path) {
  std::string p = path ? path : "";
  // A long-path prefix of the original system means nothing here.
  if (p.rfind("\\\\?\\", 0) == 0) p.erase(0, 4);
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

// Builds the Windows view of one entry from its lstat-like data. Attributes add up, so a folder
// named .cache is both directory and hidden; FILE_ATTRIBUTE_NORMAL is set just when no other bit
// applies. The creation time is really the inode's change time.
void FillFindData(WIN32_FIND_DATAA& fd, const char* name, const struct stat& st) {
  std::memset(&fd, 0, sizeof fd);
  if (S_ISDIR(st.st_mode)) fd.dwFileAttributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(st.st_mode)) fd.dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  if (!(st.st_mode & S_IWUSR)) fd.dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
  if (name[0] == '.') fd.dwFileAttributes |= FILE_ATTRIBUTE_HIDDEN;
  if (!fd.dwFileAttributes) fd.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
  fd.ftCreationTime = ToFileTime(st.st_ctim);
  fd.ftLastAccessTime = ToFileTime(st.st_atim);
  fd.ftLastWriteTime = ToFileTime(st.st_mtim);
  // The size is split into two 32-bit halves: 5368709120 bytes give high 1 and low 1073741824.
  auto size = static_cast<unsigned long long>(st.st_size);
  fd.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  fd.nFileSizeLow = static_cast<DWORD>(size);
  std::snprintf(fd.cFileName, sizeof fd.cFileName, "%s", name);
}

// The item the walk hands to the callback just now: DefDelItemProc removes it
// relative to its open folder, so a folder swapped for a link meanwhile
// cannot lead the removal out of the tree.
struct CurrentItem {
  // Borrowed from the running walk, like the two pointers below; they hold just as long as the
  // ItemScope that set them. A negative value means no walk is handing out an item.
  int folderFd = -1;
  const char* name = nullptr;
  const char* fullPath = nullptr;
};
// Per thread, so walks on different threads do not see each other's item.
thread_local CurrentItem t_item;

// Publishes an item for the length of one callback. The previous item is put back on leaving, also
// by exception, so a callback may run a walk of its own without losing the outer item.
struct ItemScope {
  ItemScope(int fd, const char* name, const char* path) : saved(t_item) { t_item = {fd, name, path}; }
  ~ItemScope() { t_item = saved; }
  CurrentItem saved;
};

// What a walk hands every item to: its find data and full path.
using ItemVisitor = std::function<int(const WIN32_FIND_DATAA*, const char*)>;

// Walks an open folder; the result of the latest callback.
int WalkFolder(int dirFd, const std::string& path, const ItemVisitor& callback) {
  // Overwritten by each callback, so an empty folder yields 0 and a failure code is lost if a
  // later item succeeds. Callers that must stop at a failure have to throw from the callback.
  int result = 0;
  // From here the stream owns the descriptor and closedir closes both. If fdopendir fails,
  // ownership stays here and the descriptor is closed by hand, with errno saved first because
  // close may change it.
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    int e = errno;
    ::close(dirFd);
    SetLastError(Win32FromErrno(e));
    throw UException(-1, "EmptyFolderEx() - FindFirstFile(\"%s\") error =%u", path.c_str(),
                     static_cast<unsigned>(GetLastError()));
  }
  // Names first: the callbacks change the folder while it is read.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  int fd = ::dirfd(dir);
  try {
    for (const std::string& name : names) {
      struct stat st {};
      // Links are looked at, not followed, so a link to a folder reaches the callback as a plain
      // item and its target is not walked.
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      std::string full = path + "/" + name;
      WIN32_FIND_DATAA data;
      FillFindData(data, name.c_str(), st);
      if (S_ISDIR(st.st_mode)) {
        // O_NOFOLLOW makes the open fail if the folder was replaced by a link since the fstatat.
        int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The content comes before the folder itself, so a deleting callback finds the folder
        // empty when its turn comes. The recursive call takes over sub and closes it. If the open
        // failed, the folder is still handed to the callback.
        if (sub >= 0) result = WalkFolder(sub, full, callback);
      }
      // Set after the recursion and not before it, so that the item seen by the callback is this
      // one, relative to this level's descriptor.
      ItemScope scope(fd, name.c_str(), full.c_str());
      result = callback(&data, full.c_str());
    }
  } catch (...) {
    ::closedir(dir);
    // Passes on through the outer levels, each closing its own folder; EmptyFolderEx and
    // EmptyFolderExW catch it at the top.
    throw;
  }
  ::closedir(dir);
  return result;
}

// Just these two characters turn a name into a pattern; a name with brackets but neither of them
// is looked up literally by FileExists.
bool HasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

}  // namespace

FILETIME ToFileTime(const struct timespec& t) {
  // The unsigned sum wraps back into range for times between 1601 and 1970: -1 second becomes
  // 11644473599. The epoch itself gives 116444736000000000.
  unsigned long long v = (static_cast<unsigned long long>(t.tv_sec) + 11644473600ull) * 10000000ull +
                         static_cast<unsigned long long>(t.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// Accepts wildcards in the last path component and is then true if at least one entry matches,
// whether file or folder.
bool FileExists(const char* path) {
  if (!path || !*path) return false;
  std::string p = Native(path);
  std::size_t slash = p.find_last_of('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (!HasWildcard(name)) {
    struct stat st {};
    // lstat, so a link counts as existing even if its target is gone.
    return ::lstat(p.c_str(), &st) == 0;
  }
  // A bare pattern searches the current folder, /x* searches the root, and /tmp/x* searches /tmp.
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  // "*.*" matches every name, with or without a dot, as it always has.
  if (name == "*.*") name = "*";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (struct dirent* e = ::readdir(dir)) {
    // FNM_PERIOD keeps a leading wildcard from matching a leading dot. Otherwise "*" would match
    // the "." and ".." entries and an empty folder would seem to hold a file.
    if (::fnmatch(name.c_str(), e->d_name, FNM_PERIOD) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

ULONGLONG UGetFileSize(const char* path) {
  if (!path) Q9_THROW(-1, "UGetFileSize()", "wrong parameter");
  struct stat st {};
  // Follows links, unlike FileExists: the size is that of the target, and a dangling link ends in
  // the exception.
  if (::stat(Native(path).c_str(), &st) != 0) {
    SetLastErrorFromErrno();
    Q9_THROW(-1, "UGetFileSize()", "GetFileAttributesEx() failed", SGetLastErrorText());
  }
  return static_cast<ULONGLONG>(st.st_size);
}

CString readFromFile(const char* path, const char* defaultText) {
  // Stays the default text until the whole file has been read, so a file that cannot be opened
  // yields the default while an empty file yields empty text.
  CString result(defaultText ? defaultText : "");
  [[maybe_unused]] int code = 0;
  try {
    if (!path || !*path) Q9_THROW(-1, "readFromFile()", "invalid filename");
    FILE* f = std::fopen(Native(path).c_str(), "re");
    if (!f) {
      Q9LOG_DETAIL("readFromFile", "file was not found", path);
      return result;
    }
    std::string text;
    char buffer[1002];
    // A line longer than 999 characters arrives in several pieces, which the append joins again.
    while (std::fgets(buffer, 1000, f)) {
      std::size_t n = std::strlen(buffer);
      // Text mode: a CR LF pair is read as one line feed.
      if (n >= 2 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n') {
        buffer[n - 2] = '\n';
        buffer[--n] = 0;
      }
      text.append(buffer, n);
    }
    std::fclose(f);
    result = CString(text);
  }
  Q9_CATCH_BOUNDARY("readFromFile", "readFromFile() - EXCEPTION", code)
  return result;
}

// Returns 0 with the content in bytes, or a Win32 code with bytes emptied, so a caller never sees
// a partial file. When an argument is invalid, bytes is left as it was.
DWORD readRegularFile(const char* path, std::size_t maxBytes, std::string* bytes) {
  if (!path || !*path || !bytes) return ERROR_INVALID_PARAMETER;
  bytes->clear();
  const std::string native = Native(path);
  // Judged by name before it is opened, since opening a device can act on it ...
  struct stat named {};
  if (::stat(native.c_str(), &named) != 0) return Win32FromErrno(errno);
  if (!S_ISREG(named.st_mode)) return ERROR_NOT_SUPPORTED;
  // ... and again as opened, since the name may have changed in between; not
  // blocking, so a FIFO put there meanwhile cannot hold the open.
  int fd;
  do fd = ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Win32FromErrno(errno);
  DWORD result = 0;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    result = Win32FromErrno(errno);
  } else if (!S_ISREG(opened.st_mode)) {
    result = ERROR_NOT_SUPPORTED;
  } else if (static_cast<std::uint64_t>(opened.st_size) > maxBytes) {
    result = kErrorFileTooLarge;
  } else {
    // One byte past the bound tells a file that grew after the fstat.
    std::vector<char> buffer(65536);
    while (result == 0) {
      std::size_t room = maxBytes - bytes->size();
      // Asks for one byte more than still fits. With maxBytes 10 and a 10-byte file, the first
      // read asks for 11 and gets 10, the second asks for 1 and gets 0, the end. An eleventh byte
      // would make the file too large. Comparing before adding keeps room + 1 from overflowing for
      // a huge bound.
      std::size_t want = room >= buffer.size() ? buffer.size() : room + 1;
      ssize_t n = ::read(fd, buffer.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = Win32FromErrno(errno);
      } else if (n == 0) {
        break;
      } else {
        bytes->append(buffer.data(), static_cast<std::size_t>(n));
        // Ends the loop at once, so room above never goes below zero.
        if (bytes->size() > maxBytes) result = kErrorFileTooLarge;
      }
    }
  }
  ::close(fd);
  if (result != 0) bytes->clear();
  return result;
}

// Creates the missing folders of relativePath one by one below baseFolder. Returns 1 if the last
// folder handled was newly made, 0 if it existed already or a step failed, and -1 for a null
// relativePath.
int createSubFolder(const char* baseFolder, const char* relativePath) {
  if (!relativePath) {
    Q9LOG_WARN("::createSubFolder", "Invalid argument: a_name");
    return -1;
  }
  std::string current = Native(SRemoveBackslash(baseFolder ? baseFolder : "").GetString());
  std::string rest = Native(SRemoveBackslash(relativePath).GetString());
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  int result = 0;
  while (!rest.empty()) {
    std::size_t sep = rest.find('/');
    std::string part = rest.substr(0, sep);
    rest = sep == std::string::npos ? std::string() : rest.substr(sep + 1);
    // Doubled separators are skipped: a//b gives the parts a, an empty one, and b.
    if (part.empty()) continue;
    current += "/" + part;
    ERRORLOGLEVEL48("createSubFolder() - CreateDirectory(%s)\n", current.c_str());
    if (::mkdir(current.c_str(), 0777) == 0) {
      result = 1;
      ERRORLOGLEVEL48("createSubFolder() - CreateDirectory(%s) succeed\n", current.c_str());
      continue;
    }
    result = 0;
    // Kept at once, since the logging and the stat below may change errno.
    int e = errno;
    struct stat st {};
    if (e == EEXIST) {
      ERRORLOGLEVEL48("createSubFolder() - CreateDirectory(%s) already exists\n", current.c_str());
      continue;
    }
    // mkdir can fail for another reason although the folder is there, for example on a read-only
    // file system; the chain then simply goes on.
    if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      ERRORLOGLEVEL48("createSubFolder() - CreateDirectory(%s) failed with error %d, but ignoring error since it already exists\n",
                      current.c_str(), static_cast<int>(Win32FromErrno(e)));
      continue;
    }
    Q9LOG_WARNF("::createSubFolder", "Failed to create folder %1 (result: %2)", current.c_str(),
                static_cast<int>(Win32FromErrno(e)));
    // Callers report the reason of a failed step.
    SetLastError(Win32FromErrno(e));
    break;
  }
  return result;
}

// Runs callback over everything below folder, but not over folder itself. Exceptions do not leave
// this function: a UBreakException is how a callback ends the walk early and yields 0, a
// UException yields its code, and others yield -1.
int EmptyFolderEx(const char* folder, DelItemProc callback, void* user) {
  int result = 0;
  try {
    if (!callback) throw UException("EmptyFolderEx() - a_DelItemProc parameter is empty!");
    std::string path = Native(folder);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      SetLastErrorFromErrno();
      throw UException(-1, "EmptyFolderEx() - FindFirstFile(\"%s\") error =%u", (path + "/*.*").c_str(),
                       static_cast<unsigned>(GetLastError()));
    }
    result = WalkFolder(fd, path, [&](const WIN32_FIND_DATAA* item, const char* full) {
      return callback(item, full, user);
    });
  } catch (const UBreakException&) {
  } catch (const UException& e) {
    result = e.m_iCode;
    Q9LOG_CAUGHT("EmptyFolderEx", "EmptyFolderEx - EXCEPTION");
  } catch (...) {
    result = -1;
    Q9LOG_CAUGHT("EmptyFolderEx", "EmptyFolderEx - EXCEPTION");
  }
  return result;
}

// The wide-character twin of EmptyFolderEx. The walk itself stays in UTF-8, and the lambda
// converts each item just before the callback.
int EmptyFolderExW(const char16_t* folder, DelItemProcW callback, void* user) {
  const char* kWhere = "EmptyFolderExW";
  int result = 0;
  try {
    if (!callback) throw UException("EmptyFolderExW() - a_DelItemProc parameter is empty!");
    std::string path = Native(WideToUtf8(folder).c_str());
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      SetLastErrorFromErrno();
      Q9LOG_WARNF(kWhere, "FindFirstFile (%1) failed (error: %2)", (path + "/*.*").c_str(),
                  static_cast<unsigned>(GetLastError()));
      throw UException("EmptyFolderExW() - FindFirstFile error");
    }
    result = WalkFolder(fd, path, [&](const WIN32_FIND_DATAA* item, const char* full) {
      WIN32_FIND_DATAW wide{};
      wide.dwFileAttributes = item->dwFileAttributes;
      wide.ftCreationTime = item->ftCreationTime;
      wide.ftLastAccessTime = item->ftLastAccessTime;
      wide.ftLastWriteTime = item->ftLastWriteTime;
      wide.nFileSizeHigh = item->nFileSizeHigh;
      wide.nFileSizeLow = item->nFileSizeLow;
      MultiByteToWideChar(CP_UTF8, 0, item->cFileName, -1, wide.cFileName, static_cast<int>(MAX_PATH));
      // Ends the name even if the conversion filled the buffer or failed.
      wide.cFileName[MAX_PATH - 1] = 0;
      // A first call without a buffer measures the full path, terminator included, so unlike
      // cFileName it is not bound to MAX_PATH. If the conversion fails, the callback gets an empty
      // path.
      int units = MultiByteToWideChar(CP_UTF8, 0, full, -1, nullptr, 0);
      std::u16string widePath(static_cast<std::size_t>(units > 0 ? units : 1), u'\0');
      if (units > 0) MultiByteToWideChar(CP_UTF8, 0, full, -1, widePath.data(), units);
      return callback(&wide, widePath.c_str(), user);
    });
  }
  Q9_CATCH_BOUNDARY(kWhere, "EmptyFolderExW - EXCEPTION", result)
  return result;
}

// Deletes one item and returns 0 or a Win32 code. It tries up to ten times, 10 ms apart, then
// schedules the path for later deletion. The error is returned even when scheduling worked,
// because the item still exists.
int DefDelItemProc(const WIN32_FIND_DATAA* item, const char* fullPath, void*) {
  bool isDir = item && (item->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  // Within a walk the item is removed relative to its open folder.
  bool walked = t_item.fullPath == fullPath && t_item.folderFd >= 0;
  std::string path = Native(fullPath);
  DWORD error = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    int rc;
    if (walked)
      rc = ::unlinkat(t_item.folderFd, t_item.name, isDir ? AT_REMOVEDIR : 0);
    else
      rc = isDir ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    if (rc == 0) return 0;
    int e = errno;
    error = Win32FromErrno(e);
    if ((e == EACCES || e == EPERM) && walked) {
      // What stands for the read-only attribute here: a folder without write
      // permission keeps its entries; make it writable for its owner.
      struct stat st {};
      // Changes the containing folder, not the item, since that is where POSIX checks the right to
      // delete. The other mode bits stay, and the next attempt benefits.
      if (::fstat(t_item.folderFd, &st) == 0) ::fchmod(t_item.folderFd, (st.st_mode & 07777) | S_IWUSR | S_IXUSR);
    }
    if (isDir)
      Q9LOG_WARNF("DefDelItemProc", "Failed to remove directory %1 (error: %2)", path.c_str(), static_cast<int>(error));
    else
      Q9LOG_WARNF("DefDelItemProc", "Failed to delete file %1 (error: %2)", path.c_str(), static_cast<int>(error));
    if (e == ENOENT) {
      // Gone already (another process removed it): nothing to wait for.
      SetLastError(error);
      return static_cast<int>(error);
    }
    Sleep(10);
  }
  int scheduled = ScheduleDeleteAtNextStart(path.c_str());
  Q9LOG_WARNF("DefDelItemProc", "File %1 marked to delete on reboot(result: %2)", path.c_str(), scheduled);
  // Set again last, as the scheduling may have left an error of its own.
  SetLastError(error);
  return static_cast<int>(error);
}

namespace {

// One value per pending item, named by its absolute path: adding one is a
// single write, so processes that add at the same time lose nothing.
constexpr const char* kPendingDeletesKey = "Software\\Halbrook\\RemoteAccess\\PendingDeletes";

// The order matters: ScheduleDeleteAtNextStart writes to the first list, while
// ReplayPendingDeletes goes through the whole result. Root therefore also replays its own user
// list.
std::vector<HKEY> PendingDeleteLists() {
  if (::geteuid() == 0) return {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER};
  return {HKEY_CURRENT_USER};
}

// Takes a snapshot of the value names, so the replay can delete values without shifting the
// indexes of an enumeration in progress. A key that cannot be opened counts as an empty list.
std::vector<std::string> PendingItems(HKEY root) {
  std::vector<std::string> items;
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, kPendingDeletesKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return items;
  for (DWORD i = 0;; ++i) {
    char name[4096];
    DWORD chars = sizeof name;
    if (RegEnumValueA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    items.emplace_back(name, chars);
  }
  RegCloseKey(key);
  return items;
}

}  // namespace

// Returns 1 once the path is recorded, or 0 with the last error set. Scheduling the same path
// twice leaves one entry, because the path is the value's name.
int ScheduleDeleteAtNextStart(const char* path) {
  if (!path || !*path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string item = Native(path);
  if (item[0] != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) {
      SetLastError(Win32FromErrno(errno));
      return 0;
    }
    // Made absolute now, since the replay may run in a different current folder.
    item = std::string(cwd) + "/" + item;
  }
  HKEY root = PendingDeleteLists().front();
  LSTATUS rc = RegSetKeyValueA(root, kPendingDeletesKey, item.c_str(), REG_SZ, "", 1);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return 0;
  }
  return 1;
}

// Returns how many items it deleted itself. Folders are removed only when empty; their content
// goes only if it is listed too.
int ReplayPendingDeletes() {
  static const char* kWhere = "ReplayPendingDeletes";
  int deleted = 0;
  for (HKEY root : PendingDeleteLists()) {
    std::vector<std::string> items = PendingItems(root);
    if (items.empty()) continue;
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, kPendingDeletesKey, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) continue;
    std::vector<int> errors(items.size(), 0);
    // A folder goes once its content has: passes until one changes nothing.
    for (bool progress = true; progress;) {
      progress = false;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].empty()) continue;
        struct stat st {};
        // lstat, so a listed link is itself unlinked and its target left alone.
        int rc = ::lstat(items[i].c_str(), &st);
        if (rc == 0) rc = S_ISDIR(st.st_mode) ? ::rmdir(items[i].c_str()) : ::unlink(items[i].c_str());
        errors[i] = rc == 0 ? 0 : errno;
        if (rc == 0) ++deleted;
        // An item that is already gone leaves the list as well, but is not counted as deleted.
        if (rc == 0 || errors[i] == ENOENT) {
          RegDeleteValueA(key, items[i].c_str());
          // An empty string marks the item as done for later passes and for the warnings below.
          items[i].clear();
          progress = true;
        }
      }
    }
    RegCloseKey(key);
    // What is left keeps its registry value and is tried again at the next replay; the warning
    // shows the error of the last pass.
    for (std::size_t i = 0; i < items.size(); ++i)
      if (!items[i].empty())
        Q9LOG_WARNF(kWhere, "Failed to delete file %1 (error: %2)", items[i].c_str(),
                    static_cast<int>(Win32FromErrno(errors[i])));
  }
  return deleted;
}

/*
 * Works out the user's folders and locale from the environment, with fallbacks, and builds the
 * folder and file names under which processes meet for shared events and sections. The folder
 * functions create and check one level at a time; on failure they return an empty string with the
 * last error set.
 */
#include "win/userenv.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "win/types.h"

namespace win {

std::string HomeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  // The result points into buf; returning a std::string copies it before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return "/";
}

// The first non-empty variable wins. The pointer belongs to the environment, so copy it before
// changing that.
const char* MessageLocale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
  return nullptr;
}

std::uint64_t Fnv1a(const std::string& s) {
  std::uint64_t h = 1469598103934665603ull;
  // Unsigned, so a byte from 0x80 up is not sign-extended into the upper bits of h.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

namespace {

// Makes the folder (0700) when missing; true when it is a folder of the
// user's own that only the user can write.
bool PrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastErrorFromErrno();
    return false;
  }
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder's place fails the directory
  // test below.
  if (::lstat(path.c_str(), &st) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  // Mode 0755 passes, 0775 does not.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

}  // namespace

std::string RuntimeFolder() {
  std::string folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    folder = std::string(runtime) + "/q9";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    // The temporary folder is shared between users, so the user id goes into the name:
    // /tmp/q9-1000 for user 1000.
    folder = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/q9-" + std::to_string(::geteuid());
  }
  return PrivateFolder(folder) ? folder : std::string();
}

std::string RuntimeSubFolder(const char* name) {
  std::string base = RuntimeFolder();
  if (base.empty()) return base;
  std::string folder = base + "/" + name;
  return PrivateFolder(folder) ? folder : std::string();
}

// Turns an object name into a single file name: "Global\my app/1" becomes "my_app_1". An empty
// result stays empty, and OpenEventA and CreateFileMappingA refuse it.
std::string SharedObjectFileName(const std::string& name) {
  std::string n = name;
  for (const char* prefix : {"Global\\", "Local\\"})
    if (n.rfind(prefix, 0) == 0) n.erase(0, std::char_traits<char>::length(prefix));
  for (char& c : n) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '{' || c == '}';
    if (!keep) c = '_';
  }
  if (!n.empty() && n[0] == '.') n[0] = '_';  // never "." or ".." or a hidden name
  return n;
}

}  // namespace win

/*
 * Keeps each hive as an immutable in-memory tree backed by a text file. Reads go through Snapshot,
 * which parses the file again only when its identity on disk has changed. Modify takes the mutex,
 * then a lock file shared with other processes, refreshes, applies the change to a copy, renames a
 * new file into place and only then publishes the copy and bumps the shared counter. HiveFor hands
 * out one Hive per file path, so the threads of a process share its mutex and tree.
 */
#include "hive.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "win/fileio.h"
#include "win/userenv.h"

namespace q9registry {

namespace {

DWORD ErrnoError(int e) { return e == 0 ? ERROR_REGISTRY_IO_FAILED : Win32FromErrno(e); }

// A renamed-in replacement shows up as a different inode, an edit in place as a different size or
// modification time.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Creates the folder and its missing parents.
int MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    int e = MakeDirs(path.substr(0, slash), mode);
    if (e != 0) return e;
  }
  // Another process may create the folder between the stat and this call, so EEXIST counts as
  // success.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errno;
  return 0;
}

bool ReadAll(int fd, std::string& out) {
  out.clear();
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
}

std::string HiveFilePath(bool machine) {
  const char* name = machine ? "HKEY_LOCAL_MACHINE.reg" : "HKEY_CURRENT_USER.reg";
  if (const char* root = std::getenv("Q9_REGISTRY_ROOT"); root && *root) {
    std::string r = root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r + "/" + name;
  }
  if (machine) return std::string("/etc/q9/") + name;
  std::string config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') config = x;
  else config = win::HomeFolder() + "/.config";
  return config + "/q9/" + name;
}

// The change counter of a hive file in shared memory of this user. Only the
// user's own processes can open it, so nobody else can shrink it under a reader.
std::atomic<std::uint64_t>* MapCounter(const std::string& path) {
  char name[64];
  // The name depends on the user and the path text alone, so processes that spell the path alike
  // meet at the same counter.
  std::snprintf(name, sizeof name, "/q9-%u-hive-%016llx", static_cast<unsigned>(::geteuid()),
                static_cast<unsigned long long>(win::Fnv1a(path)));
  int fd = ::shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* p = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
      (st.st_size >= 64 || ::ftruncate(fd, 64) == 0))
    p = ::mmap(nullptr, 64, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return nullptr;
  // An atomic that needed a lock would keep it in private memory, where other processes could not
  // see it.
  static_assert(sizeof(std::atomic<std::uint64_t>) == 8 && std::atomic<std::uint64_t>::is_always_lock_free);
  return static_cast<std::atomic<std::uint64_t>*>(p);
}

}  // namespace

std::atomic<std::uint64_t>* Hive::Counter() {
  std::atomic<std::uint64_t>* c = counter_.load(std::memory_order_acquire);
  if (c) return c;
  c = MapCounter(path_);
  if (!c) c = new std::atomic<std::uint64_t>(0);  // this process alone; lives as long as the hive
  std::atomic<std::uint64_t>* expected = nullptr;
  if (!counter_.compare_exchange_strong(expected, c)) {
    // Another thread was first; ours is not needed (a mapping stays, harmlessly).
    return expected;
  }
  return c;
}

Hive::Hive(std::string name, std::string path, bool shared)
    : name_(std::move(name)), path_(std::move(path)), shared_(shared) {
  std::size_t slash = path_.find_last_of('/');
  // "/etc/q9/a.reg" gives "/etc/q9", "/a.reg" gives "/", and a bare "a.reg" gives ".".
  folder_ = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
  fileName_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

Hive::~Hive() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller holds mu_. A missing file is an empty hive, not an error; that state is held as fd_
// == -1 with a tree set.
DWORD Hive::RefreshLocked() {
  for (int attempt = 0; attempt < 10; ++attempt) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return ErrnoError(errno);
      if (fd_ >= 0 || !tree_) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        st_ = {};
        tree_ = std::make_shared<const Key>(name_);
        damaged_ = false;
      }
      return ERROR_SUCCESS;
    }
    if (fd_ >= 0 && tree_ && SameFile(st, st_)) return ERROR_SUCCESS;
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // replaced between stat and open
      return ErrnoError(errno);
    }
    // Taken from the open descriptor, because the path may have been replaced since the stat
    // above; st_ must describe the file whose text was parsed.
    struct stat fst {};
    std::string text;
    if (::fstat(fd, &fst) != 0 || !ReadAll(fd, text)) {
      int e = errno;
      ::close(fd);
      return ErrnoError(e);
    }
    ParseResult parsed = ParseRegFile(text, name_);
    if (fd_ >= 0) ::close(fd_);
    // Kept open on purpose: while it is held the system cannot give the inode number to a later
    // file, which SameFile could then mistake for this one.
    fd_ = fd;
    st_ = fst;
    // A partly readable hive still serves reads, but Modify refuses it, since writing the tree
    // back would drop the lines that could not be read.
    damaged_ = !parsed.ok;
    tree_ = std::shared_ptr<const Key>(std::move(parsed.root));
    return ERROR_SUCCESS;
  }
  return ERROR_CANTREAD;
}

// The returned tree does not change under its holder: later refreshes and writes put a new tree in
// tree_ and leave the old one to its remaining owners. Null on failure.
std::shared_ptr<const Key> Hive::Snapshot(DWORD* error) {
  std::lock_guard<std::mutex> g(mu_);
  DWORD e = RefreshLocked();
  if (error) *error = e;
  return e == ERROR_SUCCESS ? tree_ : nullptr;
}

DWORD Hive::WriteLocked(const Key& root) {
  std::string text = WriteRegFile(root, name_);
  std::string tmp = folder_ + "/." + fileName_ + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoError(errno);
  int e = 0;
  // The temporary file lies in the same folder, so the rename is atomic. The data is synced first;
  // otherwise a crash could leave the hive's name on a file with missing contents.
  if (::fchmod(fd, shared_ ? 0644 : 0600) != 0 || !win::WriteAll(fd, text) || ::fsync(fd) != 0 ||
      ::rename(tmp.c_str(), path_.c_str()) != 0) {
    e = errno;
    ::unlink(tmp.c_str());
    ::close(fd);
    return ErrnoError(e);
  }
  // The rename is durable only once the folder is on disk too.
  int dfd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  if (fd_ >= 0) ::close(fd_);
  // This descriptor now refers to the hive file itself, so the next refresh recognises our own
  // write and does not parse it again.
  fd_ = fd;
  ::fstat(fd_, &st_);
  return ERROR_SUCCESS;
}

DWORD Hive::Modify(const Change& change) {
  std::lock_guard<std::mutex> g(mu_);
  if (int e = MakeDirs(folder_, shared_ ? 0755 : 0700); e != 0) return ErrnoError(e);
  // The lock needs a file of its own: each write replaces the hive file, so a lock on that would
  // stay with the old inode and not stop a writer who opens the new one.
  std::string lockPath = folder_ + "/." + fileName_ + ".lock";
  int lfd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, shared_ ? 0644 : 0600);
  if (lfd < 0) return ErrnoError(errno);
  // An open-file-description lock: released when this descriptor closes or the
  // process dies, and it needs write access to the lock file, so a user who may
  // only read the machine hive cannot block its writers.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  while (::fcntl(lfd, F_OFD_SETLKW, &fl) != 0) {
    if (errno != EINTR) {
      int e = errno;
      ::close(lfd);
      return ErrnoError(e);
    }
  }
  // Must come after the lock is held, so that the change builds on what the last writer left.
  DWORD rc = RefreshLocked();
  if (rc == ERROR_SUCCESS && damaged_) rc = ERROR_BADDB;
  if (rc == ERROR_SUCCESS) {
    // Working on a copy leaves existing snapshots alone, and a failed change or write simply
    // discards it.
    std::unique_ptr<Key> copy = tree_->Clone();
    bool changed = false;
    rc = change(*copy, changed);
    if (rc == ERROR_SUCCESS && changed) {
      rc = WriteLocked(*copy);
      if (rc == ERROR_SUCCESS) {
        tree_ = std::shared_ptr<const Key>(std::move(copy));
        // After the rename: a reader that sees the new count finds the
        // system's change report already queued.
        Counter()->fetch_add(1, std::memory_order_release);
      }
    }
  }
  ::close(lfd);
  return rc;
}

// Saving creates and renames files, so the folder's rights decide, not the hive file's. Missing
// folders are skipped upwards: without "/home/u/.config/q9" the test falls to "/home/u/.config",
// where it would be created.
bool Hive::Writable() const {
  if (::geteuid() == 0) return true;
  std::string dir = folder_;
  for (;;) {
    if (::access(dir.c_str(), F_OK) == 0) return ::access(dir.c_str(), W_OK | X_OK) == 0;
    std::size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos || dir == "/") return false;
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
}

struct timespec Hive::WriteTime() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return {};
  return st.st_mtim;
}

Hive* HiveFor(bool machine) {
  static std::mutex* mu = new std::mutex;
  // Never destroyed: loggers and other static objects use the registry while
  // the process shuts down.
  static auto* hives = new std::map<std::string, Hive*>;
  std::string path = HiveFilePath(machine);
  std::lock_guard<std::mutex> g(*mu);
  // A changed environment gives another path and thus another Hive; pointers handed out earlier
  // stay valid, as entries are not removed.
  Hive*& h = (*hives)[path];
  if (!h) h = new Hive(machine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER", path, machine);
  return h;
}

}  // namespace q9registry

// Change notification: one thread per process reads inotify events of the
// folders that hold watched hives and signals the watches whose key changed.
// A change made by this process is tested at once, without waiting for the
// thread.
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "keys.h"
#include "win/event.h"

namespace q9registry {

namespace {

constexpr uint32_t kDirEvents = IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_CREATE;
// When a folder cannot be watched (it cannot be created, or inotify is not
// available) its watches are tested this often instead.
constexpr int kPollMs = 500;

struct Watch {
  const void* owner;
  KeyRef ref;
  bool subtree;
  DWORD filter;
  HANDLE event;  // our own reference
  std::string digest;
  bool polled;
};

class Watcher {
 public:
  Watcher() { pthread_atfork(&Watcher::Prepare, &Watcher::Parent, &Watcher::Child); }

  static Watcher& Get() {
    // Never destroyed: its thread may still run while the process exits.
    static Watcher* w = new Watcher;
    return *w;
  }

  DWORD Add(const void* owner, const KeyRef& ref, bool subtree, DWORD filter, HANDLE event) {
    auto g = Hold();
    if (!StartLocked()) return ERROR_NOT_ENOUGH_MEMORY;
    bool polled = ifd_ < 0;
    for (const Hive* h : Hives(ref))
      if (!WatchFolderLocked(h)) polled = true;
    // The digest is taken after the folder is watched and under the lock the
    // thread takes too, so a change after this point is always seen.
    Watch w{owner, ref, subtree, filter, DuplicateWaitHandle(event), Digest(ref, subtree, filter), polled};
    watches_.push_back(std::move(w));
    if (polled) Wake();
    return ERROR_SUCCESS;
  }

  void Drop(const void* owner) {
    auto g = Hold();
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (it->owner == owner) {
        Fire(*it);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Check(const Hive* hive) {
    auto g = Hold();
    CheckLocked([&](const Watch& w) {
      for (const Hive* h : Hives(w.ref))
        if (h == hive) return true;
      return false;
    });
  }

 private:
  static std::vector<const Hive*> Hives(const KeyRef& ref) {
    if (ref.classes) return {ref.hive, ref.machine};
    return {ref.hive};
  }

  static void Fire(Watch& w) {
    SetEvent(w.event);
    CloseHandle(w.event);
    w.event = nullptr;
  }

  template <typename Pred>
  void CheckLocked(Pred affected) {
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (affected(*it) && Digest(it->ref, it->subtree, it->filter) != it->digest) {
        Fire(*it);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // False when the watching thread cannot be started (the system's limit of
  // tasks): no watch is taken then, and a later one tries again.
  bool StartLocked() {
    if (started_) return true;
    ifd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    efd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    try {
      std::thread(&Watcher::Run, this).detach();
    } catch (const std::system_error&) {
      for (int* fd : {&ifd_, &efd_})
        if (*fd >= 0) {
          ::close(*fd);
          *fd = -1;
        }
      return false;
    }
    started_ = true;
    return true;
  }

  bool WatchFolderLocked(const Hive* h) {
    if (ifd_ < 0) return false;
    const std::string& folder = h->Folder();
    if (folders_.count(folder)) return true;
    // A watch needs the folder; make it the way a first write would.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
      std::string partial;
      for (std::size_t i = 1; i <= folder.size(); ++i) {
        if (i == folder.size() || folder[i] == '/') {
          partial = folder.substr(0, i);
          ::mkdir(partial.c_str(), 0700);
        }
      }
    }
    int wd = inotify_add_watch(ifd_, folder.c_str(), kDirEvents);
    if (wd < 0) return false;
    folders_[folder] = wd;
    byWd_[wd] = folder;
    return true;
  }

  void Wake() {
    if (efd_ >= 0) {
      uint64_t one = 1;
      ssize_t n = ::write(efd_, &one, sizeof one);
      (void)n;
    }
  }

  void Run() {
    for (;;) {
      int timeout;
      {
        std::lock_guard<std::mutex> g(mu_);
        timeout = -1;
        for (const Watch& w : watches_)
          if (w.polled) timeout = kPollMs;
      }
      pollfd fds[2] = {{ifd_, POLLIN, 0}, {efd_, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) {
        ::usleep(100000);
        continue;
      }
      std::lock_guard<std::mutex> g(mu_);
      if (efd_ >= 0 && (fds[1].revents & POLLIN)) {
        uint64_t v;
        ssize_t r = ::read(efd_, &v, sizeof v);
        (void)r;
      }
      ProcessLocked(true);
    }
  }

 public:
  // Handles the events the system has queued so far, on the calling thread.
  void Deliver() {
    auto g = Hold();
    if (!started_ || watches_.empty()) return;
    ProcessLocked(false);
  }

 private:
  // Reads the queued inotify events and tests the watches they concern (and
  // the polled ones when asked).
  void ProcessLocked(bool includePolled) {
    std::vector<std::pair<std::string, std::string>> changed;
    bool all = false;
    if (ifd_ >= 0) {
      alignas(inotify_event) char buf[16 * 1024];
      for (;;) {
        ssize_t len = ::read(ifd_, buf, sizeof buf);
        if (len <= 0) break;
        for (char* p = buf; p < buf + len;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          p += sizeof(inotify_event) + ev->len;
          if (ev->mask & IN_Q_OVERFLOW) all = true;
          auto it = byWd_.find(ev->wd);
          if (it == byWd_.end()) continue;
          if (ev->mask & IN_IGNORED) {
            // The folder went away: its watches fall back to polling.
            for (Watch& w : watches_)
              for (const Hive* h : Hives(w.ref))
                if (h->Folder() == it->second) w.polled = true;
            folders_.erase(it->second);
            byWd_.erase(it);
            all = true;
            continue;
          }
          if (ev->len) changed.emplace_back(it->second, ev->name);
        }
      }
    }
    if (changed.empty() && !all && !includePolled) return;
    CheckLocked([&](const Watch& w) {
      if (all || (includePolled && w.polled)) return true;
      for (const Hive* h : Hives(w.ref))
        for (const auto& [folder, file] : changed)
          if (h->Folder() == folder && h->FileName() == file) return true;
      return false;
    });
  }

  static void Prepare() { Get().mu_.lock(); }
  static void Parent() { Get().mu_.unlock(); }
  static void Child() {
    // Only what is safe before an exec: another thread may have held the
    // allocator's lock at the fork, so nothing is freed here (a child that
    // freed could spin for ever on that lock). The thread does not exist in
    // the child; the copied watches are dropped at the next use.
    Watcher& w = Get();
    if (w.ifd_ >= 0) ::close(w.ifd_);
    if (w.efd_ >= 0) ::close(w.efd_);
    w.ifd_ = w.efd_ = -1;
    w.started_ = false;
    w.forked_ = true;
    w.mu_.unlock();
  }

  // Takes the lock, first dropping what a fork copied from the parent. The
  // copied events are not closed: the handle table's lock is not reset at a
  // fork and may have been held by another of the parent's threads.
  std::unique_lock<std::mutex> Hold() {
    std::unique_lock<std::mutex> g(mu_);
    if (forked_) {
      forked_ = false;
      folders_.clear();
      byWd_.clear();
      watches_.clear();
    }
    return g;
  }

  std::mutex mu_;
  bool started_ = false;
  bool forked_ = false;
  int ifd_ = -1;
  int efd_ = -1;
  std::map<std::string, int> folders_;
  std::map<int, std::string> byWd_;
  std::vector<Watch> watches_;
};

}  // namespace

DWORD AddWatch(const void* owner, const KeyRef& ref, bool subtree, DWORD filter, HANDLE event) {
  return Watcher::Get().Add(owner, ref, subtree, filter, event);
}

void DropWatches(const void* owner) { Watcher::Get().Drop(owner); }

void CheckWatches(const Hive* hive) { Watcher::Get().Check(hive); }

void DeliverPendingChanges() { Watcher::Get().Deliver(); }

}  // namespace q9registry

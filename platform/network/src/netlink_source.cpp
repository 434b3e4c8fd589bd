// The kernel's links and addresses through route netlink.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "network/network.h"
#include "network/rtnetlink.h"

namespace q9net {

namespace {

// Reads links, addresses and default routes from the kernel over route netlink and watches for
// address changes. RouteRequest opens a socket for one question and gathers the reply messages,
// headers included, so that the queries of KernelSource can walk them again with ForEachMessage. A
// watch works apart from that: KernelRegistration subscribes a socket of its own, lists the known
// addresses and starts a thread in Watch::Run, which passes messages to Handle and so to the
// callback. The Watch is shared by the registration and its thread, and its descriptors close when
// the last of them lets go.
constexpr int kAnswerTimeoutSeconds = 5;

// Closes the socket on each of RouteRequest's early returns. It is not copyable, as a second owner
// would close the same descriptor twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Shared by all threads, so that requests made at the same time carry different numbers. It may
// wrap round, as the numbers are compared for equality only.
std::atomic<std::uint32_t> g_sequence{1};

// Receives one datagram whole into `buffer` (grown to its size); its length, or -1 with errno.
ssize_t ReceiveWhole(int fd, std::vector<unsigned char>& buffer) {
  for (;;) {
    // Peeking with MSG_TRUNC gives the datagram's real length and leaves it queued: with a buffer
    // of 32768 and 40000 bytes waiting, the buffer grows to 40000 before the second recv takes the
    // message. Without this the excess would be cut off and lost.
    ssize_t size = ::recv(fd, buffer.data(), 0, MSG_PEEK | MSG_TRUNC);
    if (size < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (static_cast<std::size_t>(size) > buffer.size()) buffer.resize(static_cast<std::size_t>(size));
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

DWORD RouteRequest(std::uint16_t type, int family, bool dump, std::uint32_t index, std::vector<unsigned char>* answer) {
  answer->clear();
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return Win32FromErrno(errno);
  // Bounds each wait for a datagram, not the whole dump.
  timeval timeout{kAnswerTimeoutSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) return Win32FromErrno(errno);
  socklen_t selfLength = sizeof self;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&self), &selfLength);

  // Each request carries the header of its own kind.
  alignas(nlmsghdr) unsigned char request[NLMSG_SPACE(sizeof(ifinfomsg))] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(request);
  // The length differs by kind: with the 16-byte header it is 32 bytes for a link request, 24 for
  // an address and 28 for a route. The array is sized for the link's, the largest, and starts
  // zeroed, so fields not set below are 0.
  std::size_t body = type == RTM_GETLINK ? sizeof(ifinfomsg) : type == RTM_GETADDR ? sizeof(ifaddrmsg) : sizeof(rtmsg);
  header->nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(body));
  header->nlmsg_type = type;
  header->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
  const std::uint32_t sequence = g_sequence.fetch_add(1);
  header->nlmsg_seq = sequence;
  unsigned char* payload = request + NLMSG_HDRLEN;
  if (type == RTM_GETLINK) {
    auto* info = reinterpret_cast<ifinfomsg*>(payload);
    info->ifi_family = static_cast<unsigned char>(family);
    info->ifi_index = static_cast<int>(index);
  } else if (type == RTM_GETADDR) {
    reinterpret_cast<ifaddrmsg*>(payload)->ifa_family = static_cast<unsigned char>(family);
  } else {
    reinterpret_cast<rtmsg*>(payload)->rtm_family = static_cast<unsigned char>(family);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), request, header->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Win32FromErrno(errno);

  std::vector<unsigned char> buffer(32768);
  for (bool done = false; !done;) {
    ssize_t n = ReceiveWhole(fd.get(), buffer);
    if (n < 0) return Win32FromErrno(errno == EAGAIN ? ETIMEDOUT : errno);
    DWORD result = ERROR_SUCCESS;
    bool whole = ForEachMessage(buffer.data(), static_cast<std::size_t>(n),
                                [&](std::uint16_t t, const void* p, std::size_t len) {
                                  const auto* h = reinterpret_cast<const nlmsghdr*>(
                                      static_cast<const unsigned char*>(p) - NLMSG_HDRLEN);
                                  if (h->nlmsg_seq != sequence) return true;  // not ours
                                  if (t == NLMSG_DONE) {
                                    done = true;
                                    return false;
                                  }
                                  if (t == NLMSG_ERROR) {
                                    int e = ReadErrorMessage(p, len);
                                    // An error number of 0 is an acknowledgement: it ends the loop
                                    // with success and nothing added.
                                    if (e < 0) result = e == -ENODEV ? ERROR_NOT_FOUND : Win32FromErrno(-e);
                                    done = true;
                                    return false;
                                  }
                                  const auto* start = static_cast<const unsigned char*>(p) - NLMSG_HDRLEN;
                                  // The padding is copied too, so that the next message starts on
                                  // a 4-byte boundary as netlink lays them out: a message of 29
                                  // bytes takes up 32.
                                  answer->insert(answer->end(), start, start + NLMSG_ALIGN(NLMSG_HDRLEN + len));
                                  if (!dump) {
                                    done = true;
                                    return false;
                                  }
                                  return true;
                                });
    if (result != ERROR_SUCCESS) return result;
    // A callback that stops early still leaves whole true; false means a message whose length does
    // not fit.
    if (!whole) return ERROR_INVALID_DATA;
  }
  return ERROR_SUCCESS;
}

namespace {

class KernelSource : public Source, public std::enable_shared_from_this<KernelSource> {
 public:
  DWORD GetLinks(std::vector<Link>* links) override {
    std::vector<unsigned char> answer;
    DWORD r = RouteRequest(RTM_GETLINK, AF_UNSPEC, true, 0, &answer);
    if (r != ERROR_SUCCESS) return r;
    links->clear();
    ForEachMessage(answer.data(), answer.size(), [&](std::uint16_t type, const void* p, std::size_t len) {
      Link l;
      if (type == RTM_NEWLINK && ReadLink(p, len, &l)) links->push_back(std::move(l));
      return true;
    });
    std::sort(links->begin(), links->end(), [](const Link& a, const Link& b) { return a.index < b.index; });
    return ERROR_SUCCESS;
  }

  DWORD GetAddresses(std::vector<UnicastAddress>* addresses) override {
    std::vector<unsigned char> answer;
    DWORD r = RouteRequest(RTM_GETADDR, AF_UNSPEC, true, 0, &answer);
    if (r != ERROR_SUCCESS) return r;
    addresses->clear();
    ForEachMessage(answer.data(), answer.size(), [&](std::uint16_t type, const void* p, std::size_t len) {
      UnicastAddress a;
      if (type == RTM_NEWADDR && ReadAddress(p, len, &a)) addresses->push_back(a);
      return true;
    });
    return ERROR_SUCCESS;
  }

  DWORD GetDefaultRouteLink(std::uint32_t* index) override {
    for (int family : {AF_INET, AF_INET6}) {
      std::vector<unsigned char> answer;
      DWORD r = RouteRequest(RTM_GETROUTE, family, true, 0, &answer);
      if (r != ERROR_SUCCESS) return r;
      bool found = false;
      std::uint32_t best = 0, bestMetric = 0;
      ForEachMessage(answer.data(), answer.size(), [&](std::uint16_t type, const void* p, std::size_t len) {
        std::uint32_t link = 0, metric = 0;
        // The lowest metric wins, and the first one seen on a tie: 100 beats 600. IPv6 is asked
        // only when IPv4 has no default route, so metrics of the two families are not compared.
        if (type == RTM_NEWROUTE && ReadDefaultRoute(p, len, &link, &metric) && (!found || metric < bestMetric)) {
          found = true;
          best = link;
          bestMetric = metric;
        }
        return true;
      });
      if (found) {
        *index = best;
        return ERROR_SUCCESS;
      }
    }
    return ERROR_NOT_FOUND;
  }

  DWORD NotifyAddressChanges(int family, AddressCallback callback,
                             std::unique_ptr<Registration>* registration) override;
};

// One thread reading the kernel's address notifications. The kernel does not
// say whether a new-address message adds or changes an address, so the
// thread keeps the addresses it knows: an unknown one is an addition. The
// thread's state is shared with it, so that a registration cancelled by its
// own callback can let the thread finish alone.
struct Watch {
  // Keeps the source alive for Resynchronise after the caller has let go of it. The source holds
  // no pointer back, so there is no cycle.
  std::shared_ptr<KernelSource> source;
  int family = AF_UNSPEC;
  Source::AddressCallback callback;
  int socket = -1;
  int stop = -1;
  std::atomic<bool> stopped{false};
  // Needs no lock: Start fills it before the thread exists, and afterwards only that thread
  // touches it.
  std::vector<UnicastAddress> known;

  ~Watch() {
    if (socket >= 0) ::close(socket);
    if (stop >= 0) ::close(stop);
  }

  bool Wanted(const UnicastAddress& a) const { return family == AF_UNSPEC || a.address.ss_family == family; }

  // Replaces the list without calling the callback, so addresses present at the start are not
  // reported as added. On failure the old list stays.
  DWORD Resynchronise() {
    std::vector<UnicastAddress> all;
    DWORD r = source->GetAddresses(&all);
    if (r != ERROR_SUCCESS) return r;
    known.clear();
    for (const auto& a : all)
      if (Wanted(a)) known.push_back(a);
    return ERROR_SUCCESS;
  }

  // Two RTM_NEWADDR messages for one unknown address come out as an addition and then a change. A
  // deletion is passed on even if the address was not known.
  void Handle(std::uint16_t type, const void* p, std::size_t length) {
    UnicastAddress a;
    if ((type != RTM_NEWADDR && type != RTM_DELADDR) || !ReadAddress(p, length, &a) || !Wanted(a)) return;
    auto it = std::find_if(known.begin(), known.end(), [&](const UnicastAddress& k) { return SameAddress(k, a); });
    std::uint32_t kind;
    if (type == RTM_DELADDR) {
      if (it != known.end()) known.erase(it);
      a.dadState = kDadInvalid;
      kind = kDeleteNotification;
    } else if (it == known.end()) {
      known.push_back(a);
      kind = kAddNotification;
    } else {
      *it = a;
      kind = kParameterNotification;
    }
    if (!stopped) callback(a, kind);
  }

  void Run() {
    std::vector<unsigned char> buffer(65536);
    while (!stopped) {
      pollfd fds[2] = {{socket, POLLIN, 0}, {stop, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The stop event is looked at before the socket, so a cancelled watch ends even while
      // messages keep coming.
      if (fds[1].revents) break;
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t len = ReceiveWhole(socket, buffer);
      if (len < 0) {
        if (errno == ENOBUFS) Resynchronise();  // messages were lost: start from the kernel's list again
        continue;
      }
      ForEachMessage(buffer.data(), static_cast<std::size_t>(len), [&](std::uint16_t t, const void* p, std::size_t l) {
        Handle(t, p, l);
        return !stopped;
      });
    }
  }
};

class KernelRegistration : public Source::Registration {
 public:
  explicit KernelRegistration(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}

  // On a failure partway no thread has started; the destructor then has nothing to join, and the
  // Watch closes what was opened.
  DWORD Start() {
    Watch& w = *watch_;
    w.socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (w.socket < 0) return Win32FromErrno(errno);
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    if (w.family == AF_INET || w.family == AF_UNSPEC) self.nl_groups |= RTMGRP_IPV4_IFADDR;
    if (w.family == AF_INET6 || w.family == AF_UNSPEC) self.nl_groups |= RTMGRP_IPV6_IFADDR;
    if (::bind(w.socket, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) return Win32FromErrno(errno);
    w.stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w.stop < 0) return Win32FromErrno(errno);
    // Subscribed first, listed next: an address that appears in between is
    // known already and its message counts as a change.
    DWORD r = w.Resynchronise();
    if (r != ERROR_SUCCESS) return r;
    // The thread owns a share of the Watch, so that the callback and the descriptors outlive a
    // registration destroyed from within the callback.
    thread_ = std::thread([watch = watch_] { watch->Run(); });
    return ERROR_SUCCESS;
  }

  ~KernelRegistration() override {
    // The flag stops a thread that is busy with a datagram after its current message; the event
    // below wakes one asleep in poll, which waits without a timeout.
    watch_->stopped = true;
    if (watch_->stop >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(watch_->stop, &one, sizeof one);
    }
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // cancelled from its own callback: it ends when the callback returns
    } else {
      // Waits for a callback in progress, so the caller must not hold a lock that the callback
      // needs.
      thread_.join();
    }
  }

 private:
  std::shared_ptr<Watch> watch_;
  std::thread thread_;
};

DWORD KernelSource::NotifyAddressChanges(int family, AddressCallback callback,
                                         std::unique_ptr<Registration>* registration) {
  if (!callback || !registration || (family != AF_INET && family != AF_INET6 && family != AF_UNSPEC))
    return ERROR_INVALID_PARAMETER;
  auto watch = std::make_shared<Watch>();
  // Works only while a shared_ptr owns the source, which NetlinkSource sees to.
  watch->source = shared_from_this();
  watch->family = family;
  watch->callback = std::move(callback);
  auto r = std::make_unique<KernelRegistration>(std::move(watch));
  // The thread runs once this succeeds, so the callback may be called before the caller has its
  // registration.
  DWORD e = r->Start();
  if (e != ERROR_SUCCESS) return e;
  *registration = std::move(r);
  return ERROR_SUCCESS;
}

}  // namespace

std::shared_ptr<Source> NetlinkSource() { return std::make_shared<KernelSource>(); }

}  // namespace q9net

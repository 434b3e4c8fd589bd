/*
 * Asks several DNS servers the same SRV question in parallel over UDP and takes the first usable
 * reply. QuerySrvRecords turns the server texts into addresses with one socket each, builds the
 * packet once, then sends and polls in up to two tries. A reply counts only when its sender, reply
 * bit and id fit the question; CountSrvAnswers then reads its records. A server's failure code is
 * kept and returned only when no server gives a better answer.
 */
#include "DnsSrv.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <net/if.h>
#include <poll.h>
#include <resolv.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {
constexpr unsigned kDnsNameError = 9003;
constexpr unsigned kDnsRcodeBase = 9000;
constexpr unsigned kDnsTimeout = 1460;
}  // namespace

// A record that cannot be read ends the count, and those counted before it still stand. Other
// types in the answer section, such as a CNAME, are passed over.
int CountSrvAnswers(const unsigned char* reply, std::size_t length) {
  if (!reply || length > 65535) return -1;
  ns_msg message;
  if (ns_initparse(reply, static_cast<int>(length), &message) != 0) return -1;
  int count = 0;
  const int answers = ns_msg_count(message, ns_s_an);
  for (int i = 0; i < answers; ++i) {
    ns_rr record;
    if (ns_parserr(&message, ns_s_an, i, &record) != 0) return count;
    if (ns_rr_type(record) == ns_t_srv) ++count;
  }
  return count;
}

namespace {

// A socket address from a server's text (IPv4, or IPv6 with an optional "%link");
// false for a text that is no server address.
bool ServerAddress(const std::string& text, sockaddr_storage* out, socklen_t* length) {
  *out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(NAMESERVER_PORT);
    *length = sizeof *v4;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  const std::size_t percent = text.find('%');
  if (inet_pton(AF_INET6, text.substr(0, percent).c_str(), &v6->sin6_addr) != 1) return false;
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(NAMESERVER_PORT);
  if (percent != std::string::npos) {
    const std::string link = text.substr(percent + 1);
    // The link is tried as an interface name first, then as a decimal index: "fe80::1%2" gives
    // scope 2 when no link is called "2". An unknown name leaves scope 0, and the number
    // 4294967296 is refused.
    unsigned index = ::if_nametoindex(link.c_str());
    if (!index && !link.empty() && link.find_first_not_of("0123456789") == std::string::npos) {
      // A scope number that does not fit the address's 32 bits names no link: the line is not used.
      std::uint32_t number = 0;
      const auto [end, error] = std::from_chars(link.data(), link.data() + link.size(), number);
      if (error != std::errc() || end != link.data() + link.size()) return false;
      index = number;
    }
    v6->sin6_scope_id = index;
  }
  *length = sizeof *v6;
  return true;
}

// Compares family, port and address rather than the whole storage, since the kernel may fill in
// other fields, such as the IPv6 scope, that the text did not give.
bool SameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

// The SRV question for the name, class IN, recursion desired, with an OPT
// record offering 4096 bytes (a forest's controllers seldom fit in 512);
// empty when the name cannot be written.
std::vector<unsigned char> SrvQuery(const std::string& name, std::uint16_t id) {
  std::vector<unsigned char> q{static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id), 0x01, 0x00, 0, 1,
                               0, 0, 0, 0, 0, 1};
  std::size_t from = 0;
  while (from < name.size()) {
    std::size_t dot = name.find('.', from);
    if (dot == std::string::npos) dot = name.size();
    const std::size_t label = dot - from;
    // An empty label, as in "a..b", would end the name early, and a length above 63 would run into
    // the top two bits the format reserves. One trailing dot is accepted, since the loop ends
    // after it.
    if (label == 0 || label > 63) return {};
    q.push_back(static_cast<unsigned char>(label));
    q.insert(q.end(), name.begin() + static_cast<long>(from), name.begin() + static_cast<long>(dot));
    from = dot + 1;
  }
  // The zero root label closes the name; type and class follow in two bytes each. "_ldap._tcp"
  // thus becomes 5 _ldap 4 _tcp 0, then 0 33 and 0 1.
  q.insert(q.end(), {0, 0, ns_t_srv, 0, ns_c_in});
  // An OPT record has the root name, and its class field carries the payload size: 0x10 0x00 is
  // 4096. The other zeros are the extended flags and an empty data length.
  q.insert(q.end(), {0, 0, ns_t_opt, 0x10, 0x00, 0, 0, 0, 0, 0, 0});
  if (q.size() > NS_PACKETSZ) return {};
  return q;
}

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Server {
  sockaddr_storage address{};
  socklen_t length = 0;
  int fd = -1;
};

}  // namespace

unsigned QuerySrvRecords(const std::string& name, const std::vector<std::string>& servers, int* srvCount) {
  *srvCount = 0;
  std::vector<Server> targets;
  for (const std::string& text : servers) {
    Server s;
    if (!ServerAddress(text, &s.address, &s.length)) continue;
    s.fd = ::socket(s.address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd >= 0) targets.push_back(s);
  }
  // Server is copied into the list and so does not close its own socket; this guard does it on
  // every return below.
  struct Closer {
    std::vector<Server>& list;
    ~Closer() {
      for (const Server& s : list) ::close(s.fd);
    }
  } closer{targets};
  if (targets.empty()) return kDnsTimeout;
  std::uint16_t id = 0;
  // One id serves both tries, so a late reply to the first still counts during the second.
  if (::getrandom(&id, sizeof id, 0) != sizeof id) id = static_cast<std::uint16_t>(NowMs());
  const std::vector<unsigned char> query = SrvQuery(name, id);
  if (query.empty()) return kDnsRcodeBase + ns_r_formerr;
  std::vector<pollfd> waits;
  // Built in the order of targets: index i means the same server in both lists.
  for (const Server& s : targets) waits.push_back({s.fd, POLLIN, 0});
  std::vector<unsigned char> reply(NS_MAXMSG);
  unsigned failure = kDnsTimeout;
  for (int attempt = 0; attempt < kSrvTries; ++attempt) {
    for (const Server& s : targets)
      ::sendto(s.fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&s.address), s.length);
    // Servers that could not answer (refused, failed) in this try.
    std::size_t unable = 0;
    const long long deadline = NowMs() + kSrvTryMs;
    // The time left is worked out anew each turn, so stray packets or an interrupted poll do not
    // lengthen the try. It ends early once every server has said that it cannot answer.
    for (long long left = kSrvTryMs; left > 0 && unable < targets.size(); left = deadline - NowMs()) {
      for (pollfd& p : waits) p.revents = 0;
      int ready = ::poll(waits.data(), waits.size(), static_cast<int>(left));
      if (ready < 0 && errno != EINTR) return kDnsTimeout;
      for (std::size_t i = 0; ready > 0 && i < waits.size(); ++i) {
        if (!(waits[i].revents & POLLIN)) continue;
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        ssize_t n = ::recvfrom(waits[i].fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                               &fromLength);
        // Only an answer of the server asked, to this query, counts.
        if (n < static_cast<ssize_t>(sizeof(HEADER)) || !SameAddress(from, targets[i].address)) continue;
        const auto* header = reinterpret_cast<const HEADER*>(reply.data());
        if (!header->qr || ntohs(header->id) != id) continue;
        if (header->rcode == ns_r_nxdomain) return kDnsNameError;
        if (header->rcode == ns_r_servfail || header->rcode == ns_r_notimpl || header->rcode == ns_r_refused) {
          // This server cannot tell; another one, or the next try, may.
          failure = kDnsRcodeBase + header->rcode;
          // Not listened to for the rest of the try, so a repeated reply cannot count the same
          // server as unable twice.
          waits[i].events = 0;
          ++unable;
          continue;
        }
        if (header->rcode != ns_r_noerror) return kDnsRcodeBase + header->rcode;
        int srv = CountSrvAnswers(reply.data(), static_cast<std::size_t>(n));
        *srvCount = srv > 0 ? srv : 0;
        return 0;
      }
    }
    for (pollfd& p : waits) p.events = POLLIN;
  }
  // With one server answering SERVFAIL (2) and another silent, this is 9002 after about 3 s; with
  // no reply at all it is still 1460.
  return failure;
}

// The resolver file's reader against the C library's own reading
// (res_ninit) of many generated files, in a mount namespace where a file of
// the test's own stands over /etc/resolv.conf.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/mount.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "netns.h"
#include "resolver/resolv_conf.h"
#include "temp_dir.h"

namespace {

using namespace q9resolver;

// Generates random resolver files and checks that ReadResolverConf and the C library take the same
// search list and servers from each. The comparison runs as a callback inside a namespace, where a
// temporary file is bound over /etc/resolv.conf, so the machine's own file is not touched. Each
// text is written in place through that path, read by both sides and compared after the library's
// limits and defaults are allowed for. The first difference stops the run and is printed.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// --- against the C library ----------------------------------------------------------------------

std::string RandomFile(std::mt19937& rng) {
  static const char* kWords[] = {"search", "domain", "nameserver", "options", "sortlist", "#", ";", " search", "searchx"};
  static const char* kNames[] = {"a.example", "b.example", "corp", "x-y.test", "z.", "q.r.s.t"};
  static const char* kServers[] = {"10.0.0.1", "10.0.0.2", "192.0.2.53", "::1", "fd00::53", "fe80::1%1",
                                   "bogus", "10.0.0.300", "10.0.0.3#c", "10.0.0.4;c"};
  // The upper bounds must follow the arrays: 9 words, 6 names and 10 servers give 8, 5 and 9.
  // Adding an entry without raising its bound leaves it unused; removing one without lowering it
  // reads past the end.
  std::uniform_int_distribution<int> lines(0, 8), words(0, 8), names(0, 5), servers(0, 9), blank(0, 3), count(0, 4);
  std::string text;
  int n = lines(rng);
  for (int i = 0; i < n; ++i) {
    std::string w = kWords[words(rng)];
    text += w;
    if (w == "nameserver") {
      text += blank(rng) ? " " : "\t";
      text += kServers[servers(rng)];
    } else {
      // Other keywords may get no names at all, which produces the bare "search" line that must
      // not set a list.
      int k = w == "domain" ? 1 : count(rng);
      for (int j = 0; j < k; ++j) {
        text += blank(rng) == 0 ? "\t" : blank(rng) == 1 ? "  " : " ";
        text += kNames[names(rng)];
      }
    }
    // The last line loses its line break in one case out of four, so files that end in mid-line
    // are covered too.
    if (i + 1 < n || blank(rng)) text += "\n";
  }
  return text;
}

// Formats the address alone, without port or IPv6 scope. An address of neither family gives an
// empty string.
std::string Text(const sockaddr* a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a->sa_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, buf, sizeof buf);
  if (a->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, buf, sizeof buf);
  return buf;
}

// Returns 0 when all files agree, 1 when the mount fails, 2 when res_ninit fails and 3 on a
// difference, so the test's result tells the cause.
int CompareWithTheCLibrary() {
  q9test::TempDir dir;
  const std::string file = dir / "resolv.conf";
  WriteText(file, "");
  if (::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) return 1;
  // The fixed seed makes each run generate the same files, so a difference can be reproduced.
  std::mt19937 rng(20240537);
  for (int i = 0; i < 400; ++i) {
    std::string text = RandomFile(rng);
    WriteText("/etc/resolv.conf", text);
    // Zeroed for each round, because res_ninit expects a cleared state on first use.
    struct __res_state state {};
    if (res_ninit(&state) != 0) return 2;
    ResolverConf ours = ReadResolverConf(text);
    std::vector<std::string> search;
    for (int k = 0; k < MAXDNSRCH && state.dnsrch[k]; ++k) search.push_back(state.dnsrch[k]);
    // With neither a search nor a domain line the library's own list is used as the expected one,
    // so that part of the comparison passes by design.
    std::vector<std::string> want = ours.hasSearch ? ours.search
                                  : ours.hasDomain ? std::vector<std::string>{ours.domain}
                                                   : search;  // derived from the host name: not ours to say
    if (want.size() > MAXDNSRCH) want.resize(MAXDNSRCH);
    std::vector<std::string> servers;
    for (int k = 0; k < state.nscount; ++k) {
      // glibc keeps IPv6 servers behind these extension pointers; an IPv4 server is in nsaddr_list
      // at the same index.
      const sockaddr* a = state._u._ext.nsaddrs[k] ? reinterpret_cast<const sockaddr*>(state._u._ext.nsaddrs[k])
                                                   : reinterpret_cast<const sockaddr*>(&state.nsaddr_list[k]);
      servers.push_back(Text(a));
    }
    std::vector<std::string> ourServers;
    for (const auto& s : ours.nameServers)
      if (ourServers.size() < MAXNS) ourServers.push_back(s.substr(0, s.find('%')));
    // Without a server the library takes its own default.
    bool serversAgree = ours.nameServers.empty() || servers == ourServers;
    // Everything needed was copied into strings above, so the state can be released before the
    // early return below.
    res_nclose(&state);
    if (search != want || !serversAgree) {
      std::string a, b, c, d;
      for (const auto& x : search) a += x + " ";
      for (const auto& x : want) b += x + " ";
      for (const auto& x : servers) c += x + " ";
      for (const auto& x : ourServers) d += x + " ";
      std::fprintf(stderr, "differs on:\n%s\n-- library: search %s servers %s\n-- ours: search %s servers %s\n",
                   text.c_str(), a.c_str(), c.c_str(), b.c_str(), d.c_str());
      return 3;
    }
  }
  return 0;
}

TEST(ResolverConf, AgreesWithTheCLibrary) {
  if (!q9test::CanMakeNetworkNamespaces()) GTEST_SKIP() << "needs root and mount namespaces";
  EXPECT_EQ(q9test::InNetworkNamespace(CompareWithTheCLibrary, true), 0);
}

}  // namespace

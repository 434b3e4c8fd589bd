// q9probe relay [--adapters FIXTURE] [--static NAME=ADDR]... [--ttl N --limit N --rotation 0|1]
//               [--pattern SERVERS PATTERNS] [--exclude NAMES] [--dynamic RULEHEX]:
// one DNS relay engine in this process until SIGTERM (or SIGINT): the
// adapters of the fixture (else the machine's), the static entries with the
// answer options, the VPN DNS access pattern, the excluded domain names and
// dynamic mapping with a 44-byte mapping rule (as hex), then the relay
// refreshed so it runs whatever it was given. Prints "pattern R", "exclude R"
// and "dynamic R" for those given, "refresh R" and, at the end, "stop R";
// every log line up to the level of "LogLevel" as "log FUNCTION, TEXT".
#include <signal.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DNSRelayProxy.h"
#include "m_filelog.h"
#include "network/network.h"
#include "probe.h"

namespace {

std::mutex g_print;

int PrintLine(const char* line) {
  std::lock_guard<std::mutex> lock(g_print);
  std::printf("log %s\n", q9probe::LogLineAfter(line, 3).c_str());
  std::fflush(stdout);
  return 0;
}

bool Number(const std::string& text, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || !end || *end || v > max) return false;
  *out = v;
  return true;
}

std::u16string Wide(const std::string& s) {
  std::u16string w;
  for (unsigned char c : s) w += static_cast<char16_t>(c);
  return w;
}

bool RuleFromHex(const std::string& hex, FLT_MAPPING_RULE* rule) {
  if (hex.size() != 2 * sizeof *rule) return false;
  auto* out = reinterpret_cast<std::uint8_t*>(rule);
  for (std::size_t i = 0; i < sizeof *rule; ++i) {
    unsigned v = 0;
    if (std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1 || !std::isxdigit(static_cast<unsigned char>(hex[2 * i])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[2 * i + 1])))
      return false;
    out[i] = static_cast<std::uint8_t>(v);
  }
  return true;
}

int Relay(const q9probe::Args& args) {
  const char* usage =
      "usage: relay [--adapters FIXTURE] [--static NAME=ADDR]... [--ttl N --limit N --rotation 0|1] "
      "[--pattern SERVERS PATTERNS] [--exclude NAMES] [--dynamic RULEHEX]";
  std::string fixture;
  std::optional<std::pair<std::u16string, std::u16string>> pattern;
  std::optional<std::u16string> exclude;
  std::optional<FLT_MAPPING_RULE> dynamic;
  std::vector<std::pair<std::u16string, std::u16string>> statics;
  unsigned long ttl = 600, limit = 50, rotation = 1;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) return q9probe::Fail(87, usage);
    const std::string& v = args[++i];
    if (a == "--adapters") {
      fixture = v;
    } else if (a == "--static") {
      std::size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return q9probe::Fail(87, usage);
      statics.emplace_back(Wide(v.substr(0, eq)), Wide(v.substr(eq + 1)));
    } else if (a == "--ttl") {
      if (!Number(v, 600, &ttl)) return q9probe::Fail(87, usage);
    } else if (a == "--limit") {
      if (!Number(v, 50, &limit) || limit < 1) return q9probe::Fail(87, usage);
    } else if (a == "--rotation") {
      if (!Number(v, 1, &rotation)) return q9probe::Fail(87, usage);
    } else if (a == "--pattern") {
      if (i + 1 >= args.size()) return q9probe::Fail(87, usage);
      pattern.emplace(Wide(v), Wide(args[++i]));
    } else if (a == "--exclude") {
      exclude = Wide(v);
    } else if (a == "--dynamic") {
      FLT_MAPPING_RULE rule{};
      if (!RuleFromHex(v, &rule)) return q9probe::Fail(87, "--dynamic: 88 hex digits of a mapping rule");
      dynamic = rule;
    } else {
      return q9probe::Fail(87, usage);
    }
  }
  if (!fixture.empty()) {
    std::string error;
    auto source = q9net::FixtureSource::FromFile(fixture, &error);
    if (!source) return q9probe::Fail(13, "adapters: " + error);
    q9net::SetSystemSource(source);
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  q9probe::ProbeLog log(ReadLogLevelSetting(), PrintLine);
  int rc = 0;
  {
    DNSRelayProxy proxy;
    const char* owner = "q9probe";
    for (const auto& [name, address] : statics) {
      DWORD r = proxy.AddStaticEntry(owner, name.c_str(), address.c_str(), static_cast<std::uint16_t>(ttl),
                                     static_cast<std::uint16_t>(limit), static_cast<std::uint16_t>(rotation));
      if (r != 0) {
        std::lock_guard<std::mutex> lock(g_print);
        std::printf("static %u\n", static_cast<unsigned>(r));
      }
    }
    auto print = [](const char* what, DWORD result) {
      std::lock_guard<std::mutex> lock(g_print);
      std::printf("%s %u\n", what, static_cast<unsigned>(result));
      std::fflush(stdout);
    };
    if (pattern) print("pattern", proxy.SetVPNDNSAccessPattern(owner, pattern->first.c_str(), pattern->second.c_str()));
    if (exclude) print("exclude", proxy.SetExcludedDomainNames(owner, exclude->c_str()));
    if (dynamic) print("dynamic", proxy.EnableDynamicMapping(owner, *dynamic));
    DWORD r = proxy.Refresh();
    {
      std::lock_guard<std::mutex> lock(g_print);
      std::printf("refresh %u\n", static_cast<unsigned>(r));
      std::fflush(stdout);
    }
    if (r != 0) {
      rc = q9probe::Fail(static_cast<long>(r), "the relay did not start");
    } else {
      int signal = 0;
      sigwait(&stop, &signal);
      DWORD s = proxy.Stop();
      std::lock_guard<std::mutex> lock(g_print);
      std::printf("stop %u\n", static_cast<unsigned>(s));
    }
  }
  return rc;
}

}  // namespace

Q9PROBE_COMMAND("relay",
                "[--adapters FIXTURE] [--static NAME=ADDR]... [--ttl N --limit N --rotation 0|1] "
                "[--pattern SERVERS PATTERNS] [--exclude NAMES] [--dynamic RULEHEX]",
                Relay);

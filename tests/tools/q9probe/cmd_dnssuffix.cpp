// q9probe dnssuffix patch SUFFIXES [--nics]: the DNS relay's search-list patch,
// held until SIGTERM (or SIGINT), then restored; q9probe dnssuffix recover:
// the recovery of every backup left behind.
#include <signal.h>

#include <cstdio>
#include <string>

#include "DNSRegistry.h"
#include "m_type_conversion.h"
#include "probe.h"

namespace {

// Warnings and errors, as "log FUNCTION: TEXT".
int PrintLine(const char* line) {
  std::string rest = q9probe::LogLineAfter(line, 3);
  std::printf("log %s\n", rest.c_str());
  std::fflush(stdout);
  return 0;
}

std::u16string Wide(const std::string& s) {
  std::u16string w;
  for (unsigned char c : s) w += static_cast<char16_t>(c);
  return w;
}

int DnsSuffix(const q9probe::Args& args) {
  const char* usage = "usage: dnssuffix patch SUFFIXES [--nics], dnssuffix recover";
  if (args.size() == 1 && args[0] == "recover") {
    q9probe::ProbeLog log(2, PrintLine);
    std::printf("recovered %d\n", RestoreDNSRegistryBackups() ? 1 : 0);
    return 0;
  }
  if (args.size() < 2 || args.size() > 3 || args[0] != "patch" || (args.size() == 3 && args[2] != "--nics"))
    return q9probe::Fail(87, usage);
  // The stop signals wait for sigwait below, from before the patch.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  q9probe::ProbeLog log(2, PrintLine);
  UDNSRegistry registry;
  std::u16string suffixes = Wide(args[1]);
  DWORD r = registry.InsertDNSSuffix(nullptr, suffixes.c_str(), TRUE, args.size() == 3);
  std::printf("patched %u\n", static_cast<unsigned>(r));
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  std::printf("restored %u\n", static_cast<unsigned>(registry.InsertDNSSuffix(nullptr, nullptr, FALSE, FALSE)));
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("dnssuffix", "patch SUFFIXES [--nics] | recover", DnsSuffix);

// q9probe update-decide, route and version: the updater's decisions and the version reader.
#include <cstdio>
#include <map>
#include <string>

#include "probe.h"
#include "zrSmartUpdateEx.h"

namespace {

int UpdateDecide(const q9probe::Args& args) {
  if (args.size() != 2) return q9probe::Fail(87, "usage: update-decide CLSID CODEBASE");
  int decision = USmartUpdateEx::needUpdateIfEnabled(args[0].c_str(), args[1].c_str());
  std::printf("%d\n", decision);
  // The decision is reported only as the printed number; the exit code is 0 for each decision.
  return 0;
}

// The eleven facts in the decision's order, by the names the command takes.
const char* const kFacts[] = {"vista",   "high",      "medium",    "low",     "admin",    "machine-rights",
                              "service", "per-user",  "own-update", "reg-user", "reg-machine"};

int Route(const q9probe::Args& args) {
  // Facts that are not named stay false. Order and repetition of the arguments do not matter:
  // "admin high" and "high admin" both set f[4] and f[1].
  bool f[11] = {};
  for (const std::string& a : args) {
    bool known = false;
    for (int i = 0; i < 11; ++i) {
      if (a == kFacts[i]) {
        f[i] = known = true;
        break;
      }
    }
    // One unknown word ends the command before a route is chosen, so a misspelt fact is not taken
    // for false.
    if (!known) return q9probe::Fail(87, "unknown fact " + a);
  }
  // Both calls below take the flags by position, so kFacts, the bound 11 and the two argument
  // lists must change together.
  InstallScopeMask route =
      USmartUpdateEx::ChooseInstallMode(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10]);
  CString env = EnvironmentToString(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10]);
  std::printf("%s| %s\n", env.GetString(), ScopeMaskToString(route).GetString());
  return 0;
}

int Version(const q9probe::Args& args) {
  if (args.size() != 1) return q9probe::Fail(87, "usage: version FILE");
  DWORD ms = 0, ls = 0;
  DWORD rc = USmartUpdateEx::getVersion(args[0].c_str(), ms, ls);
  if (rc) return q9probe::Fail(rc, "getVersion() failed");
  // Each DWORD packs two 16-bit parts, the high one first: ms 0x00060001 with ls 0x00020003 prints
  // 6.1.2.3.
  std::printf("%u.%u.%u.%u\n", ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF);
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("update-decide", "CLSID CODEBASE",
                UpdateDecide);
Q9PROBE_COMMAND("route",
                "[vista] [high] [medium] [low] [admin] [machine-rights] [service] [per-user] [own-update] "
                "[reg-user] [reg-machine]",
                Route);
Q9PROBE_COMMAND("version", "FILE", Version);

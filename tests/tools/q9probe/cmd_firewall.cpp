// q9probe firewall OP [ARG...]: one operation of the firewall service's client
// (the service, its endpoint and account as the settings name them); prints
// its result in hex ("0x20000000"), AddRule also the rule id.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "DRClient.h"
#include "probe.h"

namespace {

const char* kUsage =
    "usage: firewall Connect | EnableDrosmere | DisableDrosmere | AddRule RULE | DeleteRule RULE | "
    "DeleteRuleByID N | DeleteAllRules | BlockInternetTraffic | AllowInternetTraffic | AllowTrafficToHost HOST | "
    "AllowTrafficToNetwork NETWORK N | SetDNSSuffixes LIST | SetDisconnectedVPNTrafficOption N";

// Reads the whole text as a 32-bit number; base 0 makes "16", "0x10" and "020" the same value. On
// failure *out is left untouched.
bool Number(const std::string& text, DWORD* out) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // An empty text needs its own test, as strtoull leaves end on the terminator there too. The sign
  // test is needed because strtoull negates instead of failing: "-18446744073709551615" would come
  // out as 1. Trailing characters, as in "12x", leave *end non-zero, and an overflow returns the
  // largest value, which the limit rejects.
  if (text.empty() || text[0] == '-' || !end || *end || v > 0xFFFFFFFFull) return false;
  *out = static_cast<DWORD>(v);
  return true;
}

// Looks the operation up in a table, checks the argument count and the numbers, and only then
// creates the client and runs the entry. The exit code is 0 once the operation has run, whatever
// it returned, so callers must read the printed result.
int Firewall(const q9probe::Args& args) {
  if (args.empty()) return q9probe::Fail(87, kUsage);
  using Op = std::function<DWORD(DRClient&, const q9probe::Args&)>;
  struct Entry {
    std::size_t count;  // arguments after the operation
    Op op;
  };
  // The AddRule entry writes this and printId through its reference captures, so both must live as
  // long as the table.
  DWORD ruleId = 0;
  bool printId = false;
  // Each entry gets the full argument list, with the operation's name at index 0, so its own
  // arguments start at a[1].
  const std::map<std::string, Entry> ops{
      {"Connect", {0, [](DRClient& c, const q9probe::Args&) { return c.Connect(); }}},
      {"EnableDrosmere", {0, [](DRClient& c, const q9probe::Args&) { return c.EnableDrosmere(); }}},
      {"DisableDrosmere", {0, [](DRClient& c, const q9probe::Args&) { return c.DisableDrosmere(); }}},
      {"AddRule", {1, [&](DRClient& c, const q9probe::Args& a) {
                     // Set before the call, so the id is printed even when AddRule fails; it is
                     // then 0 unless the call stored something.
                     printId = true;
                     return c.AddRule(a[1].c_str(), &ruleId);
                   }}},
      {"DeleteRule", {1, [](DRClient& c, const q9probe::Args& a) { return c.DeleteRule(a[1].c_str()); }}},
      {"DeleteRuleByID", {1, [](DRClient& c, const q9probe::Args& a) {
                            // Parses again to get the value. Firewall has already rejected a text
                            // that is not a number, so the error branch is only a fallback.
                            DWORD id = 0;
                            return Number(a[1], &id) ? c.DeleteRuleByID(id) : DWORD{ERROR_INVALID_PARAMETER};
                          }}},
      {"DeleteAllRules", {0, [](DRClient& c, const q9probe::Args&) { return c.DeleteAllRules(); }}},
      {"BlockInternetTraffic", {0, [](DRClient& c, const q9probe::Args&) { return c.BlockInternetTraffic(); }}},
      {"AllowInternetTraffic", {0, [](DRClient& c, const q9probe::Args&) { return c.AllowInternetTraffic(); }}},
      {"AllowTrafficToHost",
       {1, [](DRClient& c, const q9probe::Args& a) { return c.AllowTrafficToHost(a[1].c_str()); }}},
      {"AllowTrafficToNetwork", {2, [](DRClient& c, const q9probe::Args& a) {
                                   DWORD v = 0;
                                   return Number(a[2], &v) ? c.AllowTrafficToNetwork(a[1].c_str(), v)
                                                           : DWORD{ERROR_INVALID_PARAMETER};
                                 }}},
      {"SetDNSSuffixes", {1, [](DRClient& c, const q9probe::Args& a) { return c.SetDNSSuffixes(a[1].c_str()); }}},
      {"SetDisconnectedVPNTrafficOption", {1, [](DRClient& c, const q9probe::Args& a) {
                                             DWORD v = 0;
                                             return Number(a[1], &v) ? c.SetDisconnectedVPNTrafficOption(v)
                                                                     : DWORD{ERROR_INVALID_PARAMETER};
                                           }}},
  };
  auto it = ops.find(args[0]);
  // The end test must come first, since it->second may not be read without a match. AddRule, with
  // a count of 1, needs a size of 2.
  if (it == ops.end() || args.size() != it->second.count + 1) return q9probe::Fail(87, kUsage);
  // The numbers must be numbers before anything is asked.
  DWORD unused = 0;
  // args[1] exists because the count has been checked. A bad number thus ends in the usage text
  // and never reaches the client.
  if ((args[0] == "DeleteRuleByID" || args[0] == "SetDisconnectedVPNTrafficOption") && !Number(args[1], &unused))
    return q9probe::Fail(87, kUsage);
  if (args[0] == "AllowTrafficToNetwork" && !Number(args[2], &unused)) return q9probe::Fail(87, kUsage);
  DRClient client;
  DWORD result = it->second.op(client, args);
  if (printId)
    std::printf("0x%08X %u\n", result, ruleId);
  else
    std::printf("0x%08X\n", result);
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("firewall", "OP [ARG...]", Firewall);

// Commands over the browser-launched host: its launch parameters and its trust decision.
#include <cstdio>

#include "InputParams.h"
#include "ServerWhiteList.h"
#include "m_wide.h"
#include "probe.h"

namespace {

// q9probe launch TEXT: the launch parameters in their log form (one pair a
// line), or "failed CODE TEXT" with the check that refused them.
int Launch(const q9probe::Args& args) {
  if (args.size() != 1) return q9probe::Fail(87, "usage: launch TEXT");
  q9::NAContainer::InputParams params(FromUtf8String(args[0]));
  std::printf("%s\n", ToUtf8String(params.toString(u'\n', false)).c_str());
  return 0;
}

// q9probe trust SERVER SID: the key of the session record, then the decision
// taken without asking: "trusted zone", "trusted session" or "not trusted".
int Trust(const q9probe::Args& args) {
  if (args.size() != 2) return q9probe::Fail(87, "usage: trust SERVER SID");
  using q9::security::ServerWhiteList;
  CStringW server = FromUtf8String(args[0]), sid = FromUtf8String(args[1]);
  std::printf("key %s\n", ToUtf8String(ServerWhiteList::sessionTrustKey(server, sid)).c_str());
  if (ServerWhiteList::isInTrustedSitesZone(server))
    std::printf("trusted zone\n");
  else if (ServerWhiteList::isTrustedForSession(server, sid, u"q9session"))
    std::printf("trusted session\n");
  else
    std::printf("not trusted\n");
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("launch", "TEXT", Launch);
Q9PROBE_COMMAND("trust", "SERVER SID", Trust);

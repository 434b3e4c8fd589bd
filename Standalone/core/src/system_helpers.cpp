/*
 * Finds out whether a client adapter is up by listing the network links over rtnetlink, and
 * resolves UTF-16 host names through the system resolver while reporting Winsock-style codes. The
 * WOW64 calls at the end are stubs that do nothing.
 */
#include "system_helpers.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "m_exception.h"
#include "m_log.h"
#include "network/rtnetlink.h"
#include "u_net.h"
#include "win/codepage.h"

namespace {

// The links of this process's network namespace; 0 or the error.
DWORD ListLinks(std::vector<q9net::Link>& links) {
  std::vector<unsigned char> answer;
  DWORD rc = q9net::RouteRequest(RTM_GETLINK, AF_UNSPEC, true, 0, &answer);
  if (rc != 0) return rc;
  q9net::ForEachMessage(answer.data(), answer.size(), [&](std::uint16_t type, const void* p, std::size_t n) {
    q9net::Link link;
    if (type == RTM_NEWLINK && q9net::ReadLink(p, n, &link)) links.push_back(std::move(link));
    return true;
  });
  return 0;
}

}  // namespace

// Matches the link's alias, not its interface name, against the known adapter names. The
// comparison covers just the length of the known name, so an alias with a suffix such as " 2"
// still counts. A failed listing throws, which keeps it apart from a plain "not connected".
bool IsVPNConnected() {
  const char* kWhere = "IsVPNConnected";
  Q9LOG_DETAIL(kWhere, "Checking Q9 VPN connection");
  std::vector<q9net::Link> links;
  if (DWORD rc = ListLinks(links))
    throw UException(static_cast<int>(rc), "IsVPNConnected() - Can not enumerate RAS connection, dwRet = %d",
                     static_cast<int>(rc));
  for (const q9net::Link& link : links) {
    bool ours = false;
    for (const char* adapter : kClientAdapterNames)
      ours = ours || link.alias.compare(0, std::strlen(adapter), adapter) == 0;
    if (ours && link.Up()) {
      Q9LOG_DETAIL(kWhere, SFormat("[NLA] Detected Q9 VPN connection: '%s'", link.name.c_str()));
      return true;
    }
  }
  return false;
}

int getaddrinfoT(const char16_t* host, const char16_t* port, const addrinfo* hints, addrinfo** result) {
  const char* kWhere = "getaddrinfoT";
  int code = 0;
  try {
    std::string narrowHost = WideToUtf8(host);
    if (narrowHost.empty()) throw UException(-1, "Unable to convert host (%s)", narrowHost.c_str());
    std::string narrowPort;
    // A null port is allowed and passed on as null; a port that converts to nothing is an error.
    if (port) {
      narrowPort = WideToUtf8(port);
      if (narrowPort.empty()) throw UException(-1, "Unable to convert port");
    }
    int rc = ::getaddrinfo(narrowHost.c_str(), port ? narrowPort.c_str() : nullptr, hints, result);
    // errno goes along because the resolver's EAI_SYSTEM leaves the real cause there, so no other
    // call may come in between.
    int wsa = q9tunnel::WsaFromResolver(rc, errno);
    SetLastError(static_cast<DWORD>(wsa));
    return wsa;
  }
  Q9_CATCH_BOUNDARY(kWhere, "getaddrinfoT - EXCEPTION", code)
  return code;
}

BOOL DisableWow64FsRedirection(void**) { return 0; }
BOOL RevertWow64FsRedirection(void*) { return 0; }

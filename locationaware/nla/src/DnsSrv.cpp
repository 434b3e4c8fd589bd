#include "DnsSrv.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>
#include <memory>

namespace {
constexpr unsigned kDnsNameError = 9003;
constexpr unsigned kDnsRcodeBase = 9000;
constexpr unsigned kDnsTimeout = 1460;
}  // namespace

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

unsigned QuerySrvRecords(const std::string& name, const std::vector<std::string>& servers, int* srvCount) {
  *srvCount = 0;
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  if (res_ninit(&state) != 0) return kDnsTimeout;
  std::unique_ptr<struct __res_state, void (*)(struct __res_state*)> hold(&state, res_nclose);
  state.nscount = 0;
  for (const std::string& server : servers) {
    if (state.nscount >= MAXNS) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(NAMESERVER_PORT);
    if (inet_pton(AF_INET, server.c_str(), &a.sin_addr) != 1) continue;
    state.nsaddr_list[state.nscount++] = a;
  }
  if (state.nscount == 0) return kDnsTimeout;
  state.retrans = 2;
  state.retry = 2;
  state.options &= ~static_cast<unsigned long>(RES_DNSRCH | RES_DEFNAMES);
  unsigned char query[NS_PACKETSZ];
  unsigned char reply[NS_MAXMSG];
  int q = res_nmkquery(&state, ns_o_query, name.c_str(), ns_c_in, ns_t_srv, nullptr, 0, nullptr, query, sizeof query);
  if (q <= 0) return kDnsRcodeBase + ns_r_formerr;
  int n = res_nsend(&state, query, q, reply, sizeof reply);
  if (n < static_cast<int>(sizeof(HEADER))) return kDnsTimeout;
  const auto* header = reinterpret_cast<const HEADER*>(reply);
  if (header->rcode == ns_r_nxdomain) return kDnsNameError;
  if (header->rcode != ns_r_noerror) return kDnsRcodeBase + header->rcode;
  int srv = CountSrvAnswers(reply, static_cast<std::size_t>(n));
  *srvCount = srv > 0 ? srv : 0;
  return 0;
}

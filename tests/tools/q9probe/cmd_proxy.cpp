// Commands over the proxy chain: a gateway GET through the chain, and the NTLM
// negotiate token.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Uri.h"
#include "m_crypted.h"
#include "m_digest.h"
#include "m_type_conversion.h"
#include "ntlm.h"
#include "probe.h"
#include "u_eventhandler.h"
#include "u_eventhandlerimpl.h"
#include "u_httpheaderlist.h"
#include "u_proxycredentials.h"
#include "u_proxyevents.h"
#include "u_quenmar.h"

namespace {

// The process-wide handler, except that a proxy given on the command line
// answers the chain's proxy question.
class ProbeHandler : public IUEventHandler {
 public:
  // Only the proxy question is answered here, and only when a host was given; each other event
  // goes on to the process-wide handler, whose result is returned unchanged.
  int HandleEvent(UTunnelEvent& event) override {
    if (event.type == EVENT_TYPE_FIND_PROXY_FOR_URL && !proxyHost.empty()) {
      auto& e = q9tunnel::EventRecord<UProxySettingsEvent>(event);
      if (!e.settings->useManualProxy) {  // a question, not an update after a redirection
        e.settings->useManualProxy = 1;
        e.settings->proxyHost = proxyHost.c_str();
        e.settings->proxyPort = proxyPort;
        return 0;
      }
    }
    return GetProcessEventHandler()->HandleEvent(event);
  }
  IUEventHandler2* getEventHandler2() override { return GetProcessEventHandler()->getEventHandler2(); }

  // Empty means no --proxy was given, and HandleEvent then leaves the question to the process-wide
  // handler.
  std::string proxyHost;
  int proxyPort = 0;
};

// Takes line ends and spaces off the end only: "HTTP/1.1 200 OK\r\n" becomes "HTTP/1.1 200 OK", so
// the caller's own newline is the only one printed.
std::string Trimmed(const CString& text) {
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

const char* kGetUsage = "usage: get URL [--proxy HOST:PORT] [--user [DOMAIN\\]USER --password PASSWORD]";

// q9probe get URL [--proxy HOST:PORT] [--user U --password P]: prints the status
// line, then the body; "failed CODE TEXT" with the failure's message.
int Get(const q9probe::Args& args) {
  if (args.empty()) return q9probe::Fail(87, kGetUsage);
  ProbeHandler handler;
  std::string user, password;
  bool haveUser = false, havePassword = false;
  // After the URL the arguments are read as pairs of option and value, hence the step of 2 and the
  // check that a value follows.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return q9probe::Fail(87, kGetUsage);
    const std::string& v = args[i + 1];
    if (args[i] == "--proxy") {
      // The last colon divides host and port, so "[::1]:8080" gives "[::1]" and 8080.
      std::size_t colon = v.rfind(':');
      char* end = nullptr;
      long port = colon == std::string::npos ? -1 : std::strtol(v.c_str() + colon + 1, &end, 10);
      // Without a colon the port is -1 and the test ends there, before end, still null, could be
      // read. A colon in first place means an empty host.
      if (colon == 0 || port < 1 || port > 65535 || !end || *end) return q9probe::Fail(87, "PROXY must be HOST:PORT");
      handler.proxyHost = v.substr(0, colon);
      // The brackets of an IPv6 address only set it off from the port, so "[::1]" is passed on as
      // "::1".
      if (handler.proxyHost.size() > 2 && handler.proxyHost.front() == '[' && handler.proxyHost.back() == ']')
        handler.proxyHost = handler.proxyHost.substr(1, handler.proxyHost.size() - 2);
      handler.proxyPort = static_cast<int>(port);
    } else if (args[i] == "--user") {
      user = v;
      haveUser = true;
    } else if (args[i] == "--password") {
      password = v;
      havePassword = true;
    } else {
      return q9probe::Fail(87, kGetUsage);
    }
  }
  // A user without a password, or the reverse, is refused; an empty value still counts as given.
  if (haveUser != havePassword) return q9probe::Fail(87, kGetUsage);

  int scheme = kSchemeUnknown;
  CString host, path;
  std::uint32_t port = 0;
  // Cleared first, so that a code left by an earlier call is not reported as the reason of this
  // failure; if the split sets none, 87 is used.
  SetLastError(0);
  if (!ParseURL_WININET(CString(args[0].c_str()), scheme, host, path, port, false)) {
    DWORD e = GetLastError();
    return q9probe::Fail(e ? static_cast<long>(e) : 87, "the URL cannot be split");
  }
  if (scheme != kSchemeHttp && scheme != kSchemeHttps) return q9probe::Fail(87, "URL must be an http or https address");
  // The request path must start with a slash: an empty one becomes "/", and "?a=1" becomes
  // "/?a=1".
  if (path.IsEmpty() || path[0] != '/') path = "/" + path;

  // No dialog can be shown here; the credentials given are the configured ones.
  UEventHandlerImpl& process = GetProcessEventHandlerImpl();
  process.mEventHandlerSetWindowHandle(UEventHandlerImpl::kSilentOwner);
  if (haveUser) {
    std::string domain;
    std::size_t slash = user.find('\\');
    // The first backslash divides the two: CORP\alice gives domain CORP and user alice. Without
    // one the domain stays empty and the whole text is the user.
    if (slash != std::string::npos) {
      domain = user.substr(0, slash);
      user = user.substr(slash + 1);
    }
    CString p(password.c_str());
    // The order matters: password is wiped once p holds its text, p is encrypted in place before
    // the credentials are set, and p is wiped after that call has used it.
    q9ntlm::Wipe(password);
    UCryptedString::EncryptString(p);
    uEventHandlerSetProxyCredentials(user.c_str(), domain.c_str(), p);
    WipeString(p);
  }

  // The plain HTTP flag is added for http addresses alone; https goes without it.
  std::uint32_t flags = Q9_REQUEST_NO_SESSION | (scheme == kSchemeHttp ? static_cast<std::uint32_t>(Q9_REQUEST_PLAIN_HTTP) : 0u);
  UHttpHeaderList headers;
  std::uint16_t p16 = UINT32ToUINT16(port);
  // The local handler goes along with the request, which is how the --proxy value reaches the
  // chain. The call also takes the header list, so the status line is read from it only
  // afterwards.
  CString body = UQuenmar::doGetRequest(host, p16, scheme, nullptr, path, flags, 5, headers, &handler);
  std::printf("%s\n%s", Trimmed(headers.getStatusLine()).c_str(), body.GetString());
  std::fflush(stdout);
  return 0;
}

// q9probe ntlm-negotiate: the Base64 form of the negotiate message.
int NtlmNegotiate(const q9probe::Args& args) {
  if (!args.empty()) return q9probe::Fail(87, "usage: ntlm-negotiate");
  q9ntlm::Bytes msg = q9ntlm::NegotiateMessage();
  CString text;
  // The message is binary, so its length is passed along and the printed form is Base64.
  Base64Encode(msg.data(), static_cast<int>(msg.size()), text);
  std::printf("%s\n", text.GetString());
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("get", "URL [--proxy HOST:PORT] [--user [DOMAIN\\]USER --password PASSWORD]", Get);
Q9PROBE_COMMAND("ntlm-negotiate", "", NtlmNegotiate);

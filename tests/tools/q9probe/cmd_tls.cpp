// Commands of the TLS channel, the URL zones and the process checks.
//   q9probe tls HOST PORT [--sni NAME] [--silent]
//   q9probe zone URL
//   q9probe expr EXPRESSION
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ProcessCheck.h"
#include "UrlZone.h"
#include "dlg/wx.h"
#include "m_dlg.h"
#include "probe.h"
#include "u_certdecisions.h"
#include "u_eventhandlerimpl.h"
#include "u_socket.h"
#include "u_socketchannel.h"
#include "u_sslsocket.h"

namespace {

std::string Trimmed(const CString& text) {
  std::string s = text.GetString();
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Opens socket and TLS channels through the process event handler and prints
// each "TunnelTransportSecurity*" property, then "ok".
int Tls(const q9probe::Args& args) {
  const char* usage = "usage: tls HOST PORT [--sni NAME] [--silent]";
  if (args.size() < 2) return q9probe::Fail(87, usage);
  std::string sni;
  bool silent = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--silent") {
      silent = true;
    } else if (args[i] == "--sni" && i + 1 < args.size()) {
      sni = args[++i];
    } else {
      return q9probe::Fail(87, usage);
    }
  }
  char* end = nullptr;
  long port = std::strtol(args[1].c_str(), &end, 10);
  if (!end || *end || port < 1 || port > 65535) return q9probe::Fail(87, "PORT must be a number from 1 to 65535");

  UEventHandlerImpl& handler = GetProcessEventHandlerImpl();
  UInitResourcesEvent resources(LibraryInstance(), LibraryInstance());
  handler.HandleEvent(resources);
  if (silent) {
    USetWindowHandleEvent owner(UEventHandlerImpl::kSilentOwner);
    handler.HandleEvent(owner);
  } else {
    q9dlg::UseWxWidgets();
  }

  USocketEx socket;
  USocketChannel channel(&socket);
  USSLSocket tls(&channel);
  UPropertyList list;
  list.setValue("TunnelHost", args[0].c_str());
  list.setValue("TunnelPort", args[1].c_str());
  if (!sni.empty()) list.setValue("ServerName", sni.c_str());
  tls.setProperties(list);
  if (tls.Open() != 0) return q9probe::Fail(tls.getLastError(), Trimmed(tls.getLastErrorText()));

  UPropertyList props;
  tls.getProperties(props);
  for (int i = 0; i < props.getCount(); ++i) {
    CString name = props.getName(i);
    if (std::strncmp(name.GetString(), "TunnelTransportSecurity", 23) == 0)
      std::printf("%s: %s\n", name.GetString(), props.getValue(i).GetString());
  }
  std::printf("ok\n");
  tls.Shutdown(2);
  return 0;
}

// The zone of a URL (0 Local Machine ... 4 Restricted Sites).
int Zone(const q9probe::Args& args) {
  if (args.size() != 1) return q9probe::Fail(87, "usage: zone URL");
  for (DWORD zone = 0; zone <= 4; ++zone)
    if (isURLInZone(args[0].c_str(), zone)) {
      std::printf("%u\n", static_cast<unsigned>(zone));
      return 0;
    }
  return q9probe::Fail(-1, "no zone");
}

// The process-check result (1 true, 0 false, -1 not answerable) and its trace.
int Expr(const q9probe::Args& args) {
  if (args.size() != 1) return q9probe::Fail(87, "usage: expr EXPRESSION");
  CProcessCheck check;
  char* trace = nullptr;
  int result = check.CheckExpression(args[0].c_str(), &trace);
  std::printf("%d\n", result);
  if (trace) std::printf("%s\n", trace);
  std::free(trace);
  return result < 0 ? 1 : 0;
}

}  // namespace

Q9PROBE_COMMAND("tls", "HOST PORT [--sni NAME] [--silent]", Tls);
Q9PROBE_COMMAND("zone", "URL", Zone);
Q9PROBE_COMMAND("expr", "EXPRESSION", Expr);

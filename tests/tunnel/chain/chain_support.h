// Helpers of the proxy channel, chain and gateway request tests: an event
// handler that answers credential requests from the test's settings, and a
// socket channel with a proxy channel over it.
#pragma once

#include <string>
#include <vector>

#include "m_crypted.h"
#include "u_eventhandler.h"
#include "u_proxyevents.h"
#include "u_proxychannel.h"
#include "u_socket.h"
#include "u_socketchannel.h"

struct CredentialRequest {
  std::string targetHost, realm, proxyHost, scheme;
};

// An event 5 as it arrived: the URL and the record's proxy choice at that moment.
struct ProxyQuery {
  std::string url;
  bool manual;
  std::string host;
  int port;
};

// Answers event 6 with the configured credentials (password protected) or the
// configured refusal; every other event gets "no handler" (3).
class TestEventHandler : public IUEventHandler {
 public:
  int HandleEvent(UTunnelEvent& event) override {
    if (event.type == EVENT_TYPE_FIND_PROXY_FOR_URL) {
      auto& e = q9tunnel::EventRecord<UProxySettingsEvent>(event);
      queries.push_back({e.url ? e.url : "", e.settings->useManualProxy != 0, e.settings->proxyHost.str(),
                         e.settings->proxyPort});
      if (findAnswer == 0 && !proxyHost.empty()) {
        e.settings->useManualProxy = 1;
        e.settings->proxyHost = proxyHost.c_str();
        e.settings->proxyPort = proxyPort;
      }
      return findAnswer;
    }
    // Certificates are judged by the process handler, as for every channel.
    if (event.type == EVENT_TYPE_VERIFY_SSL_CERT || event.type == EVENT_TYPE_SELECT_CLIENT_CERT)
      return GetProcessEventHandler()->HandleEvent(event);
    if (event.type != EVENT_TYPE_REQUEST_PROXY_CREDENTIALS) return 3;
    ProxyCredInfo* info = q9tunnel::EventRecord<UProxyCredentialsEvent>(event).info;
    requests.push_back({info->targetHost ? info->targetHost : "", info->realm ? info->realm : "",
                        info->proxyHost ? info->proxyHost : "", info->scheme ? info->scheme : ""});
    if (answer != 0) return answer;
    *info->user = user.c_str();
    *info->domain = domain.c_str();
    *info->password = password.c_str();
    UCryptedString::EncryptString(*info->password);
    return 0;
  }
  IUEventHandler2* getEventHandler2() override { return nullptr; }

  std::string user = "alice", domain, password = "s3cret";
  int answer = 0;
  std::vector<CredentialRequest> requests;
  // Event 5: the answer and the proxy it names.
  int findAnswer = 3;
  std::string proxyHost;
  int proxyPort = 0;
  std::vector<ProxyQuery> queries;
};

// A socket channel to the proxy with a proxy channel over it, configured for a target.
struct ProxyStack {
  ProxyStack(IUEventHandler* handler, int proxyPort, const std::string& targetHost, int targetPort,
             const std::string& targetUrl = "")
      : socketChannel(&socket), proxy(&socketChannel) {
    proxy.setEventHandler(handler);
    UPropertyList list;
    list.setValue("TunnelHost", targetHost.c_str());
    list.setIntValue("TunnelPort", targetPort);
    list.setValue("ProxyHost", "127.0.0.1");
    list.setIntValue("ProxyPort", proxyPort);
    if (!targetUrl.empty()) list.setValue("TargetURL", targetUrl.c_str());
    proxy.setProperties(list);
  }
  ~ProxyStack() { proxy.Close(); }

  // Sends a request through the open tunnel and reads the answer until the peer closes.
  std::string Exchange(const std::string& request) {
    proxy.Write(request.data(), 0, static_cast<int>(request.size()));
    std::string answer;
    char buf[4096];
    for (int idle = 0; idle < 100;) {
      int a = proxy.isAvailable(100);
      if (a == 0) {
        ++idle;
        continue;
      }
      int n = proxy.Read(buf, sizeof buf);
      if (n < 0) break;
      if (n == 0) {
        ++idle;
        continue;
      }
      answer.append(buf, static_cast<std::size_t>(n));
    }
    return answer;
  }

  USocketEx socket;
  USocketChannel socketChannel;
  UProxyChannel proxy;
};

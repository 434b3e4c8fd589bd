// Starts the simulated gateway (gateway.py) for a test, talks to its test-only
// routes and stops it. Every gateway started here listens on loopback only, is
// bounded in time by its own lifetime and is stopped by the destructor.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace q9gw {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::string, std::string> cookies;
  std::string body;
  bool tls = false;
  std::string sni;
  std::string clientCert;  // the common name of the client certificate presented; empty for none
  std::string raw;  // the request line and header lines as they arrived

  // The raw header lines (without CR LF) that start with the name and a colon (ASCII case ignored).
  std::vector<std::string> rawHeaderLines(const std::string& name) const;

  // The first header of that name (ASCII case ignored); empty when absent.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

class GatewayProcess {
 public:
  // Starts the gateway; throws std::runtime_error when it does not come up in 20 s.
  // lifetimeSeconds bounds the process even when a test dies without stopping it.
  // host: the loopback address it listens on, "127.0.0.1" or "::1"; with
  // TestNamespace an IPv4 address of a network namespace the test made (the
  // caller starts it there), which its certificate then names.
  // clientCa: a PEM file of the issuers whose client certificates the TLS
  // port asks for (a client may present none); empty: it asks for none.
  enum class Listening { Loopback, TestNamespace };
  explicit GatewayProcess(int lifetimeSeconds = 300, const std::string& host = "127.0.0.1",
                          const std::string& clientCa = "", Listening listening = Listening::Loopback);
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  int httpsPort() const { return https_port_; }
  int httpPort() const { return http_port_; }
  const std::string& caFile() const { return ca_; }
  const std::string& folder() const { return dir_; }

  // POST /CONFIGURE with a JSON scenario; throws std::runtime_error unless the gateway answers 200.
  void configure(const std::string& scenarioJson);
  void reset();
  std::vector<RecordedRequest> recorded();
  // POST /RELEASE: the answers held by that name go.
  void release(const std::string& hold);

  // Stops the gateway (SIGTERM, then SIGKILL after 5 s); safe to call twice.
  void stop();

 private:
  std::string control(const std::string& method, const std::string& path, const std::string& body, int* status);

  pid_t pid_ = -1;
  std::string host_;
  std::string dir_;
  std::string ca_;
  int https_port_ = 0;
  int http_port_ = 0;
};

// One HTTP/1.0 exchange with a loopback port over plain TCP; returns the whole answer.
std::string PlainHttpExchange(int port, const std::string& request, int timeoutMs = 10000);
// The same toward a loopback address given as text ("127.0.0.1" or "::1").
std::string PlainHttpExchange(const std::string& host, int port, const std::string& request, int timeoutMs = 10000);

}  // namespace q9gw

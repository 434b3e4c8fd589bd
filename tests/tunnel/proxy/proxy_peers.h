// Real proxies on loopback for tests: squid (Basic with basic_ncsa_auth, NTLM
// with ntlm_fake_auth), tinyproxy without authentication, and a scripted proxy
// for the answers real proxies do not give on demand. Each one is bounded in
// time and stopped by its destructor.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "../../support/temp_dir.h"

namespace q9peers {

// A child program; the destructor ends it (SIGTERM, then SIGKILL after 5 s).
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Starts the program with its arguments, output to logFile; throws std::runtime_error.
  void start(const std::vector<std::string>& argv, const std::string& logFile);
  void stop();
  bool running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

using q9test::TempDir;

int FreeLoopbackPort();
// True once something accepts connections on the loopback port.
bool WaitForPort(int port, int timeoutMs);
std::string ReadFile(const std::string& path);

struct SquidOptions {
  std::map<std::string, std::string> basicUsers;  // user -> password; empty: no Basic
  std::string basicRealm = "corp";
  bool ntlm = false;                               // ntlm_fake_auth: any credentials pass the handshake
};

class Squid {
 public:
  explicit Squid(const SquidOptions& options);
  int port() const { return port_; }
  std::string accessLog() const;

 private:
  TempDir dir_;
  int port_ = 0;
  ChildProcess process_;
};

class TinyProxy {
 public:
  TinyProxy();
  int port() const { return port_; }

 private:
  TempDir dir_;
  int port_ = 0;
  ChildProcess process_;
};

struct ProxyRequest {
  std::string line;  // "CONNECT host:port HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(const std::string& name) const;  // first match, ASCII case ignored; value trimmed
  bool hasHeader(const std::string& name) const;
};

// scripted_proxy.py with a JSON list of answers (see the script).
class ScriptedProxy {
 public:
  explicit ScriptedProxy(const std::string& answersJson);
  int port() const { return port_; }
  std::vector<ProxyRequest> requests() const;

 private:
  TempDir dir_;
  int port_ = 0;
  ChildProcess process_;
};

}  // namespace q9peers

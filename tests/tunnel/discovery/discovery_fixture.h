// Loopback peers of the proxy discovery tests: a server for auto-configuration
// scripts, one live proxy (tinyproxy) and one dead port, and a system-settings
// source of the test's own. Settings and cookies stay in private folders.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "free_port.h"
#include "peer_process.h"
#include "proxy_peers.h"
#include "u_systemproxy.h"

class FakeSystemProxy : public ISystemProxySource {
 public:
  bool Query(SystemProxySettings* s) override {
    ++queries;
    *s = settings;
    return readable;
  }
  DWORD DetectAutoProxyUrl(CString* url) override {
    ++detections;
    if (detected.IsEmpty()) return 12007;
    *url = detected;
    return 0;
  }
  SystemProxySettings settings;
  bool readable = true;
  CString detected;
  int queries = 0, detections = 0;
};

class DiscoveryPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static q9test::TempDir sandbox;
    setenv("Q9_REGISTRY_ROOT", (sandbox / "registry").c_str(), 1);
    setenv("Q9_COOKIE_FILE", (sandbox / "cookies.txt").c_str(), 1);
    tiny_ = new q9peers::TinyProxy();
    dead_ = new q9test::RefusingPort();
  }
  static void TearDownTestSuite() {
    delete tiny_;
    tiny_ = nullptr;
    delete dead_;
    dead_ = nullptr;
  }
  void SetUp() override {
    previous_ = SetSystemProxySource(&system);
    ASSERT_TRUE(server_.Start({"python3", Q9_PAC_SERVER, "--root", root_.path(), "--log", root_ / "requests.log"}));
  }
  void TearDown() override { SetSystemProxySource(previous_); }

  void WriteScript(const std::string& name, const std::string& text) { std::ofstream(root_ / name) << text; }
  std::string ScriptUrl(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/" + name;
  }
  int Requests(const std::string& name) const {
    std::ifstream in(root_ / "requests.log");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line == "/" + name;
    return n;
  }
  static std::string Live() { return "127.0.0.1:" + std::to_string(tiny_->port()); }
  static std::string Dead() { return "127.0.0.1:" + std::to_string(dead_->port()); }

  FakeSystemProxy system;
  q9test::TempDir root_;
  q9test::Peer server_;
  static q9peers::TinyProxy* tiny_;
  static q9test::RefusingPort* dead_;

 private:
  ISystemProxySource* previous_ = nullptr;
};
inline q9peers::TinyProxy* DiscoveryPeers::tiny_ = nullptr;
inline q9test::RefusingPort* DiscoveryPeers::dead_ = nullptr;

inline bool Logged(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Runs a body in a child process, bounded in time, so that a lookup that never
// ends fails its test instead of holding the run. The child's exit code is the
// body's answer (0: passed); 98 when it ran out of time, 99 when it died.
inline int InChildProcess(const std::function<int()>& body, unsigned seconds = 30) {
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) return 99;
  if (child == 0) {
    ::alarm(seconds);
    int rc = 97;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? 98 : 99;
}

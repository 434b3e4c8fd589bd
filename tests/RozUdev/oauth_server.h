// The OAuth logon tests' authorization server: oauth2-mock-server under node
// on loopback (tests/oauth2/mock_as.js, plain or over TLS with the simulated
// gateway's certificate), installed once per build tree, and the scripted
// browser as the desktop's URL opener.
#pragma once

#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gateway_process.h"
#include "peer_process.h"

namespace q9oauthtest {

// The folder holding node_modules/oauth2-mock-server; one install shared with
// the OAuth client's own tests, so the registry is asked once.
inline std::string ServerModules() {
  const char* b = getenv("Q9_BUILD_DIR");
  const std::string modules = std::string(b ? b : ".") + "/oauth2-mock-server";
  std::filesystem::create_directories(modules);
  int fd = open((modules + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  flock(fd, LOCK_EX);
  if (!std::filesystem::exists(modules + "/node_modules/oauth2-mock-server/package.json"))
    q9test::Run({"npm", "install", "--prefix", modules, "--no-audit", "--no-fund", "--loglevel=error",
                 "oauth2-mock-server@7"});
  close(fd);
  return modules;
}

inline bool ServerInstalled(const std::string& modules) {
  return std::filesystem::exists(modules + "/node_modules/oauth2-mock-server/package.json");
}

// Starts the server (its requests logged to logFile); over TLS with the
// certificate and key in certDir when it is given. Answers the issuer
// address, empty when the server did not start.
inline std::string StartServer(q9test::Peer& server, const std::string& modules, const std::string& logFile,
                               const std::string& certDir = {}) {
  std::vector<std::string> argv{"node", q9test::SourceDir() + "/tests/oauth2/mock_as.js", modules + "/node_modules",
                                logFile};
  if (!certDir.empty()) argv.insert(argv.end(), {certDir + "/server.pem", certDir + "/server.key"});
  if (!server.Start(argv)) return {};
  return std::string(certDir.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(server.Port());
}

// A gateway scenario whose pre-configuration names the server's authorization
// and token endpoints (no discovery address) for client "q9-client".
inline std::string ProfileNamingEndpoints(const std::string& issuer) {
  const std::string profile =
      "<?xml version=\\\"1.0\\\" encoding=\\\"utf-8\\\"?>\\n<PROFILE VERSION=\\\"2.0\\\">\\n"
      "<SESSION LIMITED=\\\"YES\\\"><SAVEONEXIT>YES</SAVEONEXIT></SESSION>\\n<AUTH><OAUTH2>"
      "<CLIENT_ID>q9-client</CLIENT_ID><SCOPES>openid</SCOPES>"
      "<AUTHORIZATION_ENDPOINT>" + issuer + "/authorize</AUTHORIZATION_ENDPOINT>"
      "<TOKEN_ENDPOINT>" + issuer + "/token</TOKEN_ENDPOINT></OAUTH2></AUTH>\\n</PROFILE>\\n";
  return R"({"routes": {"GET /pre/config.php": [{"body": ")" + profile + R"("}]}})";
}

// The gateway's token request carried the flow's token (the server's signed
// one), and the flow asked the server's authorization endpoint of the profile
// without discovery (its requests are logged to asLogFile).
inline void ExpectTokenOfTheProfilesEndpoints(const std::vector<q9gw::RecordedRequest>& rec,
                                              const std::string& asLogFile) {
  const auto token = std::find_if(rec.begin(), rec.end(), [](const q9gw::RecordedRequest& r) {
    return r.target.find("get_token=") != std::string::npos;
  });
  ASSERT_NE(token, rec.end());
  EXPECT_EQ(token->header("Authorization").rfind("Bearer ey", 0), 0u) << token->header("Authorization");
  std::ifstream in(asLogFile);
  const std::string as((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(as.find("\"/authorize?"), std::string::npos) << as;
  EXPECT_EQ(as.find("openid-configuration"), std::string::npos) << as;
}

// The scripted browser (tests/oauth2/browser.sh) as xdg-open, first on PATH
// while the object lives.
class ScriptedOpener {
 public:
  explicit ScriptedOpener(const std::string& dir) : bin_(dir + "/bin") {
    path_ = getenv("PATH") ? getenv("PATH") : "";
    std::filesystem::create_directories(bin_);
    Use(q9test::SourceDir() + "/tests/oauth2/browser.sh");
    setenv("PATH", (bin_ + ":" + path_).c_str(), 1);
  }
  ~ScriptedOpener() { setenv("PATH", path_.c_str(), 1); }
  ScriptedOpener(const ScriptedOpener&) = delete;
  ScriptedOpener& operator=(const ScriptedOpener&) = delete;

  // Another program as the opener.
  void Use(const std::string& program) {
    std::filesystem::remove(bin_ + "/xdg-open");
    std::filesystem::create_symlink(program, bin_ + "/xdg-open");
  }
  std::string Folder() const { return bin_; }

 private:
  std::string bin_, path_;
};

}  // namespace q9oauthtest

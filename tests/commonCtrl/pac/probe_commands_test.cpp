// The q9probe commands of proxy auto-configuration and the URL connector:
// pac, fnmatch, fetch (a local file) and findproxy (the environment's proxy).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "probe_run.h"

namespace {

// q9probe with the environment prefix and the arguments; its standard output.
std::string Probe(const std::string& env, const std::vector<std::string>& args, int* rc) {
  return q9test::RunProbe(args, rc, env, "2>/dev/null");
}

class ProbeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/q9probepac.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Private settings, no proxy from the outside environment.
    env_ = "env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u no_proxy -u NO_PROXY Q9_REGISTRY_ROOT=" +
           q9test::ShellQuote(dir_ + "/registry") + " Q9_COOKIE_FILE=" + q9test::ShellQuote(dir_ + "/cookies.txt");
  }
  void TearDown() override { std::system(("rm -rf " + q9test::ShellQuote(dir_)).c_str()); }
  std::string dir_, env_;
};

TEST_F(ProbeCommands, PacAndFnmatch) {
  std::string script = dir_ + "/proxy.pac";
  std::ofstream(script) << "function FindProxyForURL(url, host) {\n"
                           "  return shExpMatch(host, '*.corp.test') ? 'DIRECT' : 'PROXY p.test:3128; DIRECT';\n}\n";
  std::ofstream(dir_ + "/bad.pac") << "function FindProxyForURL(url, host) { return 42; }";
  const struct {
    std::vector<std::string> args;
    std::string out;
    int rc;
  } cases[] = {
      {{"pac", script, "http://a.corp.test/", "a.corp.test"}, "DIRECT\n", 0},
      {{"pac", script, "http://www.example.test/", "www.example.test"}, "PROXY p.test:3128; DIRECT\n", 0},
      {{"pac", dir_ + "/bad.pac", "http://x/", "x"}, "failed -1 Proxy not found\n", 1},
      {{"pac", dir_ + "/none.pac", "http://x/", "x"}, "failed 2 cannot read " + dir_ + "/none.pac\n", 1},
      {{"fnmatch", "[A-C]x", "bX", "16"}, "0\n", 0},
      {{"fnmatch", "[A-C]x", "bX", "0"}, "1\n", 0},
      {{"fnmatch", "a*", "a/b", "2"}, "1\n", 0},
      {{"fnmatch", "a*", "a/b", "0x0a"}, "0\n", 0},
      {{"fnmatch", "a*", "a"}, "failed 87 usage: fnmatch PATTERN TEXT FLAGS\n", 1},
  };
  for (const auto& c : cases) {
    int rc = -1;
    EXPECT_EQ(Probe(env_, c.args, &rc), c.out) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(rc, c.rc) << c.args[0] << " " << c.args[1];
  }
}

TEST_F(ProbeCommands, FetchALocalFile) {
  std::ofstream(dir_ + "/source.txt") << std::string(3000, 'q');
  int rc = -1;
  EXPECT_EQ(Probe(env_, {"fetch", dir_ + "/source.txt", dir_ + "/copy.txt"}, &rc), "0 3000\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Probe(env_, {"fetch", dir_ + "/none.txt", dir_ + "/copy2.txt"}, &rc),
            "-1 0\nfailed 87 download failed\n");
  EXPECT_EQ(rc, 1);
}

TEST_F(ProbeCommands, FindproxyFromTheEnvironment) {
  int rc = -1;
  EXPECT_EQ(Probe(env_, {"findproxy", "https://gw.example.test/"}, &rc), "DIRECT\n");
  std::string proxied = env_ + " https_proxy=http://user:secret@proxy.corp.test:3128/ no_proxy=.example.test,localhost";
  EXPECT_EQ(Probe(proxied, {"findproxy", "https://gw.other.test/"}, &rc), "proxy.corp.test:3128\n");
  EXPECT_EQ(Probe(proxied, {"findproxy", "https://gw.example.test/x"}, &rc), "DIRECT\n");
  EXPECT_EQ(Probe(proxied, {"findproxy", "https://example.test/"}, &rc), "DIRECT\n");
  EXPECT_EQ(rc, 0);
}

}  // namespace

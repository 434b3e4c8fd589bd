// The system's proxy settings on Linux: the environment first, then the
// desktop's settings (a gsettings of the test's own on PATH). Automatic
// detection is never reached here, so no outside name is looked up.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "peer_process.h"
#include "u_systemproxy.h"

namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(SystemProxy, ProxyUrlsAndNoProxyLists) {
  const Case urls[] = {{"http://proxy.test:3128", "proxy.test:3128"},
                       {"http://user:se:cret@proxy.test:8080/", "proxy.test:8080"},
                       {"proxy.test:81", "proxy.test:81"},
                       {"http://proxy.test", "proxy.test:1080"},
                       {"http://[::1]:3128", "[::1]:3128"},
                       {"http://[::1]", "[::1]:1080"},
                       {"", ""}};
  for (const Case& c : urls) EXPECT_STREQ(q9proxy::HostPortFromProxyUrl(c.input), c.expected) << c.input;
  const Case lists[] = {{"example.test", "example.test;*.example.test"},
                        {".corp.test, localhost", "corp.test;*.corp.test;localhost;*.localhost"},
                        {"*", "*"},
                        {"", ""}};
  for (const Case& c : lists) EXPECT_STREQ(q9proxy::BypassFromNoProxy(c.input), c.expected) << c.input;
}

class SystemProxyEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(v);
    const char* path = std::getenv("PATH");
    path_ = path ? path : "";
    setenv("PATH", (bin_.path() + ":" + path_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", path_.c_str(), 1); }
  // A gsettings that answers from a table of "schema key" lines.
  void Desktop(const std::string& table) {
    std::string script = bin_ / "gsettings";
    std::ofstream(script) << "#!/bin/sh\ncase \"$2 $3\" in\n" << table << "*) exit 1;;\nesac\n";
    chmod(script.c_str(), 0755);
  }
  q9test::TempDir bin_;
  std::string path_;
};

TEST_F(SystemProxyEnvironment, NothingConfiguredIsDirect) {
  SystemProxySettings s;
  ASSERT_TRUE(GetSystemProxySource().Query(&s));
  EXPECT_EQ(s.flags, PROXY_TYPE_DIRECT);
}

TEST_F(SystemProxyEnvironment, EnvironmentComesFirst) {
  Desktop("'org.gnome.system.proxy mode') echo \"'auto'\";;\n");
  setenv("http_proxy", "http://plain.test:80", 1);
  setenv("https_proxy", "http://secure.test:8443", 1);
  setenv("no_proxy", ".corp.test", 1);
  SystemProxySettings s;
  ASSERT_TRUE(GetSystemProxySource().Query(&s));
  EXPECT_EQ(s.flags, PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY);
  EXPECT_STREQ(s.proxyServer, "http=plain.test:80 https=secure.test:8443");
  EXPECT_STREQ(s.proxyBypass, "corp.test;*.corp.test");

  unsetenv("http_proxy");
  ASSERT_TRUE(GetSystemProxySource().Query(&s));
  EXPECT_STREQ(s.proxyServer, "secure.test:8443");
}

TEST_F(SystemProxyEnvironment, DesktopManualAndAutoConfiguration) {
  Desktop(
      "'org.gnome.system.proxy mode') echo \"'manual'\";;\n"
      "'org.gnome.system.proxy.http host') echo \"'plain.test'\";;\n"
      "'org.gnome.system.proxy.http port') echo 3128;;\n"
      "'org.gnome.system.proxy.https host') echo \"'secure.test'\";;\n"
      "'org.gnome.system.proxy.https port') echo 8443;;\n"
      "'org.gnome.system.proxy ignore-hosts') echo \"['localhost', '*.corp.test']\";;\n");
  SystemProxySettings s;
  ASSERT_TRUE(GetSystemProxySource().Query(&s));
  EXPECT_TRUE(s.flags & PROXY_TYPE_PROXY);
  EXPECT_STREQ(s.proxyServer, "http=plain.test:3128 https=secure.test:8443");
  EXPECT_STREQ(s.proxyBypass, "localhost;*.corp.test");

  Desktop(
      "'org.gnome.system.proxy mode') echo \"'auto'\";;\n"
      "'org.gnome.system.proxy autoconfig-url') echo \"'http://pac.corp.test/proxy.pac'\";;\n");
  ASSERT_TRUE(GetSystemProxySource().Query(&s));
  EXPECT_EQ(s.flags, PROXY_TYPE_DIRECT | PROXY_TYPE_AUTO_PROXY_URL);
  EXPECT_STREQ(s.autoConfigUrl, "http://pac.corp.test/proxy.pac");

  Desktop("'org.gnome.system.proxy mode') echo \"'none'\";;\n");
  ASSERT_TRUE(GetSystemProxySource().Query(&s));
  EXPECT_EQ(s.flags, PROXY_TYPE_DIRECT);
}

}  // namespace

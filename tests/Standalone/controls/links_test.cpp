// Following links: the address reaches xdg-open as one argument; the ".htm"
// command of the registry layer's classes is the fallback; "APP:" sends a
// registered command. A stand-in xdg-open on PATH records its argv.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <chrono>
#include <string>

#include "ctl_links.h"
#include "registry/registry.h"
#include "temp_dir.h"
#include "wait_until.h"

using namespace q9ctl;

namespace {

class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    bin_ = dir_ / "bin";
    mkdir(bin_.c_str(), 0700);
    mkdir((dir_ / "reg").c_str(), 0700);
    setenv("Q9_REGISTRY_ROOT", (dir_ / "reg").c_str(), 1);
    setenv("PATH", bin_.c_str(), 1);
    opener_ = dir_ / "my opener";
    mkdir(opener_.c_str(), 0700);
    WriteScript(opener_ + "/open.sh", dir_ / "fallback.log", 0);
  }
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }

  // A program that writes its arguments, one a line, to a log and exits with a code.
  static void WriteScript(const std::string& path, const std::string& log, int code) {
    std::ofstream f(path);
    f << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << log << "'\nexit " << code << "\n";
    f.close();
    chmod(path.c_str(), 0700);
  }
  void StandInOpener(int code) { WriteScript(bin_ + "/xdg-open", dir_ / "xdg.log", code); }
  // Commands are started and left to run: their logs are awaited.
  std::string Await(const std::string& name, const std::string& expected) {
    q9test::WaitUntil([&] { return Read(name) == expected; }, std::chrono::seconds(30));
    return Read(name);
  }
  // Follows a link that the stand-in opener fails. Its failure is seen only
  // when it ends within the opener's wait; one that a loaded machine keeps
  // longer is taken as started, as it should be, and the link is followed again.
  bool GotoURLPastAFailingOpener(const std::string& address) {
    for (int i = 0; i < 5; ++i) {
      std::remove((dir_ / "xdg.log").c_str());
      std::remove((dir_ / "fallback.log").c_str());
      const auto start = std::chrono::steady_clock::now();
      const bool followed = GotoURL(address, {});
      if (std::chrono::steady_clock::now() - start < kOpenerWait) return followed;
    }
    ADD_FAILURE() << "the stand-in opener never ended within " << kOpenerWait.count() << " ms";
    return false;
  }
  std::string Read(const std::string& name) {
    std::ifstream f(dir_ / name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  void RegisterHtmCommand(const std::string& command) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Classes\\.htm", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    const char cls[] = "q9test.htmlfile";
    RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(cls), sizeof(cls));
    RegCloseKey(k);
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Classes\\q9test.htmlfile\\shell\\open\\command", 0, nullptr, 0,
                              KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>(command.size() + 1));
    RegCloseKey(k);
  }

  q9test::TempDir dir_;
  std::string oldPath_, bin_, opener_;
};

TEST_F(LinksTest, AnAddressIsOneArgumentOfXdgOpen) {
  StandInOpener(0);
  const std::string address = "https://gw.test/a b;c?x=1&y=$(id)|`id` \"q\"";
  EXPECT_TRUE(OpenWithShell(address));
  EXPECT_EQ(Await("xdg.log", address + "\n"), address + "\n");
  // GotoURL strips the quotes around an address and opens only web addresses.
  EXPECT_TRUE(GotoURL("\"HTTP://gw.test/x\"", {}));
  EXPECT_EQ(Await("xdg.log", "HTTP://gw.test/x\n"), "HTTP://gw.test/x\n");
  EXPECT_TRUE(GotoURL("ftp://files.test/f", {}));
  EXPECT_EQ(Await("xdg.log", "ftp://files.test/f\n"), "ftp://files.test/f\n");
  std::remove((dir_ / "xdg.log").c_str());
  EXPECT_FALSE(GotoURL("file:///etc/passwd", {}));
  EXPECT_FALSE(GotoURL("javascript:alert(1)", {}));
  EXPECT_EQ(Read("xdg.log"), "");
}

TEST_F(LinksTest, TheHtmCommandIsTheFallback) {
  RegisterHtmCommand("\"" + opener_ + "/open.sh\" -new \"%1\" last");
  // No xdg-open at all, then one that reports a failure.
  EXPECT_TRUE(GotoURL("https://gw.test/p?q=a b", {}));
  EXPECT_EQ(Await("fallback.log", "-new\nlast\nhttps://gw.test/p?q=a b\n"), "-new\nlast\nhttps://gw.test/p?q=a b\n");
  StandInOpener(3);
  EXPECT_TRUE(GotoURLPastAFailingOpener("http://gw.test/2"));
  EXPECT_EQ(Read("xdg.log"), "http://gw.test/2\n");
  EXPECT_EQ(Await("fallback.log", "-new\nlast\nhttp://gw.test/2\n"), "-new\nlast\nhttp://gw.test/2\n");
  // A command without a placeholder gets the address appended; a missing program fails.
  std::remove((dir_ / "fallback.log").c_str());
  EXPECT_TRUE(RunOpenCommand("\"" + opener_ + "/open.sh\"", "http://x.test/"));
  EXPECT_EQ(Await("fallback.log", "http://x.test/\n"), "http://x.test/\n");
  EXPECT_FALSE(RunOpenCommand("\"" + opener_ + "/none.sh\" %1", "http://x.test/"));
  EXPECT_FALSE(RunOpenCommand("", "http://x.test/"));
}

TEST_F(LinksTest, NoOpenerAndNoCommandFails) { EXPECT_FALSE(GotoURL("https://gw.test/", {})); }

TEST_F(LinksTest, ApplicationCommands) {
  int sent = 0;
  bool alive = true;
  std::vector<AppCommandTarget> commands = {
      {"gone", [] { return false; }, [&] { sent += 100; }},
      {"Retry", [&] { return alive; }, [&] { ++sent; }},
  };
  EXPECT_TRUE(GotoURL("APP:retry", commands));
  EXPECT_TRUE(GotoURL("\"app:RETRY\"", commands));
  EXPECT_EQ(sent, 2);
  EXPECT_FALSE(GotoURL("APP:nosuch", commands));
  EXPECT_FALSE(GotoURL("APP:gone", commands));
  alive = false;
  EXPECT_FALSE(GotoURL("APP:Retry", commands));
  EXPECT_EQ(sent, 2);
}

}  // namespace

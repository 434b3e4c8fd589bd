// The secure desktop: recognising it and telling it to close; the outside
// dialer's Windows-logon connection reached through its named event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "client_env.h"
#include "secure_desktop.h"
#include "standalone_app_core.h"
#include "win/userenv.h"

namespace {

class Desktop : public ClientEnvTest {
 protected:
  void SetUp() override {
    ClientEnvTest::SetUp();
    const char* d = std::getenv("XDG_CURRENT_DESKTOP");
    hadDesktop_ = d != nullptr;
    desktop_ = d ? d : "";
  }
  void TearDown() override {
    if (hadDesktop_) setenv("XDG_CURRENT_DESKTOP", desktop_.c_str(), 1);
    else unsetenv("XDG_CURRENT_DESKTOP");
    ClientEnvTest::TearDown();
  }
  std::string EventPath(const char* name) const { return win::RuntimeSubFolder("events") + "/" + name; }

  // A stand-in for the owner of a named event: it reads its FIFO, and ends
  // after the first byte when 'endOnSet' is given.
  pid_t StartOwner(const std::string& fifo, bool endOnSet) {
    ::mkfifo(fifo.c_str(), 0600);
    pid_t child = ::fork();
    if (child == 0) {
      int fd = ::open(fifo.c_str(), O_RDWR);  // reads block until a byte comes
      char c;
      if (endOnSet) {
        (void)!::read(fd, &c, 1);
        ::_exit(0);
      }
      ::pause();
      ::_exit(0);
    }
    // The owner is there once its FIFO has a reader.
    for (int i = 0; i < 500; ++i) {
      int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) {
        ::close(w);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return child;
  }

  bool hadDesktop_ = false;
  std::string desktop_;
};

TEST_F(Desktop, TheWorkspaceIsRecognisedInAnyLetterCase) {
  setenv("XDG_CURRENT_DESKTOP", "q9securedesktop:GNOME", 1);
  EXPECT_STREQ(GetThreadDesktopName(GetCurrentThreadId()), "q9securedesktop");
  EXPECT_TRUE(IsRunningOnSecureDesktop());
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  EXPECT_FALSE(IsRunningOnSecureDesktop());
  unsetenv("XDG_CURRENT_DESKTOP");
  EXPECT_FALSE(IsRunningOnSecureDesktop());
  setenv("XDG_CURRENT_DESKTOP", "Q9SecureDesktop", 1);
  EXPECT_STREQ(GetThreadDesktopName(0x7FFFFFF0), "");  // not a thread of this process
}

TEST_F(Desktop, ClosingWithoutAWorkspaceOnlyLogsTheError) {
  SignalToCloseSandbox();
  EXPECT_TRUE(Logged("Signaling VWK to exit"));
  EXPECT_TRUE(Logged("Failed to open event for closing secure desktop (error: 2)"));
}

TEST_F(Desktop, ClosingTellsARunningWorkspace) {
  pid_t owner = StartOwner(EventPath(kSecureDesktopEvent), true);
  SignalToCloseSandbox();
  int status = -1;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);  // it got the sign and ended
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_FALSE(Logged("Failed to open event"));
}

TEST_F(Desktop, TheDialupConnectionIsClosedAndAwaited) {
  EXPECT_FALSE(CStandaloneAppCore::IsWinlogonDialupRunning());
  EXPECT_TRUE(CStandaloneAppCore::CloseWinlogonDialup());  // none runs: nothing to do
  EXPECT_TRUE(log_.lines.empty());
  std::string fifo = EventPath("DIALSERVER_EXIT_610cb63f-7Bab-4bba-9379-74c727c2C339");
  pid_t owner = StartOwner(fifo, true);
  EXPECT_TRUE(CStandaloneAppCore::IsWinlogonDialupRunning());
  EXPECT_TRUE(CStandaloneAppCore::CloseWinlogonDialup());
  EXPECT_TRUE(Logged("Closing Winlogon Dialup Connection"));
  EXPECT_FALSE(CStandaloneAppCore::IsWinlogonDialupRunning());
  ::waitpid(owner, nullptr, 0);
}

}  // namespace

// The test for a running installer service: answered, absent, and a service
// that takes the question and never answers (the wait is bounded and the
// question is stopped at the bound).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "capture_log.h"
#include "installer_fixture.h"
#include "installer_service.h"
#include "m_registry.h"
#include "zrSmartUpdateEx.h"

namespace {


class ServiceCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddRegistryStringValueA(HKEY_LOCAL_MACHINE, kRemoteAccessKey, "InstallerPipeFolder", env.pipes.c_str());
    socket = GetInstallerSocketPath(kInstallerService).GetString();
  }
  void TearDown() override { USmartUpdateEx::s_nExternalServiceWaitMs = 60000; }
  q9test::PrivateEnvironment env;
  std::string socket;
};

TEST_F(ServiceCheckTest, AnsweredOrAbsent) {
  CaptureLog log(63);
  EXPECT_FALSE(USmartUpdateEx::CheckForExternalService());  // nothing listens
  // The service is accepted only when it runs as root (or its own account).
  if (::geteuid() != 0) GTEST_SKIP() << "the service stand-in must run as root";
  q9test::InstallerStandIn standIn(socket, {"--version", "6020.2007.727.0"});
  ASSERT_TRUE(standIn.ready());
  log.lines.clear();
  EXPECT_TRUE(USmartUpdateEx::CheckForExternalService());
  EXPECT_TRUE(log.Contains("service version, 394528727, 47644672"));  // the upper and lower 32 bits of 6020.2007.727.0
}

TEST_F(ServiceCheckTest, ServiceThatNeverAnswersIsGivenUpAfterTheBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service socket is accepted only from root";
  // Takes the connection and the question, answers nothing, and notes when the
  // asking side goes away.
  int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::mutex lock;
  std::condition_variable changed;
  bool askerGone = false;
  std::thread server([&] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[64];
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
    std::lock_guard<std::mutex> hold(lock);
    askerGone = true;
    changed.notify_all();
  });

  USmartUpdateEx::s_nExternalServiceWaitMs = 500;
  {
    CaptureLog log(63);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(USmartUpdateEx::CheckForExternalService());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(log.Contains("installer service did not answer in time (ms), 500"));
    // At the bound the question is stopped: its thread hangs up by itself,
    // and what it logs from then on stays out of the caller's log.
    std::unique_lock<std::mutex> hold(lock);
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::seconds(10), [&] { return askerGone; }));
    EXPECT_FALSE(log.Contains("CallNamedPipe() failed"));
  }

  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  server.join();
  ::unlink(socket.c_str());
}

}  // namespace

namespace {

bool HasLine(const CaptureLog& log, const std::string& text) {
  for (const auto& l : log.lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST_F(ServiceCheckTest, PerMachineInstallationIsAllowedByTheServiceOrByTheProcessesRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service stand-in must run as root";
  CaptureLog log(63);
  // No service: a root process may install for all users itself.
  EXPECT_TRUE(USmartUpdateEx::IfPerMachineInstallationAllowed());
  EXPECT_TRUE(HasLine(log, "This process can perform per-system software installation (UAC integrity level >= high)."));
  q9test::InstallerStandIn standIn(socket, {"--version", "6020.2007.727.0"});
  ASSERT_TRUE(standIn.ready());
  log.lines.clear();
  EXPECT_TRUE(USmartUpdateEx::IfPerMachineInstallationAllowed());
  EXPECT_TRUE(HasLine(log, "This user can request per-system software installation (installer service is running)."));
}

}  // namespace

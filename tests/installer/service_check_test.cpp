// The test for a running installer service: answered, absent, and a service
// that takes the question and never answers (the wait is bounded).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "capture_log.h"
#include "install_env.h"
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
  bool logged = false;
  for (const auto& l : log.lines) logged |= l.find("service version, 394528727, 47644672") != std::string::npos;
  EXPECT_TRUE(logged);  // the upper and lower 32 bits of 6020.2007.727.0
}

TEST_F(ServiceCheckTest, ServiceThatNeverAnswersIsGivenUpAfterTheBound) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service socket is accepted only from root";
  // Takes every connection and the question, answers nothing.
  int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::atomic<bool> stop{false};
  std::vector<int> held;
  std::thread server([&] {
    while (!stop) {
      int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) break;
      held.push_back(c);  // kept open and silent until the test ends
    }
  });

  USmartUpdateEx::s_nExternalServiceWaitMs = 500;
  CaptureLog log(63);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(USmartUpdateEx::CheckForExternalService());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5));
  bool logged = false;
  for (const auto& l : log.lines) logged |= l.find("installer service did not answer in time (ms), 500") != std::string::npos;
  EXPECT_TRUE(logged);

  stop = true;
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  server.join();
  for (int c : held) ::close(c);  // the question's thread sees the end and finishes
  ::unlink(socket.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace

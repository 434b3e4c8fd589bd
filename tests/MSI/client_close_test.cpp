// CloseApp against the real client program under Xvfb: the exit request 1076
// reaches its main window while the box about its unsigned library is open
// (the test trusts no signer), and it leaves by its own exit road (its exit
// banner) long before the wait of 12 s is over.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "hang_report.h"
#include "msg/remote.h"
#include "msi_fixture.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTitle = "Zorvane Vardle Client\xe2\x84\xa2";
constexpr const char* kExitBanner = "0,,,, ================ Exiting Zorvane Vardle Client (TM) ================";

class ClientCloseTest : public q9test::ActionTest {
 protected:
  void TearDown() override {
    if (client_.Running()) {
      client_.Signal(SIGKILL);
      client_.Wait(10s);
    }
    // Where the time went, for a failure's reader.
    if (HasFailure()) std::cerr << Log();
    ActionTest::TearDown();
  }
  q9proc::Process client_;
};

TEST_F(ClientCloseTest, TheClientLeavesByItsExitRoadWellBeforeTheWait) {
  q9proc::StartOptions options;
  options.discardOutput = true;
  ASSERT_EQ(client_.Start({Q9_CLIENT_PROGRAM}, options), 0);
  const pid_t pid = client_.Pid();
  DWORD window = 0;
  for (auto deadline = Clock::now() + 60s; !window && Clock::now() < deadline; std::this_thread::sleep_for(50ms))
    window = q9msg::FindPublishedWindow(kTitle, 500);
  ASSERT_NE(window, 0u) << Log();

  auto start = Clock::now();
  // A client that has not left by then shows where it waits, before the action's wait ends it.
  q9test::HangReport report(4s, [] { return std::string("the client after the exit request"); }, pid);
  q9test::ActionRun run = q9test::RunAction(Q9_MSI_REMOVE, "CloseApp", {std::string("CustomActionData=") +
                                                                        Q9_CLIENT_PROGRAM + "|1"});
  EXPECT_EQ(run.output, "result 0\n") << "the runner's exit code " << run.exitCode;
  EXPECT_LT(Clock::now() - start, 6s);
  ASSERT_EQ(client_.Wait(10s), q9proc::WaitResult::Exited);
  EXPECT_EQ(client_.ExitCode(), 0);
  const std::string p = ", " + std::to_string(pid) + ",";
  bool banner = false;
  for (const std::string& line : LogLines(kExitBanner)) banner = banner || line.find(p) != std::string::npos;
  EXPECT_TRUE(banner);
  EXPECT_TRUE(Logged("Attempting to send close message to process id, 1076, " + std::to_string(pid)));
  EXPECT_FALSE(Logged("Timed out waiting"));
  EXPECT_FALSE(Logged("Terminating process"));
  EXPECT_FALSE(Logged("EnumWindows fails"));
}

}  // namespace

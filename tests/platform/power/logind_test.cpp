// The logind watch against the stand-in logind on a private system bus: the
// two delay inhibitors, the announcements posted to the window, the sleep
// inhibitor let go and taken again, the shutdown inhibitor released.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "power/logind.h"
#include "systemd_standin.h"
#include "temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs LogindWatch against a scripted login service. Announce makes the service send a signal, the
// watch turns it into a window message, Proc records that in events_, and calls.log shows which
// inhibitors were taken and released. Window messages are handled only while the test's own thread
// dispatches them, so a test calls RunUntil before it looks at events_.
class LogindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!q9test::SystemdStandIn::Available()) GTEST_SKIP() << "no python3-dbus or dbus-daemon";
    ASSERT_TRUE(logind_.Start(dir_.path(), "{}"));
    // The fixture goes along as the window's user data, from which the static Proc gets back to
    // events_.
    window_ = CreateMessageWindow(Proc, this);
  }
  void TearDown() override {
    // Null when SetUp skipped or failed before making the window; googletest calls TearDown in
    // those cases too.
    if (window_) DestroyWindow(window_);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  static LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
    auto* self = static_cast<LogindTest*>(GetWindowUserData(hwnd));
    if (self && message == kPower) self->events_.push_back(wParam);
    return 0;
  }
  int Calls(const std::string& text) const {
    std::ifstream in(dir_.path() + "/calls.log");
    int n = 0;
    // Adds 1 for each line that contains the text. A log that does not exist yet gives 0, so
    // polling may begin before the first entry.
    for (std::string l; std::getline(in, l);) n += l.find(text) != std::string::npos;
    return n;
  }
  // Runs this thread's messages until the condition holds (at most 10 s).
  static bool RunUntil(const std::function<bool()>& done) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done() && Clock::now() < deadline) q9msg::WaitDispatching(0, nullptr, 20);
    // Asked once more, so a condition that became true in the last round counts even if the
    // deadline has passed.
    return done();
  }
  bool Announce(const char* member, bool starting) {
    // With --print-reply dbus-send waits for the answer, so true means the service took the call.
    // The signal may still be on its way to the watch, hence the RunUntil that follows.
    return q9test::RunProgram({"dbus-send", std::string("--bus=") + std::getenv("DBUS_SYSTEM_BUS_ADDRESS"),
                               "--print-reply", "--dest=org.freedesktop.login1", "/org/freedesktop/login1",
                               std::string("net.q9.test.Login.") + member,
                               starting ? "boolean:true" : "boolean:false"}) == 0;
  }

  static constexpr UINT kPower = WM_APP + 7;
  q9test::TempDir dir_;
  q9test::SystemdStandIn logind_;
  HWND window_ = nullptr;
  std::vector<WPARAM> events_;
};

TEST_F(LogindTest, InhibitorsAndAnnouncements) {
  q9power::LogindWatch watch;
  ASSERT_TRUE(watch.Start(window_, kPower, "Vardle", "Disconnecting from server...", "Suspend time"));
  // Read without polling: both inhibitors have to be in the log by the time Start returns.
  EXPECT_EQ(Calls("Inhibit shutdown delay Vardle: Disconnecting from server..."), 1);
  EXPECT_EQ(Calls("Inhibit sleep delay Vardle: Suspend time"), 1);
  EXPECT_TRUE(watch.HoldsShutdown());
  EXPECT_TRUE(watch.HoldsSleep());

  ASSERT_TRUE(Announce("AnnounceSleep", true));
  ASSERT_TRUE(RunUntil([&] { return events_.size() == 1; }));
  EXPECT_EQ(events_[0], q9power::POWER_SUSPEND);
  watch.ReleaseSleep();
  // Polled, because the service notices only some time after the call that the inhibitor was let
  // go.
  EXPECT_TRUE(RunUntil([&] { return Calls("Released sleep Vardle") == 1; }));
  ASSERT_TRUE(Announce("AnnounceSleep", false));
  ASSERT_TRUE(RunUntil([&] { return events_.size() == 2; }));
  EXPECT_EQ(events_[1], q9power::POWER_RESUME);
  // One from Start and one that the watch took by itself on resume, already in place when the
  // resume message is handled.
  EXPECT_EQ(Calls("Inhibit sleep delay"), 2);
  EXPECT_TRUE(watch.HoldsSleep());

  ASSERT_TRUE(Announce("AnnounceShutdown", true));
  ASSERT_TRUE(RunUntil([&] { return events_.size() == 3; }));
  EXPECT_EQ(events_[2], q9power::POWER_SHUTDOWN);
  // The announcement alone releases nothing; the delay lasts until ReleaseShutdown, which gives
  // the program time to finish its work.
  EXPECT_EQ(Calls("Released shutdown"), 0);
  watch.ReleaseShutdown();
  EXPECT_FALSE(watch.HoldsShutdown());
  EXPECT_TRUE(RunUntil([&] { return Calls("Released shutdown Vardle") == 1; }));
}

TEST_F(LogindTest, WithoutTheBusNothingRuns) {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_.path() + "/nobus").c_str(), 1);
  q9power::LogindWatch watch;
  EXPECT_FALSE(watch.Start(window_, kPower, "Vardle", "a", "b"));
  EXPECT_FALSE(watch.HoldsShutdown());
}

}  // namespace

// The tray icon without a desktop: a notification area that the test opens
// and closes, and the owner's real message-layer timer 4567, run by the
// test's own message loop.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "SystemTray.h"
#include "capture_log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Stands in for the shell. The host flag says whether a notification area exists; the other
// members record what the tray asked for, so a test can check both the calls and the resulting
// icon.
class FakeShell : public ITrayShell {
 public:
  bool Add(UINT iconId, const std::string& tip) override {
    // Noted before the host check, so that failed attempts are timed as well.
    adds.push_back(Clock::now());
    if (!host) {
      // This error code is the 2 in the log line that the retry test counts.
      SetLastError(2);
      return false;
    }
    shown = true;
    icon = iconId;
    this->tip = tip;
    return true;
  }
  bool ModifyIcon(UINT iconId) override {
    icons.push_back(iconId);
    icon = iconId;
    return shown;
  }
  bool ModifyTip(const std::string& t) override {
    ++tipCalls;
    tip = t;
    return shown;
  }
  bool Delete() override {
    ++deletes;
    bool was = shown;
    shown = false;
    return was;
  }
  bool Balloon(const std::string& text, const std::string& title, DWORD) override {
    balloons.push_back({text, title});
    return true;
  }
  // 9999 is the one id that cannot be loaded.
  bool HasIcon(UINT iconId) override { return iconId != 9999; }

  bool host = false, shown = false;
  UINT icon = 0;
  std::string tip;
  int tipCalls = 0, deletes = 0;
  std::vector<Clock::time_point> adds;
  std::vector<UINT> icons;
  std::vector<std::pair<std::string, std::string>> balloons;
};

class SystemTrayTest : public ::testing::Test {
 protected:
  SystemTrayTest() { owner_ = CreateMessageWindow(Proc, this); }
  // The destructor body runs before the members are destroyed, so no timer message can reach tray_
  // once it is gone. For the same reason tray_ is declared after shell_, which it refers to.
  ~SystemTrayTest() override { DestroyWindow(owner_); }

  static LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
    auto* self = static_cast<SystemTrayTest*>(GetWindowUserData(hwnd));
    // The owner passes every timer to the icon.
    if (self && message == WM_TIMER) self->tray_.OnTimer(wParam);
    return 0;
  }
  // Runs the owner's messages for that long.
  static void Run(int ms) { q9msg::WaitDispatching(0, nullptr, static_cast<DWORD>(ms)); }
  // Runs them until the condition holds (at most 5 s).
  static bool RunUntil(const std::function<bool()>& done) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!done() && Clock::now() < deadline) Run(10);
    // Asked once more, so a condition met during the last slice still counts.
    return done();
  }
  // Keys 0, 3 and 4 hold a single icon; 1 and 2 hold two icons that alternate every 300 and 500
  // ms.
  void StoreTable() {
    tray_.SetIconSeries(0, 2104);
    tray_.StoreIconSeries(1, CSystemTray::IconSeries({228, 229}, 300));
    tray_.StoreIconSeries(2, CSystemTray::IconSeries({214, 215}, 500));
    tray_.SetIconSeries(3, 2088);
    tray_.SetIconSeries(4, 227);
  }

  CaptureLog log_;
  FakeShell shell_;
  CBalloonSystemTray tray_{shell_};
  HWND owner_ = nullptr;
};

TEST_F(SystemTrayTest, WithoutAHostSevenAddsHalfASecondApartThenSilence) {
  // 0 means not shown yet, not given up: the state is ADDING and the timer goes on trying.
  EXPECT_EQ(tray_.Create(owner_, "Vardle - Disconnected", 2104), 0);
  EXPECT_EQ(tray_.GetState(), CSystemTray::ADDING);
  ASSERT_TRUE(RunUntil([&] { return tray_.GetState() == CSystemTray::NOT_SHOWN; }));
  // Longer than two retry periods, so an eighth attempt would show up in the counts.
  Run(1200);
  EXPECT_EQ(log_.Count("Shell_NotifyIcon NIM_ADD, 0, 2"), 7);
  ASSERT_EQ(shell_.adds.size(), 7u);
  for (std::size_t i = 1; i < shell_.adds.size(); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(shell_.adds[i] - shell_.adds[i - 1]).count();
    EXPECT_GE(gap, 450) << i;
    // Kept below two periods of 500 ms, so a skipped retry cannot pass as a slow one.
    EXPECT_LE(gap, 900) << i;
  }
  EXPECT_FALSE(tray_.TimerRunning());
  // An animation asked for now waits; a host appearing later gets the icon with it.
  StoreTable();
  EXPECT_EQ(tray_.StartAnimation(3), 1);
  shell_.host = true;
  tray_.OnTaskbarCreated();
  EXPECT_EQ(tray_.GetState(), CSystemTray::SHOWN);
  EXPECT_TRUE(shell_.shown);
  // The icon is added first and the series applied from the timer, so the messages have to run. A
  // single icon needs no further ticks, and the timer stops.
  EXPECT_TRUE(RunUntil([&] { return shell_.icon == 2088u; }));
  EXPECT_TRUE(RunUntil([&] { return !tray_.TimerRunning(); }));
}

TEST_F(SystemTrayTest, AHostDuringTheRetriesTakesTheIconAndThePendingAnimation) {
  EXPECT_EQ(tray_.Create(owner_, "tip", 2104), 0);
  StoreTable();
  EXPECT_EQ(tray_.StartAnimation(1), 1);  // pending while adding
  // Long enough for at least one retry to fail before the host appears.
  Run(600);
  shell_.host = true;
  ASSERT_TRUE(RunUntil([&] { return tray_.GetState() == CSystemTray::SHOWN; }));
  // The busy series alternates on its period until another key is chosen.
  ASSERT_TRUE(RunUntil([&] { return shell_.icons.size() >= 3; }));
  EXPECT_EQ(shell_.icons[0], 228u);
  EXPECT_EQ(shell_.icons[1], 229u);
  EXPECT_EQ(shell_.icons[2], 228u);
  EXPECT_TRUE(tray_.TimerRunning());
  EXPECT_EQ(tray_.StartAnimation(3), 1);
  ASSERT_TRUE(RunUntil([&] { return !tray_.TimerRunning(); }));
  EXPECT_EQ(shell_.icon, 2088u);
}

TEST_F(SystemTrayTest, KeysSeriesAndTooltip) {
  shell_.host = true;
  ASSERT_EQ(tray_.Create(owner_, "tip", 2104), 1);
  EXPECT_EQ(log_.Count("SysTray Icon Initialized"), 1);
  StoreTable();
  EXPECT_EQ(tray_.StartAnimation(0), 0);   // the current key
  EXPECT_EQ(tray_.StartAnimation(42), 0);  // never stored
  EXPECT_EQ(tray_.StoreIconSeries(5, CSystemTray::IconSeries({}, 100)), 0);
  // Both refused series leave key 5 unstored, so starting it fails like key 42.
  EXPECT_EQ(tray_.StoreIconSeries(5, CSystemTray::IconSeries({1, 2}, 0)), 0);
  EXPECT_EQ(tray_.StartAnimation(5), 0);
  EXPECT_EQ(tray_.SetTooltipText("tip"), 1);
  // Setting the text already shown succeeds without a call to the shell.
  EXPECT_EQ(shell_.tipCalls, 0);
  std::string longTip(200, 'x');
  EXPECT_EQ(tray_.SetTooltipText(longTip.c_str()), 1);
  // The shell gets at most 127 characters of a tooltip; balloon texts are cut to 255 and titles to
  // 63 below.
  EXPECT_EQ(shell_.tip, std::string(127, 'x'));
  // A re-add keeps the tooltip and the icon.
  tray_.ReAddIcon();
  EXPECT_EQ(shell_.deletes, 1);
  EXPECT_TRUE(shell_.shown);
  // The fake takes the tip and icon from Add's arguments, so the tray must have kept both itself.
  EXPECT_EQ(shell_.tip, std::string(127, 'x'));
  EXPECT_EQ(shell_.icon, 2104u);
  EXPECT_FALSE(tray_.IsReAdding());
  // Balloons are cut; null counts as empty.
  tray_.ShowBalloon(std::string(300, 't').c_str(), std::string(80, 'T').c_str(), 1);
  tray_.ShowBalloon(nullptr, nullptr, 0);
  ASSERT_EQ(shell_.balloons.size(), 2u);
  EXPECT_EQ(shell_.balloons[0].first.size(), 255u);
  EXPECT_EQ(shell_.balloons[0].second.size(), 63u);
  EXPECT_TRUE(shell_.balloons[1].first.empty());
  // Removed with its object.
  tray_.RemoveIcon();
  EXPECT_FALSE(shell_.shown);
  EXPECT_EQ(tray_.SetTooltipText("other"), 0);
}

TEST_F(SystemTrayTest, AnIconThatCannotBeLoadedIsNotAdded) {
  shell_.host = true;
  // Unlike a missing host, an icon that fails to load ends Create before any Add, and no retry
  // timer is left running.
  EXPECT_EQ(tray_.Create(owner_, "tip", 9999), 0);
  EXPECT_EQ(log_.Count("Failed to load SysTray Icon for initializing"), 1);
  EXPECT_TRUE(shell_.adds.empty());
  EXPECT_FALSE(tray_.TimerRunning());
}

}  // namespace

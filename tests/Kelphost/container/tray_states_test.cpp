/*
 * Checks how the tray code turns connection events into icons, tips and balloons, and which icon
 * set it starts with. CBalloonSystemTray drives a recording shell in place of a real notification
 * area, so a test can read what would be shown. A tray is first created with an icon, then given
 * its states, then moved by StartAnimation; StepAnimation is called by hand, so the series run
 * without waiting for a timer. The menu and the throttling of repeated calls are tested through
 * plain functions without a tray.
 */
#include <gtest/gtest.h>

#include "KelphostContainerWork.h"
#include "KelphostTray.h"
#include "capture_log.h"

namespace {

// The notification area as the tray drives it, kept in the test: what is
// shown now and every balloon.
class RecordingShell : public ITrayShell {
 public:
  // A refusal leaves icon at 0 and sets a last error, so a test can tell a tray that was never
  // shown from one that was.
  bool Add(UINT iconId, const std::string& tip) override {
    if (!accept) {
      SetLastError(2);
      return false;
    }
    icon = iconId;
    this->tip = tip;
    return true;
  }
  bool ModifyIcon(UINT iconId) override {
    icon = iconId;
    return true;
  }
  bool ModifyTip(const std::string& tip) override {
    this->tip = tip;
    return true;
  }
  bool Delete() override { return true; }
  bool Balloon(const std::string& text, const std::string& title, DWORD flags) override {
    balloons.push_back({text, title, flags});
    return true;
  }
  // Covers the program icon and both sets: 208 to 220 for the control's own and 221 to 227 for the
  // generic one.
  bool HasIcon(UINT iconId) override { return iconId == IDI_KELPHOST_PROGRAM || (iconId >= 208 && iconId <= 227); }

  struct Shown {
    std::string text, title;
    DWORD flags;
    // Lets a balloon be compared as a whole, so that a wrong title or flag fails as well as a
    // wrong text.
    bool operator==(const Shown& o) const { return text == o.text && title == o.title && flags == o.flags; }
  };
  bool accept = true;  // false: no tray host
  UINT icon = 0;
  std::string tip;
  std::vector<Shown> balloons;
};

class TrayStates : public ::testing::Test {
 protected:
  // Starts in state 1, so the first notification, which leads to state 3, is a real change.
  void SetUp() override {
    ASSERT_TRUE(tray_.CreateWithIcon(nullptr, "", 208));
    SetUpKelphostTrayStates(tray_, false);
    tray_.StartAnimation(1);
  }
  RecordingShell shell_;
  // The tray is built on shell_, which therefore has to be declared before it and outlives it.
  CBalloonSystemTray tray_{shell_};
  CaptureLog log_;
};

TEST_F(TrayStates, NotificationsMoveTheIconAndShowTheirBalloon) {
  struct {
    LONG type;
    UINT state;
    const char* text;
    DWORD flags;
  } cases[] = {
      {0, 3, "Connected to gw.example.test.", NIIF_INFO},
      {2, 1, "Connection to gw.example.test has been lost. Connection will be restored when possible.", NIIF_WARNING},
      {1, 0, "Disconnected from gw.example.test.", NIIF_WARNING},
  };
  // The states run from 1 to 3, back to 1 and then to 0, so each case has to move the tray and
  // can't pass on what the previous one left.
  for (const auto& c : cases) {
    EXPECT_EQ(ShowKelphostNotification(&tray_, true, c.type, CStringW(u"gw.example.test")), S_OK) << c.type;
    EXPECT_EQ(tray_.CurrentKey(), c.state) << c.type;
    EXPECT_EQ(shell_.tip, c.text) << c.type;
    ASSERT_FALSE(shell_.balloons.empty());
    EXPECT_EQ(shell_.balloons.back(), (RecordingShell::Shown{c.text, "VPN Connection", c.flags})) << c.type;
  }
  EXPECT_EQ(shell_.balloons.size(), 3u);

  // An unknown type gives S_FALSE, which still counts as success for SUCCEEDED. It adds no balloon
  // and leaves the key at 0 from the last case.
  EXPECT_EQ(ShowKelphostNotification(&tray_, true, 3, CStringW(u"gw.example.test")), S_FALSE);
  EXPECT_TRUE(log_.Contains("Unknown eventType: 3"));
  EXPECT_EQ(shell_.balloons.size(), 3u);
  EXPECT_EQ(tray_.CurrentKey(), 0u);

  // An untrusted page and a control without a tray show nothing.
  EXPECT_EQ(ShowKelphostNotification(&tray_, false, 0, CStringW(u"gw.example.test")), S_OK);
  EXPECT_TRUE(log_.Contains("Not a trusted site, do nothing"));
  // Without a tray the call still succeeds, so a caller need not check for one first.
  EXPECT_EQ(ShowKelphostNotification(nullptr, true, 0, CStringW(u"gw.example.test")), S_OK);
  EXPECT_EQ(shell_.balloons.size(), 3u);
}

TEST_F(TrayStates, TheServerIsCutTo128Characters) {
  const std::u16string server(200, u's');
  EXPECT_EQ(ShowKelphostNotification(&tray_, true, 1, CStringW(server.c_str())), S_OK);
  // Only the server's name is shortened, from 200 characters to 128; the words around it and the
  // full stop stay.
  EXPECT_EQ(shell_.balloons.back().text, "Disconnected from " + std::string(128, 's') + ".");
}

TEST(TrayStateTable, BothSetsHaveTheirSeries) {
  struct {
    bool generic;
    UINT state;
    std::vector<UINT> icons;
    UINT period;
  } cases[] = {
      {false, 0, {208}, 0},
      {false, 1, {212, 213, 214, 215, 216, 217, 218, 219}, 300},
      {false, 2, {210, 211}, 500},
      {false, 3, {209}, 0},
      {false, 4, {220}, 0},
      {true, 0, {221}, 0},
      {true, 1, {224, 225}, 300},
      {true, 2, {226, 227}, 500},
      {true, 3, {222}, 0},
      {true, 4, {223}, 0},
  };
  for (const auto& c : cases) {
    RecordingShell shell;
    CBalloonSystemTray tray(shell);
    ASSERT_TRUE(tray.CreateWithIcon(nullptr, "", c.generic ? 221 : 208));
    SetUpKelphostTrayStates(tray, c.generic);
    // Away from the tray's first key, then to the state.
    if (c.state == 0) tray.StartAnimation(3);
    // The tray begins at key 0, so the detour through state 3 makes selecting state 0 a change
    // like the others.
    ASSERT_EQ(tray.StartAnimation(c.state), 1);
    // One round of the series and, for an animation, the step that starts it again.
    std::vector<UINT> want = c.icons, shown;
    // A period other than 0 marks an animation. State 2 of the first set then wants 210, 211, 210
    // from three steps, while a state with a single icon is stepped once.
    if (c.period) want.push_back(c.icons[0]);
    for (std::size_t i = 0; i < want.size(); ++i) {
      tray.StepAnimation();
      shown.push_back(shell.icon);
    }
    EXPECT_EQ(shown, want) << c.generic << " " << c.state;
  }
}

// The decision follows the program's file name: a folder called q9vpn does not count, as the
// browser row shows, while q9vpn-relaunch does. If the program's icon can't be had, the control's
// set is used instead, so state 1 shows 212, or 224 when generic.
TEST(TrayIcon, TheAccessHostShowsItsProgramIconAloneOthersTheControlsSet) {
  constexpr UINT kProgram = IDI_KELPHOST_PROGRAM;
  struct {
    const char* program;
    bool iconThere;  // the program's icon can be had
    bool generic;
    bool trayHost;
    bool made;
    bool iconAsked;
    UINT icon;       // shown after state 1 is selected
    UINT state;      // the key then
    const char* warning;
  } cases[] = {
      {"/opt/q9/bin/q9vpn", true, false, true, true, true, kProgram, 0, nullptr},
      {"/opt/q9/bin/q9vpn", true, true, true, true, true, kProgram, 0, nullptr},
      {"/opt/q9/bin/q9vpn", false, false, true, true, true, 212, 1, "SHGetFileInfo failed, "},
      {"/opt/q9/bin/q9vpn", false, true, true, true, true, 224, 1, "SHGetFileInfo failed, "},
      {"/opt/q9/bin/q9vpn", true, false, false, false, true, 0, 0, "Failed to Create tray icon, "},
      {"/usr/lib/q9/q9vpn-relaunch", true, false, true, true, true, kProgram, 0, nullptr},
      {"/usr/bin/q9probe", true, false, true, true, false, 212, 1, nullptr},
      {"/home/q9vpn/bin/browser", true, true, true, true, false, 224, 1, nullptr},
      {"/usr/bin/q9probe", true, false, false, false, false, 0, 0, "Failed to Create tray icon, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " icon " + std::to_string(c.iconThere) + " host " +
                 std::to_string(c.trayHost));
    // A new log for each row keeps the count of warnings from including those of earlier rows.
    CaptureLog log;
    RecordingShell shell;
    shell.accept = c.trayHost;
    CBalloonSystemTray tray(shell);
    bool asked = false;
    // The callback stands for fetching the program's icon. It notes that it was asked and, on
    // failure, sets a last error as a system call would.
    const bool made = CreateKelphostTrayIcon(tray, nullptr, c.program, c.generic, [&] {
      asked = true;
      if (!c.iconThere) SetLastError(2);
      return c.iconThere;
    });
    EXPECT_EQ(made, c.made);
    EXPECT_EQ(asked, c.iconAsked);
    // With the program's icon, selecting state 1 changes nothing: the icon stays and the key
    // remains 0. With a set, the step is what brings up the state's first icon.
    if (made) {
      tray.StartAnimation(1);
      tray.StepAnimation();
    }
    EXPECT_EQ(shell.icon, c.icon);
    EXPECT_EQ(tray.CurrentKey(), c.state);
    // A row with a warning wants it exactly once; the others must log nothing from the icon's
    // set-up.
    if (c.warning)
      EXPECT_EQ(log.Count(c.warning), 1) << log.Text();
    else
      EXPECT_FALSE(log.Contains("CZRKelphost::InitSystemTrayIcon")) << log.Text();
  }
}

TEST(TrayMenu, TheFirstItemSaysMinimizeWhileTheInterfaceIsShown) {
  // The flag tells whether the interface is hidden now, so the item names the opposite action:
  // Restore when hidden, Minimize when shown.
  for (bool hidden : {false, true}) {
    const auto menu = KelphostTrayMenu(hidden);
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].id, ID_KELPHOST_RESTORE);
    EXPECT_EQ(std::string(menu[0].text.GetString()), hidden ? "Restore" : "Minimize");
    EXPECT_TRUE(menu[0].isDefault);
    EXPECT_EQ(menu[1].id, 0u);
    EXPECT_EQ(menu[2].id, ID_KELPHOST_TERMINATE);
    EXPECT_EQ(std::string(menu[2].text.GetString()), "Terminate Connections");
  }
}

TEST(ShowUIStamp, ASecondCallWithin100MsIsIgnored) {
  // The order of the calls matters, as each is judged by what earlier ones left. 100100 passes
  // because it is 100 ms after 100000; the ignored calls at 100050 and 100099 do not extend the
  // wait. 150000 lies before 200000 and passes, and so does 150050, so 50 ms between calls does
  // not block once the time has gone back.
  struct {
    DWORD now;
    bool accepted;
  } calls[] = {{100000, true}, {100050, false}, {100099, false}, {100100, true}, {100150, false},
               {200000, true}, {150000, true},  {150050, true}};
  for (const auto& c : calls) EXPECT_EQ(ShowUIAccepted(c.now), c.accepted) << c.now;
}

}  // namespace

// The tray pop-up panel's decisions without a display: where it opens, the
// rows the profile and the session give, the header texts, the checked mode
// button and the commands each link asks of the main window.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "TrayMenuDlg.h"

namespace {

// The panel is 150 by 250 on a 1024 by 768 screen, and each axis is decided by itself. A click at
// x 900 would end at 1050, past 1024, so the panel moves left by its full width to 750. A click at
// 874,518 ends at exactly 1024 and 768 and stays where it is, so touching the edge still counts as
// fitting.
TEST(TrayPanelPlace, FlipsNearTheRightAndBottomEdges) {
  struct Case {
    POINT click;
    POINT at;
  } cases[] = {
      {{10, 10}, {10, 10}},        // top left: below and right
      {{900, 10}, {900 - 150, 10}},  // near the right edge: left of the point
      {{10, 700}, {10, 700 - 250}},  // near the bottom: above
      {{1000, 760}, {850, 510}},     // lower right corner: both
      {{874, 518}, {874, 518}},      // exactly fitting
  };
  for (const Case& c : cases) {
    POINT at = PlaceTrayPanel(c.click, 150, 250, 1024, 768);
    EXPECT_EQ(at.x, c.at.x) << c.click.x << "," << c.click.y;
    EXPECT_EQ(at.y, c.at.y) << c.click.x << "," << c.click.y;
  }
}

// The getters hand back fields a test sets directly. The commands all append to one list, so a
// test can compare the order of calls across different methods as well as their presence.
class FakeHost : public ITrayPanelHost {
 public:
  CString StatusText() override { return status; }
  CString ServerAlias() override { return alias; }
  CString ServerAddress() override { return address; }
  bool HasDocument() override { return document; }
  int SessionState() override { return state; }
  bool HasCorporateDnsSuffixes() override { return suffixes; }
  bool AlwaysConnectedMode() override { return always; }
  int ConnectionMode() override { return mode; }
  // The id is written as a decimal number, so the expected lists further down pin the numeric
  // command ids and not just their names.
  void PostCommand(UINT id) override { calls.push_back("post " + std::to_string(id)); }
  void OnAlwaysConnected() override { calls.push_back("connect"); }
  void OnAlwaysDisconnected() override { calls.push_back("disconnect"); }
  void OnAutoConnect() override { calls.push_back("auto"); }
  void RunNetworkDiagnostics() override { calls.push_back("diagnostics"); }

  CString status = "Connected", alias, address = "gw.example.test";
  bool document = true, suffixes = false, always = false;
  int state = 0, mode = 1;
  std::vector<std::string> calls;
};

// Keeps the last value given for each control id. A control the panel has not touched reads as
// false or empty through the maps' operator[], so a false reading alone does not prove that the
// panel hid or unchecked it.
class FakeView : public ITrayPanelView {
 public:
  void ShowControl(int id, bool show) override { shown[id] = show; }
  void SetControlText(int id, const char* text) override { texts[id] = text; }
  void SetCheck(int id, bool checked) override { checks[id] = checked; }
  void SetFocusTo(int id) override { focus = id; }
  void Relayout() override { ++layouts; }
  void GetPanelSize(int* w, int* h) override { *w = 150, *h = 250; }
  void GetScreenSize(int* w, int* h) override { *w = 1024, *h = 768; }
  void ShowPanelAt(int x, int y) override { at = {x, y}, visible = true; }
  // A test that wants to know whether one command closed the panel must set result back to 0
  // first, since the value stays from the call before.
  void ClosePanel(int r) override { result = r, visible = false; }

  std::map<int, bool> shown, checks;
  std::map<int, std::string> texts;
  int focus = 0, layouts = 0, result = 0;
  POINT at{-1, -1};
  bool visible = false;
};

class TrayPanelTest : public ::testing::Test {
 protected:
  // The host and the view are declared before the panel because the panel is constructed from
  // them. Members are destroyed in reverse, so both also outlive it.
  FakeHost host_;
  FakeView view_;
  CTrayMenuDialog panel_{view_, host_};
};

// The automatic row needs DNS suffixes and no always-connected mode, and the always-connected
// block replaces connect, disconnect and exit. Retry needs both that mode and session state 8:
// state 8 alone, as in the last row, does not show it. Focus follows the suffixes alone.
TEST_F(TrayPanelTest, RowsFollowTheProfileAndTheSession) {
  struct Case {
    bool suffixes, always;
    int state;
    bool autoRow, block, connect, retry;
    int focus;
  } cases[] = {
      {false, false, 0, false, false, true, false, IDC_TRAY_CONNECT},
      {true, false, 0, true, false, true, false, IDC_TRAY_AUTO_CONNECT},
      {true, true, 0, false, true, false, false, IDC_TRAY_AUTO_CONNECT},
      {false, true, 8, false, true, false, true, IDC_TRAY_CONNECT},
      {false, false, 8, false, false, true, false, IDC_TRAY_CONNECT},
  };
  for (const Case& c : cases) {
    // The trace reads as three digits, suffixes, always and state: a failure in the fourth row is
    // marked 018.
    SCOPED_TRACE(std::to_string(c.suffixes) + std::to_string(c.always) + std::to_string(c.state));
    host_.suffixes = c.suffixes, host_.always = c.always, host_.state = c.state;
    panel_.SetClickPoint({100, 100});
    // The same panel and view serve all the rows, so the panel has to hide what no longer applies
    // as well as show what does. A control left over from the row before would fail here.
    panel_.OnInitDialog();
    EXPECT_EQ(view_.shown[IDC_TRAY_AUTO_CONNECT], c.autoRow);
    EXPECT_EQ(view_.shown[IDC_TRAY_ALWAYS_GROUP], c.block);
    EXPECT_EQ(view_.shown[IDC_TRAY_ALWAYS_TEXT], c.block);
    EXPECT_EQ(view_.shown[IDC_TRAY_CONNECT], c.connect);
    EXPECT_EQ(view_.shown[IDC_TRAY_DISCONNECT], c.connect);
    EXPECT_EQ(view_.shown[IDC_TRAY_EXIT], c.connect);
    EXPECT_EQ(view_.shown[IDC_TRAY_RETRY_AUTH], c.retry);
    EXPECT_EQ(view_.focus, c.focus);
    // The texts are compared just for rows with the block, because the view keeps texts from
    // earlier rows and they say nothing about the current one.
    if (c.block) {
      EXPECT_EQ(view_.texts[IDC_TRAY_ALWAYS_TITLE], "<b>Always Connected Mode</b>");
      EXPECT_EQ(view_.texts[IDC_TRAY_ALWAYS_TEXT], "Vardle Client attempts to connect automatically at login.");
    }
  }
  // Leaving always-connected mode brings the buttons and "Exit" back.
  host_.always = false;
  panel_.Refresh();
  EXPECT_TRUE(view_.shown[IDC_TRAY_CONNECT]);
  EXPECT_TRUE(view_.shown[IDC_TRAY_EXIT]);
  EXPECT_FALSE(view_.shown[IDC_TRAY_ALWAYS_GROUP]);
}

// An empty alias falls back to the server address. An ampersand in the alias is doubled because
// Windows controls take a single one as the mark of a shortcut letter and would not draw it.
TEST_F(TrayPanelTest, HeaderShowsStatusAndServerNameOrAddress) {
  struct Case {
    const char* alias;
    const char* shown;
  } cases[] = {{"", "gw.example.test"}, {"Corp & Co", "Corp && Co"}, {"Main", "Main"}};
  for (const Case& c : cases) {
    host_.alias = c.alias;
    panel_.Refresh();
    EXPECT_EQ(view_.texts[IDC_TRAY_SERVER], c.shown);
  }
  EXPECT_EQ(view_.texts[IDC_TRAY_TITLE], "Connected");
}

// Modes 1, 2 and 3 stand for connect, disconnect and automatic. All three checks are compared for
// each mode, so the button of the mode before must be cleared too.
TEST_F(TrayPanelTest, ModeButtonsFollowTheMode) {
  for (int mode : {1, 2, 3}) {
    host_.mode = mode;
    panel_.UpdateModeButtons();
    EXPECT_EQ(view_.checks[IDC_TRAY_CONNECT], mode == 1);
    EXPECT_EQ(view_.checks[IDC_TRAY_DISCONNECT], mode == 2);
    EXPECT_EQ(view_.checks[IDC_TRAY_AUTO_CONNECT], mode == 3);
  }
  // Any other mode changes nothing.
  host_.mode = 0;
  // The loop ended at mode 3, so the automatic button is still checked here and has to stay so for
  // mode 0.
  panel_.UpdateModeButtons();
  EXPECT_TRUE(view_.checks[IDC_TRAY_AUTO_CONNECT]);
}

// Whole call lists are compared, so an extra, absent or reordered call fails. Retry is a
// disconnect followed by a connect, each with its own post of 32795 ahead of it. Network
// diagnostics is the one row that posts nothing and leaves the panel open.
TEST_F(TrayPanelTest, EachCommandAsksTheMainWindowAndClosesThePanel) {
  using Calls = std::vector<std::string>;
  struct Case {
    int id;
    Calls calls;
    bool closes;
  } cases[] = {
      {IDC_TRAY_CONNECT, {"post 32795", "connect"}, true},
      {IDC_TRAY_DISCONNECT, {"post 32795", "disconnect"}, true},
      {IDC_TRAY_AUTO_CONNECT, {"post 32795", "auto"}, true},
      {IDC_TRAY_MAIN_CONSOLE, {"post 32795"}, true},
      {IDC_TRAY_RETRY_AUTH, {"post 32795", "disconnect", "post 32795", "connect"}, true},
      {IDC_TRAY_DETAILS, {"post 2058"}, true},
      {IDC_TRAY_NETWORK_DIAGNOSTICS, {"diagnostics"}, false},
      {IDC_TRAY_DIAGNOSTICS_REPORT, {"post 2071"}, true},
      {IDC_TRAY_ABOUT, {"post 2070"}, true},
      {IDC_TRAY_EXIT, {"post 2092"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    host_.calls.clear();
    // With the result cleared, a 0 after the command means ClosePanel was not called with a
    // result, and 1 means that this command closed the panel.
    view_.result = 0;
    panel_.OnCommand(c.id);
    EXPECT_EQ(host_.calls, c.calls);
    EXPECT_EQ(view_.result, c.closes ? 1 : 0);
  }
  // The command's button is the one checked.
  panel_.OnCommand(IDC_TRAY_AUTO_CONNECT);
  // The fake host still reports mode 1, for which UpdateModeButtons would check the connect
  // button. The check on the automatic button therefore has to come from the id given to
  // OnCommand.
  EXPECT_TRUE(view_.checks[IDC_TRAY_AUTO_CONNECT]);
  EXPECT_FALSE(view_.checks[IDC_TRAY_CONNECT]);
  // Losing activation closes without any command.
  host_.calls.clear();
  panel_.OnDeactivate();
  // Result 2 sets a lost activation apart from a command, which closes with 1.
  EXPECT_EQ(view_.result, 2);
  EXPECT_TRUE(host_.calls.empty());
}

}  // namespace

// The notification pop-up's decisions without a display: the markup
// conversion, the corner beside the desktop's panel, staying while the user
// is idle and fading about 11 s after activity, the mouse, the clicks and
// what they tell the main window, the fader's failure and the resurrection.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "NotificationDlg.h"

namespace {

TEST(NotificationMarkup, SetTextConvertsLinksAndLineBreaks) {
  struct Case {
    const char* text;
    const char* markup;
  } cases[] = {
      {"plain", "plain"},
      {"one\ntwo", "one<BR>two"},
      {"see <URL href=\"https://x/\">here</URL>\n", "see <U><FONT color=\"Blue\"><A href=\"https://x/\">here</A></FONT></U><BR>"},
      {"<url>a</url>", "<U><FONT color=\"Blue\"><A>a</A></FONT></U>"},
      {"<a href=1>x</a><A href=2>y</A>",
       "<U><FONT color=\"Blue\"><A href=1>x</A></FONT></U><U><FONT color=\"Blue\"><A href=2>y</A></FONT></U>"},
      // What a replacement writes is not taken again.
      {"<A", "<U><FONT color=\"Blue\"><A"},
      {"</A>", "</A></FONT></U>"},
      {"<B>bold</B>", "<B>bold</B>"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_STREQ(ConvertNotificationMarkup(c.text), c.markup) << c.text;
}

TEST(NotificationMarkup, AttentionIsOneCentredLinkWithItsCommand) {
  EXPECT_STREQ(AttentionMarkup(kAttentionText),
               "<CENTER><font color=\"Blue\"><U><A href=\"app:ATTENTION_CLICKED_CMD\">Attention Required!<BR>Click "
               "here...</A></U></font></CENTER>");
}

TEST(NotificationPlace, CornerBesideThePanel) {
  const RECT work{10, 20, 1000, 700};
  struct Case {
    int side;
    int x, y;
  } cases[] = {
      {0, 10, 700 - 80 - 1},          // left
      {1, 1000 - 200 - 1, 20},        // top
      {2, 1000 - 200, 700 - 80 - 1},  // right
      {3, 1000 - 200 - 1, 700 - 80},  // bottom
      {-1, 0, 0},                     // no panel
  };
  for (const Case& c : cases) {
    PopupPlace p = PlaceNotification(c.side, work, 200, 80);
    EXPECT_EQ(p.x, c.x) << c.side;
    EXPECT_EQ(p.y, c.y) << c.side;
  }
}

class FakePopup : public INotificationDlgView {
 public:
  bool CreatePopup(const CString& m, int bitmap, bool fixed) override {
    markup = m.GetString();
    bitmapId = bitmap;
    fixedSize = fixed;
    exists = visible = createOk;
    return createOk;
  }
  bool PopupExists() override { return exists; }
  void DestroyPopup() override { exists = visible = false; }
  void HidePopup() override { visible = false; }
  void ShowPopupAgain() override { visible = true; }
  void StartTimer(UINT id, UINT ms) override {
    timers[id] = ms;
    ++starts[id];
  }
  void StopTimer(UINT id) override { timers.erase(id); }
  bool IdleMilliseconds(DWORD* ms) override {
    *ms = idle;
    return idleKnown;
  }
  bool CreateFader() override { return fader = faderOk; }
  void DestroyFader() override { fader = false; }
  bool CursorInside() override { return inside; }
  void PostToMain(UINT m, WPARAM w, LPARAM l) override { posts.emplace_back(m, w), (void)l; }
  void PostToTrayPanel(UINT m) override { trayPosts.push_back(m); }

  bool Running(UINT id) const { return timers.count(id) != 0; }

  std::string markup;
  int bitmapId = 0;
  bool fixedSize = false, exists = false, visible = false, fader = false;
  bool createOk = true, faderOk = true, idleKnown = true, inside = false;
  DWORD idle = 0;
  std::map<UINT, UINT> timers;
  std::map<UINT, int> starts;
  std::vector<std::pair<UINT, WPARAM>> posts;
  std::vector<UINT> trayPosts;
};

class PopupTest : public ::testing::Test {
 protected:
  void Tick(UINT id) {
    if (view_.Running(id)) dlg_.OnTimer(id);
  }
  // One second: the activity check, then the countdown.
  void Second() {
    Tick(IDT_NOTIFICATION_ACTIVITY);
    Tick(IDT_NOTIFICATION_COUNTDOWN);
  }
  FakePopup view_;
  CNotificationDlg dlg_{view_};
};

TEST_F(PopupTest, OpeningClosesTheTrayPanelAndAnExistingPopupIsKept) {
  dlg_.Show(7, "first\nline", IDB_NOTIFICATION_INFO);
  EXPECT_EQ(view_.markup, "first<BR>line");
  EXPECT_EQ(view_.bitmapId, IDB_NOTIFICATION_INFO);
  EXPECT_FALSE(view_.fixedSize);
  EXPECT_EQ(view_.trayPosts, std::vector<UINT>{WM_TRAYMENU_CLOSE});
  EXPECT_EQ(view_.timers[IDT_NOTIFICATION_ACTIVITY], 1000u);
  EXPECT_TRUE(dlg_.IsShowingNotification());
  dlg_.Show(8, "second", 0);
  EXPECT_EQ(dlg_.Id(), 7u);
  EXPECT_EQ(view_.markup, "first<BR>line");
}

TEST_F(PopupTest, StaysWhileIdleAndFadesAboutElevenSecondsAfterActivity) {
  dlg_.Show(1, "text", 0);
  view_.idle = 60000;
  for (int i = 0; i < 30; ++i) Second();
  EXPECT_TRUE(view_.visible);
  EXPECT_FALSE(view_.Running(IDT_NOTIFICATION_COUNTDOWN));
  // The user comes back: the countdown starts once and is not restarted.
  view_.idle = 100;
  int seconds = 0;
  while (view_.visible && seconds < 30) {
    Second();
    ++seconds;
  }
  EXPECT_EQ(seconds, 11);
  EXPECT_EQ(view_.starts[IDT_NOTIFICATION_COUNTDOWN], 1);
  EXPECT_TRUE(dlg_.Fading());
  EXPECT_TRUE(view_.fader);
  EXPECT_FALSE(view_.Running(IDT_NOTIFICATION_ACTIVITY));
  // The fade runs to its end: closed without telling the main window.
  dlg_.OnFadedOut();
  EXPECT_FALSE(view_.exists);
  EXPECT_TRUE(view_.posts.empty());
}

TEST_F(PopupTest, AnUnreadableIdleTimeCountsAsActivity) {
  dlg_.Show(1, "text", 0);
  view_.idleKnown = false;
  view_.idle = 60000;
  Second();
  EXPECT_TRUE(view_.Running(IDT_NOTIFICATION_COUNTDOWN));
}

TEST_F(PopupTest, HoverStopsTheCountdownAndLeavingFadesAtOnce) {
  dlg_.Show(1, "text", 0);
  for (int i = 0; i < 5; ++i) Second();
  dlg_.OnMouseMove();
  EXPECT_EQ(dlg_.Countdown(), 0);
  dlg_.OnMouseHover();
  EXPECT_FALSE(view_.Running(IDT_NOTIFICATION_COUNTDOWN));
  // Leaving while the cursor is still inside changes nothing.
  view_.inside = true;
  dlg_.OnMouseLeave();
  EXPECT_FALSE(view_.Running(IDT_NOTIFICATION_COUNTDOWN));
  view_.inside = false;
  dlg_.OnMouseLeave();
  EXPECT_EQ(view_.timers[IDT_NOTIFICATION_COUNTDOWN], 1u);
  Tick(IDT_NOTIFICATION_COUNTDOWN);
  EXPECT_TRUE(dlg_.Fading());
  EXPECT_FALSE(view_.visible);
}

TEST_F(PopupTest, TouchingTheFaderBringsThePopupBackAndLeavingFadesAgain) {
  dlg_.Show(1, "text", 0);
  dlg_.FadeOut();
  dlg_.OnResurrected();
  EXPECT_TRUE(view_.visible);
  EXPECT_FALSE(view_.fader);
  EXPECT_FALSE(dlg_.Fading());
  dlg_.OnMouseLeave();
  Tick(IDT_NOTIFICATION_COUNTDOWN);
  EXPECT_TRUE(dlg_.Fading());
  EXPECT_TRUE(view_.fader);
}

TEST_F(PopupTest, WithoutAFaderThePopupStaysHiddenUntilClosed) {
  view_.faderOk = false;
  dlg_.Show(1, "text", 0);
  dlg_.FadeOut();
  EXPECT_FALSE(view_.visible);
  EXPECT_TRUE(view_.exists);
  dlg_.Close();
  EXPECT_FALSE(view_.exists);
}

TEST_F(PopupTest, ClicksTellTheMainWindow) {
  using Posts = std::vector<std::pair<UINT, WPARAM>>;
  // The close mark: pressed and released on it.
  dlg_.Show(5, "text", 0);
  dlg_.OnLButtonUp(true);  // no press before: nothing
  EXPECT_TRUE(view_.exists);
  dlg_.OnCloseMarkPressed();
  dlg_.OnLButtonUp(false);  // released elsewhere: forgotten
  dlg_.OnLButtonUp(true);
  EXPECT_TRUE(view_.exists);
  dlg_.OnCloseMarkPressed();
  dlg_.OnLButtonUp(true);
  EXPECT_EQ(view_.posts, (Posts{{WM_NOTIFICATION_EVENT, 5}}));
  EXPECT_FALSE(view_.exists);
  // The text: read and the main window toggled.
  view_.posts.clear();
  dlg_.Show(6, "text", 0);
  dlg_.OnTextClicked();
  EXPECT_EQ(view_.posts, (Posts{{WM_NOTIFICATION_EVENT, 6}, {0x0111, ID_MAIN_TOGGLE}}));
  EXPECT_FALSE(view_.exists);
}

// The attention pop-up: one centred link (string 136 when no text is given)
// in the template's size with icon 2007; its link tells the main window and
// toggles it, the pop-up staying until the main window hides it.
TEST(AttentionPopup, OneLinkOfTheTemplatesSizeThatStaysWhenClicked) {
  using Posts = std::vector<std::pair<UINT, WPARAM>>;
  FakePopup view;
  CAttentionDlg dlg(view);
  dlg.SetText(nullptr);
  EXPECT_TRUE(view.fixedSize);
  EXPECT_TRUE(dlg.IsFixedSize());
  EXPECT_EQ(view.bitmapId, IDB_ATTENTION);
  EXPECT_EQ(dlg.Id(), 0u);
  EXPECT_FALSE(dlg.IsShowingNotification());
  EXPECT_EQ(view.markup.rfind("<CENTER>", 0), 0u) << view.markup;
  EXPECT_NE(view.markup.find("href=\"app:ATTENTION_CLICKED_CMD\">Attention Required!<BR>Click here...</A>"),
            std::string::npos)
      << view.markup;
  EXPECT_EQ(view.trayPosts, std::vector<UINT>{WM_TRAYMENU_CLOSE});
  // While it is up another text changes nothing.
  dlg.SetText("Click here\nfor network logon...");
  EXPECT_EQ(view.markup.find("network logon"), std::string::npos);
  dlg.OnTextClicked();
  dlg.OnTextClicked();
  EXPECT_EQ(view.posts, (Posts{{WM_MAIN_USER_ATTENTION, 1}, {0x0111, ID_MAIN_TOGGLE},
                               {WM_MAIN_USER_ATTENTION, 1}, {0x0111, ID_MAIN_TOGGLE}}));
  EXPECT_TRUE(view.exists);
  dlg.Close();
  EXPECT_FALSE(view.exists);
  dlg.SetText("Click here\nfor network logon...");
  EXPECT_NE(view.markup.find("Click here<BR>for network logon..."), std::string::npos) << view.markup;
}

}  // namespace

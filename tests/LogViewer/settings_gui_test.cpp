// The client settings dialog with real windows (the environment of this
// program: Xvfb, openbox and the wx application): no window until it is
// shown, shown modally over the window asked, and an owner destroyed while it
// waits ends it (the owner destroyed afterwards finds nothing of it left).
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/modalhook.h>
#include <wx/timer.h>

#include <chrono>
#include <functional>
#include <thread>

#include "ClientSettings.h"
#include "wx_screenshot.h"

namespace {

struct SeeDialogs : wxModalDialogHook {
  wxDialog* shown = nullptr;
  int Enter(wxDialog* d) override {
    shown = d;
    return wxID_NONE;
  }
  void Exit(wxDialog*) override { shown = nullptr; }
};

// Runs the GUI's idle work (windows destroyed are deleted there) until the
// condition holds; false after the time.
bool SettleUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
    wxTheApp->Yield(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The shown top-level windows titled so.
int ShownTitled(const wxString& title) {
  int n = 0;
  for (wxWindow* w : wxTopLevelWindows) n += w->IsShown() && w->GetLabel() == title;
  return n;
}

TEST(ClientSettingsWindow, NoWindowUntilShownThenModalOverTheWindowAsked) {
  wxFrame* owner = new wxFrame(nullptr, wxID_ANY, "owner");
  owner->Show();
  const std::size_t windows = wxTopLevelWindows.size();
  CClientSettings settings(nullptr);
  EXPECT_EQ(wxTopLevelWindows.size(), windows);
  EXPECT_FALSE(settings.IsShown());

  SeeDialogs hook;
  hook.Register();
  bool seen = false;
  int ticks = 0;
  wxTimer answer;
  answer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    wxDialog* d = hook.shown;
    if (!d || !d->IsShownOnScreen() || !d->IsModal() || ++ticks < 5) return;
    seen = settings.IsShown() && ShownTitled(CClientSettings::kCaption) == 1 &&
           d->FindWindow(CClientSettings::kHeaderBand) != nullptr;
    q9test::Screenshot(d, "client-settings");
    auto* ok = dynamic_cast<wxButton*>(d->FindWindow(wxID_OK));
    if (!ok) return d->EndModal(wxID_CANCEL);
    wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
    click.SetEventObject(ok);
    ok->GetEventHandler()->ProcessEvent(click);
  });
  wxTimer giveUp;
  giveUp.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (hook.shown) hook.shown->EndModal(wxID_ABORT);
  });
  answer.Start(50);
  giveUp.StartOnce(30000);
  EXPECT_EQ(settings.DoModal(owner), wxID_OK);
  answer.Stop();
  giveUp.Stop();
  hook.Unregister();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(owner->IsShown());
  EXPECT_FALSE(settings.IsShown());
  // Its window goes once it is closed; shown again, it is made again.
  EXPECT_TRUE(SettleUntil([&] { return wxTopLevelWindows.size() == windows; }));
  EXPECT_EQ(ShownTitled(CClientSettings::kCaption), 0);
  owner->Destroy();
  SettleUntil([&] { return wxTopLevelWindows.size() == windows - 1; });
}

TEST(ClientSettingsWindow, AnOwnerDestroyedWhileItWaitsEndsItWithCancel) {
  wxFrame* owner = new wxFrame(nullptr, wxID_ANY, "owner");
  owner->Show();
  CClientSettings settings(owner);
  SeeDialogs hook;
  hook.Register();
  wxTimer end;
  end.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (hook.shown && hook.shown->IsShownOnScreen() && owner) {
      owner->Destroy();
      owner = nullptr;
    }
  });
  end.Start(50);
  EXPECT_EQ(settings.DoModal(), wxID_CANCEL);
  end.Stop();
  hook.Unregister();
  EXPECT_EQ(owner, nullptr);
  EXPECT_FALSE(settings.IsShown());
  EXPECT_TRUE(SettleUntil([&] { return ShownTitled("owner") == 0 && ShownTitled(CClientSettings::kCaption) == 0; }));
}

}  // namespace

// The main window's web-logon and captive-portal hosting without a display:
// the web-logon window's titles (message 1074 cut to scheme and host), its
// showing and cancel, and a captive portal with the firewall service's
// stand-in answering the locked mode's requests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DRClient.h"
#include "WebLogonHosting.h"
#include "hosting_fakes.h"
#include "capture_log.h"
#include "firewall_standin.h"
#include "registry/registry.h"
#include "service_table.h"
#include "temp_dir.h"

namespace {

using q9uitest::FakeSite;

// The brackets appear when both the address and the alias are given. An alias without an address
// is dropped, leaving the bare program title, while an address without an alias stands before the
// separator.
TEST(WebLogonTitle, SetTitleTable) {
  struct Case {
    const char* url;
    const char* alias;
    const char* title;
  } cases[] = {
      {"https://gw.example.test", "Corp", "Corp (https://gw.example.test) - Vardle Client"},
      {"", "Corp", "Vardle Client"},
      {"https://gw.example.test", "", "https://gw.example.test - Vardle Client"},
      {"", "", " - Vardle Client"},
  };
  for (const Case& c : cases) EXPECT_STREQ(WebLogonTitle(c.url, c.alias, "Vardle Client"), c.title) << c.url << c.alias;
}

// The cut falls at the first slash after the scheme's own two, so a port such as 8443 is kept and
// slashes inside the query do not matter. Text without a scheme comes back whole, path included.
TEST(WebLogonTitle, MessageTextIsCutToSchemeAndHost) {
  struct Case {
    const char* text;
    const char* url;
  } cases[] = {
      {"https://gw.example.test/my.policy?x=/y", "https://gw.example.test"},
      {"https://gw.example.test:8443/", "https://gw.example.test:8443"},
      {"https://gw.example.test", "https://gw.example.test"},
      {"gw.example.test/path", "gw.example.test/path"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_STREQ(WebLogonTitleUrl(c.text), c.url) << c.text;
}

// Tests that need the firewall service call Lock() themselves; the others run with standin_ and
// client_ null. The temporary folder is declared first, so it is destroyed after everything else
// in the fixture.
class HostingTest : public ::testing::Test {
 protected:
  // Locked mode with the firewall service's stand-in answering.
  q9test::FirewallServiceStandin& Lock() {
    ::setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1);
    const std::string folder = dir_ / "rpc";
    // The size of a REG_SZ value includes the closing null, hence the 1 added to the length.
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "RpcEndpointFolder", REG_SZ,
                    folder.c_str(), static_cast<DWORD>(folder.size() + 1));
    services_ = std::make_shared<q9test::ServiceTable>();
    services_->Add(kFirewallServiceName, {});
    // The service table is installed for the whole process, so it stays in force until TearDown
    // puts nullptr back.
    q9scm::SetBackend(services_);
    standin_ = std::make_unique<q9test::FirewallServiceStandin>();
    EXPECT_EQ(standin_->Start(kFirewallServiceEndpoint), 0);
    client_ = std::make_unique<DRClient>();
    // The site gets a bare pointer while client_ keeps ownership, so the pointer must not be used
    // once TearDown has reset the client.
    site_.firewall = client_.get();
    site_.locked = true;
    return *standin_;
  }
  void TearDown() override {
    client_.reset();
    if (standin_) standin_->Stop();
    q9scm::SetBackend(nullptr);
    ::unsetenv("Q9_REGISTRY_ROOT");
  }
  // Matches by prefix, since rfind from position 0 can succeed only at the start, so a recorded
  // call counts whatever follows its name. Lock() must have run, because standin_ is used without
  // a check.
  size_t CallsNamed(const std::string& name) {
    size_t n = 0;
    for (const std::string& call : standin_->Calls())
      if (call.rfind(name, 0) == 0) ++n;
    return n;
  }

  q9test::TempDir dir_;
  std::shared_ptr<q9test::ServiceTable> services_;
  std::unique_ptr<q9test::FirewallServiceStandin> standin_;
  std::unique_ptr<DRClient> client_;
  FakeSite site_;
  CWebLogonHosting hosting_{site_};
  CaptureLog log_;
};

// Clearing the attention sign is expected as the first call on the site. The path and query of the
// message are gone from the title, and the alias comes from the fake site.
TEST_F(HostingTest, TitleMessageEndsAttentionAndTitlesWithSchemeHostAndAlias) {
  hosting_.OnSetWebLogonTitle("https://gw.example.test/logon/page?step=2");
  EXPECT_EQ(site_.title, "Corp (https://gw.example.test) - Vardle Client");
  EXPECT_EQ(site_.calls.front(), "clear attention");
  // Without the window nothing is titled.
  site_.webLogon = false;
  // The old title is emptied first, so that a title written without the window would show up as a
  // difference.
  site_.title.clear();
  hosting_.OnSetWebLogonTitle("https://other.example.test/x");
  EXPECT_EQ(site_.title, "");
}

// State 1 needs the logon interface to be active as well, states 10 and 11 show the window without
// it, and state 2 does not show it even with it. Silent mode overrides an otherwise sufficient
// state 1. The return value is 1 in each case, so the caller cannot tell from it whether the
// window appeared.
TEST_F(HostingTest, TheWebLogonWindowShowsOnlyWhileAWebLogonIsActive) {
  struct Case {
    int state;
    bool apiActive, silent, shown;
  } cases[] = {
      {1, true, false, true}, {1, false, false, false}, {10, false, false, true},
      {11, false, false, true}, {2, true, false, false}, {1, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    site_.state = c.state, site_.apiActive = c.apiActive, site_.silent = c.silent;
    site_.webLogonShows = 0;
    EXPECT_EQ(hosting_.ShowWebLogonWindow(), 1);
    EXPECT_EQ(site_.webLogonShows, c.shown ? 1 : 0);
  }
  // One row is silent, so the line must appear exactly once: the rows refused because of their
  // state do not log it.
  EXPECT_EQ(log_.Count("[Silent mode] Failed to show weblogon window"), 1);
}

// The logon is stopped first in each case; what follows depends on the enforced setting. That
// setting is still on when the document is taken away, so the last part shows that without a
// document neither a disconnect nor a reconnect follows.
TEST_F(HostingTest, CancellingTheWebLogonDisconnectsOrStartsANewLogonWhenEnforced) {
  hosting_.OnWebLogOnDlgCanceled();
  EXPECT_EQ(site_.calls, (std::vector<std::string>{"stop", "always disconnected"}));
  site_.calls.clear();
  site_.enforced = true;
  hosting_.OnWebLogOnDlgCanceled();
  EXPECT_EQ(site_.calls, (std::vector<std::string>{"stop", "cancel+reconnect"}));
  site_.calls.clear();
  site_.document = false;
  hosting_.OnWebLogOnDlgCanceled();
  EXPECT_EQ(site_.calls, std::vector<std::string>{"stop"});
  EXPECT_TRUE(log_.Contains("m_pDoc is NULL"));
}

// The second report of the same portal must not open the firewall again, load the page again or
// restart the timer. The first re-test is due after 15 seconds and later ones after 5. Once the
// portal is gone, the timer, the flag, the window and the pause all have to be undone.
TEST_F(HostingTest, APortalFoundTwiceAllowsTrafficOnceAndStartsTimer26Once) {
  Lock();
  hosting_.OnCaptivePortalDetected(true);
  hosting_.OnCaptivePortalDetected(true);
  EXPECT_EQ(CallsNamed("AllowInternetTraffic"), 1u);
  // timerStarts counts how often the timer was started, while timers holds the interval of one
  // that is running. A restart with the same interval would be visible in the first alone.
  EXPECT_EQ(site_.timerStarts[TIMER_CAPTIVE_PORTAL_RETEST], 1);
  EXPECT_EQ(site_.timers[TIMER_CAPTIVE_PORTAL_RETEST], 15000u);
  EXPECT_TRUE(site_.paused);
  EXPECT_EQ(site_.portal.pages, std::vector<std::string>{"http://probe.example.test/ncsi.txt"});
  EXPECT_EQ(site_.portal.shows, 1);
  // The re-test finds it still there: again in 5 s; then gone: closed.
  site_.stillCaptive = true;
  hosting_.OnTimer(TIMER_CAPTIVE_PORTAL_RETEST);
  EXPECT_EQ(site_.timers[TIMER_CAPTIVE_PORTAL_RETEST], 5000u);
  site_.stillCaptive = false;
  hosting_.OnTimer(TIMER_CAPTIVE_PORTAL_RETEST);
  EXPECT_FALSE(site_.timers.count(TIMER_CAPTIVE_PORTAL_RETEST));
  EXPECT_FALSE(hosting_.CaptivePortalFlagged());
  // The window is sent to a blank page as well as hidden, so the portal's page does not stay
  // loaded in it.
  EXPECT_EQ(site_.portal.pages.back(), "about:blank");
  EXPECT_FALSE(site_.portal.shown);
  EXPECT_FALSE(site_.paused);
  // The complete list also shows that no attention notice was given, as the main window was
  // visible here.
  EXPECT_EQ(site_.calls, (std::vector<std::string>{"main top", "picker retry", "passed"}));
}

class CancelledInLockedMode : public HostingTest, public ::testing::WithParamInterface<bool> {};

// Runs once with the enforced setting and once without. Traffic is blocked again in both, but the
// mode turns to 2 only without enforcement; with it the mode is still 1 afterwards.
TEST_P(CancelledInLockedMode, BlocksTrafficAndDisconnectsUnlessEnforced) {
  const bool enforced = GetParam();
  Lock();
  site_.enforced = enforced;
  hosting_.OnCaptivePortalDetected(true);
  hosting_.OnCaptivePortalDlgCancelled();
  EXPECT_EQ(CallsNamed("BlockInternetTraffic"), 1u);
  EXPECT_EQ(site_.mode, enforced ? 1 : 2);
  EXPECT_FALSE(hosting_.CaptivePortalFlagged());
  EXPECT_FALSE(site_.paused);
  // The re-test is over: it would let the traffic through again.
  EXPECT_FALSE(site_.timers.count(TIMER_CAPTIVE_PORTAL_RETEST));
}
INSTANTIATE_TEST_SUITE_P(Enforced, CancelledInLockedMode, ::testing::Bool());

TEST_F(HostingTest, AFirewallFailureIsLoggedAndThePortalHandledAnyway) {
  auto& service = Lock();
  service.Script("AllowInternetTraffic", {5});
  hosting_.OnCaptivePortalDetected(true);
  EXPECT_TRUE(log_.Contains("AllowInternetTraffic() failed: 5 error")) << log_.Text();
  EXPECT_EQ(site_.portal.shows, 1);
}

// Lock() is not called, so no timer starts and there is no firewall to ask. With the main window
// hidden the portal window stays closed, and a notice for the user takes its place.
TEST_F(HostingTest, APortalFoundWhileTheMainWindowIsHiddenAsksForAttention) {
  site_.mainVisible = false;
  hosting_.OnCaptivePortalDetected(true);
  EXPECT_EQ(site_.portal.shows, 0);
  EXPECT_EQ(site_.calls, std::vector<std::string>{"notify Click here\nfor network logon..."});
  // Outside locked mode no timer 26.
  EXPECT_FALSE(site_.timerStarts.count(TIMER_CAPTIVE_PORTAL_RETEST));
  // Gone: hidden, monitoring resumed.
  site_.paused = true;
  hosting_.OnCaptivePortalDetected(false);
  EXPECT_FALSE(hosting_.CaptivePortalFlagged());
  EXPECT_EQ(site_.resumes, 1);
}

// The true result says the timer was handled here. An id this class does not handle, such as 25,
// gives false, so the caller can tell the two apart.
TEST_F(HostingTest, Timer29HandsAConnectivityEventToTheDocument) {
  EXPECT_TRUE(hosting_.OnTimer(TIMER_CHECK_CAPTIVE_PORTAL));
  EXPECT_EQ(site_.calls, std::vector<std::string>{"connectivity"});
  EXPECT_TRUE(log_.Contains("ID_TIMER_CHECK_CAPTIVE_PORTAL"));
  EXPECT_FALSE(hosting_.OnTimer(25));
}

}  // namespace

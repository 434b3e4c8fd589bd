// The web logon in this process, under Xvfb against the simulated gateway:
// the token, the signed client data posted to the redirect address, the
// gateway's pages in the embedded browser reading and writing the
// credentials through window.external, the end at /vdesk/ (never loaded),
// the page outcomes, restarts, pop-ups, resumed sessions and the close
// through the logout page.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/frame.h>
#include <wx/icon.h>
#include <wx/image.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "UWebBrowserParser.h"
#include "gui_pump.h"
#include "u_processinit.h"
#include "logon_fixture.h"
#include "xdo.h"

// Xlib last: its macros would reach the headers above.
#include <gdk/gdkx.h>

namespace {

using q9logontest::LogonTest;

std::string Decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

class WebLogonTest : public LogonTest {
 protected:
  static void SetUpTestSuite() {
    LogonTest::SetUpTestSuite();
    // As the library's load does: the probe of a redirect target checks its certificate.
    InitProcessEventHandler();
  }
  void SetUp() override {
    ASSERT_TRUE(q9web::DisplayAvailable());
    LogonTest::SetUp();
    AdviseLoginCallback();
  }
  void TearDown() override {
    if (HasFailure()) {
      std::ifstream log(dir_.path() + "/logterminal.txt");
      if (log) std::cerr << log.rdbuf();
      std::cerr.clear();
      std::cerr << "inprogress " << self_->m_bLogonInProgress << " parsers " << self_->m_activeParsers.size()
                << " web " << self_->m_pWebParser << " flags " << self_->m_dwLogonFlags << "\n";
      for (const auto& r : gw_->recorded()) std::cerr << r.method << " " << r.target << " " << r.body.substr(0, 120) << "\n";
    }
    if (api_) static_cast<IZadEzorirLoginEx*>(self_)->Stop();
    LogonTest::TearDown();
    q9test::GuiPumpFor(50);
  }
  HRESULT WebOpen(const std::u16string& user = u"alice", const std::u16string& password = u"secret",
                  const std::u16string& host = u"localhost", int port = -1) {
    CComBSTR h(host.c_str()), u(user.c_str()), p(password.c_str());
    return api_->OpenSessionEx(h, port < 0 ? Port() : port, u, p, nullptr, VARIANT_FALSE);
  }
  bool Events(std::size_t n, int ms = 30000) {
    bool ok = q9test::GuiPumpUntil([&] { return journal_.size() >= n; }, ms);
    q9test::GuiPumpFor(200);
    return ok;
  }
  std::vector<q9gw::RecordedRequest> Requests(q9gw::GatewayProcess& gw, const std::string& path) {
    std::vector<q9gw::RecordedRequest> out;
    for (auto& r : gw.recorded())
      if (r.path == path) out.push_back(r);
    return out;
  }
  // The query of the first report a page made ("" when none came in time).
  std::string Report(int ms = 20000) {
    std::string query;
    q9test::GuiPumpUntil(
        [&] {
          auto r = Requests(*gw_, "/weblogon/report");
          if (!r.empty()) query = Decode(r[0].target.substr(r[0].target.find('?') + 1));
          return !r.empty();
        },
        ms);
    return query;
  }
  UWebBrowserParser* Web() { return dynamic_cast<UWebBrowserParser*>(self_->m_pWebParser); }
  void Page(const std::string& settings) { gw_->configure(R"({"gateway": )" + settings + "}"); }
};

TEST_F(WebLogonTest, ThePagesLogOnWithTheCredentialsAndTheDesktopEndsTheLogon) {
  const auto before = static_cast<long long>(std::time(nullptr));
  ASSERT_EQ(WebOpen(), S_OK);
  ASSERT_TRUE(Events(2)) << ::testing::PrintToString(journal_);
  ASSERT_EQ(journal_.size(), 2u) << ::testing::PrintToString(journal_);
  EXPECT_EQ(journal_[0].rfind("VOnCredentialsAvailable(alice,secret,", 0), 0u) << journal_[0];
  EXPECT_EQ(journal_[1], Webtop());

  // The signed client data went to the redirect address of the token reply.
  auto policy = gw_->recorded();
  bool posted = false;
  for (const auto& r : policy)
    if (r.method == "POST" && r.path == "/my.policy") posted = r.body.rfind("client_data=", 0) == 0;
  EXPECT_TRUE(posted);
  // The page read the user name and the auto-logon, then wrote both credentials back and posted them.
  auto logon = Requests(*gw_, "/my.weblogon.php3");
  ASSERT_EQ(logon.size(), 1u);
  EXPECT_NE(Decode(logon[0].body).find("username=alice&password=secret&seen=user=alice;auto=true"), std::string::npos)
      << logon[0].body;
  // /vdesk/ was reached and never loaded.
  for (const auto& r : gw_->recorded()) EXPECT_NE(r.path.rfind("/vdesk/", 0), 0u) << r.target;

  LONGLONG maximum = 0, inactivity = 0, start = 0;
  EXPECT_EQ(api_->get_MaximumSessionTimeout(&maximum), S_OK);
  EXPECT_EQ(api_->get_InactivityTimeout(&inactivity), S_OK);
  EXPECT_EQ(api_->get_SessionStartTime(&start), S_OK);
  EXPECT_EQ(maximum, 36000000);
  EXPECT_EQ(inactivity, 900000);
  EXPECT_GE(start, before);
  EXPECT_EQ(SessionId().size(), 32u);
  // The session's own requests carry the cookie the pages set.
  ASSERT_EQ(api_->CheckSession(), S_OK);
  ASSERT_TRUE(Events(3));
  EXPECT_EQ(journal_[2].rfind("VOnCheckSessionComplete(", 0), 0u) << journal_[2];
}

struct Outcome {
  const char* name;
  const char* gateway;
  const char16_t* password;
  std::string event;
};

class WebLogonOutcome : public WebLogonTest, public ::testing::WithParamInterface<Outcome> {};

TEST_P(WebLogonOutcome, EndsTheOpenWithItsFailure) {
  Page(GetParam().gateway);
  ASSERT_EQ(WebOpen(u"alice", GetParam().password), S_OK);
  ASSERT_TRUE(Events(1)) << GetParam().name;
  EXPECT_EQ(journal_.back(), GetParam().event) << ::testing::PrintToString(journal_);
  ExpectLogonEnded();
  EXPECT_EQ(SessionId(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Pages, WebLogonOutcome,
    ::testing::Values(
        Outcome{"Denied", R"({"web_page": "denied", "web_denial": "Your account is locked"})", u"secret",
                "VOnOpenSessionFailed(Your account is locked," + std::to_string(static_cast<HRESULT>(0x8009030C)) + ")"},
        Outcome{"AuthFailure", R"({"web_page": "logon"})", u"wrong",
                "VOnOpenSessionFailed(Authentication failed," + std::to_string(E_ACCESSDENIED) + ")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebLogonTest, AChangedSessionCookieRestartsTheLogon) {
  Page(R"({"web_page": "change_session"})");
  ASSERT_EQ(WebOpen(), S_OK);
  ASSERT_TRUE(q9test::GuiPumpUntil([&] { return !journal_.empty() && journal_.back() == Webtop(); }, 40000))
      << ::testing::PrintToString(journal_);
  // Two token requests: the first logon and its restart. The first logon's
  // page may post its form before the changed cookie is seen (a loaded
  // machine runs the page's script first), but the restart posts once.
  std::size_t tokens = 0, postsBefore = 0, postsAfter = 0;
  for (const auto& r : gw_->recorded()) {
    if (r.path == "/my.logon.php3" && r.target.find("get_token=1") != std::string::npos) ++tokens;
    if (r.path == "/my.weblogon.php3") ++(tokens < 2 ? postsBefore : postsAfter);
  }
  EXPECT_EQ(tokens, 2u);
  EXPECT_LE(postsBefore, 1u);
  EXPECT_EQ(postsAfter, 1u);
}

// A page event that reaches a parser after its Stop (its logon over, a new
// one perhaps begun with a new session cookie) copies nothing of the
// browser's store into the session's: the old session cookie stays out.
TEST_F(WebLogonTest, AStoppedParsersPageLeavesTheSessionCookieAlone) {
  UWebBrowserParser* parser = nullptr;
  ASSERT_EQ(CreateWebBrowserParser(&parser), S_OK);
  CComPtr<IUnknown> keep(parser->GetUnknown());
  parser->GetUnknown()->AddRef();  // given up by its Stop
  ASSERT_EQ(parser->Init(nullptr, nullptr), S_OK);
  parser->Stop();
  const std::string base = "https://localhost:" + std::to_string(Port());
  q9web::WebCookie old;
  old.name = "DUROdiredo";
  old.value = "old";
  old.domain = "localhost";
  old.secure = true;
  ASSERT_EQ(q9web::SetCookie(old), S_OK);
  ASSERT_TRUE(InternetSetCookieA(base.c_str(), "DUROdiredo", "new"));
  CComVariant page(CComBSTR(Utf8ToWide((base + "/my.weblogon.php3").c_str()).c_str()));
  parser->NavigateComplete2(nullptr, &page);
  parser->DocumentComplete(nullptr, &page);
  char value[256] = {};
  DWORD size = sizeof value;
  EXPECT_TRUE(InternetGetCookieA(base.c_str(), "DUROdiredo", value, &size));
  EXPECT_EQ(std::string(value), "DUROdiredo=new");
  EXPECT_EQ(q9web::DeleteCookie(base, "DUROdiredo"), S_OK);
}

TEST_F(WebLogonTest, ARedirectToAnotherGatewayRestartsThereWithThePagesCredentials) {
  q9gw::GatewayProcess second;
  second.configure(R"({"gateway": {"agent_key": ")" + q9logontest::Hex(key_, sizeof key_) + R"("}})");
  const std::string target = "https://127.0.0.1:" + std::to_string(second.httpsPort()) + "/my.policy";
  Page(R"({"web_page": "redirect", "web_target": ")" + target + R"("})");
  ASSERT_EQ(WebOpen(), S_OK);
  const std::string webtop = "VOnOpenSession(https://127.0.0.1:" + std::to_string(second.httpsPort()) + "/vdesk/index.php3)";
  ASSERT_TRUE(q9test::GuiPumpUntil([&] { return !journal_.empty() && journal_.back() == webtop; }, 40000))
      << ::testing::PrintToString(journal_);
  auto logon = Requests(second, "/my.weblogon.php3");
  ASSERT_EQ(logon.size(), 1u);
  EXPECT_NE(Decode(logon[0].body).find("username=alice&password=secret"), std::string::npos) << logon[0].body;
  EXPECT_TRUE(Requests(*gw_, "/my.weblogon.php3").empty());
}

// The page's window.open reaches the parser as NewWindow2; the window it
// makes is given back as the new browser's dispatch identity, which opens the
// page there.
TEST_F(WebLogonTest, APopUpOpensTwentyPixelsFurtherOnAndStopEndsIt) {
  Page(R"({"web_page": "popup"})");
  ASSERT_EQ(WebOpen(), S_OK);
  ASSERT_TRUE(q9test::GuiPumpUntil([&] { return Web() && !Web()->Children().empty() && !Requests(*gw_, "/weblogon/popup.html").empty(); }));
  UWebBrowserParser* parent = Web();
  CComPtr<IUnknown> child = parent->Children().front();
  auto* popup = static_cast<UWebBrowserParser*>(static_cast<IUWebBrowserParser*>(static_cast<IUnknown*>(child)));
  ASSERT_NE(popup, nullptr);
  ASSERT_NE(popup->OwnFrame(), nullptr);
  ASSERT_NE(parent->OwnFrame(), nullptr);
  wxPoint a = parent->OwnFrame()->GetPosition(), b = popup->OwnFrame()->GetPosition();
  EXPECT_EQ(b.x - a.x, 20);
  EXPECT_EQ(b.y - a.y, 20);
  EXPECT_EQ(popup->OwnFrame()->GetSize().GetWidth() - parent->OwnFrame()->GetSize().GetWidth(), 20);
  // Both windows carry the library's icon 202 as their big icon.
  for (wxFrame* frame : {parent->OwnFrame(), popup->OwnFrame()})
    EXPECT_EQ(q9test::WindowIconSizes(gdk_x11_window_get_xid(gtk_widget_get_window(frame->GetHandle()))),
              std::vector<std::string>{"32x32"});
  {
    wxBitmap icon;
    icon.CopyFromIcon(popup->OwnFrame()->GetIcon());
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
    std::filesystem::create_directories(Q9_TEST_SCREENSHOT_DIR);
    EXPECT_TRUE(icon.ConvertToImage().Rescale(128, 128).SaveFile(Q9_TEST_SCREENSHOT_DIR "/weblogon_icon.png", wxBITMAP_TYPE_PNG));
  }
  // The two windows as the screen shows them, once the pop-up's page is in.
  q9test::GuiPumpFor(1000);
  {
    const wxRect both = parent->OwnFrame()->GetScreenRect().Union(popup->OwnFrame()->GetScreenRect());
    wxBitmap shot(both.width, both.height, 24);
    {
      wxMemoryDC target(shot);
      wxScreenDC screen;
      target.Blit(0, 0, both.width, both.height, &screen, both.x, both.y);
    }
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
    std::filesystem::create_directories(Q9_TEST_SCREENSHOT_DIR);
    EXPECT_TRUE(shot.ConvertToImage().SaveFile(Q9_TEST_SCREENSHOT_DIR "/weblogon_popup.png", wxBITMAP_TYPE_PNG));
  }
  ASSERT_EQ(static_cast<IZadEzorirLoginEx*>(self_)->Stop(), S_OK);
  EXPECT_EQ(self_->m_pWebParser, nullptr);
  EXPECT_EQ(popup->OwnFrame(), nullptr);
  child.Release();
  q9test::GuiPumpFor(300);
  EXPECT_TRUE(journal_.empty()) << ::testing::PrintToString(journal_);
  EXPECT_EQ(self_->m_bLogonInProgress, 0);
}

// The Enter key pressed in the logon page reaches it, and its keypress is
// fired once more (key code 13, on the focused text field) for the pages
// that submit from onkeypress.
TEST_F(WebLogonTest, TheEnterKeysKeypressIsFiredAgainOnTheFocusedField) {
  const std::string page =
      "<html><body><input id='u' type='text'><script>var u = document.getElementById('u'); u.focus();"
      "u.addEventListener('keypress', function (e) { new Image().src = '/weblogon/report?code=' + e.keyCode +"
      " '&trusted=' + e.isTrusted + '&on=' + e.target.id; });</script></body></html>";
  gw_->configure(R"({"routes": {"GET /weblogon/keys.html": [{"headers": {"Content-Type": "text/html"}, "body": ")" +
                 page + R"("}]}})");
  Page(R"({"web_page": "redirect", "web_target": "/weblogon/keys.html"})");
  ASSERT_EQ(WebOpen(), S_OK);
  ASSERT_TRUE(q9test::GuiPumpUntil([&] { return !Requests(*gw_, "/weblogon/keys.html").empty() && Web(); }));
  q9test::GuiPumpFor(500);
  ASSERT_NE(Web()->OwnFrame(), nullptr);
  // The key as the display gives it to the page's view.
  GtkWidget* view = nullptr;
  for (wxWindow* w : Web()->OwnFrame()->GetChildren())
    if (w->GetHandle() && WEBKIT_IS_WEB_VIEW(w->GetHandle())) view = w->GetHandle();
  ASSERT_NE(view, nullptr);
  GdkEvent* key = gdk_event_new(GDK_KEY_PRESS);
  key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(view)));
  key->key.keyval = GDK_KEY_Return;
  key->key.time = GDK_CURRENT_TIME;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_Return, &keys, &n) && n)
    key->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  gdk_event_set_device(key, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(view, key);
  gdk_event_free(key);
  std::vector<std::string> reports;
  q9test::GuiPumpUntil([&] {
    reports.clear();
    for (auto& r : Requests(*gw_, "/weblogon/report")) reports.push_back(Decode(r.target.substr(r.target.find('?') + 1)));
    return std::find(reports.begin(), reports.end(), "code=13&trusted=false&on=u") != reports.end();
  });
  EXPECT_NE(std::find(reports.begin(), reports.end(), "code=13&trusted=false&on=u"), reports.end())
      << ::testing::PrintToString(reports);
}

TEST_F(WebLogonTest, APageOfAnotherHostReadsNoPassword) {
  const std::string foreign = "http://127.0.0.1:" + std::to_string(gw_->httpPort()) + "/weblogon/foreign.html";
  Page(R"({"web_page": "foreign", "web_target": ")" + foreign + R"("})");
  ASSERT_EQ(WebOpen(), S_OK);
  std::string report = Report();
  EXPECT_EQ(report.rfind("password=undefined&error=", 0), 0u) << report;
  EXPECT_NE(report.find("0x80070057"), std::string::npos) << report;
  EXPECT_EQ(report.find("secret"), std::string::npos) << report;
}

TEST_F(WebLogonTest, SoftTokenFieldsGiveOnePasscodePerPin) {
  q9logontest::SetMachineValue("SoftTokenLibraryFolder", REG_SZ, Q9_STANDIN_FOLDER, sizeof(Q9_STANDIN_FOLDER));
  Page(R"({"web_page": "softtoken", "web_pin": "1234"})");
  ASSERT_EQ(WebOpen(), S_OK);
  std::string report = Report();
  // The second read finds no PIN: no passcode.
  ASSERT_EQ(report.rfind("support=true;passcode=", 0), 0u) << report;
  std::string passcode = report.substr(22, report.find(';', 22) - 22);
  EXPECT_EQ(passcode, "11111111");
  EXPECT_EQ(report.substr(report.find(";again=")), ";again=undefined") << report;
}

TEST_F(WebLogonTest, ClosingTheLogonWindowReportsTheCancellation) {
  ASSERT_EQ(WebOpen(u"", u""), S_OK);
  ASSERT_TRUE(q9test::GuiPumpUntil([&] { return Web() && Web()->OwnFrame() && Web()->OwnFrame()->IsShown(); }));
  Web()->OwnFrame()->Close();
  ASSERT_TRUE(Events(1));
  EXPECT_EQ(journal_, std::vector<std::string>{Failed("Request failed", static_cast<HRESULT>(0x800704C7))});
  ExpectLogonEnded();
}

TEST_F(WebLogonTest, SessionsResumeByIdWithoutARequestAndThroughThePolicyPage) {
  // An id the caller already holds: announced at once, nothing asked.
  CComPtr<IZadEzorirLoginEx2> login;
  ASSERT_EQ(api_.QueryInterface(&login), S_OK);
  CComBSTR host(u"localhost"), established(u"ESTABLISHEDSESSIONID:0123456789abcdef0123456789abcdef");
  ASSERT_EQ(login->OpenSessionEx(host, Port(), nullptr, nullptr, nullptr, 0x2, FALSE, nullptr, 0, established), S_OK);
  EXPECT_EQ(journal_, std::vector<std::string>{Webtop()});
  EXPECT_EQ(SessionId(), "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(gw_->recorded().empty());
  ASSERT_EQ(login->Stop(), S_OK);

  // A living session of the gateway, resumed through its policy page.
  self_->m_bstrSessionId.Empty();
  ASSERT_EQ(WebOpen(), S_OK);
  ASSERT_TRUE(Events(3));
  const std::string sid = SessionId();
  ASSERT_EQ(sid.size(), 32u);
  login->Stop();
  self_->m_bstrSessionId.Empty();
  journal_.clear();
  const std::size_t before = gw_->recorded().size();
  CComBSTR resume(Utf8ToWide(sid.c_str()).c_str());
  ASSERT_EQ(login->OpenSessionEx(host, Port(), nullptr, nullptr, nullptr, 0x2, FALSE, nullptr, 0, resume), S_OK);
  ASSERT_TRUE(q9test::GuiPumpUntil([&] { return !journal_.empty() && journal_.back() == Webtop(); }));
  EXPECT_EQ(SessionId(), sid);
  auto records = gw_->recorded();
  ASSERT_GT(records.size(), before);
  EXPECT_EQ(records[before].target, "/my.policy?sess=" + sid);
}

TEST_F(WebLogonTest, LoadWebBrowserWithoutAParserFailsQuietly) {
  CComVariant context(LONG{2});
  CComBSTR url(u"https://localhost/");
  EXPECT_EQ(self_->LoadWebBrowser(&context, url, nullptr, 0, nullptr, 0), E_INVALIDARG);
  q9test::GuiPumpFor(100);
  EXPECT_TRUE(journal_.empty());
}

TEST_F(WebLogonTest, TheCloseLoadsTheLogoutPageAndEndsWithOneEvent) {
  ASSERT_EQ(WebOpen(), S_OK);
  ASSERT_TRUE(Events(2));
  journal_.clear();
  ASSERT_EQ(api_->CloseSessionWithCode(0x4002), S_OK);
  ASSERT_TRUE(Events(1));
  EXPECT_EQ(journal_, std::vector<std::string>{"VOnCloseSession()"});
  auto logout = Requests(*gw_, "/my.logout.php3");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].target, "/my.logout.php3?hangup_error=16386");
  EXPECT_EQ(SessionId(), "");
  EXPECT_EQ(self_->m_pWebParser, nullptr);
}

TEST_F(WebLogonTest, ALogoutPageThatNeverLoadsEndsTheCloseAfterFiveSeconds) {
  ASSERT_EQ(WebOpen(), S_OK);
  ASSERT_TRUE(Events(2));
  journal_.clear();
  gw_->configure(R"({"routes": {"GET /my.logout.php3": [{"delay_ms": 15000, "body": "late"}]}})");
  ASSERT_EQ(api_->CloseSession(), S_OK);
  ASSERT_TRUE(Events(1, 12000));
  EXPECT_EQ(journal_, std::vector<std::string>{"VOnCloseSessionFailed(Request failed," +
                                               std::to_string(static_cast<HRESULT>(0x800C000B)) + ")"});
  EXPECT_EQ(SessionId(), "");
  EXPECT_EQ(self_->m_bClosing, 0);
}

}  // namespace

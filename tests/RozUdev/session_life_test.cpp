// An open session against the simulated gateway over TLS: its favourites
// lists and parameters, the session check (on demand and by its timer), the
// timeout reset and information, and the close with and without a hang-up code.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

#include "logon_fixture.h"

namespace {

using q9logontest::LogonTest;
using q9logontest::PumpFor;
using q9logontest::PumpUntil;

constexpr HRESULT kNotAuthenticated = static_cast<HRESULT>(0x800704DC);
constexpr HRESULT kNotReady = static_cast<HRESULT>(0x80070015);
constexpr HRESULT kDownloadFailure = static_cast<HRESULT>(0x800C0008);

// The entries of a bag the session hands out, name to value text.
std::map<std::string, std::string> Entries(IUnknown* object) {
  std::map<std::string, std::string> out;
  CComPtr<UPropertyArray> bag;
  if (!object || FAILED(object->QueryInterface(IID_UPropertyArray, reinterpret_cast<void**>(&bag)))) return out;
  LONG n = 0;
  bag->get_Length(&n);
  for (LONG i = 0; i < n; ++i) {
    CComBSTR name;
    CComVariant value;
    bag->get_Name(i, &name);
    bag->get_Value(i, &value);
    out[WideToUtf8(name)] = value.vt == VT_BSTR && value.bstrVal ? WideToUtf8(value.bstrVal) : "";
  }
  return out;
}

std::string Last(const std::vector<q9gw::RecordedRequest>& rec) { return rec.empty() ? "" : rec.back().target; }

class SessionLife : public LogonTest {
 protected:
  // The number of network adapters is fixed so that the tests do not depend on the machine. With
  // 0, a close ends locally and sends no request, as LocalRoadsOfTheClose shows.
  void SetUp() override {
    LogonTest::SetUp();
    self_->adapters = 1;
  }
  // Logs on to a gateway with these settings; the journal is empty afterwards.
  void LogOn(const std::string& gateway = "") {
    // The argument is the inner object only: {"tin": 7} is sent as {"gateway": {"tin": 7}}. An
    // empty text sends no configuration at all.
    if (!gateway.empty()) gw_->configure(R"({"gateway": )" + gateway + "}");
    // A failed assertion here leaves only LogOn; the calling test runs on.
    ASSERT_TRUE(Opened());
    journal_.clear();
  }
  // Waits for n entries beyond those present at the call, so with 1 entry Next(3) waits for the
  // fourth. An event fired inside the API call itself is already counted and would not satisfy it;
  // tests of such events read the journal directly.
  bool Next(std::size_t n = 1) {
    std::size_t want = journal_.size() + n;
    return PumpUntil([&] { return journal_.size() >= want; });
  }
  // Compares the path without its query, so requests with different parameters count together. The
  // count runs over the gateway's whole record, across several logons of one test.
  std::size_t Requests(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : gw_->recorded())
      if (r.path == path) ++n;
    return n;
  }
  // The state after any close, successful or not: no session id, neither progress flag set, and
  // session values refused as not ready.
  void ExpectClosed() {
    EXPECT_EQ(SessionId(), "");
    EXPECT_EQ(self_->m_bClosing, 0);
    EXPECT_EQ(self_->m_bLogonInProgress, 0);
    LONGLONG value = 0;
    EXPECT_EQ(api_->get_InactivityTimeout(&value), kNotReady);
  }
};

struct TypeCase {
  const char16_t* type;
  const char* event;  // the type as the events name it
  const char* listTarget;
  const char16_t* id;
  const char* connectTarget;
  const char* name;
};
class FavoriteTypes : public SessionLife, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(FavoriteTypes, ListAndParametersComeFromTheTypesOwnAddresses) {
  LogOn();
  const TypeCase& c = GetParam();
  CComBSTR type(c.type), id(c.id);
  ASSERT_EQ(api_->GetFavorites(type), S_OK);
  ASSERT_TRUE(Next());
  // The event repeats the type as the caller spelled it, so u"vpn" gives
  // VOnGetFavorites(vpn,0,bag1), although the address requested is the same as for u"VPN".
  EXPECT_EQ(journal_.back(), std::string("VOnGetFavorites(") + WideToUtf8(c.type) + ",0,bag1)");
  EXPECT_EQ(Last(gw_->recorded()), c.listTarget);
  auto list = Entries(sink_.favorites);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.begin()->first, c.name);
  EXPECT_EQ(list.begin()->second, WideToUtf8(c.id));

  ASSERT_EQ(api_->GetFavoriteParams(type, id), S_OK);
  ASSERT_TRUE(Next());
  EXPECT_EQ(journal_.back(),
            std::string("VOnGetFavoriteParams(") + WideToUtf8(c.type) + "," + WideToUtf8(c.id) + ",bag,obj)");
  EXPECT_EQ(Last(gw_->recorded()), c.connectTarget);
  // The gateway's placeholders become this session's address and id.
  auto attributes = Entries(sink_.attributes);
  // Unlike the events, the attribute comes from the gateway's answer, so it reads VPN for the
  // caller's u"vpn" too.
  EXPECT_EQ(attributes["type"], c.event);
  auto parameters = Entries(sink_.parameters);
  EXPECT_EQ(parameters["session_id"], SessionId());
}
INSTANTIATE_TEST_SUITE_P(
    Types, FavoriteTypes,
    ::testing::Values(TypeCase{u"VPN", "VPN", "/vdesk/vpn/index.php3?id=tavrel_mnvpn&outform=xml", u"Z=0,1",
                               "/vdesk/vpn/connect.php3?Z=0,1&outform=xml&can_preprocess=1", "Corporate network"},
                      TypeCase{u"vpn", "VPN", "/vdesk/vpn/index.php3?id=tavrel_mnvpn&outform=xml", u"Z=0,1",
                               "/vdesk/vpn/connect.php3?Z=0,1&outform=xml&can_preprocess=1", "Corporate network"},
                      TypeCase{u"ZADEZORIR", "ZADEZORIR", "/vdesk/wimbrell/index.php3?id=tavrel_mnwimbrell&outform=xml",
                               u"Z=0,2", "/vdesk/wimbrell/connection.php3?Z=0,2&outform=xml&can_preprocess=1", "Mail"},
                      TypeCase{u"TERMINAL", "TERMINAL",
                               "/vdesk/terminal/editfav.php3?id=tavrel_mnterminal&outform=xml", u"?Z=0,3",
                               "/vdesk/terminal/index.php3?Z=0,3&outform=xml&can_preprocess=1", "Desktop"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(SessionLife, EachAnswerKeepsTheLabelsOfItsOwnRequest) {
  // The network-access answers come late, the terminal's at once.
  LogOn(R"({"limited": null})");
  gw_->configure(R"({"routes": {
      "GET /vdesk/vpn/connect.php3": [{"delay_ms": 700, "headers": {"Content-Type": "text/xml"},
        "body": "<favorite_params><favorite type=\"VPN\" name=\"Slow\"><server>_value_of_root_url_</server></favorite></favorite_params>"}],
      "GET /vdesk/vpn/index.php3": [{"delay_ms": 700, "headers": {"Content-Type": "text/xml"},
        "body": "<favorites LIMITED=\"NO\"><favorite><Name>Slow</Name><Params>Z=9</Params></favorite></favorites>"}]}})");
  CComBSTR vpn(u"VPN"), terminal(u"TERMINAL"), slow(u"Z=9"), desk(u"?Z=0,3");
  // All four requests are under way before the slow answers arrive. If the session kept one shared
  // type or id, the later TERMINAL calls would relabel the delayed VPN answers.
  ASSERT_EQ(api_->GetFavoriteParams(vpn, slow), S_OK);
  ASSERT_EQ(api_->GetFavoriteParams(terminal, desk), S_OK);
  ASSERT_EQ(api_->GetFavorites(vpn), S_OK);
  ASSERT_EQ(api_->GetFavorites(terminal), S_OK);
  ASSERT_TRUE(Next(4));
  // The terminal's two answers first, in either order; then the network access's.
  ASSERT_EQ(journal_.size(), 4u);
  // Each half is sorted on its own, which allows either order within a pair but still fails if a
  // VPN answer came among the first two.
  std::sort(journal_.begin(), journal_.begin() + 2);
  std::sort(journal_.begin() + 2, journal_.end());
  EXPECT_EQ(journal_, (std::vector<std::string>{"VOnGetFavoriteParams(TERMINAL,?Z=0,3,bag,obj)",
                                                "VOnGetFavorites(TERMINAL,1,bag1)",
                                                "VOnGetFavoriteParams(VPN,Z=9,bag,obj)", "VOnGetFavorites(VPN,0,bag1)"}))
      << "the LIMITED attribute: missing 1, NO 0";
  // The VPN parameters arrive after the TERMINAL ones, so the sink holds them last. Their
  // _value_of_root_url_ has become the gateway's base address.
  EXPECT_EQ(Entries(sink_.parameters)["server"], Base());
}

TEST_F(SessionLife, FavouriteFailuresGiveTheirTextsAndCodes) {
  CComBSTR vpn(u"VPN"), id(u"Z=0,1");
  // Before the logon.
  EXPECT_EQ(api_->GetFavorites(vpn), kNotAuthenticated);
  EXPECT_TRUE(journal_.empty());
  EXPECT_EQ(api_->GetFavoriteParams(vpn, id), S_OK);
  EXPECT_EQ(journal_, std::vector<std::string>{"VOnGetFavoriteParamsFailed(VPN,Z=0,1,Not logged in," +
                                               std::to_string(kNotAuthenticated) + ")"});
  LogOn();
  const std::u16string tooLong(10241, u'V');
  CComBSTR longType(tooLong.c_str()), unknown(u"PRINTER"), missing(u"Z=7,7");
  // Null and overlong arguments are refused by the return value alone, even with a session open.
  // An unknown type is instead accepted with S_OK and reported by an event, fired within the call,
  // so no pumping is needed.
  EXPECT_EQ(api_->GetFavorites(longType), E_INVALIDARG);
  EXPECT_EQ(api_->GetFavorites(nullptr), E_INVALIDARG);
  EXPECT_EQ(api_->GetFavoriteParams(vpn, longType), E_INVALIDARG);
  EXPECT_EQ(api_->GetFavoriteParams(vpn, nullptr), E_INVALIDARG);
  EXPECT_TRUE(journal_.empty());
  EXPECT_EQ(api_->GetFavorites(unknown), S_OK);
  EXPECT_EQ(api_->GetFavoriteParams(unknown, id), S_OK);
  EXPECT_EQ(journal_, (std::vector<std::string>{
                          "VOnGetFavoritesFailed(PRINTER,Requested favorite type not supported," +
                              std::to_string(E_NOTIMPL) + ")",
                          "VOnGetFavoriteParamsFailed(PRINTER,Z=0,1,Requested favorite type not supported," +
                              std::to_string(E_NOTIMPL) + ")"}));
  journal_.clear();
  // The gateway knows no such favourite (404, no XML), or drops the list.
  gw_->configure(R"({"routes": {"GET /vdesk/vpn/index.php3": [{"raw": ""}]}})");
  ASSERT_EQ(api_->GetFavoriteParams(vpn, missing), S_OK);
  ASSERT_TRUE(Next());
  ASSERT_EQ(api_->GetFavorites(vpn), S_OK);
  ASSERT_TRUE(Next());
  // Leaves time for a surplus event to show up before the count of exactly two is checked.
  PumpFor(200);
  ASSERT_EQ(journal_.size(), 2u);
  // A prefix match: it requires a negative code but does not fix which one.
  EXPECT_EQ(journal_[0].rfind("VOnGetFavoriteParamsFailed(VPN,Z=7,7,Cannot obtain parameters,-", 0), 0u) << journal_[0];
  EXPECT_EQ(journal_[1], "VOnGetFavoritesFailed(VPN,Cannot obtain list of favorites," +
                             std::to_string(kDownloadFailure) + ")");
  EXPECT_NE(SessionId(), "");
}

TEST_F(SessionLife, CheckResetAndInformationOfALiveSession) {
  // Without a session nothing is sent.
  EXPECT_EQ(api_->CheckSession(), S_OK);
  EXPECT_EQ(api_->ResetSessionTimeout(), E_FAIL);
  EXPECT_TRUE(gw_->recorded().empty());
  LogOn(R"({"tin": 7, "logoff_params": ")" + std::string(2000, 'p') + R"("})");
  ASSERT_EQ(api_->CheckSession(), S_OK);
  ASSERT_TRUE(Next());
  EXPECT_EQ(journal_.back(), "VOnCheckSessionComplete(7)");
  EXPECT_EQ(Last(gw_->recorded()), "/vdesk/timeoutagent-i.php?img=1&timeout=1");

  ASSERT_EQ(api_->ResetSessionTimeout(), S_OK);
  ASSERT_TRUE(Next());
  EXPECT_EQ(journal_.back(), "VOnResetSessionTimeoutComplete(7)");
  std::string escaped;
  // Builds the expected query value by escaping everything but letters and digits with lower-case
  // hex, so "img=1&timeout=1" becomes "img%3d1%26timeout%3d1". The four bytes of hex have room for
  // the two digits and the terminator.
  for (char c : Base() + "/vdesk/timeoutagent-i.php?img=1&timeout=1") {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
    escaped += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : "%" + std::string(hex);
  }
  EXPECT_EQ(Last(gw_->recorded()), "/vdesk/touch.php3?u=" + escaped);

  gw_->configure(R"({"gateway": {"tin": 0}})");
  ASSERT_EQ(api_->ResetSessionTimeout(), S_OK);
  ASSERT_TRUE(Next());
  // The gateway's 0 is reported as 1. Only a value below zero ends the session, as the SessionEnds
  // cases show.
  EXPECT_EQ(journal_.back(), "VOnResetSessionTimeoutComplete(1)");

  CComPtr<IZadEzorirExConnectionSettingsEx5> info;
  ASSERT_EQ(api_.QueryInterface(&info), S_OK);
  ASSERT_EQ(info->GetSessionInfo(), S_OK);
  ASSERT_TRUE(Next());
  EXPECT_EQ(journal_.back(), "VOnGetSessionInfoComplete(<null>,0,obj)");
  auto values = Entries(sink_.sessionInfo);
  EXPECT_EQ(values["max_session_timeout"], "36000");
  EXPECT_EQ(values["inactivity_timeout"], "900");
  // The gateway was given 2000 characters at the logon; the session hands out the first 1024.
  EXPECT_EQ(values["ec_scripting.logoff.params"], std::string(1024, 'p'));
  EXPECT_EQ(values.size(), 3u);

  // A reply without one value, and a failed download.
  gw_->configure(R"({"routes": {"GET /vdesk/sessioninfo": [
      {"body": "<sessioninfo><max_session_timeout>5</max_session_timeout></sessioninfo>"}, {"raw": ""}]}})");
  ASSERT_EQ(info->GetSessionInfo(), S_OK);
  ASSERT_TRUE(Next());
  EXPECT_EQ(journal_.back(), "VOnGetSessionInfoComplete(<null>,0,obj)");
  // A value missing from the reply is left out of the bag, not added as empty text, and the event
  // still carries code 0.
  EXPECT_EQ(Entries(sink_.sessionInfo), (std::map<std::string, std::string>{{"max_session_timeout", "5"}}));
  ASSERT_EQ(info->GetSessionInfo(), S_OK);
  ASSERT_TRUE(Next());
  // There is no separate failure event: the same completion event carries the text, the code and a
  // null object. The code appears twice, once inside the text and once as its own argument.
  EXPECT_EQ(journal_.back(), "VOnGetSessionInfoComplete(Session info request has been failed: " +
                                 std::to_string(kDownloadFailure) +
                                 ". This may happen if old Zorvane is used," + std::to_string(kDownloadFailure) +
                                 ",null)");
  // A check that cannot reach the gateway says so; the session stays.
  gw_->configure(R"({"routes": {"GET /vdesk/timeoutagent-i.php": [{"raw": ""}]}})");
  ASSERT_EQ(api_->CheckSession(), S_OK);
  ASSERT_TRUE(Next());
  EXPECT_EQ(journal_.back(), "VOnCheckSessionFailed(Checking Session Failed," + std::to_string(kDownloadFailure) + ")");
  EXPECT_NE(SessionId(), "");
}

TEST_F(SessionLife, TheTimerChecksTheSessionUntilItCloses) {
  // Set before the automatic check is switched on, so the timer starts with the short interval and
  // three checks arrive quickly.
  self_->m_uSessionCheckMs = 150;
  LogOn(R"({"older": true})");
  ASSERT_EQ(api_->put_AutoCheckSession(1), S_OK);
  ASSERT_TRUE(Next(3));
  for (const auto& line : journal_) EXPECT_EQ(line.rfind("VOnCheckSessionComplete(", 0), 0u) << line;
  ASSERT_EQ(api_->put_AutoCheckSession(0), S_OK);
  // Lets a check that was already on its way finish before the requests are counted.
  PumpFor(300);
  // Only timer 8 checks the session.
  const std::size_t stopped = Requests("/vdesk/timeoutagent-i.php");
  PostMessage(self_->window(), WM_TIMER, 9, 0);
  PumpFor(400);
  EXPECT_EQ(Requests("/vdesk/timeoutagent-i.php"), stopped);
  // Automatic checks are off here, yet a message with this timer id still causes exactly one
  // check: the handler goes by the id.
  PostMessage(self_->window(), WM_TIMER, CZadEzorirEx::kSessionCheckTimer, 0);
  PumpFor(400);
  EXPECT_EQ(Requests("/vdesk/timeoutagent-i.php"), stopped + 1);

  // Closing ends the checks; the next session starts them again.
  ASSERT_EQ(api_->put_AutoCheckSession(1), S_OK);
  journal_.clear();
  ASSERT_EQ(api_->CloseSession(), S_OK);
  // Searches the whole journal, because a check that completes around the close may add its own
  // entry next to the close event.
  ASSERT_TRUE(PumpUntil([&] {
    for (const auto& l : journal_)
      if (l == "VOnCloseSession()") return true;
    return false;
  }));
  ExpectClosed();
  // A check sent just before the close may reach the gateway after it (a
  // loaded machine); then the count stands still, where checks every 150 ms
  // would go on.
  PumpFor(500);
  const std::size_t after = Requests("/vdesk/timeoutagent-i.php");
  PumpFor(500);
  EXPECT_EQ(Requests("/vdesk/timeoutagent-i.php"), after);
  journal_.clear();
  ASSERT_EQ(Open(), S_OK);
  // The automatic check is not switched on again: the setting outlives the closed session. The
  // first entry is the landing page and the third must already be a check.
  ASSERT_TRUE(Next(3));
  EXPECT_EQ(journal_[0], Webtop());
  EXPECT_EQ(journal_[2].rfind("VOnCheckSessionComplete(", 0), 0u) << journal_[2];
}

struct ClosedCase {
  const char* name;
  std::string scenario;  // after the logon
  bool reset;            // ask with the timeout reset, else the session check
  bool forget;           // the gateway forgets its sessions first
};
class SessionEnds : public SessionLife, public ::testing::WithParamInterface<ClosedCase> {};

TEST_P(SessionEnds, WhenTheGatewaySaysSo) {
  LogOn();
  const ClosedCase& c = GetParam();
  if (c.forget) {
    // The session still holds an id that the gateway no longer knows, so its next check is
    // answered as for a stranger.
    gw_->reset();
  }
  if (!c.scenario.empty()) gw_->configure(c.scenario);
  ASSERT_EQ(c.reset ? api_->ResetSessionTimeout() : api_->CheckSession(), S_OK);
  ASSERT_TRUE(Next());
  // Any completion or failure event following the close would arrive in this time and break the
  // comparison with a single entry.
  PumpFor(200);
  EXPECT_EQ(journal_, std::vector<std::string>{"VOnCloseSession()"});
  ExpectClosed();
}
// In each case the gateway does answer, and the answer itself ends the session: a redirect, a body
// where none is expected, a status other than 200 or a negative value. A check that gets no answer
// at all only fails and keeps the session, as CheckResetAndInformationOfALiveSession shows.
INSTANTIATE_TEST_SUITE_P(
    Answers, SessionEnds,
    ::testing::Values(ClosedCase{"CheckRedirected", "", false, true},
                      ClosedCase{"CheckWithABody", R"({"routes": {"GET /vdesk/timeoutagent-i.php": [{"body": "x"}]}})",
                                 false, false},
                      ClosedCase{"CheckNot200", R"({"routes": {"GET /vdesk/timeoutagent-i.php": [{"status": 500}]}})",
                                 false, false},
                      ClosedCase{"CheckTinBelowZero", R"({"gateway": {"tin": -1}})", false, false},
                      ClosedCase{"ResetTinBelowZero", R"({"gateway": {"tin": -5}})", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionLife, CloseSendsTheHangupWithItsCodeToAnOlderGateway) {
  LogOn(R"({"older": true})");
  ASSERT_EQ(api_->CloseSessionWithCode(3), S_OK);
  ASSERT_TRUE(Next());
  PumpFor(200);
  EXPECT_EQ(journal_, std::vector<std::string>{"VOnCloseSession()"});
  // The code is written in decimal. The plain close further down leaves the hangup_error parameter
  // out entirely.
  EXPECT_EQ(Last(gw_->recorded()), "/vdesk/hangup.php3?outform=xml&hangup_error=3");
  ExpectClosed();

  // The same object logs on again after each close, which also shows that nothing of the closed
  // session blocks the next one.
  LogOn(R"({"older": true})");
  ASSERT_EQ(api_->CloseSession(), S_OK);
  ASSERT_TRUE(Next());
  EXPECT_EQ(journal_, std::vector<std::string>{"VOnCloseSession()"});
  EXPECT_EQ(Last(gw_->recorded()), "/vdesk/hangup.php3?outform=xml");

  // A 404: the close failed, the session is gone all the same.
  LogOn(R"({"older": true})");
  gw_->configure(R"({"routes": {"GET /vdesk/hangup.php3": [{"status": 404}]}})");
  ASSERT_EQ(api_->CloseSessionWithCode(0x6005), S_OK);
  ASSERT_TRUE(Next());
  EXPECT_EQ(journal_, std::vector<std::string>{"VOnCloseSessionFailed(<null>," + std::to_string(E_FAIL) + ")"});
  ExpectClosed();
}

TEST_F(SessionLife, ACodedCloseWhoseConnectionIsResetIsSentOnceMoreWithoutTheCode) {
  LogOn(R"({"older": true})");
  gw_->configure(R"({"routes": {"GET /vdesk/hangup.php3": [{"raw": "", "times": 1},
      {"headers": {"Content-Type": "text/xml"}, "body": "<hangup><result>ok</result></hangup>"}]}})");
  ASSERT_EQ(api_->CloseSessionWithCode(0x4002), S_OK);
  ASSERT_TRUE(Next());
  PumpFor(300);
  EXPECT_EQ(journal_, std::vector<std::string>{"VOnCloseSession()"});
  auto rec = gw_->recorded();
  // Guards the index size() - 2 below, which would wrap around with fewer than two requests.
  ASSERT_GE(rec.size(), 2u);
  // 0x4002 is 16386 in decimal. The first attempt carries it and the second drops it, and the
  // caller sees a single close event for both.
  EXPECT_EQ(rec[rec.size() - 2].target, "/vdesk/hangup.php3?outform=xml&hangup_error=16386");
  EXPECT_EQ(rec.back().target, "/vdesk/hangup.php3?outform=xml");
  ExpectClosed();

  // Without a code there is nothing to leave out: the failure is reported.
  LogOn(R"({"older": true})");
  gw_->configure(R"({"routes": {"GET /vdesk/hangup.php3": [{"raw": ""}]}})");
  ASSERT_EQ(api_->CloseSession(), S_OK);
  ASSERT_TRUE(Next());
  PumpFor(300);
  EXPECT_EQ(journal_,
            std::vector<std::string>{"VOnCloseSessionFailed(Request failed," + std::to_string(kDownloadFailure) + ")"});
  // Two requests came from the coded close and its repeat, and one from this plain close. A repeat
  // of the plain close would make it four.
  EXPECT_EQ(Requests("/vdesk/hangup.php3"), 3u);
  ExpectClosed();
}

TEST_F(SessionLife, LocalRoadsOfTheClose) {
  // No session: refused, and nothing is left marked.
  ASSERT_EQ(api_->CloseSession(), S_OK);
  EXPECT_EQ(journal_, std::vector<std::string>{"VOnCloseSessionFailed(Not logged in," +
                                               std::to_string(static_cast<HRESULT>(0x80070520)) + ")"});
  ExpectClosed();

  // During a logon: refused, the logon goes on, and later checks are answered.
  journal_.clear();
  gw_->configure(R"({"gateway": {"older": true}})");
  ASSERT_EQ(Open(), S_OK);
  ASSERT_EQ(api_->CloseSession(), S_OK);
  EXPECT_EQ(journal_, std::vector<std::string>{"VOnCloseSessionFailed(Logon in progress," +
                                               std::to_string(static_cast<HRESULT>(0x800703E5)) + ")"});
  // The refusal is already in the journal, so this waits for the second entry, the landing page of
  // the logon that the refused close did not disturb.
  ASSERT_TRUE(Next());
  EXPECT_EQ(journal_.back(), Webtop());
  ASSERT_EQ(api_->CheckSession(), S_OK);
  ASSERT_TRUE(Next());
  EXPECT_EQ(journal_.back().rfind("VOnCheckSessionComplete(", 0), 0u) << journal_.back();

  // No network adapter that carries traffic: the gateway is not told.
  journal_.clear();
  self_->adapters = 0;
  const std::size_t before = gw_->recorded().size();
  ASSERT_EQ(api_->CloseSessionWithCode(1), S_OK);
  EXPECT_EQ(journal_, std::vector<std::string>{"VOnCloseSessionFailed(<null>," +
                                               std::to_string(static_cast<HRESULT>(0x800704C6)) + ")"});
  // Pumps for a while so that a request sent late would still be counted. The session ends here
  // although the event reports a failure.
  PumpFor(200);
  EXPECT_EQ(gw_->recorded().size(), before);
  ExpectClosed();

  // A classic logon on a current gateway has no embedded browser: its logout
  // page is an HTTP request, whose answer ends the close.
  self_->adapters = 1;
  LogOn(R"({"older": false})");
  ASSERT_EQ(api_->CloseSessionWithCode(0x4002), S_OK);
  ASSERT_TRUE(Next());
  EXPECT_EQ(journal_, std::vector<std::string>{"VOnCloseSession()"});
  // Searches the record by path, so the check does not depend on the logout page being the last
  // request. This address takes the code without the outform parameter of hangup.php3.
  std::string target;
  for (const auto& r : gw_->recorded())
    if (r.path == "/my.logout.php3") target = r.target;
  EXPECT_EQ(target, "/my.logout.php3?hangup_error=16386");
  ExpectClosed();
}

TEST(HangupCodes, NamesOfTheCodes) {
  // The unknown codes sit next to known ones: 11 follows 0xA, which is 10, and 0x4007 follows
  // 0x4006. A lookup by range instead of exact value would fail on them.
  const std::pair<ULONG, const char*> names[] = {
      {1, "ErrUserInitiated"},         {0xA, "ErrSystem"},          {0x1001, "ErrSystemSleep"},
      {0x4002, "ErrNoInternetConnectivity"}, {0x4006, "ErrHTTPResponseHuge"}, {0x6005, "ErrOesisCheck"},
      {0x6008, "ErrRegistryCheck"},    {0x7001, "ErrVPNConfigError"}, {0xA001, "ErrSystemLibraryError"},
      {0, "UNKNOWN ERROR CODE"},       {11, "UNKNOWN ERROR CODE"},  {0x4007, "UNKNOWN ERROR CODE"}};
  // Compares the characters, not the pointers. A code without a name gives a fixed text, so
  // callers can print the result without a null check.
  for (const auto& [code, name] : names) EXPECT_STREQ(GetHangupErrorName(code), name) << code;
}

}  // namespace

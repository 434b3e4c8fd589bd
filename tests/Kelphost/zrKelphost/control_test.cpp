// The access control object in process: the parameter checks and their log
// texts, the state word through Load, WM_CREATE, the page's readiness and the
// install's end, the page initialisation and its retries, the untrusted page,
// the key filter and the uninstall command's ending.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "HostingSite.h"
#include "KelphostBrowser.h"
#include "LowIntegrity.h"
#include "ObjectBridge.h"
#include "ServerWhiteList.h"
#include "ZRKelphost.h"
#include "capture_log.h"
#include "m_wide.h"
#include "message_pump.h"
#include "page_script.h"
#include "temp_dir.h"

namespace {

// Good() repeats this scheme and host in its UI address, because a UI address on another scheme,
// host or port than the page's is refused.
const std::u16string kPage = u"https://gateway.test/vdesk/webtop.eui";
// Trust() registers this same session, so changing it in only one of the two places would separate
// the trusted session from the one the parameters name.
const std::u16string kSession = u"0123456789abcdef0123456789abcdef";
const std::u16string kHash = u"hash-1";
// The network-access component the page names.
const std::u16string kClsid = u"{4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A11}";

using Params = std::vector<std::pair<std::u16string, std::u16string>>;

// A complete set that Load accepts; tests derive their variants from it with With and Without. The
// order matters: the expected CreateObject text lists the parameters in exactly this sequence, and
// the unknown "extra" shows that names the control does not check are passed on too.
Params Good() {
  return {{u"Session_ID", kSession},
          {u"zr_SIDHASH", kHash},
          {u"zr_CLSID_ZRHOST", kClsid},
          {u"zr_CODEBASE_ZRHOST", u"https://gateway.test/public/na.cab#version=1,0,0,2"},
          {u"zr_UI_URL", u"https://gateway.test/vdesk/na_ui.html"},
          {u"extra", u"kept"}};
}

// Works on its own copy, so the caller's set is untouched. A known name is changed in place, which
// keeps the order of the set; a new name goes to the end.
Params With(Params p, const std::u16string& name, const std::u16string& value) {
  for (auto& [n, v] : p)
    if (n == name) {
      v = value;
      return p;
    }
  p.emplace_back(name, value);
  return p;
}

Params Without(Params p, const std::u16string& name) {
  for (auto it = p.begin(); it != p.end(); ++it)
    if (it->first == name) {
      // The erase invalidates the iterator, so the loop has to end here; only the first entry of
      // that name goes.
      p.erase(it);
      break;
    }
  return p;
}

// A null BSTR becomes an empty string, so a value that was never set can be compared and printed
// without a crash.
std::string U8(const BSTR b) { return b ? std::string(Narrow(CStringW(b)).GetString()) : std::string(); }

// Each test gets a control made through its factory function, with a recording page script at
// hand. The usual order is Site, Trust where the page is to be trusted, Load, CreateControlWindow,
// SetPageScript. Tests that need several fresh controls call TearDown and SetUp themselves; dir_
// then stays the same, as it belongs to the test object.
class KelphostControl : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables are set before the control is created, so its temporary files and registry
    // root lie in this test's own folder from the start.
    setenv("TMPDIR", dir_.path().c_str(), 1);
    setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1);
    ASSERT_EQ(CreateKelphostControl(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unknown_)), S_OK);
    CComPtr<IZRKelphost> itf;
    unknown_->QueryInterface(IID_IZRKelphost, reinterpret_cast<void**>(&itf));
    // A borrowed pointer to the implementation, for the methods the interface does not offer. The
    // interface reference ends with this function, so unknown_ is what keeps the object alive
    // while control_ is used.
    control_ = static_cast<CZRKelphost*>(itf.get());
    script_.Attach(q9test::NewPageScript());
  }
  void TearDown() override {
    // The site is taken away while the control still exists; unknown_ is released only afterwards.
    // The check covers a SetUp that stopped before control_ was set.
    if (control_) control_->SetClientSite(nullptr);
    control_ = nullptr;
    unknown_.Release();
    unsetenv("Q9_REGISTRY_ROOT");
    unsetenv("TMPDIR");
  }
  // Has to come before Load, since the UI address is checked against the page given here.
  void Site(const std::u16string& page = kPage) {
    CComPtr<IOleClientSite> site;
    ASSERT_EQ(CreateHostingSite(page.c_str(), &site), S_OK);
    control_->SetClientSite(site);
  }
  void Trust(const std::u16string& host = u"gateway.test") {
    // Trust is given for a host together with a session; a test that leaves this call out gets a
    // control whose Trusted() is false.
    q9::security::ServerWhiteList::setTrustedForSession(CStringW(host.c_str()), CStringW(kSession.c_str()),
                                                        CStringW(u"q9session"));
  }
  // Gives S_OK for refused parameters too, so callers have to look at State() or the log for the
  // outcome. E_FAIL means that the bag itself could not be made.
  HRESULT Load(const Params& p) {
    CPropertyBag2Ex* made = nullptr;
    if (FAILED(CreateParameterBag(p, &made))) return E_FAIL;
    CComPtr<IPropertyBag2> bag;
    // Attach takes over the reference that CreateParameterBag handed out, so the bag is released
    // once when this function returns.
    bag.Attach(made);
    return control_->Load(bag, nullptr);
  }
  std::vector<std::string> Calls() { return q9test::PageCalls(script_); }

  q9test::TempDir dir_;
  CComPtr<IUnknown> unknown_;
  CZRKelphost* control_ = nullptr;
  CComPtr<IDispatch> script_;
};

// One row of the parameter table: 'what' names the row in a failure message, and 'logText' needs
// to be only a part of the log.
struct LoadCase {
  const char* what;
  Params params;
  const char* logText;  // null: accepted
};

TEST_F(KelphostControl, ParameterChecksWithTheirLogTexts) {
  // Drops the braces: 36 of the 38 characters remain. The rows below build lengths just outside
  // the accepted ones from it: 35 by cutting one more character, 43 from the 6 of "CLSID:", these
  // 36 and one extra.
  const std::u16string bare = kClsid.substr(1, 36);
  const std::vector<LoadCase> cases = {
      {"256-character session", With(Good(), u"Session_ID", std::u16string(256, u'a')), nullptr},
      {"257-character session", With(Good(), u"Session_ID", std::u16string(257, u'a')), "Invalid session ID"},
      {"no session", Without(Good(), u"Session_ID"), "Can not read session ID (result: 0x80070057)"},
      {"no hash", Without(Good(), u"zr_SIDHASH"), "Can not read session ID hash (result: 0x80070057)"},
      {"257-character hash", With(Good(), u"zr_SIDHASH", std::u16string(257, u'h')), "Invalid session ID hash"},
      {"no class", Without(Good(), u"zr_CLSID_ZRHOST"), "Can not read CLSID (result: 0x80070057)"},
      {"35-character class", With(Good(), u"zr_CLSID_ZRHOST", bare.substr(1)), "Invalid CLSID"},
      {"43-character class", With(Good(), u"zr_CLSID_ZRHOST", u"CLSID:" + bare + u"0"), "Invalid CLSID"},
      {"no UI address", Without(Good(), u"zr_UI_URL"), "Can not read UI URL (result: 0x80070057)"},
      {"UI on another port", With(Good(), u"zr_UI_URL", u"https://gateway.test:8443/vdesk/na_ui.html"),
       "zr_UI_URL should point to the same server (ui_url), https://gateway.test:8443/vdesk/na_ui.html"},
      {"UI on another host", With(Good(), u"zr_UI_URL", u"https://other.test/vdesk/na_ui.html"),
       "zr_UI_URL should point to the same server (ui_url), https://other.test/vdesk/na_ui.html"},
      {"UI on another scheme", With(Good(), u"zr_UI_URL", u"http://gateway.test/vdesk/na_ui.html"),
       "zr_UI_URL should point to the same server (ui_url), http://gateway.test/vdesk/na_ui.html"},
      {"UI elsewhere with a session in its query", With(Good(), u"zr_UI_URL", u"https://other.test/na_ui.html?sid=abc"),
       "zr_UI_URL should point to the same server (ui_url), https://other.test/na_ui.html?sid=***"},
      {"UI host in other case, explicit 443", With(Good(), u"zr_UI_URL", u"https://GATEWAY.Test:443/vdesk/na_ui.html"),
       nullptr},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // A control keeps the values of its first load, so each row needs a new one; otherwise an
    // earlier row would decide the result of a later one.
    TearDown();
    SetUp();
    Site();
    CaptureLog log;
    EXPECT_EQ(Load(cases[i].params), S_OK);
    DWORD state = control_->State();
    if (cases[i].logText) {
      EXPECT_EQ(state, DWORD{CZRKelphost::ParametersFailed});
      EXPECT_TRUE(log.Contains(cases[i].logText)) << log.Text();
      EXPECT_TRUE(log.Contains("Failed to load parameters"));
      // A refused set is not queued, so there is nothing that could later reach the page through
      // CreateObject.
      EXPECT_EQ(control_->PendingCount(), 0u);
    } else {
      EXPECT_EQ(state, DWORD{CZRKelphost::ParametersLoaded}) << log.Text();
      EXPECT_EQ(control_->PendingCount(), 1u);
      // Once parameters are loaded, the control can no longer be initialised as an empty one.
      EXPECT_EQ(control_->InitNew(), E_UNEXPECTED);
    }
  }
}

TEST_F(KelphostControl, RefusedParametersFailEveryCompletedPageAndLeaveItNotReady) {
  Site();
  CaptureLog log;
  ASSERT_EQ(Load(Without(Good(), u"zr_SIDHASH")), S_OK);
  control_->CreateControlWindow();
  // Taken after the window is created, because that step changes the state word itself; from here
  // on the refused pages must leave it as it is.
  const DWORD before = control_->State();
  for (int page = 1; page <= 2; ++page) {
    // The first argument holds the bits to set, the second those to clear. With failed parameters
    // the call is refused before PageReady is set, and the message is logged anew for each page,
    // hence the count equal to 'page'.
    EXPECT_EQ(control_->OnHostInitialized(CZRKelphost::PageReady, 0), E_FAIL);
    EXPECT_EQ(control_->State(), before);
    EXPECT_EQ(log.Count("Cannot load configuration parameters"), page);
  }
  EXPECT_FALSE(control_->Updater().IsRunning());
}

// The length and the start of the text decide, not its shape: a stray closing brace or four extra
// characters pass. For example, the 37 characters of the fifth form get a brace at both ends and
// are stored as 39.
TEST_F(KelphostControl, ClassIdentifierForms) {
  const std::u16string bare = kClsid.substr(1, 36);
  const std::vector<std::pair<std::u16string, std::u16string>> forms = {
      {bare, kClsid},                                 // 36: braced
      {kClsid, kClsid},                               // 38: kept
      {u"CLSID:" + bare, kClsid},                     // 42 with the prefix: braced
      {u"clsid:" + bare, kClsid},                     // the prefix in any case
      {bare + u"}", u"{" + bare + u"}}"},             // 37 without a leading brace: braced as it is
      {u"{" + bare + u"}xxxx", u"{" + bare + u"}xxxx"}, // 42 without the prefix: kept
  };
  for (const auto& [given, stored] : forms) {
    TearDown();
    SetUp();
    Site();
    EXPECT_EQ(Load(With(Good(), u"zr_CLSID_ZRHOST", given)), S_OK);
    EXPECT_EQ(U8(control_->HostClsid()), U8(CComBSTR(stored.c_str()))) << U8(CComBSTR(given.c_str()));
  }
}

TEST_F(KelphostControl, UiAddressIsRebuiltAndTheFirstLoadsValuesStay) {
  Site();
  ASSERT_EQ(Load(With(Good(), u"zr_UI_URL", u"https://GATEWAY.Test:443/vdesk/na_ui.html")), S_OK);
  // The address is put together again from its parts: the host in lower case, and the port left
  // out because 443 is the default of https.
  EXPECT_EQ(U8(control_->UiUrl()), "https://gateway.test/vdesk/na_ui.html");
  EXPECT_EQ(U8(control_->HostCodebase()), "https://gateway.test/public/na.cab#version=1,0,0,2");
  EXPECT_EQ(U8(control_->PageHost()), "gateway.test");

  // A hand-over of the same session: the first session, class and UI address stay.
  Params second = With(With(With(Good(), u"Session_ID", u"other"), u"zr_CLSID_ZRHOST", u"{00000000-0000-0000-0000-000000000001}"),
                       u"zr_UI_URL", u"https://gateway.test/other.html");
  // A missing bag is told apart from bad parameters, which give E_INVALIDARG further down.
  ASSERT_EQ(control_->LoadProperties(nullptr, nullptr), E_POINTER);
  CPropertyBag2Ex* bag = nullptr;
  ASSERT_EQ(CreateParameterBag(second, &bag), S_OK);
  EXPECT_EQ(control_->LoadProperties(bag, nullptr), S_OK);
  // The second set is queued beside the first although its session, class and UI address are not
  // taken over; the matching hash is what lets it in.
  EXPECT_EQ(control_->PendingCount(), 2u);
  EXPECT_EQ(U8(control_->SessionId()), U8(CComBSTR(kSession.c_str())));
  EXPECT_EQ(U8(control_->HostClsid()), U8(CComBSTR(kClsid.c_str())));
  EXPECT_EQ(U8(control_->UiUrl()), "https://gateway.test/vdesk/na_ui.html");
  // The test owns the reference from CreateParameterBag and gives it back here; the pointer is
  // then free for the next bag.
  static_cast<IPropertyBag2*>(bag)->Release();

  // Another hash is refused and queues nothing.
  CaptureLog log;
  ASSERT_EQ(CreateParameterBag(With(Good(), u"zr_SIDHASH", u"hash-2"), &bag), S_OK);
  EXPECT_EQ(control_->LoadProperties(bag, nullptr), E_INVALIDARG);
  EXPECT_TRUE(log.Contains("Different session ID hash"));
  EXPECT_EQ(control_->PendingCount(), 2u);
  static_cast<IPropertyBag2*>(bag)->Release();
}

TEST_F(KelphostControl, TraySettingsAndTypesOfParameters) {
  Site();
  // The tray icon's value is empty on purpose: the presence of the name is enough to request it.
  Params p = With(With(Good(), u"zr_TRAY_ICON", u""), u"zr_TRAY_ICON_SET", u"GENERIC");
  ASSERT_EQ(Load(p), S_OK);
  EXPECT_TRUE(control_->TrayIconRequested());
  EXPECT_TRUE(control_->GenericIconSet());
  EXPECT_FALSE(control_->WindowResizable());

  // Values that are not texts: the icon set is not generic; a session is refused.
  TearDown();
  SetUp();
  Site();
  CPropertyBag2Ex* bag = nullptr;
  ASSERT_EQ(CreateParameterBag(Good(), &bag), S_OK);
  CComVariant number(42);
  // Writes through the base class to store a number, as the list given to CreateParameterBag can
  // hold only texts.
  bag->CPropertyBag::Write(u"zr_TRAY_ICON_SET", &number);
  bag->CPropertyBag::Write(u"zr_TRAY_WINDOW_RESIZABLE", &number);
  EXPECT_EQ(control_->LoadProperties(bag, nullptr), S_OK);
  EXPECT_FALSE(control_->GenericIconSet());
  // For this setting a number counts like a text, while the icon set above has to be the text
  // GENERIC.
  EXPECT_TRUE(control_->WindowResizable());
  static_cast<IPropertyBag2*>(bag)->Release();

  TearDown();
  SetUp();
  Site();
  ASSERT_EQ(CreateParameterBag(Without(Good(), u"Session_ID"), &bag), S_OK);
  bag->CPropertyBag::Write(u"Session_ID", &number);
  CaptureLog log;
  // LoadProperties returns the refusal itself, whereas Load answers S_OK and shows it in the state
  // word. A session of the wrong type also has its own log text, different from that of a missing
  // one.
  EXPECT_EQ(control_->LoadProperties(bag, nullptr), E_INVALIDARG);
  EXPECT_TRUE(log.Contains("Invalid type of session ID"));
  static_cast<IPropertyBag2*>(bag)->Release();
}

TEST_F(KelphostControl, StateWordThroughLoadCreatePageReadyAndInstall) {
  Site();
  Trust();
  ASSERT_EQ(Load(Good()), S_OK);
  EXPECT_TRUE(control_->Trusted());
  EXPECT_EQ(control_->State(), DWORD{CZRKelphost::ParametersLoaded});

  // WM_CREATE: the window and the browser container; no display here, so its
  // UI page cannot be made (reported), and the browser does not count as created.
  control_->SetStateBits(CZRKelphost::PageReady, 0);
  CaptureLog created;
  ASSERT_NE(control_->CreateControlWindow(), nullptr);
  DWORD state = control_->State();
  EXPECT_TRUE(state & CZRKelphost::WindowCreated);
  // The bit was set just before the window was created, so this shows that creating the window
  // clears it. The test has to set it again before the page can be initialised.
  EXPECT_FALSE(state & CZRKelphost::PageReady);
  EXPECT_FALSE(state & CZRKelphost::BrowserCreated);
  EXPECT_TRUE(created.Contains("CZRKelphost::Failed"));

  // The page completes; the install ends well: OnInitialized, then CreateObject with every parameter.
  control_->SetPageScript(script_);
  control_->Updater().m_bAlwaysReportResult = false;
  control_->SetStateBits(CZRKelphost::PageReady, 0);
  // Posted messages are handled only once PumpUntil runs below. The last argument carries the
  // number: 1234 becomes the bar's length and 600 one step, and the page script records them with
  // an "i" at the end.
  PostMessage(control_->ControlWindow(), CZRKelphost::WM_USER_DOWNLOAD_BEGIN, 0, 1234);
  PostMessage(control_->ControlWindow(), CZRKelphost::WM_USER_DOWNLOAD_PROGRESS, 0, 600);
  PostMessage(control_->ControlWindow(), CZRKelphost::WM_USER_DOWNLOAD_END, 0, 0);
  // Reports a successful install directly, so no download takes place; the progress messages above
  // stand for one.
  control_->InstallComplete(0, "{4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A11}");
  // Five calls are due: three for the progress bar, then OnInitialized and CreateObject.
  ASSERT_TRUE(q9test::PumpUntil([&] { return Calls().size() >= 5; }));
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "CreateProgressBar(HOST_DOWNLOAD,1234i)", "SetDeltaProgressBar(HOST_DOWNLOAD,600i)",
                         "DestroyProgressBar(HOST_DOWNLOAD)", "OnInitialized()",
                         "CreateObject(Session_ID=" + U8(CComBSTR(kSession.c_str())) +
                             ";zr_SIDHASH=hash-1;zr_CLSID_ZRHOST=" + U8(CComBSTR(kClsid.c_str())) +
                             ";zr_CODEBASE_ZRHOST=https://gateway.test/public/na.cab#version=1,0,0,2;"
                             "zr_UI_URL=https://gateway.test/vdesk/na_ui.html;extra=kept;)"}));
  state = control_->State();
  EXPECT_TRUE(state & CZRKelphost::HostInstalled);
  EXPECT_TRUE(state & CZRKelphost::PageInitialized);
  EXPECT_EQ(control_->PendingCount(), 0u);

  // An empty queue: a further WM_USER_INIT_PAGE does nothing.
  PostMessage(control_->ControlWindow(), CZRKelphost::WM_USER_INIT_PAGE, 0, 0);
  // That nothing happens can be seen only by letting the message loop run for a while and counting
  // the calls again.
  q9test::PumpFor(150);
  EXPECT_EQ(Calls().size(), 5u);
}

TEST_F(KelphostControl, DeferredInitialisationRetriesUntilTheBitIsCleared) {
  Site();
  Trust();
  ASSERT_EQ(Load(Good()), S_OK);
  control_->CreateControlWindow();
  control_->SetPageScript(script_);
  // Everything the page's initialisation needs is set, and InitDeferred alone holds it back.
  control_->SetStateBits(CZRKelphost::PageReady | CZRKelphost::HostInstalled | CZRKelphost::InitDeferred, 0);
  PostMessage(control_->ControlWindow(), CZRKelphost::WM_USER_INIT_PAGE, 0, 0);
  q9test::PumpFor(350);
  EXPECT_TRUE(Calls().empty());
  // A deferred attempt leaves the parameters in the queue, so a later retry still has them to
  // deliver.
  EXPECT_EQ(control_->PendingCount(), 1u);
  // Cleared by the hosted side: the running timer delivers without another post.
  control_->OnHostInitialized(0, CZRKelphost::InitDeferred);
  ASSERT_TRUE(q9test::PumpUntil([&] { return Calls().size() >= 2; }, 5000));
  EXPECT_EQ(Calls()[0], "OnInitialized()");
  // rfind with position 0 tests for a prefix; the parameters themselves are compared in the state
  // word test.
  EXPECT_EQ(Calls()[1].rfind("CreateObject(", 0), 0u);

  // InitStopped: nothing more, also with a queued dictionary.
  CPropertyBag2Ex* bag = nullptr;
  ASSERT_EQ(CreateParameterBag(Good(), &bag), S_OK);
  // The same hash as before, so the set is accepted and there really is something queued that
  // InitStopped has to hold back.
  EXPECT_EQ(control_->LoadProperties(bag, nullptr), S_OK);
  static_cast<IPropertyBag2*>(bag)->Release();
  control_->SetStateBits(CZRKelphost::InitStopped, 0);
  PostMessage(control_->ControlWindow(), CZRKelphost::WM_USER_INIT_PAGE, 0, 0);
  q9test::PumpFor(250);
  EXPECT_EQ(Calls().size(), 2u);
}

// A host relays the events under the names the class information gives them.
TEST_F(KelphostControl, ItsClassInformationNamesTheEventsOfItsDefaultSource) {
  IID source{};
  std::map<DISPID, std::u16string> names;
  // Reads through the control's plain IUnknown, as a container would. The numbers are the dispatch
  // identifiers under which the events are fired, so a renumbered or renamed event breaks this
  // comparison.
  ASSERT_TRUE(q9::NAContainer::ReadEventNames(unknown_, &source, &names));
  EXPECT_EQ(source, DIID__IZRKelphostEvents);
  EXPECT_EQ(names, (std::map<DISPID, std::u16string>{
                       {1, u"OnClose"}, {2, u"OnError"}, {3, u"OnConnected"}, {4, u"OnEnterModalUI"}}));
}

TEST_F(KelphostControl, RebootResultFailsWithoutCreateObject) {
  Site();
  Trust();
  ASSERT_EQ(Load(Good()), S_OK);
  control_->CreateControlWindow();
  control_->SetPageScript(script_);
  control_->SetStateBits(CZRKelphost::PageReady, 0);
  CaptureLog log;
  // A result other than 0 counts as a failure here, also the one that asks for a restart. The page
  // gets 3010 as 0xbc2: 11*256 + 12*16 + 2.
  control_->InstallComplete(3010, "{4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A11}");
  ASSERT_TRUE(q9test::PumpUntil([&] { return !Calls().empty(); }, 5000));
  // Goes on pumping after the first call, so that a CreateObject arriving late would show up in
  // the comparison.
  q9test::PumpFor(150);
  // A code without a text of the internet layer follows the message in hexadecimal.
  EXPECT_EQ(Calls(), std::vector<std::string>{"DisplayError(Error downloading required components (0xbc2))"});
  EXPECT_FALSE(control_->State() & CZRKelphost::HostInstalled);
  EXPECT_TRUE(log.Contains("Error downloading required components (0xbc2)")) << log.Text();
  // The parameters were not handed over, so they are still in the queue.
  EXPECT_EQ(control_->PendingCount(), 1u);
}

TEST_F(KelphostControl, UntrustedPageInstallsAndCreatesNothing) {
  Site(u"https://untrusted.test/vdesk/webtop.eui");
  // The UI address moves to the same host as the page; otherwise the parameter check would refuse
  // the set and the missing trust would never be reached.
  ASSERT_EQ(Load(With(Good(), u"zr_UI_URL", u"https://untrusted.test/vdesk/na_ui.html")), S_OK);
  EXPECT_FALSE(control_->Trusted());
  control_->CreateControlWindow();
  control_->SetPageScript(script_);
  CaptureLog log;
  // The page completes: no install starts.
  control_->OnHostInitialized(CZRKelphost::PageReady, 0);
  EXPECT_FALSE(control_->Updater().IsRunning());
  EXPECT_TRUE(log.Contains("Not a trusted site, do nothing"));
  EXPECT_EQ(Calls(), std::vector<std::string>{"DisplayError(Not a trusted site, do nothing)"});
  // Nor does a finished install hand the parameters to the page.
  control_->InstallComplete(0, "{4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A11}");
  q9test::PumpFor(300);
  // Other calls may be recorded here; only one that starts with CreateObject would mean that
  // parameters reached the untrusted page.
  for (const auto& c : Calls()) EXPECT_EQ(c.rfind("CreateObject(", 0), std::string::npos) << c;
}

TEST(KelphostKeys, FilterTable) {
  // The modifier keys are fields of their own because MSG does not carry them; the filter takes
  // them as separate arguments.
  struct Key {
    UINT message;
    WPARAM key;
    bool alt, control;
    HRESULT expected;
  };
  const UINT down = 0x0100, chr = 0x0102;
  // The message kind and the modifiers count as much as the key: 116 gives S_OK as 'down' but
  // S_FALSE as 'chr', and 'A' changes from S_FALSE to S_OK with alt. Neighbouring codes mark the
  // edges of ranges, such as 185 and 186, or 37 and 38 and 100 and 101 with control.
  const Key keys[] = {
      {down, 'N', false, true, S_OK},       {down, 116, false, false, S_OK},   {down, 'C', false, true, S_FALSE},
      {down, 'V', false, true, S_FALSE},    {down, 'X', false, true, S_FALSE}, {down, 123, false, false, S_FALSE},
      {chr, 116, false, false, S_FALSE},    {down, 112, false, false, S_OK},   {down, 122, false, false, S_OK},
      {down, 'A', false, false, S_FALSE},   {down, 'A', true, false, S_OK},    {down, 166, false, false, S_OK},
      {down, 185, false, false, S_OK},      {down, 186, false, false, S_FALSE}, {down, 193, false, false, S_OK},
      {down, 224, false, false, S_OK},      {down, 37, false, true, S_FALSE},  {down, 38, false, true, S_OK},
      {down, 46, false, true, S_FALSE},     {down, 100, false, true, S_FALSE}, {down, 101, false, true, S_OK},
  };
  for (const Key& k : keys) {
    MSG m{nullptr, k.message, k.key, 0, 0};
    EXPECT_EQ(KelphostKeyFilter(&m, k.alt, k.control), k.expected) << k.key << " ctrl " << k.control;
  }
  // Without a message there is nothing to filter, and the answer is the same as for a key the
  // filter does not act on.
  EXPECT_EQ(KelphostKeyFilter(nullptr, false, false), S_FALSE);
}

// Spaces at the end are cut first, then ",3" is added unless the command already ends in a 3 that
// stands alone after a comma or a space. In "remove.sh 33" the last 3 belongs to a longer number,
// so it gets the ending.
TEST(KelphostUninstall, CommandEndsInThree) {
  EXPECT_STREQ(UninstallCommandLine("remove.sh --all ").GetString(), "remove.sh --all,3");
  EXPECT_STREQ(UninstallCommandLine("remove.sh,3").GetString(), "remove.sh,3");
  EXPECT_STREQ(UninstallCommandLine("remove.sh 3  ").GetString(), "remove.sh 3");
  EXPECT_STREQ(UninstallCommandLine("remove.sh 33").GetString(), "remove.sh 33,3");
}

TEST(KelphostLowIntegrity, StartsWithNoNewPrivileges) {
  q9proc::StartOptions options;
  options.captureOutput = true;
  q9proc::Process process;
  // grep runs as a child of the shell and reads its own status; the flag is inherited through fork
  // and exec, so it shows what the started process was given.
  ASSERT_TRUE(CreateLowIntegrityProcess({"/bin/sh", "-c", "grep NoNewPrivs /proc/self/status"}, options, &process));
  ASSERT_EQ(process.Wait(std::chrono::seconds(30)), q9proc::WaitResult::Exited);
  EXPECT_EQ(process.Output(), "NoNewPrivs:\t1\n");
  q9proc::Process none;
  // An empty command has no program to start and has to be reported as a failure.
  EXPECT_FALSE(CreateLowIntegrityProcess({}, options, &none));
}

}  // namespace

/*
 * Checks the session object through its COM interfaces without opening a session to a gateway. The
 * tests reach it in two ways: api_ is the interface a client would call, self_ the object behind
 * it, whose members are set directly to stand for states such as a live session, a running logon
 * or a sandboxed page. Because those states are only written into members, their order within a
 * test matters, and several tests build on the state left by the lines before. What the calls do
 * is read back from return codes, the captured log, the registry and the files in the fixture's
 * folder.
 */
#include <cstring>
#include <filesystem>
#include <regex>

#include "UWebBrowserParser.h"
#include "com/urlmon.h"
#include "fake_container.h"
#include "u_eventhandlerimpl.h"
#include "m_dlg.h"
#include "session_fixture.h"

namespace {

// The vtable slot of an interface method (a pointer to a virtual member holds
// its offset in the table plus one).
template <class M>
std::size_t Slot(M member) {
  // A member pointer is two words here, the table offset plus one and an adjustment of this; the
  // assertion stops the build where that layout does not hold. With 8-byte pointers, slot 7 is
  // stored as 57, and (57 - 1) / 8 gives 7 again.
  static_assert(sizeof(M) == 2 * sizeof(std::ptrdiff_t));
  std::ptrdiff_t raw[2];
  std::memcpy(raw, &member, sizeof raw);
  return static_cast<std::size_t>(raw[0] - 1) / sizeof(void*);
}

// Compiled clients call by slot number, so a method put in the middle of an interface would send
// them to the wrong function. IUnknown takes slots 0 to 2 and IDispatch 3 to 6, which makes 7 the
// first free one of a dispatch interface. Derived interfaces go on counting: ShrinkLogs has 29 and
// OpenSessionEx 30.
TEST_F(SessionTest, TheVtablesHaveTheirFixedSlots) {
  EXPECT_EQ(Slot(&IZadEzorirEx::OpenSession), 7u);
  EXPECT_EQ(Slot(&IZadEzorirEx::get_Silent), 13u);
  EXPECT_EQ(Slot(&IZadEzorirEx::WriteLog), 15u);
  EXPECT_EQ(Slot(&IZadEzorirEx::ShrinkLogs), 29u);
  EXPECT_EQ(Slot(&IZadEzorirExWithWebLogin::OpenSessionEx), 30u);
  EXPECT_EQ(Slot(&IZadEzorirExConnectionSettingsEx2::put_ReportExtendedError), 35u);
  EXPECT_EQ(Slot(&IZadEzorirExWithOAuthLogin::OpenSessionExWithOAuth), 43u);
  EXPECT_EQ(Slot(&IZadEzorirEx2::OpenByParam), 3u);
  EXPECT_EQ(Slot(&IZadEzorirEx2::UpdateFavWindow), 8u);
  EXPECT_EQ(Slot(&IZadEzorirCfgManagerEx2::GetConfigServerName), 7u);
  EXPECT_EQ(Slot(&IZadEzorirEventsEx::OnResetSessionTimeoutComplete), 23u);
  EXPECT_EQ(Slot(&UPropertyArray::get_Value), 9u);
  EXPECT_EQ(Slot(&IPropertyBagX::Add), 7u);
}

TEST_F(SessionTest, DispatchNamesAndCallsReachTheChain) {
  // "writelog" is in lower case on purpose: names are looked up without regard to case. The ids
  // reach across the chain of derived interfaces.
  const std::pair<const char16_t*, DISPID> names[] = {{u"OpenSession", 1}, {u"writelog", 9}, {u"DebugLogFile", 19},
                                                      {u"SSLEnabled", 22}, {u"ClientSubtype", 29},
                                                      {u"OpenSessionExWithOAuth", 31}};
  for (const auto& [name, id] : names) {
    LPOLESTR n = const_cast<LPOLESTR>(name);
    DISPID got = 0;
    ASSERT_EQ(api_->GetIDsOfNames(IID_NULL, &n, 1, 0, &got), S_OK) << WideToUtf8(name);
    EXPECT_EQ(got, id);
  }
  CComVariant silent(LONG{1});
  // A property put through Invoke has to pass its value as an argument named DISPID_PROPERTYPUT.
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS p{&silent, &put, 1, 1};
  ASSERT_EQ(api_->Invoke(8, IID_NULL, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr), S_OK);
  LONG value = 0;
  self_->securityManager()->GetSilent(&value);
  EXPECT_EQ(value, 1);
  CComVariant tooLong(std::u16string(10241, u'x').c_str());
  DISPPARAMS w{&tooLong, nullptr, 1, 0};
  EXCEPINFO info{};
  // Through Invoke the failure arrives in two parts: the call returns DISP_E_EXCEPTION, and the
  // method's own code is in the scode of the exception info.
  EXPECT_EQ(api_->Invoke(9, IID_NULL, 0, DISPATCH_METHOD, &w, nullptr, &info, nullptr), DISP_E_EXCEPTION);
  EXPECT_EQ(info.scode, E_INVALIDARG);
}

TEST_F(SessionTest, QueryInterfaceAnswersItsInterfacesAndNoOthers) {
  const IID* answered[] = {&IID_IZadEzorirEx, &IID_IZadEzorirExConnectionSettingsEx3, &IID_IZadEzorirExWithOAuthLogin,
                           &IID_IZadEzorirEx2, &IID_IZadEzorirCfgManagerEx2, &IID_IZadEzorirLoginEx2,
                           &IID_IZadEzorirExSession, &IID_IDispatch, &IID_IConnectionPointContainer,
                           &IID_IObjectWithSite, &IID_IOleObject};
  for (const IID* iid : answered) {
    // Declared inside the loop, so each reference handed out is released before the next interface
    // is asked for.
    CComPtr<IUnknown> p;
    EXPECT_EQ(api_->QueryInterface(*iid, reinterpret_cast<void**>(&p)), S_OK) << q9com::GuidToString(*iid);
  }
  const IID kObjectSafety = q9com::MakeGuid("CB5BDC81-93C1-11CF-8F20-00805F2CD064");
  const IID kSupportErrorInfo = q9com::MakeGuid("DF0B3D60-548F-101B-8E65-08002B2BD119");
  for (const IID* iid : {&kObjectSafety, &kSupportErrorInfo, &IID_IZadEzorirEventsEx, &IID_IPropertyBag}) {
    CComPtr<IUnknown> p;
    EXPECT_EQ(api_->QueryInterface(*iid, reinterpret_cast<void**>(&p)), E_NOINTERFACE);
  }
  CComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(api_.QueryInterface(&cpc), S_OK);
  CComPtr<IConnectionPoint> point;
  EXPECT_EQ(cpc->FindConnectionPoint(IID_IPropertyNotifySink, &point), CONNECT_E_NOCONNECTION);
  CComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(cpc->EnumConnectionPoints(&points), S_OK);
  // Room for one more than expected: an eleventh connection point would raise n to 11 and not go
  // unnoticed. The order of the ten is checked too.
  IConnectionPoint* all[11] = {};
  ULONG n = 0;
  points->Next(11, all, &n);
  ASSERT_EQ(n, 10u);
  const IID* order[] = {&DIID__IZadEzorirEventsEx, &IID_IZadEzorirEventsEx, &IID_IZadEzorirLoginCallback,
                        &IID_IZadEzorirReconnectCallback, &IID_IZadEzorirErrorCallback,
                        &IID_IZadEzorirStatisticsCallback, &IID_IZadEzorirCheckSessionCallback,
                        &IID_IZadEzorirGetSessionInfoCallback, &IID_IZadEzorirOAuthCompleteCallback,
                        &IID_IZadEzorirBeforeNavigateURLCallback};
  for (ULONG i = 0; i < n; ++i) {
    IID iid;
    all[i]->GetConnectionInterface(&iid);
    EXPECT_EQ(iid, *order[i]) << i;
    // Next hands out a reference with each pointer, and a plain array does not release them.
    all[i]->Release();
  }
}

TEST_F(SessionTest, WriteLogTakesUpTo10240CharactersWhateverTheLevel) {
  // Level 0 would keep ordinary lines out, yet the text given to WriteLog is still written, in
  // full and with the level 0 in front.
  log_.SetLevelQuietly(0);
  std::u16string longest(10240, u'w');
  ASSERT_EQ(api_->WriteLog(Text(longest)), S_OK);
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_EQ(log_.lines[0], "0,,,, " + std::string(10240, 'w') + "\n");
  log_.SetLevelQuietly(63);
  // One character over the limit is refused and leaves one log line about the argument. That line
  // must not repeat the refused text.
  EXPECT_EQ(api_->WriteLog(Text(longest + u"w")), E_INVALIDARG);
  ASSERT_EQ(log_.lines.size(), 2u);
  EXPECT_NE(log_.lines[1].find("Invalid argument value"), std::string::npos);
  EXPECT_EQ(log_.lines[1].find("www"), std::string::npos);
}

TEST_F(SessionTest, DebugLogLevelReadsAndCreatesTheUsersSetting) {
  // Starts at 99 to show that the failing read sets the value to 0 and does not leave it alone.
  LONG level = 99;
  EXPECT_EQ(api_->get_DebugLogLevel(&level), static_cast<HRESULT>(0x80070002));
  EXPECT_EQ(level, 0);
  EXPECT_EQ(api_->get_DebugLogLevel(nullptr), E_INVALIDARG);
  ASSERT_EQ(api_->put_DebugLogLevel(31), S_OK);
  EXPECT_EQ(ReadDword("LogLevel"), 31u);
  ASSERT_EQ(api_->get_DebugLogLevel(&level), S_OK);
  EXPECT_EQ(level, 31);
}

TEST_F(SessionTest, DebugLogFileIsTheNamedFileWhenItExists) {
  CComBSTR file;
  ASSERT_EQ(api_->get_DebugLogFile(&file), S_OK);
  EXPECT_EQ(WideToUtf8(file), dir_.path() + "/logterminal.txt");
  std::string named = dir_ / "mine.log";
  // The size counts the closing NUL, as a REG_SZ value needs.
  RegSetKeyValueA(HKEY_CURRENT_USER, "SOFTWARE\\Halbrook\\RemoteAccess\\Logging", "LogFileName", REG_SZ,
                  named.c_str(), static_cast<DWORD>(named.size() + 1));
  // Emptied before each reuse, since the getter overwrites the pointer and the old string would
  // leak.
  file.Empty();
  ASSERT_EQ(api_->get_DebugLogFile(&file), S_OK);
  EXPECT_EQ(WideToUtf8(file), dir_.path() + "/logterminal.txt") << "the named file does not exist";
  std::ofstream(named) << "x";
  file.Empty();
  ASSERT_EQ(api_->get_DebugLogFile(&file), S_OK);
  EXPECT_EQ(WideToUtf8(file), named);
}

TEST_F(SessionTest, ShrinkLogsEmptiesTheSharedLogFile) {
  std::string path = dir_ / "logterminal.txt";
  std::ofstream(path) << std::string(5000, 'o') << "\n";
  ASSERT_EQ(api_->ShrinkLogs(), S_OK);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // Asks only that the old content is gone and the file is smaller, so a line logged by the call
  // itself may remain.
  EXPECT_EQ(text.str().find("ooo"), std::string::npos);
  EXPECT_LT(text.str().size(), 5000u);
}

TEST_F(SessionTest, SimplePropertiesKeepTheirValues) {
  LONG v = 0;
  EXPECT_EQ(api_->get_SSLEnabled(&v), S_OK);
  EXPECT_EQ(v, 1);
  api_->put_SSLEnabled(0);
  api_->get_SSLEnabled(&v);
  EXPECT_EQ(v, 0);

  // VARIANT_TRUE is -1, so a plain 1 is a different value and leaves the setting off.
  api_->put_ReportExtendedError(1);
  EXPECT_EQ(self_->m_bReportExtendedError, 0) << "only VARIANT_TRUE turns it on";
  api_->put_ReportExtendedError(VARIANT_TRUE);
  EXPECT_EQ(self_->m_bReportExtendedError, 1);

  CComBSTR subtype;
  ASSERT_EQ(api_->get_ClientSubtype(&subtype), S_OK);
  EXPECT_EQ(WideToUtf8(subtype), "api");
  ASSERT_EQ(api_->put_ClientSubtype(Text(u"kiosk")), S_OK);
  subtype.Empty();
  api_->get_ClientSubtype(&subtype);
  EXPECT_EQ(WideToUtf8(subtype), "kiosk");
  // The answer to a null pointer differs from member to member: S_OK here, E_POINTER for the
  // update flags and the certificate hash, E_INVALIDARG for Silent and the session id. Callers may
  // depend on each, so they are pinned one by one.
  EXPECT_EQ(api_->get_ClientSubtype(nullptr), S_OK);

  ASSERT_EQ(api_->put_UpdateFlags(6), S_OK);
  ASSERT_EQ(api_->put_ClientCertificateHash(Text(u"AB12")), S_OK);
  EXPECT_EQ(api_->get_UpdateFlags(&v), S_OK);
  EXPECT_EQ(v, 6);
  EXPECT_EQ(api_->get_UpdateFlags(nullptr), E_POINTER);
  EXPECT_EQ(api_->get_Silent(nullptr), E_INVALIDARG);
  CComBSTR hash;
  EXPECT_EQ(api_->get_ClientCertificateHash(&hash), S_OK);
  EXPECT_EQ(WideToUtf8(hash), "AB12");
  EXPECT_EQ(api_->get_ClientCertificateHash(nullptr), E_POINTER);

  CComPtr<IZadEzorirExSession> session;
  ASSERT_EQ(api_.QueryInterface(&session), S_OK);
  CComBSTR id;
  EXPECT_EQ(session->get_SessionID(nullptr), E_INVALIDARG);
  ASSERT_EQ(session->get_SessionID(&id), S_OK);
  // Without a session the id is a null string, not an allocated empty one.
  EXPECT_EQ(id.m_str, nullptr);
  self_->m_bstrSessionId = Text(u"0123456789abcdef");
  ASSERT_EQ(session->get_SessionID(&id), S_OK);
  EXPECT_EQ(WideToUtf8(id), "0123456789abcdef");

  LONGLONG timeout = -1;
  // The session times depend on two states: without a session id they answer 0x80070015, and with
  // one they give the stored value, unless the gateway is an older one, which turns the answer
  // into 0x80004021. Any id that is not empty counts as a session, even "s".
  self_->m_bstrSessionId.Empty();
  EXPECT_EQ(api_->get_MaximumSessionTimeout(&timeout), static_cast<HRESULT>(0x80070015));
  self_->m_bstrSessionId = Text(u"s");
  self_->m_llInactivityTimeout = 900000;
  EXPECT_EQ(api_->get_InactivityTimeout(&timeout), S_OK);
  EXPECT_EQ(timeout, 900000);
  self_->m_bOlderGateway = 1;
  EXPECT_EQ(api_->get_SessionStartTime(&timeout), static_cast<HRESULT>(0x80004021));
}

// A web parser whose Stop raises.
class RaisingStopParser : public UWebBrowserParser {
 public:
  // Throws where a normal parser would return a code, so the error can only be met by a catch in
  // the caller.
  HRESULT Stop() override { throw UException(E_FAIL, "EXCEPTION - %s", "stop raised"); }
};

// Stopping the transfers has its own frame: a parser's Stop that raises is
// logged and answered DISP_E_EXCEPTION, the parser is out of the session and
// the logon mark cleared.
TEST_F(SessionTest, AStopThatRaisesEndsInTheTransfersOwnFrame) {
  q9com::Object<RaisingStopParser>* web = nullptr;
  ASSERT_EQ(q9com::Object<RaisingStopParser>::CreateInstance(&web), S_OK);
  web->GetUnknown()->AddRef();  // the session's reference, which the Stop would give up
  // The parser and the logon mark are set by hand, as a running web logon would have them, so that
  // Stop finds something to clear.
  self_->m_pWebParser = web;
  self_->m_bLogonInProgress = 1;
  CComPtr<IZadEzorirLoginEx> login;
  ASSERT_EQ(api_.QueryInterface(&login), S_OK);
  EXPECT_EQ(login->Stop(), DISP_E_EXCEPTION);
  EXPECT_EQ(self_->m_pWebParser, nullptr);
  EXPECT_EQ(self_->m_bLogonInProgress, 0);
  EXPECT_TRUE(log_.Contains("CZadEzorirEx::Stop:EXCEPTION!!"));
  // Gives back the reference taken above, which the raising Stop did not.
  web->GetUnknown()->Release();
}

TEST_F(SessionTest, AutoCheckSessionNeedsTheWindowAndASessionForItsTimer) {
  // Without the window there is nothing to own the timer, so the setting is refused and, as the
  // next lines show, not stored.
  EXPECT_EQ(api_->put_AutoCheckSession(1), static_cast<HRESULT>(0x80070032));
  LONG v = 5;
  ASSERT_EQ(api_->get_AutoCheckSession(&v), S_OK);
  EXPECT_EQ(v, 0) << "nothing stored without the window";
  EXPECT_EQ(api_->get_AutoCheckSession(nullptr), E_INVALIDARG);

  ASSERT_EQ(self_->EnsureWindow(), S_OK);
  HWND window = self_->window();
  ASSERT_EQ(api_->put_AutoCheckSession(1), S_OK);
  api_->get_AutoCheckSession(&v);
  EXPECT_EQ(v, 1);
  // KillTimer serves as the probe: it succeeds only if the timer existed. It also removes the
  // timer, which is why the setting is put again below before 0 is tried.
  EXPECT_FALSE(KillTimer(window, CZadEzorirEx::kSessionCheckTimer)) << "no session: no timer";

  self_->m_bstrSessionId = Text(u"session");
  ASSERT_EQ(api_->put_AutoCheckSession(1), S_OK);
  EXPECT_TRUE(KillTimer(window, CZadEzorirEx::kSessionCheckTimer));
  ASSERT_EQ(api_->put_AutoCheckSession(1), S_OK);
  ASSERT_EQ(api_->put_AutoCheckSession(0), S_OK);
  EXPECT_FALSE(KillTimer(window, CZadEzorirEx::kSessionCheckTimer)) << "0 kills the timer";
  // The session id is still set, so the running logon alone is what keeps the timer from starting.
  self_->m_bLogonInProgress = 1;
  ASSERT_EQ(api_->put_AutoCheckSession(1), S_OK);
  EXPECT_FALSE(KillTimer(window, CZadEzorirEx::kSessionCheckTimer)) << "not while a logon runs";

  // Drops the last reference, after which self_ would point to a destroyed object; it is cleared
  // so that nothing uses it later. The window handle was copied before and can still be asked
  // about.
  api_.Release();
  self_ = nullptr;
  EXPECT_FALSE(IsWindow(window)) << "the object's window goes with it";
}

// The sandbox check finds the browser that a container's site leads to and
// asks the zone of its page; an object nobody sites is in no page, quietly.
TEST_F(SessionTest, APageFromOutsideTheMachineIsASandbox) {
  LONG v = 0;
  {
    // Lives only in this block, so just the lines of this one call are captured. An object without
    // a site must not log its fruitless search for a browser.
    CaptureLog quiet(1);
    EXPECT_EQ(api_->get_UpdateFlags(&v), S_OK);
    EXPECT_TRUE(quiet.lines.empty());
  }
  EXPECT_EQ(self_->m_nSandboxState, 0);

  q9test::Held<q9test::FakeBrowser, IWebBrowser2> browser;
  q9test::Held<q9test::FakeServices, IServiceProvider> top, page;
  // Builds the chain the check has to follow: the page's services lead to the top ones, and those
  // to the browser whose location is asked for.
  top->browser = browser;
  page->top = top;
  // The way in, by client site or by SetSite, the page's address and the expected state. The same
  // web page must be found both ways, and a local file is not a sandbox.
  const struct {
    bool throughClientSite;
    const char16_t* location;
    int state;
  } cases[] = {{false, u"https://portal.example.test/start.html", 1},
               {true, u"https://portal.example.test/start.html", 1},
               {false, u"file:///tmp/start.html", 0}};
  for (const auto& c : cases) {
    browser->location = c.location;
    CComPtr<IObjectWithSite> withSite;
    CComPtr<IOleObject> ole;
    ASSERT_EQ(api_.QueryInterface(&withSite), S_OK);
    ASSERT_EQ(api_.QueryInterface(&ole), S_OK);
    if (c.throughClientSite)
      ole->SetClientSite(static_cast<IOleClientSite*>(page.p));
    else
      withSite->SetSite(static_cast<IServiceProvider*>(page));
    self_->m_nSandboxState = -1;  // decided once per object: as for a new one
    EXPECT_EQ(api_->get_UpdateFlags(&v), c.state ? DISP_E_EXCEPTION : S_OK);
    EXPECT_EQ(self_->m_nSandboxState, c.state);
    // Both sites are cleared whichever was set, so the next case starts without one and the object
    // lets go of the page.
    withSite->SetSite(nullptr);
    ole->SetClientSite(nullptr);
  }
}

TEST_F(SessionTest, GuardedMembersRefuseInsideASandboxedPage) {
  // Sets the outcome of the sandbox check directly, so no browser chain is needed; a state other
  // than -1 is not worked out again.
  self_->m_nSandboxState = 1;
  LONG v = 0;
  CComBSTR text;
  EXPECT_EQ(api_->WriteLog(Text(u"x")), DISP_E_EXCEPTION);
  EXPECT_TRUE(Logged("EXCEPTION caught: CZadEzorirEx::WriteLog:EXCEPTION!!"));
  EXPECT_EQ(api_->get_DebugLogLevel(&v), DISP_E_EXCEPTION);
  EXPECT_EQ(api_->put_DebugLogLevel(1), DISP_E_EXCEPTION);
  EXPECT_EQ(api_->get_DebugLogFile(&text), DISP_E_EXCEPTION);
  EXPECT_EQ(api_->ShrinkLogs(), DISP_E_EXCEPTION);
  EXPECT_EQ(api_->get_UpdateFlags(&v), DISP_E_EXCEPTION);
  EXPECT_EQ(api_->put_UpdateFlags(1), DISP_E_EXCEPTION);
  EXPECT_EQ(api_->SetProxy(0, nullptr, 0), DISP_E_EXCEPTION);
  CComPtr<IZadEzorirExSession> session;
  api_.QueryInterface(&session);
  EXPECT_EQ(session->get_SessionID(&text), DISP_E_EXCEPTION);
  // put_DebugLogLevel above was refused. The value is still missing from the registry, so the
  // guard acts before the write.
  LSTATUS rc;
  ReadDword("LogLevel", &rc);
  EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND) << "nothing changed";
  // Members without the guard answer as anywhere.
  EXPECT_EQ(api_->put_Silent(1), S_OK);
  EXPECT_EQ(api_->get_SSLEnabled(&v), S_OK);
  EXPECT_EQ(api_->put_ClientSubtype(Text(u"page")), S_OK);
  EXPECT_EQ(api_->put_ClientCertificateHash(Text(u"00")), S_OK);
  EXPECT_EQ(api_->get_AutoCheckSession(&v), S_OK);
  EXPECT_EQ(api_->SetUserProxyCredentials(Text(u"u"), nullptr, Text(u"p")), S_OK);
}

TEST_F(SessionTest, TheEventHandlersDialogsTakeTheirResourcesFromTheLibrary) {
  // The module and the resource table are two separate handles. Mixing them up would leave the
  // dialogs without their templates, so each is compared with its own source.
  EXPECT_EQ(GetProcessEventHandlerImpl().m_hModuleInstance.load(), ApiModuleHandle());
  EXPECT_NE(ApiModuleHandle(), nullptr);
  // The dialogs open the library's resource table, never the module's address.
  EXPECT_EQ(GetProcessEventHandlerImpl().m_hResourceInstance.load(), LibraryInstance());
}

TEST_F(SessionTest, TheProductTokenJoinsTheUserAgentOnce) {
  // The user agent belongs to the whole process, and the fixture's object was there first. A
  // second object is what would add the token twice.
  CComPtr<IZadEzorirEx> second;
  ASSERT_EQ(q9com::CreateObject<CZadEzorirEx>(nullptr, IID_IZadEzorirEx, reinterpret_cast<void**>(&second)), S_OK);
  char agent[512];
  DWORD n = 0;
  ASSERT_EQ(UrlMkGetSessionOption(URLMON_OPTION_USERAGENT, agent, sizeof agent, &n, 0), S_OK);
  std::string text = agent;
  std::size_t at = text.find(" VardleClient/");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(" VardleClient/", at + 1), std::string::npos) << text;
  // The mark " VardleClient/" is 14 characters long, so the rest starts at the version. The match
  // covers all of it: four numbers with dots between, and nothing after them, which puts the token
  // at the end of the user agent.
  EXPECT_TRUE(std::regex_match(text.substr(at + 14), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"))) << text;
}

}  // namespace

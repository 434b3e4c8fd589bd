// The browser container without a display: the page's members by name
// through IDispatch (proxy properties, versions, dictionaries, what goes to
// the host), the site answers, the URL-action policy of its security
// manager, and a user interface that cannot be built.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "BrowserContainer.h"
#include "browser_fixture.h"
#include "capture_log.h"
#include "m_sync.h"

namespace {

// Gives each test its own container and settings. A test starts without a host and calls Attach
// when it needs one, so both states can be checked in the same test.
class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(q9com::Object<CBrowserContainer>::CreateInstance(&container), S_OK);
    container->AddRef();
    // The container implements several interfaces, so the cast picks the dispatch one. The pointer
    // takes no reference of its own and is valid only as long as container is.
    disp = static_cast<IBrowserContainer*>(container);
  }
  void TearDown() override {
    // Stop comes first because it makes the container let go of the host. The fixture then drops
    // its own reference to each object. Stop also has to succeed for tests that never attached a
    // host or have already called it.
    container->Stop();
    container->Release();
    if (host) static_cast<IKelphostContainer4*>(host)->Release();
  }
  // Call this at most once per test: a second call would overwrite host, and TearDown would
  // release only the newer one.
  void Attach() {
    host = HostStandIn::Make();
    // A failed assertion here returns from Attach only, and the calling test goes on.
    ASSERT_EQ(container->SetHost(static_cast<IKelphostContainer4*>(host)), S_OK);
  }
  // Members are looked up by name, as a script would do it, so a test covers the name, the
  // argument conversion and the result type together with the method itself.
  HRESULT Get(const char* name, VARIANT* result) { return CallByName(disp, name, DISPATCH_PROPERTYGET, {}, result); }
  HRESULT Put(const char* name, CComVariant value) { return CallByName(disp, name, DISPATCH_PROPERTYPUT, {value}); }
  // Keeps three outcomes apart: "<failed>" for an error or a result that is not text, "<null>" for
  // a null BSTR, and "" for a BSTR that exists but is empty.
  std::string Text(const char* name) {
    CComVariant v;
    if (Get(name, &v) != S_OK || v.vt != VT_BSTR) return "<failed>";
    return v.bstrVal ? WideToUtf8(v.bstrVal) : "<null>";
  }
  // The type is reported before the conversion to 32 bits, so a caller can check that the property
  // answered VT_I2. The conversion keeps the sign: a VT_I2 of -25536 comes back as -25536.
  LONG Number(const char* name, VARTYPE* type = nullptr) {
    CComVariant v;
    EXPECT_EQ(Get(name, &v), S_OK);
    if (type) *type = v.vt;
    CComVariant n;
    VariantChangeType(&n, &v, 0, VT_I4);
    return n.lVal;
  }
  // A failure code comes back in angle brackets as a signed decimal, for example "<-2147024809>"
  // for E_INVALIDARG, so a failed comparison shows what went wrong.
  std::string Version(const char* id) {
    CComVariant v;
    HRESULT hr = CallByName(disp, "GetVersion", DISPATCH_METHOD, {CComVariant(id)}, &v);
    if (hr != S_OK) return "<" + std::to_string(static_cast<long>(hr)) + ">";
    return WideToUtf8(v.bstrVal);
  }

  // As a member it is constructed before SetUp makes the container and destroyed after TearDown
  // has stopped it.
  PrivateSettings settings;
  q9com::Object<CBrowserContainer>* container = nullptr;
  IDispatch* disp = nullptr;
  // Null until Attach. TearDown releases it only when it is set.
  HostStandIn* host = nullptr;
};

TEST_F(ContainerTest, ProxyPropertiesWithoutAHostAnswerTheirDefaults) {
  CaptureLog log;
  VARTYPE type = VT_EMPTY;
  EXPECT_EQ(Number("ProxySettings", &type), 1);
  EXPECT_EQ(type, VT_I2);
  EXPECT_EQ(Number("ProxyPort", &type), 0);
  EXPECT_EQ(type, VT_I2);
  EXPECT_EQ(Text("ProxyHost"), "<null>");
  EXPECT_EQ(Text("PACUrl"), "<null>");
  EXPECT_EQ(Number("IsLogEnabled"), 0);

  // The numbers are stored nowhere and succeed; the texts need the host's key.
  EXPECT_EQ(Put("ProxySettings", CComVariant(SHORT{3})), S_OK);
  EXPECT_EQ(Put("ProxyPort", CComVariant(SHORT{8080})), S_OK);
  DWORD t = 0;
  std::string data;
  // Neither number may have been written, although both puts returned S_OK.
  EXPECT_FALSE(PrivateSettings::Read("ProxyDetectType", &t, &data));
  EXPECT_FALSE(PrivateSettings::Read("UserProxyPort", &t, &data));
  // Clears an error left by earlier calls. The put must fail even then; a code converted from a
  // last error of 0 would be S_OK.
  SetLastError(0);
  HRESULT hr = Put("ProxyHost", CComVariant("proxy.example.com"));
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  EXPECT_TRUE(log.Contains("EXCEPTION caught: CBrowserContainer::put_ProxyHost:Exception"));
  EXPECT_EQ(Put("PACUrl", CComVariant("http://pac.example.com/proxy.pac")), E_FAIL);
  EXPECT_FALSE(PrivateSettings::Read("UserProxy", &t, &data));
}

TEST_F(ContainerTest, ProxyPropertiesLiveUnderTheHostsLoggingKey) {
  Attach();
  // ProxySettings keeps its sign; ProxyPort is a port: 40000, not 0xFFFF9C40.
  EXPECT_EQ(Put("ProxySettings", CComVariant(SHORT{-2})), S_OK);
  // The signed 16-bit -2 is widened with its sign to 32 bits, which gives 0xFFFFFFFE.
  EXPECT_EQ(PrivateSettings::ReadDword("ProxyDetectType"), 0xFFFFFFFEu);
  EXPECT_EQ(Number("ProxySettings"), -2);
  // -25536 and 40000 are the same 16 bits, 0x9C40, since 65536 - 25536 = 40000. The port has to be
  // widened without its sign, unlike ProxySettings above.
  EXPECT_EQ(Put("ProxyPort", CComVariant(SHORT{-25536})), S_OK);
  EXPECT_EQ(PrivateSettings::ReadDword("UserProxyPort"), 40000u);
  VARTYPE type = VT_EMPTY;
  EXPECT_EQ(Number("ProxyPort", &type), -25536);  // read back as the 16 bits
  EXPECT_EQ(type, VT_I2);
  // A script may pass a 32-bit number, which is converted to the property's type on the way in.
  EXPECT_EQ(Put("ProxyPort", CComVariant(LONG{8080})), S_OK);
  EXPECT_EQ(PrivateSettings::ReadDword("UserProxyPort"), 8080u);

  EXPECT_EQ(Put("ProxyHost", CComVariant("proxy.example.com")), S_OK);
  DWORD t = 0;
  std::string data;
  ASSERT_TRUE(PrivateSettings::Read("UserProxy", &t, &data));
  EXPECT_EQ(t, static_cast<DWORD>(REG_SZ));
  // The stored data includes the terminator: 17 characters and one zero byte. The explicit length
  // is needed because a string built from the literal alone would stop before the zero.
  EXPECT_EQ(data, std::string("proxy.example.com\0", 18));
  EXPECT_EQ(Text("ProxyHost"), "proxy.example.com");
  EXPECT_EQ(Put("PACUrl", CComVariant(u"http://pac.example.com/\u00e9.pac")), S_OK);
  EXPECT_EQ(Text("PACUrl"), "http://pac.example.com/\xC3\xA9.pac");
  CComVariant nullText;
  // Setting the type by hand gives a BSTR variant whose pointer is null. The put stores it as a
  // lone terminator, so the value exists afterwards and reads back as "" and not as "<null>".
  nullText.vt = VT_BSTR;
  EXPECT_EQ(Put("ProxyHost", nullText), S_OK);
  ASSERT_TRUE(PrivateSettings::Read("UserProxy", &t, &data));
  EXPECT_EQ(data, std::string("\0", 1));
  EXPECT_EQ(Text("ProxyHost"), "");

  // A stored text up to 999 bytes reads back; a longer one reads as empty.
  std::string most(999, 'p');
  // Written straight to the settings so that the length limit of the read is tested apart from the
  // put. With its terminator the value takes 1000 bytes.
  PrivateSettings::Write(HKEY_CURRENT_USER, PrivateSettings::kLoggingKey, "UserProxy", REG_SZ, most + '\0');
  EXPECT_EQ(Text("ProxyHost"), most);
  // Now 1001 characters and a terminator. The result must be an empty text, not the first 999
  // characters and not null.
  PrivateSettings::Write(HKEY_CURRENT_USER, PrivateSettings::kLoggingKey, "UserProxy", REG_SZ, most + "pq" + '\0');
  EXPECT_EQ(Text("ProxyHost"), "");

  // Texts over 10240 characters: ProxyHost gives the argument check's code, PACUrl E_FAIL.
  CComVariant tooLong(std::string(10241, 'h').c_str());
  EXPECT_EQ(Put("ProxyHost", tooLong), E_INVALIDARG);
  EXPECT_EQ(Put("PACUrl", tooLong), E_FAIL);
  // The limit itself is still accepted. Only the put is checked, because a text this long is
  // beyond what the property reads back.
  EXPECT_EQ(Put("ProxyHost", CComVariant(std::string(10240, 'h').c_str())), S_OK);

  // A host that gives no key: defaults again, and the texts cannot be set.
  host->giveKey = false;
  // The -2 stored earlier was never removed, so the answer 1 shows that the saved value is not
  // consulted once the host gives no key.
  EXPECT_EQ(Number("ProxySettings"), 1);
  EXPECT_EQ(Text("ProxyHost"), "<null>");
  EXPECT_TRUE(FAILED(Put("ProxyHost", CComVariant("p"))));
}

// The lookup goes from the id to the default value of its InprocServer32 key, and from the file
// named there to the version note. Where a step finds nothing the answer is the text "0" with
// S_OK, not an error.
TEST_F(ContainerTest, GetVersionReadsTheVersionNoteOfTheInstalledModule) {
  const std::string kelphost = "{309D6B79-965E-4A32-9AE4-45508201E2BD}";
  PrivateSettings::Write(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\" + kelphost + "\\InprocServer32", "", REG_SZ,
                         std::string(Q9_VERSION_FIXTURE) + '\0');
  // Braces, letter case and a "clsid:" prefix in any case must not matter: the four spellings have
  // to reach the one key written above.
  for (const char* id : {"{309d6b79-965e-4a32-9ae4-45508201e2bd}", "309D6B79-965E-4A32-9AE4-45508201E2BD",
                         "clsid:309d6b79-965e-4a32-9ae4-45508201e2bd", "ClSiD:{309D6B79-965E-4A32-9AE4-45508201E2BD}"})
    EXPECT_EQ(Version(id), "7,2,10,1234") << id;

  // Known but without a version note, known but not installed, unknown.
  q9test::TempDir dir;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before GetVersion opens it.
  std::ofstream(dir / "plain.so") << "no note here";
  PrivateSettings::Write(HKEY_CURRENT_USER, std::string("Software\\Classes\\CLSID\\") + Q9_INSTALLER_CONTROL_CLSID +
                                                "\\InprocServer32",
                         "", REG_SZ, dir / "plain.so" + '\0');
  EXPECT_EQ(Version(Q9_INSTALLER_CONTROL_CLSID), "0");
  // Nothing was registered for this id, so the lookup ends before there is a file to open.
  EXPECT_EQ(Version("{99809225-3DEF-4A38-A12B-2B8F30B17D0B}"), "0");
  // Capturing starts only here, so the messages checked below cannot come from the lookups above.
  CaptureLog log;
  EXPECT_EQ(Version("{00000000-0000-0000-0000-000000000001}"), "0");
  EXPECT_TRUE(log.Contains("Unknown CLSID ({00000000-0000-0000-0000-000000000001})"));
  EXPECT_TRUE(log.Contains("CBrowserContainer::GetVersion"));

  CComBSTR tooLong(Utf8ToWide(std::string(10241, 'a').c_str()).c_str());
  BSTR answer = nullptr;
  // Called directly, since Version always passes a text and a place for the answer. A null id and
  // one of 10241 characters are both refused.
  EXPECT_EQ(container->GetVersion(nullptr, &answer), E_INVALIDARG);
  EXPECT_EQ(container->GetVersion(tooLong, &answer), E_INVALIDARG);
  EXPECT_TRUE(log.Contains("EXCEPTION caught: CBrowserContainer::GetVersion:EXCEPTION!!!"));
  // A caller that gives no place for the answer still gets S_OK.
  EXPECT_EQ(container->GetVersion(CComBSTR(u"{00000000-0000-0000-0000-000000000001}"), nullptr), S_OK);
}

TEST_F(ContainerTest, CreateArrayHandsOutANewDictionaryEachTime) {
  CComVariant a, b;
  ASSERT_EQ(CallByName(disp, "CreateArray", DISPATCH_METHOD, {}, &a), S_OK);
  ASSERT_EQ(CallByName(disp, "CreateArray", DISPATCH_METHOD, {}, &b), S_OK);
  ASSERT_EQ(a.vt, VT_DISPATCH);
  ASSERT_EQ(b.vt, VT_DISPATCH);
  EXPECT_NE(a.pdispVal, b.pdispVal);
  // Different pointers alone would not prove separate contents, so an entry is added to the first
  // dictionary and the second must still count 0.
  EXPECT_EQ(CallByName(a.pdispVal, "Add", DISPATCH_METHOD, {CComVariant("k"), CComVariant("v")}), S_OK);
  CComVariant count;
  EXPECT_EQ(CallByName(b.pdispVal, "Count", DISPATCH_PROPERTYGET, {}, &count), S_OK);
  EXPECT_EQ(count.lVal, 0);
  EXPECT_EQ(container->CreateArray(nullptr), E_POINTER);
}

TEST_F(ContainerTest, MembersForwardToTheHostVersionThatHasThem) {
  // Without a host: nothing to do, S_OK, except close and connect.
  for (const char* m : {"ShowLogFile", "ShowRoutingTable", "ShowIPConfiguration"})
    EXPECT_EQ(CallByName(disp, m, DISPATCH_METHOD, {}), S_OK) << m;
  EXPECT_EQ(Put("IsLogEnabled", CComVariant(LONG{1})), S_OK);
  EXPECT_EQ(CallByName(disp, "OnHostClose", DISPATCH_METHOD, {}), E_POINTER);
  EXPECT_EQ(CallByName(disp, "OnHostConnected", DISPATCH_METHOD, {CComVariant("c1")}), E_POINTER);
  // Null is refused, so SetHost is not the way to detach a host; Stop is.
  EXPECT_EQ(container->SetHost(nullptr), E_POINTER);

  Attach();
  EXPECT_EQ(CallByName(disp, "ShowLogFile", DISPATCH_METHOD, {}), S_OK);
  EXPECT_EQ(CallByName(disp, "ShowRoutingTable", DISPATCH_METHOD, {}), S_OK);
  EXPECT_EQ(CallByName(disp, "ShowIPConfiguration", DISPATCH_METHOD, {}), S_OK);
  EXPECT_EQ(Put("IsLogEnabled", CComVariant(LONG{1})), S_OK);
  EXPECT_EQ(Number("IsLogEnabled"), 1);
  EXPECT_EQ(CallByName(disp, "OnEnterModalUI", DISPATCH_METHOD, {CComVariant(LONG{1})}), S_OK);
  EXPECT_EQ(CallByName(disp, "OnHostConnected", DISPATCH_METHOD, {CComVariant("c1")}), S_OK);
  EXPECT_EQ(CallByName(disp, "OnHostClose", DISPATCH_METHOD, {}), S_OK);
  // The whole list is compared, so order, arguments and the absence of extra calls are all
  // checked, and nothing called before Attach may turn up late. Some names differ on the host's
  // side: setting IsLogEnabled arrives as SetLogEnabled, and OnEnterModalUI as EnterModalUI.
  EXPECT_EQ(host->calls, (std::vector<std::string>{"ShowLogFile", "ShowRoutingTable", "ShowIPConfiguration",
                                                   "SetLogEnabled 1", "IsLogEnabled", "EnterModalUI 1",
                                                   "OnHostConnected c1", "OnHostClose"}));

  // The host's answer comes back, except from ShowWindow and ShowNotification.
  host->answer = E_ACCESSDENIED;
  // Drops the eight calls recorded so far, so the next comparison sees only the calls made while
  // the host refuses.
  host->calls.clear();
  EXPECT_EQ(CallByName(disp, "ShowLogFile", DISPATCH_METHOD, {}), E_ACCESSDENIED);
  EXPECT_EQ(CallByName(disp, "ShowWindow", DISPATCH_METHOD, {CComVariant(LONG{6})}), S_OK);
  EXPECT_EQ(CallByName(disp, "ShowNotification", DISPATCH_METHOD, {CComVariant(LONG{2}), CComVariant("gw.example.com")}),
            S_OK);
  // Both calls that returned S_OK did reach the host; only its E_ACCESSDENIED was dropped.
  EXPECT_EQ(host->calls,
            (std::vector<std::string>{"ShowLogFile", "ShowWindow 6", "ShowNotification 2 gw.example.com"}));
}

TEST_F(ContainerTest, TheSiteAnswers) {
  // Only selected text gets the browser's own menu.
  for (DWORD kind : {CONTEXT_MENU_DEFAULT, CONTEXT_MENU_IMAGE, CONTEXT_MENU_CONTROL, CONTEXT_MENU_ANCHOR, DWORD{9}})
    EXPECT_EQ(container->ShowContextMenu(kind, nullptr, nullptr, nullptr), S_OK) << kind;
  // For this interface S_OK means the menu request has been dealt with and the browser shows
  // nothing, while S_FALSE lets the browser show its own menu.
  EXPECT_EQ(container->ShowContextMenu(CONTEXT_MENU_TEXTSELECT, nullptr, nullptr, nullptr), S_FALSE);

  DOCHOSTUIINFO info;
  // Fills the structure with a pattern so that a field GetHostInfo leaves alone cannot pass for a
  // zero or a null pointer.
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_EQ(container->GetHostInfo(&info), S_OK);
  // The size is checked as a literal and not as sizeof info, which depends on the width of a
  // pointer.
  EXPECT_EQ(info.cbSize, 20u);
  EXPECT_EQ(info.dwFlags, DOCHOSTUIFLAG_ENABLE_REDIRECT_NOTIFICATION);
  EXPECT_EQ(info.dwDoubleClick, DOCHOSTUIDBLCLK_DEFAULT);
  EXPECT_EQ(info.pchHostCss, nullptr);
  EXPECT_EQ(info.pchHostNS, nullptr);

  // window.external is the container's dispatch object, the same every time.
  CComPtr<IDispatch> first, second;
  EXPECT_EQ(container->GetExternal(&first), S_OK);
  EXPECT_EQ(container->GetExternal(&second), S_OK);
  EXPECT_EQ(first.get(), second.get());
  // Page script that uses window.external therefore reaches the same members that Get and Put call
  // by name.
  EXPECT_EQ(first.get(), disp);
  EXPECT_EQ(container->GetExternal(nullptr), E_POINTER);
  CComVariant dl;
  EXPECT_EQ(Get("OnAmbientDLControl", &dl), S_OK);
  EXPECT_EQ(dl.lVal, 0x70);

  // A non-null marker that is never dereferenced. It shows that the method clears the output
  // itself, even though it returns S_FALSE.
  IDataObject* filtered = reinterpret_cast<IDataObject*>(&info);
  EXPECT_EQ(container->FilterDataObject(nullptr, &filtered), S_FALSE);
  EXPECT_EQ(filtered, nullptr);
  EXPECT_EQ(container->FilterDataObject(nullptr, nullptr), E_POINTER);
  // S_FALSE says the key was not handled here, so the browser goes on to process it.
  EXPECT_EQ(container->TranslateAccelerator(nullptr, nullptr, 0), S_FALSE);
  EXPECT_EQ(container->ShowUI(0, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
  // S_FALSE leaves the message box to the browser, while S_OK from ShowHelp tells it that help has
  // been taken care of.
  EXPECT_EQ(container->ShowMessage(nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr), S_FALSE);
  EXPECT_EQ(container->ShowHelp(nullptr, nullptr, 0, 0, POINT{}, nullptr), S_OK);
  CComPtr<IOleContainer> own;
  EXPECT_EQ(container->GetContainer(&own), S_OK);
  // The cast is needed for the comparison: an object with several interfaces has a different
  // address for each base.
  EXPECT_EQ(own.get(), static_cast<IOleContainer*>(container));
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(container->QueryService(IID_IOleObject, IID_IUnknown, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  HWND window = nullptr;
  EXPECT_EQ(container->GetWindow(&window), E_POINTER);  // no window, no host

  // The in-place flag.
  EXPECT_EQ(container->OnInPlaceActivate(), S_OK);
  EXPECT_EQ(container->OnInPlaceDeactivate(), S_OK);
}

// The web view passes a page's geometry as a rectangle (right and bottom are
// edges): one placed away from the origin keeps its own width and height.
TEST_F(ContainerTest, ThePositionStaysInClientCoordinates) {
  RECT pos{}, clip{};
  EXPECT_EQ(container->GetWindowContext(nullptr, nullptr, &pos, &clip, nullptr), E_FAIL);  // no window, no host
  // A rectangle 300 wide and 400 high. If right and bottom were taken as sizes, the edges would
  // come back as 320 and 440.
  RECT r{10, 20, 310, 420};
  EXPECT_EQ(container->OnPosRectChange(&r), S_OK);
  // The context is available as soon as a position is known, still without a window or a host.
  EXPECT_EQ(container->GetWindowContext(nullptr, nullptr, &pos, &clip, nullptr), S_OK);
  EXPECT_EQ(pos.left, 10);
  EXPECT_EQ(pos.top, 20);
  EXPECT_EQ(pos.right, 310);
  EXPECT_EQ(pos.bottom, 420);
  // A left and top of 0 leave the earlier 10 and 20 in place, while right and bottom are taken
  // over as edges. The result is 630 wide and 460 high, not an edge at 650.
  RECT onlyEdges{0, 0, 640, 480};
  EXPECT_EQ(container->OnPosRectChange(&onlyEdges), S_OK);
  EXPECT_EQ(container->GetWindowContext(nullptr, nullptr, &pos, &clip, nullptr), S_OK);
  EXPECT_EQ(pos.left, 10);
  EXPECT_EQ(pos.top, 20);
  EXPECT_EQ(pos.right, 640);
  EXPECT_EQ(pos.bottom, 480);
}

// The URL-action policy for the host the hosting control trusts.
struct UrlActionCase {
  const char16_t* url;
  DWORD action;
  // The size the manager is told. The buffer behind it is two DWORDs in every case, so a small
  // number here never means a short buffer in the test.
  DWORD bufferSize;
  HRESULT result;
  DWORD policy;  // 0xEEEEEEEE: left as it was
};

TEST_F(ContainerTest, UrlActionsOnTheTrustedHost) {
  Attach();
  // Set before QueryService, because the host has already been asked for the stored name by the
  // time that call returns.
  host->trustedHost = "Gw.Example.com";
  CComPtr<IInternetSecurityManager> manager;
  ASSERT_EQ(container->QueryService(SID_SInternetSecurityManager, IID_IInternetSecurityManager,
                                    reinterpret_cast<void**>(&manager)),
            S_OK);
  EXPECT_TRUE(host->Called("GetStoredParameter"));
  // A pattern that is neither of the policies handed out, 0 or 3, so an untouched buffer can be
  // told from an answer.
  const DWORD kUntouched = 0xEEEEEEEE;
  // An answer needs a listed action, room for 4 bytes and a URL whose host is the trusted name.
  // Scheme and port do not count, as the http and 8443 rows show. The name must match as a whole:
  // as the start of a longer host or inside a query it does not. Everything else returns
  // INET_E_DEFAULT_ACTION, which leaves the decision to the system.
  const UrlActionCase cases[] = {
      {u"https://gw.example.com/logon", 0x1400, 4, S_OK, 0},         // script runs, other letter case
      {u"https://GW.EXAMPLE.COM:8443/x", 0x1200, 4, S_OK, 0},        // ActiveX runs
      {u"http://gw.example.com/", 0x1208, 4, S_OK, 0},
      {u"https://gw.example.com/", 0x1405, 4, S_OK, 0},
      {u"https://gw.example.com/", 0x1A03, 4, S_OK, 0},              // session cookies
      {u"https://gw.example.com/", 0x1004, 4, S_FALSE, 3},           // unsigned ActiveX download refused
      {u"https://gw.example.com/", 0x1001, 4, S_FALSE, 3},
      {u"https://gw.example.com/", 0x1202, 4, S_FALSE, 3},
      {u"https://gw.example.com/", 0x1605, 4, S_FALSE, 3},
      {u"https://gw.example.com/", 0x1803, 4, S_FALSE, 3},           // file download refused
      {u"https://gw.example.com/", 0x1806, 4, S_FALSE, 3},
      {u"https://gw.example.com/", 0x1801, 4, INET_E_DEFAULT_ACTION, kUntouched},  // not in the table
      {u"https://gw.example.com/", 0x2104, 8, INET_E_DEFAULT_ACTION, kUntouched},
      {u"https://gw.example.com/", 0x1400, 3, INET_E_DEFAULT_ACTION, kUntouched},  // 3-byte buffer
      {u"https://gw.example.com/", 0x1004, 0, INET_E_DEFAULT_ACTION, kUntouched},
      {u"https://other.example.com/", 0x1400, 4, INET_E_DEFAULT_ACTION, kUntouched},
      {u"https://gw.example.com.other.net/", 0x1803, 4, INET_E_DEFAULT_ACTION, kUntouched},
      {u"https://evil.net/?gw.example.com", 0x1400, 4, INET_E_DEFAULT_ACTION, kUntouched},
      {u"not a url", 0x1400, 4, INET_E_DEFAULT_ACTION, kUntouched},
  };
  for (const auto& c : cases) {
    // The first element receives the policy. The second is a guard that shows any write past the
    // first four bytes.
    DWORD policy[2] = {kUntouched, kUntouched};
    EXPECT_EQ(manager->ProcessUrlAction(c.url, c.action, reinterpret_cast<BYTE*>(policy), c.bufferSize, nullptr, 0, 0,
                                        0),
              c.result)
        << WideToUtf8(c.url) << " " << std::hex << c.action;
    EXPECT_EQ(policy[0], c.policy) << WideToUtf8(c.url) << " " << std::hex << c.action;
    EXPECT_EQ(policy[1], kUntouched);
  }
  DWORD policy = 0;
  // The action and the host in the next two calls would be answered with S_OK otherwise, so only
  // the null pointer changes the outcome.
  EXPECT_EQ(manager->ProcessUrlAction(nullptr, 0x1400, reinterpret_cast<BYTE*>(&policy), 4, nullptr, 0, 0, 0),
            INET_E_DEFAULT_ACTION);
  EXPECT_EQ(manager->ProcessUrlAction(u"https://gw.example.com/", 0x1400, nullptr, 4, nullptr, 0, 0, 0),
            INET_E_DEFAULT_ACTION);
  DWORD zone = 0;
  // Even the trusted host is not given a zone here; the manager decides single actions and leaves
  // the mapping to the system.
  EXPECT_EQ(manager->MapUrlToZone(u"https://gw.example.com/", &zone, 0), INET_E_DEFAULT_ACTION);
}

TEST_F(ContainerTest, WithoutATrustedHostTheSystemDecidesEveryAction) {
  // No host, then a host that stores no name.
  for (int round = 0; round < 2; ++round) {
    // The same container is used in both rounds, so the second asks for its manager again after
    // the host has arrived.
    if (round == 1) Attach();
    CComPtr<IInternetSecurityManager> manager;
    ASSERT_EQ(container->QueryService(SID_SInternetSecurityManager, IID_IInternetSecurityManager,
                                      reinterpret_cast<void**>(&manager)),
              S_OK);
    // On a trusted host the first action is allowed and the other two are refused. Without a name
    // neither the permission nor the refusals may apply.
    for (DWORD action : {0x1400u, 0x1004u, 0x1803u}) {
      DWORD policy = 0xEEEEEEEE;
      EXPECT_EQ(manager->ProcessUrlAction(u"https://gw.example.com/", action, reinterpret_cast<BYTE*>(&policy), 4,
                                          nullptr, 0, 0, 0),
                INET_E_DEFAULT_ACTION);
      EXPECT_EQ(policy, 0xEEEEEEEEu);
    }
  }
}

// The environment belongs to the process, so both variables stay unset for tests that run later in
// it.
TEST_F(ContainerTest, WithoutADisplayThereIsNoUserInterface) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  Attach();
  HRESULT hr = container->CreateUserInterface(CComBSTR(u"http://127.0.0.1:9/"));
  EXPECT_TRUE(FAILED(hr));
  ASSERT_EQ(host->failures.size(), 1u);
  // The host gets the message, the failure code as a signed decimal and a last field, joined by
  // bars. The code must be the one CreateUserInterface returned.
  EXPECT_EQ(host->failures[0], "Cannot create user interface window|" + std::to_string(static_cast<long>(hr)) + "|0");
  IWebBrowser2* browser = reinterpret_cast<IWebBrowser2*>(1);
  EXPECT_EQ(container->GetWebBrowser(&browser), E_POINTER);
  EXPECT_EQ(browser, nullptr);

  // A module with the messages in its string table reports its own text.
  q9dlg::ResourceModule resources("control");
  resources.AddString(LANG_ENGLISH_US, CBrowserContainer::IDS_CANNOT_CREATE_UI, "No window for the page");
  // This handle is static and so shared by all containers, and it has to be cleared before
  // resources goes out of scope.
  CBrowserContainer::s_hResourceModule = resources.handle();
  // A null address gives the same code as the real one did, so the failure does not depend on the
  // page.
  EXPECT_EQ(container->CreateUserInterface(nullptr), hr);
  // Cleared before the ASSERT below, which could leave the test early and hand a stale handle to
  // the next one.
  CBrowserContainer::s_hResourceModule = nullptr;
  ASSERT_EQ(host->failures.size(), 2u);
  EXPECT_EQ(host->failures[1], "No window for the page|" + std::to_string(static_cast<long>(hr)) + "|0");
}

TEST_F(ContainerTest, BeforeAnyPageAndAfterStop) {
  // Borrowed as a non-null marker without a reference, so nothing leaks when the call overwrites
  // it with null.
  IDispatch* out = disp;
  EXPECT_EQ(container->GetDocument(&out), E_POINTER);
  EXPECT_EQ(out, nullptr);
  out = disp;
  EXPECT_EQ(container->GetBrowserWindow(&out), E_POINTER);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(container->GetWebBrowser(nullptr), E_POINTER);
  Attach();
  EXPECT_EQ(container->Stop(), S_OK);
  // A repeated Stop must succeed, because TearDown calls it once more on the same container.
  EXPECT_EQ(container->Stop(), S_OK);
  // Stop let the host go.
  EXPECT_EQ(CallByName(disp, "OnHostClose", DISPATCH_METHOD, {}), E_POINTER);

  CaptureLog log;
  // The title is still accepted after Stop. Its limit is the one the proxy texts have: 10240
  // characters pass and 10241 do not.
  EXPECT_EQ(container->TitleChange(CComBSTR(Utf8ToWide(std::string(10240, 't').c_str()).c_str())), S_OK);
  EXPECT_EQ(container->TitleChange(CComBSTR(Utf8ToWide(std::string(10241, 't').c_str()).c_str())), E_INVALIDARG);
  EXPECT_TRUE(log.Contains("EXCEPTION caught: CBrowserContainer::TitleChange:EXCEPTION!!!"));
  EXPECT_TRUE(log.Contains("CBrowserContainer::TitleChange"));
}

TEST_F(ContainerTest, ANavigationErrorIsLoggedAndReportedToTheHost) {
  Attach();
  CaptureLog log;
  // As the browser fires it: arguments last first, by reference.
  CComVariant url("http://gw.example.com/missing"), frame, status(LONG{404});
  VARIANT_BOOL cancel = VARIANT_FALSE;
  VARIANT args[5];
  // Each variant is initialized before its type is set, since a plain VARIANT array starts with
  // undefined contents.
  for (auto& a : args) VariantInit(&a);
  args[4].vt = VT_DISPATCH;
  args[3].vt = VT_BYREF | VT_VARIANT;
  // The by-reference arguments only point at the locals above, which keep ownership and must
  // outlive the Invoke call.
  args[3].pvarVal = &url;
  args[2].vt = VT_BYREF | VT_VARIANT;
  args[2].pvarVal = &frame;
  args[1].vt = VT_BYREF | VT_VARIANT;
  args[1].pvarVal = &status;
  args[0].vt = VT_BYREF | VT_BOOL;
  // The browser's cancel flag is passed as a pointer, so a handler that changed it would change
  // the local checked below.
  args[0].pboolVal = &cancel;
  // Five positional arguments and no named ones.
  DISPPARAMS p{args, nullptr, 5, 0};
  // Going through Invoke with the event's id also tests that the id is mapped to NavigateError and
  // that the reversed arguments end up in the right places.
  EXPECT_EQ(disp->Invoke(DISPID_NAVIGATEERROR, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr), S_OK);
  EXPECT_TRUE(log.Contains("Navigation error (url: http://gw.example.com/missing, status: 404)"));
  ASSERT_EQ(host->failures.size(), 1u);
  // The host gets a general text with code 0; the address and the 404 appear only in the log.
  EXPECT_EQ(host->failures[0],
            "An error occurred during loading\nPlease make sure you have Microsoft Internet Explorer at least version 4 "
            "installed and properly configured|0|1");
  // The flag stays false, so the browser carries on with its own handling of the error.
  EXPECT_EQ(cancel, VARIANT_FALSE);
  // With every pointer null the call is refused, but it is logged first, with -1 in place of the
  // status it could not read.
  EXPECT_EQ(container->NavigateError(nullptr, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
  EXPECT_TRUE(log.Contains("status: -1"));
}

}  // namespace

// Opening favourites in the network-access control's stand-in (the installed
// control, update flags 2): creation, the bag keys, the control's events,
// refusals, closing, the operations on an open favourite, the event table
// of the dispatcher and the credentials that only a signed module gets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "favorite_fixture.h"
#include "installer_fixture.h"

namespace {

// Events carry result codes as signed decimals, so the expected text has to be built the same way:
// E_FAIL, 0x80004005, becomes -2147467259.
std::string H(HRESULT hr) { return std::to_string(static_cast<LONG>(hr)); }

TEST_F(FavoriteTest, OpensTheControlWritesTheBagAndRelaysItsEvents) {
  ASSERT_EQ(api_->put_Silent(1), S_OK);
  ASSERT_EQ(api_->put_ClientCertificateHash(Text(u"0A1B2C")), S_OK);
  // Type 2 is what brings ProxySettingsLocation=registry into the bag; the next test does not set
  // it and finds the key missing.
  self_->m_dwProxyType = 2;
  CComPtr<IPropertyBag> bag = Params(u"Corporate network");
  RECT place{10, 20, 310, 220};
  ASSERT_EQ(Open(u"Corporate network", bag, &place), S_OK);
  // The installed control is created at once.
  EXPECT_TRUE(Saw("VOnOpen(VPN,Corporate network)"));
  // This is the last of the five events in the sequence. Comparing the journal before it has come
  // could see a shorter list.
  ASSERT_TRUE(WaitFor("VOnData(1200,600,800,400)"));
  EXPECT_EQ(journal_, (std::vector<std::string>{
                          "VOnOpen(VPN,Corporate network)",
                          "VOnStateChanged(VPN,Corporate network,Connecting)",
                          "VOnConnected(VPN,Corporate network)",
                          "VOnStateChanged(VPN,Corporate network,Connected)",
                          "VOnData(1200,600,800,400)",
                      }));
  EXPECT_EQ(Get(bag, u"BeSilent"), "YES");
  EXPECT_EQ(Get(bag, u"UpdateFlags"), "2");
  EXPECT_EQ(Get(bag, u"ClientCertHash"), "0A1B2C");
  EXPECT_EQ(Get(bag, u"ProxySettingsLocation"), "registry");
  // Using the installed control skips the installation and its key.
  EXPECT_EQ(Get(bag, u"ReportExtendedError"), "<missing>");
  // The control got the same parameters.
  CComVariant loaded = Property(Control(), u"LoadedParams");
  ASSERT_EQ(loaded.vt, VT_BSTR);
  std::string params = WideToUtf8(loaded.bstrVal);
  EXPECT_NE(params.find("zr_name=Corporate network\n"), std::string::npos) << params;
  EXPECT_NE(params.find("BeSilent=YES\n"), std::string::npos) << params;
  EXPECT_NE(params.find("ProxySettingsLocation=registry\n"), std::string::npos) << params;
  // The host window sits where the caller said, in its client coordinates, hidden until shown.
  ASSERT_EQ(self_->m_openFavorites.size(), 1u);
  const auto& host = self_->m_openFavorites[0]->hostPlace();
  EXPECT_EQ(host.parent, caller_);
  EXPECT_EQ(host.rect.left, 10);
  EXPECT_EQ(host.rect.top, 20);
  EXPECT_EQ(host.rect.right, 310);
  EXPECT_EQ(host.rect.bottom, 220);
  EXPECT_FALSE(host.visible);
}

TEST_F(FavoriteTest, ProxyTypeOneLeavesTheProxyLocationOut) {
  CComPtr<IPropertyBag> bag = Params(u"Corporate network");
  ASSERT_EQ(Open(u"Corporate network", bag), S_OK);
  EXPECT_EQ(Get(bag, u"ProxySettingsLocation"), "<missing>");
  EXPECT_EQ(Get(bag, u"BeSilent"), "<missing>");
  EXPECT_EQ(Get(bag, u"ClientCertHash"), "<missing>");
}

TEST_F(FavoriteTest, WithoutAParentTheOwnerWindowHoldsAOnePixelHost) {
  // Neither a parent nor an owner window: no host window can be made.
  EXPECT_EQ(Ex2()->OpenByParam(Text(u"VPN"), Params(u"Nowhere"), nullptr, nullptr), S_OK);
  // The call itself returned S_OK: a failed creation is told through the event, with the code as a
  // decimal, while the log has the same E_FAIL in hexadecimal.
  EXPECT_EQ(journal_.back(),
            "VOnOpenFailed(VPN,Nowhere,Could not initialize required component," + H(E_FAIL) + ")");
  EXPECT_TRUE(Logged("Failed to create control (0x80004005)"));
  ASSERT_EQ(self_->SetWindow(caller_), S_OK);
  // The caller's rectangle counts for nothing when no parent is given. The host gets 0,0,1,1
  // instead of 5,5,50,50.
  RECT ignored{5, 5, 50, 50};
  EXPECT_EQ(Ex2()->OpenByParam(Text(u"VPN"), Params(u"Owned"), nullptr, &ignored), S_OK);
  EXPECT_EQ(journal_.back(), "VOnOpen(VPN,Owned)");
  const auto& host = self_->m_openFavorites.back()->hostPlace();
  EXPECT_EQ(host.parent, caller_);
  EXPECT_EQ(host.rect.left, 0);
  EXPECT_EQ(host.rect.top, 0);
  EXPECT_EQ(host.rect.right, 1);
  EXPECT_EQ(host.rect.bottom, 1);
}

// Two ways of refusing appear here. A bad bag, a bad class, a duplicate or a missing session
// returns S_OK and raises VOnOpenFailed with a text and a code; a null or over-long string
// argument returns E_INVALIDARG and raises nothing.
TEST_F(FavoriteTest, RefusalsAreReportedAsOpenFailed) {
  // No name in the parameters.
  CComPtr<IPropertyBag> nameless = Params(u"x");
  // Despite its name the variant holds the number 3. Written over zr_name, it shows that a name of
  // a non-string type counts as no name, and the event then has nothing between its two commas.
  CComVariant empty;
  empty.vt = VT_I4;
  empty.lVal = 3;
  nameless->Write(u"zr_name", &empty);
  EXPECT_EQ(Ex2()->OpenByParam(Text(u"VPN"), nameless, caller_, nullptr), S_OK);
  EXPECT_EQ(journal_.back(), "VOnOpenFailed(VPN,,Invalid arguments," + H(E_INVALIDARG) + ")");
  EXPECT_EQ(Ex2()->OpenByParam(Text(u"VPN"), nullptr, caller_, nullptr), S_OK);
  EXPECT_EQ(journal_.back(), "VOnOpenFailed(VPN,,Invalid arguments," + H(E_INVALIDARG) + ")");
  EXPECT_TRUE(Logged("Invalid argument arguments"));

  // An unusable class identifier fails the creation; "CLSID:" without braces is taken.
  CComPtr<IPropertyBag> bad = Params(u"Bad");
  Put(bad, u"zr_CLSID_ZRHOST", u"not-a-class");
  EXPECT_EQ(Open(u"Bad", bad), S_OK);
  EXPECT_EQ(journal_.back(), "VOnOpenFailed(VPN,Bad,Internal error," + H(static_cast<HRESULT>(0x800401F3)) + ")");
  EXPECT_TRUE(Logged("Could not get CLSID or CODEBASE (0x800401f3)"));
  CComPtr<IPropertyBag> bare = Params(u"Bare");
  Put(bare, u"zr_CLSID_ZRHOST", u"CLSID:4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A11");
  EXPECT_EQ(Open(u"Bare", bare), S_OK);
  EXPECT_EQ(journal_.back(), "VOnOpen(VPN,Bare)");

  // Already open; the type in another case is another favourite.
  journal_.clear();
  // The same type and name as the favourite opened just above. 0x80071392 is Win32 error 5010,
  // object already exists, wrapped as an HRESULT.
  EXPECT_EQ(Open(u"Bare"), S_OK);
  EXPECT_EQ(journal_.back(), "VOnOpenFailed(VPN,Bare,Already exists," + H(static_cast<HRESULT>(0x80071392)) + ")");
  EXPECT_TRUE(Logged("Favorite (VPN, Bare) is already opened"));
  EXPECT_EQ(Ex2()->OpenByParam(Text(u"vpn"), Params(u"Bare"), caller_, nullptr), S_OK);
  EXPECT_EQ(journal_.back(), "VOnOpen(vpn,Bare)");

  // Without a session: OpenByParam with 1244, the others with 0x800704DC.
  self_->m_bstrSessionId.Empty();
  // 0x800704DC is Win32 error 1244 wrapped as an HRESULT, 0x4DC being 1244, and the three calls
  // below all put that same value in the event.
  EXPECT_EQ(Open(u"Late"), S_OK);
  EXPECT_EQ(journal_.back(), "VOnOpenFailed(VPN,Late,Not logged in," + H(static_cast<HRESULT>(0x800704DC)) + ")");
  EXPECT_EQ(api_->OpenById(Text(u"VPN"), Text(u"Z=0,1")), S_OK);
  EXPECT_EQ(journal_.back(), "VOnOpenFailed(VPN,Z=0,1,Not logged in," + H(static_cast<HRESULT>(0x800704DC)) + ")");
  EXPECT_EQ(api_->OpenByName(Text(u"VPN"), Text(u"Late")), S_OK);
  EXPECT_EQ(journal_.back(), "VOnOpenFailed(VPN,Late,Not logged in," + H(static_cast<HRESULT>(0x800704DC)) + ")");
  // Over-long texts and missing ones are refused without an event.
  std::size_t events = journal_.size();
  // 10241 characters is one over the limit. RelaunchApp is tried with 10240 further down, and
  // there the length passes and the search fails instead, with E_FAIL.
  std::u16string longText(10241, u'a');
  EXPECT_EQ(api_->OpenById(Text(longText), Text(u"x")), E_INVALIDARG);
  EXPECT_EQ(api_->OpenByName(Text(u"VPN"), Text(longText)), E_INVALIDARG);
  EXPECT_EQ(api_->OpenById(nullptr, Text(u"x")), E_INVALIDARG);
  EXPECT_EQ(journal_.size(), events);
}

// Close is a request, not an end: it returns S_OK at once, and the favourite stays open until the
// control has reported Disconnecting and then its end. The test opens the same favourite again
// from inside that last event.
TEST_F(FavoriteTest, ClosingByIdWaitsForTheControlAndAllowsAnotherOpen) {
  ASSERT_EQ(Open(u"Corporate network"), S_OK);
  ASSERT_TRUE(WaitFor("VOnData(1200,600,800,400)"));
  journal_.clear();
  // Names compare exactly: another case is not found.
  EXPECT_EQ(api_->Close(Text(u"VPN"), Text(u"corporate network")), S_OK);
  EXPECT_EQ(journal_.back(), "VOnError(VPN,corporate network,Not found)");
  ASSERT_EQ(api_->put_ReportExtendedError(VARIANT_TRUE), S_OK);
  EXPECT_EQ(api_->Close(Text(u"VPN"), Text(u"Never")), S_OK);
  EXPECT_EQ(journal_.back(), "VOnError2(VPN,Never,Not found,0)");

  journal_.clear();
  EXPECT_EQ(api_->Close(Text(u"VPN"), Text(u"Corporate network")), S_OK);
  // Open until the control reports its end.
  EXPECT_TRUE(journal_.empty());
  EXPECT_FALSE(self_->m_openFavorites[0]->m_bClosed);
  // The caller may open it again from the handler of its end.
  bool reopened = false;
  // The hook finds the event's line already at the end of the journal. The flag keeps the
  // reopening to a single time, as the reopened control raises events that pass through here too.
  sink_.during = [&] {
    if (!reopened && journal_.back() == "VOnDisconnected(VPN,Corporate network)") {
      reopened = true;
      Open(u"Corporate network");
    }
  };
  ASSERT_TRUE(WaitFor("VOnDisconnected(VPN,Corporate network)"));
  // At least three, not exactly three: the reopened control may have begun to report. The size
  // must hold before begin() + 3 is formed.
  ASSERT_GE(journal_.size(), 3u);
  // VOnOpen directly after VOnDisconnected shows that the type and name are free again by the time
  // the handler runs. If they were not, the third line would be an "Already exists" refusal.
  EXPECT_EQ(std::vector<std::string>(journal_.begin(), journal_.begin() + 3),
            (std::vector<std::string>{"VOnStateChanged(VPN,Corporate network,Disconnecting)",
                                      "VOnDisconnected(VPN,Corporate network)", "VOnOpen(VPN,Corporate network)"}));
  EXPECT_TRUE(Logged("Favorite (VPN, Corporate network) closed"));
  // The closed one is dropped before the next operation.
  EXPECT_EQ(api_->GetFavorites(nullptr), E_INVALIDARG);
  // The refused call above still swept the list. The one entry left is the reopened favourite, not
  // the one that ended.
  EXPECT_EQ(self_->m_openFavorites.size(), 1u);
}

TEST_F(FavoriteTest, ClosingTheSessionDisconnectsEveryFavourite) {
  ASSERT_EQ(Open(u"One"), S_OK);
  ASSERT_EQ(Open(u"Two"), S_OK);
  // FALSE starts the disconnection and lets the favourites end through their events; TRUE further
  // down has the list empty by the time it returns.
  self_->CloseAll(FALSE);
  ASSERT_TRUE(WaitFor("VOnDisconnected(VPN,Two)"));
  EXPECT_TRUE(Saw("VOnDisconnected(VPN,One)"));
  self_->CloseAll(TRUE);
  EXPECT_TRUE(self_->m_openFavorites.empty());
}

TEST_F(FavoriteTest, ShowUpdateRelaunchAndBindings) {
  CComPtr<IPropertyBag> bag = Params(u"Apps", {{u"standin_tunnels",
                                                u"10.0.0.1,443,127.0.0.1,8443,a=1&b=two|10.0.0.2,22,127.0.0.2,2222,-"},
                                               {u"standin_appcmd", u"5"}});
  ASSERT_EQ(Open(u"Apps", bag), S_OK);
  auto ex2 = Ex2();
  auto& host = self_->m_openFavorites[0]->hostPlace();
  EXPECT_EQ(ex2->ShowFavWindow(Text(u"VPN"), Text(u"Apps"), TRUE), S_OK);
  EXPECT_TRUE(host.visible);
  EXPECT_EQ(ex2->ShowFavWindow(Text(u"VPN"), Text(u"Apps"), FALSE), S_OK);
  EXPECT_FALSE(host.visible);
  unsigned paints = host.paints;
  EXPECT_EQ(ex2->UpdateFavWindow(Text(u"VPN"), Text(u"Apps")), S_OK);
  EXPECT_EQ(host.paints, paints + 1);
  EXPECT_EQ(ex2->RelaunchApp(Text(u"VPN"), Text(u"Apps")), S_OK);
  EXPECT_EQ(Property(Control(), u"Relaunches").lVal, 1);

  CComPtr<IUnknown> bindings;
  ULONG appCmd = 0;
  ASSERT_EQ(ex2->GetFavoriteInfo(Text(u"VPN"), Text(u"Apps"), &bindings, &appCmd), S_OK);
  ASSERT_TRUE(bindings);
  EXPECT_EQ(appCmd, 5u);
  // A tunnel's index ends its keys: port0 is the local port 8443 of the first tunnel, and an
  // option takes an underscore as well, as in a_0. One count, four keys for each of the two
  // tunnels and two options make eleven entries.
  const std::vector<std::pair<std::u16string, std::string>> expected = {
      {u"zr_PROXIESNUMBER", "2"}, {u"remote_host0", "10.0.0.1"}, {u"host0", "127.0.0.1"},
      {u"remote_port0", "443"},   {u"port0", "8443"},            {u"a_0", "1"},
      {u"b_0", "two"},            {u"remote_host1", "10.0.0.2"}, {u"host1", "127.0.0.2"},
      {u"remote_port1", "22"},    {u"port1", "2222"}};
  for (const auto& [key, value] : expected) EXPECT_EQ(Get(bindings, key), value) << WideToUtf8(key.c_str());
  CComPtr<UPropertyArray> array;
  ASSERT_EQ(bindings->QueryInterface(IID_UPropertyArray, reinterpret_cast<void**>(&array)), S_OK);
  LONG length = 0;
  array->get_Length(&length);
  // The lookups above cannot notice a surplus key; the length can. It also shows that the "-" of
  // the second tunnel added none.
  EXPECT_EQ(length, static_cast<LONG>(expected.size()));
  // Type 3 is VT_I4. A value of that type is logged and passed over: the call above still returned
  // S_OK with both tunnels.
  EXPECT_TRUE(Logged("Unrecognized format of TunnelDetails property (type=3, value=7)"));
  CComPtr<IUnknown> again;
  EXPECT_EQ(ex2->GetFavoriteInfo(Text(u"VPN"), Text(u"Apps"), &again, nullptr), S_OK);

  // The refusals of the four operations.
  EXPECT_EQ(ex2->GetFavoriteInfo(Text(u"VPN"), Text(u"Apps"), nullptr, nullptr), E_INVALIDARG);
  // Here a favourite that is not found comes back as E_FAIL, unlike Close, which returns S_OK and
  // raises an error event. The lower-case name shows that the comparison is exact.
  EXPECT_EQ(ex2->ShowFavWindow(Text(u"VPN"), Text(u"apps"), TRUE), E_FAIL);
  EXPECT_EQ(ex2->UpdateFavWindow(Text(std::u16string(10241, u'x')), Text(u"Apps")), E_INVALIDARG);
  EXPECT_EQ(ex2->RelaunchApp(Text(std::u16string(10240, u'x')), Text(u"Apps")), E_FAIL);
  // Apps is still open, so the refusal below comes from the missing session and not from the
  // search.
  self_->m_bstrSessionId.Empty();
  EXPECT_EQ(ex2->ShowFavWindow(Text(u"VPN"), Text(u"Apps"), TRUE), static_cast<HRESULT>(0x800704DC));
  EXPECT_TRUE(Logged("Failed to show favorite window: session is not opened"));
}

// The dispatcher's table, as the containers call it: arguments arrive last first.
TEST_F(FavoriteTest, EventTableReadsArgumentsFromTheEnd) {
  ASSERT_EQ(api_->put_ReportExtendedError(VARIANT_TRUE), S_OK);
  ASSERT_EQ(self_->SetWindow(caller_), S_OK);
  // SysAllocString gives each text its own BSTR, which the row owns until VariantClear frees it at
  // the end of the loop.
  auto text = [](const char16_t* s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(s);
    return v;
  };
  auto ui4 = [](ULONG n) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = n;
    return v;
  };
  auto i4 = [](LONG n) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = n;
    return v;
  };
  struct Case {
    const char16_t* event;
    std::vector<VARIANT> callOrder;
    std::string expected;  // "" when nothing is raised
  };
  // Event names match in any case. OnData with three arguments gives four zeros, but one argument
  // of the wrong type, i4 in place of ui4, zeroes that field alone. OnError2 and OnOpenFailed need
  // both arguments: with the text alone, even the text is dropped, giving <null> with 0 or E_FAIL.
  // OnReconnecting is called with 9, 2 and raised as 2, 9. An unknown event raises nothing and is
  // no error.
  std::vector<Case> cases = {
      {u"onstatechanged", {text(u"Up")}, "VOnStateChanged(VPN,Fav,Up)"},
      {u"OnStateChanged", {}, "VOnStateChanged(VPN,Fav,<null>)"},
      {u"OnPolicyFallback", {}, "VOnStateChanged(VPN,Fav,OnPolicyFallback)"},
      {u"OnConnected", {}, "VOnConnected(VPN,Fav)"},
      {u"OnData", {ui4(1), ui4(2), ui4(3), ui4(4)}, "VOnData(1,2,3,4)"},
      {u"OnData", {ui4(1), ui4(2), ui4(3)}, "VOnData(0,0,0,0)"},
      {u"OnData", {ui4(1), i4(2), ui4(3), ui4(4)}, "VOnData(1,0,3,4)"},
      {u"OnData2", {text(u"T"), text(u"I"), ui4(5), ui4(6), ui4(7), ui4(8)}, "VOnData2(T,I,5,6,7,8)"},
      {u"OnReconnecting", {ui4(9), ui4(2)}, "VOnReconnecting(VPN,Fav,2,9)"},
      {u"OnStartDownload", {ui4(1000)}, "VOnStartDownload(VPN,Fav,1000)"},
      {u"OnDownloadProgress", {ui4(10)}, "VOnDownloadProgress(VPN,Fav,10)"},
      {u"OnFinishDownload", {}, "VOnFinishDownload(VPN,Fav)"},
      {u"OnOpen", {}, "VOnOpen(VPN,Fav)"},
      {u"OnError2", {text(u"gone")}, "VOnError2(VPN,Fav,<null>,0)"},
      {u"OnError2", {text(u"gone"), ui4(77)}, "VOnError2(VPN,Fav,gone,77)"},
      {u"OnError", {text(u"lost")}, "VOnError2(VPN,Fav,lost,0)"},
      {u"OnOpenFailed", {text(u"no")}, "VOnOpenFailed(VPN,Fav,<null>," + H(E_FAIL) + ")"},
      {u"OnOpenFailed", {text(u"no"), i4(-5)}, "VOnOpenFailed(VPN,Fav,no,-5)"},
      {u"OnDisconnected", {}, "VOnDisconnected(VPN,Fav)"},
      {u"OnSomethingElse", {ui4(1)}, ""},
      {u"OnEnterModalUI", {i4(0)}, ""},
      {u"OnEnterModalUI", {i4(1)}, ""},
  };
  for (auto& c : cases) {
    // The copy is shallow: both vectors point at the same BSTRs, so the loop clears callOrder
    // alone. Clearing lastFirst as well would free each text twice.
    std::vector<VARIANT> lastFirst(c.callOrder.rbegin(), c.callOrder.rend());
    DISPPARAMS params{lastFirst.empty() ? nullptr : lastFirst.data(), nullptr, static_cast<UINT>(lastFirst.size()), 0};
    journal_.clear();
    EXPECT_EQ(self_->DispatchEvent(Text(u"VPN"), Text(u"Fav"), 0, Text(c.event), &params), S_OK);
    if (c.expected.empty())
      EXPECT_TRUE(journal_.empty()) << WideToUtf8(c.event);
    else
      EXPECT_EQ(journal_, std::vector<std::string>{c.expected}) << WideToUtf8(c.event);
    for (auto& v : c.callOrder) VariantClear(&v);
  }
  // The modal mark goes to the owner window: 1 when nothing waits for the user.
  ASSERT_TRUE(q9test::PumpUntil([&] { return modal_.size() == 2; }, 5000));
  // The rows sent 0 and then 1, and the window got 1 and then 0: the argument is inverted on its
  // way. The marks arrive through the message loop, hence the pumping before the comparison.
  EXPECT_EQ(modal_, (std::vector<int>{1, 0}));
  EXPECT_TRUE(Logged("Dispatch event: (VPN, Fav, onstatechanged) state: Up"));
  EXPECT_EQ(self_->DispatchEvent(Text(std::u16string(10241, u'x')), Text(u"Fav"), 0, Text(u"OnOpen"), nullptr),
            E_INVALIDARG);
  EXPECT_TRUE(Logged("Invalid argument value: source type"));
}

// Passwords go only to a control whose module carries the maker's signature.
class CredentialsTest : public FavoriteTest {
 protected:
  // The base goes first, since it provides api_ and self_. Both credentials are stored here,
  // before a test opens its favourite, so that they are at hand when the control is created.
  void SetUp() override {
    FavoriteTest::SetUp();
    CComPtr<UBindSecurityMgrOptions> options;
    ASSERT_EQ(self_->securityManager()->GetUnknown()->QueryInterface(IID_UBindSecurityMgrOptions,
                                                                     reinterpret_cast<void**>(&options)),
              S_OK);
    ASSERT_EQ(options->SetLogonCredentials(Text(u"alice"), Text(u"Pw-alice")), S_OK);
    ASSERT_EQ(api_->SetUserProxyCredentials(Text(u"bob"), Text(u"CORP"), Text(u"Pw-bob")), S_OK);
  }
  // The favourite's parameters with the passwords the stand-in is to expect.
  static CComPtr<IPropertyBag> Expecting() {
    return Params(u"Corporate network", {{u"standin_password", u"Pw-alice"}, {u"standin_proxy_password", u"Pw-bob"}});
  }
};

// The favourite still opens without a signature on the module. The credentials alone are withheld,
// user names included.
TEST_F(CredentialsTest, AnUnsignedControlGetsNoPasswords) {
  ASSERT_EQ(Open(u"Corporate network", Expecting()), S_OK);
  ASSERT_TRUE(Saw("VOnOpen(VPN,Corporate network)"));
  EXPECT_EQ(WideToUtf8(Property(Control(), u"CredentialsUser").bstrVal), "");
  EXPECT_EQ(WideToUtf8(Property(Control(), u"ProxyUser").bstrVal), "");
  EXPECT_EQ(Property(Control(), u"HasPasswords").lVal, 0);
  EXPECT_EQ(Property(Control(), u"PasswordsAsExpected").lVal, 0);
  EXPECT_TRUE(Logged("is not signed by a trusted signer: no credentials handed to it"));
}

TEST_F(CredentialsTest, ASignedControlGetsBothCredentials) {
  auto& env = q9test::InstallerEnv::Get();
  std::string copy = dir_.path() + "/signed/q9nactl.so";
  std::filesystem::create_directories(dir_.path() + "/signed");
  // A copy is signed, so the built module stays without a signature for the tests that need it so.
  // Registering the copy before the open makes the class lead to the signed module.
  std::filesystem::copy_file(Q9_NETACCESS_STANDIN, copy);
  ASSERT_TRUE(q9test::SignDetached(copy, env.maker));
  ASSERT_EQ(q9com::RegisterServer(copy.c_str()), S_OK);
  ASSERT_EQ(Open(u"Corporate network", Expecting()), S_OK);
  ASSERT_TRUE(Saw("VOnOpen(VPN,Corporate network)"));
  EXPECT_EQ(WideToUtf8(Property(Control(), u"CredentialsUser").bstrVal), "alice");
  EXPECT_EQ(WideToUtf8(Property(Control(), u"ProxyUser").bstrVal), "CORP\\bob");
  EXPECT_EQ(Property(Control(), u"HasPasswords").lVal, 2);
  // Each password went with its own user: a swapped or a wrong one matches none.
  EXPECT_EQ(Property(Control(), u"PasswordsAsExpected").lVal, 2);
}

}  // namespace

namespace {

// The container's answers to the control's download: its URL-action policy
// (signed download by update flags and the package's signer, running
// always, anything else never) and the progress it reports as events.
TEST_F(FavoriteTest, UrlActionPolicyAndDownloadProgress) {
  auto& env = q9test::InstallerEnv::Get();
  ASSERT_EQ(Open(u"Corporate network"), S_OK);
  CActiveXControlContainerEx* c = self_->m_openFavorites.at(0);
  // The policy starts at 99, a value no row expects, so an answer that was never written would be
  // noticed.
  auto ask = [&](DWORD action, DWORD* policy) {
    *policy = 99;
    return c->ProcessUrlAction(action, reinterpret_cast<BYTE*>(policy), sizeof *policy, nullptr, 0, 0, 0);
  };
  struct Case {
    LONG flags;
    std::string cacheFile;
    DWORD action;
    HRESULT result;
    DWORD policy;
  };
  // The flags decide before the signer does: with 1 or 2 even the maker's package gives 1, ask,
  // and with 3 or -1 it gives 3, refuse. With flags 0 the signer counts, and the maker and the
  // publisher get 0, allow. S_OK goes with policy 0 and S_FALSE with the other two.
  const std::vector<Case> cases = {
      {0, "", 0x1200, S_OK, 0},                    // running a control: always
      {5, "", 0x1200, S_OK, 0},
      {0, "", 0x1A03, S_FALSE, 3},                 // anything else: never
      {1, "", 0x1001, S_FALSE, 1},                 // signed download: ask with flags 1 or 2
      {2, env.makerCab, 0x1001, S_FALSE, 1},
      {3, env.makerCab, 0x1001, S_FALSE, 3},       // never with other flags
      {-1, env.makerCab, 0x1001, S_FALSE, 3},
      {0, "", 0x1001, S_FALSE, 1},                 // no package yet: ask
      {0, env.makerCab, 0x1001, S_OK, 0},          // the maker's package: allowed
      {0, env.publisherCab, 0x1001, S_OK, 0},
      {0, env.thirdPartyCab, 0x1001, S_FALSE, 3},  // another signer's: refused
      {0, env.unsignedCab, 0x1001, S_FALSE, 3},
  };
  for (const auto& k : cases) {
    ASSERT_EQ(api_->put_UpdateFlags(k.flags), S_OK);
    // Without this the package of the previous row would still decide a row that has none, such as
    // the one marked "no package yet".
    c->m_bstrCacheFile.Empty();
    if (!k.cacheFile.empty()) {
      std::u16string path = Utf8ToWide(k.cacheFile.c_str());
      c->OnProgress(nullptr, 0, 0, 14, path.c_str());  // the cache file's name
    }
    DWORD policy = 0;
    EXPECT_EQ(ask(k.action, &policy), k.result) << k.flags << " " << k.cacheFile << " " << k.action;
    EXPECT_EQ(policy, k.policy) << k.flags << " " << k.cacheFile << " " << k.action;
  }

  journal_.clear();
  // Code 4 opens the download with the total of 4096, 5 reports the 1024 bytes so far, and 6 ends
  // it without a number. The fourth call, code 2, raises nothing.
  c->OnProgress(nullptr, 0, 4096, 4, nullptr);
  c->OnProgress(nullptr, 1024, 4096, 5, nullptr);
  c->OnProgress(nullptr, 4096, 4096, 6, nullptr);
  c->OnProgress(nullptr, 0, 0, 2, nullptr);
  EXPECT_EQ(journal_, (std::vector<std::string>{"VOnStartDownload(VPN,Corporate network,4096)",
                                                 "VOnDownloadProgress(VPN,Corporate network,1024)",
                                                 "VOnFinishDownload(VPN,Corporate network)"}));
}

}  // namespace

namespace {

// An updater that does not start the request fails the creation with its
// code, and leaves the mark of the request that runs.
TEST_F(FavoriteTest, AnUpdaterThatDoesNotStartFailsWithItsCode) {
  // A server that takes connections and never answers: the first request waits.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The zeroed port lets the system choose a free one, and getsockname reads it back for the
  // codebase. Listening without accepting is enough: the system completes the connection, and the
  // updater then waits for a TLS answer that does not come.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::string port = std::to_string(ntohs(sa.sin_port));

  ASSERT_EQ(api_->put_UpdateFlags(0), S_OK);
  ASSERT_EQ(self_->EnsureWindow(), S_OK);
  CActiveXControlContainerEx* container = nullptr;
  ASSERT_EQ(CActiveXControlContainerEx::Create(&container), S_OK);
  CComPtr<IUnknown> hold;
  // Attach takes the pointer over without adding a reference. The raw container pointer is relied
  // on for as long as hold lives, to the end of the test.
  hold.Attach(container->GetUnknown());
  std::u16string codebase = Utf8ToWide(("https://127.0.0.1:" + port + "/nactl.cab#version=9,0,0,1").c_str());
  CComPtr<IPropertyBag> bag = Params(u"Busy", {{u"zr_CODEBASE_ZRHOST", codebase}});
  RECT place{0, 0, 1, 1};
  auto create = [&] {
    return container->CreateControl(self_, self_->securityManager()->GetUnknown(), Text(u"VPN"), Text(u"Busy"),
                                    self_->m_bstrBaseUrl, caller_, &place, bag, self_->window(), 1);
  };
  // S_OK together with m_bInstalling means begun, not finished. The second call uses the same
  // container and bag and so meets this installation.
  EXPECT_EQ(create(), S_OK);
  EXPECT_TRUE(container->m_bInstalling);
  EXPECT_EQ(Get(bag, u"ReportExtendedError"), "YES");
  // HRESULT_FROM_WIN32(32) is 0x80070020. The updater's code 32 reaches the caller wrapped, while
  // the log shows it bare. The mark checked afterwards belongs to the first request, which is
  // still waiting.
  EXPECT_EQ(create(), HRESULT_FROM_WIN32(32));
  EXPECT_TRUE(Logged("Control installation failed with code: 32"));
  EXPECT_TRUE(container->m_bInstalling);
  // The close stops the waiting request.
  container->Disconnect();
  EXPECT_TRUE(container->m_bCloseRequested);
  ::close(fd);
}

}  // namespace

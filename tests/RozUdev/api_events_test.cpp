// The API library as the client program meets it: registered, created by
// ProgID through the object layer, asked for its interfaces, and heard through
// every kind of event sink. Events are raised through the library's test hook.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "PropertyBag.h"
#include "event_sink.h"
#include "RozUdev.h"
#include "com/runtime.h"
#include "temp_dir.h"
#include "zrSmartUpdateEx.h"
#include "com/guid.h"
#include "win/codepage.h"

namespace {

using q9apitest::S;
using q9apitest::Show;
using q9apitest::Sink;

// Ten connection points. The reference count of 11 expected further down depends on this number,
// so a new entry changes it too.
const IID* const kPoints[] = {&DIID__IZadEzorirEventsEx,           &IID_IZadEzorirEventsEx,
                              &IID_IZadEzorirLoginCallback,        &IID_IZadEzorirReconnectCallback,
                              &IID_IZadEzorirErrorCallback,        &IID_IZadEzorirStatisticsCallback,
                              &IID_IZadEzorirCheckSessionCallback, &IID_IZadEzorirGetSessionInfoCallback,
                              &IID_IZadEzorirOAuthCompleteCallback, &IID_IZadEzorirBeforeNavigateURLCallback};

// Holds one API object created through COM, together with the sinks connected to it. Everything
// the sinks hear goes into one shared journal, so the order between different sinks can be checked
// as well.
class ApiTest : public ::testing::Test {
 protected:
  // The order matters: the registry root must point into the temporary folder before the library
  // registers itself, and the ProgID can be resolved only after that.
  void SetUp() override {
    ::setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1);
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
    ASSERT_EQ(q9com::RegisterServer(Q9QNAPI_LIBRARY), S_OK) << q9com::LastLoadError();
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(u"RozUdev.ZadEzorirEx", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_ZadEzorirEx);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object_)),
              S_OK);
    // RTLD_NOLOAD gives a handle only if the library is already in the process. The test hook thus
    // comes from the very copy that made the object, not from a second one with its own state. The
    // handle counts as a reference and is closed in TearDown.
    library_ = ::dlopen(Q9QNAPI_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library_, nullptr);
    raise_ = reinterpret_cast<DllRaiseEventForTestFn>(::dlsym(library_, "DllRaiseEventForTest"));
    ASSERT_NE(raise_, nullptr);
    ASSERT_EQ(object_.QueryInterface(&container_), S_OK);
  }
  // Connections are undone first, because they refer to sinks owned by this fixture. The object
  // goes before dlclose, since the code of its Release lives in the library.
  void TearDown() override {
    for (auto& [point, cookie] : advised_) point->Unadvise(cookie);
    for (auto& [point, cookie] : advised_) point->Release();
    container_.Release();
    object_.Release();
    if (library_) ::dlclose(library_);
    ::unsetenv("Q9_REGISTRY_ROOT");
    ::unsetenv("TMPDIR");
  }
  // On success the reference to the connection point passes to advised_, and TearDown gives it
  // back. On failure it is released at once, nothing is recorded and the cookie stays 0. A caller
  // that expects a failure passes hr to see the code.
  DWORD Advise(const IID& iid, IUnknown* sink, HRESULT* hr = nullptr) {
    IConnectionPoint* point = nullptr;
    EXPECT_EQ(container_->FindConnectionPoint(iid, &point), S_OK);
    DWORD cookie = 0;
    HRESULT r = point->Advise(sink, &cookie);
    if (hr) *hr = r;
    if (SUCCEEDED(r)) advised_.emplace_back(point, cookie);
    else point->Release();
    return cookie;
  }
  void AdviseAll(Sink& sink) {
    // The cast picks one of the sink's interface bases, as IUnknown would otherwise be ambiguous.
    // The connection point asks the sink for the interface it needs by itself.
    for (const IID* iid : kPoints) Advise(*iid, static_cast<IDispatch*>(&sink));
  }
  // A sink that lives until the connections are undone.
  Sink& NewSink(const std::string& tag = "") { return sinks_.emplace_back(&journal_, tag); }
  // The VARIANTs in plain are bare copies that share strings and objects with args. args is held
  // by value and outlives the call, so it alone frees them; clearing plain as well would free them
  // twice.
  HRESULT Raise(DISPID id, std::vector<CComVariant> args) {
    std::vector<VARIANT> plain(args.begin(), args.end());
    return raise_(object_, id, plain.data(), static_cast<UINT>(plain.size()));
  }

  q9test::TempDir dir_;
  CComPtr<IUnknown> object_;
  CComPtr<IConnectionPointContainer> container_;
  // In the order of the Advise calls that succeeded; one test relies on that when it takes entry 0
  // as its first connection.
  std::vector<std::pair<IConnectionPoint*, DWORD>> advised_;
  void* library_ = nullptr;
  DllRaiseEventForTestFn raise_ = nullptr;
  std::vector<std::string> journal_;
  // A list, because the connections and the tests keep the address of a sink while more are added;
  // a vector would move them. It stands behind journal_, to which each sink points, and so is
  // destroyed before it.
  std::list<Sink> sinks_;
};

// Makes a string argument, which the journal shows with type 8 (VT_BSTR).
CComVariant T(const char* s) { return CComVariant(s); }
// Makes a signed 32-bit argument, type 3 (VT_I4), whatever type the event finally declares for it.
CComVariant L(LONG n) { return CComVariant(n); }

// The component table names the API library by the class the library
// registers: the client checks the installed component under that text.
TEST_F(ApiTest, TheComponentTablesApiRecordNamesTheClassTheLibraryRegisters) {
  const ComponentTableRow* api = nullptr;
  // The first row of group 1 counts; later rows of the same group are passed over.
  for (const ComponentTableRow& row : g_ComponentTable)
    if (!api && row.nGroupId == 1) api = &row;
  ASSERT_NE(api, nullptr);
  ASSERT_NE(api->szClsid, nullptr);
  CLSID registered;
  ASSERT_EQ(CLSIDFromProgID(u"RozUdev.ZadEzorirEx", &registered), S_OK);
  // Compared as text, not as a GUID, so the table must use exactly the spelling that GuidToString
  // gives.
  EXPECT_EQ(api->szClsid, q9com::GuidToString(registered));
  EXPECT_STREQ(api->szFile, "q9qnapi.dll");
}

TEST_F(ApiTest, EveryInterfaceOfTheObjectAnswersAcrossModules) {
  // Each entry is asked for on its own. Since interfaces derive from one another, an ID left out
  // of the object's answers would not show up in calls through the most derived interface.
  const IID* chain[] = {&IID_IZadEzorirEx, &IID_IZadEzorirExWithWebLogin, &IID_IZadEzorirExConnectionSettings,
                        &IID_IZadEzorirExConnectionSettingsEx, &IID_IZadEzorirExConnectionSettingsEx2,
                        &IID_IZadEzorirExConnectionSettingsEx3, &IID_IZadEzorirExConnectionSettingsEx4,
                        &IID_IZadEzorirExConnectionSettingsEx5, &IID_IZadEzorirExWithOAuthLogin,
                        &IID_IZadEzorirEx2, &IID_IZadEzorirCfgManager, &IID_IZadEzorirCfgManagerEx,
                        &IID_IZadEzorirCfgManagerEx2, &IID_IZadEzorirLoginEx, &IID_IZadEzorirLoginEx2,
                        &IID_IZadEzorirExSession, &IID_IDispatch, &IID_IConnectionPointContainer};
  CComPtr<IZadEzorirExWithOAuthLogin> top;
  ASSERT_EQ(object_.QueryInterface(&top), S_OK);
  for (const IID* iid : chain) {
    CComPtr<IUnknown> p;
    ASSERT_EQ(object_->QueryInterface(*iid, reinterpret_cast<void**>(&p)), S_OK) << q9com::GuidToString(*iid);
    // COM's identity rule: whichever interface one starts from, asking for IUnknown must give the
    // same pointer. A caller can compare two objects only that way.
    CComPtr<IUnknown> identity;
    p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    EXPECT_EQ(identity.get(), object_.get());
  }
  // One vtable serves the chain: calls through the top interface land in the library.
  CComBSTR subtype;
  ASSERT_EQ(top->get_ClientSubtype(&subtype), S_OK);
  EXPECT_EQ(WideToUtf8(subtype), "api");
  LONG ssl = 0;
  ASSERT_EQ(top->get_SSLEnabled(&ssl), S_OK);
  EXPECT_EQ(ssl, 1);
  EXPECT_EQ(top->WriteLog(CComBSTR(std::u16string(10241, u'x').c_str())), E_INVALIDARG);

  // An interface the object raises no events for has no connection point, and the container says
  // so with its own code, not with E_NOINTERFACE.
  CComPtr<IConnectionPoint> none;
  EXPECT_EQ(container_->FindConnectionPoint(IID_IPropertyNotifySink, &none), CONNECT_E_NOCONNECTION);

  // The library logs under its own module name in the shared log.
  std::ifstream in(dir_ / "logterminal.txt");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(",ROZUDEV, "), std::string::npos);
  EXPECT_NE(text.str().find("ActiveX control location: \""), std::string::npos);
}

// The journal writes a dispatch call as D, the event's number and type:value for each argument. A
// vtable call shows the method's name and plain values, since the types are fixed there.
struct EventCase {
  DISPID id;
  std::vector<CComVariant> args;
  std::string dispatch;  // what the dispatch sink gets
  std::string vtable;    // what the vtable or callback sink gets
};

TEST_F(ApiTest, EachEventReachesTheDispatchSinkThenItsVtableSink) {
  Sink& sink = NewSink();
  AdviseAll(sink);
  // The bag travels as an IDispatch pointer inside a VARIANT, which takes a reference of its own.
  // The one from creation can therefore be released right away, and the bag lives as long as
  // bagArg and its copies.
  CPropertyBag2Ex* bag = nullptr;
  ASSERT_EQ(CreatePropertyBag2Ex(&bag), S_OK);
  CComVariant one(LONG{1});
  bag->CPropertyBag::Write(u"k", &one);
  CComVariant bagArg(static_cast<IDispatch*>(static_cast<UPropertyArray*>(bag)));
  static_cast<IPropertyBag*>(bag)->Release();

  // All numbers are passed in as type 3, and the library converts them to the type each event
  // declares. In event 9, -1 becomes 19:4294967295 (VT_UI4) for the dispatch sink, while the
  // vtable sink still shows -1. In event 24, -2147467259 becomes 4294967296 - 2147467259 =
  // 2147500037.
  const EventCase cases[] = {
      {1, {T("https://gw/webtop")}, "D1(8:https://gw/webtop)", "VOnOpenSession(https://gw/webtop)"},
      {2, {T("Cannot connect"), L(-2147024809)}, "D2(8:Cannot connect,3:-2147024809)",
       "VOnOpenSessionFailed(Cannot connect,-2147024809)"},
      {3, {T("VPN"), L(1), bagArg}, "D3(8:VPN,3:1,9:obj)", "VOnGetFavorites(VPN,1,bag1)"},
      {4, {T("VPN"), T("e"), L(-5)}, "D4(8:VPN,8:e,3:-5)", "VOnGetFavoritesFailed(VPN,e,-5)"},
      {5, {T("VPN"), T("n"), bagArg, bagArg}, "D5(8:VPN,8:n,9:obj,9:obj)", "VOnGetFavoriteParams(VPN,n,bag,obj)"},
      {6, {T("VPN"), T("n"), T("e"), L(-6)}, "D6(8:VPN,8:n,8:e,3:-6)", "VOnGetFavoriteParamsFailed(VPN,n,e,-6)"},
      {7, {T("VPN"), T("7")}, "D7(8:VPN,8:7)", "VOnOpen(VPN,7)"},
      {8, {T("VPN"), T("8"), T("e"), L(-8)}, "D8(8:VPN,8:8,8:e,3:-8)", "VOnOpenFailed(VPN,8,e,-8)"},
      {9, {T("VPN"), T("9"), L(-1)}, "D9(8:VPN,8:9,19:4294967295)", "VOnStartDownload(VPN,9,-1)"},
      {10, {T("VPN"), T("10"), L(512)}, "D10(8:VPN,8:10,19:512)", "VOnDownloadProgress(VPN,10,512)"},
      {11, {T("VPN"), T("11")}, "D11(8:VPN,8:11)", "VOnFinishDownload(VPN,11)"},
      {12, {T("VPN"), T("12"), T("up")}, "D12(8:VPN,8:12,8:up)", "VOnStateChanged(VPN,12,up)"},
      {13, {T("VPN"), T("13"), T("w")}, "D13(8:VPN,8:13,8:w)", "VOnWarning(VPN,13,w)"},
      {14, {T("VPN"), T("14"), T("x")}, "D14(8:VPN,8:14,8:x)", "VOnError(VPN,14,x)"},
      {15, {}, "D15()", "VOnCloseSession()"},
      {16, {T("e"), L(-16)}, "D16(8:e,3:-16)", "VOnCloseSessionFailed(e,-16)"},
      {17, {T("ZADEZORIR"), T("17")}, "D17(8:ZADEZORIR,8:17)", "VOnConnected(ZADEZORIR,17)"},
      {18, {T("ZADEZORIR"), T("18")}, "D18(8:ZADEZORIR,8:18)", "VOnDisconnected(ZADEZORIR,18)"},
      {19, {L(1), L(2), L(3), L(-4)}, "D19(19:1,19:2,19:3,19:4294967292)", "VOnData(1,2,3,-4)"},
      {20, {L(600)}, "D20(19:600)", "VOnCheckSessionComplete(600)"},
      {21, {L(601)}, "D21(19:601)", "VOnResetSessionTimeoutComplete(601)"},
      {22, {T("user"), T("pw"), T(""), L(0)}, "D22(8:user,8:pw,8:,11:0)", "VOnCredentialsAvailable(user,pw,,0)"},
      {23, {T("VPN"), T("23"), L(1), L(2)}, "D23(8:VPN,8:23,19:1,19:2)", "VOnReconnecting(VPN,23,1,2)"},
      {24, {T("VPN"), T("24"), T("x"), L(-2147467259)}, "D24(8:VPN,8:24,8:x,19:2147500037)",
       "VOnError2(VPN,24,x,-2147467259)"},
      {25, {T("TERMINAL"), T("25"), L(1), L(2), L(3), L(4)}, "D25(8:TERMINAL,8:25,19:1,19:2,19:3,19:4)",
       "VOnData2(TERMINAL,25,1,2,3,4)"},
      {26, {T("dead"), L(-2147467259)}, "D26(8:dead,3:-2147467259)", "VOnCheckSessionFailed(dead,-2147467259)"},
      {27, {T(""), L(0), bagArg}, "D27(8:,3:0,9:obj)", "VOnGetSessionInfoComplete(,0,obj)"},
      {28, {L(-2147023673)}, "D28(3:-2147023673)", "VOnOAuthCompleteCallback(-2147023673)"},
      {29, {T("https://gw/next")}, "D29(8:https://gw/next)", "VOnBeforeNavigateURLCallback(https://gw/next)"},
  };
  for (const EventCase& c : cases) {
    journal_.clear();
    EXPECT_EQ(Raise(c.id, c.args), S_FALSE) << "the vtable sink's answer, event " << c.id;
    // The same sink hangs on all ten points, yet exactly two entries may appear: the dispatch call
    // first, then one call on the interface the event belongs to.
    EXPECT_EQ(journal_, (std::vector<std::string>{c.dispatch, c.vtable})) << "event " << c.id;
  }
  // 30 is one past the last event in the table.
  EXPECT_EQ(Raise(30, {}), DISP_E_MEMBERNOTFOUND);
  // The ten entries of kPoints and the one reference the sink has without them make 11; a count
  // above that would be a leak from raising the events.
  EXPECT_EQ(sink.refs, 11u) << "one reference per connection point";
}

// The dispatch sink gets the event in both halves, but its answer does not count: the raiser's
// result comes from the vtable or callback sinks, and with none of them it is E_FAIL.
TEST_F(ApiTest, WithoutAVtableSinkTheRaiserHearsEFail) {
  Sink& dispatchOnly = NewSink();
  Advise(DIID__IZadEzorirEventsEx, static_cast<IDispatch*>(&dispatchOnly));
  EXPECT_EQ(Raise(DISPID_OnOpenSession, {T("u")}), E_FAIL);
  EXPECT_EQ(journal_, std::vector<std::string>{"D1(8:u)"});
  // Callback events never reach the vtable event interface.
  Sink& vtableOnly = NewSink("v");
  // The dispatch sink from above is still connected. It has no tag, so an entry starting with "v"
  // would mean that the event went to the wrong interface.
  Advise(IID_IZadEzorirEventsEx, static_cast<IZadEzorirEventsEx*>(&vtableOnly));
  journal_.clear();
  EXPECT_EQ(Raise(DISPID_OnCredentialsAvailable, {T("u"), T("p"), T("o"), L(2)}), E_FAIL);
  EXPECT_EQ(journal_, std::vector<std::string>{"D22(8:u,8:p,8:o,11:-1)"}) << "flag 2 is VARIANT_TRUE";
}

TEST_F(ApiTest, SinksAreCalledInSlotOrderAndMayLeaveDuringAnEvent) {
  Sink &first = NewSink("1"), &second = NewSink("2"), &lacking = NewSink("x");
  // Two different answers show which one is handed back. The first is a failure, so the test also
  // proves that a failing sink does not keep the next from being called.
  first.answer = E_UNEXPECTED;
  second.answer = S_OK;
  DWORD c1 = Advise(IID_IZadEzorirEventsEx, static_cast<IZadEzorirEventsEx*>(&first));
  Advise(IID_IZadEzorirEventsEx, static_cast<IZadEzorirEventsEx*>(&second));
  EXPECT_EQ(Raise(DISPID_OnCloseSession, {}), S_OK) << "the last sink's answer";
  EXPECT_EQ(journal_, (std::vector<std::string>{"1VOnCloseSession()", "2VOnCloseSession()"}));

  // Entry 0 is the connection of the first sink, the one that cookie c1 belongs to.
  IConnectionPoint* point = advised_[0].first;
  // The sink undoes its own connection from inside the event. The round under way must still reach
  // the second sink, and only the next round goes without the first.
  first.during = [&] {
    point->Unadvise(c1);
    first.during = nullptr;
  };
  journal_.clear();
  Raise(DISPID_OnCloseSession, {});
  EXPECT_EQ(journal_, (std::vector<std::string>{"1VOnCloseSession()", "2VOnCloseSession()"}));
  journal_.clear();
  Raise(DISPID_OnCloseSession, {});
  EXPECT_EQ(journal_, std::vector<std::string>{"2VOnCloseSession()"});
  // This connection is already undone, so its entry leaves the list before TearDown would undo it
  // a second time. The reference the entry held is given back by hand.
  advised_.erase(advised_.begin());
  point->Release();

  // The sink now refuses the vtable interface. The point must turn it down when connecting instead
  // of failing later, when an event is raised.
  lacking.vtable = false;
  HRESULT hr = S_OK;
  Advise(IID_IZadEzorirEventsEx, static_cast<IDispatch*>(&lacking), &hr);
  EXPECT_EQ(hr, CONNECT_E_CANNOTCONNECT);
  // The failed Advise added no entry, so entry 0 is now the second sink's. Neither 0 nor 3 is the
  // cookie of a live connection there.
  EXPECT_EQ(advised_[0].first->Unadvise(0), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(advised_[0].first->Unadvise(3), CONNECT_E_NOCONNECTION);
}

// A plain Windows error becomes an HRESULT: 1223 is 0x4C7, with 0x80070000 in front it is
// 0x800704C7, or -2147023673 as a signed number.
TEST_F(ApiTest, FailureEventsCarryHResultsNotWindowsErrorNumbers) {
  NewSink();
  AdviseAll(sinks_.back());
  const std::pair<DISPID, std::vector<CComVariant>> failures[] = {
      {DISPID_OnOpenSessionFailed, {T("e"), L(1223)}},
      {DISPID_OnGetFavoritesFailed, {T("VPN"), T("e"), L(1223)}},
      {DISPID_OnGetFavoriteParamsFailed, {T("VPN"), T("n"), T("e"), L(1223)}},
      {DISPID_OnOpenFailed, {T("VPN"), T("1"), T("e"), L(1223)}},
      {DISPID_OnCloseSessionFailed, {T("e"), L(1223)}},
      {DISPID_OnCheckSessionFailed, {T("e"), L(1223)}},
  };
  for (const auto& [id, args] : failures) {
    journal_.clear();
    Raise(id, args);
    ASSERT_EQ(journal_.size(), 2u);
    // The comma in front and the bracket behind pin the code down as the last argument, still of
    // the signed type 3.
    EXPECT_NE(journal_[0].find(",3:-2147023673)"), std::string::npos) << journal_[0];
    EXPECT_NE(journal_[1].find(",-2147023673)"), std::string::npos) << journal_[1];
  }
  journal_.clear();
  // E_ACCESSDENIED is 0x80070005 and already an HRESULT, so it must not be wrapped again.
  Raise(DISPID_OnOpenSessionFailed, {T("e"), L(static_cast<LONG>(E_ACCESSDENIED))});
  EXPECT_EQ(journal_[1], "VOnOpenSessionFailed(e,-2147024891)") << "an HRESULT stays as it is";
}

// Number 0 makes the hook go through the library's choice between two error events. The same four
// arguments give event 14, which drops the code, or event 24, which carries it as unsigned:
// 4294967296 - 2147024891 = 2147942405.
TEST_F(ApiTest, FireErrorChoosesTheExtendedEventWhenAskedFor) {
  Sink& sink = NewSink();
  AdviseAll(sink);
  EXPECT_EQ(Raise(0, {T("VPN"), T("1"), T("broken"), L(-2147024891)}), S_FALSE);
  EXPECT_EQ(journal_, (std::vector<std::string>{"D14(8:VPN,8:1,8:broken)", "VOnError(VPN,1,broken)"}));
  CComPtr<IZadEzorirExConnectionSettingsEx2> settings;
  ASSERT_EQ(object_.QueryInterface(&settings), S_OK);
  // Set through another interface of the same object, and it takes effect with the next error,
  // without connecting the sinks again.
  ASSERT_EQ(settings->put_ReportExtendedError(VARIANT_TRUE), S_OK);
  journal_.clear();
  EXPECT_EQ(Raise(0, {T("VPN"), T("1"), T("broken"), L(-2147024891)}), S_FALSE);
  EXPECT_EQ(journal_, (std::vector<std::string>{"D24(8:VPN,8:1,8:broken,19:2147942405)",
                                                "VOnError2(VPN,1,broken,-2147024891)"}));
}

// The library may answer S_OK only when its last object is gone. An object of a second class is
// made here, so the count has to cover both classes.
TEST_F(ApiTest, TheLibraryStaysWhileItsObjectsLive) {
  auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(library_, "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);
  EXPECT_EQ(canUnload(), S_FALSE);
  CComPtr<IPropertyBagX> bag;
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(u"RozUdev.PropertyBagX", &clsid), S_OK);
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyBagX, reinterpret_cast<void**>(&bag)),
            S_OK);
  ASSERT_EQ(bag->Add(CComBSTR(u"UserName"), CComVariant(u"alice")), S_OK);
  CComPtr<IPropertyBag> read;
  ASSERT_EQ(bag.QueryInterface(&read), S_OK);
  CComVariant v;
  // Stored as "UserName" and read as "username": the bag looks names up without regard to case.
  ASSERT_EQ(read->Read(u"username", &v, nullptr), S_OK);
  EXPECT_EQ(WideToUtf8(v.bstrVal), "alice");
  // Each pointer holds its object on its own, so all four must go before the last question;
  // container_ is a second reference to the same object as object_. TearDown finds the two members
  // empty and has nothing more to release.
  read.Release();
  bag.Release();
  container_.Release();
  object_.Release();
  EXPECT_EQ(canUnload(), S_OK);
}

}  // namespace

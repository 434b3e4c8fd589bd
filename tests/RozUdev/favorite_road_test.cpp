// The whole road of a network-access favourite against the simulated gateway
// over TLS: logon, the list, opening by name (the parameters, the signed
// package downloaded from the codebase, verified and installed by the
// component updater, the control created in its window), the control's
// events and bindings, closing the favourite, closing the session; a close
// during the installation, and a package that cannot be fetched.
#include <filesystem>
#include <sstream>

#include "ActiveXControlContainer.h"
#include "base64.h"
#include "installer_fixture.h"
#include "logon_fixture.h"
#include "m_registry.h"
#include "probe_run.h"
#include "zrSmartUpdateEx.h"

namespace {

namespace fs = std::filesystem;
using q9logontest::LogonTest;
using q9logontest::PumpFor;
using q9logontest::PumpUntil;

// The braces matter: the same text serves as the favourite's class, as the clsid in the .inf and,
// unchanged, as a key name under CLSID in the registry.
constexpr const char* kClsid = "{4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A11}";

// The stand-in's package, made once: its module with the maker's detached
// signature and the .inf, in a cabinet the maker signed.
struct NetAccessPackage {
  // A function-local static: the first caller builds and signs the package, later tests reuse it,
  // and the temporary directory lasts until the process ends.
  static NetAccessPackage& Get() {
    static NetAccessPackage p;
    return p;
  }
  q9test::TempDir tmp;
  std::string cab;

 private:
  // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
  // constructor. The steps depend on each other: SignDetached leaves q9nactl.so.p7s beside the
  // module, and the cabinet can take it in only after that.
  NetAccessPackage() {
    auto& pki = q9test::InstallerEnv::Get();
    std::string src = tmp.path() + "/src";
    fs::create_directories(src);
    fs::copy_file(Q9_NETACCESS_STANDIN, src + "/q9nactl.so");
    EXPECT_TRUE(q9test::SignDetached(src + "/q9nactl.so", pki.maker));
    // The .inf lists the module and its signature file as parts found in this same cabinet.
    // FileVersion 1,0,0,1 agrees with the #version at the end of Codebase().
    q9test::WriteFile(src + "/nactl.inf",
                      "[version]\nsignature=\"$CHICAGO$\"\nAdvancedINF=2.0\n[Add.Code]\n"
                      "q9nactl.so=q9nactl.so\nq9nactl.so.p7s=q9nactl.so.p7s\n"
                      "[q9nactl.so]\nfile-win32-x86=thiscab\nclsid=" + std::string(kClsid) +
                          "\nFileVersion=1,0,0,1\n[q9nactl.so.p7s]\nfile-win32-x86=thiscab\n");
    std::string plain = tmp.path() + "/plain.cab";
    EXPECT_TRUE(q9test::MakeCabinet(plain, src, {"nactl.inf", "q9nactl.so", "q9nactl.so.p7s"}));
    cab = tmp.path() + "/nactl.cab";
    EXPECT_TRUE(q9test::SignCabinet(plain, cab, pki.maker, "-n 'Network access'"));
  }
};

class FavoriteRoad : public LogonTest {
 protected:
  // A static of the same name hides the one in the base, so that one has to be called here by
  // hand.
  static void SetUpTestSuite() {
    NetAccessPackage::Get();  // its certificate stores first: the gateway's CA comes after
    LogonTest::SetUpTestSuite();
  }
  void SetUp() override {
    LogonTest::SetUp();
    self_->adapters = 1;
    // Where the updater puts downloaded controls, and no installer service to wait for.
    std::string dpf = dir_.path() + "/dpf", pipes = dir_.path() + "/pipes";
    fs::create_directories(dpf);
    fs::create_directories(pipes);
    const char* settings = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    // The length given with a REG_SZ value includes the closing zero, hence the + 1. Both registry
    // places name the same folder.
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, settings, "ActiveXCache", REG_SZ, dpf.c_str(),
                    static_cast<DWORD>(dpf.size() + 1));
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, (std::string(settings) + "\\ActiveX Cache").c_str(), "0", REG_SZ,
                    dpf.c_str(), static_cast<DWORD>(dpf.size() + 1));
    AddRegistryStringValueA(HKEY_LOCAL_MACHINE, kRemoteAccessKey, "InstallerPipeFolder", pipes.c_str());
    // A static of the class, so the two seconds hold for later tests of this process too, but not
    // for the separate process the probe test starts.
    USmartUpdateEx::s_nExternalServiceWaitMs = 2000;
    ASSERT_EQ(api_->put_Silent(1), S_OK);
    CComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(api_.QueryInterface(&container), S_OK);
    CComPtr<IConnectionPoint> point;
    // The point is looked up by the statistics interface, but the sink is passed as its
    // IZadEzorirEventsEx base, which the cast selects. The cookie is stored with its point because
    // Unadvise needs both.
    ASSERT_EQ(container->FindConnectionPoint(IID_IZadEzorirStatisticsCallback, &point), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IZadEzorirEventsEx*>(&sink_), &cookie), S_OK);
    advised_.emplace_back(point, cookie);
  }

  // The gateway's network-access favourite naming the stand-in at this codebase.
  void Serve(const std::string& codebase, const std::string& packageRoute = "") {
    // The raw strings are cut inside JSON quotes, so codebase goes in unescaped and must hold no
    // quote or backslash.
    std::string gateway = R"({"gateway": {"older": true, "favorites": {"VPN": [{"name": "Corporate network",
        "params": "Z=0,1", "attributes": {"type": "VPN", "name": "Corporate network"},
        "parameters": {"zr_name": "Corporate network", "zr_CLSID_ZRHOST": ")" +
                          std::string(kClsid) + R"(", "zr_CODEBASE_ZRHOST": ")" + codebase +
                          R"(", "standin_tunnels": "10.1.0.1,443,127.0.0.1,10443,app=mail"}}]}}})";
    gw_->configure(gateway);
    if (!packageRoute.empty()) gw_->configure(packageRoute);
  }
  // The extra text is pasted right after the closing quote of the body, so it has to begin with a
  // comma, as the delay_ms of 3000 does further down. Left empty, the route has just the package.
  std::string PackageRoute(const std::string& extra = "") {
    return R"({"routes": {"GET /public/download/nactl.cab": [{"body_b64": ")" +
           q9test::Base64(q9test::Slurp(NetAccessPackage::Get().cab)) + "\"" + extra + "}]}}";
  }
  // The leading marker gives way to the gateway's own address before the download: the tests count
  // the request there under /public/download/nactl.cab. The part after # is not in that path.
  static std::string Codebase() { return "_value_of_root_url_/public/download/nactl.cab#version=1,0,0,1"; }
  bool Saw(const std::string& line) const { return std::find(journal_.begin(), journal_.end(), line) != journal_.end(); }
  bool WaitFor(const std::string& line, int ms = 60000) { return PumpUntil([&] { return Saw(line); }, ms); }
  std::size_t Requests(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : gw_->recorded())
      if (r.path == path) ++n;
    return n;
  }
};

TEST_F(FavoriteRoad, LogonListOpenInstallCloseAndCloseTheSession) {
  Serve(Codebase(), PackageRoute());
  ASSERT_TRUE(Opened());
  journal_.clear();
  ASSERT_EQ(api_->GetFavorites(CComBSTR(u"VPN")), S_OK);
  // The list's event is the first in the journal, which is why the comparison below starts at
  // begin() + 1.
  ASSERT_TRUE(WaitFor("VOnGetFavorites(VPN,0,bag1)"));

  ASSERT_EQ(api_->OpenByName(CComBSTR(u"VPN"), CComBSTR(u"Corporate network")), S_OK);
  ASSERT_TRUE(WaitFor("VOnConnected(VPN,Corporate network)")) << ::testing::PrintToString(journal_);
  EXPECT_EQ(std::vector<std::string>(journal_.begin() + 1, journal_.begin() + 4),
            (std::vector<std::string>{"VOnOpen(VPN,Corporate network)",
                                      "VOnStateChanged(VPN,Corporate network,Connecting)",
                                      "VOnConnected(VPN,Corporate network)"}));
  // The package came from the codebase once, and the control is installed and registered.
  EXPECT_EQ(Requests("/public/download/nactl.cab"), 1u);
  std::string module = SGetRegistryAsString(
      HKEY_CLASSES_ROOT, (std::string("CLSID\\") + kClsid + "\\InprocServer32").c_str(), nullptr, "").GetString();
  // SetUp named /dpf as the updater's folder. Finding the module there, through the class in the
  // registry, shows both that it was unpacked and that it was registered from that place.
  EXPECT_EQ(module, dir_.path() + "/dpf/q9nactl.so");
  ASSERT_EQ(self_->m_openFavorites.size(), 1u);
  CComPtr<IDispatch> control;
  self_->m_openFavorites[0]->hostedControl()->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&control));
  ASSERT_TRUE(control);
  DISPID id = 0;
  LPOLESTR name[] = {const_cast<LPOLESTR>(u"LoadedParams")};
  ASSERT_EQ(control->GetIDsOfNames(IID_NULL, name, 1, 0, &id), S_OK);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  CComVariant loaded;
  ASSERT_EQ(control->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &loaded, nullptr, nullptr), S_OK);
  std::string params = WideToUtf8(loaded.bstrVal);
  // ReportExtendedError=YES marks the way through the updater; opening the control that is already
  // installed leaves that key out.
  for (const char* line : {"ReportExtendedError=YES\n", "BeSilent=YES\n", "zr_name=Corporate network\n"})
    EXPECT_NE(params.find(line), std::string::npos) << line << " in\n" << params;

  // Its tunnels, as the client reads them.
  CComPtr<IZadEzorirEx2> ex2;
  ASSERT_EQ(api_.QueryInterface(&ex2), S_OK);
  CComPtr<IUnknown> bindings;
  ASSERT_EQ(ex2->GetFavoriteInfo(CComBSTR(u"VPN"), CComBSTR(u"Corporate network"), &bindings, nullptr), S_OK);
  CComPtr<IPropertyBag> bag;
  ASSERT_EQ(bindings->QueryInterface(IID_IPropertyBag, reinterpret_cast<void**>(&bag)), S_OK);
  CComVariant local;
  ASSERT_EQ(bag->Read(u"port0", &local, nullptr), S_OK);
  // The port is a number in the bag and so read through lVal. 10443 is the fourth field of the
  // tunnel served, and its app=mail becomes app_0.
  EXPECT_EQ(local.lVal, 10443);
  CComVariant app;
  ASSERT_EQ(bag->Read(u"app_0", &app, nullptr), S_OK);
  EXPECT_EQ(WideToUtf8(app.bstrVal), "mail");

  journal_.clear();
  ASSERT_EQ(api_->Close(CComBSTR(u"VPN"), CComBSTR(u"Corporate network")), S_OK);
  ASSERT_TRUE(WaitFor("VOnDisconnected(VPN,Corporate network)"));
  journal_.clear();
  ASSERT_EQ(api_->CloseSession(), S_OK);
  ASSERT_TRUE(WaitFor("VOnCloseSession()"));
  EXPECT_TRUE(self_->m_openFavorites.empty());
}

TEST_F(FavoriteRoad, ACloseDuringTheInstallationCreatesNothing) {
  // The package trickles in slowly: the close comes while it downloads.
  Serve(Codebase(), PackageRoute(", \"delay_ms\": 3000"));
  ASSERT_TRUE(Opened());
  journal_.clear();
  CaptureLog log;
  ASSERT_EQ(api_->OpenByName(CComBSTR(u"VPN"), CComBSTR(u"Corporate network")), S_OK);
  // The favourite is in the list while its control does not exist yet, so Close can find it by
  // name during the download. The entry may come after OpenByName has returned, hence the pumping.
  ASSERT_TRUE(PumpUntil([&] { return !self_->m_openFavorites.empty(); }));
  EXPECT_TRUE(self_->m_openFavorites[0]->m_bInstalling);
  ASSERT_EQ(api_->Close(CComBSTR(u"VPN"), CComBSTR(u"Corporate network")), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return log.Contains("Close Requested"); }));
  // An event that comes late would otherwise be missed: the journal has to stay empty, with
  // neither VOnOpen nor VOnOpenFailed nor VOnDisconnected for this favourite.
  PumpFor(300);
  EXPECT_TRUE(journal_.empty()) << ::testing::PrintToString(journal_);
  EXPECT_FALSE(log.Contains("Failed to create control"));
  // Dropped before the next operation; nothing was registered.
  EXPECT_EQ(api_->GetFavorites(nullptr), E_INVALIDARG);
  EXPECT_TRUE(self_->m_openFavorites.empty());
}

TEST_F(FavoriteRoad, APackageThatCannotBeFetchedFailsWithTheConnectionsCode) {
  // A port where nobody listens: the updater's download cannot connect.
  Serve("https://127.0.0.1:9/public/download/nactl.cab#version=1,0,0,1");
  ASSERT_TRUE(Opened());
  journal_.clear();
  ASSERT_EQ(api_->OpenByName(CComBSTR(u"VPN"), CComBSTR(u"Corporate network")), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return !journal_.empty(); }, 60000));
  // A single event: the failure comes without a VOnOpen before it. Its code 0x80072EFD is error
  // 12029, cannot connect, and is printed as -2147012867.
  ASSERT_EQ(journal_.size(), 1u);
  EXPECT_EQ(journal_[0].rfind("VOnOpenFailed(VPN,Corporate network,Could not initialize required component,", 0), 0u)
      << journal_[0];
  // The connection's error of the internet layer, as an HRESULT.
  EXPECT_EQ(journal_[0], "VOnOpenFailed(VPN,Corporate network,Could not initialize required component," +
                             std::to_string(static_cast<LONG>(0x80072EFD)) + ")");
}

}  // namespace

namespace {

// q9probe logon --open: the same road from the command line, in another process.
TEST_F(FavoriteRoad, ProbeOpensTheFavouriteAndClosesItAndTheSession) {
  Serve(Codebase(), PackageRoute());
  int rc = -1;
  // The probe is another process and shares nothing set in this one's memory. These variables give
  // it the registry root, the gateway's CA and the certificate stores instead.
  const std::string env = "Q9_REGISTRY_ROOT=" + dir_.path() + " TMPDIR=" + dir_.path() + " XDG_DATA_HOME=" +
                          dir_.path() + " SSL_CERT_FILE=" + gw_->caFile() + " Q9_CERTSTORE_ROOT=" +
                          q9test::InstallerEnv::Get().stores;
  EXPECT_EQ(q9test::RunProbe({"com", "register", Q9QNAPI_LIBRARY}, &rc, env), "0\n");
  const std::string port = std::to_string(Port());
  std::string out = q9test::RunProbe({"logon", "localhost", port, "alice", "secret", "--open", "VPN",
                                      "Corporate network", "--close"},
                                     &rc, env);
  // The bindings come once it is connected; the control's further reports may come before them.
  std::string events, bindings;
  std::istringstream lines(out);
  // The conditional picks which string the line is added to. Each group keeps its own order, so
  // the events can be compared exactly wherever the bindings fall among them.
  for (std::string line; std::getline(lines, line);) (line.rfind("binding ", 0) == 0 ? bindings : events) += line + "\n";
  EXPECT_EQ(events, "OnOpenSession https://localhost:" + port + "/vdesk/index.php3\n"
                    "OnOpen VPN Corporate network\n"
                    "OnStateChanged VPN Corporate network Connecting\n"
                    "OnConnected VPN Corporate network\n"
                    "OnStateChanged VPN Corporate network Connected\n"
                    "OnData 1200 600 800 400\n"
                    "OnStateChanged VPN Corporate network Disconnecting\n"
                    "OnDisconnected VPN Corporate network\n"
                    "OnCloseSession\n");
  EXPECT_EQ(bindings, "binding zr_PROXIESNUMBER=1\n"
                      "binding remote_host0=10.1.0.1\n"
                      "binding host0=127.0.0.1\n"
                      "binding remote_port0=443\n"
                      "binding port0=10443\n"
                      "binding app_0=mail\n");
  // Splitting lost the order between the two groups, so it is checked on the raw output. The
  // comparisons above already require both texts to be present.
  EXPECT_LT(out.find("OnConnected"), out.find("binding "));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Requests("/public/download/nactl.cab"), 1u);
}

}  // namespace

// The connection start against the API library's session object (the real
// library, registered in private settings), the simulated gateway and, in
// locked mode, the firewall service's stand-in: the dynamic profile's file in
// the profile folder, its merge into the server list, redirects, the firewall
// requests in order, the failures that end the check, and a trusted setup
// profile replaced while the client runs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ConnectServer.h"
#include "DRClient.h"
#include "PolicyDownloader.h"
#include "StandaloneProfile.h"
#include "UrlZone.h"
#include "api_object.h"
#include "connect_host.h"
#include "capture_log.h"
#include "com/ccombstr.h"
#include "com/runtime.h"
#include "firewall_requests.h"
#include "firewall_standin.h"
#include "free_port.h"
#include "gateway_suite.h"
#include "registry/registry.h"
#include "service_table.h"
#include "temp_dir.h"
#include "win/event.h"
#include "wininet/wininet.h"

namespace {

using Lines = std::vector<std::string>;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The downloader, noting the dynamic profile's file as the download's end is reported.
class WatchedDownloader : public CSPolicyDownloader {
 public:
  using CSPolicyDownloader::CSPolicyDownloader;
  LONG OnProgress(LONG status, LONG a, LONG b) override {
    if (status == -1) seenAtEnd = ReadFile(m_strDynamicProfilePath.GetString());
    return CSPolicyDownloader::OnProgress(status, a, b);
  }
  std::string seenAtEnd;
};

class ConnectServerTest : public q9gw::GatewaySuite {
 protected:
  void SetUp() override {
    q9clienttest::SetPrivateFolders(dir_.path());
    gw_->reset();
    ASSERT_NO_FATAL_FAILURE(q9clienttest::CreateApiObject(api_));
    profile_.Init(nullptr, false);
    profile_.LoadSettings();
    host_.profile = &profile_;
    host_.api = api_;
    downloader_.m_tickCount = [] { return DWORD{70000}; };
    server_ = "localhost:" + std::to_string(gw_->httpsPort());
  }
  void TearDown() override {
    if (standin_) standin_->Stop();
    q9scm::SetBackend(nullptr);
    q9clienttest::ReleaseApiAndFolders(api_);
  }
  std::string DynamicFile() const { return dir_ / "cfg/Halbrook/VPN/dynamic4464.q9c"; }
  std::string Head() const {
    return profile_.m_serverList.empty() ? "" : profile_.m_serverList.front().m_strServer.GetString();
  }

  // Locked mode with the firewall service's stand-in; names resolve from a table.
  q9test::FirewallServiceStandin& LockWithFirewall() {
    std::string folder = dir_ / "rpc";
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "RpcEndpointFolder", REG_SZ,
                    folder.c_str(), static_cast<DWORD>(folder.size() + 1));
    services_ = std::make_shared<q9test::ServiceTable>();
    services_->Add(kFirewallServiceName, {});
    q9scm::SetBackend(services_);
    standin_ = std::make_unique<q9test::FirewallServiceStandin>();
    EXPECT_EQ(standin_->Start(kFirewallServiceEndpoint), 0);
    std::map<std::string, std::vector<CString>> names{{"localhost", {"127.0.0.1", "::1"}},
                                                      {Q9_ACTIVE_WEB_PROBE_HOST, {"192.0.2.7"}}};
    firewall_ = std::make_unique<UFirewallRequests>(
        std::make_shared<DRClient>(), [this](DWORD ms) { sleeps_.push_back(ms); },
        [names](const CString& host, std::vector<CString>& out) {
          auto it = names.find(host.GetString());
          if (it == names.end()) return false;
          out = it->second;
          return true;
        });
    host_.firewall = firewall_.get();
    profile_.m_bLockedMode = true;
    profile_.m_iDisconnectedTrafficOption = 2;
    return *standin_;
  }

  q9test::TempDir dir_;
  CComPtr<IZadEzorirEx> api_;
  CStandaloneProfile profile_;
  ConnectHost host_;
  WatchedDownloader downloader_{[this]() -> IUnknown* { return api_; }};
  CConnectServer connect_{host_, downloader_};
  std::string server_;
  std::shared_ptr<q9test::ServiceTable> services_;
  std::unique_ptr<q9test::FirewallServiceStandin> standin_;
  std::unique_ptr<UFirewallRequests> firewall_;
  std::vector<DWORD> sleeps_;
  CaptureLog log_;
};

TEST_F(ConnectServerTest, TheDynamicProfileAppearsInTheProfileFolderIsMergedAndRemoved) {
  ASSERT_EQ(connect_.ConnectServer(nullptr, server_.c_str(), false), 0) << log_.Text();
  // The gateway's document was in the profile folder when the download ended, and is gone now.
  EXPECT_NE(downloader_.seenAtEnd.find("<ADDRESS>" + server_ + "</ADDRESS>"), std::string::npos)
      << downloader_.seenAtEnd;
  EXPECT_FALSE(std::filesystem::exists(DynamicFile()));
  EXPECT_TRUE(log_.Contains("Dynamic file= " + DynamicFile()));
  EXPECT_EQ(gw_->recorded().at(0).target, "/pre/config.php?version=2.0");
  // The server heads the merged list and is current; the gateway's settings are taken.
  EXPECT_EQ(Head(), server_);
  EXPECT_STREQ(host_.current.m_strServer, server_.c_str());
  EXPECT_STREQ(host_.current.m_strServerInUse, server_.c_str());
  EXPECT_STREQ(host_.current.m_strAlias, "Simulated gateway");
  EXPECT_EQ(profile_.m_dnsSuffixes, std::vector<CString>{"corp.example.test"});
  EXPECT_EQ(host_.applied, 1);
  EXPECT_FALSE(log_.Contains("server was redirected"));
  // The merged list is in the user's document: a new reading finds it.
  profile_.LoadSettings();
  EXPECT_EQ(Head(), server_);
  EXPECT_STREQ(profile_.m_serverList.front().m_strAlias, "Simulated gateway");
  // Outside locked mode no firewall request is made.
  EXPECT_FALSE(log_.Contains("Invalid pointer"));
}

TEST_F(ConnectServerTest, ARedirectKeepsTheTypedAddressAndUsesTheAnsweringServerWithItsScheme) {
  // Plain HTTP both ways: the answering server's scheme stays with it.
  const std::string typed = "http://localhost:" + std::to_string(gw_->httpPort());
  const std::string answering = "http://127.0.0.1:" + std::to_string(gw_->httpPort());
  gw_->configure(R"({"routes": {"GET /pre/config.php": [{"redirect": ")" + answering +
                 R"(/moved/pre/config.php?version=2.0"}],
      "GET /moved/pre/config.php": [{"body": "<PROFILE VERSION=\"2.0\"><SERVERS><SITEM><ADDRESS>)" + answering +
                 R"(</ADDRESS></SITEM></SERVERS></PROFILE>"}]}})");
  ASSERT_EQ(connect_.ConnectServer(nullptr, typed.c_str(), false), 0) << log_.Text();
  const std::string inUse = answering + "/";
  EXPECT_STREQ(connect_.GetPolicyServerURL(), inUse.c_str());
  EXPECT_TRUE(log_.Contains("server was redirected (" + typed + ", " + inUse + ")")) << log_.Text();
  EXPECT_EQ(Head(), typed);
  EXPECT_STREQ(profile_.m_serverList.front().m_strServerInUse, inUse.c_str());
  EXPECT_STREQ(host_.current.m_strServerInUse, inUse.c_str());
  EXPECT_FALSE(std::filesystem::exists(DynamicFile()));
}

TEST_F(ConnectServerTest, LockedModeBlocksAllowsTheServerAndProbeThenSendsTheLocationAfterTheMerge) {
  auto& service = LockWithFirewall();
  // The first address is refused once: a retry after a second's wait.
  service.Script("AllowTrafficToHost", {1, 0x20000000});
  std::vector<std::string> callsAtDownload;
  gw_->configure(R"({"routes": {"GET /pre/config.php": [{"body": "<PROFILE VERSION=\"2.0\"><SERVERS><SITEM><ADDRESS>)" +
                 server_ + R"(</ADDRESS></SITEM></SERVERS><LOCATIONS><CORPORATE><DNSSUFFIX>corp.test</DNSSUFFIX>)"
                 R"(<DNSSUFFIX>lab.corp.test</DNSSUFFIX></CORPORATE></LOCATIONS></PROFILE>"}]}})");
  ULastInfo listed;
  listed.SetServer(server_.c_str());
  profile_.m_serverList.push_front(listed);
  ASSERT_EQ(connect_.ConnectServer(nullptr, server_.c_str(), false), 0) << log_.Text();
  EXPECT_EQ(service.Calls(),
            (Lines{"Connect", "BlockInternetTraffic", "AllowTrafficToHost 127.0.0.1", "AllowTrafficToHost 127.0.0.1",
                   "AllowTrafficToHost ::1", "AllowTrafficToHost 192.0.2.7", "SetDisconnectedVPNTrafficOption 2",
                   "SetDNSSuffixes corp.test,lab.corp.test"}));
  EXPECT_EQ(sleeps_, std::vector<DWORD>{1000});
  EXPECT_EQ(Head(), server_);
}

TEST_F(ConnectServerTest, AnEmptyServerFailsWithoutARequest) {
  EXPECT_EQ(connect_.ConnectServer(nullptr, "", false), CConnectServer::kInvalidServer);
  EXPECT_TRUE(log_.Contains("Invalid parameter - empty server"));
  EXPECT_TRUE(gw_->recorded().empty());
  EXPECT_TRUE(profile_.m_serverList.empty());
}

struct Failure {
  const char* name;
  const char* answer;  // the gateway's answer; null: nothing listens at the server
  int expected;
  const char* line;  // null: the download failed (the session object logs why)
};

class ConnectServerFailure : public ConnectServerTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(ConnectServerFailure, LeavesTheListAndTheCurrentServerAndNoFile) {
  const Failure& f = GetParam();
  ULastInfo other;
  other.SetServer("gw.other.test");
  profile_.m_serverList.push_front(other);
  host_.current = other;
  std::string server = server_;
  if (f.answer)
    gw_->configure(std::string(R"({"routes": {"GET /pre/config.php": [)") + f.answer + "]}}");
  else
    server = "localhost:" + std::to_string(q9test::FreePort());
  EXPECT_EQ(connect_.ConnectServer(nullptr, server.c_str(), false), f.expected) << log_.Text();
  if (f.line) {
    EXPECT_TRUE(log_.Contains(f.line)) << log_.Text();
  }
  EXPECT_FALSE(log_.Contains("Dynamic file="));
  ASSERT_EQ(profile_.m_serverList.size(), 1u);
  EXPECT_EQ(Head(), "gw.other.test");
  EXPECT_STREQ(host_.current.m_strServer, "gw.other.test");
  EXPECT_FALSE(std::filesystem::exists(DynamicFile()));
  EXPECT_EQ(host_.applied, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectServerFailure,
    ::testing::Values(
        // A gateway whose answer is no profile: the merge fails and says so.
        Failure{"NotAProfile", R"({"body": "<html><body>Maintenance</body>"})", CConnectServer::kMergeFailed,
                "Failed to merge the dynamic profile"},
        // No document: the download fails.
        Failure{"NotFound", R"({"status": 404, "body": "no such page"})", static_cast<int>(0x80020009), nullptr},
        Failure{"Refused", nullptr, static_cast<int>(0x80072EFD), nullptr}),
    [](const ::testing::TestParamInfo<Failure>& info) { return info.param.name; });

TEST_F(ConnectServerTest, ProbeOnlyChangesNeitherTheProfileNorTheList) {
  EXPECT_EQ(connect_.ConnectServer(nullptr, server_.c_str(), true), 1) << log_.Text();
  EXPECT_TRUE(profile_.m_serverList.empty());
  EXPECT_STREQ(host_.current.m_strServer, "");
  EXPECT_EQ(host_.applied, 0);
  // The picker that probed deletes the file.
  EXPECT_TRUE(std::filesystem::exists(DynamicFile()));
}

TEST_F(ConnectServerTest, EachDownloadNamesItsFileFromTheTickCountAndDeletesThePreviousOne) {
  ASSERT_EQ(connect_.ConnectServer(nullptr, server_.c_str(), true), 1) << log_.Text();
  ASSERT_TRUE(std::filesystem::exists(DynamicFile()));
  downloader_.m_tickCount = [] { return DWORD{70001}; };
  ASSERT_EQ(connect_.ConnectServer(nullptr, server_.c_str(), true), 1) << log_.Text();
  EXPECT_FALSE(std::filesystem::exists(DynamicFile()));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "cfg/Halbrook/VPN/dynamic4465.q9c"));
}

TEST_F(ConnectServerTest, TheTrustedFlagFollowsTheAnsweringServer) {
  ASSERT_TRUE(addToTrustedSite("https://127.0.0.1"));
  ASSERT_EQ(connect_.ConnectServer(nullptr, server_.c_str(), true), 1) << log_.Text();
  EXPECT_FALSE(downloader_.m_bTrusted);
  const std::string answering = "https://127.0.0.1:" + std::to_string(gw_->httpsPort());
  gw_->configure(R"({"routes": {"GET /pre/config.php": [{"redirect": ")" + answering +
                 R"(/moved/pre/config.php?version=2.0"}], "GET /moved/pre/config.php": [{"body": "<PROFILE/>"}]}})");
  ASSERT_EQ(connect_.ConnectServer(nullptr, server_.c_str(), true), 1) << log_.Text();
  EXPECT_TRUE(downloader_.m_bTrusted);
}

// A machine whose setup profile marks its servers trusted.
class ConnectServerTrustedSetup : public ConnectServerTest {
 protected:
  void SetUp() override {
    WriteSetup("start.example.test");
    ConnectServerTest::SetUp();
  }
  void WriteSetup(const std::string& server) {
    const std::string setup = dir_ / "etc/Halbrook/Halvern Client/config.q9c";
    std::filesystem::create_directories(std::filesystem::path(setup).parent_path());
    std::filesystem::remove(setup);
    std::ofstream(setup) << "<PROFILE><SERVERS TRUSTED=\"YES\"><SITEM><ADDRESS>" << server
                         << "</ADDRESS></SITEM></SERVERS></PROFILE>";
  }
};

TEST_F(ConnectServerTrustedSetup, ASetupProfileReplacedSinceTheStartReachesTheTrustedSitesAtTheNextConnection) {
  // The start handled the setup file it found.
  ASSERT_TRUE(profile_.AddServerListToTrustedSites());
  ASSERT_TRUE(isURLInZone("https://start.example.test/", q9zone::URLZONE_TRUSTED));
  // The installation replaces it while the client runs.
  WriteSetup("new.example.test:8443/portal");
  // A connection start that gets no configuration goes no further.
  gw_->configure(R"({"routes": {"GET /pre/config.php": [{"status": 404, "body": "no such page"}]}})");
  EXPECT_NE(connect_.ConnectServer(nullptr, server_.c_str(), false), 0);
  EXPECT_FALSE(isURLInZone("https://new.example.test:8443/", q9zone::URLZONE_TRUSTED));
  gw_->configure(R"({"replace": true, "routes": {}})");
  // The next one's merge is followed by the new file's servers, the path dropped.
  ASSERT_EQ(connect_.ConnectServer(nullptr, server_.c_str(), false), 0) << log_.Text();
  EXPECT_TRUE(log_.Contains("Added \"https://new.example.test:8443\" to Trusted Sites")) << log_.Text();
  EXPECT_TRUE(isURLInZone("https://new.example.test:8443/portal/logon", q9zone::URLZONE_TRUSTED));
  // Handled once: another connection start examines nothing again.
  ASSERT_EQ(connect_.ConnectServer(nullptr, server_.c_str(), false), 0) << log_.Text();
  EXPECT_EQ(log_.Count("Re-examining server profile"), 2) << log_.Text();
}

// The downloader's callbacks and names without a download.
class PolicyDownloaderTest : public ::testing::Test {
 protected:
  CSPolicyDownloader downloader_{[]() -> IUnknown* { return nullptr; }};
};

TEST_F(PolicyDownloaderTest, AReportedServerGivesItsHostAndPortWithTheAskedPath) {
  struct Case {
    const char16_t* name;
    const char* before;
    const char* after;
  } cases[] = {
      {u"b.test:8443", "gw.test/p", "b.test:8443/p"},
      {u"b.test", "gw.test/p", "b.test/p"},
      {u"b.test:443", "https://gw.test:8443/p", "b.test/p"},
      // A name with a scheme keeps it.
      {u"http://b.test:8080/moved", "http://gw.test/p", "http://b.test:8080/p"},
      {u"https://b.test/x", "gw.test/p", "https://b.test/p"},
  };
  for (const auto& c : cases) {
    downloader_.m_bStop = 0;
    downloader_.m_strServer = c.before;
    CComBSTR name(c.name);
    EXPECT_EQ(downloader_.OnServerResolved(name), 1);
    EXPECT_STREQ(downloader_.m_strServer, c.after) << c.before;
  }
  // A name that is no server address leaves the server.
  downloader_.m_strServer = "https://b.test/p";
  CComBSTR bad(u"gopher://b.test/");
  EXPECT_EQ(downloader_.OnServerResolved(bad), 1);
  EXPECT_STREQ(downloader_.m_strServer, "https://b.test/p");
  // A null name empties the reported name and leaves the server.
  EXPECT_EQ(downloader_.OnServerResolved(nullptr), 1);
  EXPECT_STREQ(downloader_.m_strResolvedServer, "");
  EXPECT_STREQ(downloader_.m_strServer, "https://b.test/p");
}

TEST_F(PolicyDownloaderTest, CallbacksAfterTheEndChangeNothing) {
  HANDLE answer = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_hPolicyAnswerEvent = answer;
  EXPECT_EQ(downloader_.OnProgress(5, 0, 0), 0);
  EXPECT_EQ(WaitForSingleObject(answer, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(downloader_.OnProgress(-1, 0, 0), 0);
  EXPECT_EQ(WaitForSingleObject(answer, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(downloader_.OnProgress(-1, 0, 0), 1);
  downloader_.m_strServer = "gw.test";
  CComBSTR name(u"other.test");
  EXPECT_EQ(downloader_.OnServerResolved(name), 1);
  EXPECT_STREQ(downloader_.m_strServer, "gw.test");
  g_hPolicyAnswerEvent = nullptr;
  CloseHandle(answer);
  // Outside a load call a stop makes no call.
  EXPECT_EQ(downloader_.StopDownload(), 0);
}

TEST_F(PolicyDownloaderTest, WithoutTheUsersDataFolderNoLoadStarts) {
  q9test::TempDir dir;
  ::setenv("XDG_CONFIG_HOME", (dir / "absent").c_str(), 1);
  HANDLE failure = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_hPolicyFailureEvent = failure;
  EXPECT_EQ(downloader_.DoLoad(nullptr), -1);
  EXPECT_EQ(WaitForSingleObject(failure, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_STREQ(downloader_.m_strDynamicProfilePath, "");
  EXPECT_TRUE(downloader_.m_bStop);
  g_hPolicyFailureEvent = nullptr;
  CloseHandle(failure);
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace

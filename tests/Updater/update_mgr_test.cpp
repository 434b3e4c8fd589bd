// The component update manager: the update sequence's lines and keyed values,
// and whole runs of the wait dialog under the scripted backend, installing the
// installer tests' signed control from the simulated gateway through the real
// updater core (and the installer service's stand-in where a restart of the
// machine is wanted).
#include "UpdateMgr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base64.h"
#include "capture_log.h"
#include "dlg/backend.h"
#include "gateway_process.h"
#include "installer_fixture.h"
#include "installer_service.h"
#include "m_registry.h"
#include "msg/window.h"
#include "urlzone.h"

namespace fs = std::filesystem;

namespace {

TEST(UpdateSequence, GetLineSplitsAtNewlinesAndBackslashN) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {" /URL:a#1 /ID:x \\n /URL:b#2 /ID:y", {" /URL:a#1 /ID:x ", " /URL:b#2 /ID:y"}},
      {"one\ntwo\n", {"one", "two"}},          // no empty last line
      {"one\n\ntwo", {"one", "", "two"}},      // an empty line between two is a line
      {"a\\tb\\\\c\\nd", {"a\\tb\\\\c", "d"}},  // another backslash stays; "\\n" ends at its backslash
      {"", {}},
      {"\n", {""}},
      {"x\\", {"x\\"}},
      {"\\n\\n", {"", ""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    CString line;
    for (int i = 0; UpdateMgr::GetLine(c.text, i, line); ++i) got.emplace_back(line.GetString());
    EXPECT_EQ(got, c.lines) << c.text;
    EXPECT_FALSE(UpdateMgr::GetLine(c.text, -1, line)) << c.text;
  }
}

TEST(UpdateSequence, KeysInAnyOrderEachValueRunsToTheNextKey) {
  struct Case {
    const char* line;
    const char* id;
    const char* url;
  };
  const std::vector<Case> cases = {
      {" /URL:https://gw/a.cab#1,0,0,1 /ID:{A} ", "{A}", "https://gw/a.cab#1,0,0,1"},
      {"/ID:{A}  /URL:https://gw/a.cab#1,0,0,1", "{A}", "https://gw/a.cab#1,0,0,1"},
      {"/REM:note /URL:u#1 /TASKID:7 /ID:{A}", "{A}", "u#1"},
      {"/URL:u#1 /REM:note /ID:{A} /TASKID:7", "{A}", "u#1"},
      {"junk in front /ID:i", "i", ""},
      {"/URL:u /URL:v", "", "u /URL:v"},  // a second occurrence is part of the value in front of it
      {"/ID:", "", ""},
      {"/url:lower-case keys are no keys", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    CString id, url;
    UpdateMgr::SplitLine(c.line, id, url);
    EXPECT_STREQ(id, c.id) << c.line;
    EXPECT_STREQ(url, c.url) << c.line;
  }
}

TEST(UpdateSequence, ClassIdentifierPrefixIsRewrittenOnlyWhenWrittenExactly) {
  EXPECT_STREQ(UpdateMgr::RewriteIdentifier("clsid:0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9"),
               "{0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9}");
  EXPECT_STREQ(UpdateMgr::RewriteIdentifier("CLSID:ab-cd"), "{AB-CD}");
  for (const char* same : {"Clsid:ab-cd", "cLSID:ab", "{0b1c2d3e-4f50}", "service:Q9CredMgrSrv", " clsid:ab", ""})
    EXPECT_STREQ(UpdateMgr::RewriteIdentifier(same), same);
}

// ---- whole runs -------------------------------------------------------------------------

class AllowAll : public IInternetSecurityManager {
 public:
  HRESULT ProcessUrlAction(const char16_t*, DWORD, BYTE* policy, DWORD, DWORD) override {
    DWORD p = URLPOLICY_ALLOW;
    std::memcpy(policy, &p, sizeof p);
    return S_OK;
  }
};

// A signed package of the test control, made once.
struct Package {
  static Package& Get() {
    static Package p;
    return p;
  }
  q9test::TempDir tmp;
  std::string cab;

 private:
  Package() {
    auto& pki = q9test::InstallerEnv::Get();
    std::string src = tmp.path() + "/src";
    fs::create_directories(src);
    fs::copy_file(Q9_TEST_CONTROL_V1, src + "/q9testctl.so");
    q9test::WriteFile(src + "/ctl.inf", "[version]\nsignature=\"$CHICAGO$\"\nAdvancedINF=2.0\n[Add.Code]\n"
                                        "q9testctl.so=q9testctl.so\n[q9testctl.so]\nfile-win32-x86=thiscab\nclsid=" +
                                            std::string(kTestControl) + "\nFileVersion=1,0,0,1\n");
    std::string plain = tmp.path() + "/plain.cab";
    EXPECT_TRUE(q9test::MakeCabinet(plain, src, {"ctl.inf", "q9testctl.so"}));
    cab = tmp.path() + "/ctl.cab";
    EXPECT_TRUE(q9test::SignCabinet(plain, cab, pki.maker, "-n 'Q9 Component'"));
  }
};

// What the user saw while the dialog ran.
struct Seen {
  std::set<std::string> texts;
  std::vector<int> positions;  // the bar's position after each pass, when it changed
  bool visible = false;
  bool ended = false;
};

class UpdateMgrRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Package::Get();
    gw_ = new q9gw::GatewayProcess(600);
  }
  static void TearDownTestSuite() {
    delete gw_;
    gw_ = nullptr;
  }
  void SetUp() override {
    env_ = std::make_unique<q9test::PrivateEnvironment>();
    ::setenv("SSL_CERT_FILE", gw_->caFile().c_str(), 1);
    gw_->reset();
    SetInternetSecurityManagerFactory([] { return std::make_unique<AllowAll>(); });
    AddRegistryStringValueA(HKEY_LOCAL_MACHINE, kRemoteAccessKey, "InstallerPipeFolder", env_->pipes.c_str());
    USmartUpdateEx::s_nExternalServiceWaitMs = 5000;
    mgr_ = std::make_unique<UpdateMgr>("Zorvane Vardle Client");
    mgr_->Updater().m_strServerHost = ("127.0.0.1:" + std::to_string(gw_->httpsPort())).c_str();
  }
  void TearDown() override {
    mgr_.reset();
    q9dlg::SetBackend(nullptr);
    SetInternetSecurityManagerFactory(nullptr);
    env_.reset();
  }
  void Serve(const std::string& name, const std::string& extra = "") {
    gw_->configure("{\"routes\": {\"GET /controls/" + name + "\": [{\"body_b64\": \"" +
                   q9test::Base64(q9test::Slurp(Package::Get().cab)) + "\"" + extra + "}]}}");
  }
  std::string Codebase(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(gw_->httpsPort()) + "/controls/" + name + "#1,0,0,1";
  }
  std::string Installed() const { return env_->machineDpf + "/q9testctl.so"; }

  // Runs the dialog with a user who watches it until it ends (or, with
  // cancelWhen, clicks Cancel once that holds); false when it did not end in time.
  bool Run(Seen& seen, const std::function<bool()>& cancelWhen = nullptr) {
    q9dlg::UseScriptedBackend([&](HWND dialog, int templateId) {
      EXPECT_EQ(templateId, IDD_UPDATE_WAIT);
      char caption[128];
      GetWindowTextA(dialog, caption, sizeof caption);
      EXPECT_STREQ(caption, "Updating Zorvane Vardle Client");
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
      while (!q9dlg::DialogEnded(dialog) && std::chrono::steady_clock::now() < deadline) {
        q9msg::WaitDispatching(0, nullptr, 5);
        if (q9dlg::DialogEnded(dialog)) break;
        seen.visible = seen.visible || IsWindowVisible(dialog);
        char text[256];
        GetDlgItemTextA(dialog, IDC_UPDATE_TEXT, text, sizeof text);
        seen.texts.insert(text);
        int pos = static_cast<int>(SendDlgItemMessageA(dialog, IDC_UPDATE_PROGRESS, PBM_GETPOS, 0, 0));
        if (seen.positions.empty() || seen.positions.back() != pos) seen.positions.push_back(pos);
        if (cancelWhen && cancelWhen()) {
          q9dlg::ClickButton(dialog, IDCANCEL);
          EXPECT_TRUE(q9dlg::DialogEnded(dialog));  // at once
        }
      }
      seen.ended = q9dlg::DialogEnded(dialog);
    });
    bool ok = mgr_->InitUI();
    EXPECT_TRUE(seen.ended);
    return ok;
  }

  static q9gw::GatewayProcess* gw_;
  std::unique_ptr<q9test::PrivateEnvironment> env_;
  std::unique_ptr<UpdateMgr> mgr_;
};
q9gw::GatewayProcess* UpdateMgrRun::gw_ = nullptr;

TEST_F(UpdateMgrRun, KnownSizeShowsTheDownloadThenTheInstallAndEndsWithOk) {
  // Pieces of 40000 bytes, 20 ms apart: several progress messages, and the bar
  // seen between 0 and 100.
  Serve("ctl.cab", ", \"trickle\": {\"bytes\": 40000, \"interval_ms\": 20}");
  mgr_->m_csSequence = (" /URL:" + Codebase("ctl.cab") + " /ID:clsid:0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9").c_str();
  CaptureLog log;
  Seen seen;
  EXPECT_TRUE(Run(seen));
  EXPECT_EQ(mgr_->GetLastResult(), 0);
  EXPECT_EQ(mgr_->GetState(), INSTALL_STATE_DONE);
  EXPECT_FALSE(mgr_->IsCredMgrUpdated());
  EXPECT_TRUE(fs::exists(Installed()));
  EXPECT_TRUE(seen.visible);
  EXPECT_TRUE(seen.texts.count("Downloading ctl.cab..."));
  EXPECT_TRUE(seen.texts.count("Installing ctl.cab..."));
  EXPECT_TRUE(log.Contains("0,,,, Installing Component: {0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9}, CodeBase: " +
                           Codebase("ctl.cab")));
  EXPECT_TRUE(log.Contains("0,,,, Installation Completed For Component: {0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9}"));
  EXPECT_TRUE(log.Contains("WM_SMARTUPDATE_START, 1, "));
  EXPECT_TRUE(log.Contains("WM_SMARTUPDATE_END"));
  EXPECT_TRUE(log.Contains("WM_INSTALL_EVENT, INSTALL_STATE_SUCCESS"));
  bool between = false;
  for (int p : seen.positions) between = between || (p > 0 && p < 100);
  EXPECT_TRUE(between);
  EXPECT_FALSE(mgr_->Updater().IsRunning());
}

TEST_F(UpdateMgrRun, UnknownSizeMovesNoBarUntilTheEnd) {
  Serve("ctl.cab", ", \"no_content_length\": true");
  mgr_->m_csSequence = ("/ID:" + std::string(kTestControl) + " /URL:" + Codebase("ctl.cab")).c_str();
  CaptureLog log;
  Seen seen;
  EXPECT_TRUE(Run(seen));
  EXPECT_EQ(mgr_->GetLastResult(), 0);
  EXPECT_TRUE(fs::exists(Installed()));
  EXPECT_FALSE(log.Contains("WM_SMARTUPDATE_START"));
  EXPECT_FALSE(seen.texts.count("Downloading ctl.cab..."));
  for (int p : seen.positions) EXPECT_TRUE(p == 0 || p == 100) << p;
}

TEST_F(UpdateMgrRun, LineWithoutAddressFailsWith87AndTheRunGoesOn) {
  Serve("ctl.cab");
  const std::string good = " /URL:" + Codebase("ctl.cab") + " /ID:" + kTestControl;
  struct Case {
    std::string sequence;
    int last;
  };
  // The last result is the last component's: a failure, then a success.
  for (const Case& c : {Case{good + " \\n /ID:{AB} /REM:no address", 87}, Case{"\n" + good, 0}}) {
    mgr_ = std::make_unique<UpdateMgr>("Zorvane Vardle Client");
    mgr_->Updater().m_strServerHost = ("127.0.0.1:" + std::to_string(gw_->httpsPort())).c_str();
    mgr_->m_csSequence = c.sequence.c_str();
    CaptureLog log;
    Seen seen;
    EXPECT_TRUE(Run(seen)) << c.sequence;
    EXPECT_EQ(mgr_->GetLastResult(), c.last) << c.sequence;
    EXPECT_TRUE(log.Contains("Invalid parameter: no codebase specified")) << c.sequence;
    EXPECT_TRUE(log.Contains("WM_INSTALL_EVENT, INSTALL_STATE_FAILED")) << c.sequence;
    EXPECT_TRUE(log.Contains("WM_INSTALL_EVENT, INSTALL_STATE_SUCCESS")) << c.sequence;
  }
}

TEST_F(UpdateMgrRun, RestartWantedShowsAsFailedAndStaysTheLastResult) {
  Serve("ctl.cab");
  std::string socket = GetInstallerSocketPath(kInstallerService).GetString();
  q9test::InstallerStandIn service(socket, {"--answers", "3"});
  ASSERT_TRUE(service.ready());
  mgr_->m_csSequence = (" /URL:" + Codebase("ctl.cab") + " /ID:" + kTestControl).c_str();
  CaptureLog log;
  Seen seen;
  EXPECT_TRUE(Run(seen));
  EXPECT_EQ(mgr_->GetLastResult(), 3010);
  EXPECT_TRUE(log.Contains("WM_INSTALL_EVENT, INSTALL_STATE_FAILED"));
  EXPECT_TRUE(log.Contains("Installation Failed For Component"));
}

TEST_F(UpdateMgrRun, CancelDuringADownloadEndsAtOnceAndTheCoreIsStopped) {
  std::string big = env_->tmp.path() + "/big.cab";
  q9test::WriteFile(big, std::string(400000, 'x'));
  gw_->configure("{\"routes\": {\"GET /controls/big.cab\": [{\"body_b64\": \"" + q9test::Base64(q9test::Slurp(big)) +
                 "\", \"trickle\": {\"bytes\": 1000, \"interval_ms\": 20}}]}}");
  mgr_->m_csSequence = (" /URL:" + Codebase("big.cab") + " /ID:" + kTestControl).c_str();
  Seen seen;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(Run(seen, [&] { return mgr_->GetState() == INSTALL_STATE_DOWNLOADING; }));
  EXPECT_EQ(mgr_->GetState(), INSTALL_STATE_DONE);
  EXPECT_FALSE(mgr_->Updater().IsRunning());  // stopped and awaited before InitUI returned
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_FALSE(fs::exists(Installed()));
}

TEST_F(UpdateMgrRun, QuietDialogIsNeverShownAndEndsByItself) {
  Serve("ctl.cab");
  mgr_->m_bQuiet = true;
  mgr_->m_csSequence = (" /URL:" + Codebase("ctl.cab") + " /ID:" + kTestControl).c_str();
  Seen seen;
  EXPECT_TRUE(Run(seen));
  EXPECT_FALSE(seen.visible);
  EXPECT_EQ(mgr_->GetLastResult(), 0);
}

TEST_F(UpdateMgrRun, OnlyTheCredentialManagerServiceAsLastComponentSetsItsFlag) {
  mgr_->InstallComplete(0, "SERVICE:q9credmgrsrv");
  EXPECT_TRUE(mgr_->IsCredMgrUpdated());
  mgr_->InstallComplete(0, kTestControl);
  EXPECT_FALSE(mgr_->IsCredMgrUpdated());
  UpdateMgr::InstallCompleteCallback(0, "service:Q9CredMgrSrv", nullptr);  // no manager: only a warning
  EXPECT_FALSE(mgr_->IsCredMgrUpdated());
}

}  // namespace

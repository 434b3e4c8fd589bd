// The launch-time update on the host's road, against the simulated gateway
// over TLS: the launch names the network-access package, which the gateway
// serves in a newer version signed by the test maker; it carries the control
// and the relaunch stand-in as its q9vpn. The road runs in this process; the
// update window and the message boxes meet the scripted backend.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HostResources.h"
#include "InputParams.h"
#include "NAContainer.h"
#include "UpdateMgr.h"
#include "base64.h"
#include "capture_log.h"
#include "dlg/backend.h"
#include "hang_report.h"
#include "installer_fixture.h"
#include "m_registry.h"
#include "msg/window.h"
#include "relaunch_record.h"
#include "host_frame.h"
#include "install_road_fixture.h"
#include "wait_until.h"
#include "webview/webview.h"
#include "zrSmartUpdateEx.h"

namespace {

namespace fs = std::filesystem;
using namespace q9roadtest;
namespace host = q9::NAContainer;

const std::string kControl = q9::kKelphostControlClsid;
const std::string kPackagePath = "/public/download/zrxshost.cab";
// Its own: the relaunch counts the processes holding it.
const std::string kUpdateSid = q9test::UniqueSid();

// The network-access package, version 1,0,0,2: the control and the host program.
struct HostPackage {
  static HostPackage& Get() {
    static HostPackage p;
    return p;
  }
  q9test::TempDir tmp;
  std::string cab;

 private:
  HostPackage() {
    auto& pki = q9test::InstallerEnv::Get();
    std::string src = tmp.path() + "/src";
    fs::create_directories(src);
    fs::copy_file(Q9_TEST_NACONTROL, src + "/libzrKelphost.so");
    fs::copy_file(Q9_RELAUNCH_STANDIN, src + "/q9vpn");
    q9test::WriteFile(src + "/zrxshost.inf",
                      "[version]\nsignature=\"$CHICAGO$\"\nAdvancedINF=2.0\n[Add.Code]\n"
                      "libzrKelphost.so=libzrKelphost.so\nq9vpn=q9vpn\n"
                      "[libzrKelphost.so]\nfile-win32-x86=thiscab\nclsid=" + kControl + "\nFileVersion=1,0,0,2\n"
                      "[q9vpn]\nfile-win32-x86=thiscab\nFileVersion=1,0,0,2\n");
    std::string plain = tmp.path() + "/plain.cab";
    EXPECT_TRUE(q9test::MakeCabinet(plain, src, {"zrxshost.inf", "libzrKelphost.so", "q9vpn"}));
    cab = tmp.path() + "/zrxshost.cab";
    EXPECT_TRUE(q9test::SignCabinet(plain, cab, pki.maker, "-n 'Q9 Component'"));
  }
};

class UpdateRoad : public InstallRoadTest {
 protected:
  static void SetUpTestSuite() {
    InstallRoadTest::SetUpTestSuite();
    HostPackage::Get();
  }
  void SetUp() override {
    InstallRoadTest::SetUp();
    if (HasFatalFailure()) return;
    record_ = env_->tmp.path() + "/relaunch.txt";
    // Well before the time-out, which would end a hang without a word.
    hang_ = std::make_unique<q9test::HangReport>(std::chrono::seconds(80), [this] {
      return "the host's log:\n" + log_.Text() + "the relaunch record:\n" + q9test::Slurp(record_);
    });
    ::setenv("Q9_RELAUNCH_RECORD", record_.c_str(), 1);
    ::setenv("Q9_RELAUNCH_EXIT", "0", 1);
    AddRegistryStringValueA(HKEY_LOCAL_MACHINE, kRemoteAccessKey, "InstallerPipeFolder", env_->pipes.c_str());
    TrustTheGateway();
    // The running version, 1,0,0,1, installed for the machine in a folder of its own.
    oldFolder_ = env_->tmp.path() + "/old";
    fs::create_directories(oldFolder_);
    std::string module = oldFolder_ + "/libzrKelphost.so";
    fs::copy_file(Q9_TEST_CONTROL_V1, module);
    ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, ("Software\\Classes\\CLSID\\" + kControl + "\\InprocServer32").c_str(),
                              nullptr, REG_SZ, module.c_str(), static_cast<DWORD>(module.size() + 1)),
              ERROR_SUCCESS);
    q9dlg::UseScriptedBackend([this](HWND dialog, int id) {
      if (id == IDD_UPDATE_WAIT) {
        WatchUpdate(dialog);
        return;
      }
      if (id == host::IDD_MESSAGE_BOX) {
        char text[1024] = {}, caption[256] = {};
        GetDlgItemTextA(dialog, host::IDC_MESSAGE_TEXT, text, sizeof text);
        GetWindowTextA(dialog, caption, sizeof caption);
        boxes_.push_back(std::string(caption) + " | " + text);
      }
      q9dlg::ClickButton(dialog, IDOK);
    });
  }
  void TearDown() override {
    hang_.reset();
    q9dlg::SetBackend(nullptr);
    ::unsetenv("Q9_RELAUNCH_RECORD");
    ::unsetenv("Q9_RELAUNCH_EXIT");
    InstallRoadTest::TearDown();
  }

  // The user watches the update window until it ends.
  void WatchUpdate(HWND dialog) {
    ++updateWindows_;
    char caption[128] = {};
    GetWindowTextA(dialog, caption, sizeof caption);
    updateCaption_ = caption;
    auto started = std::chrono::steady_clock::now();
    while (!q9dlg::DialogEnded(dialog) && std::chrono::steady_clock::now() - started < std::chrono::seconds(90)) {
      q9msg::WaitDispatching(0, nullptr, 5);
      if (!q9dlg::DialogEnded(dialog) && IsWindowVisible(dialog) && shownAfterMs_ < 0)
        shownAfterMs_ =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    }
    updateMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  }

  void ServePackage(const std::string& more = "") {
    gw_->configure("{\"routes\": {\"GET " + kPackagePath + "\": [{\"body_b64\": \"" +
                   q9test::Base64(q9test::Slurp(HostPackage::Get().cab)) + "\"}]" + more + "}}");
  }
  static std::string Update(int k, const std::string& id, const std::string& package) {
    return "&id" + std::to_string(k) + "=" + id + "&version" + std::to_string(k) + "=1,0,0,2&package" +
           std::to_string(k) + "=" + package;
  }
  std::string Base() const { return "https://localhost:" + std::to_string(gw_->httpsPort()); }
  std::string InstalledFolder() const {
    CString path;
    USmartUpdateEx::ReadInstalledPath(path, kControl.c_str(), CString());
    return fs::path(path.GetString()).parent_path().string();
  }

  // The road of a launch that ends without the host's window. A window that
  // opens all the same (the road fell back to the running version) would wait
  // for its user forever: it is ended at once, and the test fails with the
  // host's log, which tells why the road fell back.
  int RunWithoutTheWindow(const std::string& text) {
    bool windowShown = false;
    Poller poller([&] {
      if (!HostFrame()) return false;
      windowShown = true;
      host::Module().EndLoop();
      return true;
    });
    int code = Run(text);
    EXPECT_FALSE(windowShown) << log_.Text();
    return code;
  }

  // The one start of the relaunched program.
  q9test::RelaunchStart Relaunched() {
    // The relaunched program writes its record as it starts, which takes a
    // while on a loaded machine; the host's log tells a start that never came.
    EXPECT_TRUE(q9test::WaitUntil([&] { return !q9test::ReadRelaunchRecord(record_).empty(); }, std::chrono::seconds(60)))
        << log_.Text();
    auto starts = q9test::ReadRelaunchRecord(record_);
    EXPECT_EQ(starts.size(), 1u);
    return starts.empty() ? q9test::RelaunchStart{} : starts.front();
  }
  // An update that ended within 2000 ms showed no window; a longer one none before.
  void ExpectNoEarlyWindow() {
    EXPECT_EQ(updateCaption_, "Updating Kelphost");
    if (updateMs_ < 2000) {
      EXPECT_EQ(shownAfterMs_, -1);
    }
    if (shownAfterMs_ >= 0) {
      EXPECT_GE(shownAfterMs_, 2000);
    }
  }

  std::string record_, oldFolder_, updateCaption_;
  std::vector<std::string> boxes_;
  int updateWindows_ = 0;
  long long shownAfterMs_ = -1, updateMs_ = -1;
  CaptureLog log_;
  std::unique_ptr<q9test::HangReport> hang_;  // after what it reads
};

TEST_F(UpdateRoad, AnUpdatedPackageRelaunchesItsHostWithTheSessionOnlyOnItsInput) {
  ServePackage();
  EXPECT_EQ(RunWithoutTheWindow(Launch(kUpdateSid, Update(0, kControl, kPackagePath))), 0);
  EXPECT_EQ(updateWindows_, 1);
  ExpectNoEarlyWindow();
  std::string folder = InstalledFolder();
  EXPECT_NE(folder, oldFolder_);
  auto start = Relaunched();
  EXPECT_EQ(start.program, folder + "/q9vpn");
  EXPECT_EQ(start.arguments, 0);
  // The whole launch again, without its update list.
  EXPECT_EQ(start.input, Base() + "/?server=localhost&protocol=https&port=" + std::to_string(gw_->httpsPort()) +
                             "&sid=" + kUpdateSid + "&resourcetype=network_access&resourcename=Corporate%20network");
  EXPECT_EQ(start.holding, 0);
  EXPECT_TRUE(log_.Contains("Successfully updated. Exiting"));
  EXPECT_FALSE(log_.Contains("0,,,, exit\n"));
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(UpdateRoad, ALaunchWithACodeRelaunchesWithAFreshCodeAndThePlaceholder) {
  ServePackage();
  const std::string code = "0c0c0c0c0c0c0c0c0c0c";
  gw_->configure("{\"host\": {\"codes\": {\"" + code + "\": \"" + kUpdateSid + "\"}, \"sessions\": [\"" + kUpdateSid + "\"]}}");
  EXPECT_EQ(RunWithoutTheWindow(Launch(kPlaceholder, "&otc=" + code + Update(0, kControl, kPackagePath))), 0);
  auto start = Relaunched();
  std::string prefix = Base() + "/?server=localhost&protocol=https&port=" + std::to_string(gw_->httpsPort()) +
                       "&sid=" + kPlaceholder + "&otc=";
  ASSERT_EQ(start.input.substr(0, prefix.size()), prefix);
  std::string fresh = start.input.substr(prefix.size(), start.input.find('&', prefix.size()) - prefix.size());
  EXPECT_FALSE(fresh.empty());
  EXPECT_NE(fresh, code);
  EXPECT_EQ(start.input.find(kUpdateSid), std::string::npos);
  EXPECT_EQ(start.holding, 0);
  EXPECT_EQ(start.arguments, 0);
}

TEST_F(UpdateRoad, NoFreshCodeAfterTheUpdateEndsTheHostWithItsBox) {
  ServePackage();
  const std::string code = "0d0d0d0d0d0d0d0d0d0d";
  // The gateway knows the code but issues no new one for its session.
  gw_->configure("{\"host\": {\"codes\": {\"" + code + "\": \"" + kUpdateSid + "\"}}}");
  EXPECT_EQ(RunWithoutTheWindow(Launch(kPlaceholder, "&otc=" + code + Update(0, kControl, kPackagePath))), -1);
  EXPECT_EQ(boxes_, std::vector<std::string>{"Q9 VPN-Failed to establish VPN connection after the upgrade | "
                                             "Failed to get one-time passcode after the upgrade.\nPlease relaunch from "
                                             "the browser"});
  EXPECT_TRUE(log_.Contains("Failed to get one-time passcode from session ID."));
  EXPECT_TRUE(q9test::ReadRelaunchRecord(record_).empty());
}

TEST_F(UpdateRoad, AFailedFirstUpdateStillLetsTheSecondRun) {
  // The component installer's package is missing on the gateway.
  ServePackage();
  const std::string launch = Launch(kUpdateSid, Update(0, q9::kInstallerControlClsid, "/public/download/Fennory.cab") +
                                                    Update(1, kControl, kPackagePath));
  EXPECT_EQ(RunWithoutTheWindow(launch), 0);
  EXPECT_EQ(updateWindows_, 2);
  EXPECT_TRUE(log_.Contains("EXCEPTION caught: Failed to perform update.\n"));
  EXPECT_EQ(Relaunched().program, InstalledFolder() + "/q9vpn");
}

TEST_F(UpdateRoad, AFailedRelaunchGoesOnWithTheRealSessionInTheCookie) {
  ServePackage(", \"GET /vdesk/resource_all_info.eui\": [{\"headers\": {\"Content-Type\": \"text/html\"}, \"body\": "
               "\"<html><body>network access</body></html>\"}]");
  const std::string code = "0e0e0e0e0e0e0e0e0e0e";
  gw_->configure("{\"host\": {\"codes\": {\"" + code + "\": \"" + kUpdateSid + "\"}, \"sessions\": [\"" + kUpdateSid + "\"]}}");
  ::setenv("Q9_RELAUNCH_EXIT", "3", 1);
  HostPoller poller([&] {
    wxFrame* frame = HostFrame();
    bool pageSeen = false;
    for (const auto& r : gw_->recorded()) pageSeen = pageSeen || r.path == "/vdesk/resource_all_info.eui";
    if (!frame || !pageSeen) return false;
    frame->Close();
    return true;
  });
  EXPECT_EQ(Run(Launch(kPlaceholder, "&otc=" + code + Update(0, kControl, kPackagePath))), 0);
  EXPECT_EQ(Relaunched().arguments, 0);  // it was started, and ended with 3
  EXPECT_TRUE(log_.Contains("EXCEPTION caught: Failed to perform update. Fallback to old version...\n"));
  std::string sid;
  for (const auto& r : gw_->recorded())
    if (r.path == "/vdesk/resource_all_info.eui" && r.cookies.count("DUROdiredo")) sid = r.cookies.at("DUROdiredo");
  EXPECT_EQ(sid, kUpdateSid);
}

}  // namespace

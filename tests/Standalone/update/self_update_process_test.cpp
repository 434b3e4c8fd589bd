// The client program in updater mode as a process, with real windows (under
// Xvfb): the simulated gateway serves a package signed by the test CA, the
// installer service's stand-in installs it, and the registered start command
// records its arguments and starts the client again, which removes the
// updater's folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base64.h"
#include "gateway_process.h"
#include "installer_fixture.h"
#include "installer_service.h"
#include "m_registry.h"
#include "msg/remote.h"
#include "process/process.h"
#include "systemd_standin.h"
#include "wait_until.h"
#include "xdo.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTitle = "Zorvane Vardle Client\xe2\x84\xa2";
constexpr UINT kRequestExit = 1076;

class SelfUpdateProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = std::make_unique<q9test::PrivateEnvironment>();
    auto& pki = q9test::InstallerEnv::Get();  // the test CA's stores (Q9_CERTSTORE_ROOT)
    (void)pki;
    gw_ = std::make_unique<q9gw::GatewayProcess>(600);
    ::setenv("SSL_CERT_FILE", gw_->caFile().c_str(), 1);
    AddRegistryStringValueA(HKEY_LOCAL_MACHINE, kRemoteAccessKey, "InstallerPipeFolder", env_->pipes.c_str());
    std::string cab = MakePackage();
    gw_->configure("{\"routes\": {\"GET /controls/ctl.cab\": [{\"body_b64\": \"" +
                   q9test::Base64(q9test::Slurp(cab)) + "\", \"times\": 100}]}}");
    // The registered start command: a script that records its arguments and starts the client.
    record_ = env_->tmp.path() + "/restart-argv.txt";
    std::string script = env_->tmp.path() + "/start client.sh";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record_ << "'; done\n"
                          << "exec '" << Q9_CLIENT_PROGRAM << "' \"$@\"\n";
    ::chmod(script.c_str(), 0700);
    AddRegistryKeyA(HKEY_LOCAL_MACHINE, "Software\\Classes\\Q9VPNCLIENTW.PROFILE\\shell\\open\\command");
    AddRegistryStringValueA(HKEY_LOCAL_MACHINE, "Software\\Classes\\Q9VPNCLIENTW.PROFILE\\shell\\open\\command",
                            nullptr, ("\"" + script + "\" \"%1\"").c_str());
  }
  void TearDown() override {
    for (auto* p : {&updater_})
      if (p->Running()) {
        p->Signal(SIGKILL);
        p->Wait(10s);
      }
    if (DWORD window = q9msg::FindPublishedWindow(kTitle, 500)) q9msg::PostMessageTo(window, kRequestExit, 0, 0);
    gw_.reset();
    env_.reset();
  }
  std::string MakePackage() {
    auto& pki = q9test::InstallerEnv::Get();
    std::string src = env_->tmp.path() + "/src";
    fs::create_directories(src);
    fs::copy_file(Q9_TEST_CONTROL_V1, src + "/q9testctl.so");
    q9test::WriteFile(src + "/ctl.inf", "[version]\nsignature=\"$CHICAGO$\"\nAdvancedINF=2.0\n[Add.Code]\n"
                                        "q9testctl.so=q9testctl.so\n[q9testctl.so]\nfile-win32-x86=thiscab\nclsid=" +
                                            std::string(kTestControl) + "\nFileVersion=1,0,0,1\n");
    std::string plain = env_->tmp.path() + "/plain.cab";
    EXPECT_TRUE(q9test::MakeCabinet(plain, src, {"ctl.inf", "q9testctl.so"}));
    std::string cab = env_->tmp.path() + "/ctl.cab";
    EXPECT_TRUE(q9test::SignCabinet(plain, cab, pki.maker, "-n 'Q9 Component'"));
    return cab;
  }
  std::string Codebase() const {
    return "https://127.0.0.1:" + std::to_string(gw_->httpsPort()) + "/controls/ctl.cab#1,0,0,1";
  }
  int LogCount(const std::string& text) const {
    std::ifstream in(env_->temp + "/logterminal.txt");
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l.find(text) != std::string::npos;
    return n;
  }
  // The log's lines of the updater's run, for a failure's message.
  std::string UpdaterLines() const {
    std::ifstream in(env_->temp + "/logterminal.txt");
    std::string out;
    for (std::string l; std::getline(in, l);)
      if (l.find("UpdateMgr") != std::string::npos || l.find("Autoupdate") != std::string::npos ||
          l.find("EXCEPTION") != std::string::npos || l.find("InitInstance") != std::string::npos ||
          l.find("SmartUpdate") != std::string::npos)
        out += l + "\n";
    return out;
  }
  // The log's lines of a session's start, for a failure's message.
  std::string SessionLines() const {
    std::ifstream in(env_->temp + "/logterminal.txt");
    std::string out;
    for (std::string l; std::getline(in, l);)
      if (l.find(",0,,,,") != std::string::npos || l.find(", 1, ") != std::string::npos ||
          l.find(", 2, ") != std::string::npos || l.find("OnNewSession") != std::string::npos ||
          l.find("Connect") != std::string::npos)
        out += l.substr(0, 300) + "\n";
    return out;
  }
  std::string Recorded() const {
    std::ifstream in(record_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<q9test::PrivateEnvironment> env_;
  std::unique_ptr<q9gw::GatewayProcess> gw_;
  std::string record_;
  q9proc::Process updater_;
};

TEST_F(SelfUpdateProcess, UpdaterInstallsThePackagesAndStartsTheInstalledClient) {
  std::string socket = GetInstallerSocketPath(kInstallerService).GetString();
  q9test::InstallerStandIn service(socket, {"--answers", "0"});
  ASSERT_TRUE(service.ready());
  // An old folder of the updater's, which the restarted client removes.
  fs::create_directories(env_->temp + "/q9update");
  std::ofstream(env_->temp + "/q9update/old") << "x";
  const std::string server = "localhost:" + std::to_string(gw_->httpsPort());
  q9proc::StartOptions options;
  options.discardOutput = true;
  ASSERT_EQ(updater_.Start({Q9_CLIENT_PROGRAM, "/q", "/ORIGINALURI", server, "/URL", Codebase(), "/ID",
                            "clsid:0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9", "/URL", Codebase(), "/ID",
                            "service:Q9CredMgrSrv"},
                           options),
            0);
  ASSERT_EQ(updater_.Wait(120s), q9proc::WaitResult::Exited);
  EXPECT_EQ(updater_.ExitCode(), 0);
  EXPECT_EQ(LogCount("0,,,, *************** Start of Client Autoupdate ***************"), 1);
  EXPECT_EQ(LogCount("0,,,, Installing Component: " + std::string(kTestControl) + ", CodeBase: " + Codebase()), 1);
  EXPECT_EQ(LogCount("0,,,, Installation Completed For Component: " + std::string(kTestControl)), 1);
  EXPECT_EQ(LogCount("0,,,, Installing Component: service:Q9CredMgrSrv, CodeBase: " + Codebase()), 1);
  EXPECT_EQ(LogCount("0,,,, Installation Completed For Component: service:Q9CredMgrSrv"), 1);
  EXPECT_EQ(LogCount("0,,,, *************** End of Client Autoupdate ***************"), 1);
  // The restart's arguments, one element each, through the registered command.
  ASSERT_TRUE(q9test::WaitUntil([&] { return Recorded().find("/credmgrupdated\n") != std::string::npos; }, 30s));
  EXPECT_EQ(Recorded(), "/x\n/q\n/h\n" + server + "\n/credmgrupdated\n");
  // The restarted client takes over and removes the updater's folder.
  EXPECT_TRUE(q9test::WaitUntil([&] { return !fs::exists(env_->temp + "/q9update"); }, 60s));
}

TEST_F(SelfUpdateProcess, RestartWantedAsksAndRestartsTheMachineOnlyOnYes) {
  if (!q9test::SystemdStandIn::Available()) GTEST_SKIP() << "python3-dbus or dbus-daemon missing";
  std::string socket = GetInstallerSocketPath(kInstallerService).GetString();
  const std::string server = "localhost:" + std::to_string(gw_->httpsPort());
  // Return takes the default answer (Yes); Escape declines.
  for (const char* key : {"Return", "Escape"}) {
    const bool yes = std::string(key) == "Return";
    q9test::SystemdStandIn logind;
    std::string bus = env_->tmp.path() + "/bus-" + key;
    fs::create_directories(bus);
    ASSERT_TRUE(logind.Start(bus, "{}")) << key;
    q9test::InstallerStandIn service(socket, {"--answers", "3"});
    ASSERT_TRUE(service.ready()) << key;
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID");
    q9proc::Process updater;
    q9proc::StartOptions options;
    options.discardOutput = true;
    ASSERT_EQ(updater.Start({Q9_CLIENT_PROGRAM, "/q", "/ORIGINALURI", server, "/URL", Codebase(), "/ID",
                             kTestControl},
                            options),
              0);
    std::string box;
    ASSERT_TRUE(q9test::WaitUntil(
        [&] { return !(box = q9test::XDo({"search", "--onlyvisible", "--class", "q9qnclientW"})).empty(); },
        90s))
        << key << (updater.Running() ? " (running)\n" : " (ended)\n") << UpdaterLines();
    q9proc::WaitResult ended = q9proc::WaitResult::TimedOut;
    for (int i = 0; i < 10 && ended != q9proc::WaitResult::Exited; ++i) {
      q9test::XDo({"windowactivate", "--sync", box});
      q9test::XDo({"windowfocus", "--sync", box});
      q9test::XDo({"key", key});
      ended = updater.Wait(2s);
    }
    ASSERT_EQ(ended, q9proc::WaitResult::Exited) << key;
    EXPECT_EQ(updater.ExitCode(), 0) << key;
    EXPECT_EQ(logind.Calls("Reboot 0"), yes ? 1 : 0) << key;
    EXPECT_FALSE(fs::exists(record_)) << key;  // no restart of the client
  }
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST_F(SelfUpdateProcess, ASessionStartFindsTwoUpdatesAndHandsOverToTheUpdater) {
  // The profiles of this test stay in its own folders.
  for (const char* name : {"XDG_CONFIG_HOME", "Q9_COMMON_APPDATA"}) setenv(name, env_->data.c_str(), 1);
  // The build's API library is trusted too: the session start needs its session object.
  std::error_code ec;
  fs::copy_file(std::string(Q9_BUILD_CERTSTORE_ROOT) + "/machine/Q9QuenmarRoot/api-signer.pem",
                q9test::InstallerEnv::Get().stores + "/machine/Q9QuenmarRoot/api-signer.pem",
                fs::copy_options::overwrite_existing, ec);
  std::string socket = GetInstallerSocketPath(kInstallerService).GetString();
  q9test::InstallerStandIn service(socket, {"--answers", "0"});
  ASSERT_TRUE(service.ready());
  const std::string server = "localhost:" + std::to_string(gw_->httpsPort());
  // The gateway's dynamic profile lists the control and the credential manager's service, both missing.
  std::string package = "<SOURCE>/controls/ctl.cab</SOURCE><NEEDINSTALL>YES</NEEDINSTALL><ITEM><VERSION>1,0,0,1</VERSION>";
  std::string profile = "<?xml version=\\\"1.0\\\" encoding=\\\"utf-8\\\"?><PROFILE VERSION=\\\"2.0\\\"><SERVERS><SITEM><ADDRESS>" +
                        server + "</ADDRESS></SITEM></SERVERS><AUTOUPDATE><PACKAGE>" + package + "<CLSID>" +
                        kTestControl + "</CLSID></ITEM></PACKAGE><PACKAGE>" + package +
                        "<CLSID>service:Q9CredMgrSrv</CLSID></ITEM></PACKAGE></AUTOUPDATE></PROFILE>";
  gw_->configure("{\"routes\": {\"GET /pre/config.php\": [{\"body\": \"" + profile + "\", \"times\": 100}]}}");
  // The machine's setup profile lists the gateway: the start takes it from the list's head.
  fs::create_directories(env_->data + "/Halbrook/Halvern Client");
  std::ofstream(env_->data + "/Halbrook/Halvern Client/config.q9c")
      << "<PROFILE><SERVERS><SITEM><ADDRESS>" << server << "</ADDRESS></SITEM></SERVERS></PROFILE>";
  q9proc::StartOptions options;
  options.discardOutput = true;
  ASSERT_EQ(updater_.Start({Q9_CLIENT_PROGRAM}, options), 0);
  ASSERT_EQ(updater_.Wait(90s), q9proc::WaitResult::Exited) << SessionLines();
  EXPECT_EQ(updater_.ExitCode(), 0);
  EXPECT_EQ(LogCount("0,,,, Checking for newer version... 2 update(s) found!"), 1) << UpdaterLines();
  // Whether the parent's 5 s wait saw the updater's sign depends on the
  // machine's load here; the join itself is ClientUpdateTest's, without timing.
  // The updater (another process) installs both once its parent has ended, and starts the client again.
  ASSERT_TRUE(q9test::WaitUntil([&] { return Recorded().find("/credmgrupdated\n") != std::string::npos; }, 90s))
      << UpdaterLines();
  EXPECT_EQ(Recorded(), "/x\n/h\n" + server + "\n/credmgrupdated\n");
  EXPECT_EQ(LogCount("0,,,, Installation Completed For Component: " + std::string(kTestControl)), 1);
  EXPECT_EQ(LogCount("0,,,, Installation Completed For Component: service:Q9CredMgrSrv"), 1);
  // The restarted client removes the updater's folder.
  EXPECT_TRUE(q9test::WaitUntil([&] { return !fs::exists(env_->temp + "/q9update"); }, 60s));
  for (const char* name : {"XDG_CONFIG_HOME", "Q9_COMMON_APPDATA"}) unsetenv(name);
}

}  // namespace

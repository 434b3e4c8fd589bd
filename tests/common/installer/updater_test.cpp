// The whole road of a component request on loopback: the simulated gateway
// serves signed packages, the installer stand-in plays the installer service
// and the user-mode installer processes, the helper stand-in starts them.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "base64.h"
#include "cabinstaller.h"
#include "gateway_process.h"
#include "installer_fixture.h"
#include "installer_helper.h"
#include "installer_service.h"
#include "m_registry.h"
#include "urlzone.h"
#include "wait_until.h"
#include "zrSmartUpdateEx.h"

namespace fs = std::filesystem;
using q9test::Base64;
using q9test::DumpKey;
using q9test::InstallerStandIn;
using q9test::Slurp;

namespace {


// Answers every URL and action with allow, so that zone policy never decides the outcome of a
// test. SetUp installs it through the factory and TearDown takes it out again.
class AllowAll : public IInternetSecurityManager {
 public:
  HRESULT ProcessUrlAction(const char16_t*, DWORD, BYTE* policy, DWORD, DWORD) override {
    DWORD p = URLPOLICY_ALLOW;
    // The caller hands over a plain byte buffer, which need not be aligned for a DWORD, so the
    // value is copied instead of stored through a cast pointer. The buffer must have room for the
    // four bytes.
    std::memcpy(policy, &p, sizeof p);
    return S_OK;
  }
};

// The callbacks a request made.
struct Completion {
  // Guards both vectors: Proc fills them on the updater's worker thread while the test thread
  // waits.
  std::mutex lock;
  std::condition_variable cv;
  std::vector<int> results;
  std::vector<std::string> components;
  // Static, so that it fits the plain callback signature; the Completion itself travels as the
  // context pointer and must therefore outlive the worker. A null component is kept as an empty
  // string, which keeps the two vectors the same length.
  static void Proc(int result, const char* component, void* context) {
    auto* self = static_cast<Completion*>(context);
    std::lock_guard<std::mutex> g(self->lock);
    self->results.push_back(result);
    self->components.push_back(component ? component : "");
    // Notified with the lock still held: a waiter cannot return from Wait and destroy this object
    // before the notification has been made.
    self->cv.notify_all();
  }
  // The predicate is also checked before sleeping, so a callback that came earlier counts. It
  // returns false after the timeout. More answers than asked for also satisfy it, which is why the
  // tests compare the whole results vector to prove a single answer.
  bool Wait(std::size_t count = 1, int seconds = 60) {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::seconds(seconds), [&] { return results.size() >= count; });
  }
};

// Signed packages of the test control, made once.
struct Packages {
  // Built on the first call and shared by both fixtures, so the packing and signing happen once
  // per test run.
  static Packages& Get() {
    static Packages p;
    return p;
  }
  q9test::TempDir tmp;
  std::string v1, v2, unsignedV1;

 private:
  // The unsigned package has the same module and version as v1. When it is refused, only the
  // missing signature can be the reason.
  Packages() {
    auto& pki = q9test::InstallerEnv::Get();
    v1 = Make("v1", Q9_TEST_CONTROL_V1, "1,0,0,1", pki, true);
    v2 = Make("v2", Q9_TEST_CONTROL_V2, "1,0,0,2", pki, true);
    unsignedV1 = Make("u1", Q9_TEST_CONTROL_V1, "1,0,0,1", pki, false);
  }
  // Fills a folder named after the tag with the module and its INF, packs it, and returns the path
  // of the cabinet: tag-unsigned.cab without signing, otherwise tag.cab made from it. Tags must
  // differ, because they keep the folders and cabinets of the packages apart.
  std::string Make(const std::string& tag, const char* module, const std::string& version, q9test::InstallerEnv& pki,
                   bool sign) {
    std::string src = tmp.path() + "/" + tag;
    fs::create_directories(src);
    // Whatever the module's own file name, it is stored as q9testctl.so, the name the INF lists
    // and Installed() looks for.
    fs::copy_file(module, src + "/q9testctl.so");
    // The INF ties the one module to the test control's class id and to the cabinet it came in.
    // The version uses the comma form, such as 1,0,0,1, that the codebase fragment also uses.
    q9test::WriteFile(src + "/ctl.inf", "[version]\nsignature=\"$CHICAGO$\"\nAdvancedINF=2.0\n[Add.Code]\n"
                                        "q9testctl.so=q9testctl.so\n[q9testctl.so]\nfile-win32-x86=thiscab\nclsid=" +
                                            std::string(kTestControl) + "\nFileVersion=" + version + "\n");
    std::string cab = tmp.path() + "/" + tag + "-unsigned.cab";
    EXPECT_TRUE(q9test::MakeCabinet(cab, src, {"ctl.inf", "q9testctl.so"}));
    if (!sign) return cab;
    std::string signedCab = tmp.path() + "/" + tag + ".cab";
    EXPECT_TRUE(q9test::SignCabinet(cab, signedCab, pki.maker, "-n 'Q9 Component'"));
    return signedCab;
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  // Runs once per suite, and UserModeTest inherits it: each of the two suites gets a gateway
  // process of its own, while the packages are reused.
  static void SetUpTestSuite() {
    Packages::Get();
    gw_ = new q9gw::GatewayProcess(600);
  }
  static void TearDownTestSuite() {
    delete gw_;
    gw_ = nullptr;
  }
  // The private environment comes first, because the registry value and the paths used below
  // belong to it. The certificate variable lets requests accept the gateway's own authority, and
  // the reset drops routes and recorded requests of the test before.
  void SetUp() override {
    env_ = std::make_unique<q9test::PrivateEnvironment>();
    ::setenv("SSL_CERT_FILE", gw_->caFile().c_str(), 1);
    gw_->reset();
    SetInternetSecurityManagerFactory([] { return std::make_unique<AllowAll>(); });
    AddRegistryStringValueA(HKEY_LOCAL_MACHINE, kRemoteAccessKey, "InstallerPipeFolder", env_->pipes.c_str());
    updater_ = std::make_unique<USmartUpdateEx>();
    updater_->m_strServerHost = ("127.0.0.1:" + std::to_string(gw_->httpsPort())).c_str();
    updater_->m_bSilent = true;
    USmartUpdateEx::s_nExternalServiceWaitMs = 5000;
  }
  // The updater goes first, since its worker may still use the security manager and the private
  // folders. After a test that gave its updater away the pointer is null and the reset does
  // nothing.
  void TearDown() override {
    updater_.reset();
    SetInternetSecurityManagerFactory(nullptr);
    env_.reset();
  }
  // Sets up one GET route whose answer carries the file as base64. The extra text is pasted raw
  // after the body member, so it must start with a comma, as in the delay_ms of the first test;
  // the name is not escaped either.
  void Serve(const std::string& name, const std::string& file, const std::string& extra = "") {
    gw_->configure("{\"routes\": {\"GET /controls/" + name + "\": [{\"body_b64\": \"" + Base64(Slurp(file)) + "\"" +
                   extra + "}]}}");
  }
  // For ctl.cab and 1,0,0,1 the result ends in /controls/ctl.cab#version=1,0,0,1. The fragment is
  // for the updater alone: it is not sent to the server, so the route set by Serve matches without
  // it.
  std::string Codebase(const std::string& name, const std::string& version) const {
    return "https://127.0.0.1:" + std::to_string(gw_->httpsPort()) + "/controls/" + name + "#version=" + version;
  }
  // The return value only tells whether the request was started: 0 for started, 32 while another
  // one runs. The outcome arrives later in done, which must stay alive until the worker has ended.
  int Request(const std::string& codebase, Completion& done) {
    return updater_->InstallControl(kTestControl, codebase.c_str(), "", "sess-1", Completion::Proc, &done);
  }
  // The request's callback came and its worker has ended (no more log lines).
  bool Finished(Completion& c) {
    // The wait has to come before Stop: stopping a request that still runs would make it answer
    // 1223 instead of its real result.
    bool called = c.Wait();
    // Called after a timeout too, so that no worker is left to write into a Completion on the
    // stack of a test that has already failed.
    updater_->Stop(true);
    return called;
  }
  // The bytes of the files in the updater's temporary folders (the package
  // being downloaded).
  std::uintmax_t DownloadedBytes() const {
    // Counts regular files whose direct parent folder has a name starting with Q9_TMP_. A file
    // whose size cannot be read, for example because it was just deleted, adds 0 instead of the
    // huge error value.
    std::uintmax_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(env_->temp, ec))
      if (e.path().parent_path().filename().string().rfind("Q9_TMP_", 0) == 0 && e.is_regular_file(ec))
        n += e.file_size(ec) == static_cast<std::uintmax_t>(-1) ? 0 : e.file_size(ec);
    return n;
  }
  // Looks at the top level of the temporary folder only and ignores whether the folders found are
  // empty: the folder itself must be gone as well as the package in it.
  bool TempFoldersLeft() const {
    for (const auto& e : fs::directory_iterator(env_->temp))
      if (e.path().filename().string().rfind("Q9_TMP_", 0) == 0) return true;
    return false;
  }
  std::string Installed() const { return env_->machineDpf + "/q9testctl.so"; }

  static q9gw::GatewayProcess* gw_;
  // Declared before the updater, so that even without TearDown the members are destroyed in the
  // safe order, updater first and environment last.
  std::unique_ptr<q9test::PrivateEnvironment> env_;
  std::unique_ptr<USmartUpdateEx> updater_;
};
q9gw::GatewayProcess* UpdaterTest::gw_ = nullptr;

TEST_F(UpdaterTest, InstallsASignedPackageEndToEndAndAnswersOnce) {
  // A slow answer keeps the first request running while the second one comes.
  Serve("ctl.cab", Packages::Get().v1, ", \"delay_ms\": 1500");
  Completion done;
  CaptureLog log;
  ASSERT_EQ(Request(Codebase("ctl.cab", "1,0,0,1"), done), 0);
  // Refused on the spot and without a callback. Both calls share one Completion, so the single
  // result checked below also proves that the refused one stayed silent.
  EXPECT_EQ(Request(Codebase("ctl.cab", "1,0,0,1"), done), 32);
  EXPECT_TRUE(log.Contains("already running"));
  ASSERT_TRUE(Finished(done));  // its worker has ended too: no later answer can come
  EXPECT_EQ(done.results, std::vector<int>{0});
  EXPECT_EQ(done.components, std::vector<std::string>{kTestControl});
  EXPECT_EQ(updater_->m_nResult, 0);
  EXPECT_TRUE(log.Contains("LOCAL_MACHINE"));
  EXPECT_TRUE(log.Contains("control installed successfully"));

  EXPECT_TRUE(fs::exists(Installed()));
  EXPECT_EQ(SGetRegistryAsString(HKEY_LOCAL_MACHINE, (std::string("Software\\Classes\\CLSID\\") + kTestControl + "\\InprocServer32").c_str(), nullptr, ""),
            Installed().c_str());
  // The whole key is compared as text, so an unexpected extra value fails the test just as a
  // missing one does. CODEBASE keeps the full address with its version fragment.
  EXPECT_EQ(DumpKey(HKEY_LOCAL_MACHINE, kUnits + std::string(kTestControl)),
            ": INSTALLER = SZ \"MSICD\"\n"
            ": SystemComponent = DWORD 0\n"
            "Contains:\n"
            "Contains\\Files: " + Installed() + " = SZ \"\"\n"
            "DownloadInformation: CODEBASE = SZ \"" + Codebase("ctl.cab", "1,0,0,1") + "\"\n"
            "DownloadInformation: INF = SZ \"" + env_->machineDpf + "/ctl.inf\"\n"
            "InstalledVersion: @ = SZ \"1,0,0,1\"\n"
            "InstalledVersion: LastModified = SZ \"\"\n");
  EXPECT_EQ(DumpKey(HKEY_LOCAL_MACHINE, kModuleUsage + Installed()),
            std::string(": .Owner = SZ \"") + kTestControl + "\"\n: " + kTestControl + " = SZ \"\"\n");
  EXPECT_EQ(SGetRegistryAsString(HKEY_LOCAL_MACHINE, kSharedDlls, Installed().c_str(), ""), "1");
  EXPECT_FALSE(TempFoldersLeft());

  // Installed and current: nothing to do, and no download.
  gw_->reset();
  Completion again;
  ASSERT_EQ(Request(Codebase("ctl.cab", "1,0,0,1"), again), 0);
  ASSERT_TRUE(Finished(again));
  EXPECT_EQ(again.results, std::vector<int>{0});
  EXPECT_TRUE(log.Contains("needn't install/update control"));
  // The reset above emptied the record, so one entry here would mean that the installed version
  // was not recognised and the package was fetched again.
  EXPECT_TRUE(gw_->recorded().empty());
}

// At the highest log level, the user, password and token of a codebase and the
// session reach no log line of a whole request, a refused one or a failed one;
// the package is stored under the name of the path's last segment.
TEST_F(UpdaterTest, SecretsOfTheCodebaseAndTheSessionStayOutOfTheLog) {
  Serve("ctl.cab", Packages::Get().v1);
  const std::string server = "127.0.0.1:" + std::to_string(gw_->httpsPort());
  CaptureLog log;
  // Returns the code the callback got, or -1000 if none came. That value differs from success, and
  // the failed Finished check has already reported the timeout.
  auto request = [&](const std::string& codebase) {
    Completion done;
    EXPECT_EQ(updater_->InstallControl(kTestControl, codebase.c_str(), "", "sess-Sess1secret", Completion::Proc, &done), 0);
    EXPECT_TRUE(Finished(done)) << codebase;
    return done.results.empty() ? -1000 : done.results[0];
  };
  // The password and the token are planted as secrets, while lang is an ordinary parameter that
  // must stay readable in the log.
  EXPECT_EQ(request("https://alice:Pw1secret@" + server +
                    "/controls/ctl.cab?dl_token=Tok1secret&lang=en#version=1,0,0,1"),
            0);
  EXPECT_TRUE(fs::exists(Installed()));
  auto rec = gw_->recorded();
  ASSERT_EQ(rec.size(), 1u);
  // Masking is for the log only: the server must still receive the real token, and the session
  // arrives as a cookie.
  EXPECT_EQ(rec[0].target, "/controls/ctl.cab?dl_token=Tok1secret&lang=en");
  EXPECT_EQ(rec[0].cookies["HP_Session"], "sess-Sess1secret");
  // Version 1,0,0,1 is installed by now and asking for it again would simply answer 0. The higher
  // versions here and in the next request make an installation necessary, so that the refusal and
  // the failed download are really reached.
  EXPECT_NE(request("ftp://bob:Pw2secret@" + server + "/controls/ctl.cab?token=Tok2secret#version=1,0,0,2"), 0);
  EXPECT_NE(request("https://" + server + "/controls/gone.cab?sid=Sid3secret#version=1,0,0,3"), 0);

  EXPECT_TRUE(log.Contains("codebase:https://" + server + "/controls/ctl.cab?dl_token=***&lang=en#version=1,0,0,1"));
  EXPECT_TRUE(log.Contains("/ctl.cab\n"));  // the local package and its signature check
  EXPECT_TRUE(log.Contains("protocol is not allowed, ftp://" + server + "/controls/ctl.cab?token=***#version=1,0,0,2"));
  EXPECT_TRUE(log.Contains("LoadCAB() failed, https://" + server + "/controls/gone.cab?sid=***"));
  // Each password, token and session value above ends in the word secret, so one search covers
  // them all. The user names lack that marker; the exact addresses expected above show that they
  // are dropped.
  for (const auto& l : log.Lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

// With version 1,0,0,1 in place, a failed update could be mistaken for success because a usable
// component exists. The callback must still get the failure code, and the old module must stay.
TEST_F(UpdaterTest, FailedUpdateOfAnInstalledComponentReportsItsRealCode) {
  Serve("ctl.cab", Packages::Get().v1);
  Completion first;
  ASSERT_EQ(Request(Codebase("ctl.cab", "1,0,0,1"), first), 0);
  ASSERT_TRUE(Finished(first));
  ASSERT_EQ(first.results, std::vector<int>{0});

  // A newer version is offered, but the gateway does not have it.
  gw_->configure("{\"routes\": {\"GET /controls/ctl2.cab\": [{\"status\": 404}]}}");
  Completion done;
  CaptureLog log;
  ASSERT_EQ(Request(Codebase("ctl2.cab", "1,0,0,2"), done), 0);
  ASSERT_TRUE(Finished(done));
  EXPECT_EQ(updater_->m_nUpdateNeed, 1);
  ASSERT_EQ(done.results.size(), 1u);
  EXPECT_NE(done.results[0], 0);
  // The code handed to the callback and the one kept in the object must agree, since a caller may
  // read either.
  EXPECT_EQ(done.results[0], updater_->m_nResult);
  EXPECT_TRUE(log.Contains("update failed, the installed version is kept"));
  EXPECT_TRUE(fs::exists(Installed()));
  EXPECT_FALSE(TempFoldersLeft());
}

TEST_F(UpdaterTest, UnsignedPackageIsRefusedBeforeAnyRoute) {
  // A service is running on purpose: the package could be passed on to it, so an untouched service
  // shows that the signature check comes before the choice of a route.
  InstallerStandIn service(GetInstallerSocketPath(kInstallerService).GetString(), {}, env_->tmp.path() + "/rec");
  ASSERT_TRUE(service.ready());
  Serve("ctl.cab", Packages::Get().unsignedV1);
  Completion done;
  CaptureLog log;
  ASSERT_EQ(Request(Codebase("ctl.cab", "1,0,0,1"), done), 0);
  ASSERT_TRUE(Finished(done));
  ASSERT_EQ(done.results.size(), 1u);
  EXPECT_NE(done.results[0], 0);
  EXPECT_TRUE(log.Contains("VerifyCAB() failed"));
  // The service was asked its version only: no package reached it.
  EXPECT_EQ(Slurp(env_->tmp.path() + "/rec/log.txt"), "version\n");
  EXPECT_FALSE(fs::exists(Installed()));
}

// The installer service's scripted answers and what the request makes of them.
TEST_F(UpdaterTest, InstallerServiceAnswers) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int result;
    const char* logged;
    bool reevaluated;
  };
  // All rows end in 0, so only the log and the installed file tell them apart. Answers 0 and 3
  // finish the job. Answer 2 counts only if the service comes back with a new version; with the
  // same version, and for the last two answers, the updater installs the package itself.
  const std::vector<Case> cases = {
      {"installed", {"--answers", "0"}, 0, "control installed successfully using installer service", false},
      {"reboot", {"--answers", "3"}, 0, "The computer need be rebooted to complete the installation", false},
      {"self update", {"--answers", "2", "--new-version", "1.0.0.2", "--restart-ms", "300"}, 0,
       "Service updated itself successfully", false},
      {"self update, same version", {"--answers", "2", "--restart-ms", "300"}, 0, "Service failed to update itself", true},
      {"dependency", {"--answers", "0x10000000"}, 0, "failed to install through service, because of dependency", true},
      {"transaction failed", {"--answers", "-1"}, 0, "failed to install through installer service", true},
  };
  Serve("ctl.cab", Packages::Get().v1);
  std::string socket = GetInstallerSocketPath(kInstallerService).GetString();
  for (const auto& c : cases) {
    // The distance from the first element gives the row number, hence rec-0 to rec-5. This works
    // only because c is a reference into the vector; a copy would have an unrelated address.
    std::string record = env_->tmp.path() + "/rec-" + std::to_string(&c - cases.data());
    std::vector<std::string> args = c.args;
    InstallerStandIn service(socket, args, record);
    ASSERT_TRUE(service.ready()) << c.what;
    // A row that fell back to the direct way leaves the control installed. Without this clean-up
    // the next request would find it current, answer 0 at once and never reach the service.
    // Removing a file that does not exist is no error.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID");
    fs::remove(Installed());
    Completion done;
    CaptureLog log;
    ASSERT_EQ(Request(Codebase("ctl.cab", "1,0,0,1"), done), 0) << c.what;
    ASSERT_TRUE(Finished(done)) << c.what;
    EXPECT_EQ(done.results, std::vector<int>{c.result}) << c.what;
    EXPECT_TRUE(log.Contains("Installer Service is running")) << c.what;
    EXPECT_TRUE(log.Contains(c.logged)) << c.what;
    EXPECT_EQ(log.Contains("Re-avaluate conditions:"), c.reevaluated) << c.what;
    // Re-evaluated without the service: the package went the direct way.
    EXPECT_EQ(fs::exists(Installed()), c.reevaluated) << c.what;
    // The service got the downloaded package byte for byte.
    EXPECT_EQ(Slurp(record + "/package-1.bin"), Slurp(Packages::Get().v1)) << c.what;
    // The space after the name is part of the search, so a longer name that merely begins with
    // ctl.cab does not match.
    EXPECT_NE(Slurp(record + "/log.txt").find("install name=ctl.cab "), std::string::npos) << c.what;
    if (std::string(c.what) == "reboot") {
      EXPECT_TRUE(log.Contains("reboot required")) << c.what;
    }
  }
}

TEST_F(UpdaterTest, StopDuringATrickledDownloadReturnsPromptlyAndCleansUp) {
  // The content is no cabinet, which does not matter here: the request is stopped long before the
  // file is complete.
  std::string big = env_->tmp.path() + "/big.cab";
  q9test::WriteFile(big, std::string(200000, 'x'));
  // At 200 bytes every 100 ms the 200000 bytes need 1000 steps, about 100 seconds. A return within
  // the 10 seconds allowed below therefore cannot come from a finished download.
  Serve("ctl.cab", big, ", \"trickle\": {\"bytes\": 200, \"interval_ms\": 100}");
  Completion done;
  ASSERT_EQ(Request(Codebase("ctl.cab", "1,0,0,1"), done), 0);
  // Wait until the download is under way: its first bytes are in the file.
  ASSERT_TRUE(q9test::WaitUntil([&] { return DownloadedBytes() > 0; }, std::chrono::seconds(30)));
  auto start = std::chrono::steady_clock::now();
  updater_->Stop(true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Stop(true) has waited for the worker, so the answer should be there already; one second is
  // only a margin.
  ASSERT_TRUE(done.Wait(1, 1));
  EXPECT_EQ(done.results, std::vector<int>{1223});
  EXPECT_FALSE(TempFoldersLeft());

  // The object is ready for the next request, and going away while one runs is prompt too.
  Completion next;
  ASSERT_EQ(Request(Codebase("ctl.cab", "1,0,0,1"), next), 0);
  // The first download is on record already, so a count of 2 means that the new request has
  // reached the gateway. The loop gives up after 500 rounds of 20 ms, ten seconds.
  for (int i = 0; i < 500 && gw_->recorded().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  start = std::chrono::steady_clock::now();
  // Here the destructor has to stop the running worker. The Completion is still in scope, so a
  // last callback has somewhere to write.
  updater_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(TempFoldersLeft());
}

TEST_F(UpdaterTest, ServiceModeAndOwnUpdateOutcomes) {
  CaptureLog log;
  // Inside the service: the local package is installed directly.
  std::string local = env_->tmp.path() + "/received/ctl.cab";
  fs::create_directories(fs::path(local).parent_path());
  fs::copy_file(Packages::Get().v1, local);
  // In this mode the codebase is a local path, and neither the gateway nor a server address takes
  // part.
  updater_->m_bInService = true;
  Completion inService;
  ASSERT_EQ(updater_->InstallControl(kTestControl, local.c_str(), "", "", Completion::Proc, &inService), 0);
  ASSERT_TRUE(Finished(inService));
  EXPECT_EQ(inService.results, std::vector<int>{0});
  EXPECT_TRUE(log.Contains("successfully installed inside service"));
  EXPECT_TRUE(fs::exists(Installed()));

  // An install hook that would be needed cannot run inside the service.
  updater_->m_bIsHook = true;
  Completion hook;
  // A class id that has not been installed, so the request cannot end early because the control is
  // already current.
  ASSERT_EQ(updater_->InstallControl("{22222222-3333-4444-5555-666666666666}", local.c_str(), "", "", Completion::Proc, &hook), 0);
  ASSERT_TRUE(Finished(hook));
  // The same code that the dependency row of InstallerServiceAnswers lets the service return. The
  // updater outside the service takes it as a reason to install by another route.
  EXPECT_EQ(hook.results, std::vector<int>{0x10000000});
  // Both flags belong to the object, not to one request, and would carry over into the request
  // below.
  updater_->m_bIsHook = false;
  updater_->m_bInService = false;

  // The service's own update while no service runs has no route.
  Completion own;
  ASSERT_EQ(updater_->InstallControl("service:halbrook component installer", Codebase("svc.cab", "1,0,0,1").c_str(), "",
                                     "", Completion::Proc, &own),
            0);
  ASSERT_TRUE(Finished(own));
  EXPECT_EQ(own.results, std::vector<int>{5});
  EXPECT_TRUE(log.Contains("update Service itself"));
  EXPECT_TRUE(log.Contains("do not have enough rights to install this package"));
}

TEST_F(UpdaterTest, CallbackThatThrowsLeavesTheObjectUsable) {
  Serve("ctl.cab", Packages::Get().v1);
  CaptureLog log;
  // Static because the callback must convert to a plain function pointer and so cannot capture a
  // local. It keeps its value between repeated runs of the test, hence the explicit reset.
  static std::atomic<int> calls;
  calls = 0;
  auto throwing = [](int result, const char*, void*) {
    // Counted before the throw, so the test can see that the callback was entered although it
    // never returns normally.
    if (result == 0) ++calls;
    throw std::runtime_error("callback failed");
  };
  ASSERT_EQ(updater_->InstallControl(kTestControl, Codebase("ctl.cab", "1,0,0,1").c_str(), "", "", throwing, nullptr), 0);
  // There is no Completion to wait on, so the counter is polled, for at most 3000 rounds of 10 ms,
  // thirty seconds.
  for (int i = 0; i < 3000 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  updater_->Stop(true);  // the request is done: this only waits for its worker
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(log.Contains("Exception occurred in Callback func"));
  Completion again;
  ASSERT_EQ(Request(Codebase("ctl.cab", "1,0,0,1"), again), 0);
  ASSERT_TRUE(Finished(again));
  EXPECT_EQ(again.results, std::vector<int>{0});
}

// A callback may delete its own updater: the worker ends without touching it
// (the address checker sees any use after free), and the deletion does not
// wait for the worker that runs it.
TEST_F(UpdaterTest, CallbackThatDeletesItsUpdaterEndsTheWorkerCleanly) {
  Serve("ctl.cab", Packages::Get().v1);
  CaptureLog log;
  // Takes the updater over from the fixture, so that the callback is the only one to delete it.
  // The other two members are atomic because the worker thread writes them and the test thread
  // reads them.
  struct Owner {
    USmartUpdateEx* updater;
    std::atomic<int> result{-1};
    std::atomic<bool> deleted{false};
  } owner{updater_.release()};
  auto deleting = [](int result, const char*, void* context) {
    auto* o = static_cast<Owner*>(context);
    o->result = result;
    delete o->updater;
    // Reached only if the delete returned. A destructor that waited for its own worker thread
    // would hang here and leave the flag false.
    o->deleted = true;
  };
  ASSERT_EQ(owner.updater->InstallControl(kTestControl, Codebase("ctl.cab", "1,0,0,1").c_str(), "", "", deleting,
                                          &owner),
            0);
  // The wait is for the worker's closing log line, not for the flag: the worker still runs for a
  // moment after the callback, and both the owner and the log must outlive it.
  ASSERT_TRUE(q9test::WaitUntil([&] { return log.Contains("Thread finished"); }, std::chrono::seconds(60)));
  EXPECT_TRUE(owner.deleted);
  EXPECT_EQ(owner.result, 0);
  EXPECT_FALSE(log.Contains("Thread was terminated"));
  EXPECT_TRUE(fs::exists(Installed()));
}

TEST_F(UpdaterTest, ProbeRunsOneRequest) {
  Serve("ctl.cab", Packages::Get().v1);
  std::string out;
  int rc = q9test::Run(q9test::Quote(Q9_PROBE) + " install '" + kTestControl + "' " +
                           q9test::Quote(Codebase("ctl.cab", "1,0,0,1")) + " --silent",
                       &out);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "0\n");
  EXPECT_TRUE(fs::exists(Installed()));
  // Without a codebase the probe ends with exit code 1, which sets a wrong command line apart from
  // a request that ran.
  EXPECT_EQ(q9test::Run(q9test::Quote(Q9_PROBE) + " install '" + kTestControl + "'", &out), 1);
}

TEST_F(UpdaterTest, StopWhileTheInstallerServiceWorksReturnsPromptly) {
  std::string record = env_->tmp.path() + "/rec";
  // The service holds its answer back for 60 seconds, far beyond the 5 allowed for Stop, so a
  // prompt return shows that the wait for the service was broken off.
  InstallerStandIn service(GetInstallerSocketPath(kInstallerService).GetString(), {"--answer-delay-ms", "60000"}, record);
  ASSERT_TRUE(service.ready());
  Serve("ctl.cab", Packages::Get().v1);
  Completion done;
  ASSERT_EQ(Request(Codebase("ctl.cab", "1,0,0,1"), done), 0);
  // Wait until the package has reached the service.
  for (int i = 0; i < 1000 && Slurp(record + "/log.txt").find("install") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto start = std::chrono::steady_clock::now();
  updater_->Stop(true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(done.Wait(1, 1));
  EXPECT_EQ(done.results, std::vector<int>{1223});
  EXPECT_FALSE(fs::exists(Installed()));  // no other route after the stop
  EXPECT_FALSE(TempFoldersLeft());
}

TEST_F(UpdaterTest, AStopAskedWhileBusyOutlivesARefusedRequest) {
  std::string record = env_->tmp.path() + "/rec";
  InstallerStandIn service(GetInstallerSocketPath(kInstallerService).GetString(), {"--answer-delay-ms", "60000"}, record);
  ASSERT_TRUE(service.ready());
  Serve("ctl.cab", Packages::Get().v1);
  Completion done, refused;
  ASSERT_EQ(Request(Codebase("ctl.cab", "1,0,0,1"), done), 0);
  ASSERT_TRUE(q9test::WaitUntil([&] { return Slurp(record + "/log.txt").find("install") != std::string::npos; },
                                std::chrono::seconds(30)));
  // Asked without waiting; a request that comes while the worker still runs is refused and leaves the stop alone.
  updater_->Stop(false);
  EXPECT_EQ(Request(Codebase("ctl.cab", "1,0,0,1"), refused), 32);
  // Thirty seconds is half the service's answer delay, so an answer within that time comes from
  // the stop that was asked for earlier. Had the refused request cleared that stop, this wait
  // would run out.
  ASSERT_TRUE(done.Wait(1, 30));
  EXPECT_EQ(done.results, std::vector<int>{1223});
  updater_->Stop(true);
  EXPECT_TRUE(refused.results.empty());
  EXPECT_FALSE(fs::exists(Installed()));
}

TEST_F(UpdaterTest, DirectRouteRefusals) {
  CaptureLog log;
  // This overload works on a local file and returns its result directly, with no worker or
  // callback. Both names are refused by their ending; the test creates neither file.
  EXPECT_EQ(updater_->InstallControl(CString("a.c"), 1), -1);
  EXPECT_TRUE(log.Contains("incorect file extension"));
  EXPECT_EQ(updater_->InstallControl(CString("/tmp/pkg.zip"), 1), -1);
  EXPECT_TRUE(log.Contains("unsupported file type"));
  std::string upper = env_->tmp.path() + "/ctl.CAB";
  fs::copy_file(Packages::Get().v1, upper);
  // The extension is matched without regard to case, so .CAB is installed like .cab.
  EXPECT_EQ(updater_->InstallControl(CString(upper.c_str()), 1), 0);
  EXPECT_TRUE(fs::exists(Installed()));
}

// The user-mode installer processes, started through the helper stand-in.
class UserModeTest : public UpdaterTest {
 protected:
  // The base part must run first, since it creates the environment and the updater used here.
  // Silent mode is switched off because a silent updater refuses to start user-mode processes. The
  // variables have to be set before a start, as the helper inherits them.
  void SetUp() override {
    UpdaterTest::SetUp();
    updater_->m_bSilent = false;
    helperLog_ = env_->tmp.path() + "/helper.log";
    ::setenv("Q9_HELPER_LOG", helperLog_.c_str(), 1);
    ::setenv("Q9_HELPER_STANDIN", Q9_INSTALLER_STANDIN, 1);
    ::setenv("Q9_HELPER_SOCKET_1", GetInstallerSocketPath(kInstallerAppHigh).GetString(), 1);
    ::setenv("Q9_HELPER_SOCKET_2", GetInstallerSocketPath(kInstallerAppMedium).GetString(), 1);
    ::setenv("Q9_HELPER_STANDIN_ARGS", ("--record " + env_->tmp.path() + "/rec").c_str(), 1);
    ::unsetenv("Q9_HELPER_EXIT");
  }
  void TearDown() override {
    // The helper's processes end with the test.
    for (int type : {1, 2}) {
      // A started process leaves its process id in a file named after its socket with .ready
      // added.
      std::string ready = std::string(GetInstallerSocketPath(type).GetString()) + ".ready";
      // Text without a number gives 0, the case of a process that was never started. It must not
      // reach kill, where 0 would signal the whole process group of the test.
      int pid = std::atoi(Slurp(ready).c_str());
      if (pid > 0) ::kill(pid, SIGTERM);
    }
    // Variables belong to the whole process and would otherwise leak into the tests that follow.
    for (const char* v : {"Q9_HELPER_LOG", "Q9_HELPER_STANDIN", "Q9_HELPER_SOCKET_1", "Q9_HELPER_SOCKET_2",
                          "Q9_HELPER_STANDIN_ARGS", "Q9_HELPER_EXIT"})
      ::unsetenv(v);
    // Comes last, because the socket paths and ready files read above depend on the private
    // environment it removes.
    UpdaterTest::TearDown();
  }
  static void Register(HKEY root) {
    std::string key = std::string("Software\\Classes\\CLSID\\") + kInstallerHelperClsid + "\\LocalServer32";
    std::string path = Q9_HELPER_STANDIN_SCRIPT;
    // The length of a REG_SZ value includes the terminating null, hence the added one.
    RegSetKeyValueA(root, key.c_str(), nullptr, REG_SZ, path.c_str(), static_cast<DWORD>(path.size() + 1));
  }
  std::string helperLog_;
};

TEST_F(UserModeTest, MediumProcessIsStartedAsTheUserAndInstalls) {
  Register(HKEY_CURRENT_USER);
  CaptureLog log;
  ASSERT_TRUE(updater_->StartUserModeService(2));
  EXPECT_EQ(Slurp(helperLog_), "StartAsUser 2 0\n");
  // Already running: used as it is.
  ASSERT_TRUE(updater_->StartUserModeService(2));
  EXPECT_EQ(Slurp(helperLog_), "StartAsUser 2 0\n");

  // An arbitrary window handle: 0x5150 is 20816 in decimal, the number expected in the record
  // below, which proves that the handle reaches the process.
  updater_->m_hWnd = reinterpret_cast<HWND>(0x5150);
  std::string pkg = env_->tmp.path() + "/ctl.cab";
  fs::copy_file(Packages::Get().v1, pkg);
  EXPECT_EQ(updater_->InstallUsingService(2, pkg.c_str(), false), 0);
  std::string record = Slurp(env_->tmp.path() + "/rec/log.txt");
  EXPECT_NE(record.find("window 20816 length 16\ninstall name=ctl.cab"), std::string::npos) << record;
  // The service's own update never goes to a user-mode process.
  EXPECT_EQ(updater_->InstallUsingService(2, pkg.c_str(), true), 0);
  EXPECT_TRUE(log.Contains("service can be updated through InstallerService only"));
}

TEST_F(UserModeTest, HighProcessThroughTheElevatedHelperOrAsTheUser) {
  // Only the machine's registration counts for the elevated start.
  Register(HKEY_CURRENT_USER);
  std::unique_ptr<IInstallerHelperElevated> elevated;
  EXPECT_EQ(CreateElevatedInstallerHelper(nullptr, &elevated), REGDB_E_CLASSNOTREG);
  // So the start falls back to the per-user start in mode 1.
  ASSERT_TRUE(updater_->StartUserModeService(1));
  EXPECT_EQ(Slurp(helperLog_), "StartAsUser 1 0\n");
  // A version other than 0 shows that a process really answers on the socket of the high type,
  // beyond the helper's note that it was started.
  EXPECT_NE(srvGetServiceVersion(500, kInstallerAppHigh), 0u);
}

TEST_F(UserModeTest, ElevatedHelperStartsTheHighProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "the elevation command would ask a user";
  Register(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(updater_->StartUserModeService(1));
  // The log holds this one line only, so the per-user start was not tried in addition.
  EXPECT_EQ(Slurp(helperLog_), "StartOnAltPipe\n");
}

TEST_F(UserModeTest, RefusedStarts) {
  Register(HKEY_CURRENT_USER);
  CaptureLog log;
  // The three refusals all return false, so each is told apart by its log text. Every step clears
  // the cause of the one before: silent mode, then a type other than 1 and 2, then a helper that
  // exits with 1.
  updater_->m_bSilent = true;
  EXPECT_FALSE(updater_->StartUserModeService(2));
  EXPECT_TRUE(log.Contains("attempt to run in service or with silent flag"));
  updater_->m_bSilent = false;
  EXPECT_FALSE(updater_->StartUserModeService(3));
  EXPECT_TRUE(log.Contains("invalid argument ServiceType"));
  ::setenv("Q9_HELPER_EXIT", "1", 1);
  EXPECT_FALSE(updater_->StartUserModeService(2));
  EXPECT_TRUE(log.Contains("StartPerUserService() failed"));
}

// Belongs to the UpdaterTest suite in spite of its place after the user-mode tests. The two
// versions lie on either side of the change: 6010.2007.1000.5 must get the package as
// Q9ISUpdate.cab, 6010.2007.1001.0 under its own name.
TEST_F(UpdaterTest, ServiceSelfUpdateRenamesThePackageForOldServices) {
  std::string socket = GetInstallerSocketPath(kInstallerService).GetString();
  for (const auto& [version, name] : std::vector<std::pair<std::string, std::string>>{
           {"6010.2007.1000.5", "Q9ISUpdate.cab"}, {"6010.2007.1001.0", "ctl.cab"}}) {
    std::string record = env_->tmp.path() + "/rec-" + version;
    InstallerStandIn service(socket, {"--version", version, "--answers", "2", "--new-version", "6030.0.0.0",
                                      "--restart-ms", "200"},
                             record);
    ASSERT_TRUE(service.ready());
    std::string folder = env_->tmp.path() + "/dl-" + version;
    // Each version needs its own folder and a new copy of the package, because the file is deleted
    // once it has been sent.
    fs::create_directories(folder);
    std::string pkg = folder + "/ctl.cab";
    fs::copy_file(Packages::Get().v1, pkg);
    CaptureLog log;
    EXPECT_EQ(updater_->InstallUsingService(0, pkg.c_str(), true), 0) << version;
    EXPECT_NE(Slurp(record + "/log.txt").find("install name=" + name + " "), std::string::npos) << version;
    EXPECT_FALSE(fs::exists(folder + "/" + name)) << version;  // the file sent is deleted
    EXPECT_TRUE(log.Contains("Service updated itself successfully")) << version;
  }
}

}  // namespace

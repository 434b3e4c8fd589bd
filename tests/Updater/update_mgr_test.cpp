// The component update manager: the update sequence's lines and keyed values,
// and whole runs of the wait dialog under the scripted backend, installing the
// installer tests' signed control from the simulated gateway through the real
// updater core (and the installer service's stand-in where a restart of the
// machine is wanted).
#include "UpdateMgr.h"
#include "Updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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
#include "m_exception.h"
#include "m_registry.h"
#include "msg/window.h"
#include "relaunch_record.h"
#include "urlzone.h"
#include "wait_until.h"

namespace fs = std::filesystem;

namespace {

// Both a real newline and the two characters backslash and n end a line, so the C++ literal "\\n"
// in a case stands for the written form. An end at the very last character opens no further line:
// "one\ntwo\n" gives "one" at index 0, "two" at index 1 and false at index 2, while "\n" alone
// still gives one empty line.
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
    // Asks for index 0, 1, 2 and so on until GetLine returns false, so a case checks both the
    // lines' texts and where the sequence stops.
    for (int i = 0; UpdateMgr::GetLine(c.text, i, line); ++i) got.emplace_back(line.GetString());
    EXPECT_EQ(got, c.lines) << c.text;
    // A negative index is refused even when the text has lines.
    EXPECT_FALSE(UpdateMgr::GetLine(c.text, -1, line)) << c.text;
  }
}

// SplitLine takes two values from a line, but /REM: and /TASKID: count as keys too and end the
// value in front of them: "/URL:u#1 /REM:note /ID:{A} /TASKID:7" gives the address "u#1" and the
// identifier "{A}". Blanks around a value are dropped, and a key that is absent leaves its value
// empty.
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

// The prefix counts only as all lower or all upper case, at the very start of the text. The rest
// is then upper-cased and put in braces, so "CLSID:ab-cd" becomes "{AB-CD}". Anything else comes
// back as it was, including a braced identifier in lower case.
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
  // The policy is handed back through a byte buffer, so the DWORD is copied in as bytes. Answering
  // "allow" to any action keeps zone policy from deciding the outcome of these runs.
  HRESULT ProcessUrlAction(const char16_t*, DWORD, BYTE* policy, DWORD, DWORD) override {
    DWORD p = URLPOLICY_ALLOW;
    std::memcpy(policy, &p, sizeof p);
    return S_OK;
  }
};

// Signed packages of the test control, made once: version 1,0,0,1 to be
// served as ctl.cab, 1,0,0,2 as ctl2.cab (a package's .inf is named after it).
struct Package {
  // The function's static is built at the first call and lives until the process ends, and with it
  // the temporary folder that holds both cabinets. A failure while building shows in whichever
  // test or suite set-up called first.
  static Package& Get() {
    static Package p;
    return p;
  }
  q9test::TempDir tmp;
  std::string cab, cab2;

 private:
  Package() {
    cab = Make("1", Q9_TEST_CONTROL_V1, "ctl.inf");
    cab2 = Make("2", Q9_TEST_CONTROL_V2, "ctl2.inf");
  }
  // The digit in v keeps the two builds apart and is also the last part of the version: "1" gives
  // the folder src1, the files plain1.cab and ctl1.cab, and FileVersion 1,0,0,1. The .inf is named
  // by the caller because it has to match the name the cabinet is served under, not the name of
  // the file on disk.
  std::string Make(const std::string& v, const char* module, const std::string& inf) {
    auto& pki = q9test::InstallerEnv::Get();
    std::string src = tmp.path() + "/src" + v;
    fs::create_directories(src);
    fs::copy_file(module, src + "/q9testctl.so");
    q9test::WriteFile(src + "/" + inf, "[version]\nsignature=\"$CHICAGO$\"\nAdvancedINF=2.0\n[Add.Code]\n"
                                        "q9testctl.so=q9testctl.so\n[q9testctl.so]\nfile-win32-x86=thiscab\nclsid=" +
                                            std::string(kTestControl) + "\nFileVersion=1,0,0," + v + "\n");
    std::string plain = tmp.path() + "/plain" + v + ".cab";
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and so cannot stand
    // in a function that returns a string.
    EXPECT_TRUE(q9test::MakeCabinet(plain, src, {inf, "q9testctl.so"}));
    std::string out = tmp.path() + "/ctl" + v + ".cab";
    EXPECT_TRUE(q9test::SignCabinet(plain, out, pki.maker, "-n 'Q9 Component'"));
    return out;
  }
};

// What the user saw while the dialog ran.
struct Seen {
  // A set, because the dialog's text is read every few milliseconds and the tests only ask whether
  // a text was there at some time.
  std::set<std::string> texts;
  std::vector<int> positions;  // the bar's position after each pass, when it changed
  bool visible = false;
  // Stays at -1 when the window was not visible at any look, so a check for at least 2000 fails in
  // that case too.
  long long firstVisibleMs = -1;  // after the dialog came up
  bool ended = false;
  int dialogs = 0;
};

// One gateway process serves the whole suite, while the environment and the manager are made anew
// for each test. A test sets what the gateway serves, writes the sequence into mgr_, and calls
// Run, which plays the user and returns once the dialog and its worker are both done.
class UpdateMgrRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Builds the cabinets before the first test, so their signing does not fall into a test that
    // measures time.
    Package::Get();
    gw_ = new q9gw::GatewayProcess(600);
  }
  static void TearDownTestSuite() {
    delete gw_;
    gw_ = nullptr;
  }
  void SetUp() override {
    // Comes first: the pipe folder written to the registry further down is taken from this
    // environment.
    env_ = std::make_unique<q9test::PrivateEnvironment>();
    ::setenv("SSL_CERT_FILE", gw_->caFile().c_str(), 1);
    // gw_ is a plain pointer, so this calls the gateway's own reset and does not end the process.
    gw_->reset();
    SetInternetSecurityManagerFactory([] { return std::make_unique<AllowAll>(); });
    AddRegistryStringValueA(HKEY_LOCAL_MACHINE, kRemoteAccessKey, "InstallerPipeFolder", env_->pipes.c_str());
    // A static of the updater class: it holds for managers that a test makes later as well.
    USmartUpdateEx::s_nExternalServiceWaitMs = 5000;
    mgr_ = std::make_unique<UpdateMgr>("Zorvane Vardle Client");
    // The host is set on this manager alone. A test that replaces mgr_ loses it, which is why the
    // loops over several cases set it again.
    mgr_->Updater().m_strServerHost = ("127.0.0.1:" + std::to_string(gw_->httpsPort())).c_str();
  }
  void TearDown() override {
    // The manager goes first, while the scripted backend, the zone policy and the private
    // environment it worked with are still in place.
    mgr_.reset();
    q9dlg::SetBackend(nullptr);
    SetInternetSecurityManagerFactory(nullptr);
    env_.reset();
  }
  // The text in extra is put straight behind the body's value inside the JSON object, so it has to
  // begin with a comma, as in ", \"no_content_length\": true". The name is the one in the address
  // and may differ from the cabinet's file name.
  void Serve(const std::string& name, const std::string& extra = "", const std::string& cab = Package::Get().cab) {
    gw_->configure("{\"routes\": {\"GET /controls/" + name + "\": [{\"body_b64\": \"" +
                   q9test::Base64(q9test::Slurp(cab)) + "\"" + extra + "}]}}");
  }
  // The part behind "#" is the version asked for, not part of the path the gateway sees: its route
  // is just "GET /controls/" and the name.
  std::string Codebase(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(gw_->httpsPort()) + "/controls/" + name + "#1,0,0,1";
  }
  std::string Installed() const { return env_->machineDpf + "/q9testctl.so"; }

  // A user who watches each update dialog until it ends (or, with
  // cancelWhen, clicks Cancel once that holds).
  void Watch(Seen& seen, const std::string& expectedCaption, const std::function<bool()>& cancelWhen = nullptr) {
    // The backend keeps this function after Watch has returned. The caption and the condition are
    // therefore captured by value, but seen is a reference and has to outlive the dialogs that are
    // watched.
    q9dlg::UseScriptedBackend([&seen, expectedCaption, cancelWhen](HWND dialog, int templateId) {
      EXPECT_EQ(templateId, IDD_UPDATE_WAIT);
      ++seen.dialogs;
      char caption[128];
      GetWindowTextA(dialog, caption, sizeof caption);
      EXPECT_EQ(std::string(caption), expectedCaption);
      auto started = std::chrono::steady_clock::now();
      // The limit turns a dialog that does not end into a failed check: the loop is left and
      // seen.ended becomes false.
      auto deadline = started + std::chrono::seconds(90);
      while (!q9dlg::DialogEnded(dialog) && std::chrono::steady_clock::now() < deadline) {
        // Waits up to 5 ms while messages are dispatched, which is what lets the dialog move on.
        // It may end during this wait, so the state is asked again before its controls are read.
        q9msg::WaitDispatching(0, nullptr, 5);
        if (q9dlg::DialogEnded(dialog)) break;
        // Has to stand before seen.visible is updated: the time is taken at the first visible
        // look, which is known by the flag still being false.
        if (IsWindowVisible(dialog) && !seen.visible)
          seen.firstVisibleMs =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        seen.visible = seen.visible || IsWindowVisible(dialog);
        char text[256];
        GetDlgItemTextA(dialog, IDC_UPDATE_TEXT, text, sizeof text);
        seen.texts.insert(text);
        int pos = static_cast<int>(SendDlgItemMessageA(dialog, IDC_UPDATE_PROGRESS, PBM_GETPOS, 0, 0));
        // Repeats are left out, so a bar seen at 0, 0, 40, 40, 100 is kept as 0, 40, 100.
        if (seen.positions.empty() || seen.positions.back() != pos) seen.positions.push_back(pos);
        // One click is enough: it ends the dialog at once, so the loop's condition stops the next
        // pass and the button is not pressed again.
        if (cancelWhen && cancelWhen()) {
          q9dlg::ClickButton(dialog, IDCANCEL);
          EXPECT_TRUE(q9dlg::DialogEnded(dialog));  // at once
        }
      }
      seen.ended = q9dlg::DialogEnded(dialog);
    });
  }
  // Runs the manager's dialog under the watching user; false when it was cancelled.
  bool Run(Seen& seen, const std::function<bool()>& cancelWhen = nullptr) {
    Watch(seen, "Updating Zorvane Vardle Client", cancelWhen);
    bool ok = mgr_->InitUI();
    EXPECT_TRUE(seen.ended);
    // The worker writes its last lines after the dialog has its end: they go
    // to the test's log before the test's checks and its log capture end.
    mgr_->Updater().WaitForWorker();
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
  // The identifier is given with its "clsid:" prefix in lower case. The log lines checked below
  // carry the braced upper-case form, which shows that the run rewrites it before installing.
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
  // One position strictly between 0 and 100 is enough. The slowed download is there to make such a
  // look likely; a bar that jumped from 0 to 100 would fail here.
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
  // Without a length no start message is posted, and the "Downloading" text, which comes with that
  // message, does not appear either.
  EXPECT_FALSE(log.Contains("WM_SMARTUPDATE_START"));
  EXPECT_FALSE(seen.texts.count("Downloading ctl.cab..."));
  // The bar was looked at while the dialog ran, and stood at 0 until the end set it to 100.
  ASSERT_FALSE(seen.positions.empty());
  EXPECT_EQ(seen.positions.front(), 0);
  for (int p : seen.positions) EXPECT_TRUE(p == 0 || p == 100) << p;
}

TEST_F(UpdateMgrRun, LineWithoutAddressFailsWith87AndTheRunGoesOn) {
  Serve("ctl.cab");
  const std::string good = " /URL:" + Codebase("ctl.cab") + " /ID:" + kTestControl;
  struct Case {
    std::string sequence;
    int last;
  };
  // A failure stays the run's result, also when a success comes after it.
  for (const Case& c : {Case{good + " \\n /ID:{AB} /REM:no address", 87}, Case{"\n" + good, 87}}) {
    // A manager for each case, so that the second case's 87 cannot be left over from the first.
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
  // The service's answer 3 reaches the manager as 3010, the system's code for "done, but a restart
  // is required". The component is in place, yet the dialog's event reports it as failed.
  EXPECT_EQ(mgr_->GetLastResult(), 3010);
  EXPECT_TRUE(log.Contains("WM_INSTALL_EVENT, INSTALL_STATE_FAILED"));
  EXPECT_TRUE(log.Contains("Installation Failed For Component"));
}

TEST_F(UpdateMgrRun, ARestartWantedOutlivesALaterSuccessAndGivesWayToAFailure) {
  Serve("ctl.cab");
  const std::string good = " /URL:" + Codebase("ctl.cab") + " /ID:" + kTestControl;
  struct Case {
    const char* answers;  // the installer service's results in turn
    std::string sequence;
    int last;
  };
  // The results rank as failure, then restart, then success: 3010 followed by 0 stays 3010, 0
  // followed by 3010 becomes 3010, and 3010 followed by 87 becomes 87. In the last case the second
  // line has no address and does not reach the service, so a single answer is enough.
  for (const Case& c : {Case{"3,0", good + " \\n" + good, 3010}, Case{"0,3", good + " \\n" + good, 3010},
                        Case{"3", good + " \\n /ID:{AB}", 87}}) {
    std::string socket = GetInstallerSocketPath(kInstallerService).GetString();
    q9test::InstallerStandIn service(socket, {"--answers", c.answers});
    ASSERT_TRUE(service.ready()) << c.answers;
    mgr_ = std::make_unique<UpdateMgr>("Zorvane Vardle Client");
    mgr_->Updater().m_strServerHost = ("127.0.0.1:" + std::to_string(gw_->httpsPort())).c_str();
    mgr_->m_csSequence = c.sequence.c_str();
    CaptureLog log;
    Seen seen;
    EXPECT_TRUE(Run(seen)) << c.answers;
    EXPECT_EQ(mgr_->GetLastResult(), c.last) << c.answers;
    // An install that wants a restart writes the "Completed" line as well, so two good lines give
    // 2. The line without an address writes none, which leaves 1 in the last case.
    EXPECT_EQ(log.Count("0,,,, Installation Completed For Component: "), c.last == 87 ? 1 : 2) << c.answers;
  }
}

TEST_F(UpdateMgrRun, CancelDuringADownloadEndsAtOnceAndTheCoreIsStopped) {
  std::string big = env_->tmp.path() + "/big.cab";
  // The content is no cabinet, which does not matter as the download is cut off. At 1000 bytes
  // every 20 ms the 400000 bytes take about 8 s, long enough for the watcher to see the
  // downloading state.
  q9test::WriteFile(big, std::string(400000, 'x'));
  gw_->configure("{\"routes\": {\"GET /controls/big.cab\": [{\"body_b64\": \"" + q9test::Base64(q9test::Slurp(big)) +
                 "\", \"trickle\": {\"bytes\": 1000, \"interval_ms\": 20}}]}}");
  mgr_->m_csSequence = (" /URL:" + Codebase("big.cab") + " /ID:" + kTestControl).c_str();
  Seen seen;
  auto started = std::chrono::steady_clock::now();
  // The condition is asked after each look at the dialog, so Cancel is clicked on the first pass
  // that finds the download under way. InitUI then returns false.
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
  // The dialog still exists and is watched when quiet: Run has already checked that it ended, and
  // here it must not have been visible at any look.
  EXPECT_FALSE(seen.visible);
  EXPECT_EQ(mgr_->GetLastResult(), 0);
}

// Calls the completion directly, without a run. The flag is set by a result of 0 or 3010 for the
// service's name, compared without regard to case, and later completions of other components do
// not clear it.
TEST_F(UpdateMgrRun, TheCredentialManagerServiceSetsItsFlagWhateverCompletesAfterIt) {
  UpdateMgr::InstallCompleteCallback(0, "service:Q9CredMgrSrv", nullptr);  // no manager: only a warning
  EXPECT_FALSE(mgr_->IsCredMgrUpdated());
  mgr_->InstallComplete(0, kTestControl);
  EXPECT_FALSE(mgr_->IsCredMgrUpdated());
  // A failed install of the service updated nothing.
  mgr_->InstallComplete(1603, "service:Q9CredMgrSrv");
  EXPECT_FALSE(mgr_->IsCredMgrUpdated());
  mgr_->InstallComplete(0, "SERVICE:q9credmgrsrv");
  EXPECT_TRUE(mgr_->IsCredMgrUpdated());
  mgr_->InstallComplete(0, kTestControl);
  EXPECT_TRUE(mgr_->IsCredMgrUpdated());
  // Installed but wanting a restart is installed.
  UpdateMgr restarting("Zorvane Vardle Client");
  // Needs a manager of its own, as the flag of mgr_ is already set by now and would hide a missing
  // one.
  restarting.InstallComplete(3010, "service:Q9CredMgrSrv");
  EXPECT_TRUE(restarting.IsCredMgrUpdated());
}

// ---- the access host's launch-time update --------------------------------------------

TEST_F(UpdateMgrRun, HeldBackWindowShowsOnlyOnceItsDelayHasPassed) {
  // About three seconds of download: the window comes up after 2000 ms, not before.
  std::size_t size = q9test::Slurp(Package::Get().cab).size();
  // Dividing by 60 and adding 1 gives at most 60 pieces, 50 ms apart, so close to 3000 ms: a
  // cabinet of 60000 bytes goes out in pieces of 1001. The added 1 also keeps a piece from being 0
  // bytes.
  Serve("ctl.cab", ", \"trickle\": {\"bytes\": " + std::to_string(size / 60 + 1) + ", \"interval_ms\": 50}");
  mgr_ = std::make_unique<UpdateMgr>("Zorvane Vardle Client", IDI_HOST_UPDATE, kHostUpdateShowDelayMs);
  mgr_->m_csSequence = (" /URL:" + Codebase("ctl.cab") + " /ID:" + kTestControl).c_str();
  Seen seen;
  EXPECT_TRUE(Run(seen));
  EXPECT_EQ(mgr_->GetLastResult(), 0);
  // Compared with the number itself, so a changed value of the constant is noticed.
  EXPECT_EQ(mgr_->GetIconResource(), 1413);
  EXPECT_TRUE(seen.visible);
  EXPECT_GE(seen.firstVisibleMs, 2000);
}

// The steps build on each other: the component is first absent, then installed at 1,0,0,1, then
// updated to 1,0,0,2, and the last two calls rely on that version being there. PerformUpdate
// returns true only where something was updated and throws where a needed update failed.
TEST_F(UpdateMgrRun, HostUpdateSkipsRunsOrFailsByWhatTheComponentNeeds) {
  auto address = [&](const std::string& name) {
    // Has no "#" part, unlike Codebase, because PerformUpdate takes the version as an argument of
    // its own.
    return "https://127.0.0.1:" + std::to_string(gw_->httpsPort()) + "/controls/" + name;
  };
  gw_->configure("{\"routes\": {\"GET /controls/ctl.cab\": [{\"body_b64\": \"" +
                 q9test::Base64(q9test::Slurp(Package::Get().cab)) + "\"}], \"GET /controls/ctl2.cab\": [{\"body_b64\": \"" +
                 q9test::Base64(q9test::Slurp(Package::Get().cab2)) + "\"}]}}");
  CaptureLog log;
  Seen seen;
  Watch(seen, std::string("Updating ") + kTestControl);

  // Not installed: skipped without a window.
  EXPECT_FALSE(PerformUpdate(kTestControl, address("ctl2.cab").c_str(), "1,0,0,2"));
  EXPECT_EQ(seen.dialogs, 0);
  EXPECT_TRUE(log.Contains(std::string("0,,,, Skip component (not installed) CLSID:\"") + kTestControl +
                           "\", CodeBase:\"" + address("ctl2.cab") + "\"\n"));

  // Installed at 1,0,0,1, offered 1,0,0,2: updated.
  mgr_->m_csSequence = (" /URL:" + address("ctl.cab") + "#1,0,0,1 /ID:" + kTestControl).c_str();
  // Separate from seen, so that the dialog of this preparing install does not count among those of
  // PerformUpdate checked below.
  Seen install;
  ASSERT_TRUE(Run(install));
  ASSERT_EQ(mgr_->GetLastResult(), 0);
  mgr_.reset();
  // Run has put in its own watcher with the client's caption, so the one that expects the
  // component's identifier is set again.
  Watch(seen, std::string("Updating ") + kTestControl);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(PerformUpdate(kTestControl, address("ctl2.cab").c_str(), "1,0,0,2"));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(seen.dialogs, 1);
  EXPECT_TRUE(seen.ended);
  // A window comes up only once 2000 ms have passed.
  if (took < std::chrono::milliseconds(2000)) {
    EXPECT_FALSE(seen.visible);
  }
  if (seen.visible) {
    EXPECT_GE(seen.firstVisibleMs, 2000);
  }
  EXPECT_TRUE(log.Contains(std::string("Update of ") + kTestControl + ", result:1"));

  // Already current: nothing to do.
  EXPECT_FALSE(PerformUpdate(kTestControl, address("ctl2.cab").c_str(), "1,0,0,2"));
  // The count rises although nothing was updated: that the component is current is found out
  // inside the dialog's run, whereas a component that is not installed is skipped before any
  // dialog.
  EXPECT_EQ(seen.dialogs, 2);
  EXPECT_TRUE(log.Contains(std::string("Update of ") + kTestControl + ", result:0"));

  // A newer version that cannot be had: the installation's code.
  try {
    // The gateway has no route for this name, and 1,0,0,3 is above the installed 1,0,0,2, so the
    // download is tried and fails.
    PerformUpdate(kTestControl, address("absent.cab").c_str(), "1,0,0,3");
    ADD_FAILURE() << "no exception";
  } catch (const UException& e) {
    EXPECT_NE(e.m_iCode, 0);
    EXPECT_NE(std::string(e.GetMessage()).find(std::string("Failed to install component:") + kTestControl), std::string::npos);
  }
}

TEST_F(UpdateMgrRun, MissingComponentInstallerIsInstalledAnyway) {
  CaptureLog log;
  Seen seen;
  // The table names the class in its braced form only: the title shows the text as given.
  const std::string id = "CLSID:6d3a4f2b-9c1e-4b7a-8e55-2f0c7d19a8b3";
  Watch(seen, "Updating " + id);
  EXPECT_TRUE(IsInstallerControlId(id.c_str()));
  EXPECT_TRUE(IsInstallerControlId("{986E86CB-0AB8-4B67-A26B-7F62B1852F27}"));
  EXPECT_FALSE(IsInstallerControlId("6d3a4f2b-9c1e-4b7a-8e55-2f0c7d19a8b3"));
  EXPECT_FALSE(IsInstallerControlId(kTestControl));
  // The gateway has no such package: the attempt is made and fails.
  EXPECT_THROW(PerformUpdate(id.c_str(), Codebase("absent.cab").substr(0, Codebase("absent.cab").find('#')).c_str(),
                             "1,0,0,1"),
               UException);
  // The dialog shows that an installation was attempted. An ordinary component that is not
  // installed is skipped without one.
  EXPECT_EQ(seen.dialogs, 1);
  EXPECT_TRUE(log.Contains("0,,,, Component installer is not registered CLSID:\"" + id + "\"\n"));
}

TEST_F(UpdateMgrRun, RelaunchStartsTheCarriedProgramWithTheTextOnlyOnItsInput) {
  const std::string folder = env_->tmp.path() + "/installed";
  fs::create_directories(folder);
  const std::string key = "Software\\Classes\\CLSID\\{309D6B79-965E-4A32-9AE4-45508201E2BD}\\InprocServer32";
  const std::string module = folder + "/libzrKelphost.so";
  const std::string record = env_->tmp.path() + "/relaunch.txt";
  ::setenv("Q9_RELAUNCH_RECORD", record.c_str(), 1);
  const std::string sid = q9test::UniqueSid();
  const std::string text =
      "https://localhost:4443/?server=localhost&protocol=https&port=4443&sid=" + sid + "&resourcetype=x&resourcename=A%20B";
  // Turns the outcome into a pair: 0 and no text when the start counted as done, otherwise the
  // exception's code and message.
  auto relaunch = [&](const char* clsid) {
    try {
      StartNewInstance(clsid, text.c_str());
      return std::make_pair(0, std::string());
    } catch (const UException& e) {
      return std::make_pair(e.m_iCode, std::string(e.GetMessage()));
    }
  };

  // Nothing installed yet.
  auto r = relaunch("{309D6B79-965E-4A32-9AE4-45508201E2BD}");
  EXPECT_EQ(r.first, -1);
  EXPECT_NE(r.second.find("Failed to find installation path for {309D6B79-965E-4A32-9AE4-45508201E2BD}"),
            std::string::npos);
  // The length includes the ending null character, as REG_SZ data requires.
  ASSERT_EQ(RegSetKeyValueA(HKEY_CURRENT_USER, key.c_str(), nullptr, REG_SZ, module.c_str(),
                            static_cast<DWORD>(module.size() + 1)),
            ERROR_SUCCESS);
  // Installed, but no program beside the module.
  r = relaunch("{309d6b79-965e-4a32-9ae4-45508201e2bd}");
  // The class was given in lower case while the key has upper case, and the module is found all
  // the same. The code is now 2 and not -1: the path is known, but no program could be started
  // from it.
  EXPECT_EQ(r.first, 2);
  EXPECT_NE(r.second.find("Failed to run updated binary"), std::string::npos);
  EXPECT_TRUE(q9test::ReadRelaunchRecord(record).empty());

  fs::copy_file(Q9_RELAUNCH_STANDIN, folder + "/q9vpn");
  struct Case {
    const char* exit;
    int code;  // 0: counted as started
  };
  // An exit code other than 0 that comes soon after the start is reported as the failure, so 3
  // gives 3. A program still running, as with "stay", counts as started just like one that ended
  // with 0.
  const Case cases[] = {{"0", 0}, {"3", 3}, {"stay", 0}};
  std::size_t starts = 0;
  for (const Case& c : cases) {
    ::setenv("Q9_RELAUNCH_EXIT", c.exit, 1);
    EXPECT_EQ(relaunch("{309D6B79-965E-4A32-9AE4-45508201E2BD}").first, c.code) << c.exit;
    ASSERT_TRUE(q9test::WaitUntil([&] { return q9test::ReadRelaunchRecord(record).size() > starts; })) << c.exit;
    auto start = q9test::ReadRelaunchRecord(record).at(starts++);
    EXPECT_EQ(start.program, folder + "/q9vpn") << c.exit;
    // No arguments and the full text on the input: together with the count of 0 processes holding
    // the session identifier, this shows that the text was not put on a command line.
    EXPECT_EQ(start.arguments, 0) << c.exit;
    EXPECT_EQ(start.input, text) << c.exit;
    EXPECT_EQ(start.holding, 0) << c.exit;
  }
  // A class without a program of its own.
  ASSERT_EQ(RegSetKeyValueA(HKEY_CURRENT_USER, (std::string("Software\\Classes\\CLSID\\") + kTestControl + "\\InprocServer32").c_str(),
                            nullptr, REG_SZ, module.c_str(), static_cast<DWORD>(module.size() + 1)),
            ERROR_SUCCESS);
  r = relaunch(kTestControl);
  // The module's path is registered and q9vpn lies beside it, yet the start is refused: being
  // installed is not enough, the class has to be one that is known to carry a program.
  EXPECT_EQ(r.first, -1);
  EXPECT_NE(r.second.find(std::string("Fialed to find component by GUID:") + kTestControl), std::string::npos);
  ::unsetenv("Q9_RELAUNCH_EXIT");
  ::unsetenv("Q9_RELAUNCH_RECORD");
}

}  // namespace

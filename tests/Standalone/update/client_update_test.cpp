// The client's self-update without a display: which packages the check at a
// session's start schedules (the installer core answers for real, from the
// files and settings of a private world), what it hands the updater, the
// question, the updater's private folder, its initialisation event, the
// restart through the registered start command and the wait for a parent.
#include "client_update.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "client_env.h"
#include "m_registry.h"
#include "process/process.h"
#include "standalone_app_core.h"
#include "systemd_standin.h"
#include "wait_until.h"
#include "win/event.h"
#include "win/userenv.h"

namespace fs = std::filesystem;

namespace {

// The check with the seams a test watches: per-machine rights as set, the
// answer to the question as set, and the updater's arguments kept.
class TestUpdate : public CClientUpdate {
 public:
  bool perMachine = true;
  int answer = IDYES;
  int asked = 0;
  std::vector<std::vector<std::string>> launched;

 protected:
  bool IfPerMachineInstallationAllowed() override { return perMachine; }
  // The exact wording is checked wherever the question is asked, and the counter lets a test prove
  // that it was not asked at all.
  int Ask(const CString& text) override {
    ++asked;
    EXPECT_STREQ(text, "An update of the Zorvane Vardle Client is available.\n"
                       "Do you want to download and install the latest version?");
    return answer;
  }
  // Starts nothing and reports success. Each call adds one list, so the size of launched is the
  // number of launches and a test can look at the arguments of each.
  bool LaunchUpdater(const std::vector<CString>& args) override {
    launched.emplace_back();
    for (const CString& a : args) launched.back().emplace_back(a.GetString());
    return true;
  }
};

CPackageItem Package(const char* clsid, const char* source, const char* version, const char* file = "",
                     const char* folder = "", int needInstall = 0) {
  CPackageItem p;
  p.m_strClsid = clsid;
  p.m_strSource = source;
  p.m_strVersion = version;
  p.m_strFile = file;
  p.m_strDestinationDir = folder;
  p.m_iNeedInstall = needInstall;
  return p;
}

// The update object points at the fixture's package and forced lists, so a test changes its input
// by assigning to packages_ or forced_, with no need to connect them again.
class ClientUpdateTest : public ClientEnvTest {
 protected:
  void SetUp() override {
    ClientEnvTest::SetUp();
    // The flag is global and a refused update clears it, so it is set here and again in TearDown
    // to keep one test from affecting the next.
    g_bNormalStart = true;
    app_ = dir_.path() + "/app";
    fs::create_directories(app_);
    // A module of version 7.2.10.1234.
    fs::copy_file(Q9_VERSION_FIXTURE, app_ + "/vf.so");
    update_.m_pPackages = &packages_;
    update_.m_pForcedUpdates = &forced_;
    // The two server fields serve different arguments: this one is passed on after /ORIGINALURI as
    // it stands, while the one in use, with its scheme, is put in front of the package paths.
    update_.m_csServer = "gw.test:8443";
    update_.m_csServerInUse = "https://gw.test:8443";
    update_.m_csApiClsid = "{752D7011-9A53-497A-B6AF-5FE05EA9E620}";
    update_.m_csAppTitle = "Zorvane Vardle Client";
  }
  void TearDown() override {
    g_bNormalStart = true;
    ClientEnvTest::TearDown();
  }
  // The updater is given file paths with backslashes, so expected paths are converted before they
  // are compared.
  std::string Native(const std::string& path) const {
    std::string p = path;
    for (char& c : p)
      if (c == '/') c = '\\';
    return p;
  }

  std::string app_;
  std::vector<CPackageItem> packages_;
  std::vector<CString> forced_;
  TestUpdate update_;
};

// The installed module is 7.2.10.1234, so an offer of 7,2,10,1235 is newer and 7,2,10,1234 is
// current. A current package is scheduled only when forced, a missing one only with the install
// flag. The rows without rights reuse packages that would otherwise be scheduled, so the rights
// alone make the difference.
TEST_F(ClientUpdateTest, DecisionTable) {
  const char* missing = "{9A0B1C2D-3E4F-4051-9263-748596A7B8C9}";
  struct Case {
    const char* what;
    CPackageItem package;
    std::vector<const char*> forced;
    bool perMachine;
    bool scheduled;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"newer version offered (1)", Package("", "/pkg/vf.cab", "7,2,10,1235", "vf.so", app_.c_str()), {}, true, true,
       "Update Found..."},
      {"current version (0)", Package("", "/pkg/vf.cab", "7,2,10,1234", "vf.so", app_.c_str()), {}, true, false, ""},
      {"forced at the current version", Package("", "/pkg/vf.cab", "7,2,10,1234", "vf.so", app_.c_str()), {"vf.so"},
       true, true, "Update Found..."},
      {"missing (2) without NEEDINSTALL", Package(missing, "/pkg/c.cab", "1,0,0,1"), {}, true, false, ""},
      {"missing (2) with NEEDINSTALL", Package(missing, "/pkg/c.cab", "1,0,0,1", "", "", 1), {}, true, true,
       "Schedule update (id, version)"},
      {"no per-machine rights: the client's own package", Package(missing, "/pkg/c.cab", "1,0,0,1", "", "", 1), {},
       false, false, "Not enough rights (skip id)"},
      {"no per-machine rights: the client's folder",
       Package("", "/pkg/vf.cab", "7,2,10,1235", "vf.so", "%PROGRAMFILES%/q9 vpn"), {}, false, false,
       "Not enough rights (skip id)"},
      {"a FILE of exactly .exe is not looked up", Package("", "/pkg/x.cab", "1,0,0,1", ".exe"), {}, true, false,
       "Unable to locate application path for .exe.  Skipping."},
      {"no version", Package("", "/pkg/vf.cab", "", "vf.so", app_.c_str()), {}, true, false,
       "Missing version information for"},
  };
  for (const Case& c : cases) {
    packages_ = {c.package};
    forced_.assign(c.forced.begin(), c.forced.end());
    update_.perMachine = c.perMachine;
    // Launches and log lines are cleared for each row. Otherwise a line left by an earlier row
    // could satisfy the check of a later one.
    update_.launched.clear();
    log_.lines.clear();
    EXPECT_EQ(update_.Updating(false), c.scheduled) << c.what;
    EXPECT_EQ(update_.launched.size(), c.scheduled ? 1u : 0u) << c.what;
    EXPECT_TRUE(Logged(c.scheduled ? "0,,,, Checking for newer version... 1 update(s) found!"
                                   : "0,,,, Checking for newer version... not found!"))
        << c.what;
    // An empty text means the row expects no particular line beyond the summary checked above.
    if (*c.logged) {
      EXPECT_TRUE(Logged(c.logged)) << c.what;
    }
  }
}

// The three packages cover the three sources of an /ID: a file in a given folder, a service name
// passed on unchanged, and a program whose folder has to be looked up. Each adds four arguments
// after the leading pair, so three packages make 14.
TEST_F(ClientUpdateTest, TheUpdaterGetsOneArgumentPerElement) {
  // A program named .exe is found through App Paths (quotes removed, a separator added).
  fs::copy_file(Q9_VERSION_FIXTURE, app_ + "/tool.exe");
  SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tool.exe", "Path",
          "\"" + app_ + "\"");
  packages_ = {Package("", "/pkg/vf.cab", "7,2,10,1235", "vf.so", app_.c_str()),
               Package("service:Q9CredMgrSrv", "/pkg/cm.cab", "2,0,0,0", "", "", 1),
               Package("", "/pkg/tool.cab", "8,0,0,0", "tool.exe")};
  ASSERT_TRUE(update_.Updating(false));
  ASSERT_EQ(update_.launched.size(), 1u);
  EXPECT_EQ(update_.launched[0],
            (std::vector<std::string>{"/ORIGINALURI", "gw.test:8443",
                                      "/URL", "https://gw.test:8443/pkg/vf.cab#7,2,10,1235", "/ID", Native(app_ + "/vf.so"),
                                      "/URL", "https://gw.test:8443/pkg/cm.cab#2,0,0,0", "/ID", "service:Q9CredMgrSrv",
                                      "/URL", "https://gw.test:8443/pkg/tool.cab#8,0,0,0", "/ID",
                                      Native(app_ + "/tool.exe")}));
  EXPECT_TRUE(Logged("Checking for newer version... 3 update(s) found!"));
  // On the default port the address carries none.
  update_.m_csServerInUse = "https://gw.test";
  packages_.resize(1);
  ASSERT_TRUE(update_.Updating(false));
  // Index 1 is the second launch. Index 3 is the first URL, after /ORIGINALURI, the server and
  // /URL.
  EXPECT_EQ(update_.launched[1][3], "https://gw.test/pkg/vf.cab#7,2,10,1235");
}

// A forced package gets past both the machine's switch and the question. With the switch on and
// nothing forced, the user's answer decides.
TEST_F(ClientUpdateTest, SwitchedOffByTheMachineUnlessForcedAndTheQuestion) {
  SetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "EnableVardleClientUpdate", 0);
  packages_ = {Package("", "/pkg/vf.cab", "7,2,10,1235", "vf.so", app_.c_str())};
  EXPECT_FALSE(update_.Updating(true));
  EXPECT_TRUE(Logged("VardleClient update was disabled by registry settings. Skipping update of VardleClient."));
  EXPECT_EQ(update_.asked, 0);
  forced_ = {"vf.so"};  // a forced package runs without asking
  EXPECT_TRUE(update_.Updating(true));
  EXPECT_EQ(update_.asked, 0);
  EXPECT_EQ(update_.launched.size(), 1u);

  SetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "EnableVardleClientUpdate", 1);
  forced_.clear();
  update_.answer = IDNO;
  EXPECT_FALSE(update_.Updating(true));
  EXPECT_EQ(update_.asked, 1);
  EXPECT_TRUE(Logged("0,,,, New update(s) are found..."));
  EXPECT_TRUE(Logged("0,,,, User opted not to install client updates..."));
  EXPECT_FALSE(g_bNormalStart);  // the next session start makes no check
  // The count of 1 is still the forced launch from before, so the refusal added none.
  EXPECT_EQ(update_.launched.size(), 1u);
  update_.answer = IDYES;
  // The flag is still cleared from the refusal, yet the update goes ahead: Updating does not look
  // at it, and skipping the check is up to its caller.
  EXPECT_TRUE(update_.Updating(true));
  EXPECT_EQ(update_.launched.size(), 2u);
}

// The folder starts out readable by others and with a file in a subfolder, so preparing it has to
// tighten the mode to 0700 and empty it recursively, not merely accept that it exists.
TEST_F(ClientUpdateTest, TheUpdatersFolderIsPrivateEmptiedAndRemoved) {
  std::string folder = dir_.path() + "/q9update";
  fs::create_directories(folder + "/old");
  std::ofstream(folder + "/old/file") << "x";
  ::chmod(folder.c_str(), 0755);
  EXPECT_STREQ(PrepareUpdateFolder(), folder.c_str());
  EXPECT_TRUE(fs::is_empty(folder));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  CString copy = CopyProgramInto(folder.c_str());
  EXPECT_TRUE(fs::exists(copy.GetString()));
  // Equal size with the running executable shows that a full copy of this very program was made.
  EXPECT_EQ(fs::file_size(copy.GetString()), fs::file_size("/proc/self/exe"));
  RemoveUpdateFolder();
  EXPECT_FALSE(fs::exists(folder));

  // A link in its place (to a folder someone else may read) is refused and kept.
  fs::create_directories(dir_.path() + "/elsewhere");
  fs::create_directory_symlink(dir_.path() + "/elsewhere", folder);
  // An empty path is the sign of refusal, so callers must check for it before copying anything.
  EXPECT_TRUE(PrepareUpdateFolder().IsEmpty());
  EXPECT_TRUE(Logged("The update folder is not this user's own"));
  RemoveUpdateFolder();
  // is_symlink looks at the link and not at its target, so this proves that the removal left the
  // link itself in place.
  EXPECT_TRUE(fs::is_symlink(folder));
}

TEST_F(ClientUpdateTest, InitialisationEventReachesTheWaitingParent) {
  CInitEvent event;
  ASSERT_TRUE(event.valid());
  // The event must start unset. Without this check, a success further down might not come from the
  // child's signal.
  EXPECT_FALSE(event.Wait(50));
  pid_t child = ::fork();
  // The child leaves through _exit so that it runs neither the fixture's cleanup nor the test
  // framework's, which would remove files the parent still uses. Its exit code carries the result
  // of SetInitEvent back.
  if (child == 0) ::_exit(SetInitEvent() ? 0 : 1);
  EXPECT_TRUE(event.Wait(5000));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A second maker of the event (the updater at its own start) joins the one
// that is there: the first still gets the sign, the name lasts while either
// keeps it, and a sign nobody took is forgotten on a reset.
TEST_F(ClientUpdateTest, ASecondMakerOfTheEventJoinsItInsteadOfReplacingIt) {
  // The event lives in the file system under a name derived from its own, which lets the test see
  // when it appears and disappears.
  const std::string fifo = dir_.path() + "/q9/events/" + win::SharedObjectFileName(Q9_CLIENT_INIT_EVENT_NAME);
  auto first = std::make_unique<CInitEvent>();
  ASSERT_TRUE(first->valid());
  auto second = std::make_unique<CInitEvent>();
  ASSERT_TRUE(second->valid());
  ASSERT_TRUE(SetInitEvent());
  // The first holder is woken although the second was made after it, so both share one object.
  EXPECT_TRUE(first->Wait(5000));
  first.reset();
  // The second holder is still there, so the name must survive the release of the first.
  EXPECT_TRUE(fs::exists(fifo));
  ASSERT_TRUE(SetInitEvent());
  // The signal was set but not yet waited for. After the reset, the short wait has to time out.
  second->Reset();
  EXPECT_FALSE(second->Wait(50));
  second.reset();
  EXPECT_FALSE(fs::exists(fifo));
  EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, Q9_CLIENT_INIT_EVENT_NAME), nullptr);
  // The error code tells an event that no longer exists from one that could not be opened for
  // another reason.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Anything else under its name is replaced.
  fs::create_directories(fs::path(fifo).parent_path());
  // An ordinary file now stands where the event belongs; making the event has to replace it with
  // one that really carries signals.
  std::ofstream(fifo) << "x";
  CInitEvent made;
  EXPECT_TRUE(made.valid());
  EXPECT_TRUE(SetInitEvent());
  EXPECT_TRUE(made.Wait(5000));
}

// The script writes each argument it receives on a line of its own, which shows where one ends and
// the next begins. Its file name contains a space, so the quotes in the registered command have to
// be honoured.
TEST_F(ClientUpdateTest, RestartThroughTheRegisteredStartCommand) {
  std::string record = dir_.path() + "/argv.txt";
  std::string script = dir_.path() + "/start client.sh";
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << record << "'; done\n";
  ::chmod(script.c_str(), 0700);
  // The argument with a semicolon and spaces would be split or run if a shell saw it; it has to
  // arrive as one line. The last argument doubles as the end mark the test waits for.
  std::vector<CString> args{"/x", "/h", "gw.test:8443; rm -rf x", "/credmgrupdated"};
  // No start command is registered yet, so the start must fail and log the failed registry lookup.
  EXPECT_FALSE(StartStandalone(args));
  EXPECT_TRUE(Logged("SGetRegistryAsString fail for SubKey"));
  // The placeholder may be registered with or without quotes. Either way it is dropped and the
  // arguments follow the rest of the command, so --first comes before /x in the record.
  for (const std::string& command : {"\"" + script + "\" \"%1\" --first", "\"" + script + "\" %1 --first"}) {
    // The script appends to the record, so the one from the round before must go or its end mark
    // would end the wait too soon.
    fs::remove(record);
    SetText(HKEY_LOCAL_MACHINE, "Software\\Classes\\Q9VPNCLIENTW.PROFILE\\shell\\open\\command", nullptr, command);
    ASSERT_TRUE(StartStandalone(args)) << command;
    std::string text;
    // StartStandalone returns before the script has finished, so the record is read again until
    // its last line is complete.
    ASSERT_TRUE(q9test::WaitUntil([&] {
      std::ifstream in(record);
      text.assign(std::istreambuf_iterator<char>(in), {});
      return text.find("/credmgrupdated\n") != std::string::npos;
    })) << command;
    EXPECT_EQ(text, "--first\n/x\n/h\ngw.test:8443; rm -rf x\n/credmgrupdated\n") << command;
  }
  // Collects the children that have already ended, without blocking, so that they do not remain as
  // zombies.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// The process id is valid but belongs to a different program, as happens when an id is reused
// after the real parent has ended. The wait must then report success at once and leave that
// process alone.
TEST_F(ClientUpdateTest, AnUnrelatedProcessIsNeitherWaitedForNorSignalled) {
  pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Between fork and exec the child still runs this test's own executable and could pass for a
  // related process. The test goes on only when its exe link names sleep.
  ASSERT_TRUE(q9test::WaitUntil([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(sleeper) + "/exe", ec).filename() == "sleep";
  }));
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitForParentProcessToExit(SFormat("%d", static_cast<int>(sleeper))));
  // The sleeper lasts 30 seconds, so returning within 2 proves that it was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(::kill(sleeper, 0), 0);  // still there
  // Signal 0 would also succeed on a child that has ended but was not collected. A result of 0
  // from waitpid confirms that it is still running.
  EXPECT_EQ(::waitpid(sleeper, nullptr, WNOHANG), 0);
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

}  // namespace

namespace {

TEST_F(ClientUpdateTest, TheMachineRestartsThroughLogind) {
  if (!q9test::SystemdStandIn::Available()) GTEST_SKIP() << "python3-dbus or dbus-daemon missing";
  const char* before = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // The value is copied because the pointer from getenv may no longer be valid once the
  // environment is changed.
  std::string saved = before ? before : "";
  {
    q9test::SystemdStandIn logind;
    ASSERT_TRUE(logind.Start(dir_.path(), "{}"));
    EXPECT_TRUE(RebootMachine());
    EXPECT_EQ(logind.Calls("Reboot 0"), 1);
  }
  // Nobody on the bus: refused, and the reason logged.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_.path() + "/nobus").c_str(), 1);
  EXPECT_FALSE(RebootMachine());
  // Either message is accepted, since the failure may be noticed when connecting or when making
  // the call.
  EXPECT_TRUE(Logged("Cannot reach the system bus to restart the machine") || Logged("Reboot failed"));
  // The address applies to the whole process, so it is put back as it was, which includes removing
  // it if it was not set before.
  if (before) setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace

namespace {

// A separate program plays the client: it starts the updater and then ends, and the updater writes
// what it sees into the record. The test thus covers the real chain of copying, starting,
// signalling and waiting, which TestUpdate replaces elsewhere.
TEST_F(ClientUpdateTest, TheUpdaterRunsFromItsPrivateFolderAfterItsParentEnded) {
  std::string record = dir_.path() + "/handover.txt";
  q9proc::Process parent;
  q9proc::StartOptions options;
  options.discardOutput = true;
  options.environment = {"Q9_HANDOVER_APP=" + app_, "Q9_HANDOVER_RECORD=" + record};
  ASSERT_EQ(parent.Start({Q9_HANDOVER_CHILD}, options), 0);
  ASSERT_EQ(parent.Wait(std::chrono::seconds(30)), q9proc::WaitResult::Exited);
  EXPECT_EQ(parent.ExitCode(), 0);  // the updater was started
  std::string text;
  // The updater outlives the program that started it, so the parent's exit does not mean the
  // record is complete. The last argument marks its end.
  ASSERT_TRUE(q9test::WaitUntil([&] {
    std::ifstream in(record);
    text.assign(std::istreambuf_iterator<char>(in), {});
    return text.find("service:Q9CredMgrSrv\n") != std::string::npos;
  }));
  std::string copy = dir_.path() + "/q9update/" + fs::path(Q9_HANDOVER_CHILD).filename().string();
  // The first line shows that the updater runs from the copy in the private folder, and the second
  // that its parent had ended by then. The arguments follow in order, for two packages.
  EXPECT_EQ(text, copy + "\nparent-gone=1\n/ORIGINALURI\ngw.test:8443\n/URL\nhttps://gw.test:8443/pkg/vf.cab#7,2,10,1235\n"
                         "/ID\n" + Native(app_ + "/vf.so") + "\n/URL\nhttps://gw.test:8443/pkg/svc.cab#2,0,0,0\n/ID\n"
                         "service:Q9CredMgrSrv\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() + "/q9update").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The log is read from its file because the lines were written by another process and do not
  // reach this fixture's own log_.
  std::ifstream in(dir_.path() + "/logterminal.txt");
  std::string log(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(log.find("0,,,, Checking for newer version... 2 update(s) found!"), std::string::npos);
  EXPECT_NE(log.find("0,,,, New update(s) are found..."), std::string::npos);
  // npos means that the line is absent, so the parent got the updater's signal and did not run
  // into its time limit.
  EXPECT_EQ(log.find("Timed out waiting for updater to initialize"), std::string::npos);
}

}  // namespace

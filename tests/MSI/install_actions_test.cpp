// The install library's actions through the runner: a signed package from a
// local file, with and without a user interface level, a tampered one and an
// invalid session; creation and last-write times; the ARM64 property.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <ctime>
#include <filesystem>

#include "m_filetime.h"
#include "m_io.h"
#include "msi_fixture.h"
#include "probe_run.h"

namespace fs = std::filesystem;
using q9test::ActionTest;
using q9test::DumpKey;
using q9test::RunAction;

namespace {

// Runs the install library's exported actions and checks what they leave behind: the result line,
// the log, the control's file and registry records, or a file's times. The control tests share one
// pair of packages, made once and only read afterwards. The runner's exit code sorts the outcomes:
// 0 for an action that succeeded, 1 for one that returned 1603, and 2 when the runner could not
// call the action as asked. File times are compared as 64-bit counts of 100 ns, so that ten
// seconds are an exact difference.
const std::string kInstall = Q9_MSI_INSTALL;

// The test control's package, signed by the maker, and a copy with one byte changed.
struct ControlPackages {
  // The static local is built on the first call and lives until the process ends, so the temp
  // folder and both package paths stay valid for every test that asks.
  static ControlPackages& Get() {
    static ControlPackages p;
    return p;
  }
  q9test::TempDir tmp;
  std::string signedCab, tamperedCab;

 private:
  ControlPackages() {
    signedCab = q9test::SignedControlPackage(tmp.path());
    std::string data = q9test::ReadFile(signedCab);
    // XOR with a nonzero value changes the byte whatever it held, and the length stays the same,
    // so only the content differs from the signed package.
    data[data.size() / 2] ^= 0x5A;
    tamperedCab = tmp.path() + "/tampered.cab";
    q9test::WriteFile(tamperedCab, data);
  }
};

class InstallControlTest : public ActionTest {
 protected:
  static void SetUpTestSuite() { ControlPackages::Get(); }
  std::string Installed() const { return env_->machineDpf + "/q9testctl.so"; }
};

TEST_F(InstallControlTest, SignedPackageFromAFileWithTheUserInterfaceLevel) {
  const std::string cab = ControlPackages::Get().signedCab;
  // The records must be missing beforehand, or the comparison at the end could pass on what an
  // earlier install had left.
  ASSERT_EQ(DumpKey(HKEY_LOCAL_MACHINE, kUnits + std::string(kTestControl)), "(missing)\n");
  q9test::ActionRun run = RunAction(kInstall, "InstallControl", {"CustomActionData=" + cab + "|5"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, "result 0\n");
  // The class id in the log is empty because the action's data carries only a package path and a
  // level.
  EXPECT_TRUE(Logged("Request to install control CLSID:, codebase:file://" + cab)) << Log();
  EXPECT_TRUE(Logged(", ::InstallControl, MSI UI level: 5 (5)"));
  EXPECT_TRUE(Logged("NOT silent mode"));
  EXPECT_TRUE(Logged(", ::InstallControl, Install control (result: 0)"));
  EXPECT_TRUE(Logged(", ::InstallCompleteCallback, Installation complete (CLSID: , error: 0)"));
  EXPECT_TRUE(Logged(", ::InstallControl, Finished to wait for control installation"));

  EXPECT_TRUE(fs::exists(Installed()));
  EXPECT_EQ(DumpKey(HKEY_LOCAL_MACHINE, kUnits + std::string(kTestControl)),
            q9test::ControlUnitRecords(cab, env_->machineDpf));
}

TEST_F(InstallControlTest, LevelTwoRunsSilentAndNoLevelIsZero) {
  const std::string cab = ControlPackages::Get().signedCab;
  // Empty fields are passed over: from |cab||2| the action still takes cab as the package and 2 as
  // the level.
  q9test::ActionRun silent = RunAction(kInstall, "InstallControl", {"CustomActionData=|" + cab + "||2|"});
  EXPECT_EQ(silent.exitCode, 0);
  EXPECT_TRUE(Logged("MSI UI level: 2 (2)"));
  EXPECT_TRUE(Logged("silent flag is set"));
  EXPECT_FALSE(Logged("NOT silent mode"));

  ::unlink(LogPath().c_str());
  // The log was removed just before, so the line found below belongs to this run and not to the
  // silent one.
  q9test::ActionRun plain = RunAction(kInstall, "InstallControl", {"CustomActionData=" + cab});
  EXPECT_EQ(plain.exitCode, 0);
  // The brackets hold the level as it was given, here nothing, and the number before them falls
  // back to 0.
  EXPECT_TRUE(Logged("MSI UI level: 0 ()")) << Log();
}

TEST_F(InstallControlTest, FailuresGive1603) {
  struct Case {
    const char* what;
    std::vector<std::string> properties;
    bool noSession;
    const char* line;
  } cases[] = {
      {"tampered package", {"CustomActionData=" + ControlPackages::Get().tamperedCab + "|2"}, false,
       ", ::InstallControl, Finished to wait for control installation"},
      {"missing package", {"CustomActionData=" + env_->tmp.path() + "/none.cab|2"}, false,
       ", ::InstallControl, Finished to wait for control installation"},
      {"invalid session", {}, true, ", ::InstallControl, Failed to get MSI property"},
  };
  // The first two cases reach the installer and fail there; the third fails earlier, when the
  // action reads its property. All three must look the same to the caller.
  for (const Case& c : cases) {
    ::unlink(LogPath().c_str());
    q9test::ActionRun run = RunAction(kInstall, "InstallControl", c.properties, c.noSession);
    EXPECT_EQ(run.exitCode, 1) << c.what;
    EXPECT_EQ(run.output, "result 1603\n") << c.what;
    EXPECT_TRUE(Logged(c.line)) << c.what << "\n" << Log();
    if (!c.noSession) {
      // The searched text stops before the error number, so it finds the completion line whatever
      // the error was. Exactly one is required, which also makes done[0] valid below.
      auto done = LogLines("::InstallCompleteCallback, Installation complete (CLSID: , error: ");
      ASSERT_EQ(done.size(), 1u) << c.what;
      EXPECT_EQ(done[0].find("error: 0)"), std::string::npos) << c.what;
    }
  }
  // A failed install must leave neither the control's file nor its records.
  EXPECT_FALSE(fs::exists(Installed()));
  EXPECT_EQ(DumpKey(HKEY_LOCAL_MACHINE, kUnits + std::string(kTestControl)), "(missing)\n");
}

TEST_F(InstallControlTest, ARequestTheUpdaterDoesNotStartGives1603) {
  // The other user may run one task only: the updater's worker cannot start.
  q9test::OtherUserHome user;
  if (!user.Make(env_->tmp.path())) GTEST_SKIP() << "no user nobody";
  const std::string cab = ControlPackages::Get().signedCab;
  // Sets the soft and hard limit on the user's tasks to 1. prlimit replaces itself with the
  // runner, which is then that one task, so starting a thread or a child fails. Root is exempt
  // from this limit on Linux, hence the other user.
  std::vector<std::string> argv{"/usr/bin/prlimit", "--nproc=1:1"};
  for (const std::string& a : q9test::ActionArgs(kInstall, "InstallControl", {"CustomActionData=" + cab + "|2"}))
    argv.push_back(a);
  // The leak check at exit needs a task of its own too.
  std::vector<std::string> environment = user.environment;
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The caller's sanitizer options are kept, and the leak setting comes last so that it overrides
  // an earlier one.
  environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
  q9test::ActionRun run = q9test::RunAsUser(user.uid, user.gid, argv, environment);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.output, "result 1603\n");
  const std::string log = user.Log();
  // The request itself is refused with 8, so no completion is ever reported; the action must still
  // finish its wait and not hang on a callback that will not come.
  EXPECT_NE(log.find(", ::InstallControl, Install control (result: 8)"), std::string::npos) << log;
  EXPECT_NE(log.find(", ::InstallControl, Finished to wait for control installation"), std::string::npos);
  EXPECT_EQ(log.find("Installation complete"), std::string::npos);
}

// ---- file times ----

FILETIME CreationOf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  FILETIME t{};
  EXPECT_TRUE(GetFileCreationTime(fd, &t));
  ::close(fd);
  return t;
}

unsigned long long Value(const FILETIME& t) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 2 give 4294967298.
  return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

unsigned long long FileTimeOf(const timespec& t) { return Value(ToFileTime(t)); }

class FileTimesTest : public ActionTest {
 protected:
  std::string MakeFile(const std::string& folder, time_t seconds, long nanoseconds) {
    std::string path = folder + "/file.txt";
    q9test::WriteFile(path, "x");
    // The access time is left as it is and only the last write is set. This has to follow the
    // writing of the file, which would move the last write to now.
    timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }
};

TEST_F(FileTimesTest, CreationTenSecondsBeforeLastWriteAndLastWriteNow) {
  const std::string path = MakeFile(env_->tmp.path(), 1577836800, 123456700);  // 2020-01-01
  // 123456700 ns is a whole number of 100 ns units (1234567), so the conversion to a FILETIME
  // loses nothing and exact equality can be asked for.
  const unsigned long long lastWrite = FileTimeOf(timespec{1577836800, 123456700});
  ASSERT_EQ(RunAction(Q9_MSI_INSTALL, "ResetCreationTime", {"CustomActionData=" + path}).output, "result 0\n");
  // 100000000 units of 100 ns are the ten seconds.
  EXPECT_EQ(Value(CreationOf(path)), lastWrite - 100000000ULL);
  unsigned char raw[8];
  ASSERT_EQ(::getxattr(path.c_str(), "user.q9.crtime", raw, sizeof raw), 8);
  unsigned long long kept = 0;
  // The attribute holds the value with its lowest byte first, so the loop starts at the last byte.
  // The bytes 01 02 followed by zeros would give 0x0201, or 513.
  for (int i = 7; i >= 0; --i) kept = (kept << 8) | raw[i];
  EXPECT_EQ(kept, lastWrite - 100000000ULL);

  timespec before{}, after{};
  ::clock_gettime(CLOCK_REALTIME, &before);
  ASSERT_EQ(RunAction(Q9_MSI_INSTALL, "TouchFile", {"CustomActionData=" + path}).output, "result 0\n");
  ::clock_gettime(CLOCK_REALTIME, &after);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The clock readings around the run bracket the new last write; all three go through the same
  // conversion, so they are rounded alike.
  EXPECT_GE(FileTimeOf(st.st_mtim), FileTimeOf(before));
  EXPECT_LE(FileTimeOf(st.st_mtim), FileTimeOf(after));
  EXPECT_EQ(Value(CreationOf(path)), lastWrite - 100000000ULL);  // the creation time stays
  EXPECT_FALSE(Logged("Failed to"));
}

TEST_F(FileTimesTest, MissingPathOnlyTouchFileLogs) {
  const std::string missing = env_->tmp.path() + "/missing.txt";
  q9test::ActionRun reset = RunAction(Q9_MSI_INSTALL, "ResetCreationTime", {"CustomActionData=" + missing});
  q9test::ActionRun touch = RunAction(Q9_MSI_INSTALL, "TouchFile", {"CustomActionData=" + missing});
  EXPECT_EQ(reset.exitCode, 0);
  EXPECT_EQ(touch.exitCode, 0);
  EXPECT_FALSE(Logged("creation time"));
  // Two actions ran on the missing path but only one warning is there: ResetCreationTime passes
  // over it in silence.
  EXPECT_EQ(LogLines(", 2, \\install.cpp, ").size(), 1u) << Log();
  EXPECT_TRUE(Logged(", ::TouchFile, Failed to touch " + missing + " file"));
  // TouchFile must not create the file, unlike the shell's touch.
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(FileTimesTest, LastWriteTooEarlyKeepsTheCreationTime) {
  // Five seconds after the FILETIME epoch: a file system that keeps such a time is needed.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  // Only the unique name of this temp folder is used; the folder under /dev/shm is made separately
  // and so has to be removed by hand.
  q9test::TempDir shm;
  std::string folder = "/dev/shm/" + fs::path(shm.path()).filename().string();
  fs::create_directories(folder);
  // The FILETIME epoch lies 11644473600 s before the Unix epoch, so this time is 5 s after it, or
  // 50000000 units. Taking off 100000000 would go below zero.
  const std::string path = MakeFile(folder, -11644473595LL, 0);
  struct stat st {};
  // The time is read back because a file system may clamp one it cannot hold, and the case under
  // test would then not arise.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec != -11644473595LL) {
    fs::remove_all(folder);
    GTEST_SKIP() << "the file system does not keep times before 1901";
  }
  // The action reports success although the reset failed; the failure shows only in the two
  // warnings.
  EXPECT_EQ(RunAction(Q9_MSI_INSTALL, "ResetCreationTime", {"CustomActionData=" + path}).exitCode, 0);
  auto warnings = LogLines(", 2, \\install.cpp, ");
  ASSERT_EQ(warnings.size(), 2u) << Log();
  EXPECT_NE(warnings[0].find("::ResetFileCreationTime, Last modified time to small to be modified"), std::string::npos);
  EXPECT_NE(warnings[1].find("::ResetCreationTime, Failed to reset " + path + " file creation time"),
            std::string::npos);
  // A size of 0 only asks for the attribute's length, so -1 here means that no creation time was
  // stored.
  EXPECT_EQ(::getxattr(path.c_str(), "user.q9.crtime", nullptr, 0), -1);
  fs::remove_all(folder);
}

TEST_F(ActionTest, Arm64PropertyIsSetOnlyOnArm64) {
  q9test::ActionRun run = RunAction(Q9_MSI_INSTALL, "SetARM64Property", {});
  EXPECT_EQ(run.exitCode, 0);
#if defined(__aarch64__)
  // The runner prints the properties an action has set after the result line, so comparing the
  // whole output also shows that nothing else was set.
  EXPECT_EQ(run.output, "result 0\nproperty ARM64=1\n");
#else
  EXPECT_EQ(run.output, "result 0\n");
#endif
}

TEST_F(ActionTest, RunnerAnswersForMissingLibrariesAndExports) {
  EXPECT_EQ(RunAction(env_->tmp.path() + "/libnone.so", "InstallControl", {}).exitCode, 2);
  EXPECT_EQ(RunAction(Q9_MSI_INSTALL, "NoSuchAction", {}).exitCode, 2);
  // Only the custom actions are exported.
  EXPECT_EQ(RunAction(Q9_MSI_INSTALL, "ResetFileCreationTime", {}).exitCode, 2);
  // The library and the action both exist here; it is the property without a name that the runner
  // refuses.
  EXPECT_EQ(RunAction(Q9_MSI_INSTALL, "InstallControl", {"=x"}).exitCode, 2);
}

}  // namespace

namespace {

TEST_F(ActionTest, TheLogHeadCarriesNoBrowserLines) {
  // With the browser's version recorded, other programs' log heads name it.
  ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Internet Explorer", "Version", REG_SZ, "11.0.1", 7),
            ERROR_SUCCESS);
  // Shows that the recorded version does reach another program's log head; without this, its
  // absence below would prove nothing.
  ASSERT_NE(q9test::RunProbe({"osinfo"}).find("InternetExplorer version: 11.0.1"), std::string::npos);
  ASSERT_EQ(RunAction(Q9_MSI_INSTALL, "SetARM64Property", {}).exitCode, 0);
  const std::string log = Log();
  // The head is what stands before the first SETUP entry. Finding the OS name in it shows that a
  // head was written at all.
  const std::string head = log.substr(0, log.find(",SETUP, "));
  EXPECT_NE(head.find("OS Name: "), std::string::npos) << log;
  EXPECT_EQ(log.find("InternetExplorer"), std::string::npos) << log;
}

}  // namespace

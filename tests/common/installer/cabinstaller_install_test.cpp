// Installation of packages made with gcab: scope and folders, the two passes
// over the file sections, replacement, conflicts, hooks, the default install
// section and the installation's own temporary folder.
#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "cabinstaller.h"
#include "capture_log.h"
#include "installer_fixture.h"
#include "m_registry.h"
#include "setupapi/setupapi.h"
#include "version/version.h"

namespace fs = std::filesystem;
using q9test::DumpKey;
using q9test::Slurp;

namespace {


// The extra text comes right after the FileVersion line, so lines before its first section header
// still belong to [q9testctl.so]. The version is written with commas, as in "1,0,0,1".
std::string ControlInf(const std::string& version, const std::string& extra = "") {
  return "[version]\nsignature=\"$CHICAGO$\"\nAdvancedINF=2.0\n\n[Add.Code]\nq9testctl.so=q9testctl.so\n\n"
         "[q9testctl.so]\nfile-win32-x86=thiscab\nclsid=" + std::string(kTestControl) + "\nFileVersion=" + version + "\n" +
         extra;
}

// The installer with its protected state at hand.
class TestInstaller : public UCABInstaller {
 public:
  // For tests that call ProcessSection directly and so have to choose the destination themselves.
  void SetTarget(const std::string& folder) { m_csTargetFolder = folder.c_str(); }
  void SetInteractive(bool on) { m_bInteractive = on; }
};

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // PrivateEnvironment does not save this variable, so it is cleared here before each test.
    unsetenv("Q9_TEST_CONTROL_RESULT");
    windows = env.tmp.path() + "/windows";
    fs::create_directories(windows);
    std::string w = windows;
    // Stands in for the folder numbers of [DestinationDirs]: "10,Q9\sub" ends in windows/Q9/sub,
    // and a number other than 10 or 11 resolves to nothing. The path is captured by value because
    // the resolver is not reset in TearDown and may outlive the fixture.
    q9setup::SetFolderResolver([w](long id) { return id == 10 ? w : id == 11 ? w + "/system" : std::string(); });
  }
  // Takes away a message box set by a test, so that its answers do not reach the next one.
  void TearDown() override { SetInstallerMessageBox(nullptr); }

  // A cabinet of the named files (a module's version given as "v1", "v2" or
  // "noentry"; other files by content) and the .inf, in a download folder of its own.
  std::string Package(const std::string& cabName, const std::string& inf,
                      const std::vector<std::pair<std::string, std::string>>& files) {
    // The counter gives each package its own pair of folders, so one test can build several
    // cabinets with the same name.
    std::string src = env.tmp.path() + "/src-" + std::to_string(++count_);
    std::string dl = env.tmp.path() + "/dl-" + std::to_string(count_);
    fs::create_directories(src);
    fs::create_directories(dl);
    std::vector<std::string> names;
    // The .inf takes the cabinet's name without its extension: "ctl.cab" holds ctl.inf. A name
    // without a dot is used whole, and an empty inf text leaves the file out.
    std::string base = cabName.substr(0, cabName.rfind('.'));
    if (!inf.empty()) {
      q9test::WriteFile(src + "/" + base + ".inf", inf);
      names.push_back(base + ".inf");
    }
    for (const auto& [name, content] : files) {
      if (content == "v1" || content == "v2") fs::copy_file(content == "v1" ? Q9_TEST_CONTROL_V1 : Q9_TEST_CONTROL_V2, src + "/" + name);
      else q9test::WriteFile(src + "/" + name, content);
      names.push_back(name);
    }
    std::string cab = dl + "/" + cabName;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(q9test::MakeCabinet(cab, src, names));
    return cab;
  }
  static std::string VersionOf(const std::string& file) {
    q9ver::VersionNote note;
    if (q9ver::ReadVersionNote(file.c_str(), note) != 0) return "none";
    return std::to_string(note.fileMS >> 16) + "." + std::to_string(note.fileMS & 0xFFFF) + "." +
           std::to_string(note.fileLS >> 16) + "." + std::to_string(note.fileLS & 0xFFFF);
  }
  // Looks at the direct entries of the folder TMPDIR points to, where "_tmp1" in a name marks an
  // installation's temporary folder.
  bool TempFoldersLeft() {
    for (const auto& e : fs::directory_iterator(env.temp))
      if (e.path().filename().string().find("_tmp1") != std::string::npos) return true;
    return false;
  }

  // Declared before the installer, so the private folders and variables are in place when the
  // installer is constructed and are still there when it is destroyed.
  q9test::PrivateEnvironment env;
  std::string windows;
  TestInstaller installer;
  int count_ = 0;
};

TEST_F(PackageTest, InstallsAControlForTheMachine) {
  std::string cab = Package("ctl.cab", ControlInf("1,0,0,1"), {{"q9testctl.so", "v1"}});
  installer.SetCABFile("https://gw.example/ctl.cab#version=1,0,0,1");
  CaptureLog log;
  ASSERT_EQ(installer.Install(cab.c_str(), 1, nullptr), 0);
  std::string installed = env.machineDpf + "/q9testctl.so";
  EXPECT_EQ(VersionOf(installed), "1.0.0.1");
  EXPECT_TRUE(log.Contains("installation scope, MACHINE"));
  EXPECT_EQ(SGetRegistryAsString(HKEY_LOCAL_MACHINE, (std::string("Software\\Classes\\CLSID\\") + kTestControl + "\\InprocServer32").c_str(), nullptr, ""),
            installed.c_str());
  // The whole unit is compared as text, so an unexpected value or subkey fails the test just as a
  // missing one does. The INF line names a path in the machine's folder, not in the download
  // folder.
  EXPECT_EQ(DumpKey(HKEY_LOCAL_MACHINE, kUnits + std::string(kTestControl)),
            ": INSTALLER = SZ \"MSICD\"\n"
            ": SystemComponent = DWORD 0\n"
            "Contains:\n"
            "Contains\\Files: " + installed + " = SZ \"\"\n"
            "DownloadInformation: CODEBASE = SZ \"https://gw.example/ctl.cab#version=1,0,0,1\"\n"
            "DownloadInformation: INF = SZ \"" + env.machineDpf + "/ctl.inf\"\n"
            "InstalledVersion: @ = SZ \"1,0,0,1\"\n"
            "InstalledVersion: LastModified = SZ \"\"\n");
  EXPECT_EQ(DumpKey(HKEY_CURRENT_USER, kUnits + std::string(kTestControl)), "(missing)\n");
  EXPECT_FALSE(TempFoldersLeft());
}

TEST_F(PackageTest, ProgramsOfAPackageStayRunnableWhereTheyAreInstalled) {
  // A program (an ELF file with an interpreter) beside the control and a script:
  // only the program may be run once installed.
  std::string inf = ControlInf("1,0,0,1", "\n[prog]\nfile-win32-x86=thiscab\nFileVersion=1,0,0,1\n"
                                          "\n[run.sh]\nfile-win32-x86=thiscab\nFileVersion=1,0,0,1\n");
  // A replacement of length 0 inserts: the two new entries go before the control's line and so
  // stay inside [Add.Code].
  inf.replace(inf.find("q9testctl.so=q9testctl.so\n"), 0, "prog=prog\nrun.sh=run.sh\n");
  // Package copies only the two control builds from disk, so this cabinet, which needs a real
  // program, is put together by hand.
  std::string src = env.tmp.path() + "/with-program";
  fs::create_directories(src);
  q9test::WriteFile(src + "/ctl.inf", inf);
  fs::copy_file(Q9_TEST_CONTROL_V1, src + "/q9testctl.so");
  fs::copy_file("/bin/true", src + "/prog");
  q9test::WriteFile(src + "/run.sh", "#!/bin/sh\nexit 0\n");
  std::string cab = env.tmp.path() + "/dl-program/ctl.cab";
  fs::create_directories(env.tmp.path() + "/dl-program");
  ASSERT_TRUE(q9test::MakeCabinet(cab, src, {"ctl.inf", "q9testctl.so", "prog", "run.sh"}));
  // A fixed umask keeps the expected modes from depending on the shell that starts the tests.
  mode_t old = ::umask(022);
  ASSERT_EQ(installer.Install(cab.c_str(), 1, nullptr), 0);
  ::umask(old);
  auto mode = [&](const std::string& name) {
    struct stat st {};
    // -1 cannot equal a mode, so a file that was not installed fails the checks below.
    return ::stat((env.machineDpf + "/" + name).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  EXPECT_EQ(mode("prog"), 0755);
  EXPECT_EQ(mode("q9testctl.so"), 0644);
  EXPECT_EQ(mode("run.sh"), 0644);
}

TEST_F(PackageTest, PerUserPackageGoesToTheUserWhenAllowed) {
  std::string inf = ControlInf("1,0,0,1", "UserEntryPoints=yes\n\n[Deployment]\nInstallScope=PerUser\n");
  std::string cab = Package("ctl.cab", inf, {{"q9testctl.so", "v1"}});
  // Declared per user, but per-user installation not supported: the machine.
  ASSERT_EQ(installer.Install(cab.c_str(), 3, nullptr), 0);
  EXPECT_TRUE(fs::exists(env.machineDpf + "/q9testctl.so"));
  EXPECT_FALSE(fs::exists(env.UserDpf() + "/q9testctl.so"));

  // The same .inf now goes to the user. Its declared scope alone was not enough above; this flag
  // has to be set as well.
  installer.m_bPerUserSupported = true;
  std::string cab2 = Package("ctl.cab", inf, {{"q9testctl.so", "v1"}});
  ASSERT_EQ(installer.Install(cab2.c_str(), 2, nullptr), 0);
  std::string installed = env.UserDpf() + "/q9testctl.so";
  EXPECT_TRUE(fs::exists(installed));
  EXPECT_EQ(SGetRegistryAsString(HKEY_CURRENT_USER, (std::string("Software\\Classes\\CLSID\\") + kTestControl + "\\InprocServer32").c_str(), nullptr, ""),
            installed.c_str());
  // The file is recorded as a value whose name is the path and whose data is empty. The default
  // "(none)" would show up if the value were absent.
  EXPECT_EQ(SGetRegistryAsString(HKEY_CURRENT_USER, (kUnits + std::string(kTestControl) + "\\Contains\\Files").c_str(), installed.c_str(), "(none)"), "");
}

TEST_F(PackageTest, RefusalsBeforeAndAfterExtraction) {
  CaptureLog log;
  // A cabinet name without a folder is refused with 87, before there is anything to extract.
  EXPECT_EQ(installer.Install("ctl.cab", 1, nullptr), 87);
  std::string machineOnly = Package("ctl.cab", ControlInf("1,0,0,1"), {{"q9testctl.so", "v1"}});
  // 2 asks for the user's scope, but this .inf has no [Deployment] section that allows it.
  EXPECT_EQ(installer.Install(machineOnly.c_str(), 2, nullptr), -1);
  EXPECT_TRUE(log.Contains("INSTALL_SCOPE_INVALID"));
  // Without an extension in the cabinet's name no valid .inf path can be formed from it, which is
  // refused with the same 87.
  std::string noExtension = Package("ctl", "", {{"a.txt", "a"}});
  EXPECT_EQ(installer.Install(noExtension.c_str(), 1, nullptr), 87);
  EXPECT_TRUE(log.Contains("invalid inf path"));
  EXPECT_FALSE(TempFoldersLeft());
}

TEST_F(PackageTest, PackageWithoutInfNeverReplaysAnEarlierCommand) {
  // The hooks append to this file, so a second run would show as a second line rather than
  // overwrite the first.
  std::string marker = env.tmp.path() + "/marker";
  std::string hooked = Package("hook.cab",
                               "[version]\nsignature=\"$CHICAGO$\"\n[Setup Hooks]\nh=h\n[h]\nrun=/bin/sh %EXTRACT_DIR%/w.sh\n",
                               {{"w.sh", "echo ran >> '" + marker + "'\n"}});
  ASSERT_EQ(installer.Install(hooked.c_str(), 1, nullptr), 0);
  EXPECT_EQ(Slurp(marker), "ran\n");
  // The same installer object is used again on purpose: it has just run a hook command. The script
  // keeps the name w.sh, so a replayed command would find it and add "again".
  std::string bare = Package("bare.cab", "", {{"w.sh", "echo again >> '" + marker + "'\n"}});
  CaptureLog log;
  EXPECT_EQ(installer.Install(bare.c_str(), 1, nullptr), -1);
  EXPECT_EQ(Slurp(marker), "ran\n");
  EXPECT_TRUE(log.Contains(".inf file not found"));
  EXPECT_TRUE(fs::exists(fs::path(bare).parent_path() / "w.sh"));  // the extracted files stay
}

TEST_F(PackageTest, UpdateReplacesAndSameVersionReregisters) {
  // The temporary string from Package lives until the full expression ends, so its c_str() stays
  // valid throughout Install.
  ASSERT_EQ(installer.Install(Package("ctl.cab", ControlInf("1,0,0,1"), {{"q9testctl.so", "v1"}}).c_str(), 1, nullptr), 0);
  std::string installed = env.machineDpf + "/q9testctl.so";
  ASSERT_EQ(installer.Install(Package("ctl.cab", ControlInf("1,0,0,2"), {{"q9testctl.so", "v2"}}).c_str(), 1, nullptr), 0);
  EXPECT_EQ(VersionOf(installed), "1.0.0.2");
  EXPECT_EQ(SGetRegistryAsString(HKEY_LOCAL_MACHINE, (kUnits + std::string(kTestControl) + "\\InstalledVersion").c_str(), nullptr, ""), "1,0,0,2");

  // The same version again: not copied, registered and recorded anew.
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, (std::string("Software\\Classes\\CLSID\\") + kTestControl).c_str());
  // Started only now, so that copies logged by the two earlier installations do not count in the
  // "CopyFile succeed" check.
  CaptureLog log;
  ASSERT_EQ(installer.Install(Package("ctl.cab", ControlInf("1,0,0,2"), {{"q9testctl.so", "v2"}}).c_str(), 1, nullptr), 0);
  EXPECT_TRUE(log.Contains("No need to update"));
  EXPECT_TRUE(log.Contains("reregister the control"));
  EXPECT_FALSE(log.Contains("CopyFile succeed"));
  // The class key was deleted before this installation, so finding it again proves that
  // registration ran although no file was copied.
  EXPECT_FALSE(SGetRegistryAsString(HKEY_LOCAL_MACHINE, (std::string("Software\\Classes\\CLSID\\") + kTestControl + "\\InprocServer32").c_str(), nullptr, "").IsEmpty());

  // An older package leaves the newer installed copy alone.
  ASSERT_EQ(installer.Install(Package("ctl.cab", ControlInf("1,0,0,1"), {{"q9testctl.so", "v1"}}).c_str(), 1, nullptr), 0);
  // Install still reports 0 for the older package; the version on disk is what shows that nothing
  // was replaced.
  EXPECT_EQ(VersionOf(installed), "1.0.0.2");
}

TEST_F(PackageTest, LockedCopiesMoveTheInstallationToAConflictFolder) {
  // Something that cannot be replaced sits where the control goes.
  fs::create_directories(env.machineDpf + "/q9testctl.so");
  // With Conflict.0 and Conflict.1 taken, the next free number is 2, which is where the control is
  // expected below.
  fs::create_directories(env.machineDpf + "/Conflict.0");
  fs::create_directories(env.machineDpf + "/Conflict.1");
  CaptureLog log;
  ASSERT_EQ(installer.Install(Package("ctl.cab", ControlInf("1,0,0,1"), {{"q9testctl.so", "v1"}}).c_str(), 1, nullptr), 0);
  EXPECT_TRUE(log.Contains("CONFLICT, cannot delete file:"));
  EXPECT_EQ(VersionOf(env.machineDpf + "/Conflict.2/q9testctl.so"), "1.0.0.1");
  EXPECT_TRUE(fs::is_directory(env.machineDpf + "/q9testctl.so"));
}

TEST_F(PackageTest, FailedRegistrationFailsTheInstallation) {
  // Makes registration of the test control fail with 1, the same number that Install is then
  // expected to return.
  setenv("Q9_TEST_CONTROL_RESULT", "1", 1);
  CaptureLog log;
  EXPECT_EQ(installer.Install(Package("ctl.cab", ControlInf("1,0,0,1"), {{"q9testctl.so", "v1"}}).c_str(), 1, nullptr), 1);
  unsetenv("Q9_TEST_CONTROL_RESULT");
  EXPECT_TRUE(log.Contains("RegisterActiveX(\""));
  // The unit is not recorded when registration fails, so the whole key is absent and not just
  // empty.
  EXPECT_EQ(DumpKey(HKEY_LOCAL_MACHINE, kUnits + std::string(kTestControl)), "(missing)\n");
}

TEST_F(PackageTest, SectionsThatDoNothingOrReachOutside) {
  // Three entries that install nothing: missing.so has no section, skip.so is marked "ignore", and
  // q9testctl.so names a source outside the package.
  std::string inf = "[version]\nsignature=\"$CHICAGO$\"\n[Add.Code]\nmissing.so=missing.so\nskip.so=skip.so\n"
                    "q9testctl.so=q9testctl.so\n[q9testctl.so]\nfile-win32-x86=https://elsewhere.example/x.so\nclsid={0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9}\n"
                    "[skip.so]\nfile-win32-x86=ignore\n";
  CaptureLog log;
  EXPECT_EQ(installer.Install(Package("ctl.cab", inf, {{"q9testctl.so", "v1"}}).c_str(), 1, nullptr), 0x10000000);
  EXPECT_TRUE(log.Contains("installation limited to the current package only"));
  EXPECT_TRUE(log.Contains("nothing to do, skip.so"));
  // The cabinet does hold a file of this name, but the section points elsewhere, so the packaged
  // copy must not be used in its place.
  EXPECT_FALSE(fs::exists(env.machineDpf + "/q9testctl.so"));
}

TEST_F(PackageTest, OptionalEntriesAreLeftOutOfTheUnit) {
  std::string inf = ControlInf("1,0,0,1");
  // 26 is the length of the replaced line: 12 + 1 + 12 characters and the newline. The added
  // extra.so has neither a section nor a file in the cabinet.
  inf.replace(inf.find("q9testctl.so=q9testctl.so\n"), 26, "q9testctl.so=q9testctl.so\nextra.so=extra.so\n");
  CaptureLog log;
  ASSERT_EQ(installer.Install(Package("ctl.cab", inf, {{"q9testctl.so", "v1"}}).c_str(), 1, nullptr), 0);
  EXPECT_TRUE(log.Contains("marked as optional, extra.so"));
  EXPECT_EQ(DumpKey(HKEY_LOCAL_MACHINE, kUnits + std::string(kTestControl) + "\\Contains\\Files"),
            ": " + env.machineDpf + "/q9testctl.so = SZ \"\"\n");
}

// A copy that cannot be made: the old file stays, and only a user may choose to go on.
TEST_F(PackageTest, FailedCopyInSilentAndInteractiveInstallations) {
  // The cabinet itself is not installed here. Its download folder serves as the extraction folder,
  // and the two files that extraction would leave are put there by hand.
  std::string extract = fs::path(Package("ctl.cab", ControlInf("1,0,0,1"), {{"q9testctl.so", "v1"}})).parent_path();
  // A file where the destination folder should be.
  std::string blocked = env.tmp.path() + "/blocked";
  q9test::WriteFile(blocked, "x");
  // The parent of the target is a plain file, so the folder cannot be made. Unlike a permission,
  // this stops root too, and the test behaves the same under any account.
  installer.SetTarget(blocked + "/dpf");
  fs::copy_file(Q9_TEST_CONTROL_V1, extract + "/q9testctl.so");
  std::string inf = extract + "/ctl.inf";
  q9test::WriteFile(inf, ControlInf("1,0,0,1"));
  InfPairList pairs = {{"q9testctl.so", "q9testctl.so"}};
  InfPairList section = {{"file-win32-x86", "thiscab"}, {"clsid", kTestControl}, {"FileVersion", "1,0,0,1"}};

  installer.SetInteractive(false);
  // The result is kept: it is the copy's own error, which an abort by the user must return again
  // further down.
  int silent = installer.ProcessSection(&pairs, &section, extract.c_str(), "q9testctl.so", inf.c_str(), 1, 0);
  EXPECT_NE(silent, 0);
  // -1 is what the section returns when the attempts run out, so the plain copy error has to
  // differ from it.
  EXPECT_NE(silent, -1);

  installer.SetInteractive(true);
  // No prompt available: the box fails and so does the section.
  EXPECT_NE(installer.ProcessSection(&pairs, &section, extract.c_str(), "q9testctl.so", inf.c_str(), 1, 0), 0);

  // Static, so that the lambda below can use them without a capture.
  static int answers;
  static int asked;
  // Assigned here and not in the declaration: a static is initialised once, and a repeated run in
  // the same process would start with the old count.
  answers = q9inst::IDRETRY;
  asked = 0;
  SetInstallerMessageBox([](HWND, const char* text, const char* caption, UINT type) {
    ++asked;
    EXPECT_STREQ(caption, "Setup");
    EXPECT_NE(std::string(text).find(" q9testctl.so"), std::string::npos);
    EXPECT_EQ(type, q9inst::MB_ABORTRETRYIGNORE | q9inst::MB_ICONWARNING | q9inst::MB_TOPMOST);
    return answers;
  });
  CaptureLog log;
  EXPECT_EQ(installer.ProcessSection(&pairs, &section, extract.c_str(), "q9testctl.so", inf.c_str(), 1, 0), -1);
  // Retry is answered each time, so the limit is what ends the loop: the box is shown 51 times and
  // the section gives -1.
  EXPECT_EQ(asked, 51);
  EXPECT_TRUE(log.Contains("too many file copy attempts, exit"));
  answers = q9inst::IDABORT;
  EXPECT_EQ(installer.ProcessSection(&pairs, &section, extract.c_str(), "q9testctl.so", inf.c_str(), 1, 0), silent);
  // Ignored by the user: the section goes on and registers what is on disk.
  answers = q9inst::IDIGNORE;
  int ignored = installer.ProcessSection(&pairs, &section, extract.c_str(), "q9testctl.so", inf.c_str(), 1, 0);
  // Ignoring passes over the failed copy but does not make the section succeed: registration then
  // runs without the file and its 126 becomes the result.
  EXPECT_EQ(ignored, static_cast<int>(126));  // nothing to register there
}

TEST_F(PackageTest, StopDuringTheSecondPassEndsAfterTheSectionInProgress) {
  // The file section's hook waits until the test has asked the stop.
  std::string started = env.tmp.path() + "/started", go = env.tmp.path() + "/go";
  std::string inf = "[version]\nsignature=\"$CHICAGO$\"\n[Add.Code]\nq9testctl.so=q9testctl.so\nsecond.so=second.so\n"
                    "[q9testctl.so]\nfile-win32-x86=thiscab\nhook=waiter\n"
                    "[second.so]\nfile-win32-x86=thiscab\n"
                    "[waiter]\nrun=/bin/sh %EXTRACT_DIR%/wait.sh\n";
  std::string script = "touch '" + started + "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.05; done\n";
  std::string cab = Package("ctl.cab", inf, {{"q9testctl.so", "v1"}, {"second.so", "v2"}, {"wait.sh", script}});
  int result = 0;
  std::thread worker([&] { result = installer.Install(cab.c_str(), 1, nullptr); });
  // Waits up to 1000 x 10 ms = 10 seconds for the hook to begin. A stop asked sooner could come
  // before the first section.
  for (int i = 0; i < 1000 && !fs::exists(started); ++i) ::usleep(10000);
  installer.Stop();
  // Written only after Stop, since the hook would otherwise be free to finish and the second
  // section could start.
  q9test::WriteFile(go, "");
  // The worker writes result, so it may be read only after the join.
  worker.join();
  EXPECT_EQ(result, 1223);
  // second.so is listed after the control, so its absence shows that no new section was begun.
  EXPECT_FALSE(fs::exists(env.machineDpf + "/second.so"));
  EXPECT_FALSE(TempFoldersLeft());
  // A stop asked before an installation does not carry over into it.
  installer.Stop();
  EXPECT_EQ(installer.Install(Package("ctl.cab", ControlInf("1,0,0,1"), {{"q9testctl.so", "v1"}}).c_str(), 1, nullptr), 0);
}

TEST_F(PackageTest, RunHooksDecideTheResult) {
  std::string inf =
      "[version]\nsignature=\"$CHICAGO$\"\n[Setup Hooks]\na=a\nb=b\n[a]\nrun=/bin/sh %EXTRACT_DIR%/zrsetvpn.exe 1\n"
      "[b]\nrun=/bin/sh %EXTRACT_DIR%/other.sh 0\n";
  // The scripts exit with their first argument, so the number at the end of each run line is that
  // hook's exit code. The .exe is a shell script as well, started through /bin/sh.
  std::vector<std::pair<std::string, std::string>> files = {{"zrsetvpn.exe", "exit $1\n"}, {"other.sh", "exit $1\n"}};
  // Exit codes 1 from zrsetvpn.exe and 0 from the other hook give 3010.
  EXPECT_EQ(installer.Install(Package("h.cab", inf, files).c_str(), 1, nullptr), 3010);
  std::string failing = inf;
  failing.replace(failing.find("other.sh 0"), 10, "other.sh 7");
  // With the second hook at 7 and the first still at 1, the failure decides the result and not
  // 3010.
  EXPECT_EQ(installer.Install(Package("h.cab", failing, files).c_str(), 1, nullptr), 7);
}

TEST_F(PackageTest, PinfoDatIsNotReplacedByAnOlderOrEqualCopy) {
  // C=10 sends pinfo.dat to the windows folder set by the resolver, which is where the target
  // below is prepared.
  std::string inf = "[Version]\nSignature=\"$CHICAGO$\"\n[DefaultInstall]\nCopyFiles=C\n[DestinationDirs]\nC=10\n[C]\npinfo.dat\n";
  std::string target = windows + "/pinfo.dat";
  // The contents differ, so reading the target tells which copy won. Install returns 0 either way,
  // and its result says nothing about that.
  q9test::WriteFile(target, "installed");
  // Newer than anything in the package: kept.
  fs::last_write_time(target, fs::file_time_type::clock::now() + std::chrono::hours(24 * 365));
  ASSERT_EQ(installer.Install(Package("setup.cab", inf, {{"pinfo.dat", "packaged"}}).c_str(), 1, nullptr), 0);
  EXPECT_EQ(Slurp(target), "installed");
  // Older: replaced.
  fs::last_write_time(target, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20));
  ASSERT_EQ(installer.Install(Package("setup.cab", inf, {{"pinfo.dat", "packaged"}}).c_str(), 1, nullptr), 0);
  EXPECT_EQ(Slurp(target), "packaged");
}

TEST_F(PackageTest, DefaultInstallSectionThroughTheSetupEngine) {
  // In a copy line the target name comes first: "renamed.txt,orig.txt" installs orig.txt as
  // renamed.txt. The quoted %Value% is taken from [Strings], and the comma inside its text must
  // not split it.
  std::string inf =
      "[Version]\nSignature=\"$Windows NT$\"\n\n[DefaultInstall]\nCopyFiles=Files.Copy\nAddReg=Reg.Add\n\n"
      "[DestinationDirs]\nFiles.Copy=10,Q9\\sub\n\n[Files.Copy]\ndata.txt\nrenamed.txt,orig.txt\n\n"
      "[Reg.Add]\nHKLM,\"Software\\Q9Test\",\"Name\",0,\"%Value%\"\nHKLM,Software\\Q9Test,Count,0x10001,42\n\n"
      "[Strings]\nValue=\"from, strings\"\n";
  ASSERT_EQ(installer.Install(Package("setup.cab", inf, {{"data.txt", "d"}, {"orig.txt", "o"}}).c_str(), 1, nullptr), 0);
  EXPECT_EQ(Slurp(windows + "/Q9/sub/data.txt"), "d");
  EXPECT_EQ(Slurp(windows + "/Q9/sub/renamed.txt"), "o");
  EXPECT_EQ(DumpKey(HKEY_LOCAL_MACHINE, "Software\\Q9Test"), ": Count = DWORD 42\n: Name = SZ \"from, strings\"\n");
  EXPECT_EQ(std::string(installer.GetPendingAction()), "InfSection=DefaultInstall");

  // A directive the engine does not know refuses the section before anything is done.
  std::string odd = inf;
  odd.replace(odd.find("AddReg=Reg.Add"), 14, "AddReg=Reg.Add\nAddService=Q9Test,2,Service.Install");
  // Removes what the first installation copied, so that the folder can exist afterwards only if
  // the refused section copied something.
  fs::remove_all(windows + "/Q9");
  CaptureLog log;
  EXPECT_EQ(installer.Install(Package("setup.cab", odd, {{"data.txt", "d"}, {"orig.txt", "o"}}).c_str(), 1, nullptr), 50);
  EXPECT_TRUE(log.Contains("unsupported directive \"AddService\""));
  EXPECT_FALSE(fs::exists(windows + "/Q9"));

  // Names that leave their folder are refused.
  std::string escape = inf;
  // From windows/Q9/sub, two steps up lead to windows, so an accepted name would create
  // windows/evil.txt, the path checked below.
  escape.replace(escape.find("data.txt\n"), 9, "..\\..\\evil.txt,data.txt\n");
  EXPECT_NE(installer.Install(Package("setup.cab", escape, {{"data.txt", "d"}, {"orig.txt", "o"}}).c_str(), 1, nullptr), 0);
  EXPECT_FALSE(fs::exists(windows + "/evil.txt"));
}

// One package puts files, registry bits and INI entries in place; a second
// one takes them away again, with the directives that remove.
TEST_F(PackageTest, InfDirectivesInstallAndRemove) {
  // The packages below add a second [DestinationDirs] to this one. Both have to count, because
  // Files and the added section are each expected in Q9.
  const std::string head = "[Version]\nSignature=\"$Windows NT$\"\n[DestinationDirs]\nFiles=10,Q9\n";
  const std::string install =
      head +
      "[DefaultInstall]\nCopyFiles=Files\nRenFiles=Files\nAddReg=Reg\nBitReg=Bits\nUpdateInis=Ini\nIni2Reg=Move\n"
      "[Files]\ndata.txt\nsettings.txt\n"
      "[Reg]\nHKLM,Software\\Q9Test,Flags,1,00,10\n"
      "[Bits]\nHKLM,Software\\Q9Test,Flags,1,05,0\n"
      "[Ini]\nq9test.ini,Gateway,,\"Server=gw.test\"\nq9test.ini,Gateway,,\"Port=443\"\n"
      "[Move]\nq9test.ini,Gateway,Server,HKLM,Software\\Q9Test\n";
  // RenFiles of the same section renames before the copies: a file left by
  // an older version is put aside.
  fs::create_directories(windows + "/Q9");
  q9test::WriteFile(windows + "/Q9/settings.txt", "older");
  std::string renamed = install;
  // The shared text renames through [Files]; the package that is installed gets a list of its own,
  // [Aside], with the new name first and the present one second.
  renamed.replace(renamed.find("RenFiles=Files"), 14, "RenFiles=Aside");
  renamed += "[Aside]\nsettings.old,settings.txt\n[DestinationDirs]\nAside=10,Q9\n";
  ASSERT_EQ(installer.Install(Package("setup.cab", renamed, {{"data.txt", "d"}, {"settings.txt", "new"}}).c_str(), 1,
                              nullptr),
            0);
  EXPECT_EQ(Slurp(windows + "/Q9/data.txt"), "d");
  EXPECT_EQ(Slurp(windows + "/Q9/settings.txt"), "new");
  // Both results depend on renaming first. Had the copy come first, "older" would have been
  // overwritten and settings.old would hold "new".
  EXPECT_EQ(Slurp(windows + "/Q9/settings.old"), "older");
  EXPECT_EQ(Slurp(windows + "/q9test.ini"), "[Gateway]\r\nServer=gw.test\r\nPort=443\r\n");
  // Gives the bytes in decimal, joined by commas, or "(none)" if the value is absent or not
  // binary.
  auto flags = [] {
    unsigned char bytes[8] = {};
    DWORD size = sizeof bytes, type = 0;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, "Software\\Q9Test", "Flags", RRF_RT_ANY, &type, bytes, &size) != ERROR_SUCCESS ||
        type != REG_BINARY)
      return std::string("(none)");
    std::string out;
    for (DWORD i = 0; i < size; ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
    return out;
  };
  // AddReg stores the hex bytes 00,10, that is 0,16. BitReg then sets mask 05 in byte 0: 0 | 5 =
  // 5, and byte 1 is left alone.
  EXPECT_EQ(flags(), "5,16");
  EXPECT_EQ(SGetRegistryAsString(HKEY_LOCAL_MACHINE, "Software\\Q9Test", "Server", ""), "gw.test");

  // Undoes the first package with the same kinds of directive. Deletion has to come before the
  // renaming: settings.txt must be gone before settings.old can take its name back.
  const std::string remove =
      head + "[DestinationDirs]\nBack=10,Q9\n"
             "[DefaultInstall]\nDelFiles=Files\nRenFiles=Back\nBitReg=Bits\nUpdateInis=Ini\nDelReg=Reg\n"
             "[Files]\ndata.txt\nsettings.txt\n[Back]\nsettings.txt,settings.old\n"
             "[Bits]\nHKLM,Software\\Q9Test,Flags,0,05,0\n"
             "[Ini]\nq9test.ini,Gateway,Server,\nq9test.ini,Gateway,Port,\n"
             "[Reg]\nHKLM,Software\\Q9Test,Server\n";
  // The cabinet holds nothing but the .inf, since removing needs no packaged files.
  ASSERT_EQ(installer.Install(Package("remove.cab", remove, {}).c_str(), 1, nullptr), 0);
  EXPECT_FALSE(fs::exists(windows + "/Q9/data.txt"));
  EXPECT_FALSE(fs::exists(windows + "/Q9/settings.old"));
  EXPECT_EQ(Slurp(windows + "/Q9/settings.txt"), "older");  // the older version's file is back
  // Both entries are gone, but the section header stays behind.
  EXPECT_EQ(Slurp(windows + "/q9test.ini"), "[Gateway]\r\n");
  // The flag 0 clears the mask in place of setting it: 5 & ~5 = 0, with byte 1 still 16. DelReg
  // names only Server, so Flags itself survives.
  EXPECT_EQ(flags(), "0,16");
  EXPECT_EQ(SGetRegistryAsString(HKEY_LOCAL_MACHINE, "Software\\Q9Test", "Server", "(none)"), "(none)");
}

}  // namespace

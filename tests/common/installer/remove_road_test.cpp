// The removal road: units sharing a module, locked files, unregistration by
// scope, leftovers of a unit without a file list, and the probe command.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "RemoveControl.h"
#include "m_paths.h"
#include "installer_fixture.h"

extern char** environ;

namespace {

const std::string kCtlA = "{A0A0A0A0-1111-4000-8000-0000000000A1}";
const std::string kCtlB = "{B0B0B0B0-2222-4000-8000-0000000000B2}";
const std::string kClsid = "Software\\Classes\\CLSID\\";

// Another program holding a file; killed and reaped when the test ends.
class Holder {
 public:
  Holder(const char* mode, const std::string& path) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const char* argv[] = {Q9_REMOVE_HOLDER, mode, path.c_str(), nullptr};
    if (posix_spawn(&pid_, Q9_REMOVE_HOLDER, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char buf[16] = {};
    ready_ = pid_ > 0 && ::poll(&p, 1, 10000) == 1 && ::read(fds[0], buf, sizeof buf - 1) > 0 &&
             std::string(buf).rfind("ready", 0) == 0;
    ::close(fds[0]);
  }
  ~Holder() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

class RoadTest : public RemoveTest {
 protected:
  // A control as the installer leaves it for a scope: its modules copied into
  // the scope's download folder, its .inf, the unit's records and the class
  // registration its module made.
  void InstallControl(HKEY root, const std::string& clsid, const std::vector<std::string>& modules,
                      const char* source = Q9_REMOVE_MODULE) {
    const std::string& dpf = root == HKEY_CURRENT_USER ? userDpf_ : machineDpf_;
    std::vector<std::string> lines{"[Add.Code]"}, sections, files;
    for (const std::string& m : modules) {
      if (!Exists(dpf + "/" + m)) Copy(source, dpf + "/" + m);
      lines.push_back(m + "=" + m);
      sections.insert(sections.end(), {"[" + m + "]", "file-win32-x86=thiscab", "RegisterServer=yes"});
      files.push_back(dpf + "/" + m);
    }
    lines.insert(lines.end(), sections.begin(), sections.end());
    std::string inf = WriteInf(dpf, "ctl" + clsid.substr(1, 4) + ".inf", lines);
    RecordUnit(root, clsid, files, inf);
    SetString(root, kClsid + clsid + "\\InprocServer32", nullptr, files.front());
  }
};

TEST_F(RoadTest, ModuleSharedByTwoControls) {
  std::string before = Hive(HKEY_CURRENT_USER);
  InstallControl(HKEY_CURRENT_USER, kCtlA, {"OwnA.ocx", "Shared.ocx"});
  InstallControl(HKEY_CURRENT_USER, kCtlB, {"Shared.ocx", "OwnB.ocx"});
  const std::string shared = userDpf_ + "/Shared.ocx";
  ASSERT_EQ(ReadDword(HKEY_CURRENT_USER, kSharedDlls, shared.c_str()), 2);
  ASSERT_EQ(ReadString(HKEY_CURRENT_USER, kModuleUsage + shared, ".Owner"), kCtlA);

  CaptureLog log;
  CControlRemover r;
  EXPECT_EQ(r.RemoveControl(HKEY_CURRENT_USER, kCtlA.c_str()), 0);
  EXPECT_FALSE(r.WasUnitLocked());
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kUnits + kCtlA));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kClsid + kCtlA));
  EXPECT_FALSE(Exists(userDpf_ + "/OwnA.ocx"));
  EXPECT_FALSE(Exists(userDpf_ + "/ctlA0A0.inf"));
  // The shared module stays with the other control: loaded, recorded, counted once.
  EXPECT_TRUE(Exists(shared));
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, kModuleUsage + shared, ".Owner"), kCtlB);
  EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, kModuleUsage + shared), (std::vector<std::string>{".Owner", kCtlB}));
  EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, kSharedDlls, shared.c_str()), 1);
  EXPECT_FALSE(ValueExists(HKEY_CURRENT_USER, kSharedDlls, (userDpf_ + "/OwnA.ocx").c_str()));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kUnits + kCtlB));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kClsid + kCtlB));
  EXPECT_EQ(ModuleCalls(), (std::vector<std::string>{"user " + SGetCurrentDirectory().str()}));
  // A count that the module-usage update already took away is no failure.
  EXPECT_EQ(log.Count("Failed to delete some files"), 0);

  EXPECT_EQ(r.RemoveControl(HKEY_CURRENT_USER, kCtlB.c_str()), 0);
  EXPECT_EQ(ModuleCalls().size(), 3u);
  EXPECT_TRUE(Listing(userDpf_).empty());
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kModuleUsage + shared));
  EXPECT_TRUE(ValueNames(HKEY_CURRENT_USER, kSharedDlls).empty());
  EXPECT_TRUE(ValueNames(HKEY_CURRENT_USER, kModuleUsage).empty());
  EXPECT_EQ(log.Count("Failed to delete some files"), 0);
  EXPECT_NE(Hive(HKEY_CURRENT_USER), before);  // the emptied parent keys stay, as the installer made them
}

TEST_F(RoadTest, FileHeldByAnotherProcessChangesNothing) {
  for (const char* mode : {"open", "load"}) {
    SCOPED_TRACE(mode);
    InstallControl(HKEY_CURRENT_USER, kCtlA, {"Ctl.ocx", "Helper.dll"});
    std::string hive = Hive(HKEY_CURRENT_USER);
    std::vector<std::string> files = Listing(userDpf_);
    Holder holder(mode, userDpf_ + "/Helper.dll");
    ASSERT_TRUE(holder.ready());

    CControlRemover r;
    RemoverPathList locked;
    EXPECT_TRUE(r.IsDistributionUnitLocked(HKEY_CURRENT_USER, kCtlA.c_str(), locked));
    EXPECT_EQ(locked, (RemoverPathList{(userDpf_ + "/Helper.dll").c_str()}));
    CaptureLog log;
    EXPECT_EQ(r.RemoveControl(HKEY_CURRENT_USER, kCtlA.c_str()), 0);
    EXPECT_TRUE(r.WasUnitLocked());
    EXPECT_FALSE(r.RemoveUserControl(kCtlA.c_str()));
    // The unit found locked inside the road: status 32 with its text.
    EXPECT_EQ(r.RemoveDistributionUnit(HKEY_CURRENT_USER, kCtlA.c_str()), 32);
    EXPECT_EQ(log.Count("Distribution unit is locked by other process (CLSID: " + kCtlA + ")"), 1);
    EXPECT_EQ(Hive(HKEY_CURRENT_USER), hive);
    EXPECT_EQ(Listing(userDpf_), files);
    EXPECT_TRUE(ModuleCalls().empty());

    holder.Stop();
    EXPECT_FALSE(r.IsFileLocked((userDpf_ + "/Helper.dll").c_str()));
    EXPECT_TRUE(r.RemoveUserControl(kCtlA.c_str()));
    EXPECT_TRUE(Listing(userDpf_).empty());
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kClsid + kCtlA));
    std::filesystem::remove(moduleLog_);
  }
  CControlRemover r;
  EXPECT_FALSE(r.IsFileLocked((userDpf_ + "/none.ocx").c_str()));
  EXPECT_FALSE(r.IsFileLocked(""));
}

TEST_F(RoadTest, UnregistrationByScope) {
  // Modules of the unit: one that cannot be loaded, one without entry points, two real ones.
  Touch(userDpf_ + "/Bad.ocx", "not a module");
  Copy(Q9_REMOVE_MODULE_NOENTRY, userDpf_ + "/Plain.ocx");
  InstallControl(HKEY_CURRENT_USER, kCtlA, {"Bad.ocx", "Plain.ocx", "Ctl.ocx", "Ctl2.dll"});
  InstallControl(HKEY_LOCAL_MACHINE, kCtlA, {"Ctl.ocx"});
  ::setenv("Q9_REMOVE_MODULE_RESULT", "0x80004005", 1);
  std::string cwd = SGetCurrentDirectory().str();

  CaptureLog log;
  CControlRemover r;
  EXPECT_EQ(r.RemoveControl(HKEY_CURRENT_USER, kCtlA.c_str()), 0);
  EXPECT_EQ(SGetCurrentDirectory().str(), cwd);
  // The modules ran with the process's folder as it was: it never moved under
  // the other threads.
  EXPECT_EQ(ModuleCalls(), (std::vector<std::string>{"user " + cwd, "user " + cwd}));
  EXPECT_EQ(log.Count("Failed to load library \"" + userDpf_ + "/Bad.ocx\" (error: 126)"), 1);
  EXPECT_EQ(log.Count("No DllUnregisterServerUser entry found (module: \"" + userDpf_ + "/Plain.ocx\""), 1);
  EXPECT_EQ(log.Count("DllUnregisterServerUser failed (result: -2147467259)"), 2);
  // Every file went, the one that could not be loaded too.
  EXPECT_TRUE(Listing(userDpf_).empty());
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kUnits + kCtlA));

  std::filesystem::remove(moduleLog_);
  ::unsetenv("Q9_REMOVE_MODULE_RESULT");
  EXPECT_EQ(r.RemoveControl(HKEY_LOCAL_MACHINE, kCtlA.c_str()), 0);
  EXPECT_EQ(ModuleCalls(), (std::vector<std::string>{"machine " + cwd}));
  EXPECT_EQ(SGetCurrentDirectory().str(), cwd);
  EXPECT_TRUE(Listing(machineDpf_).empty());

  // Other roots have no unregistration entry.
  CControlRemover other;
  RemoverPathList locked;
  other.IsDistributionUnitLocked(HKEY_CLASSES_ROOT, kCtlA.c_str(), locked);
  Copy(Q9_REMOVE_MODULE, dir_ + "/any/Any.ocx");
  EXPECT_EQ(other.UnregisterModule((dir_ + "/any/Any.ocx").c_str()), -1);
  EXPECT_TRUE(ModuleCalls().size() == 1u);
  EXPECT_EQ(other.UnregisterModule(""), -1);
  EXPECT_EQ(other.UnregisterModule("/x/readme.txt"), 0);
  EXPECT_EQ(SGetCurrentDirectory().str(), cwd);

  // A path relative to the current folder through folders of its own is the
  // module there, loaded by its full path.
  CControlRemover user;
  user.IsDistributionUnitLocked(HKEY_CURRENT_USER, kCtlA.c_str(), locked);
  Copy(Q9_REMOVE_MODULE, dir_ + "/rel/sub/Rel.ocx");
  std::filesystem::remove(moduleLog_);
  ASSERT_EQ(::chdir((dir_ + "/rel").c_str()), 0);
  const std::string here = SGetCurrentDirectory().str();
  EXPECT_EQ(user.UnregisterModule("sub/Rel.ocx"), 0);
  EXPECT_EQ(SGetCurrentDirectory().str(), here);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(ModuleCalls(), (std::vector<std::string>{"user " + here}));
}

TEST_F(RoadTest, FilesOutsideTheDownloadFolderStay) {
  std::string outside = dir_ + "/system/Runtime.dll";
  Copy(Q9_REMOVE_MODULE, outside);
  InstallControl(HKEY_CURRENT_USER, kCtlA, {"Ctl.ocx"});
  SetString(HKEY_CURRENT_USER, kUnits + kCtlA + "\\Contains\\Files", outside.c_str(), "");
  SetString(HKEY_CURRENT_USER, kUnits + kCtlA + "\\Contains\\Files", (userDpf_ + "/../escape.ocx").c_str(), "");
  Touch(dir_ + "/data/Microsoft/Internet Explorer/escape.ocx");
  CControlRemover r;
  EXPECT_EQ(r.RemoveControl(HKEY_CURRENT_USER, kCtlA.c_str()), 0);
  EXPECT_TRUE(Exists(outside));
  EXPECT_TRUE(Exists(dir_ + "/data/Microsoft/Internet Explorer/escape.ocx"));
  EXPECT_TRUE(Listing(userDpf_).empty());
}

TEST_F(RoadTest, UnitWithoutFileListLeavesOnlyItsLeftovers) {
  // The unit key is gone, but a module record still names the control.
  std::string module = userDpf_ + "/Left.ocx";
  Copy(Q9_REMOVE_MODULE, module);
  SetString(HKEY_CURRENT_USER, kModuleUsage + module, ".Owner", kCtlA);
  SetString(HKEY_CURRENT_USER, kModuleUsage + module, kCtlA.c_str(), "");
  SetDword(HKEY_CURRENT_USER, kSharedDlls, module.c_str(), 1);
  SetString(HKEY_CURRENT_USER, kClsid + kCtlA + "\\InprocServer32", nullptr, module);
  CaptureLog log;
  CControlRemover r;
  RemoverPathList locked;
  EXPECT_FALSE(r.IsDistributionUnitLocked(HKEY_CURRENT_USER, kCtlA.c_str(), locked));
  EXPECT_EQ(r.RemoveControl(HKEY_CURRENT_USER, kCtlA.c_str()), 0);
  EXPECT_EQ(log.Count("Failed to get distribution unit files (CLSID: " + kCtlA + ")"), 1);
  EXPECT_EQ(log.Count("Trying to cleanup ModuleUsage key and files from disk (CLSID: " + kCtlA + ")"), 1);
  EXPECT_FALSE(Exists(module));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kModuleUsage + module));
  EXPECT_FALSE(ValueExists(HKEY_CURRENT_USER, kSharedDlls, module.c_str()));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kClsid + kCtlA));
  EXPECT_TRUE(ModuleCalls().empty());  // no module of the unit is known, none is unregistered
}

TEST_F(RoadTest, ArgumentsThatNameNoUnit) {
  InstallControl(HKEY_CURRENT_USER, kCtlA, {"Ctl.ocx"});
  std::string hive = Hive(HKEY_CURRENT_USER);
  CControlRemover r;
  EXPECT_EQ(r.RemoveControl(nullptr, kCtlA.c_str()), -1);
  EXPECT_EQ(r.RemoveControl(HKEY_CURRENT_USER, ""), -1);
  EXPECT_EQ(r.RemoveControl(HKEY_CURRENT_USER, "\\"), 87);
  EXPECT_EQ(r.RemoveControl(HKEY_CURRENT_USER, (kCtlA + "\\..").c_str()), 87);
  EXPECT_FALSE(r.RemoveUserControl("\\"));
  EXPECT_EQ(Hive(HKEY_CURRENT_USER), hive);
  EXPECT_TRUE(Exists(userDpf_ + "/Ctl.ocx"));
}

TEST_F(RoadTest, ProbeRemovesTheUsersCopy) {
  InstallControl(HKEY_CURRENT_USER, kCtlA, {"Ctl.ocx"});
  InstallControl(HKEY_LOCAL_MACHINE, kCtlA, {"Ctl.ocx"});
  auto run = [](const std::string& args) {
    std::string out;
    FILE* p = ::popen((std::string(Q9_PROBE) + " remove-control " + args + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    ::pclose(p);
    return out;
  };
  EXPECT_EQ(run(kCtlA + " --user"), "0\n");
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kUnits + kCtlA));
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kUnits + kCtlA));
  EXPECT_TRUE(Exists(machineDpf_ + "/Ctl.ocx"));
  EXPECT_EQ(run("'\\' --machine"), "87\n");
  EXPECT_EQ(run(kCtlA + " --machine"), "0\n");
  EXPECT_TRUE(Listing(machineDpf_).empty());
  EXPECT_EQ(run(kCtlA + " --both").rfind("failed 87", 0), 0u);
}

}  // namespace

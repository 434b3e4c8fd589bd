// Registration through a module's own entry points or the per-user
// registration program, and the distribution-unit records.
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cabinstaller.h"
#include "capture_log.h"
#include "installer_fixture.h"
#include "m_registry.h"
#include "m_sync.h"
#include "zrSmartUpdateEx.h"

namespace fs = std::filesystem;
using q9test::DumpKey;
using q9test::Slurp;

namespace {

// A second unit id, used where one module has to belong to two units at once.
constexpr const char* kOther = "{11111111-2222-3333-4444-555555555555}";


// The control is copied into a private environment, so the path that registration writes can be
// compared exactly with module. env is declared first, so it is built before the installer and
// destroyed after it.
class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module = env.tmp.path() + "/dest/q9testctl.so";
    fs::create_directories(env.tmp.path() + "/dest");
    fs::copy_file(Q9_TEST_CONTROL_V1, module);
    // This variable sets what the control's entry point returns. It belongs to the whole process,
    // so it is cleared on both sides of a test; a value left over would change the next test's
    // result.
    unsetenv("Q9_TEST_CONTROL_RESULT");
  }
  void TearDown() override { unsetenv("Q9_TEST_CONTROL_RESULT"); }
  // The fallback "(none)" tells a missing value from one that exists but is empty, as the owner
  // entries are. A null name reads the key's default value.
  std::string Value(HKEY root, const std::string& key, const char* name) {
    return SGetRegistryAsString(root, key.c_str(), name, "(none)").GetString();
  }

  q9test::PrivateEnvironment env;
  std::string module;
  UCABInstaller installer;
};

TEST_F(RegisterTest, EntryPointsAndTheirFailures) {
  CaptureLog log;
  // The results are Windows error numbers: 126 when the module is not found, 193 when the file is
  // no module at all, 127 when it loads but lacks the entry point.
  EXPECT_EQ(UCABInstaller::CallDllEntryPoint((env.tmp.path() + "/none.so").c_str(), "DllRegisterServer"), 126);
  EXPECT_TRUE(log.Contains("failed to load"));
  std::string text = env.tmp.path() + "/text.so";
  q9test::WriteFile(text, "not a module");
  EXPECT_EQ(UCABInstaller::CallDllEntryPoint(text.c_str(), "DllRegisterServer"), 193);
  EXPECT_EQ(UCABInstaller::CallDllEntryPoint(Q9_TEST_NOENTRY, "DllRegisterServer"), 127);
  EXPECT_TRUE(log.Contains("GetProcAddress failed"));

  EXPECT_EQ(installer.RegisterActiveX(module.c_str()), 0);
  std::string cls = std::string("Software\\Classes\\CLSID\\") + kTestControl;
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, cls + "\\InprocServer32", nullptr), module);
  EXPECT_EQ(Value(HKEY_CURRENT_USER, cls + "\\InprocServer32", nullptr), "(none)");

  setenv("Q9_TEST_CONTROL_RESULT", "1", 1);  // S_FALSE goes back as it is
  EXPECT_EQ(installer.RegisterActiveX(module.c_str()), 1);
  // A failure HRESULT also comes back unchanged. 0x80004005 has its top bit set, so as an int it
  // is -2147467259.
  setenv("Q9_TEST_CONTROL_RESULT", "0x80004005", 1);
  EXPECT_EQ(installer.RegisterActiveX(module.c_str()), static_cast<int>(0x80004005u));
  EXPECT_TRUE(log.Contains("DLLRegisterServer failed"));
}

// One log collects all steps, so the check that the program was not looked for has to come before
// the step that looks for it in vain. The third argument picks the module's own entry point, the
// second adds /r to the program's arguments.
TEST_F(RegisterTest, PerUserRegistration) {
  CaptureLog log;
  EXPECT_EQ(installer.RegisterActiveXUser("", false, true), 160);
  // The module's own per-user entry point: the program is never looked for.
  EXPECT_EQ(installer.RegisterActiveXUser(module.c_str(), false, true), 0);
  EXPECT_FALSE(log.Contains("cannot find per-user register applicaiton"));
  std::string cls = std::string("Software\\Classes\\CLSID\\") + kTestControl;
  EXPECT_EQ(Value(HKEY_CURRENT_USER, cls + "\\InprocServer32", nullptr), module);
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, cls + "\\InprocServer32", nullptr), "(none)");

  // Without it: the registration program, found beside the installer control.
  EXPECT_EQ(installer.RegisterActiveXUser(module.c_str(), false, false), 1603);
  EXPECT_TRUE(log.Contains("cannot find per-user register applicaiton"));
  std::string ctlDir = env.tmp.path() + "/installer control";
  std::string args = env.tmp.path() + "/args.txt";
  q9test::WriteFile(ctlDir + "/Fennory.dll", "x");
  q9test::WriteFile(ctlDir + "/zregsvr.exe",
                    "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + args + "'\nexit ${ZREG_EXIT:-0}\n");
  ::chmod((ctlDir + "/zregsvr.exe").c_str(), 0755);
  std::string inproc = ctlDir + "/Fennory.dll";
  // The lookup starts from this value: it takes the folder of the registered Fennory.dll and
  // expects zregsvr.exe there. The size counts the closing null, as REG_SZ data does.
  RegSetKeyValueA(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID\\" Q9_INSTALLER_CONTROL_CLSID "\\InprocServer32",
                  nullptr, REG_SZ, inproc.c_str(), static_cast<DWORD>(inproc.size() + 1));
  EXPECT_EQ(std::string(UCABInstaller::SGetUserRegister()), ctlDir + "/zregsvr.exe");

  // An unquoted shell command would split this name at its spaces, drop the quotes and run $(x).
  // No such file is created, so the module need not exist for the program to be started.
  std::string odd = env.tmp.path() + "/dest/a \"b\" $(x).so";
  EXPECT_EQ(installer.RegisterActiveXUser(odd.c_str(), true, false), 0);
  EXPECT_EQ(Slurp(args), "/s\n/r\n" + odd + "\n");  // one argument each, no shell
  EXPECT_EQ(installer.RegisterActiveXUser(module.c_str(), false, false), 0);
  EXPECT_EQ(Slurp(args), "/s\n" + module + "\n");
  // The child inherits the variable. Its exit code 3 is not passed on but becomes 1603.
  setenv("ZREG_EXIT", "3", 1);
  EXPECT_EQ(installer.RegisterActiveXUser(module.c_str(), false, false), 1603);
  unsetenv("ZREG_EXIT");
  EXPECT_TRUE(log.Contains("per-user registration failed"));
}

TEST_F(RegisterTest, DistributionUnitRecordsForEachScope) {
  std::string extract = env.tmp.path() + "/extract";
  q9test::WriteFile(extract + "/pkg.inf", "[Add.Code]\n");
  std::string dest = env.tmp.path() + "/dest";
  q9test::WriteFile(dest + "/helper.txt", "h");
  // An entry whose second part is empty is logged and left out of the file list, and the call
  // still succeeds.
  InfPairList pairs = {{"q9testctl.so", "q9testctl.so"}, {"helper.txt", "helper.txt"}, {"gone.dll", ""}};

  // Scope 1 writes to HKEY_LOCAL_MACHINE, scope 2 to HKEY_CURRENT_USER. Both turns share one
  // environment, so scope 1 has to go first; after scope 2 the check that the user root has no
  // unit would fail.
  for (int scope : {1, 2}) {
    HKEY root = scope == 2 ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    HKEY other = HKEY_CURRENT_USER;
    CaptureLog log;
    EXPECT_EQ(installer.RegisterDistributionUnit(scope, &pairs, (extract + "/pkg.inf").c_str(), dest.c_str(), kTestControl,
                                                 "https://gw.example/ctl.cab", "1,0,0,1"),
              0);
    // INF names the copy in dest, not the one in the extract folder. The files appear in another
    // order than in pairs, so the expected text does not follow that list.
    EXPECT_EQ(DumpKey(root, kUnits + std::string(kTestControl)),
              ": INSTALLER = SZ \"MSICD\"\n"
              ": SystemComponent = DWORD 0\n"
              "Contains:\n"
              "Contains\\Files: " + dest + "/helper.txt = SZ \"\"\n"
              "Contains\\Files: " + module + " = SZ \"\"\n"
              "DownloadInformation: CODEBASE = SZ \"https://gw.example/ctl.cab\"\n"
              "DownloadInformation: INF = SZ \"" + dest + "/pkg.inf\"\n"
              "InstalledVersion: @ = SZ \"1,0,0,1\"\n"
              "InstalledVersion: LastModified = SZ \"\"\n");
    // Under the module's path, .Owner holds the unit that recorded it first, and a unit using it
    // has an empty value named after its id.
    EXPECT_EQ(DumpKey(root, kModuleUsage + module), std::string(": .Owner = SZ \"") + kTestControl + "\"\n: " + kTestControl + " = SZ \"\"\n");
    EXPECT_EQ(Value(root, kSharedDlls, module.c_str()), "1");
    EXPECT_EQ(Value(root, kSharedDlls, (dest + "/helper.txt").c_str()), "1");
    if (scope == 1) {
      EXPECT_EQ(DumpKey(other, kUnits + std::string(kTestControl)), "(missing)\n");
    }
    EXPECT_TRUE(log.Contains("file was NOT added to dependencies, gone.dll"));
    EXPECT_EQ(Slurp(dest + "/pkg.inf"), "[Add.Code]\n");
  }
}

TEST_F(RegisterTest, SharedModuleCountsAndRebuiltFileList) {
  std::string inf = env.tmp.path() + "/extract/pkg.inf";
  q9test::WriteFile(inf, "x");
  std::string dest = env.tmp.path() + "/dest";
  q9test::WriteFile(dest + "/helper.txt", "h");
  InfPairList both = {{"q9testctl.so", "q9testctl.so"}, {"helper.txt", "helper.txt"}};
  InfPairList one = {{"q9testctl.so", "q9testctl.so"}};
  ASSERT_EQ(installer.RegisterDistributionUnit(1, &both, inf.c_str(), dest.c_str(), kTestControl, "u", "1,0,0,1"), 0);
  // A second control using the same module counts it twice; the owner stays.
  ASSERT_EQ(installer.RegisterDistributionUnit(1, &one, inf.c_str(), dest.c_str(), kOther, "u", "1,0,0,1"), 0);
  // Two units list the module, so the count is 2, while .Owner still names the first. An empty
  // string for the second unit means its entry exists; a missing one would read "(none)".
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kSharedDlls, module.c_str()), "2");
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kModuleUsage + module, ".Owner"), kTestControl);
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kModuleUsage + module, kOther), "");
  // Registering again recomputes the count instead of adding to it.
  ASSERT_EQ(installer.RegisterDistributionUnit(1, &one, inf.c_str(), dest.c_str(), kOther, "u", "1,0,0,1"), 0);
  EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kSharedDlls, module.c_str()), "2");
  // The first unit's package dropped a file: its list is rebuilt.
  ASSERT_EQ(installer.RegisterDistributionUnit(1, &one, inf.c_str(), dest.c_str(), kTestControl, "u", "1,0,0,2"), 0);
  EXPECT_EQ(DumpKey(HKEY_LOCAL_MACHINE, kUnits + std::string(kTestControl) + "\\Contains\\Files"),
            ": " + module + " = SZ \"\"\n");
}

TEST_F(RegisterTest, OnlyTheSuitesOwnControlsArePreapproved) {
  const char* kPreapproved = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Ext\\PreApproved\\";
  auto approved = [&](HKEY root, const std::string& id) {
    HKEY key = nullptr;
    bool there = RegOpenKeyExA(root, (kPreapproved + id).c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (key) RegCloseKey(key);
    return there;
  };
  // The client API control, named in another letter case.
  EXPECT_TRUE(USmartUpdateEx::checkAndAddToPreapprovedList(2, "{752d7011-9a53-497a-b6af-5fe05ea9e620}"));
  // Scope 2 creates the key under the user root alone, and the entry is found under the upper-case
  // id although the request used lower case.
  EXPECT_TRUE(approved(HKEY_CURRENT_USER, "{752D7011-9A53-497A-B6AF-5FE05EA9E620}"));
  EXPECT_FALSE(approved(HKEY_LOCAL_MACHINE, "{752D7011-9A53-497A-B6AF-5FE05EA9E620}"));
  EXPECT_TRUE(USmartUpdateEx::checkAndAddToPreapprovedList(1, Q9_INSTALLER_CONTROL_CLSID));
  EXPECT_TRUE(approved(HKEY_LOCAL_MACHINE, Q9_INSTALLER_CONTROL_CLSID));
  // A control outside the list is refused and leaves no key behind; an empty or null id is refused
  // too.
  EXPECT_FALSE(USmartUpdateEx::checkAndAddToPreapprovedList(1, kTestControl));
  EXPECT_FALSE(approved(HKEY_LOCAL_MACHINE, kTestControl));
  EXPECT_FALSE(USmartUpdateEx::checkAndAddToPreapprovedList(1, ""));
  EXPECT_FALSE(USmartUpdateEx::checkAndAddToPreapprovedList(1, nullptr));
}

}  // namespace

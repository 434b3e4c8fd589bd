// RemoveControl through the runner: the control InstallControl put in goes
// again through libOCCACHE.so beside the remove library; the dialer control's
// marker file; a product's own uninstall command; a remove library without
// its control cache.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "msi_fixture.h"
#include "zrSmartUpdateEx.h"

namespace fs = std::filesystem;
using q9test::ActionTest;
using q9test::Listing;
using q9test::RunAction;

namespace {

const char* kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// The whole hive file: every key and value of that root.
std::string Hive(HKEY root) { return q9test::Slurp(q9registry::HivePath(root)); }

void SetValue(HKEY root, const std::string& key, const char* name, DWORD type, const std::string& text) {
  ASSERT_EQ(RegSetKeyValueA(root, key.c_str(), name, type, text.c_str(), static_cast<DWORD>(text.size() + 1)),
            ERROR_SUCCESS);
}

// The control the component table names "VPN Manager": the dialer's.
std::string DialerControl() {
  for (const ComponentTableRow& row : g_ComponentTable)
    if (row.szDescription && std::strcmp(row.szDescription, "VPN Manager") == 0) return row.szClsid;
  return std::string();
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

using RemoveControlTest = ActionTest;

TEST_F(RemoveControlTest, TheInstalledControlGoesAndTheStateIsAsBefore) {
  const std::string cab = q9test::SignedControlPackage(env_->tmp.path() + "/pkg");
  // A first action makes the log's settings key, which stays; the containers
  // the records go in are there as on any installed system.
  ASSERT_EQ(RunAction(Q9_MSI_REMOVE, "RemoveControl", {"CustomActionData=#none"}).exitCode, 0);
  for (const char* key : {"Software\\Classes\\CLSID", "SOFTWARE\\Microsoft\\Code Store Database\\Distribution Units",
                          "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\ModuleUsage", kSharedDlls}) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  const std::string machine = Hive(HKEY_LOCAL_MACHINE), user = Hive(HKEY_CURRENT_USER);
  const std::vector<std::string> files = Listing(env_->machineDpf);

  ASSERT_EQ(RunAction(Q9_MSI_INSTALL, "InstallControl", {"CustomActionData=" + cab + "|2"}).output, "result 0\n");
  ASSERT_TRUE(fs::exists(env_->machineDpf + "/q9testctl.so"));
  ASSERT_NE(Hive(HKEY_LOCAL_MACHINE), machine);

  q9test::ActionRun run = RunAction(Q9_MSI_REMOVE, "RemoveControl", {"CustomActionData=" + std::string(kTestControl)});
  EXPECT_EQ(run.output, "result 0\n");
  EXPECT_TRUE(Logged(",SETUP, 48, \\remove.cpp, ")) << Log();
  EXPECT_TRUE(Logged(", ::RemoveControl, RemoveControlByName " + std::string(kTestControl) + " (result: 0x0"));
  EXPECT_EQ(Hive(HKEY_LOCAL_MACHINE), machine);
  EXPECT_EQ(Hive(HKEY_CURRENT_USER), user);
  EXPECT_EQ(Listing(env_->machineDpf), files);
}

TEST_F(RemoveControlTest, TheDialerControlsMarkerGoesOnlyForItsExactIdentifier) {
  const std::string dialer = DialerControl();
  ASSERT_EQ(dialer, "{73AB4876-7734-47C1-87FD-E805EC99108D}");
  const std::string folder = env_->tmp.path() + "/dialer", marker = folder + "/zrxvpnad.tag";
  fs::create_directories(folder);
  for (const std::string& id : {Lower(dialer), dialer}) {
    // The removal takes the class registration with it: registered anew for each.
    SetValue(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID\\" + dialer + "\\InprocServer32", nullptr, REG_SZ,
             folder + "/zrxdialer.so");
    q9test::WriteFile(marker, "x");
    EXPECT_EQ(RunAction(Q9_MSI_REMOVE, "RemoveControl", {"CustomActionData=" + id}).output, "result 0\n");
    EXPECT_EQ(fs::exists(marker), id != dialer) << id;
    // Either way the control cache is asked.
    EXPECT_TRUE(Logged(", ::RemoveControl, RemoveControlByName " + id + " (result: 0x")) << id;
  }
}

TEST_F(RemoveControlTest, AProductsUninstallCommandRunsOnlyFromAPlainText) {
  const std::string ran = env_->tmp.path() + "/uninstalled by";
  SetValue(HKEY_LOCAL_MACHINE, std::string(kUninstall) + "Q9 Plain", "UninstallString", REG_SZ,
           "touch \"" + ran + " plain\"");
  SetValue(HKEY_LOCAL_MACHINE, std::string(kUninstall) + "Q9 Expand", "UninstallString", REG_EXPAND_SZ,
           "touch \"" + ran + " expand\"");
  for (const char* product : {"#Q9 Plain", "#Q9 Expand", "#Q9 Missing"})
    EXPECT_EQ(RunAction(Q9_MSI_REMOVE, "RemoveControl", {std::string("CustomActionData=") + product}).output,
              "result 0\n")
        << product;
  // The action returned after the command had ended.
  EXPECT_TRUE(fs::exists(ran + " plain"));
  EXPECT_FALSE(fs::exists(ran + " expand"));
  EXPECT_FALSE(Logged("RemoveControlByName"));
  EXPECT_FALSE(Logged(", 1, \\remove.cpp, ")) << Log();
}

TEST_F(RemoveControlTest, WithoutTheControlCacheNothingElseHappens) {
  const std::string ran = env_->tmp.path() + "/ran";
  SetValue(HKEY_LOCAL_MACHINE, std::string(kUninstall) + "Q9 Plain", "UninstallString", REG_SZ, "touch " + ran);
  struct Case {
    const char* what;
    const char* cache;  // the library placed as libOCCACHE.so, or none
    const char* line;
  } cases[] = {
      {"no control cache", nullptr, ", ::RemoveControl, Can not load library OCCACHE.DLL"},
      {"no RemoveControlByName", Q9_MSI_INSTALL, ", ::RemoveControl, Can get procedure address"},
  };
  for (const Case& c : cases) {
    const std::string folder = env_->tmp.path() + "/" + c.what;
    fs::create_directories(folder);
    fs::copy_file(Q9_MSI_REMOVE, folder + "/libremove.so");
    if (c.cache) fs::copy_file(c.cache, folder + "/libOCCACHE.so");
    ::unlink(LogPath().c_str());
    for (const std::string& data : {std::string("#Q9 Plain"), std::string(kTestControl)})
      EXPECT_EQ(RunAction(folder + "/libremove.so", "RemoveControl", {"CustomActionData=" + data}).output,
                "result 0\n")
          << c.what;
    EXPECT_EQ(LogLines(c.line).size(), 2u) << c.what << "\n" << Log();
    EXPECT_FALSE(Logged("RemoveControlByName")) << c.what;
  }
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(RunAction(Q9_MSI_REMOVE, "RemoveControl", {}, true).output, "result 1603\n");
  EXPECT_TRUE(Logged(", ::RemoveControl, Failed to get MSI property"));
}

}  // namespace

// Install preconditions: the private temporary folder, machine-wide install
// rights and the pre-approved controls list.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "cabinstaller.h"
#include "m_exception.h"
#include "installer_fixture.h"
#include "zrSmartUpdateEx.h"

namespace {

class PrecondTest : public UpdaterPartTest {};

TEST_F(PrecondTest, UniqueTempFolders) {
  std::set<std::string> seen;
  for (const std::string& base : {tmp_, tmp_ + "/"}) {
    for (int i = 0; i < 20; ++i) {
      CString path;
      ASSERT_EQ(USmartUpdateEx::CreateUniqueTempFolder(base.c_str(), path, i % 2 ? "_tmp1" : ""), 0);
      std::string p = path.GetString();
      EXPECT_TRUE(seen.insert(p).second) << p;
      // "Q9_TMP_" and eight bytes as decimal numbers run together; one separator only.
      EXPECT_TRUE(std::regex_match(p, std::regex(tmp_ + "/Q9_TMP_[0-9]{8,24}" + (i % 2 ? "_tmp1" : ""))))
          << p;
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u) << p;  // nobody else may read or plant files
      EXPECT_EQ(st.st_uid, ::getuid());
    }
  }
  CString path;
  try {
    USmartUpdateEx::CreateUniqueTempFolder((tmp_ + "/missing/parent").c_str(), path, "");
    FAIL() << "a folder in a missing parent was reported made";
  } catch (const UException& e) {
    EXPECT_EQ(e.GetCode(), -1);
    EXPECT_NE(std::string(e.GetMessage()).find("Failed to create temporary folder"), std::string::npos);
    EXPECT_NE(std::string(e.GetMessage()).find(tmp_ + "/missing/parent/Q9_TMP_"), std::string::npos);
  }
}

TEST_F(PrecondTest, MachineWideInstallRights) {
  const char* kSettings = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  std::string dpf = dir_ + "/dpf";
  SetString(HKEY_LOCAL_MACHINE, kSettings, "ActiveXCache", dpf);
  SetString(HKEY_LOCAL_MACHINE, std::string(kSettings) + "\\ActiveX Cache", "0", dpf);
  EXPECT_FALSE(USmartUpdateEx::CheckInstallActiveXRigths());  // no such folder
  std::filesystem::create_directory(dpf);
  EXPECT_TRUE(USmartUpdateEx::CheckInstallActiveXRigths());
  EXPECT_TRUE(std::filesystem::is_empty(dpf));  // the probe file is gone again
  if (::geteuid() != 0) {
    // A folder or a machine hive the user cannot write.
    ::chmod(dpf.c_str(), 0500);
    EXPECT_FALSE(USmartUpdateEx::CheckInstallActiveXRigths());
    ::chmod(dpf.c_str(), 0700);
    ::chmod((dir_ + "/reg").c_str(), 0500);
    EXPECT_FALSE(USmartUpdateEx::CheckInstallActiveXRigths());
    ::chmod((dir_ + "/reg").c_str(), 0700);
  }
}

TEST_F(PrecondTest, PreApprovedList) {
  const std::string kList = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Ext\\PreApproved\\";
  const char* id = g_ComponentTable[2].szClsid;
  auto exists = [&](HKEY root) {
    HKEY k;
    if (RegOpenKeyExA(root, (kList + id).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  };
  EXPECT_EQ(USmartUpdateEx::AddToPreApprovedList(2, id), 0);
  EXPECT_TRUE(exists(HKEY_CURRENT_USER));
  EXPECT_FALSE(exists(HKEY_LOCAL_MACHINE));
  EXPECT_EQ(USmartUpdateEx::AddToPreApprovedList(1, id), 0);
  EXPECT_TRUE(exists(HKEY_LOCAL_MACHINE));
  EXPECT_EQ(USmartUpdateEx::AddToPreApprovedList(2, id), 0);  // again: already approved

  // An empty identifier is refused without touching the registry.
  auto hives = [&] {
    std::string all;
    for (const char* h : {"/reg/HKEY_CURRENT_USER.reg", "/reg/HKEY_LOCAL_MACHINE.reg"}) {
      std::ifstream in(dir_ + h, std::ios::binary);
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  };
  std::string before = hives();
  EXPECT_EQ(USmartUpdateEx::AddToPreApprovedList(2, ""), 160);
  EXPECT_EQ(USmartUpdateEx::AddToPreApprovedList(1, nullptr), 160);
  EXPECT_EQ(hives(), before);
  // A key the registry cannot make: the failure is an answer, not an exception.
  EXPECT_EQ(USmartUpdateEx::AddToPreApprovedList(1, std::string(600, 'x').c_str()), 29);
}

TEST_F(PrecondTest, InstallScopeFromTheInf) {
  struct Case {
    const char* inf;  // null: no file at all
    bool perUser;
    int scope;
  } cases[] = {
      {"[Deployment]\nInstallScope=PerUser\n", true, 2},
      {"[deployment]\ninstallscope = CurrentUser \n", true, 2},
      {"[Deployment]\nInstallScope=machine\n", true, 1},
      {"[Deployment]\nOther=user\n", true, 1},
      {"[Setup Hooks]\nhook=hook\n", true, 1},
      {nullptr, true, 1},
      {"[Deployment]\nInstallScope=PerUser\n", false, 1},  // not read at all without the flag
  };
  for (const Case& c : cases) {
    std::string inf = dir_ + "/pkg.inf";
    std::filesystem::remove(inf);
    if (c.inf) Touch(inf, c.inf);
    UCABInstaller installer;
    installer.m_bPerUserSupported = c.perUser;
    EXPECT_EQ(installer.GetInstallScope(inf.c_str()), c.scope) << (c.inf ? c.inf : "(none)");
  }
}

}  // namespace

// The update decision over registry fixtures: installed, older, newer,
// missing, broken, and updates switched off by the machine setting.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "capture_log.h"
#include "m_exception.h"
#include "installer_fixture.h"
#include "zrSmartUpdateEx.h"

namespace {

const char* const kClasses = "SOFTWARE\\Classes\\CLSID\\";
const char* const kSettings = "SOFTWARE\\Halbrook\\RemoteAccess";

class DecisionTest : public UpdaterPartTest {
 protected:
  void SetUp() override {
    UpdaterPartTest::SetUp();
    module_ = dir_ + "/mod/q9_version_fixture.so";
    std::filesystem::create_directories(dir_ + "/mod");
    std::filesystem::copy_file(Q9_VERSION_FIXTURE, module_);
  }
  // Machine registrations: an elevated process reads only those, others see them merged.
  void Register(const std::string& clsid, const std::string& path) {
    SetString(HKEY_LOCAL_MACHINE, kClasses + clsid + "\\InprocServer32", nullptr, path);
  }
  static std::string Codebase(const char* version) {
    return std::string("https://gw.test/dl/pkg.cab#version=") + version;
  }
  std::string module_;
};

std::string Clsid(int row) { return g_ComponentTable[row].szClsid; }

TEST_F(DecisionTest, InstalledOlderNewerMissing) {
  const std::string vpn = Clsid(2);
  Register(vpn, module_);
  struct Case {
    const char* version;
    int decision;
  } cases[] = {{"7,2,10,1234", 0}, {"7,2,10,1235", 1}, {"8,0,0,0", 1}, {"7,2,10,1233", 0}, {"1,0,0,0", 0}};
  for (const Case& c : cases)
    EXPECT_EQ(USmartUpdateEx::needUpdateIfEnabled(vpn.c_str(), Codebase(c.version).c_str()), c.decision) << c.version;

  // Not registered anywhere, registered to a file that is gone, or no identifier at all: install.
  EXPECT_EQ(USmartUpdateEx::needUpdateIfEnabled(Clsid(7).c_str(), Codebase("1,0,0,0").c_str()), 2);
  Register(Clsid(10), dir_ + "/mod/gone.so");
  EXPECT_EQ(USmartUpdateEx::needUpdateIfEnabled(Clsid(10).c_str(), Codebase("1,0,0,0").c_str()), 1);
  EXPECT_EQ(USmartUpdateEx::needUpdateIfEnabled("", Codebase("1,0,0,0").c_str()), 2);
}

TEST_F(DecisionTest, UpdatesSwitchedOff) {
  const std::string vpn = Clsid(2), api = Clsid(0), missing = Clsid(26);
  Register(vpn, module_);
  Register(api, module_);
  SetDword(HKEY_LOCAL_MACHINE, kSettings, "EnableWebComponentsUpdate", 0);
  CaptureLog log(0);  // the skip line is written whatever the level
  EXPECT_EQ(USmartUpdateEx::needUpdateIfEnabled(vpn.c_str(), Codebase("8,0,0,0").c_str()), 0);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "0,,,, Updates were disabled by registry settings. Skipping update of VPN Manager.\n");
  // Outside the updatable groups, and missing components, are still installed.
  EXPECT_EQ(USmartUpdateEx::needUpdateIfEnabled(api.c_str(), Codebase("8,0,0,0").c_str()), 1);
  EXPECT_EQ(USmartUpdateEx::needUpdateIfEnabled(missing.c_str(), Codebase("8,0,0,0").c_str()), 2);
  // A class without a description is named by its group.
  Register(Clsid(11), module_);
  EXPECT_EQ(USmartUpdateEx::needUpdateIfEnabled(Clsid(11).c_str(), Codebase("8,0,0,0").c_str()), 0);
  EXPECT_NE(log.lines.back().find("Skipping update of Host."), std::string::npos);

  SetDword(HKEY_LOCAL_MACHINE, kSettings, "EnableWebComponentsUpdate", 1);
  EXPECT_EQ(USmartUpdateEx::needUpdateIfEnabled(vpn.c_str(), Codebase("8,0,0,0").c_str()), 1);
}

TEST_F(DecisionTest, UntrustedOrBrokenInstallationsAreReplaced) {
  // A module that must carry the maker's signature but has none.
  std::string signedName = dir_ + "/mod/q9qnapi.dll";
  std::filesystem::copy_file(Q9_VERSION_FIXTURE, signedName);
  Register(Clsid(0), signedName);
  EXPECT_EQ(USmartUpdateEx::needUpdate(Clsid(0).c_str(), Codebase("1,0,0,0").c_str()), 2);

  // A distribution unit that lost one of its files.
  const std::string vpn = Clsid(2);
  Register(vpn, module_);
  std::string files = "SOFTWARE\\Microsoft\\Code Store Database\\Distribution Units\\" + vpn + "\\Contains\\Files";
  SetString(HKEY_LOCAL_MACHINE, files, module_.c_str(), "");
  EXPECT_EQ(USmartUpdateEx::needUpdate(vpn.c_str(), Codebase("1,0,0,0").c_str()), 0);
  SetString(HKEY_LOCAL_MACHINE, files, (dir_ + "/mod/lost.dll").c_str(), "");
  EXPECT_EQ(USmartUpdateEx::needUpdate(vpn.c_str(), Codebase("1,0,0,0").c_str()), 2);

  // The known class registered without its type library.
  const std::string known = Clsid(75);
  Register(known, module_);
  EXPECT_EQ(USmartUpdateEx::needUpdate(known.c_str(), Codebase("1,0,0,0").c_str()), 2);
}

TEST_F(DecisionTest, ServicesCompareVersionsOnly) {
  SetString(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Q9Fixture", "ImagePath", "%Q9_FIXTURE_DIR%/q9_version_fixture.so");
  ::setenv("Q9_FIXTURE_DIR", (dir_ + "/mod").c_str(), 1);
  for (const char* id : {"service:Q9Fixture", "SERVICE:Q9Fixture", "Service:Q9Fixture"}) {
    EXPECT_EQ(USmartUpdateEx::needUpdate(id, Codebase("7,2,10,1234").c_str()), 0) << id;
    EXPECT_EQ(USmartUpdateEx::needUpdate(id, Codebase("7,2,10,1235").c_str()), 1) << id;
  }
  EXPECT_EQ(USmartUpdateEx::needUpdate("service:NoSuchService", Codebase("1,0,0,0").c_str()), 2);
  ::unsetenv("Q9_FIXTURE_DIR");
}

TEST_F(DecisionTest, ProceedFlagsAndSchemes) {
  const std::string vpn = Clsid(2);
  Register(vpn, module_);
  struct Case {
    const char* codebase;
    int flags;
    bool inService;
    int need;
    int proceed;  // 1 proceed, 0 not, -1 throws
  } cases[] = {
      {"https://gw.test/dl/pkg.cab#version=8,0,0,0", 0, false, 1, 1},
      {"http://gw.test/dl/pkg.cab#version=8,0,0,0", 2, false, 1, 0},  // "only when missing or broken"
      {"https://gw.test/dl/pkg.cab#version=7,2,10,1234", 0, false, 0, 0},
      {"ftp://gw.test/dl/pkg.cab#version=8,0,0,0", 0, false, 1, -1},
      {"file:///srv/pkg.cab#version=8,0,0,0", 0, false, 1, -1},
      {"gopher://gw.test/pkg.cab#version=8,0,0,0", 0, false, 1, -1},
      {"/srv/pkgs/pkg.cab#version=8,0,0,0", 0, true, 1, 1},  // the service installs local files
  };
  for (const Case& c : cases) {
    USmartUpdateEx updater;
    updater.m_strClsid = vpn.c_str();
    updater.m_strCodebase = c.codebase;
    updater.m_nUpdateFlags = c.flags;
    updater.m_bInService = c.inService;
    if (c.proceed < 0) {
      EXPECT_THROW(updater.isProceedWithUpdate(), UException) << c.codebase;
    } else {
      EXPECT_EQ(updater.isProceedWithUpdate(), c.proceed == 1) << c.codebase;
    }
    EXPECT_EQ(updater.m_nUpdateNeed, c.need) << c.codebase;
  }
  // Missing with flags 2 still proceeds.
  USmartUpdateEx updater;
  updater.m_strClsid = Clsid(7).c_str();
  updater.m_strCodebase = "https://gw.test/dl/pkg.cab#version=1,0,0,0";
  updater.m_nUpdateFlags = 2;
  EXPECT_TRUE(updater.isProceedWithUpdate());
  EXPECT_EQ(updater.m_nUpdateNeed, 2);
}

TEST_F(DecisionTest, ProbeUpdateDecide) {
  Register(Clsid(2), module_);
  std::string probe = std::string(std::getenv("Q9_BUILD_DIR")) + "/tests/tools/q9probe/q9probe";
  struct Case {
    std::string clsid;
    const char* version;
    const char* out;
  } cases[] = {{Clsid(2), "7,2,10,1234", "0\n"}, {Clsid(2), "7,2,10,1235", "1\n"}, {Clsid(7), "1,0,0,0", "2\n"}};
  for (const Case& c : cases) {
    std::string cmd = probe + " update-decide '" + c.clsid + "' '" + Codebase(c.version) + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64] = {0};
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_STREQ(line, c.out) << c.version;
  }
}

}  // namespace

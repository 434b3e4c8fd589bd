// The round trip: the package installer puts a control in for the user and for
// the machine, and removing the user's older copy leaves the user's registry
// and download folder as they were before, with the machine's copy working.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "RemoveControl.h"
#include "cabinstaller.h"
#include "m_registry.h"
#include "installer_fixture.h"
#include "test_pki.h"
#include "zrSmartUpdateEx.h"

namespace {

const std::string kControl = "{5E1F0C2A-3B4D-4E6F-8A9B-0C1D2E3F4A5B}";
const std::string kNeighbour = "{0D0D0D0D-1111-4000-8000-00000000000D}";

// Every key below a root: "key" for each key and "key: name = data" for each
// value (data as text, DWORDs in decimal), sorted.
void Walk(HKEY key, const std::string& path, std::set<std::string>& keys, std::set<std::string>& values) {
  keys.insert(path);
  for (DWORD i = 0;; ++i) {
    char name[1024];
    BYTE data[4096];
    DWORD chars = sizeof name, type = 0, size = sizeof data;
    if (RegEnumValueA(key, i, name, &chars, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    std::string text = type == REG_DWORD ? std::to_string(*reinterpret_cast<DWORD*>(data))
                                         : std::string(reinterpret_cast<char*>(data), size);
    values.insert(path + ": " + name + " = " + std::to_string(type) + " " + text);
  }
  for (DWORD i = 0;; ++i) {
    char name[1024];
    DWORD chars = sizeof name;
    if (RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    HKEY sub;
    if (RegOpenKeyExA(key, name, 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
    Walk(sub, path + "\\" + name, keys, values);
    RegCloseKey(sub);
  }
}

struct Dump {
  std::set<std::string> keys, values;
  explicit Dump(HKEY root) { Walk(root, "", keys, values); }
};

class RoundTripTest : public RemoveTest {
 protected:
  // A cabinet holding the control module (as "q9remctl.ocx") and its .inf.
  std::string Package(const std::string& module, const std::string& version) {
    static int n = 0;
    std::string src = dir_ + "/pkg" + std::to_string(++n), dl = dir_ + "/dl" + std::to_string(n);
    std::filesystem::create_directories(src);
    std::filesystem::create_directories(dl);
    Copy(module, src + "/q9remctl.ocx");
    Touch(
        src + "/remctl.inf",
        "[version]\r\nsignature=\"$CHICAGO$\"\r\nAdvancedINF=2.0\r\n\r\n[Add.Code]\r\nq9remctl.ocx=q9remctl.ocx\r\n\r\n"
        "[q9remctl.ocx]\r\nfile-win32-x86=thiscab\r\nclsid=" +
            kControl + "\r\nFileVersion=" + version +
            "\r\nRegisterServer=yes\r\nUserEntryPoints=yes\r\n\r\n[Deployment]\r\nInstallScope=PerUser\r\n");
    std::string cab = dl + "/remctl.cab";
    EXPECT_TRUE(q9test::MakeCabinet(cab, src, {"remctl.inf", "q9remctl.ocx"}));
    return cab;
  }
  int Install(const std::string& cab, int scope, const std::string& version) {
    UCABInstaller installer;
    installer.m_bPerUserSupported = true;
    installer.SetCABFile(("https://gateway.test/remctl.cab#version=" + version).c_str());
    return installer.Install(cab.c_str(), scope, nullptr);
  }
  // Something of the user's own that has nothing to do with the control.
  void Neighbours() {
    Copy(Q9_REMOVE_MODULE, userDpf_ + "/Other.ocx");
    RecordUnit(HKEY_CURRENT_USER, kNeighbour, {userDpf_ + "/Other.ocx"}, "");
    SetString(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\" + kNeighbour + "\\InprocServer32", nullptr,
              userDpf_ + "/Other.ocx");
    SetString(HKEY_CURRENT_USER, "Software\\Classes\\Q9.Other\\CLSID", nullptr, kNeighbour);
    SetString(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess", "InternetBrowser", "firefox");
  }
};

TEST_F(RoundTripTest, OlderUserCopyGoesAndTheMachineCopyStays) {
  Neighbours();
  Dump userBefore(HKEY_CURRENT_USER);
  std::vector<std::string> filesBefore = Listing(userDpf_);

  ASSERT_EQ(Install(Package(Q9_REMOVE_CONTROL_V1, "2,0,0,1"), 2, "2,0,0,1"), 0);
  ASSERT_EQ(Install(Package(Q9_REMOVE_CONTROL_V2, "2,0,0,2"), 1, "2,0,0,2"), 0);
  const std::string userCopy = userDpf_ + "/q9remctl.ocx", machineCopy = machineDpf_ + "/q9remctl.ocx";
  ASSERT_TRUE(Exists(userCopy));
  ASSERT_TRUE(Exists(machineCopy));
  ASSERT_EQ(ReadString(HKEY_CURRENT_USER, kUnits + kControl + "\\Contains\\Files", userCopy.c_str()), "");
  ASSERT_EQ(ReadString(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\" + kControl + "\\InprocServer32", nullptr),
            userCopy);
  ASSERT_EQ(ReadString(HKEY_CURRENT_USER, kModuleUsage + userCopy, ".Owner"), kControl);
  ASSERT_EQ(ReadDword(HKEY_CURRENT_USER, kSharedDlls, userCopy.c_str()), 1);
  std::string machineHive = Hive(HKEY_LOCAL_MACHINE);

  CaptureLog log;
  EXPECT_TRUE(USmartUpdateEx::RemoveOldUserComponent(kControl.c_str()));
  EXPECT_EQ(log.Count("User scope component " + kControl + " is older than machine scope. Removing"), 1);

  // The user's registry: every key and value as before, except the two
  // parents of the class's type library and interface, which the
  // installation made and the removal empties.
  Dump userAfter(HKEY_CURRENT_USER);
  EXPECT_EQ(userAfter.values, userBefore.values);
  std::set<std::string> added;
  for (const std::string& key : userAfter.keys)
    if (!userBefore.keys.count(key)) added.insert(key);
  EXPECT_EQ(added, (std::set<std::string>{"\\SOFTWARE\\Classes\\Interface", "\\SOFTWARE\\Classes\\TypeLib"}));
  for (const std::string& key : userBefore.keys) EXPECT_TRUE(userAfter.keys.count(key)) << key;
  EXPECT_EQ(Listing(userDpf_), filesBefore);

  // The machine's copy is untouched and is what the class resolves to now.
  EXPECT_EQ(Hive(HKEY_LOCAL_MACHINE), machineHive);
  EXPECT_EQ(SGetRegistryAsString(HKEY_CLASSES_ROOT, ("CLSID\\" + kControl + "\\InprocServer32").c_str(), nullptr, ""),
            machineCopy.c_str());
  EXPECT_EQ(USmartUpdateEx::CheckCodeStoreDatabase(HKEY_LOCAL_MACHINE, kControl.c_str()), 1);
  EXPECT_EQ(USmartUpdateEx::CheckClassID(HKEY_LOCAL_MACHINE, kControl.c_str()), 1);
  void* module = ::dlopen(machineCopy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr);
  EXPECT_NE(::dlsym(module, "DllRegisterServer"), nullptr);
  ::dlclose(module);

  // Nothing left to remove.
  EXPECT_FALSE(USmartUpdateEx::RemoveOldUserComponent(kControl.c_str()));
}

TEST_F(RoundTripTest, UserCopyAsNewAsTheMachineCopyStays) {
  ASSERT_EQ(Install(Package(Q9_REMOVE_CONTROL_V2, "2,0,0,2"), 2, "2,0,0,2"), 0);
  ASSERT_EQ(Install(Package(Q9_REMOVE_CONTROL_V2, "2,0,0,2"), 1, "2,0,0,2"), 0);
  std::string hive = Hive(HKEY_CURRENT_USER);
  CaptureLog log;
  EXPECT_FALSE(USmartUpdateEx::RemoveOldUserComponent(kControl.c_str()));
  EXPECT_EQ(log.Count("User scope component " + kControl + " is newer than machine scope. Returning"), 1);
  EXPECT_EQ(Hive(HKEY_CURRENT_USER), hive);
  EXPECT_TRUE(Exists(userDpf_ + "/q9remctl.ocx"));
  EXPECT_FALSE(USmartUpdateEx::RemoveOldUserComponent(""));
}

}  // namespace

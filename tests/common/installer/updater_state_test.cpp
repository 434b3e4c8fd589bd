// Installed component state: module paths, registration scopes, distribution
// units and the known class's registration.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>

#include "installer_fixture.h"
#include "zrSmartUpdateEx.h"

namespace {

// Each test here builds a small registry and a few files under dir_ with the fixture's helpers,
// then checks what the updater reads back from them. The checks run from plain paths and scope
// masks to whole class, type library and distribution unit states, and end with the removal of a
// user's older copy. State builds up inside a test, so the order of its statements matters: later
// expectations rest on keys and files left by earlier ones.
const std::string kClasses = "SOFTWARE\\Classes\\CLSID\\";
const std::string kTypeLibs = "SOFTWARE\\Classes\\TypeLib\\";
// CheckKnownClassID is never passed this identifier, yet its answer follows this library's keys,
// so the text must match the one the updater itself looks for.
const char* const kKnownTypeLib = "{5C0E8A41-7B2D-4E19-A6F3-90D4C1B7E258}";

// The row must carry a class identifier, because a std::string cannot be built from a null
// pointer.
std::string Clsid(int row) { return g_ComponentTable[row].szClsid; }

class StateTest : public UpdaterPartTest {};

TEST_F(StateTest, InstalledPaths) {
  // Both the folder and the file name contain a space, so cutting an unquoted command line at its
  // first space would give the wrong path.
  std::string prog = dir_ + "/Program Files/app server.exe";
  Touch(prog);
  // An unquoted command line yields the existing file even with spaces in it. When no such file
  // exists the path ends at the first space, so "/no such/prog -x" gives "/no". A quoted path is
  // taken without its quotes, even if the closing quote is missing and the file is gone.
  struct Case {
    const char* id;
    const char* key;    // InprocServer32 or LocalServer32; null: nothing registered
    std::string value;
    std::string path;
  } cases[] = {
      {"{10000000-0000-0000-0000-000000000001}", "InprocServer32", "%Q9_STATE_DIR%/lib.so", dir_ + "/lib.so"},
      {"{10000000-0000-0000-0000-000000000002}", "LocalServer32", prog + " /automation -x", prog},
      {"{10000000-0000-0000-0000-000000000003}", "LocalServer32", "\"" + prog + "\" /automation", prog},
      {"{10000000-0000-0000-0000-000000000004}", "LocalServer32", "\"" + dir_ + "/gone.exe", dir_ + "/gone.exe"},
      {"{10000000-0000-0000-0000-000000000005}", "LocalServer32", "/no such/prog -x", "/no"},
  };
  ::setenv("Q9_STATE_DIR", dir_.c_str(), 1);
  for (const Case& c : cases) SetString(HKEY_CURRENT_USER, kClasses + c.id + "\\" + c.key, nullptr, c.value);
  for (const Case& c : cases) {
    // The old text shows that the call replaces whatever the output held.
    CString path = "stale";
    USmartUpdateEx::ReadInstalledPath(path, c.id, "");
    EXPECT_EQ(path, c.path.c_str()) << c.id;
    // An elevated caller ignores registrations of the user.
    USmartUpdateEx::ReadInstalledPathEx(path, true, c.id, "");
    // path still held the result of the read above, so an empty string means the call cleared it.
    EXPECT_TRUE(path.IsEmpty()) << c.id;
  }
  ::unsetenv("Q9_STATE_DIR");

  // Services: the image path, whatever the case of the prefix.
  SetString(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Q9Svc", "ImagePath", prog);
  // The service key exists but has no ImagePath value, which must read as an empty path.
  MakeKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Q9Empty");
  CString path;
  // Unlike the user's class registrations above, a service lives in the machine hive, so the
  // elevated read still finds it.
  USmartUpdateEx::ReadInstalledPathEx(path, true, "SERVICE:Q9Svc", "");
  EXPECT_EQ(path, prog.c_str());
  USmartUpdateEx::ReadInstalledPath(path, "service:Q9Empty", "");
  EXPECT_TRUE(path.IsEmpty());

  // Not a class: a file of that name in the folder, else nothing.
  Touch(dir_ + "/plugins/helper.bin");
  USmartUpdateEx::ReadInstalledPath(path, "helper.bin", (dir_ + "/plugins").c_str());
  EXPECT_EQ(path, (dir_ + "/plugins/helper.bin").c_str());
  // The folder is given with a trailing slash this time, and the path found by the previous call
  // must be cleared.
  USmartUpdateEx::ReadInstalledPath(path, "absent.bin", (dir_ + "/plugins/").c_str());
  EXPECT_TRUE(path.IsEmpty());
  USmartUpdateEx::ReadInstalledPath(path, "", "");
  EXPECT_TRUE(path.IsEmpty());
}

TEST_F(StateTest, ScopesAndServerPaths) {
  const std::string both = "{20000000-0000-0000-0000-000000000001}", user = "{20000000-0000-0000-0000-000000000002}",
                    machineLocal = "{20000000-0000-0000-0000-000000000003}";
  SetString(HKEY_CURRENT_USER, kClasses + both + "\\InprocServer32", nullptr, "/u/both.so");
  SetString(HKEY_LOCAL_MACHINE, kClasses + both + "\\InprocServer32", nullptr, "/m/both.so");
  SetString(HKEY_CURRENT_USER, kClasses + user + "\\InprocServer32", nullptr, "/u/user.so");
  SetString(HKEY_LOCAL_MACHINE, kClasses + machineLocal + "\\LocalServer32", nullptr, "/m/local");
  // The mask adds 1 for the machine hive and 2 for the user hive, so a class registered in both
  // gives 3. Either server key counts: machineLocal has only LocalServer32 and still gives 1.
  EXPECT_EQ(USmartUpdateEx::ReadInstalledScopeMask(both.c_str()), 3);
  EXPECT_EQ(USmartUpdateEx::ReadInstalledScopeMask(user.c_str()), 2);
  EXPECT_EQ(USmartUpdateEx::ReadInstalledScopeMask(machineLocal.c_str()), 1);
  EXPECT_EQ(USmartUpdateEx::ReadInstalledScopeMask("{20000000-0000-0000-0000-000000000009}"), 0);
  EXPECT_EQ(USmartUpdateEx::ReadInstalledScopeMask(""), 0);

  CString path;
  EXPECT_TRUE(USmartUpdateEx::ReadClassServerPath(both.c_str(), &path, 2));
  EXPECT_EQ(path, "/u/both.so");
  EXPECT_TRUE(USmartUpdateEx::ReadClassServerPath(both.c_str(), &path, 1));
  EXPECT_EQ(path, "/m/both.so");
  // A preset value makes it visible that the next call answers true without writing to the output.
  path = "kept";
  EXPECT_TRUE(USmartUpdateEx::ReadClassServerPath(machineLocal.c_str(), &path, 1));  // the path comes from in-process only
  EXPECT_EQ(path, "kept");
  // This class exists in the user hive only, so the machine scope finds nothing; scope 0 below
  // names no hive at all. The output pointer may be null when only the answer matters.
  EXPECT_FALSE(USmartUpdateEx::ReadClassServerPath(user.c_str(), nullptr, 1));
  EXPECT_FALSE(USmartUpdateEx::ReadClassServerPath(user.c_str(), nullptr, 0));
  EXPECT_FALSE(USmartUpdateEx::ReadClassServerPath("", nullptr, 3));

  // The known class with a broken machine registration (key, no servers) counts as there.
  MakeKey(HKEY_LOCAL_MACHINE, kClasses + Clsid(75));
  EXPECT_EQ(USmartUpdateEx::ReadInstalledScopeMask(Clsid(75).c_str()), 1);
}

TEST_F(StateTest, KnownClassRegistration) {
  const std::string known = Clsid(75), cls = kClasses + known;
  const std::string lib = kTypeLibs + kKnownTypeLib + "\\1.0";
  std::string tlb = dir_ + "/inspector.tlb";
  Touch(tlb);
  // In all three result columns 0 means absent, 1 complete and 2 present but broken. The known
  // class is 0 only if both class and library are 0, and 1 only if both are 1; with no class and a
  // good library, 0 and 1 give 2.
  struct Step {
    const char* what;
    std::function<void()> change;
    int classId, typeLib, knownClass;
  } steps[] = {
      {"nothing", [] {}, 0, 0, 0},
      {"type library only", [&] { SetString(HKEY_CURRENT_USER, lib + "\\0\\win32", nullptr, tlb); }, 0, 1, 2},
      {"type library file gone", [&] { SetString(HKEY_CURRENT_USER, lib + "\\0\\win32", nullptr, tlb + ".gone"); },
       0, 2, 2},
      {"class key without servers", [&] { MakeKey(HKEY_CURRENT_USER, cls); }, 2, 2, 2},
      {"server without TypeLib", [&] { SetString(HKEY_CURRENT_USER, cls + "\\InprocServer32", nullptr, "/x.so"); }, 2,
       2, 2},
      {"TypeLib and Version, library broken",
       [&] {
         // These two values tie the class to its library and version. The class still reads 2 here
         // because the library file is missing; the last step repairs only the library, and that
         // alone turns the class to 1.
         SetString(HKEY_CURRENT_USER, cls + "\\TypeLib", nullptr, kKnownTypeLib);
         SetString(HKEY_CURRENT_USER, cls + "\\Version", nullptr, "1.0");
       },
       2, 2, 2},
      {"complete", [&] { SetString(HKEY_CURRENT_USER, lib + "\\0\\win32", nullptr, tlb); }, 1, 1, 1},
  };
  for (const Step& s : steps) {
    // Changes pile up and nothing is reset between steps, so reordering the table would change the
    // expected numbers.
    s.change();
    EXPECT_EQ(USmartUpdateEx::CheckClassID(HKEY_CURRENT_USER, known.c_str()), s.classId) << s.what;
    EXPECT_EQ(USmartUpdateEx::CheckTypeLib(HKEY_CURRENT_USER, kKnownTypeLib, "1.0"), s.typeLib) << s.what;
    EXPECT_EQ(USmartUpdateEx::CheckKnownClassID(HKEY_CURRENT_USER, known.c_str()), s.knownClass) << s.what;
    // Another root and other classes are not touched by the changes.
    EXPECT_EQ(USmartUpdateEx::CheckKnownClassID(HKEY_LOCAL_MACHINE, known.c_str()), 0) << s.what;
  }
  // Only the known class is checked this way; the comparison ignores case.
  std::string lower = known;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(USmartUpdateEx::CheckKnownClassID(HKEY_CURRENT_USER, lower.c_str()), 1);
  EXPECT_EQ(USmartUpdateEx::CheckKnownClassID(HKEY_CURRENT_USER, Clsid(76).c_str()), 0);
  // The class is complete in the user hive by now, so the 0 comes from the null root alone.
  EXPECT_EQ(USmartUpdateEx::CheckClassID(nullptr, known.c_str()), 0);
}

TEST_F(StateTest, DistributionUnits) {
  const std::string id = Clsid(2);
  const std::string files = "SOFTWARE\\Microsoft\\Code Store Database\\Distribution Units\\" + id + "\\Contains\\Files";
  EXPECT_EQ(USmartUpdateEx::CheckCodeStoreDatabase(HKEY_CURRENT_USER, id.c_str()), 0);
  MakeKey(HKEY_CURRENT_USER, files);
  EXPECT_EQ(USmartUpdateEx::CheckCodeStoreDatabase(HKEY_CURRENT_USER, id.c_str()), 1);  // empty list: complete
  std::string a = dir_ + "/dpf/a.dll", b = dir_ + "/dpf/b.dat";
  Touch(a);
  Touch(b);
  // The file path is the name of the registry value; its data stays empty.
  SetString(HKEY_CURRENT_USER, files, a.c_str(), "");
  SetString(HKEY_CURRENT_USER, files, b.c_str(), "");
  EXPECT_EQ(USmartUpdateEx::CheckCodeStoreDatabase(HKEY_CURRENT_USER, id.c_str()), 1);
  std::filesystem::remove(b);
  EXPECT_EQ(USmartUpdateEx::CheckCodeStoreDatabase(HKEY_CURRENT_USER, id.c_str()), 2);
  // With the file back, the unit is complete again, so the next 2 can only come from the unsigned
  // file.
  Touch(b);
  // A file the maker must have signed, without a signature.
  std::string signedName = dir_ + "/dpf/zrxdialer.dll";
  Touch(signedName);
  SetString(HKEY_CURRENT_USER, files, signedName.c_str(), "");
  EXPECT_EQ(USmartUpdateEx::CheckCodeStoreDatabase(HKEY_CURRENT_USER, id.c_str()), 2);
  EXPECT_EQ(USmartUpdateEx::CheckCodeStoreDatabase(HKEY_LOCAL_MACHINE, id.c_str()), 0);

  // The file name decides whether a signature is demanded, whatever its letter case. Names without
  // that demand pass, even for files this test never creates under x.
  struct Sig {
    std::string path;
    bool ok;
  } sigs[] = {{a, true}, {dir_ + "/x/msrdp.ocx", true}, {dir_ + "/x/FWManager.dll", true}, {signedName, false},
              {dir_ + "/x/Q9QNAPI.DLL", false}};
  for (const Sig& s : sigs) EXPECT_EQ(USmartUpdateEx::CheckModuleSignature(s.path.c_str()), s.ok) << s.path;
}

TEST_F(StateTest, OlderUserCopyIsRemoved) {
  // Machine copy 7.2.10.1234; the user's copy versioned the same, unversioned, or missing.
  std::string machineModule = dir_ + "/machine/q9_version_fixture.so";
  // copy_file does not create missing folders, so the target folder has to exist first.
  std::filesystem::create_directories(dir_ + "/machine");
  std::filesystem::copy_file(Q9_VERSION_FIXTURE, machineModule);
  std::string sameModule = dir_ + "/user/same.so", plainModule = dir_ + "/user/plain.so";
  std::filesystem::create_directories(dir_ + "/user");
  // Copying the same fixture to both places guarantees equal versions.
  std::filesystem::copy_file(Q9_VERSION_FIXTURE, sameModule);
  Touch(plainModule, "no version note");
  const std::string same = "{30000000-0000-0000-0000-000000000001}", older = "{30000000-0000-0000-0000-000000000002}",
                    userOnly = "{30000000-0000-0000-0000-000000000003}";
  // userOnly is left out on purpose: it has no machine copy to fall back on, so its user
  // registration must stay.
  for (const std::string& id : {same, older})
    SetString(HKEY_LOCAL_MACHINE, kClasses + id + "\\InprocServer32", nullptr, machineModule);
  SetString(HKEY_CURRENT_USER, kClasses + same + "\\InprocServer32", nullptr, sameModule);
  SetString(HKEY_CURRENT_USER, kClasses + older + "\\InprocServer32", nullptr, plainModule);
  SetString(HKEY_CURRENT_USER, kClasses + userOnly + "\\InprocServer32", nullptr, plainModule);

  EXPECT_FALSE(USmartUpdateEx::RemoveOldUserComponent(userOnly.c_str()));
  EXPECT_FALSE(USmartUpdateEx::RemoveOldUserComponent(same.c_str()));  // equal versions: kept
  EXPECT_FALSE(USmartUpdateEx::RemoveOldUserComponent(""));
  // A refusal must also leave the registrations alone: same keeps both scopes, 1 + 2 = 3, and
  // userOnly keeps 2.
  EXPECT_EQ(USmartUpdateEx::ReadInstalledScopeMask(same.c_str()), 3);
  EXPECT_EQ(USmartUpdateEx::ReadInstalledScopeMask(userOnly.c_str()), 2);

  // An unversioned user copy counts as older: the remover takes the user's registration away.
  EXPECT_TRUE(USmartUpdateEx::RemoveOldUserComponent(older.c_str()));
  // The mask was 3 before the removal; only the user's bit is gone and the machine registration
  // remains.
  EXPECT_EQ(USmartUpdateEx::ReadInstalledScopeMask(older.c_str()), 1);
}

// A missing file does not always give an empty result: "missing.dll" still returns the joined
// path, while the bare name "missing" returns nothing. A trailing slash on the folder must not
// double the separator.
TEST_F(StateTest, ResolveInstalledFilePath) {
  Touch(dir_ + "/obj/present.dll");
  EXPECT_EQ(ResolveInstalledFilePath((dir_ + "/obj").c_str(), "present.dll"), (dir_ + "/obj/present.dll").c_str());
  EXPECT_EQ(ResolveInstalledFilePath((dir_ + "/obj/").c_str(), "missing.dll"), (dir_ + "/obj/missing.dll").c_str());
  EXPECT_TRUE(ResolveInstalledFilePath((dir_ + "/obj").c_str(), "missing").IsEmpty());
}

}  // namespace

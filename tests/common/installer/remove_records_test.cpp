// Removal records and tests: the module-usage update, the download-folder
// test, the .inf file data and the choice of modules to unregister.
#include <gtest/gtest.h>

#include <filesystem>

#include "RemoveControl.h"
#include "installer_fixture.h"
#include "version/version.h"

namespace {

// The unit being removed in these tests. Its letters let one case below spell it in lower case.
const std::string kThis = "{11111111-AAAA-4000-8000-000000000001}";
const std::string kOther = "{22222222-BBBB-4000-8000-000000000002}";
const std::string kThird = "{33333333-CCCC-4000-8000-000000000003}";
// Stands for a unit that is named in records but has no key of its own under the units, so it
// counts as not installed.
const std::string kGone = "{44444444-DDDD-4000-8000-000000000004}";

class RecordsTest : public RemoveTest {
 protected:
  // Points the remover at a scope and unit the way the removal road does.
  void Aim(CControlRemover& r, HKEY root, const std::string& unit) {
    RemoverPathList locked;
    // The call sets the remover's root and unit; the locked list is dropped. A failed ASSERT
    // leaves only this helper, so the calling test would still run on.
    r.IsDistributionUnitLocked(root, unit.c_str(), locked);
    ASSERT_EQ(r.GetBaseKey(), root);
  }
};

// Each case has its own record, and one update call handles them all. The unit's own value is
// dropped, ownership passes on if it was the owner, and a record with no installed user left is
// deleted and its file queued.
TEST_F(RecordsTest, ModuleUsageUpdateFollowsOwnersAndUsers) {
  // Only these two units are installed, which makes them the only possible new owners.
  for (const std::string& unit : {kOther, kThird}) MakeKey(HKEY_CURRENT_USER, kUnits + unit);
  struct Case {
    const char* what;
    bool inDpf;
    std::string owner;                 // empty: no ".Owner"
    // The order matters, because a new owner is looked for from the front.
    std::vector<std::string> users;    // value names in order
    DWORD count;
    bool kept;                         // the record stays
    std::string ownerAfter;
    std::vector<std::string> valuesAfter;
    // The count goes down when the record named the unit and the file lies in the download folder,
    // even if the record stays: 3 becomes 2, while 1 means that the value is deleted.
    long long countAfter;              // -1: value gone
  } cases[] = {
      {"owner hands over to the first installed user", true, kThis, {kThis, kGone, kOther, kThird}, 3, true, kOther,
       {".Owner", kGone, kOther, kThird}, 2},
      {"remaining users no longer installed", true, kThis, {kThis, kGone}, 1, false, "", {}, -1},
      {"unit not named is left alone", true, kOther, {kOther}, 1, true, kOther, {".Owner", kOther}, 1},
      {"owner without a value of its own", true, kThis, {kOther}, 1, true, kOther, {".Owner", kOther}, -1},
      {"user but not owner", true, kOther, {kOther, kThis}, 2, true, kOther, {".Owner", kOther}, 1},
      {"names compared without case", true, "{11111111-aaaa-4000-8000-000000000001}",
       {"{11111111-aaaa-4000-8000-000000000001}"}, 1, false, "", {}, -1},
      {"outside the download folder the count stays", false, kThis, {kThis}, 1, false, "", {}, 1},
  };
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The index keeps the paths apart, as in m0.ocx and m1.ocx, so no two cases share a record or
    // a count.
    std::string path = (c.inDpf ? userDpf_ : dir_ + "/elsewhere") + "/m" + std::to_string(i) + ".ocx";
    paths.push_back(path);
    std::string key = kModuleUsage + path;
    MakeKey(HKEY_CURRENT_USER, key);
    if (!c.owner.empty()) SetString(HKEY_CURRENT_USER, key, ".Owner", c.owner);
    // A user is recorded by the value's name alone; the data stays empty. Writing the owner first
    // puts it at the head of the expected value lists.
    for (const std::string& u : c.users) SetString(HKEY_CURRENT_USER, key, u.c_str(), "");
    SetDword(HKEY_CURRENT_USER, kSharedDlls, path.c_str(), c.count);
  }

  CControlRemover r;
  Aim(r, HKEY_CURRENT_USER, kThis);
  // Run once for all cases, so the cases also check that deleting some records does not make the
  // pass skip others.
  EXPECT_EQ(r.UpdateModuleUsage(), 0);

  std::vector<std::string> queued;
  for (const CString& q : r.GetFilesToDelete()) queued.push_back(q.str());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::string key = kModuleUsage + paths[i];
    EXPECT_EQ(KeyExists(HKEY_CURRENT_USER, key), c.kept) << c.what;
    bool isQueued = std::find(queued.begin(), queued.end(), paths[i]) != queued.end();
    // A file is queued exactly when its record went, so a file that another unit still uses must
    // not appear in the list.
    EXPECT_EQ(isQueued, !c.kept) << c.what;
    if (c.kept) {
      EXPECT_EQ(ReadString(HKEY_CURRENT_USER, key, ".Owner"), c.ownerAfter) << c.what;
      EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, key), c.valuesAfter) << c.what;
    }
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, kSharedDlls, paths[i].c_str()), c.countAfter) << c.what;
  }

  // A scope without any module-usage record answers the missing key.
  CControlRemover machine;
  Aim(machine, HKEY_LOCAL_MACHINE, kThis);
  // All records above were made for the user, so the machine root has none and the answer is 2
  // rather than 0.
  EXPECT_EQ(machine.UpdateModuleUsage(), 2);
}

TEST_F(RecordsTest, ModuleInUseIsAnOwnerOnRecord) {
  std::string used = userDpf_ + "/used.ocx", ownerless = userDpf_ + "/ownerless.ocx";
  SetString(HKEY_CURRENT_USER, kModuleUsage + used, ".Owner", kOther);
  // Names a user but no owner. That does not count as in use, even though the unit has a value in
  // the record.
  SetString(HKEY_CURRENT_USER, kModuleUsage + ownerless, kOther.c_str(), "");
  CControlRemover r;
  Aim(r, HKEY_CURRENT_USER, kThis);
  EXPECT_TRUE(r.IsModuleInUse(used.c_str()));
  EXPECT_FALSE(r.IsModuleInUse(ownerless.c_str()));
  EXPECT_FALSE(r.IsModuleInUse((userDpf_ + "/none.ocx").c_str()));
  EXPECT_FALSE(r.IsModuleInUse(""));
}

// A path is inside only if it still lies below the folder of the remover's root once dots and
// links are resolved. Comparing the text alone would go wrong in both directions.
TEST_F(RecordsTest, DownloadFolderTestUsesCanonicalPaths) {
  namespace fs = std::filesystem;
  fs::create_directories(dir_ + "/outside/dir");
  Touch(dir_ + "/outside/target.ocx");
  // The link lies in the folder but its target does not, so the answer must be no; the linked
  // directory makes the same point for a file below it.
  fs::create_symlink(dir_ + "/outside/target.ocx", userDpf_ + "/link.ocx");
  fs::create_directory_symlink(dir_ + "/outside/dir", userDpf_ + "/linkdir");
  // The name starts with the whole folder path, so a prefix test without a separator would take
  // its files as inside.
  fs::create_directories(userDpf_ + "2");
  // The folder is really created, so the path is refused for its spelling and not because it is
  // missing.
  std::string lowerCase = dir_ + "/data/Microsoft/Internet Explorer/downloaded program files";
  fs::create_directories(lowerCase);
  struct Case {
    HKEY root;
    std::string path;
    bool inside;
  } cases[] = {
      {HKEY_CURRENT_USER, userDpf_ + "/a.ocx", true},
      {HKEY_CURRENT_USER, userDpf_ + "/sub/deeper/b.dll", true},
      {HKEY_CURRENT_USER, userDpf_ + "/./c.ocx", true},
      {HKEY_CURRENT_USER, userDpf_ + "/../Downloaded Program Files/d.ocx", true},
      {HKEY_CURRENT_USER, userDpf_, false},
      {HKEY_CURRENT_USER, userDpf_ + "/", false},
      {HKEY_CURRENT_USER, userDpf_ + "2/sibling.ocx", false},
      {HKEY_CURRENT_USER, userDpf_ + "/../escape.ocx", false},
      {HKEY_CURRENT_USER, userDpf_ + "/sub/../../escape.ocx", false},
      {HKEY_CURRENT_USER, userDpf_ + "/link.ocx", false},
      {HKEY_CURRENT_USER, userDpf_ + "/linkdir/x.ocx", false},
      // Another letter case names another folder on this file system.
      {HKEY_CURRENT_USER, lowerCase + "/e.ocx", false},
      {HKEY_CURRENT_USER, machineDpf_ + "/m.ocx", false},
      {HKEY_LOCAL_MACHINE, machineDpf_ + "/m.ocx", true},
      {HKEY_LOCAL_MACHINE, userDpf_ + "/a.ocx", false},
      {HKEY_CURRENT_USER, "", false},
  };
  for (const Case& c : cases) {
    // A new remover for each case, since the root decides which download folder counts.
    CControlRemover r;
    Aim(r, c.root, kThis);
    EXPECT_EQ(r.IsFileInDPF(c.path.c_str()), c.inside) << c.path;
  }
}

// Each name under Add.Code leads to a section of its own. The entry for the platform wins over the
// plain File entry, which is why SecB is left out and SecC is taken. SecE has no file entry and
// SecMissing does not exist, so three of six names remain.
TEST_F(RecordsTest, InfFileData) {
  std::string inf = WriteInf(dir_, "ctl.inf",
                             {"[version]", "signature=\"$CHICAGO$\"", "[Add.Code]", "A.ocx=A.ocx", "B.dll=SecB",
                              "C.ocx=SecC", "D.ocx=SecD", "E.ocx=SecE", "F.ocx=SecMissing", "[A.ocx]",
                              "file-win32-x86=thiscab", "RegisterServer=yes", "[SecB]", "File=thiscab",
                              "File-Win32-X86=ignore", "[SecC]", "file-win32-x86=thiscab", "File=ignore",
                              "registerserver=No", "SecC=Renamed.ocx", "[SecD]", "File=thiscab",
                              "RegisterServer=maybe", "[SecE]", "RegisterServer=YES"});
  std::vector<INFFileEntry> entries;
  ASSERT_TRUE(CControlRemover::GetFileDataFromINF(inf.c_str(), entries));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].csName, "A.ocx");
  // RegisterServer is read without regard to case: yes gives 1, no gives 2, and a missing or
  // unknown word such as maybe gives 0.
  EXPECT_EQ(entries[0].nRegister, 1);
  // The section holds a key with its own name, SecC, and that key's value replaces the name C.ocx
  // from Add.Code.
  EXPECT_EQ(entries[1].csName, "Renamed.ocx");
  EXPECT_EQ(entries[1].nRegister, 2);
  EXPECT_EQ(entries[2].csName, "D.ocx");
  EXPECT_EQ(entries[2].nRegister, 0);

  CaptureLog log;
  entries.clear();
  EXPECT_FALSE(CControlRemover::GetFileDataFromINF("", entries));
  EXPECT_EQ(log.Count("Empty INF file path"), 1);
  EXPECT_FALSE(CControlRemover::GetFileDataFromINF((dir_ + "/missing.inf").c_str(), entries));
  EXPECT_EQ(log.Count("Failed to parse INF file section Add.Code"), 1);
  std::string bare = WriteInf(dir_, "bare.inf", {"[version]", "signature=\"$CHICAGO$\""});
  // A readable file without Add.Code is a success with no entries, unlike the missing file above.
  // The choice of modules relies on this difference.
  EXPECT_TRUE(CControlRemover::GetFileDataFromINF(bare.c_str(), entries));
  EXPECT_TRUE(entries.empty());
}

// Only the first translation is asked for OLESelfRegister. The second module has the string, but
// just for its second translation, so it does not count as self-registering.
TEST_F(RecordsTest, SelfRegistrationFromTheFirstTranslation) {
  struct Case {
    const char* module;
    bool selfRegistering;
  } cases[] = {{Q9_REMOVE_MODULE_NOTE1, true},
               {Q9_REMOVE_MODULE_NOTE2, false},
               {Q9_REMOVE_MODULE_NOTE3, false},
               {Q9_REMOVE_MODULE, false},
               {"/no/such/module.ocx", false}};
  for (const Case& c : cases) EXPECT_EQ(CControlRemover::IsSelfRegistrationModule(c.module), c.selfRegistering) << c.module;

  // The second note's translations: the default one first, then its own.
  DWORD size = GetFileVersionInfoSizeA(Q9_REMOVE_MODULE_NOTE2, nullptr);
  // Must stop the test here, because the calls below read from a block of this size.
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(GetFileVersionInfoA(Q9_REMOVE_MODULE_NOTE2, 0, size, block.data()));
  void* p = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &p, &len));
  // Eight bytes are two translations, each a 16-bit language followed by a 16-bit code page.
  ASSERT_EQ(len, 8u);
  WORD words[4];
  // Copied rather than read through a cast pointer, as the block is plain bytes.
  std::memcpy(words, p, sizeof words);
  EXPECT_EQ(words[0], 0x0409);
  EXPECT_EQ(words[1], 0x04b0);
  EXPECT_EQ(words[2], 0x0407);
  EXPECT_EQ(words[3], 0x04b0);
  // The note spells the translation 040704b0, so this also shows that the lookup ignores case.
  EXPECT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040704B0\\OLESelfRegister", &p, &len));
  // This string has no translation prefix in the note, so it is found under the second translation
  // too.
  EXPECT_TRUE(VerQueryValueA(block.data(), "\\StringFileInfo\\040704b0\\CompanyName", &p, &len));
  EXPECT_FALSE(VerQueryValueA(block.data(), "\\StringFileInfo\\040904b0\\OLESelfRegister", &p, &len));
}

// With an .inf file its RegisterServer word decides first, and the version note is asked only when
// there is none. A.ocx is chosen by its yes although it has no marking note, N.ocx is ruled out by
// its no, and of S, T and U only S.ocx has a note that marks it.
TEST_F(RecordsTest, ModulesChosenForUnregistration) {
  std::string inf = WriteInf(userDpf_, "ctl.inf",
                             {"[Add.Code]", "A.ocx=A.ocx", "N.ocx=N.ocx", "S.ocx=S.ocx", "T.ocx=T.ocx", "U.ocx=U.ocx",
                              "Used.ocx=Used.ocx", "[A.ocx]", "file-win32-x86=thiscab", "RegisterServer=yes",
                              "[N.ocx]", "file-win32-x86=thiscab", "RegisterServer=no", "[S.ocx]", "file=thiscab",
                              "[T.ocx]", "file=thiscab", "[U.ocx]", "file=thiscab", "[Used.ocx]", "file=thiscab",
                              "RegisterServer=yes"});
  Copy(Q9_REMOVE_MODULE, userDpf_ + "/A.ocx");
  Copy(Q9_REMOVE_MODULE, userDpf_ + "/N.ocx");
  Copy(Q9_REMOVE_MODULE_NOTE1, userDpf_ + "/S.ocx");
  Copy(Q9_REMOVE_MODULE_NOTE2, userDpf_ + "/T.ocx");
  Copy(Q9_REMOVE_MODULE_NOTE3, userDpf_ + "/U.ocx");
  Copy(Q9_REMOVE_MODULE, userDpf_ + "/Used.ocx");
  // Not listed in the .inf file, so it is chosen only when no .inf path is given.
  Copy(Q9_REMOVE_MODULE, userDpf_ + "/X.ocx");
  Touch(userDpf_ + "/readme.txt");
  // An owner on record rules the module out in both runs, even against RegisterServer=yes.
  SetString(HKEY_CURRENT_USER, kModuleUsage + userDpf_ + "/Used.ocx", ".Owner", kOther);
  RemoverPathList files;
  for (const char* name : {"A.ocx", "N.ocx", "S.ocx", "T.ocx", "U.ocx", "Used.ocx", "X.ocx", "readme.txt"})
    files.push_back((userDpf_ + "/" + name).c_str());

  // A new remover for each call keeps the runs independent. Only file names are compared, in the
  // order of the input list.
  auto chosen = [&](const std::string& infPath) {
    CControlRemover r;
    Aim(r, HKEY_CURRENT_USER, kThis);
    RemoverPathList modules;
    EXPECT_EQ(r.GetModulesToBeUnregistered(infPath.c_str(), files, modules), 0);
    std::vector<std::string> names;
    for (const CString& m : modules) names.push_back(std::filesystem::path(m.str()).filename().string());
    return names;
  };
  EXPECT_EQ(chosen(inf), (std::vector<std::string>{"A.ocx", "S.ocx"}));
  // Without .inf data every library that is not in use.
  EXPECT_EQ(chosen(""), (std::vector<std::string>{"A.ocx", "N.ocx", "S.ocx", "T.ocx", "U.ocx", "X.ocx"}));
  // An .inf without "Add.Code" chooses nothing.
  EXPECT_TRUE(chosen(WriteInf(dir_, "bare.inf", {"[version]"})).empty());

  struct Ext {
    const char* path;
    // Only the last extension counts, in any letter case. A bare "ocx" has no dot and so no
    // extension.
    bool library;
  } exts[] = {{"a.DLL", true}, {"b.ocx", true}, {"c.Ocx", true}, {"d.dll.txt", false}, {"ocx", false}, {"", false}};
  for (const Ext& e : exts) EXPECT_EQ(CControlRemover::IsValidLibraryFile(e.path), e.library) << e.path;
}

}  // namespace

// Registry clean-up of control removal: shared-DLL counts, key searches by a
// known value, and the class registrations with what refers to them.
#include <gtest/gtest.h>

#include "RemoveControl.h"
#include "installer_fixture.h"

namespace {

// The letters in this identifier matter: the search test also stores it in lower case to check
// that the comparison ignores case.
const std::string kCtl = "{5A5A5A5A-0000-4000-8000-00000000C7C7}";
const std::string kSib1 = "{5A5A5A5A-0000-4000-8000-000000000001}";
const std::string kSib2 = "{5A5A5A5A-0000-4000-8000-000000000002}";
// Marks the entries that have nothing to do with the removed class; keys that name only this one
// must survive.
const std::string kUnrelated = "{5A5A5A5A-0000-4000-8000-0000000000FF}";
const std::string kLib = "{7B7B7B7B-0000-4000-8000-000000000001}";
const std::string kOtherLib = "{7B7B7B7B-0000-4000-8000-000000000002}";
const std::string kApp = "{9C9C9C9C-0000-4000-8000-000000000001}";
const std::string kClasses = "Software\\Classes\\";
const std::string kClsid = "Software\\Classes\\CLSID\\";
const std::string kIface = "Software\\Classes\\Interface\\";

using CleanupTest = RemoveTest;

// The decrease answers the count as it was before the call, not the new one: 2 answers 2 and
// leaves 1. A count of 1 or 0 does not stay behind as zero; its value is deleted, which reads back
// as -1.
TEST_F(CleanupTest, SharedDllCounts) {
  struct Case {
    const char* file;
    long long before;  // -1: no value
    DWORD answer;
    long long after;
  } cases[] = {{"/dpf/two.ocx", 2, 2, 1},
               {"/dpf/five.ocx", 5, 5, 4},
               {"/dpf/one.ocx", 1, 1, -1},
               {"/dpf/zero.ocx", 0, 0, -1},
               {"/dpf/none.ocx", -1, 0, -1}};
  for (const Case& c : cases)
    if (c.before >= 0) SetDword(HKEY_CURRENT_USER, kSharedDlls, c.file, static_cast<DWORD>(c.before));
  CControlRemover r;
  RemoverPathList locked;
  // Called for its side effect: it sets the registry root that the count methods then work on. The
  // list of locked files is not looked at.
  r.IsDistributionUnitLocked(HKEY_CURRENT_USER, kCtl.c_str(), locked);
  for (const Case& c : cases) {
    // Reading cannot tell a missing count from a stored 0, since both answer 0. Only the decrease
    // tells them apart, through its log entry.
    EXPECT_EQ(r.GetReferenceCount(c.file), static_cast<DWORD>(c.before < 0 ? 0 : c.before)) << c.file;
    CaptureLog log;
    EXPECT_EQ(r.DecreaseReferenceCount(c.file), c.answer) << c.file;
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, kSharedDlls, c.file), c.after) << c.file;
    // A count that is not there is a logged failure, and nothing is written.
    EXPECT_EQ(log.Count("EXCEPTION caught: CControlRemover::DecreaseReferenceCount"), c.before < 0 ? 1 : 0)
        << c.file;
  }
  EXPECT_EQ(r.DecreaseReferenceCount(""), 0u);
}

// The known value may sit in two places: as the default value of a sub-key with the given name, or
// as a value of that name on the key itself. K1 uses the first, K2 the second.
TEST_F(CleanupTest, SubkeysFoundByKnownValue) {
  const std::string parent = "Software\\Classes\\Q9Search";
  SetString(HKEY_CURRENT_USER, parent + "\\K1\\CLSID", nullptr, kCtl);
  SetString(HKEY_CURRENT_USER, parent + "\\K2", "CLSID", "{5a5a5a5a-0000-4000-8000-00000000c7c7}");
  // An empty default value in the sub-key must not end the search; K3 still matches through the
  // value set on the key itself.
  SetString(HKEY_CURRENT_USER, parent + "\\K3\\CLSID", nullptr, "");
  SetString(HKEY_CURRENT_USER, parent + "\\K3", "CLSID", kCtl);
  SetString(HKEY_CURRENT_USER, parent + "\\K4\\CLSID", nullptr, kUnrelated);
  // Right data under the wrong name, so K5 must not match.
  SetString(HKEY_CURRENT_USER, parent + "\\K5", "Other", kCtl);
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, parent.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  // The entry put in beforehand shows whether the search adds to the caller's list or replaces it.
  RemoverPathList matches{"kept"};
  EXPECT_EQ(CControlRemover::EnumRegistrySubkeysWithKnownValue(key, "CLSID", kCtl.c_str(), matches), 0);
  // Matches go to the front, so they come in reverse order; the list is not emptied.
  EXPECT_EQ(matches, (RemoverPathList{"K3", "K2", "K1", "kept"}));

  CaptureLog log;
  RemoverPathList none;
  // An empty search text is refused with 8 and a log entry, so it cannot match keys whose value is
  // empty. A null key gets the same answer, and neither call adds to the list.
  EXPECT_EQ(CControlRemover::EnumRegistrySubkeysWithKnownValue(key, "CLSID", "", none), 8);
  EXPECT_EQ(log.Count("a_sDataValue parameter can not be empty"), 1);
  EXPECT_EQ(CControlRemover::EnumRegistrySubkeysWithKnownValue(nullptr, "CLSID", kCtl.c_str(), none), 8);
  EXPECT_TRUE(none.empty());

  // Value lists skip the default value; sub-key lists of a bad key are empty.
  HKEY k3;
  ASSERT_EQ(RegOpenKeyExA(key, "K3\\CLSID", 0, KEY_READ, &k3), ERROR_SUCCESS);
  // Unlike the search above, both enumerations empty the list first, even when the key is null;
  // the stale entry would show it if they did not.
  RemoverPathList names{"stale"};
  EXPECT_EQ(CControlRemover::EnumerateRegValues(k3, names), 0);
  EXPECT_TRUE(names.empty());
  RegCloseKey(k3);
  names = {"stale"};
  EXPECT_EQ(CControlRemover::EnumerateRegSubkeys(nullptr, names), 0);
  EXPECT_TRUE(names.empty());
  // The answer is the number of names found, here K1 to K5.
  EXPECT_EQ(CControlRemover::EnumerateRegSubkeys(key, names), 5);
  RegCloseKey(key);

  // Deletes each matching key with all below it, not just the value that matched. K4 holds another
  // class and K5 holds the class under another name, so both stay.
  SDeleteSubkeysWithKnownValue(HKEY_CURRENT_USER, parent.c_str(), "CLSID", kCtl.c_str());
  for (const char* k : {"K1", "K2", "K3"}) EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, parent + "\\" + k)) << k;
  for (const char* k : {"K4", "K5"}) EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, parent + "\\" + k)) << k;
  // A null root or an empty sub-key name is refused with 160; an empty name must not be taken to
  // mean the root itself.
  EXPECT_EQ(SDeleteKey(nullptr, "x"), 160);
  EXPECT_EQ(SDeleteKey(HKEY_CURRENT_USER, ""), 160);
}

// Removal spreads from one class along its references. The type library leads to the sibling
// classes and their ProgIDs, the AppID to its executable entry, and the class identifier to the
// ProgIDs and interfaces that name it. Entries that name only other identifiers stay.
TEST_F(CleanupTest, ClassWithTypeLibraryAppIdAndProgIds) {
  // The same class goes into both roots, so that the check at the end can show that removal in one
  // leaves the other alone.
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    SetString(root, kClsid + kCtl, "AppID", kApp);
    SetString(root, kClsid + kCtl + "\\InprocServer32", nullptr, "/dpf/ctl.ocx");
    SetString(root, kClsid + kCtl + "\\TypeLib", nullptr, kLib);
    SetString(root, kClsid + kCtl + "\\ProgID", nullptr, "Q9.Ctl.1");
    SetString(root, kClsid + kCtl + "\\VersionIndependentProgID", nullptr, "Q9.Ctl");
  }
  SetString(HKEY_CURRENT_USER, kClsid + kSib1 + "\\TypeLib", nullptr, kLib);
  SetString(HKEY_CURRENT_USER, kClsid + kSib1 + "\\ProgID", nullptr, "Q9.Sibling.1");
  // The second sibling names the library in a value rather than a sub-key; both forms must count
  // as a reference.
  SetString(HKEY_CURRENT_USER, kClsid + kSib2, "TypeLib", kLib);
  SetString(HKEY_CURRENT_USER, kClsid + kUnrelated + "\\TypeLib", nullptr, kOtherLib);
  SetString(HKEY_CURRENT_USER, kClasses + "AppID\\" + kApp, nullptr, "Q9 control");
  // Linked to the class only through the shared AppID, so it is found by its AppID value and not
  // by its key name.
  SetString(HKEY_CURRENT_USER, kClasses + "AppID\\ctl.exe", "AppID", kApp);
  SetString(HKEY_CURRENT_USER, kClasses + "AppID\\other.exe", "AppID", kUnrelated);
  SetString(HKEY_CURRENT_USER, kClasses + "Q9.Ctl.1\\CLSID", nullptr, kCtl);
  // This key has no CLSID entry, so a search for the class would miss it. It goes because the
  // class names it as its version-independent ProgID.
  SetString(HKEY_CURRENT_USER, kClasses + "Q9.Ctl\\CurVer", nullptr, "Q9.Ctl.1");
  SetString(HKEY_CURRENT_USER, kClasses + "Q9.Sibling.1\\CLSID", nullptr, kSib1);
  // The reverse case: the class does not name this key, so only a search for the class identifier
  // can find it.
  SetString(HKEY_CURRENT_USER, kClasses + "Q9.Alias", "CLSID", kCtl);
  SetString(HKEY_CURRENT_USER, kClasses + "Q9.Keep\\CLSID", nullptr, kUnrelated);
  // The first interface hangs on the type library and the second on the class as its proxy; either
  // link alone is enough for removal. The other two differ only in the identifier they hold.
  SetString(HKEY_CURRENT_USER, kIface + "{I1}\\TypeLib", nullptr, kLib);
  SetString(HKEY_CURRENT_USER, kIface + "{I2}\\ProxyStubClsid32", nullptr, kCtl);
  SetString(HKEY_CURRENT_USER, kIface + "{I3}\\ProxyStubClsid32", nullptr, kUnrelated);
  SetString(HKEY_CURRENT_USER, kIface + "{I4}\\TypeLib", nullptr, kOtherLib);
  SetString(HKEY_CURRENT_USER, kClasses + "TypeLib\\" + kLib + "\\1.0\\0\\win32", nullptr, "/dpf/ctl.ocx");
  SetString(HKEY_CURRENT_USER, kClasses + "TypeLib\\" + kOtherLib + "\\1.0\\0\\win32", nullptr, "/x.tlb");

  CControlRemover r;
  EXPECT_EQ(r.RemoveCLSID(HKEY_CURRENT_USER, kCtl.c_str()), 0);

  struct Expect {
    std::string key;
    bool exists;
  } expect[] = {
      {kClsid + kCtl, false},
      {kClsid + kSib1, false},
      {kClsid + kSib2, false},
      {kClsid + kUnrelated, true},
      {kClasses + "AppID\\" + kApp, false},
      {kClasses + "AppID\\ctl.exe", false},
      {kClasses + "AppID\\other.exe", true},
      {kClasses + "Q9.Ctl.1", false},
      {kClasses + "Q9.Ctl", false},
      {kClasses + "Q9.Sibling.1", false},
      {kClasses + "Q9.Alias", false},
      {kClasses + "Q9.Keep", true},
      {kIface + "{I1}", false},
      {kIface + "{I2}", false},
      {kIface + "{I3}", true},
      {kIface + "{I4}", true},
      {kClasses + "TypeLib\\" + kLib, false},
      {kClasses + "TypeLib\\" + kOtherLib, true},
  };
  for (const Expect& e : expect) EXPECT_EQ(KeyExists(HKEY_CURRENT_USER, e.key), e.exists) << e.key;
  // The other scope is not touched.
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kClsid + kCtl + "\\InprocServer32"));

  EXPECT_EQ(r.RemoveCLSID(nullptr, kCtl.c_str()), 160);
  EXPECT_EQ(r.RemoveCLSID(HKEY_CURRENT_USER, ""), 160);
}

// RemoveCLSIDImpl takes no root, so the IsDistributionUnitLocked call has to come first to set it.
// The class has no type library, AppID or ProgID of its own, so only searches by its identifier
// can find the other keys.
TEST_F(CleanupTest, BareClassAndAClassAlreadyGone) {
  const std::string bare = "{6B6B6B6B-0000-4000-8000-000000000001}";
  SetString(HKEY_CURRENT_USER, kClsid + bare + "\\InprocServer32", nullptr, "/dpf/bare.ocx");
  SetString(HKEY_CURRENT_USER, kIface + "{I5}\\ProxyStubClsid32", nullptr, bare);
  SetString(HKEY_CURRENT_USER, kClasses + "Q9.Bare\\CLSID", nullptr, bare);
  SetString(HKEY_CURRENT_USER, kClasses + "Q9.Keep\\CLSID", nullptr, kUnrelated);
  CControlRemover r;
  RemoverPathList locked;
  r.IsDistributionUnitLocked(HKEY_CURRENT_USER, bare.c_str(), locked);
  EXPECT_EQ(r.RemoveCLSIDImpl(bare.c_str()), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kClsid + bare));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kIface + "{I5}"));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kClasses + "Q9.Bare"));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kClasses + "Q9.Keep"));

  // Gone already: E_FAIL, yet what still names the class goes.
  SetString(HKEY_CURRENT_USER, kIface + "{I6}\\ProxyStubClsid32", nullptr, bare);
  SetString(HKEY_CURRENT_USER, kClasses + "Q9.Late", "CLSID", bare);
  EXPECT_EQ(r.RemoveCLSIDImpl(bare.c_str()), E_FAIL);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kIface + "{I6}"));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kClasses + "Q9.Late"));
}

TEST_F(CleanupTest, NamesReadFromTheRegistryStayBelowTheirParents) {
  // A class whose ProgID, AppID and type library texts would reach the parent
  // keys themselves: only the class goes, the parents keep their other keys.
  const std::string odd = "{6B6B6B6B-0000-4000-8000-000000000002}";
  // Appended to a parent path, a lone backslash would give the parent key itself, and deleting
  // that would take every entry below it.
  SetString(HKEY_CURRENT_USER, kClsid + odd, "AppID", "\\");
  SetString(HKEY_CURRENT_USER, kClsid + odd + "\\ProgID", nullptr, "\\");
  // Begins with the name of an existing key, so cutting the text at the first backslash would
  // wrongly remove Q9.Keep.
  SetString(HKEY_CURRENT_USER, kClsid + odd + "\\VersionIndependentProgID", nullptr, "Q9.Keep\\..\\");
  SetString(HKEY_CURRENT_USER, kClsid + odd + "\\TypeLib", nullptr, "\\");
  SetString(HKEY_CURRENT_USER, kClasses + "Q9.Keep\\CLSID", nullptr, kUnrelated);
  SetString(HKEY_CURRENT_USER, kClasses + "AppID\\other.exe", "AppID", kUnrelated);
  SetString(HKEY_CURRENT_USER, kClasses + "TypeLib\\" + kOtherLib + "\\1.0", nullptr, "x");
  CControlRemover r;
  // Unusable names are passed over without failing the removal: the answer is still 0 and the
  // class key itself goes.
  EXPECT_EQ(r.RemoveCLSID(HKEY_CURRENT_USER, odd.c_str()), 0);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kClsid + odd));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kClasses + "Q9.Keep"));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kClasses + "AppID\\other.exe"));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kClasses + "TypeLib\\" + kOtherLib));
  // A class identifier that is no single key name removes nothing.
  EXPECT_EQ(r.RemoveCLSID(HKEY_CURRENT_USER, "\\"), 160);
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, "Software\\Classes\\CLSID"));
}

}  // namespace

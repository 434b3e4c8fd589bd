/*
 * Calls the registry functions on a private store and checks results, sizes and error codes.
 * Several tests also go round the functions: they read or replace the hive file, change the
 * folder's permissions or run the tool as another user, to show that writes reach the file and
 * that changes from outside are seen. Each test gets a fresh folder from the fixture but closes
 * its own key handles. Of the two permission tests one needs root and the other skips under root,
 * so a single run covers at most one of them.
 */
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "reg_fixture.h"
#include "registry/regfile.h"

namespace {

using Reg = RegistryTest;

TEST_F(Reg, NamesAreCaseInsensitiveAndKeepTheirCase) {
  SetDword(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging", "LogLevel", 31);
  HKEY k;
  DWORD disp = 0;
  // The path differs from the first one only in case, so the call must open the existing key; the
  // disposition would show if a second key had been made.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\HALBROOK\\REMOTEACCESS\\LOGGING", 0, nullptr, 0,
                            KEY_READ | KEY_WRITE | KEY_WOW64_64KEY, nullptr, &k, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  DWORD v = 0, size = sizeof v, type = 0;
  ASSERT_EQ(RegQueryValueExA(k, "LOGLEVEL", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(v, 31u);
  // Writing under another spelling replaces the value and keeps the first name.
  DWORD w = 63;
  ASSERT_EQ(RegSetValueExA(k, "loglevel", 0, REG_DWORD, reinterpret_cast<BYTE*>(&w), 4), ERROR_SUCCESS);
  char name[64];
  DWORD chars = sizeof name;
  ASSERT_EQ(RegEnumValueA(k, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "LogLevel");
  // Index 1 is already past the end, so the write as "loglevel" did not add a second value.
  EXPECT_EQ(RegEnumValueA(k, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(k);
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "software", 0, KEY_READ, &k), ERROR_SUCCESS);
  // The count goes in as the size of the buffer and comes out as the length without the
  // terminator, here 8 for "Halbrook". It has to be set again before it is used for another name.
  chars = sizeof name;
  ASSERT_EQ(RegEnumKeyExA(k, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "Halbrook");
  EXPECT_EQ(chars, 8u);
  RegCloseKey(k);
  // The file already holds the new number, 63 as 0000003f, while the key is spelled as it was when
  // first created.
  EXPECT_NE(HiveText().find("[HKEY_CURRENT_USER\\Software\\Halbrook\\RemoteAccess\\Logging]\n\"LogLevel\"=dword:0000003f"),
            std::string::npos)
      << HiveText();
}

TEST_F(Reg, QueryFollowsTheClassicSizeRules) {
  std::string text(3000, 'x');
  // SetString stores the terminator as well, so 3000 letters make the 3001 bytes that the size
  // checks below expect.
  SetString(HKEY_LOCAL_MACHINE, "Software\\T", "Long", text);
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\T", 0, KEY_QUERY_VALUE, &k), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // Size only.
  ASSERT_EQ(RegQueryValueExA(k, "Long", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 3001u);
  // Too small: the size needed comes back.
  std::vector<BYTE> buf(999);
  size = 999;
  EXPECT_EQ(RegQueryValueExA(k, "Long", nullptr, &type, buf.data(), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 3001u);
  buf.resize(size);
  ASSERT_EQ(RegQueryValueExA(k, "Long", nullptr, &type, buf.data(), &size), ERROR_SUCCESS);
  // The string is built up to the first zero, so this also needs the stored terminator to have
  // come back.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data())), text);
  // Data without a size is refused; missing values and the default value.
  EXPECT_EQ(RegQueryValueExA(k, "Long", nullptr, nullptr, buf.data(), nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExA(k, "Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // A null name asks for the default value. It has not been set yet and is reported like any other
  // missing value.
  EXPECT_EQ(RegQueryValueExA(k, nullptr, nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(k);
  SetString(HKEY_LOCAL_MACHINE, "Software\\T", "", "dflt");
  // The value was written under an empty name and is read with a null one: both mean the default
  // value.
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, "Software\\T", nullptr), "dflt");
  // Here it is the key that is missing, so the error comes from opening it and not from the query.
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, "Software\\Nope", "x"), "<error 2>");
}

TEST_F(Reg, WideFunctionsConvertTextValues) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\W\u00e9", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  // Five letters and the terminator make 6 units of two bytes, so sizeof wide is 12. In UTF-8 the
  // same text takes 8 bytes with its terminator, because two of its letters need two bytes each.
  const char16_t wide[] = u"gr\u00fc\u00dfe";
  ASSERT_EQ(RegSetValueExW(k, u"N\u00e4me", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide), sizeof wide),
            ERROR_SUCCESS);
  // The narrow side sees UTF-8.
  EXPECT_EQ(GetString(HKEY_CURRENT_USER, "Software\\W\xC3\xA9", "N\xC3\xA4me"), "gr\xC3\xBC\xC3\x9F" "e");
  char16_t back[16];
  DWORD size = sizeof back, type = 0;
  // The name is asked for with a capital umlaut, so case is ignored beyond ASCII on the wide side
  // too.
  ASSERT_EQ(RegQueryValueExW(k, u"N\u00c4ME", nullptr, &type, reinterpret_cast<BYTE*>(back), &size), ERROR_SUCCESS);
  // The size is that of the UTF-16 text, 12 bytes, and not that of the UTF-8 form which the narrow
  // functions return.
  EXPECT_EQ(size, sizeof wide);
  EXPECT_EQ(std::u16string(back), std::u16string(wide));
  // Numbers pass unchanged.
  DWORD d = 0x01020304;
  ASSERT_EQ(RegSetValueExW(k, u"D", 0, REG_DWORD, reinterpret_cast<BYTE*>(&d), 4), ERROR_SUCCESS);
  DWORD e = 0;
  size = 4;
  ASSERT_EQ(RegQueryValueExA(k, "d", nullptr, &type, reinterpret_cast<BYTE*>(&e), &size), ERROR_SUCCESS);
  EXPECT_EQ(e, d);
  char16_t name[8];
  // For the name the count is in characters, not bytes, whereas the data size below is in bytes.
  DWORD chars = 8;
  // No data buffer is passed, so the 4 left in size is no limit; it is replaced by the 12 bytes
  // that the wide text needs.
  ASSERT_EQ(RegEnumValueW(k, 0, name, &chars, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"N\u00e4me");
  EXPECT_EQ(size, sizeof wide);
  RegCloseKey(k);
}

TEST_F(Reg, EnumerationAndKeyInformation) {
  // The names are created out of order and in mixed case, so that the sorted listing below cannot
  // come from the order of creation.
  for (const char* n : {"beta", "Alpha", "gamma", "ALPHA2"}) SetDword(HKEY_CURRENT_USER, (std::string("E\\") + n).c_str(), "x", 1);
  SetString(HKEY_CURRENT_USER, "E", "zeta", "1");
  SetString(HKEY_CURRENT_USER, "E", "a-longer-name", "12345");
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "E", 0, KEY_READ, &k), ERROR_SUCCESS);
  std::vector<std::string> keys;
  char name[64];
  // The loop ends at ERROR_NO_MORE_ITEMS, and the ASSERT leaves the test on any other error, so a
  // failing call cannot keep it running. The count is set inside the loop because each call
  // changes it.
  for (DWORD i = 0;; ++i) {
    DWORD chars = sizeof name;
    LONG rc = RegEnumKeyExA(k, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    keys.push_back(name);
  }
  // The order ignores case. By plain bytes "ALPHA2" would come before "Alpha", since a capital L
  // sorts before a small one.
  EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "ALPHA2", "beta", "gamma"}));
  DWORD chars = 5;  // "Alpha" needs 6 with its terminator
  EXPECT_EQ(RegEnumKeyExA(k, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  DWORD subKeys, maxSub, values, maxName, maxData;
  FILETIME ft{};
  ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &subKeys, &maxSub, nullptr, &values, &maxName, &maxData,
                             nullptr, &ft),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 4u);
  // Name lengths leave out the terminator: 6 is "ALPHA2", and the 13 below is "a-longer-name".
  EXPECT_EQ(maxSub, 6u);
  EXPECT_EQ(values, 2u);
  EXPECT_EQ(maxName, 13u);
  // The data length does count the stored terminator: "12345" takes 6 bytes.
  EXPECT_EQ(maxData, 6u);
  // A FILETIME counts steps of 100 ns from the year 1601, and its high half grows by one about
  // every seven minutes, so zero there would mean that no real time was filled in.
  EXPECT_NE(ft.dwHighDateTime, 0u);
  // Values come in the order they were first written.
  chars = sizeof name;
  ASSERT_EQ(RegEnumValueA(k, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "zeta");
  RegCloseKey(k);
}

TEST_F(Reg, DeletingKeysAndValues) {
  SetDword(HKEY_CURRENT_USER, "D\\Parent\\Child", "v", 1);
  SetDword(HKEY_CURRENT_USER, "D\\Parent", "v", 1);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "D\\Parent"), ERROR_ACCESS_DENIED);  // has a sub-key
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "D\\Missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, ""), ERROR_ACCESS_DENIED);  // never the hive root
  HKEY parent;
  // This handle stays open while its key is deleted further down, which is what the
  // ERROR_KEY_DELETED checks need.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "d\\parent", 0, KEY_ALL_ACCESS, &parent), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(parent, "missing"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueA(parent, "V"), ERROR_SUCCESS);
  // The name is relative to the open parent. With its only sub-key named directly, the delete that
  // was refused for the parent works for the child.
  EXPECT_EQ(RegDeleteKeyA(parent, "CHILD"), ERROR_SUCCESS);
  // A handle whose key went away says so.
  EXPECT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "D"), ERROR_SUCCESS);
  DWORD v = 1;
  EXPECT_EQ(RegSetValueExA(parent, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_KEY_DELETED);
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExA(parent, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_KEY_DELETED);
  HKEY sub;
  EXPECT_EQ(RegCreateKeyExA(parent, "New", 0, nullptr, 0, KEY_WRITE, nullptr, &sub, nullptr), ERROR_KEY_DELETED);
  // The variable was never set here, so the null must have been written by the failed call.
  EXPECT_EQ(sub, nullptr);
  RegCloseKey(parent);
  EXPECT_EQ(GetString(HKEY_CURRENT_USER, "D", "v"), "<error 2>");
  // A tree delete with no sub-key empties the key and keeps it.
  SetDword(HKEY_CURRENT_USER, "T\\a\\b", "v", 1);
  SetDword(HKEY_CURRENT_USER, "T", "v", 1);
  HKEY t;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "T", 0, KEY_ALL_ACCESS, &t), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeA(t, nullptr), ERROR_SUCCESS);
  // Both counts start at 9, so a sum of zero shows that the call filled them in and that the key
  // is empty.
  DWORD subKeys = 9, values = 9;
  ASSERT_EQ(RegQueryInfoKeyA(t, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys + values, 0u);
  RegCloseKey(t);
}

TEST_F(Reg, HandlesKeepTheirAccessRights) {
  SetDword(HKEY_CURRENT_USER, "R", "v", 1);
  HKEY k;
  // Rights are fixed when the key is opened: the same user may write this key, but not through a
  // handle opened for reading.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "R", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD v = 2;
  EXPECT_EQ(RegSetValueExA(k, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(k, "v"), ERROR_ACCESS_DENIED);
  RegCloseKey(k);
  // The reverse case: a handle that may only set values cannot query them either.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "R", 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);  // closed handles are refused, not used
  EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  // A null root is refused as a handle before the existing key "R" can matter.
  EXPECT_EQ(RegOpenKeyExA(nullptr, "R", 0, KEY_READ, &k), ERROR_INVALID_HANDLE);
}

TEST_F(Reg, AnotherUserMayReadButNotWriteTheMachineHive) {
  // Only root can switch to another user, and setpriv is the program that does it.
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  SetDword(HKEY_LOCAL_MACHINE, "Software\\M", "v", 7);
  // mkdtemp makes the folder for its owner alone. Mode 0755 lets the other user enter and read but
  // not write, so the refusal below concerns writing and not reaching the file.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  // Dropping the supplementary groups matters as well: with root's groups kept, group permissions
  // could still apply.
  const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups " + Q9reg();
  std::string out;
  EXPECT_NE(Run(asNobody + " set HKLM 'Software\\M' v dword 8", &out), 0);
  EXPECT_NE(out.find("Access denied"), std::string::npos) << out;
  EXPECT_EQ(Run(asNobody + " get HKLM 'Software\\M' v", &out), 0) << out;
  // The value is still 7, so the refused write left nothing behind.
  EXPECT_EQ(out, "7\n");
}

TEST_F(Reg, AHiveInAFolderThatCannotBeWrittenIsReadOnly) {
  // Permission bits do not stop root, so the mode set below would have no effect.
  if (::geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  SetDword(HKEY_LOCAL_MACHINE, "Software\\M", "v", 7);
  // The folder loses its write bit while the hive file keeps its own mode. The fixture gives the
  // owner's rights back before it removes the folder.
  ASSERT_EQ(::chmod(root_.c_str(), 0555), 0);
  HKEY k;
  // Write access is refused when the key is opened, not only at the first write; opening it for
  // reading alone still works.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\M", 0, KEY_READ | KEY_WRITE, &k), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\New", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
            ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\M", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD v = 0, size = 4;
  EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
  EXPECT_EQ(v, 7u);
  RegCloseKey(k);
}

TEST_F(Reg, ClassesRootMergesUserAndMachine) {
  SetString(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID\\{1}", "", "machine");
  SetString(HKEY_LOCAL_MACHINE, "Software\\Classes\\CLSID\\{1}", "OnlyMachine", "m");
  SetString(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\{1}", "", "user");
  SetString(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\{2}", "", "user2");
  // Both hives have a default value for {1}, and the user's wins.
  EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, "CLSID\\{1}", nullptr), "user");
  // The user's {1} exists but lacks this value, so the merge works value by value: a user key does
  // not hide the whole machine key.
  EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, "clsid\\{1}", "OnlyMachine"), "m");
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD n = 0;
  ASSERT_EQ(RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr),
            ERROR_SUCCESS);
  // {1} is in both hives and counts once; with {2} from the user that makes 2, not 3.
  EXPECT_EQ(n, 2u);
  RegCloseKey(k);
  // A value written to a key the user has goes to the user's key; a new key
  // under a machine key goes to the machine.
  SetString(HKEY_CLASSES_ROOT, "CLSID\\{1}", "Written", "w");
  EXPECT_EQ(GetString(HKEY_CURRENT_USER, "Software\\Classes\\CLSID\\{1}", "Written"), "w");
  SetString(HKEY_LOCAL_MACHINE, "Software\\Classes\\Machine\\Sub", "", "x");
  SetString(HKEY_CLASSES_ROOT, "Machine\\Sub\\New", "", "n");
  EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, "Software\\Classes\\Machine\\Sub\\New", nullptr), "n");
}

TEST_F(Reg, ChangesByOthersAreSeenAndDamagedFilesAreNotOverwritten) {
  SetDword(HKEY_CURRENT_USER, "X", "v", 1);
  // The whole file is replaced behind the store's back. The value w exists only in the new text,
  // so finding it proves that the new file was read.
  WriteHive("REGEDIT4\n\n[HKEY_CURRENT_USER\\X]\n\"v\"=dword:00000002\n\"w\"=\"new\"\n");
  EXPECT_EQ(GetString(HKEY_CURRENT_USER, "X", "w"), "new");
  const std::string damaged = "REGEDIT4\n\n[HKEY_CURRENT_USER\\X]\n\"w\"=\"kept\"\nthis line is broken\n";
  WriteHive(damaged);
  EXPECT_EQ(GetString(HKEY_CURRENT_USER, "X", "w"), "kept");  // what can be read is read
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "X", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  DWORD v = 3;
  // Opening the damaged hive for writing succeeds, but changing it fails with ERROR_BADDB. Writing
  // out only what could be parsed would lose the broken line for good.
  EXPECT_EQ(RegSetValueExA(k, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_BADDB);
  RegCloseKey(k);
  // The file must be the same to the last byte, broken line included.
  EXPECT_EQ(HiveText(), damaged);
}

TEST_F(Reg, HivesLiveWhereTheEnvironmentSays) {
  EXPECT_EQ(q9registry::HivePath(HKEY_CURRENT_USER), root_ + "/HKEY_CURRENT_USER.reg");
  EXPECT_EQ(q9registry::HivePath(HKEY_LOCAL_MACHINE), root_ + "/HKEY_LOCAL_MACHINE.reg");
  ::unsetenv("Q9_REGISTRY_ROOT");
  ::setenv("XDG_CONFIG_HOME", "/nonexistent/cfg", 1);
  // Only the path is worked out here and nothing is written, so the folder need not exist. The
  // result changes within one process, so the environment is looked at again after the first
  // calls.
  EXPECT_EQ(q9registry::HivePath(HKEY_CURRENT_USER), "/nonexistent/cfg/q9/HKEY_CURRENT_USER.reg");
  // The user's configuration folder has no effect on the machine hive.
  EXPECT_EQ(q9registry::HivePath(HKEY_LOCAL_MACHINE), "/etc/q9/HKEY_LOCAL_MACHINE.reg");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("Q9_REGISTRY_ROOT", root_.c_str(), 1);
  // The user hive is private, the machine hive readable by all.
  SetDword(HKEY_CURRENT_USER, "P", "v", 1);
  SetDword(HKEY_LOCAL_MACHINE, "P", "v", 1);
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/HKEY_CURRENT_USER.reg").c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode holds next to the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ + "/HKEY_LOCAL_MACHINE.reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Reg, GetValueChecksTypesAndTerminatesText) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "G", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  // Exactly three bytes are stored, without a terminator. The read below must return 4 bytes, the
  // text and an added zero.
  ASSERT_EQ(RegSetValueExA(k, "raw", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 3), ERROR_SUCCESS);
  DWORD d = 5;
  ASSERT_EQ(RegSetValueExA(k, "num", 0, REG_DWORD, reinterpret_cast<BYTE*>(&d), 4), ERROR_SUCCESS);
  RegCloseKey(k);
  char buf[16];
  DWORD size = sizeof buf, type = 0;
  ASSERT_EQ(RegGetValueA(HKEY_CURRENT_USER, "G", "raw", RRF_RT_REG_SZ, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_STREQ(buf, "abc");
  // The call before left 4 here. Setting it back to 16 makes the type the only reason for the next
  // call to fail.
  size = sizeof buf;
  EXPECT_EQ(RegGetValueA(HKEY_CURRENT_USER, "G", "raw", RRF_RT_DWORD, &type, buf, &size), ERROR_UNSUPPORTED_TYPE);
  DWORD got = 0;
  size = 4;
  ASSERT_EQ(RegGetValueA(HKEY_CURRENT_USER, "G", "num", RRF_RT_DWORD, nullptr, &got, &size), ERROR_SUCCESS);
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(RegGetValueA(HKEY_CURRENT_USER, "Nope", "num", RRF_RT_ANY, nullptr, nullptr, nullptr),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(Reg, BadNamesAndArgumentsAreRefused) {
  HKEY k;
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "a\\line\nbreak", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
            ERROR_INVALID_PARAMETER);
  // 256 characters is one more than a key name may have.
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, std::string(256, 'k').c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                            nullptr),
            ERROR_INVALID_PARAMETER);
  // Empty parts of a path are skipped, whether from a leading, a doubled or a trailing backslash,
  // so this creates lead\double\trail.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "\\lead\\\\double\\trail\\", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &k, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(k, "tab\tname", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1), ERROR_INVALID_PARAMETER);
  // Four bytes are announced but the pointer is null, which gets an error code of its own.
  EXPECT_EQ(RegSetValueExA(k, "v", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
  // The handle has all rights, so the empty filter is what gets refused. The call is synchronous
  // and would otherwise wait for a change that nobody makes.
  EXPECT_EQ(RegNotifyChangeKeyValue(k, FALSE, 0, nullptr, FALSE), ERROR_INVALID_PARAMETER);
  // An asynchronous call without an event would have no way to report the change.
  EXPECT_EQ(RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, nullptr, TRUE), ERROR_INVALID_PARAMETER);
  RegCloseKey(k);
  EXPECT_EQ(GetString(HKEY_CURRENT_USER, "lead\\double\\trail", "x"), "<error 2>");  // the key exists
}

}  // namespace

/*
 * Runs the settings tool as a separate program and compares its output and exit code with tables
 * of cases. The fixture names the private store's folder in the environment, which the tool
 * inherits, so both processes work on the same hive files. The type test goes one step further:
 * after the tool has written and printed a value, this process reads its stored type through the
 * registry functions.
 */
#include "reg_fixture.h"

namespace {

// The data is pasted into a shell command as it stands, so a text with spaces, brackets or a
// semicolon must bring its own quotes.
struct TypeCase {
  const char* type;
  const char* data;    // as given to set
  const char* shown;   // as get prints it
  DWORD regType;
};

class Q9regTypes : public RegistryTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(Q9regTypes, SetThenGet) {
  const TypeCase& c = GetParam();
  std::string out;
  ASSERT_EQ(Run(Q9reg() + " set HKLM 'Software\\Halbrook\\RemoteAccess' Val " + c.type + " " + c.data, &out), 0)
      << out;
  // Key and value are spelled in another case than in the set, so this read also depends on a
  // lookup that ignores case.
  ASSERT_EQ(Run(Q9reg() + " get HKLM 'SOFTWARE\\halbrook\\RemoteAccess' val", &out), 0) << out;
  EXPECT_EQ(out, std::string(c.shown) + "\n");
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Halbrook\\RemoteAccess", 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD type = 0;
  ASSERT_EQ(RegQueryValueExA(k, "Val", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(type, c.regType);
  RegCloseKey(k);
}

// Numbers come back in decimal: 0x500000 is 5 * 1048576 = 5242880. Bytes may be given with spaces
// or commas between them and are printed as bare lower-case digits. For multi_sz each argument is
// one string and gets its own line.
INSTANTIATE_TEST_SUITE_P(
    Table, Q9regTypes,
    ::testing::Values(TypeCase{"sz", "'Mozilla/5.0 (x; y)'", "Mozilla/5.0 (x; y)", REG_SZ},
                      TypeCase{"expand_sz", "'%TEMP%\\x'", "%TEMP%\\x", REG_EXPAND_SZ},
                      TypeCase{"dword", "0x500000", "5242880", REG_DWORD},
                      TypeCase{"dword", "4294967295", "4294967295", REG_DWORD},
                      TypeCase{"qword", "18446744073709551615", "18446744073709551615", REG_QWORD},
                      TypeCase{"binary", "'01 ab,FF'", "01abff", REG_BINARY},
                      TypeCase{"multi_sz", "one 'two words'", "one\ntwo words", REG_MULTI_SZ}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(RegistryTest, Q9regListsAndDeletes) {
  SetDword(HKEY_CURRENT_USER, "K\\Sub", "x", 1);
  SetString(HKEY_CURRENT_USER, "K", "Name", "text");
  SetDword(HKEY_CURRENT_USER, "K", "Num", 42);
  std::string out;
  ASSERT_EQ(Run(Q9reg() + " list HKCU K", &out), 0) << out;
  EXPECT_EQ(out, "Sub\\\nName\tsz\ttext\nNum\tdword\t42\n");
  ASSERT_EQ(Run(Q9reg() + " delete HKCU K Num", &out), 0) << out;
  EXPECT_EQ(GetString(HKEY_CURRENT_USER, "K", "Num"), "<error 2>");
  // K still has the sub-key Sub, and the delete must succeed all the same.
  ASSERT_EQ(Run(Q9reg() + " delete HKCU K", &out), 0) << out;
  EXPECT_EQ(GetString(HKEY_CURRENT_USER, "K", "Name"), "<error 2>");
}

struct ErrorCase {
  const char* args;
  const char* message;
};

class Q9regErrors : public RegistryTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(Q9regErrors, ExplainAndFail) {
  std::string out;
  int rc = Run(Q9reg() + " " + GetParam().args, &out);
  EXPECT_NE(rc, 0);
  EXPECT_NE(out.find(GetParam().message), std::string::npos) << out;
}

// 4294967296 is 2^32, one more than the largest dword that the type table stores.
INSTANTIATE_TEST_SUITE_P(
    Table, Q9regErrors,
    ::testing::Values(ErrorCase{"get HKXX K V", "unknown hive HKXX"},
                      ErrorCase{"get HKCU Missing V", "cannot open key Missing: error 2: The file was not found."},
                      ErrorCase{"set HKCU K V dword 4294967296", "not a 32-bit number"},
                      ErrorCase{"set HKCU K V dword -1", "not a 32-bit number"},
                      ErrorCase{"set HKCU K V binary 0g", "not hexadecimal"},
                      ErrorCase{"set HKCU K V string x", "unknown type string"},
                      ErrorCase{"delete HKCU Missing", "cannot delete key Missing: error 2"},
                      ErrorCase{"frobnicate HKCU K", "usage:"}),
    [](const auto& info) { return std::to_string(info.index); });

}  // namespace

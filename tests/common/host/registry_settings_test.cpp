/*
 * Checks the helpers that read and write registry settings, on the store that HostTest provides.
 * Tests put values in place with SetString, SetDword or SetRaw, call a helper and compare the
 * result, often together with the lines CaptureLog collected. The readers answer a missing or
 * unusable value with a default, whereas the writers tested for failure throw UException.
 * CaptureLog is created after the setup calls where a test looks at the lines of one particular
 * step.
 */
#include <cstring>

#include "host_fixture.h"
#include "m_exception.h"

namespace {

using Settings = HostTest;
// The same path is used under the user's and the machine's root, so a test can show which of the
// two a setting is read from.
constexpr const char* kKey = "SOFTWARE\\Halbrook\\RemoteAccess";

TEST_F(Settings, UserAgentComesFromTheMachineOnly) {
  // Written first and alone, so the built-in text that follows proves the user's value is ignored
  // and not merely outranked.
  SetString(HKEY_CURRENT_USER, kKey, "UserAgentString", "user agent of the user");
  EXPECT_STREQ(GetUserAgentString(),
               "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0; Halbrook Client)");
  SetString(HKEY_LOCAL_MACHINE, kKey, "UserAgentString", "Machine/1.0");
  EXPECT_STREQ(GetUserAgentString(), "Machine/1.0");
}

// The lookup goes from the user's value to the machine's and ends with an empty text when neither
// is there.
TEST_F(Settings, BrowserOfTheUserWinsUnlessEmpty) {
  EXPECT_STREQ(GetInternetBrowserSetting(), "");
  SetString(HKEY_LOCAL_MACHINE, kKey, "InternetBrowser", "machine-browser");
  EXPECT_STREQ(GetInternetBrowserSetting(), "machine-browser");
  SetString(HKEY_CURRENT_USER, kKey, "InternetBrowser", "user-browser");
  EXPECT_STREQ(GetInternetBrowserSetting(), "user-browser");
  // An empty user value counts as unset, so the user cannot blank out the machine's browser this
  // way.
  SetString(HKEY_CURRENT_USER, kKey, "InternetBrowser", "");
  EXPECT_STREQ(GetInternetBrowserSetting(), "machine-browser");
}

TEST_F(Settings, NumbersOfTheMachineWithTheirDefaults) {
  // With nothing stored, the two settings have opposite defaults: updates are on and
  // single-process logon is off.
  EXPECT_TRUE(IsWebComponentsUpdateEnabled());
  EXPECT_FALSE(IsSingleProcessLogon());
  SetDword(HKEY_LOCAL_MACHINE, kKey, "EnableWebComponentsUpdate", 0);
  SetDword(HKEY_LOCAL_MACHINE, kKey, "SingleProcessLogon", 1);
  SetDword(HKEY_CURRENT_USER, kKey, "EnableWebComponentsUpdate", 1);  // the user's is not read
  EXPECT_FALSE(IsWebComponentsUpdateEnabled());
  EXPECT_TRUE(IsSingleProcessLogon());
  // A short string counts by its raw bytes; a longer value counts as missing.
  SetRaw(HKEY_LOCAL_MACHINE, kKey, "EnableWebComponentsUpdate", REG_SZ, std::string("\0\0\0", 3));
  EXPECT_FALSE(IsWebComponentsUpdateEnabled());
  // The character '0' is byte 0x30, so the text "0" reads as 48, which is not zero and therefore
  // means enabled.
  SetRaw(HKEY_LOCAL_MACHINE, kKey, "EnableWebComponentsUpdate", REG_SZ, std::string("0\0", 2));
  EXPECT_TRUE(IsWebComponentsUpdateEnabled());
  // Eight zero bytes do not fit a DWORD. The setting falls back to its default of true, although
  // the bytes themselves are zeros.
  SetRaw(HKEY_LOCAL_MACHINE, kKey, "EnableWebComponentsUpdate", REG_BINARY, std::string(8, '\0'));
  EXPECT_TRUE(IsWebComponentsUpdateEnabled());
  // The 7 must survive: a failed read leaves the caller's variable untouched, so a default placed
  // there beforehand stays valid.
  DWORD v = 7;
  EXPECT_FALSE(ReadRemoteAccessSetting(HKEY_LOCAL_MACHINE, "EnableWebComponentsUpdate", &v));
  EXPECT_EQ(v, 7u);
}

// Raw value as stored and the text expected from it. "dflt" in the last field means the reader
// gave up and returned the caller's default.
struct AsStringCase {
  DWORD type;
  std::string bytes;
  const char* expected;
};

// HostTest is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second ::testing::Test base.
class AsString : public HostTest, public ::testing::WithParamInterface<AsStringCase> {};

TEST_P(AsString, ValueAsText) {
  SetRaw(HKEY_CURRENT_USER, "T", "v", GetParam().type, GetParam().bytes);
  EXPECT_STREQ(SGetRegistryAsString(HKEY_CURRENT_USER, "T", "v", "dflt"), GetParam().expected);
}

// Bytes with embedded zeros need the std::string constructor with a length, since a plain literal
// would end at the first zero. The big-endian row 00 00 01 00 is 256, and FF FF FF FF prints as
// unsigned. A REG_SZ of no bytes gives the default, but a lone terminator is a real empty text.
// REG_EXPAND_SZ is returned unexpanded, and REG_MULTI_SZ gives its first string.
INSTANTIATE_TEST_SUITE_P(
    Table, AsString,
    ::testing::Values(AsStringCase{REG_DWORD, std::string("\xff\xff\xff\xff", 4), "4294967295"},
                      AsStringCase{REG_DWORD_BIG_ENDIAN, std::string("\0\0\1\0", 4), "256"},
                      AsStringCase{REG_DWORD, std::string("\1\0", 2), "dflt"},
                      AsStringCase{REG_BINARY, "abc", "dflt"},
                      AsStringCase{REG_QWORD, std::string(8, '\1'), "dflt"},
                      AsStringCase{REG_SZ, std::string("text\0", 5), "text"},
                      AsStringCase{REG_SZ, "no terminator", "no terminator"},
                      AsStringCase{REG_SZ, std::string("\0", 1), ""},
                      AsStringCase{REG_SZ, "", "dflt"},
                      AsStringCase{REG_EXPAND_SZ, std::string("%TEMP%\0", 7), "%TEMP%"},
                      AsStringCase{REG_MULTI_SZ, std::string("first\0second\0\0", 14), "first"}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(Settings, AsStringReadsLongTextsAndGivesDefaultsOtherwise) {
  // Long enough to show that the text is not cut to a small fixed buffer.
  std::string big(3000, 'q');
  SetString(HKEY_CURRENT_USER, "T", "big", big);
  EXPECT_EQ(std::string(SGetRegistryAsString(HKEY_CURRENT_USER, "T", "big", nullptr).GetString()), big);
  // A null default is allowed and comes back as an empty text.
  EXPECT_STREQ(SGetRegistryAsString(HKEY_CURRENT_USER, "T", "missing", nullptr), "");
  EXPECT_STREQ(SGetRegistryAsString(HKEY_CURRENT_USER, "Missing", "v", "d"), "d");
  CaptureLog log(1);
  // A null root key raises an exception inside the function, which catches it there. The caller
  // sees just the default, and the log holds two lines, one for the cause and one for the catch.
  EXPECT_STREQ(SGetRegistryAsString(nullptr, "T", "v", "d"), "d");
  EXPECT_TRUE(log.Contains("SGetRegistryAsString() - a_hKey parameter can not be NULL"));
  EXPECT_TRUE(log.Contains("SGetRegistryAsString, EXCEPTION caught: SGetRegistryAsString - EXCEPTION"));
}

TEST_F(Settings, DwordReaderTakesAtMostFourBytes) {
  SetDword(HKEY_CURRENT_USER, "T", "d", 31);
  // Eight bytes are more than a DWORD holds, which the log below reports as 234, ERROR_MORE_DATA.
  SetRaw(HKEY_CURRENT_USER, "T", "long", REG_BINARY, std::string(8, '\1'));
  EXPECT_EQ(GetRegistryAsDWORDA(HKEY_CURRENT_USER, "T", "d", 5), 31u);
  CaptureLog log(63);
  EXPECT_EQ(GetRegistryAsDWORDA(HKEY_CURRENT_USER, "T", "long", 5), 5u);
  // A missing key ends in the default as well, but is logged as an opening error, 2, apart from
  // the reading error above.
  EXPECT_EQ(GetRegistryAsDWORDA(HKEY_CURRENT_USER, "Nope", "d", 6), 6u);
  EXPECT_TRUE(log.Contains("48,,,, GetRegistryAsDWORDA() error reading value=long from key=T error=234\n"));
  EXPECT_TRUE(log.Contains("48,,,, GetRegistryAsDWORDA() error opening key Nope error=2\n"));
}

TEST_F(Settings, KeyNames) {
  EXPECT_STREQ(SGetHKeyName(HKEY_USERS), "HKEY_USERS");
  EXPECT_STREQ(SGetHKeyName(HKEY_CLASSES_ROOT), "HKEY_CLASSES_ROOT");
  EXPECT_STREQ(SGetHKeyName(HKEY_LOCAL_MACHINE), "HKEY_LOCAL_MACHINE");
  // Root keys are pointer-sized handles, so the number goes through uintptr_t first. An unknown
  // handle is shown in hex instead of failing.
  EXPECT_STREQ(SGetHKeyName(reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x1234abcd))),
               "Unknown HKEY value: 0x1234abcd");
}

TEST_F(Settings, OpenForWriteTracesOnlyANewKey) {
  CaptureLog log(63);
  HKEY k = openKeyForWriteA(HKEY_CURRENT_USER, "Software\\New");
  ASSERT_NE(k, nullptr);
  // 80000001 is the handle value of HKEY_CURRENT_USER in hex.
  EXPECT_TRUE(log.Contains("48,,,, openKeyForWriteA(80000001, Software\\New) - key was created\n"));
  DWORD v = 3, size = 4;
  // Writing and then reading through the same handle shows that it carries both rights.
  EXPECT_EQ(RegSetValueExA(k, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS);
  RegCloseKey(k);
  // Drops the line about the new key, so that the final check speaks for the second open alone.
  log.lines.clear();
  // Key names ignore case, so this opens the key made above and has nothing to report.
  k = openKeyForWriteA(HKEY_CURRENT_USER, "software\\new");
  ASSERT_NE(k, nullptr);
  RegCloseKey(k);
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(Settings, WritersCreateWriteAndDelete) {
  const char* kShared = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDlls";
  EXPECT_EQ(AddRegistryKeyA(HKEY_CURRENT_USER, "Software\\A\\B\\{0000-1111}"), 0);
  EXPECT_STREQ(SGetRegistryAsString(HKEY_CURRENT_USER, "Software\\A\\B\\{0000-1111}", "x", "exists"), "exists");
  // The value name is a file path. Its slashes belong to the name and do not make subkeys.
  EXPECT_EQ(AddRegistryDWORDValueA(HKEY_LOCAL_MACHINE, kShared, "/opt/q9/lib.so", 2), 0);
  EXPECT_EQ(GetRegistryAsDWORDA(HKEY_LOCAL_MACHINE, kShared, "/opt/q9/lib.so", 0), 2u);
  EXPECT_EQ(AddRegistryStringValueA(HKEY_CURRENT_USER, "Software\\A", ".Owner", "{OWNER}"), 0);
  EXPECT_STREQ(SGetRegistryAsString(HKEY_CURRENT_USER, "Software\\A", ".Owner", ""), "{OWNER}");
  EXPECT_EQ(DelRegistryValueA(HKEY_LOCAL_MACHINE, kShared, "/opt/q9/lib.so"), 0);
  // A missing value: the catch line, then the exception with the system code.
  CaptureLog log(1);
  try {
    // The value was deleted a moment ago, so this second delete has to fail with
    // ERROR_FILE_NOT_FOUND.
    DelRegistryValueA(HKEY_LOCAL_MACHINE, kShared, "/opt/q9/lib.so");
    FAIL() << "no exception";
  } catch (const UException& e) {
    EXPECT_EQ(e.m_iCode, static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_NE(std::strstr(e.GetMessage(), "RegDeleteValueA() failed  error = 2"), nullptr) << e.GetMessage();
  }
  EXPECT_TRUE(log.Contains("EXCEPTION caught: DelRegistryValueA - EXCEPTION"));
}

TEST_F(Settings, AddKeyRefusesAnOverlongPath) {
  // "Software\" has 9 characters, and 9 + 511 = 520 is the first length refused.
  std::string path = "Software\\" + std::string(511, 'k');  // 520 characters
  EXPECT_THROW(AddRegistryKeyA(HKEY_CURRENT_USER, path.c_str()), UException);
  // 519 characters pass the length check (the store refuses a key name over 255).
  path = "Software\\" + std::string(200, 'a') + "\\" + std::string(200, 'b') + "\\" + std::string(100, 'c');
  // The parts add up to 9 + 200 + 1 + 200 + 1 + 100 = 511, and no single name is longer than 200.
  EXPECT_LT(path.size(), 520u);
  EXPECT_EQ(AddRegistryKeyA(HKEY_CURRENT_USER, path.c_str()), 0);
}

TEST_F(Settings, WriterFailuresAreLoggedAndThrown) {
  // A damaged hive file is never rewritten: the write fails.
  std::ofstream(dir_ + "/reg/HKEY_CURRENT_USER.reg") << "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software]\nbroken line\n";
  CaptureLog log(1);
  // "broken line" is neither a key header nor a value, so the hive cannot be read back. The writer
  // must log and throw rather than replace the file.
  EXPECT_THROW(AddRegistryStringValueA(HKEY_CURRENT_USER, "Software", ".Owner", "x"), UException);
  EXPECT_TRUE(log.Contains("EXCEPTION caught: AddRegistryStringValueA - EXCEPTION"));
  EXPECT_THROW(AddRegistryKeyA(HKEY_CURRENT_USER, "Software\\Sub"), UException);
}

}  // namespace

/*
 * Checks how the system describes itself: short names, service pack, language, architecture,
 * version and host name. The naming functions are fed made-up version data, so those results do
 * not depend on the machine. The others are compared with what uname, sysconf and gethostname
 * report while the test runs. Hot fixes and browser versions come from the registry store of
 * HostTest, first absent and then filled in.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>

#include "host_fixture.h"
#include "sysinfo.h"

namespace {

// Fields of the version structure plus the product text, with the short name expected from them.
struct NameCase {
  DWORD platform, major, minor;
  BYTE productType;
  const char* product;
  const char* expected;
};

class OsNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(OsNames, ShortName) {
  const NameCase& c = GetParam();
  // Zeroed first, so fields a row does not set have a fixed value.
  OSVERSIONINFOEXA v{};
  v.dwPlatformId = c.platform;
  v.dwMajorVersion = c.major;
  v.dwMinorVersion = c.minor;
  v.wProductType = c.productType;
  EXPECT_STREQ(GetOSNames(v, c.product), c.expected);
}

// For Windows 6 and 10 the rows need no product text: the version and product type decide, with
// type 1 giving the desktop name where the two differ. For 4.0 and 5.1 the text matters, so
// "Something else" at 5.1 gives an empty name. On Linux the name is the first word plus the
// version number if there is one, as "Debian GNU/Linux 12 (bookworm)" gives "Debian12"; without
// text it is "Linux".
INSTANTIATE_TEST_SUITE_P(
    Table, OsNames,
    ::testing::Values(NameCase{VER_PLATFORM_WIN32_NT, 10, 0, 1, "", "Win10"},
                      NameCase{VER_PLATFORM_WIN32_NT, 10, 0, 3, "", "Win2015"},
                      NameCase{VER_PLATFORM_WIN32_NT, 6, 3, 1, "", "Win8.1"},
                      NameCase{VER_PLATFORM_WIN32_NT, 6, 3, 2, "", "Win2012"},
                      NameCase{VER_PLATFORM_WIN32_NT, 6, 1, 3, "", "WinLH"},
                      NameCase{VER_PLATFORM_WIN32_NT, 6, 0, 1, "", "WinVI"},
                      NameCase{VER_PLATFORM_WIN32_NT, 5, 1, 1, "Microsoft Windows XP Professional", "WinXP"},
                      NameCase{VER_PLATFORM_WIN32_NT, 4, 0, 1, "Microsoft Windows NT", "WinNT4"},
                      NameCase{VER_PLATFORM_WIN32_NT, 5, 1, 1, "Something else", ""},
                      NameCase{VER_PLATFORM_LINUX, 6, 1, 1, "Debian GNU/Linux 12 (bookworm)", "Debian12"},
                      NameCase{VER_PLATFORM_LINUX, 6, 1, 1, "Ubuntu 22.04.3 LTS", "Ubuntu22.04.3"},
                      NameCase{VER_PLATFORM_LINUX, 6, 1, 1, "Arch Linux", "Arch"},
                      NameCase{VER_PLATFORM_LINUX, 6, 1, 1, "", "Linux"}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(SysInfo, ServicePackHotFixesAndLanguages) {
  // The number is cut at the comma, so the build detail behind it is lost. The closing ';' is part
  // of the result.
  EXPECT_STREQ(ServicePackHotFix("Service Pack 3, v.3311"), "SP3;");
  EXPECT_STREQ(ServicePackHotFix("Service Pack 2"), "SP2;");
  EXPECT_STREQ(ServicePackHotFix("Service Pack ;x"), "SP;x;");  // a delimiter at the start cuts nothing
  EXPECT_STREQ(ServicePackHotFix("Service Pack "), "");
  EXPECT_STREQ(ServicePackHotFix(""), "");
  // Just the language part of the locale counts, not the territory or encoding. "C" is taken as
  // English, while an unknown language and a null pointer both give 0.
  EXPECT_EQ(PrimaryLanguageOfLocale("de_DE.UTF-8"), 0x07u);
  EXPECT_EQ(PrimaryLanguageOfLocale("en_US"), 0x09u);
  EXPECT_EQ(PrimaryLanguageOfLocale("C.UTF-8"), 0x09u);
  EXPECT_EQ(PrimaryLanguageOfLocale("ja"), 0x11u);
  EXPECT_EQ(PrimaryLanguageOfLocale("xx_YY"), 0u);
  EXPECT_EQ(PrimaryLanguageOfLocale(nullptr), 0u);
}

TEST(SysInfo, ArchitectureOfThisBuild) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_FALSE(IsWow64());  // a 64-bit build
  EXPECT_STREQ(GetProcessArchitectureName(), "x86");
  EXPECT_EQ(IsArm64Machine(), std::strcmp(u.machine, "aarch64") == 0);
  EXPECT_TRUE(IsVistaOrLater());
  OSVERSIONINFOEXA v{};
  ASSERT_TRUE(GetOSVersionInfo(&v));
  EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_LINUX);
  unsigned major = 0, minor = 0;
  // A release such as "6.1.0-13" gives 6 and 1; the rest is ignored.
  std::sscanf(u.release, "%u.%u", &major, &minor);
  EXPECT_EQ(v.dwMajorVersion, major);
  EXPECT_EQ(v.dwMinorVersion, minor);
}

using SysInfoRegistry = HostTest;

TEST_F(SysInfoRegistry, DescriptionAndHotFixes) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  CString name, version, build, type, sp, hotFixes, shortName, language;
  DWORD processors = 0;
  // Without the hot-fix key: -3, and everything else is there.
  EXPECT_EQ(GetOSInfo(name, version, build, type, sp, hotFixes, shortName, language, processors), -3);
  EXPECT_STREQ(build, u.release);
  EXPECT_STREQ(type, u.machine);
  EXPECT_EQ(processors, static_cast<DWORD>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_STREQ(shortName, GetOSShortName());
  CString text = GetOSInfoText();
  std::string t = text.GetString();
  EXPECT_NE(t.find("Build: " + std::string(u.release) + "\n"), std::string::npos) << t;
  EXPECT_NE(t.find("Type: " + std::string(u.machine) + " (" + std::to_string(processors) + " Logical Processor(s))\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("Short Name: " + std::string(shortName.GetString()) + "\n"), std::string::npos);
  // Sections without data are left out of the text altogether instead of being printed empty.
  EXPECT_EQ(t.find("HOTFIXES"), std::string::npos);
  EXPECT_EQ(t.find("InternetExplorer"), std::string::npos);

  const char* kHotFix = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\HotFix";
  // Hot fixes are the names of subkeys, and writing a value creates the subkey.
  // "ServicePackUninstall" and the bare "Serv" must be skipped, leaving "KB100;Q200;".
  for (const char* k : {"KB100", "ServicePackUninstall", "Serv", "Q200"})
    SetDword(HKEY_LOCAL_MACHINE, (std::string(kHotFix) + "\\" + k).c_str(), "x", 1);
  SetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Internet Explorer", "Version", "9.11");
  SetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Internet Explorer", "svcVersion", "11.0");
  EXPECT_EQ(GetOSInfo(name, version, build, type, sp, hotFixes, shortName, language, processors), 0);
  EXPECT_STREQ(hotFixes, "KB100;Q200;");
  t = GetOSInfoText().GetString();
  // The text is built anew on each call, so the values written since the first call now appear.
  EXPECT_NE(t.find("HOTFIXES: KB100;Q200;\n"), std::string::npos) << t;
  EXPECT_NE(t.find("InternetExplorer version: 9.11\nInternetExplorer svcVersion: 11.0\n"), std::string::npos) << t;
}

TEST(SysInfo, HostNameInUtf8) {
  char host[256] = {};
  // One byte is held back, so the zeroed buffer stays terminated even if the name is cut.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  DWORD len = static_cast<DWORD>(std::strlen(host));
  BYTE small[1];
  // The size goes in as the room available. On failure it comes back as the length needed, without
  // a terminator, so one byte is too little for a host name of two or more.
  DWORD size = sizeof small;
  EXPECT_FALSE(GetUTF8HostName(small, &size));
  EXPECT_EQ(size, len);
  BYTE big[512];
  size = sizeof big;
  ASSERT_TRUE(GetUTF8HostName(big, &size));
  // The returned size does not count a terminator, so the string is built from pointer and length.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(big), size), host);
}

}  // namespace

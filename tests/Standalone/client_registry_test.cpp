// The client's registry settings, the log-level writer and the wide registry functions.
#include <gtest/gtest.h>

#include <string>

#include "client_env.h"
#include "client_registry.h"
#include "m_exception.h"

namespace {

// The tests use this path under both HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE, so the root alone
// decides whether a user's or a machine's setting is written.
constexpr const char* kKey = "SOFTWARE\\Halbrook\\RemoteAccess";

class ClientSettings : public ClientEnvTest {};

struct IntervalCase {
  // Wider than a DWORD so that -1 can mean "not set" while 0xFFFFFFFF stays usable as a stored
  // value.
  long long user;     // -1: not set
  long long machine;  // -1: not set
  DWORD interval;
  bool enabled;
};

class SessionChecks : public ClientEnvTest, public ::testing::WithParamInterface<IntervalCase> {};

TEST_P(SessionChecks, IntervalIsRaisedToTheLeastAndZeroTurnsThemOff) {
  const IntervalCase& c = GetParam();
  // A negative entry writes nothing, which keeps a missing value distinct from a stored 0: the
  // first falls through to the machine's value or the default, the second turns the checks off.
  if (c.user >= 0) SetDword(HKEY_CURRENT_USER, kKey, "SessionChecksInterval", static_cast<DWORD>(c.user));
  if (c.machine >= 0) SetDword(HKEY_LOCAL_MACHINE, kKey, "SessionChecksInterval", static_cast<DWORD>(c.machine));
  EXPECT_EQ(GetSessionChecksInterval(), c.interval);
  EXPECT_EQ(IsSessionChecksEnabled(), c.enabled);
}

// With neither value set the interval is 10000. Nonzero values below 5000 are raised to it, so 1
// and 4999 both give 5000. 0xFFFFFFFF also gives 5000 and must not come back as a huge interval.
INSTANTIATE_TEST_SUITE_P(Table, SessionChecks,
                         ::testing::Values(IntervalCase{-1, -1, 10000, true}, IntervalCase{0, -1, 0, false},
                                           IntervalCase{1, -1, 5000, true}, IntervalCase{4999, -1, 5000, true},
                                           IntervalCase{5000, -1, 5000, true},
                                           IntervalCase{0xFFFFFFFFll, -1, 5000, true},
                                           IntervalCase{-1, 20000, 20000, true},
                                           // The user's value hides the machine's, also when it is 0.
                                           IntervalCase{0, 7000, 0, false}, IntervalCase{6000, 0, 6000, true}));

TEST_F(ClientSettings, AValueLongerThanFourBytesCountsAsMissing) {
  unsigned char eight[8] = {0};
  // Eight bytes do not fit a DWORD. Were the first four taken as the number, the user's value
  // would read as 0 and switch the checks off; the machine's 8000 has to win instead.
  SetValue(HKEY_CURRENT_USER, kKey, "SessionChecksInterval", REG_BINARY, eight, sizeof eight);
  SetDword(HKEY_LOCAL_MACHINE, kKey, "SessionChecksInterval", 8000);
  EXPECT_EQ(GetSessionChecksInterval(), 8000u);
  SetValue(HKEY_CURRENT_USER, kKey, "DisableCaptivePortalDetection", REG_BINARY, eight, sizeof eight);
  EXPECT_TRUE(IsCaptivePortalDetectionEnabled());
  // The check before this one would also pass if the oversized user value were read as 0. Only a
  // machine value of 1 taking effect shows that the user's value is skipped.
  SetDword(HKEY_LOCAL_MACHINE, kKey, "DisableCaptivePortalDetection", 1);
  EXPECT_FALSE(IsCaptivePortalDetectionEnabled());
}

TEST_F(ClientSettings, ProbeAddressIsJoinedAsItIs) {
  EXPECT_STREQ(GetActiveWebProbeURL(), "http://" Q9_ACTIVE_WEB_PROBE_HOST "/product/avail.txt");
  EXPECT_STREQ(GetActiveWebProbeContent(), "avail\n");
  SetText(HKEY_LOCAL_MACHINE, kKey, "ActiveWebProbeHost", "");
  SetText(HKEY_LOCAL_MACHINE, kKey, "ActiveWebProbePath", "");
  SetText(HKEY_LOCAL_MACHINE, kKey, "ActiveWebProbeContent", "");
  EXPECT_STREQ(GetActiveWebProbeHost(), Q9_ACTIVE_WEB_PROBE_HOST);
  EXPECT_STREQ(GetActiveWebProbeURL(), "http://" Q9_ACTIVE_WEB_PROBE_HOST "/");
  EXPECT_STREQ(GetActiveWebProbeContent(), "");
  SetText(HKEY_LOCAL_MACHINE, kKey, "ActiveWebProbeHost", "probe.corp");
  SetText(HKEY_LOCAL_MACHINE, kKey, "ActiveWebProbePath", "/a/b.txt");
  SetText(HKEY_CURRENT_USER, kKey, "ActiveWebProbeHost", "user.only");  // a machine setting
  // The join puts its own slash between host and path, so a path that starts with one yields two.
  EXPECT_STREQ(GetActiveWebProbeURL(), "http://probe.corp//a/b.txt");
  EXPECT_STREQ(GetProductName(), "Zorvane Vardle Client");
}

TEST_F(ClientSettings, LogLevelIsWrittenForInstallerMachineAndUser) {
  ULogSettings::setLogLevel(63, 0);
  EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\Component Installer", "LogLevel"), 63);
  EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess\\Logging", "LogLevel"), 63);
  EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, "SOFTWARE\\Halbrook\\RemoteAccess\\Logging", "LogLevel"), 63);
  EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, "SOFTWARE\\Halbrook\\Tarnwick", "DebugLevel"), 2);
  // A second call must overwrite the first, and the derived DebugLevel must come down with it: 63
  // gave 2, 31 gives 1.
  ULogSettings::setLogLevel(31, 0);
  EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, "SOFTWARE\\Halbrook\\RemoteAccess\\Logging", "LogLevel"), 31);
  EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, "SOFTWARE\\Halbrook\\Tarnwick", "DebugLevel"), 1);
}

TEST_F(ClientSettings, WritersReportAFailureWithMinusOneAndWarnings) {
  // A key name the store refuses (a control character) makes every writer fail.
  EXPECT_EQ(AddRegistryDWORDValueW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\bad\x01name", u"LogLevel", 1, 0), -1);
  // The same root appears in decimal here and in hex in the next two messages: 2147483650 is
  // 0x80000002, HKEY_LOCAL_MACHINE. The expected texts stop before the control character, so its
  // printed form does not matter.
  EXPECT_TRUE(Logged("openKeyForWriteW(2147483650, SOFTWARE\\bad"));
  EXPECT_TRUE(Logged("Failed to open registry key (RegOpenKeyExW() key: 0x80000002, subkey: SOFTWARE\\bad"));
  EXPECT_TRUE(Logged("Failed to open key for writing (key: 0x80000002, subkey: SOFTWARE\\bad"));
  EXPECT_EQ(AddRegistryStringValueW(HKEY_CURRENT_USER, u"bad\x02key", u"v", u"text"), -1);
  // The refused level sits in the middle, after an acceptable one; the whole call must still
  // report failure.
  EXPECT_EQ(AddRegistryKeyW(HKEY_CURRENT_USER, u"ok\\bad\x03level\\c"), -1);
  EXPECT_EQ(AddRegistryKeyW(HKEY_CURRENT_USER, std::u16string(520, u'k').c_str()), -1);
}

TEST_F(ClientSettings, WideFunctionsCreateLevelsWriteAndReadValues) {
  HKEY top = nullptr;
  // Creating the top level first makes the next call pass through an existing key before it adds
  // the two missing ones.
  ASSERT_EQ(RegCreateKeyA(HKEY_CURRENT_USER, "Top", &top), ERROR_SUCCESS);
  RegCloseKey(top);
  EXPECT_EQ(AddRegistryKeyW(HKEY_CURRENT_USER, u"Top\\Middle\\Bottom"), 0);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Top\\Middle\\Bottom", 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(AddRegistryStringValueW(HKEY_CURRENT_USER, u"Top\\Middle", u"Name", u"B\u00fccher"), 0);
  char text[32] = {};
  // RegGetValueA reads the buffer's capacity from this variable and then stores the value's size
  // in it, so it must be set before the call.
  DWORD size = sizeof text;
  ASSERT_EQ(RegGetValueA(HKEY_CURRENT_USER, "Top\\Middle", "Name", RRF_RT_REG_SZ, nullptr, text, &size), ERROR_SUCCESS);
  // U+00FC is the bytes C3 BC in UTF-8. The literal is split because a hex escape would otherwise
  // take in the following "c" as another digit.
  EXPECT_STREQ(text, "B\xc3\xbc" "cher");
  EXPECT_EQ(AddRegistryDWORDValueW(HKEY_CURRENT_USER, u"Top", u"Count", 77, KEY_WOW64_64KEY), 0);
  EXPECT_EQ(GetRegistryAsDWORDW(HKEY_CURRENT_USER, u"Top", u"Count", 5), 77u);
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(ClientSettings, ReadingAValueThatIsNoDwordGivesTheDefault) {
  // The text takes 23 bytes with its terminator, too many for a four-byte read, hence error 234
  // (ERROR_MORE_DATA) below.
  SetText(HKEY_CURRENT_USER, "Top", "Text", "longer than four bytes");
  EXPECT_EQ(GetRegistryAsDWORDW(HKEY_CURRENT_USER, u"Top", u"Text", 5), 5u);
  EXPECT_TRUE(Logged("error reading value=\"Text\" from key=\"Top\" error=234 (0xea)"));
  EXPECT_EQ(GetRegistryAsDWORDW(HKEY_CURRENT_USER, u"Missing", u"Text", 6), 6u);
  EXPECT_TRUE(Logged("error opening key \"Missing\" error=2"));
  // The warnings collected above must go first, or the final check for an empty log would fail.
  log_.lines.clear();
  log_.SetLevelQuietly(1);  // warnings need a level above 1
  EXPECT_EQ(GetRegistryAsDWORDW(HKEY_CURRENT_USER, u"Missing", u"Text", 6), 6u);
  EXPECT_TRUE(log_.lines.empty());
}

}  // namespace

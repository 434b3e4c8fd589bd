// The relay's three tuning values, set with q9reg in a private settings store.
#include <vector>

#include "RelaySettings.h"
#include "reg_fixture.h"

namespace {

// One value to store before the getters are read. The strings go into the command line as they
// are, so data with blanks must bring its own quotes, as the binary row does.
struct Setting {
  const char* hive;  // HKCU or HKLM
  const char* name;
  const char* type;  // as q9reg takes it
  const char* data;
};

struct SettingsCase {
  const char* what;
  std::vector<Setting> settings;
  std::uint32_t ttl;
  std::int32_t udp, tcp;
};

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.what; }

// RegistryTest is already a googletest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DnsRelaySettings : public RegistryTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(DnsRelaySettings, ReadWithDefaultsBoundsAndHives) {
  // All values are stored before the first read, so a row can fill both hives and show which one
  // wins.
  for (const Setting& s : GetParam().settings) {
    std::string out;
    ASSERT_EQ(Run(Q9reg() + " set " + s.hive + " 'SOFTWARE\\Halbrook\\RemoteAccess' " + s.name + " " + s.type + " " +
                      s.data,
                  &out),
              0)
        << out;
  }
  EXPECT_EQ(GetDnsAnswersTTLSeconds(), GetParam().ttl);
  EXPECT_EQ(GetDnsServiceRequestTimeout(), GetParam().udp);
  EXPECT_EQ(GetDnsServiceTcpRequestTimeout(), GetParam().tcp);
}

// A timeout of 20 is raised to 50, and so is 0xFFFFFFFF, which counts as negative and not as a
// huge wait. The bytes 88 13 00 00 are little-endian 0x1388, that is 5000. A qword is too long and
// is ignored even though its value would fit, so the default of 1000 stays. The timeouts look at
// the user's hive first, the TTL at the machine's alone.
INSTANTIATE_TEST_SUITE_P(
    Rows, DnsRelaySettings,
    ::testing::Values(
        SettingsCase{"nothing set", {}, 0, 1000, 3000},
        SettingsCase{"below the least", {{"HKLM", "DnsServiceRequestTimeout", "dword", "20"}}, 0, 50, 3000},
        SettingsCase{"top bit set", {{"HKLM", "DnsServiceRequestTimeout", "dword", "0xFFFFFFFF"}}, 0, 50, 3000},
        SettingsCase{"user before machine",
                     {{"HKCU", "DnsServiceTcpRequestTimeout", "dword", "5000"},
                      {"HKLM", "DnsServiceTcpRequestTimeout", "dword", "7000"}},
                     0, 1000, 5000},
        SettingsCase{"machine when the user has none", {{"HKLM", "DnsServiceTcpRequestTimeout", "dword", "7000"}}, 0,
                     1000, 7000},
        SettingsCase{"TTL from the machine only", {{"HKCU", "DnsAnswersTTLSeconds", "dword", "900"}}, 0, 1000, 3000},
        SettingsCase{"TTL", {{"HKLM", "DnsAnswersTTLSeconds", "dword", "900"}}, 900, 1000, 3000},
        SettingsCase{"four bytes of REG_BINARY", {{"HKCU", "DnsServiceRequestTimeout", "binary", "'88 13 00 00'"}}, 0,
                     5000, 3000},
        SettingsCase{"longer than four bytes", {{"HKCU", "DnsServiceRequestTimeout", "qword", "5000"}}, 0, 1000,
                     3000}),
    [](const auto& info) { return std::to_string(info.index); });

// All reads happen in one process, so a getter that kept its first answer would fail here.
// Deleting the value must bring back the default, not the last number seen.
TEST_F(RegistryTest, DnsRelaySettingsChangeTakesEffectAtTheNextRead) {
  EXPECT_EQ(GetDnsServiceRequestTimeout(), 1000);
  ASSERT_EQ(Run(Q9reg() + " set HKLM 'SOFTWARE\\Halbrook\\RemoteAccess' DnsServiceRequestTimeout dword 250"), 0);
  EXPECT_EQ(GetDnsServiceRequestTimeout(), 250);
  ASSERT_EQ(Run(Q9reg() + " delete HKLM 'SOFTWARE\\Halbrook\\RemoteAccess' DnsServiceRequestTimeout"), 0);
  EXPECT_EQ(GetDnsServiceRequestTimeout(), 1000);
}

}  // namespace

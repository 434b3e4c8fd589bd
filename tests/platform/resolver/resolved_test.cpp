// The resolver layer's systemd-resolved backend against the stand-in of
// resolved on a private D-Bus bus: the search list is the default route's
// link's search domains, each link's name servers its own.
#include <gtest/gtest.h>

#include "network/network.h"
#include "reg_fixture.h"
#include "resolver/resolver.h"
#include "systemd_standin.h"
#include "temp_dir.h"

namespace {

using namespace q9resolver;

class Resolved : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    if (!q9test::SystemdStandIn::Available()) GTEST_SKIP() << "needs dbus-daemon and python3-dbus";
    // Link 2 starts with two servers and two domains. The flag beside a domain marks it as routing
    // only: corp.example is a search domain, route.example is not. Link 3 is known but empty, and
    // link 4 of the source below is left out here on purpose.
    ASSERT_TRUE(standIn_.Start(dir_.path(), R"({"systemd-resolved.service": "active"})", {},
                               R"({"2": {"dns": ["10.0.0.53", "fd00::53"],
                                         "domains": [["corp.example", false], ["route.example", true]]},
                                   "3": {}})"));
    SetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "DnsClientSettings", "resolved");
    auto source = q9net::FixtureSource::FromJson(
        R"({"links": [{"index": 2, "name": "eth0", "addresses": [{"address": "10.0.0.5"}]},
                      {"index": 3, "name": "tun0", "type": "none"},
                      {"index": 4, "name": "wlan0"}],
            "defaultRoute": 2})",
        nullptr);
    ASSERT_TRUE(source);
    q9net::SetSystemSource(source);
  }
  void TearDown() override {
    q9net::SetSystemSource(nullptr);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    RegistryTest::TearDown();
  }

  // Turns a UTF-16 value into plain text that shows its terminators: each zero unit becomes "|",
  // so "corp.example" with its null reads "corp.example|". A failure becomes its code in angle
  // brackets, such as "<2>" for ERROR_FILE_NOT_FOUND. Only the low byte of a unit is kept, which
  // is enough for the ASCII used here.
  static std::string Query(Key* key, const char16_t* name) {
    BYTE data[1024];
    DWORD size = sizeof data, type = 0;
    LSTATUS r = key->QueryValue(name, &type, data, &size);
    if (r != ERROR_SUCCESS) return "<" + std::to_string(r) + ">";
    std::string s;
    for (DWORD i = 0; i + 1 < size; i += 2) s += data[i] ? static_cast<char>(data[i]) : '|';
    return s;
  }
  static LSTATUS Set(Key* key, const char16_t* name, const std::u16string& text) {
    return key->SetValue(name, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * 2));
  }

  q9test::TempDir dir_;
  // Declared after dir_, so it is destroyed first, while the directory it was started with still
  // exists.
  q9test::SystemdStandIn standIn_;
};

TEST_F(Resolved, SearchListIsTheDefaultLinksSearchDomains) {
  EXPECT_EQ(ActiveBackend(), Backend::kResolved);
  std::unique_ptr<Key> key;
  ASSERT_EQ(OpenParametersKey(KEY_READ | KEY_SET_VALUE, &key), 0);
  EXPECT_EQ(Query(key.get(), u"SearchList"), "corp.example|");
  ASSERT_EQ(Set(key.get(), u"SearchList", u"tun.example,corp.example"), 0);
  // Writing the search list replaces only the search domains. route.example was not in the written
  // text, yet it must be sent again with its flag, since the call sets the link's whole domain
  // list.
  EXPECT_EQ(standIn_.Calls("SetLinkDomains 2 tun.example:0,corp.example:0,route.example:1"), 1);
  EXPECT_EQ(Query(key.get(), u"SearchList"), "tun.example,corp.example|");
  // "Domain" and the backups are the registry's.
  EXPECT_EQ(Query(key.get(), u"Domain"), "<2>");
  ASSERT_EQ(Set(key.get(), u"SearchList_Q9_BACKUP_VALUE", u"corp.example"), 0);
  EXPECT_NE(HiveText("HKEY_LOCAL_MACHINE").find("SearchList_Q9_BACKUP_VALUE"), std::string::npos);
  ASSERT_EQ(Set(key.get(), u"SearchList", u""), 0);
  // An empty list reads as a missing value, not as an empty string, though route.example may still
  // be on the link.
  EXPECT_EQ(Query(key.get(), u"SearchList"), "<2>");
}

TEST_F(Resolved, EachLinksNameServersAreItsOwn) {
  std::unique_ptr<Key> interfaces, eth0, tun0, wlan0;
  ASSERT_EQ(OpenInterfacesKey(KEY_READ, &interfaces), 0);
  ASSERT_EQ(interfaces->OpenSubKey(u"eth0", KEY_READ | KEY_SET_VALUE, &eth0), 0);
  ASSERT_EQ(interfaces->OpenSubKey(u"tun0", KEY_READ | KEY_SET_VALUE, &tun0), 0);
  ASSERT_EQ(interfaces->OpenSubKey(u"wlan0", KEY_READ | KEY_SET_VALUE, &wlan0), 0);
  EXPECT_EQ(Query(eth0.get(), u"NameServer"), "10.0.0.53,fd00::53|");
  EXPECT_EQ(Query(tun0.get(), u"NameServer"), "<2>");
  ASSERT_EQ(Set(tun0.get(), u"NameServer", u"10.9.9.9"), 0);
  EXPECT_EQ(standIn_.Calls("SetLinkDNS 3 10.9.9.9"), 1);
  EXPECT_EQ(Query(tun0.get(), u"NameServer"), "10.9.9.9|");
  // A host name is not an address, so it is refused.
  EXPECT_EQ(Set(tun0.get(), u"NameServer", u"resolver.example"), ERROR_INVALID_DATA);
  // A link resolved does not know.
  EXPECT_EQ(Query(wlan0.get(), u"NameServer"), "<1168>");
}

TEST_F(Resolved, UnsetSettingFollowsTheResolverFile) {
  SetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "DnsClientSettings", "");
  SetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "ResolverConfigFile", dir_ / "resolv.conf");
  // SetUp had selected resolved, so this also shows that the choice follows the current setting.
  // The test writes no file at the configured path; only the choice is checked.
  EXPECT_EQ(ActiveBackend(), Backend::kResolverFile);
}

}  // namespace

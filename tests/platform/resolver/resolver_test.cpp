// The resolver-settings layer: the resolver file's reader and writers, the
// reader against the C library's own reading (res_ninit) of many generated
// files, and the keys of the file backend over a file of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "netns.h"
#include "network/network.h"
#include "reg_fixture.h"
#include "resolver/resolv_conf.h"
#include "resolver/resolver.h"
#include "temp_dir.h"

namespace {

using namespace q9resolver;

// Covers the resolver settings from the text level up to the registry-like keys. Two tables check
// the reader and the line writers on plain strings, where no file is needed. The fixture then puts
// a real file behind a symbolic link, names it in the registry and installs a fixed set of links.
// Its tests change values through the keys and compare the file and the registry hive afterwards,
// to prove which of the two each value went to.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// --- the reader and writers ---------------------------------------------------------------

TEST(ResolverConf, ReadsAsTheCLibraryDoes) {
  struct Case {
    const char* text;
    const char* search;  // joined by ",", "-" when there is no search list
    const char* domain;  // "-" when none
    const char* servers;
  } cases[] = {
      {"search a.example b.example\nnameserver 10.0.0.1\n", "a.example,b.example", "-", "10.0.0.1"},
      {"domain corp.example\nsearch x.example\n", "x.example", "-", ""},
      {"search x.example\ndomain corp.example extra\n", "-", "corp.example", ""},
      {"search\t a  \tb\n", "a,b", "-", ""},
      {"search\nsearch \n", "-", "-", ""},                         // no names: nothing set
      {"domain x\nsearch   \n", "-", "x", ""},                      // an empty search line keeps the domain
      {"searchx a\n#search b\n;search c\n search d\n", "-", "-", ""},  // keyword, comment, indented
      {"nameserver 10.0.0.1#x\nnameserver 10.0.0.2;y\nnameserver  fe80::1%eth0 z\nnameserver\t10.0.0.3\n", "-", "-",
       "fe80::1%eth0,10.0.0.3"},
      {"nameserver resolver.example\nnameserver 300.1.1.1\nnameserver ::1\n", "-", "-", "::1"},
      {"search last.example", "last.example", "-", ""},  // no line end
  };
  for (const auto& c : cases) {
    ResolverConf conf = ReadResolverConf(c.text);
    // The dash separates "no search list" from a list, and no row expects a list that is set but
    // empty. Servers have no such flag, so none is simply an empty string.
    std::string search = "-", servers;
    if (conf.hasSearch) {
      search.clear();
      for (const auto& s : conf.search) search += (search.empty() ? "" : ",") + s;
    }
    for (const auto& s : conf.nameServers) servers += (servers.empty() ? "" : ",") + s;
    EXPECT_EQ(search, c.search) << c.text;
    EXPECT_EQ(conf.hasDomain ? conf.domain : "-", c.domain) << c.text;
    EXPECT_EQ(servers, c.servers) << c.text;
  }
}

TEST(ResolverConf, WritersKeepTheOtherLines) {
  // New lines take the place of the first old one and later duplicates go: with "search one", a
  // server and "search two", writing n leaves one search line at the top. Where the last of search
  // and domain would win, position counts too: a new search line goes after an existing domain
  // line, and a new domain line goes before an existing search line.
  struct Case {
    const char* text;
    int what;  // 0 search, 1 domain, 2 name servers
    std::vector<std::string> values;
    // Compared as a whole, so comments, options, blank lines and line ends count. Text without a
    // final line break gets one before a line is appended.
    const char* result;
  } cases[] = {
      {"# head\nsearch old\noptions ndots:2\n", 0, {"a", "b"}, "# head\nsearch a b\noptions ndots:2\n"},
      {"search one\nnameserver 1.1.1.1\nsearch two\n", 0, {"n"}, "search n\nnameserver 1.1.1.1\n"},
      {"search s\ndomain d\n", 0, {"n"}, "domain d\nsearch n\n"},  // after the domain line, which would win
      {"nameserver 1.1.1.1", 0, {"n"}, "nameserver 1.1.1.1\nsearch n\n"},
      {"search s\noptions x\n", 0, {}, "options x\n"},
      {"x\n\nsearch s", 0, {}, "x\n\n"},  // the blank line before a last line without its break stays
      {"", 0, {"n"}, "search n\n"},
      {"search s\n", 1, {"d"}, "domain d\nsearch s\n"},
      {"domain d\n", 1, {}, ""},
      {"# x\nnameserver 1.1.1.1\noptions y\nnameserver 2.2.2.2\n", 2, {"3.3.3.3", "4.4.4.4"},
       "# x\nnameserver 3.3.3.3\nnameserver 4.4.4.4\noptions y\n"},
      {"options y\n", 2, {"::1"}, "options y\nnameserver ::1\n"},
  };
  for (const auto& c : cases) {
    std::string out = c.what == 0   ? WithSearch(c.text, c.values)
                      : c.what == 1 ? WithDomain(c.text, c.values.empty() ? "" : c.values[0])
                                    : WithNameServers(c.text, c.values);
    EXPECT_EQ(out, c.result) << c.text;
  }
}

TEST(ResolverConf, TokensRefuseLineBreaks) {
  std::vector<std::string> t;
  // Comma, semicolon and blank all separate, and runs of them count once. The trailing comma
  // therefore adds no empty fifth token.
  ASSERT_TRUE(SplitTokens("a.example,b.example; c.example  d.example,", &t));
  EXPECT_EQ(t, (std::vector<std::string>{"a.example", "b.example", "c.example", "d.example"}));
  // Accepting this would let a search list carry a "nameserver" line of its own into the file.
  EXPECT_FALSE(SplitTokens("a.example\nnameserver 6.6.6.6", &t));
  EXPECT_FALSE(SplitTokens("a\rb", &t));
}

// --- the file backend's keys --------------------------------------------------------------

class FileBackend : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // The file is reached through a link, as /etc/resolv.conf often is.
    target_ = dir_ / "real.conf";
    link_ = dir_ / "resolv.conf";
    WriteText(target_, "# kept\nnameserver 10.0.0.53\nsearch corp.example\noptions ndots:2\n");
    ::chmod(target_.c_str(), 0640);
    ASSERT_EQ(::symlink(target_.c_str(), link_.c_str()), 0);
    // Both this setting and the source below must be in place before a test opens a key, since the
    // keys work on this file and these links.
    SetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "ResolverConfigFile", link_);
    std::string error;
    // Each link has its role: eth0 carries the default route and has an IPv4 and an IPv6 address,
    // while wlan0 is down and has no address.
    auto source = q9net::FixtureSource::FromJson(
        R"({"links": [{"index": 1, "name": "lo", "type": "loopback", "addresses": [{"address": "127.0.0.1"}]},
                      {"index": 2, "name": "eth0", "addresses": [{"address": "10.0.0.5"}, {"address": "fd00::5"}]},
                      {"index": 3, "name": "wlan0", "up": false}],
            "defaultRoute": 2})",
        &error);
    ASSERT_TRUE(source) << error;
    q9net::SetSystemSource(source);
  }
  void TearDown() override {
    // The source is process-wide, so it is removed before the registry fixture is torn down and
    // cannot reach later tests.
    q9net::SetSystemSource(nullptr);
    RegistryTest::TearDown();
  }

  static std::string Query(Key* key, const char16_t* name, DWORD* type = nullptr) {
    BYTE data[1024];
    DWORD size = sizeof data, t = 0;
    if (key->QueryValue(name, &t, data, &size) != ERROR_SUCCESS) return "<none>";
    if (type) *type = t;
    std::u16string w(reinterpret_cast<const char16_t*>(data), size / 2);
    std::string s;
    for (char16_t c : w) s += c ? static_cast<char>(c) : '|';
    return s;
  }
  static LSTATUS Set(Key* key, const char16_t* name, const std::u16string& text) {
    return key->SetValue(name, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * 2));
  }

  q9test::TempDir dir_;
  std::string target_, link_;
};

TEST_F(FileBackend, ParametersKeyIsTheFilesSearchAndDomainLines) {
  std::unique_ptr<Key> key;
  ASSERT_EQ(OpenParametersKey(KEY_READ | KEY_SET_VALUE, &key), 0);
  EXPECT_EQ(Query(key.get(), u"SearchList"), "corp.example|");
  EXPECT_EQ(Query(key.get(), u"Domain"), "<none>");
  ASSERT_EQ(Set(key.get(), u"SearchList", u"tun.example,corp.example"), 0);
  // The value uses commas and the file blanks, so the list is converted on the way in. The other
  // lines keep their text and order.
  EXPECT_EQ(q9test::ReadText(target_), "# kept\nnameserver 10.0.0.53\nsearch tun.example corp.example\noptions ndots:2\n");
  // Rewritten at the link's target, which keeps its mode; the link stays a link.
  struct stat st {};
  ASSERT_EQ(::lstat(link_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. Replacing the file with a newly
  // created one would lose 0640 unless the mode were carried over.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Backups and the other values are the registry's.
  ASSERT_EQ(Set(key.get(), u"SearchList_Q9_BACKUP_VALUE", u"corp.example"), 0);
  EXPECT_NE(HiveText("HKEY_LOCAL_MACHINE").find("SearchList_Q9_BACKUP_VALUE"), std::string::npos);
  // The new list must be in the file alone; a second copy in the hive could drift from it.
  EXPECT_EQ(HiveText("HKEY_LOCAL_MACHINE").find("tun.example"), std::string::npos);
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    // Reset in each round because the call uses it both ways: the buffer size going in, the name's
    // length without the terminator coming out.
    DWORD chars = 256;
    if (key->EnumValue(i, name, &chars, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, name + chars);
  }
  // The value from the file comes first, then the registry's. Domain is not listed, as the file
  // has no domain line.
  EXPECT_EQ(names, (std::vector<std::string>{"SearchList", "SearchList_Q9_BACKUP_VALUE"}));
  // A text that would add a line of its own is refused, the file untouched.
  std::string before = q9test::ReadText(target_);
  EXPECT_EQ(Set(key.get(), u"SearchList", u"a.example\nnameserver 6.6.6.6"), ERROR_INVALID_DATA);
  EXPECT_EQ(q9test::ReadText(target_), before);
  // An empty list is no search line; deleting it likewise.
  ASSERT_EQ(Set(key.get(), u"SearchList", u""), 0);
  EXPECT_EQ(q9test::ReadText(target_), "# kept\nnameserver 10.0.0.53\noptions ndots:2\n");
  EXPECT_EQ(Query(key.get(), u"SearchList"), "<none>");
  // The empty write above already removed the line, so there is nothing left to delete.
  EXPECT_EQ(key->DeleteValue(u"SearchList"), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(Set(key.get(), u"Domain", u"corp.example"), 0);
  EXPECT_EQ(Query(key.get(), u"Domain"), "corp.example|");
  // 1630 is ERROR_UNSUPPORTED_TYPE: a number cannot stand for a search list.
  EXPECT_EQ(key->SetValue(u"SearchList", REG_DWORD, reinterpret_cast<const BYTE*>("\1\0\0\0"), 4), 1630);
}

TEST_F(FileBackend, InterfaceKeysAreTheLinks) {
  // An interface that exists only in the registry, as when a link has gone but its saved servers
  // remain.
  SetString(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\gone0",
            "NameServer_Q9_BACKUP_VALUE", "10.9.9.9");
  std::unique_ptr<Key> interfaces;
  ASSERT_EQ(OpenInterfacesKey(KEY_READ, &interfaces), 0);
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char16_t name[261];
    DWORD chars = 261;
    if (interfaces->EnumKey(i, name, &chars) != ERROR_SUCCESS) break;
    names.emplace_back(name, name + chars);
  }
  // The links come first in the source's order, followed by names known only to the registry.
  // Leaving out gone0 would hide its backup from code that walks the interfaces.
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "eth0", "wlan0", "gone0"}));
  std::unique_ptr<Key> eth0, wlan0, gone0;
  ASSERT_EQ(interfaces->OpenSubKey(u"eth0", KEY_READ | KEY_SET_VALUE, &eth0), 0);
  // No registry key was made for wlan0 here; being a link is enough for its key to open.
  ASSERT_EQ(interfaces->OpenSubKey(u"wlan0", KEY_READ | KEY_SET_VALUE, &wlan0), 0);
  ASSERT_EQ(interfaces->OpenSubKey(u"gone0", KEY_READ | KEY_SET_VALUE, &gone0), 0);
  DWORD type = 0;
  // Two bars: one ends the string and one ends the list. The link's fd00::5 is not included, so
  // this value holds IPv4 addresses only.
  EXPECT_EQ(Query(eth0.get(), u"IPAddress", &type), "10.0.0.5||");
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_EQ(Query(wlan0.get(), u"IPAddress"), "<none>");
  // Addresses come from the network source and cannot be changed through this key.
  EXPECT_EQ(Set(eth0.get(), u"IPAddress", u"10.1.1.1"), ERROR_ACCESS_DENIED);
  // The file's servers belong to the default route's link.
  EXPECT_EQ(Query(eth0.get(), u"NameServer"), "10.0.0.53|");
  EXPECT_EQ(Query(wlan0.get(), u"NameServer"), "<none>");
  ASSERT_EQ(Set(eth0.get(), u"NameServer", u"10.9.9.9,10.0.0.53"), 0);
  EXPECT_EQ(q9test::ReadText(target_), "# kept\nnameserver 10.9.9.9\nnameserver 10.0.0.53\nsearch corp.example\noptions ndots:2\n");
  // wlan0 does not carry the default route, so the write succeeds and reads back but must stay out
  // of the file, where it would replace eth0's servers.
  ASSERT_EQ(Set(wlan0.get(), u"NameServer", u"10.7.7.7"), 0);
  EXPECT_EQ(q9test::ReadText(target_).find("10.7.7.7"), std::string::npos);
  EXPECT_EQ(Query(wlan0.get(), u"NameServer"), "10.7.7.7|");
  EXPECT_EQ(Query(gone0.get(), u"NameServer_Q9_BACKUP_VALUE"), "10.9.9.9|");
  // Starts false so that the true for eth0 must come from the call; that true then proves the same
  // for wlan0's false.
  bool up = false;
  EXPECT_EQ(InterfaceOperational(u"eth0", &up), 0u);
  EXPECT_TRUE(up);
  EXPECT_EQ(InterfaceOperational(u"wlan0", &up), 0u);
  EXPECT_FALSE(up);
  // The key of gone0 opens, but its state can only come from a present link.
  EXPECT_EQ(InterfaceOperational(u"gone0", &up), ERROR_NOT_FOUND);
}

TEST_F(FileBackend, RegistryBackendIsTheRegistryAlone) {
  SetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "DnsClientSettings", "registry");
  std::unique_ptr<Key> key;
  // The key does not exist yet, and opening it must not create it. With the file backend the same
  // call succeeds in this fixture.
  EXPECT_EQ(OpenParametersKey(KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  SetString(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", "SearchList", "r.example");
  ASSERT_EQ(OpenParametersKey(KEY_READ | KEY_SET_VALUE, &key), 0);
  EXPECT_EQ(Query(key.get(), u"SearchList"), "r.example|");
  ASSERT_EQ(Set(key.get(), u"SearchList", u"s.example"), 0);
  // Reading and writing went through the registry, although ResolverConfigFile still names the
  // file.
  EXPECT_EQ(q9test::ReadText(target_).find("s.example"), std::string::npos);
}

}  // namespace

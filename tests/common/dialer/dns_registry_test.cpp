// UDNSRegistry and the recovery on the registry alone (the resolver layer's
// "registry" backend) in a private settings store, with a scripted service
// manager; interfaces are operational as each case says.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "DNSRegistry.h"
#include "capture_log.h"
#include "netns.h"
#include "probe_run.h"
#include "reg_fixture.h"
#include "service_table.h"
#include "systemd_standin.h"
#include "network/network.h"

namespace {

// Runs patches, restores and the recovery of DNS values against keys the cases seed themselves,
// then compares the registry with the expected text. Put writes starting values below the
// parameters key, and Get reads one back as type number and content, so a changed type shows as
// well as a changed text. The fixture chooses the backend setting and installs the service table
// before an object is made. That table counts control 6 sent to Dnscache, which is how a case
// tells whether the DNS client was notified. Two suites walk tables of rows; single tests cover
// logging, nested patches, the mutex and name servers.
constexpr const char* kParams = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr const char* kInterfaces = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

// The scripted object: interfaces are operational unless named here.
class TestRegistry : public UDNSRegistry {
 public:
  // Holds subkey names under Interfaces, such as u"if2", matched exactly; left empty, it makes
  // every interface count as operational.
  std::set<std::u16string> down;
  bool IsInterfaceOperational(const char16_t* name) override { return !down.count(name); }
};

struct Val {
  const char* key;  // under the parameters key: "" for itself, "Interfaces\\NAME"
  const char* name;
  DWORD type;
  // A value with zero bytes needs an explicit length, as std::string("\1\0\0\0", 4) for the
  // little-endian DWORD 1; built from the bare literal it would end at the first zero.
  std::string data;  // text (terminator added for REG_SZ / REG_MULTI_SZ) or raw bytes
};

class DnsRegistry : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // Written before a case makes its TestRegistry; the case for resolved overwrites this setting
    // in its own body.
    SetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "DnsClientSettings", "registry");
    HKEY k;
    // Creating the deeper key also creates Parameters above it, so a row without any values, like
    // "a missing list is made", still finds both keys.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kInterfaces, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), 0);
    RegCloseKey(k);
    table = std::make_shared<q9test::ServiceTable>();
    // Dnscache has to be present for a flush to reach it; FlushDnsReportsWhatTheServiceManagerSays
    // removes it to get error 1060.
    table->Add("Dnscache", {});
    q9scm::SetBackend(table);
  }
  void TearDown() override {
    // The backend is set through a free function and not held by the fixture, so it is taken out
    // here, or it would stay installed after this test ends.
    q9scm::SetBackend(nullptr);
    RegistryTest::TearDown();
  }

  // The empty key gives the parameters key without a trailing backslash; "Interfaces\\if1" is
  // joined with one.
  static std::string Path(const char* key) { return *key ? std::string(kParams) + "\\" + key : std::string(kParams); }

  // The assertions return from Put alone: a failed write marks the test as failed, but its body
  // runs on.
  static void Put(const Val& v) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, Path(v.key).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), 0);
    std::string bytes = v.data;
    if (v.type == REG_SZ || v.type == REG_MULTI_SZ) bytes += '\0';
    if (v.type == REG_MULTI_SZ) bytes += '\0';
    ASSERT_EQ(RegSetValueExA(k, v.name, 0, v.type, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size())),
              0);
    RegCloseKey(k);
  }

  // "TYPE:text" of a value ("<none>" when absent); text up to the terminator, bytes as numbers otherwise.
  static std::string Get(const char* key, const char* name) {
    // A value that does not fit into these 2048 bytes makes the read fail and so looks like an
    // absent one.
    BYTE data[2048];
    DWORD size = sizeof data, type = 0;
    // RRF_NOEXPAND keeps a REG_EXPAND_SZ as stored. RegGetValueA also supplies a missing
    // terminator to a string, which lets the text below be read as a C string.
    if (RegGetValueA(HKEY_LOCAL_MACHINE, Path(key).c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &type, data, &size) != 0)
      return "<none>";
    std::string out = std::to_string(type) + ":";
    if (type == REG_SZ || type == REG_EXPAND_SZ) return out + reinterpret_cast<const char*>(data);
    // Bytes come out as unsigned decimals: the DWORD 1 reads "4:1,0,0,0", and a binary value of no
    // bytes reads "3:".
    for (DWORD i = 0; i < size; ++i) out += (i ? "," : "") + std::to_string(data[i]);
    return out;
  }

  std::shared_ptr<q9test::ServiceTable> table;
};

// --- the search list -------------------------------------------------------------

struct SuffixCase {
  const char* what;
  std::vector<Val> values;
  const char16_t* suffixes;
  // Passed on as the last argument: TRUE also inserts the suffixes derived from the Domain values
  // of the parameters key and of the interfaces.
  BOOL fromNics;
  std::set<std::u16string> down;
  const char* list;    // "TYPE:text" after the patch
  const char* backup;  // of "SearchList" after the patch
  DWORD result;
  // Kept apart from result because a call can succeed without patching: with the suffix already in
  // front it returns 1 and IsPatched stays false.
  bool patched;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's description in place of
// the struct's raw bytes.
void PrintTo(const SuffixCase& c, std::ostream* os) { *os << c.what; }

class SearchList : public DnsRegistry, public ::testing::WithParamInterface<SuffixCase> {};

TEST_P(SearchList, PatchThenRestore) {
  const SuffixCase& c = GetParam();
  for (const auto& v : c.values) Put(v);
  // Read after the row's values are in place; it is the expected final list just for a row that
  // patches nothing.
  std::string before = Get("", "SearchList");
  {
    // The inner scope ends the object before the last checks, so they also show that its
    // destructor leaves an explicitly restored list alone.
    TestRegistry r;
    r.down = c.down;
    // The third argument picks the direction: TRUE inserts the suffixes, FALSE restores and needs
    // no text.
    EXPECT_EQ(r.InsertDNSSuffix(nullptr, c.suffixes, TRUE, c.fromNics), c.result);
    EXPECT_EQ(Get("", "SearchList"), c.list);
    EXPECT_EQ(Get("", "SearchList_Q9_BACKUP_VALUE"), c.backup);
    EXPECT_EQ(r.IsPatched(), c.patched);
    // This holds for the unpatched row too, since a restore with nothing patched counts as
    // success.
    EXPECT_EQ(r.InsertDNSSuffix(nullptr, nullptr, FALSE, FALSE), 1u);
  }
  // Restored from the backup (an absent list or one of another type comes back as the empty text), backup gone.
  EXPECT_EQ(Get("", "SearchList"), c.patched ? std::string(c.backup) : before);
  EXPECT_EQ(Get("", "SearchList_Q9_BACKUP_VALUE"), "<none>");
}

const Val kIf1Addr{"Interfaces\\if1", "IPAddress", REG_MULTI_SZ, "10.0.0.5"};
const Val kIf2Addr{"Interfaces\\if2", "IPAddress", REG_MULTI_SZ, "10.0.1.5"};

// The order of the derived suffixes is part of what the rows fix. In the first, the caller's two
// tokens lead, then the primary domain p, then d2 before d1, so the later interface comes first.
// With devolution on, a.b.corp.com adds b.corp.com and corp.com after the interface's d1 and stops
// at two labels. A token already in the list is moved, not doubled: a.com,vpn.com,b.com becomes
// vpn.com,a.com,b.com.
INSTANTIATE_TEST_SUITE_P(
    Table, SearchList,
    ::testing::Values(
        SuffixCase{"derived suffixes behind the tunnel's",
                   {{"", "SearchList", REG_SZ, ""}, {"", "Domain", REG_SZ, "p"}, kIf1Addr, kIf2Addr,
                    {"Interfaces\\if1", "Domain", REG_SZ, "d1"}, {"Interfaces\\if2", "DhcpDomain", REG_SZ, "d2"}},
                   u"tun.example int.example", TRUE, {}, "1:tun.example,int.example,p,d2,d1", "1:", 1, true},
        SuffixCase{"a token further on moves to the front",
                   {{"", "SearchList", REG_SZ, "a.com,vpn.com,b.com"}}, u"vpn.com", TRUE, {},
                   "1:vpn.com,a.com,b.com", "1:a.com,vpn.com,b.com", 1, true},
        SuffixCase{"semicolons and double blanks split alike",
                   {{"", "SearchList", REG_SZ, "z.com"}}, u"x.example;  y.example,", FALSE, {},
                   "1:x.example,y.example,z.com", "1:z.com", 1, true},
        SuffixCase{"devolution: the parent domains, primary first",
                   {{"", "SearchList", REG_SZ, ""}, {"", "Domain", REG_SZ, "a.b.corp.com"},
                    {"", "UseDomainNameDevolution", REG_DWORD, std::string("\1\0\0\0", 4)}, kIf1Addr,
                    {"Interfaces\\if1", "Domain", REG_SZ, "d1"}},
                   u"tun", TRUE, {}, "1:tun,a.b.corp.com,d1,b.corp.com,corp.com", "1:", 1, true},
        SuffixCase{"NV Domain with only its terminator hides Domain",
                   {{"", "NV Domain", REG_SZ, ""}, {"", "Domain", REG_SZ, "corp.com"}}, u"tun", TRUE, {}, "1:tun",
                   "1:", 1, true},
        SuffixCase{"interfaces without address or down are skipped",
                   {{"Interfaces\\if1", "IPAddress", REG_MULTI_SZ, "0.0.0.0"}, {"Interfaces\\if1", "Domain", REG_SZ, "d1"},
                    kIf2Addr, {"Interfaces\\if2", "Domain", REG_SZ, "d2"},
                    {"Interfaces\\if3", "DhcpIPAddress", REG_MULTI_SZ, "10.0.2.5"},
                    {"Interfaces\\if3", "DhcpDomain", REG_SZ, "d3"}},
                   u"tun", TRUE, {u"if2"}, "1:tun,d3", "1:", 1, true},
        SuffixCase{"a list of the wrong type becomes the inserted tokens",
                   {{"", "SearchList", REG_MULTI_SZ, "old"}}, u"tun", FALSE, {}, "1:tun", "1:", 1, true},
        SuffixCase{"a missing list is made", {}, u"tun.example", FALSE, {}, "1:tun.example", "1:", 1, true},
        SuffixCase{"already in front: nothing written, no backup, success",
                   {{"", "SearchList", REG_SZ, "corp.com,a.com"}}, u"corp.com", TRUE, {}, "1:corp.com,a.com",
                   "<none>", 1, false},
        SuffixCase{"an empty text inserts only the system's suffixes",
                   {{"", "Domain", REG_SZ, "p.example"}}, u"", TRUE, {}, "1:p.example", "1:", 1, true}));

// The two empty calls differ in result: a patch without text returns 0, a restore without a patch
// returns 1. Neither notifies the DNS client.
TEST_F(DnsRegistry, PatchWithoutTextAndRestoreWithoutPatch) {
  CaptureLog log;
  TestRegistry r;
  EXPECT_EQ(r.InsertDNSSuffix(nullptr, nullptr, TRUE, TRUE), 0u);
  EXPECT_EQ(r.InsertDNSSuffix(nullptr, nullptr, FALSE, TRUE), 1u);
  bool warned = false, said = false;
  for (const auto& l : log.lines) {
    warned = warned || l.find("called with empty string. Nothing to do") != std::string::npos;
    said = said || l.find("called to restore but not patched. Nothing to do.") != std::string::npos;
  }
  EXPECT_TRUE(warned && said);
  EXPECT_EQ(table->Count("control Dnscache 6"), 0);
}

// Two objects patch the same list. The second finds a backup in place and must keep it, or the
// original orig.com would be lost behind a.example,orig.com.
TEST_F(DnsRegistry, SecondPatchKeepsTheFirstBackupAndRestoresFlushOnce) {
  Put({"", "SearchList", REG_SZ, "orig.com"});
  TestRegistry first, second;
  EXPECT_EQ(first.InsertDNSSuffix(nullptr, u"a.example", TRUE, FALSE), 1u);
  EXPECT_EQ(second.InsertDNSSuffix(nullptr, u"b.example", TRUE, FALSE), 1u);
  EXPECT_EQ(Get("", "SearchList"), "1:b.example,a.example,orig.com");
  EXPECT_EQ(Get("", "SearchList_Q9_BACKUP_VALUE"), "1:orig.com");
  // InsertedSuffixes is UTF-16; copying it unit by unit into a narrow string works because the
  // text is ASCII.
  EXPECT_EQ(std::string(first.InsertedSuffixes().begin(), first.InsertedSuffixes().end()), "a.example");
  EXPECT_EQ(table->Count("control Dnscache 6"), 2);
  // Restoring through the first object writes back the shared backup, so the second one's
  // b.example goes as well.
  EXPECT_EQ(first.InsertDNSSuffix(nullptr, nullptr, FALSE, FALSE), 1u);
  EXPECT_EQ(Get("", "SearchList"), "1:orig.com");
  // One notification for each of the two patches and one for the restore make 3.
  EXPECT_EQ(table->Count("control Dnscache 6"), 3);
}

TEST_F(DnsRegistry, RestoreWithoutBackupWarnsAndDoesNotFlush) {
  Put({"", "SearchList", REG_SZ, "orig.com"});
  TestRegistry r;
  ASSERT_EQ(r.InsertDNSSuffix(nullptr, u"a.example", TRUE, FALSE), 1u);
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, KEY_ALL_ACCESS, &k), 0);
  // Takes the backup away behind the object's back, while the object still counts itself as
  // patched.
  RegDeleteValueA(k, "SearchList_Q9_BACKUP_VALUE");
  RegCloseKey(k);
  // Counted before the restore, because the patch above has already notified once.
  int flushes = table->Count("control Dnscache 6");
  CaptureLog log;
  EXPECT_EQ(r.InsertDNSSuffix(nullptr, nullptr, FALSE, FALSE), 0u);
  // The failed restore still ends the patched state, although the list keeps the inserted suffix.
  EXPECT_FALSE(r.IsPatched());
  EXPECT_EQ(table->Count("control Dnscache 6"), flushes);
  bool warned = false;
  // The searched text has to match the logged message letter for letter, its odd spelling
  // included.
  for (const auto& l : log.lines)
    warned = warned || l.find("DNSRegistry::InsertDNSSuffixWin2k, Backup redistry keys is missing. SearchList was not "
                              "restored.") != std::string::npos;
  EXPECT_TRUE(warned);
}

// With the three flags FALSE the call takes a token out. Whole tokens are compared, so b leaves ab
// alone in "ab,b,c". The comma behind the token goes with it, which is why removing the last one
// of "a,b" leaves "a,". A token that is not in the list changes nothing and still returns TRUE.
TEST_F(DnsRegistry, RemovingTokens) {
  struct Case {
    const char* before;
    const char16_t* token;
    const char* after;
  } cases[] = {{"a,b", u"b", "1:a,"}, {"a,b", u"a", "1:b"}, {"ab,b,c", u"b", "1:ab,c"}, {"a,b", u"c", "1:a,b"}};
  for (const auto& c : cases) {
    Put({"", "SearchList", REG_SZ, c.before});
    TestRegistry r;
    std::unique_ptr<q9resolver::Key> key;
    // The key comes from the object's own resolver and needs KEY_SET_VALUE, as the removal writes
    // the list back.
    ASSERT_EQ(r.OpenParametersKey(KEY_READ | KEY_SET_VALUE, &key), 0);
    EXPECT_TRUE(r.PatchRegValue(key.get(), u"SearchList", c.token, FALSE, FALSE, FALSE));
    EXPECT_EQ(Get("", "SearchList"), c.after) << c.before;
  }
}

// The interface's settings choose the value and its separator: if1 has a static NameServer,
// extended with a comma, while if2 has EnableDHCP 1 and gets its DhcpNameServer extended with a
// blank. The second argument is an address whose interface is passed over, here if3 with
// 192.0.2.1.
TEST_F(DnsRegistry, NameServersOfActiveInterfaces) {
  for (const Val& v : std::vector<Val>{
           kIf1Addr, {"Interfaces\\if1", "NameServer", REG_SZ, "10.0.0.1"},
           kIf2Addr, {"Interfaces\\if2", "EnableDHCP", REG_DWORD, std::string("\1\0\0\0", 4)},
           {"Interfaces\\if2", "DhcpNameServer", REG_SZ, "1.1.1.1 2.2.2.2"},
           {"Interfaces\\if3", "IPAddress", REG_MULTI_SZ, "192.0.2.1"},
           {"Interfaces\\if3", "NameServer", REG_SZ, "10.3.3.3"}})
    Put(v);
  {
    // The scope is there for its end: no restore is called, so the checks after it see the
    // destructor's work.
    TestRegistry r;
    EXPECT_EQ(r.InsertDNSWin2k(u"10.9.9.9", u"192.0.2.1", TRUE), 1u);
    EXPECT_EQ(Get("Interfaces\\if1", "NameServer"), "1:10.9.9.9,10.0.0.1");
    EXPECT_EQ(Get("Interfaces\\if1", "NameServer_Q9_BACKUP_VALUE"), "1:10.0.0.1");
    EXPECT_EQ(Get("Interfaces\\if2", "DhcpNameServer"), "1:10.9.9.9 1.1.1.1 2.2.2.2");
    EXPECT_EQ(Get("Interfaces\\if3", "NameServer"), "1:10.3.3.3");  // the excluded address's interface
    // Patching again keeps the backup from before the first patch.
    EXPECT_EQ(r.InsertDNSWin2k(u"10.9.9.9", u"192.0.2.1", TRUE), 0u);
    EXPECT_EQ(Get("Interfaces\\if1", "NameServer_Q9_BACKUP_VALUE"), "1:10.0.0.1");
  }
  // The destructor restored both.
  EXPECT_EQ(Get("Interfaces\\if1", "NameServer"), "1:10.0.0.1");
  EXPECT_EQ(Get("Interfaces\\if2", "DhcpNameServer"), "1:1.1.1.1 2.2.2.2");
  EXPECT_EQ(Get("Interfaces\\if1", "NameServer_Q9_BACKUP_VALUE"), "<none>");
}

TEST_F(DnsRegistry, BackupFollowsServersTakenOffTheFront) {
  TestRegistry r;
  std::u16string current = u"10.9.9.9,10.0.0.1,10.0.0.2";
  EXPECT_TRUE(r.NeedToUpdateBackupValue(u"10.0.0.1", u"10.9.9.9", current, FALSE));
  EXPECT_EQ(std::string(current.begin(), current.end()), "10.0.0.1,10.0.0.2");
  std::u16string same = u"10.0.0.1";
  EXPECT_FALSE(r.NeedToUpdateBackupValue(u" 10.0.0.1 ", u"10.9.9.9", same, FALSE));
  CaptureLog log;
  std::u16string empty;
  // An empty current text is refused with a log line instead of being taken as a new backup.
  EXPECT_FALSE(r.NeedToUpdateBackupValue(u"a", u"b", empty, FALSE));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("Empty arguments"), std::string::npos);
}

TEST_F(DnsRegistry, CorruptedSearchListIsResetOnlyForAWrongType) {
  Put({"", "SearchList", REG_MULTI_SZ, "a"});
  CaptureLog log;
  FixCorruptedSearchList();
  // The old text "a" is not converted: the value becomes an empty REG_SZ.
  EXPECT_EQ(Get("", "SearchList"), "1:");
  bool warned = false;
  for (const auto& l : log.lines)
    warned = warned || l.find("is corrupted (type is REG_MULTI_SZ while REG_SZ is exepected)") != std::string::npos;
  EXPECT_TRUE(warned);
  // A text without its terminator is only reported.
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParams, 0, KEY_ALL_ACCESS, &k), 0);
  // The length 3 leaves the terminator out. The store holds two bytes per character, hence the 6
  // bytes found and the (3 + 1) * 2 = 8 expected in the message below.
  ASSERT_EQ(RegSetValueExA(k, "SearchList", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 3), 0);
  RegCloseKey(k);
  // Drops the lines of the first part, so the next search sees just what follows.
  log.lines.clear();
  FixCorruptedSearchList();
  EXPECT_EQ(Get("", "SearchList"), "1:abc");
  bool termination = false;
  for (const auto& l : log.lines)
    termination = termination || l.find("is not null-terminated (size in registry (bytes): 6, exepected (bytes): 8, "
                                         "string length(characters): 3, character size: 2)") != std::string::npos;
  EXPECT_FALSE(termination);  // the repair itself logs nothing for a REG_SZ
  log.lines.clear();
  LogSearchListValues();
  for (const auto& l : log.lines)
    termination = termination || l.find("is not null-terminated (size in registry (bytes): 6, exepected (bytes): 8, "
                                         "string length(characters): 3, character size: 2)") != std::string::npos;
  EXPECT_TRUE(termination);
}

// A separate process holds the mutex because a Win32 mutex can be taken again by the thread that
// owns it; held here, it would not block the patch.
TEST_F(DnsRegistry, HeldPatchMutexRefusesThePatch) {
  Put({"", "SearchList", REG_SZ, "orig.com"});
  q9test::Program holder({q9test::ToolPath("q9probe"), "mutex", kDnsPatchMutexName, "11000"});
  // Held: taken (0), or taken over from a holder that died holding it (128),
  // as the holder of an earlier run does when it is stopped.
  ASSERT_TRUE(q9test::WaitUntil([&] { return holder.Output() == "0\n" || holder.Output() == "128\n"; }, 10000))
      << holder.Output();
  CaptureLog log;
  TestRegistry r;
  EXPECT_EQ(r.InsertDNSSuffix(nullptr, u"tun.example", TRUE, FALSE), 0u);
  EXPECT_EQ(Get("", "SearchList"), "1:orig.com");
  EXPECT_EQ(Get("", "SearchList_Q9_BACKUP_VALUE"), "<none>");
  bool refused = false;
  // 258 is WAIT_TIMEOUT: the patch gives up after waiting and leaves list, backup and DNS client
  // untouched.
  for (const auto& l : log.lines)
    refused = refused || l.find("UDNSRegistry::PatchRegValue, WaitForSingleObject failed (error 258/") != std::string::npos;
  EXPECT_TRUE(refused);
  EXPECT_EQ(table->Count("control Dnscache 6"), 0);
}

TEST_F(DnsRegistry, PatchAndRestoreThroughResolved) {
  if (!q9test::SystemdStandIn::Available()) GTEST_SKIP() << "needs dbus-daemon and python3-dbus";
  q9test::TempDir dir;
  q9test::SystemdStandIn resolved;
  ASSERT_TRUE(resolved.Start(dir.path(), "{}", {}, R"({"2": {"domains": [["corp.example", false]]}})"));
  // Replaces the fixture's "registry" before the object is made.
  SetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "DnsClientSettings", "resolved");
  // The default route names link 2, the link that was given corp.example above, and so the patch
  // is expected there.
  q9net::SetSystemSource(q9net::FixtureSource::FromJson(
      R"({"links": [{"index": 2, "name": "eth0", "addresses": [{"address": "10.0.0.5"}]}], "defaultRoute": 2})",
      nullptr));
  {
    TestRegistry r;
    EXPECT_EQ(r.InsertDNSSuffix(nullptr, u"tun.example", TRUE, FALSE), 1u);
    // The new domain goes in front of the link's own; the 0 after each name is the boolean that
    // was false in the starting data.
    EXPECT_EQ(resolved.Calls("SetLinkDomains 2 tun.example:0,corp.example:0"), 1);
    // The original domains are backed up in the registry with this backend too.
    EXPECT_EQ(Get("", "SearchList_Q9_BACKUP_VALUE"), "1:corp.example");
    EXPECT_EQ(r.InsertDNSSuffix(nullptr, nullptr, FALSE, FALSE), 1u);
    EXPECT_EQ(resolved.Calls("SetLinkDomains 2 corp.example:0"), 1);
    EXPECT_EQ(Get("", "SearchList_Q9_BACKUP_VALUE"), "<none>");
  }
  // The source is set for the whole process and would otherwise serve later tests.
  q9net::SetSystemSource(nullptr);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// --- the recovery --------------------------------------------------------------------

struct RecoveryCase {
  const char* what;
  std::vector<Val> values;
  // Both the expected return value and the sign that one notification is due.
  bool restored;
  struct Where {
    const char* key;
    const char* name;
  };
  std::vector<std::pair<Where, const char*>> after;  // key and name, and "TYPE:text" expected
};

void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.what; }

class Recovery : public DnsRegistry, public ::testing::WithParamInterface<RecoveryCase> {};

// No UDNSRegistry object takes part, so the recovery works from the stored backups alone. It
// notifies once per run, not per value: the row with three backups also expects a count of 1.
TEST_P(Recovery, PutsBackEveryBackup) {
  const RecoveryCase& c = GetParam();
  for (const auto& v : c.values) Put(v);
  EXPECT_EQ(RestoreDNSRegistryBackups(), c.restored);
  for (const auto& [v, want] : c.after) EXPECT_EQ(Get(v.key, v.name), want) << v.key << "\\" << v.name;
  EXPECT_EQ(table->Count("control Dnscache 6"), c.restored ? 1 : 0);
}

// Builds 12 bytes of fill with the counter in bytes 4 to 7, lowest byte first: Settings(9, 'c') is
// four c, then 9,0,0,0, then four c.
std::string Settings(std::uint32_t counter, char fill) {
  std::string s(12, fill);
  for (int i = 0; i < 4; ++i) s[4 + i] = static_cast<char>(counter >> (8 * i));
  return s;
}

// A backup brings its type along, so the REG_SZ "now" ends as an empty binary, and A is created
// though it had no current value. DefaultConnectionSettings is the exception to a plain copy: the
// backup's bytes (98 is 'b') return, but its counter 3 is replaced by the current 9 plus one.
INSTANTIATE_TEST_SUITE_P(
    Table, Recovery,
    ::testing::Values(
        RecoveryCase{"the search list",
                     {{"", "SearchList", REG_SZ, "vpn.example,corp.example"},
                      {"", "SearchList_Q9_BACKUP_VALUE", REG_SZ, "corp.example"}},
                     true,
                     {{{"", "SearchList"}, "1:corp.example"}, {{"", "SearchList_Q9_BACKUP_VALUE"}, "<none>"}}},
        RecoveryCase{"two backups of one key, and one of an interface",
                     {{"", "A_Q9_BACKUP_VALUE", REG_SZ, "a0"}, {"", "B", REG_SZ, "b1"},
                      {"", "B_Q9_BACKUP_VALUE", REG_SZ, "b0"}, {"Interfaces\\if1", "NameServer", REG_SZ, "9,1"},
                      {"Interfaces\\if1", "NameServer_Q9_BACKUP_VALUE", REG_SZ, "1"}},
                     true,
                     {{{"", "A"}, "1:a0"}, {{"", "B"}, "1:b0"}, {{"", "A_Q9_BACKUP_VALUE"}, "<none>"},
                      {{"", "B_Q9_BACKUP_VALUE"}, "<none>"}, {{"Interfaces\\if1", "NameServer"}, "1:1"}}},
        RecoveryCase{"nothing to restore", {{"", "SearchList", REG_SZ, "x"}}, false, {{{"", "SearchList"}, "1:x"}}},
        RecoveryCase{"DefaultConnectionSettings counts on from the current value",
                     {{"", "DefaultConnectionSettings", REG_BINARY, Settings(9, 'c')},
                      {"", "DefaultConnectionSettings_Q9_BACKUP_VALUE", REG_BINARY, Settings(3, 'b')}},
                     true,
                     {{{"", "DefaultConnectionSettings"}, "3:98,98,98,98,10,0,0,0,98,98,98,98"}}},
        RecoveryCase{"a zero-byte backup",
                     {{"", "Z", REG_SZ, "now"}, {"", "Z_Q9_BACKUP_VALUE", REG_BINARY, ""}},
                     true,
                     {{{"", "Z"}, "3:"}, {{"", "Z_Q9_BACKUP_VALUE"}, "<none>"}}}));

// An unknown type is shown in hexadecimal, 20 as 0x14.
TEST(RegTypeName, KnownAndUnknown) {
  EXPECT_STREQ(SGetRegTypeName(7).GetString(), "REG_MULTI_SZ");
  EXPECT_STREQ(SGetRegTypeName(11).GetString(), "REG_QWORD");
  EXPECT_STREQ(SGetRegTypeName(20).GetString(), "REG_UNKNOWN(0x14)");
}

TEST_F(DnsRegistry, FlushDnsReportsWhatTheServiceManagerSays) {
  struct Case {
    DWORD connectError;
    bool dnscache;
    // Suppresses the success line; the row with quiet set expects no output at all.
    bool quiet;
    const char* line;  // a part of the one line logged, "" for none
  } cases[] = {
      {2, true, false, "Failed to connect to service manager (error: 2"},
      {0, false, false, "Failed to open 'DNS Client' service (error: 1060"},
      {0, true, false, "'DNS Client' service notified on configuration change. (state, exit code), SERVICE_RUNNING, 0"},
      {0, true, true, ""},
  };
  for (const auto& c : cases) {
    // The table outlives the rows, so both its error and its service are set anew for each;
    // otherwise the removal in the second row would carry over.
    table->connectError = c.connectError;
    if (!c.dnscache) table->Remove("Dnscache");
    else table->Add("Dnscache", {});
    CaptureLog log;
    FlushDNS(c.quiet);
    std::string all;
    for (const auto& l : log.lines) all += l;
    if (*c.line) {
      EXPECT_NE(all.find(c.line), std::string::npos) << all;
    } else {
      EXPECT_TRUE(all.empty()) << all;
    }
  }
}

}  // namespace

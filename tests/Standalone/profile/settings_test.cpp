// Settings from the profile files: keyword semantics, the lock rule, locked
// mode and the connection mode, server entries with and without history,
// protected values, the dynamic profile's merge, and finding the files.
#include <sys/stat.h>

#include <climits>
#include <cstring>

#include "m_crypted.h"
#include "profile_fixture.h"

namespace {

namespace fs = std::filesystem;

// Copies the text up to the first null character, so that EXPECT_EQ compares and prints contents
// as std::string.
std::string Str(const CString& s) { return std::string(s.GetString()); }

// Each case writes a user's profile with one element, or none for the default, starts a profile
// object and compares one member. The rows set a missing or empty element apart from an unreadable
// one: RECONNECTIONS absent or empty gives the default 5, " 7x" gives 7, and "none" gives 0
// instead of the default.
TEST_F(ProfileTest, KeywordSemantics) {
  // One per-user element at a time; the member it sets, as a number.
  const struct {
    const char* body;
    // Exactly one of the two member pointers is set in a row. The loop tests intMember first and
    // reads through boolMember when it is null, so a row with neither would dereference a null
    // member pointer.
    int CStandaloneProfile::*intMember;
    bool CStandaloneProfile::*boolMember;
    // Bool members are compared as 0 or 1, which lets one column serve both kinds of member.
    int expected;
  } cases[] = {
      {"", nullptr, &CStandaloneProfile::m_bBigIcons, 0},
      {"<UI><TOOLBARS><TOOLBAR><ICON_SIZE>SMALL</ICON_SIZE></TOOLBAR></TOOLBARS></UI>", nullptr, &CStandaloneProfile::m_bBigIcons, 0},
      {"<UI><TOOLBARS><TOOLBAR><ICON_SIZE>small</ICON_SIZE></TOOLBAR></TOOLBARS></UI>", nullptr, &CStandaloneProfile::m_bBigIcons, 1},
      {"<UI><TOOLBARS><TOOLBAR><ICON_SIZE>BIG</ICON_SIZE></TOOLBAR></TOOLBARS></UI>", nullptr, &CStandaloneProfile::m_bBigIcons, 1},
      {"<UI><TOOLBARS><TOOLBAR><ICON_SIZE/></TOOLBAR></TOOLBARS></UI>", nullptr, &CStandaloneProfile::m_bBigIcons, 0},
      {"", &CStandaloneProfile::m_iUpdateMode, nullptr, UPDATE_INSTALL},
      {"<SESSION><UPDATE><MODE>yes</MODE></UPDATE></SESSION>", &CStandaloneProfile::m_iUpdateMode, nullptr, UPDATE_INSTALL},
      {"<SESSION><UPDATE><MODE>no</MODE></UPDATE></SESSION>", &CStandaloneProfile::m_iUpdateMode, nullptr, UPDATE_NEVER},
      {"<SESSION><UPDATE><MODE>Prompt</MODE></UPDATE></SESSION>", &CStandaloneProfile::m_iUpdateMode, nullptr, UPDATE_PROMPT},
      {"<SESSION><UPDATE><MODE>later</MODE></UPDATE></SESSION>", &CStandaloneProfile::m_iUpdateMode, nullptr, UPDATE_PROMPT},
      {"<SESSION><UPDATE><MODE></MODE></UPDATE></SESSION>", &CStandaloneProfile::m_iUpdateMode, nullptr, UPDATE_INSTALL},
      {"", &CStandaloneProfile::m_iReconnections, nullptr, 5},
      {"<SESSION><RECONNECTIONS> 7x</RECONNECTIONS></SESSION>", &CStandaloneProfile::m_iReconnections, nullptr, 7},
      {"<SESSION><RECONNECTIONS>-3</RECONNECTIONS></SESSION>", &CStandaloneProfile::m_iReconnections, nullptr, -3},
      {"<SESSION><RECONNECTIONS>none</RECONNECTIONS></SESSION>", &CStandaloneProfile::m_iReconnections, nullptr, 0},
      {"<SESSION><RECONNECTIONS/></SESSION>", &CStandaloneProfile::m_iReconnections, nullptr, 5},
      {"", nullptr, &CStandaloneProfile::m_bToaster, 0},
      {"<UI><FORMS><MAIN_WINDOW><TOASTER>yEs</TOASTER></MAIN_WINDOW></FORMS></UI>", nullptr, &CStandaloneProfile::m_bToaster, 1},
      {"<UI><FORMS><MAIN_WINDOW><TOASTER>Y</TOASTER></MAIN_WINDOW></FORMS></UI>", nullptr, &CStandaloneProfile::m_bToaster, 0},
      {"<SESSION><SAVEONEXIT>YES</SAVEONEXIT></SESSION>", nullptr, &CStandaloneProfile::m_bKeepHistory, 1},
      {"<SESSION><SAVEONEXIT/></SESSION>", nullptr, &CStandaloneProfile::m_bKeepHistory, 0},
      // Simple mode: tool tips and bars off, webtop logon on, whatever the file says.
      {"<UI><FORMS><MAIN_WINDOW><TOOLTIPS>YES</TOOLTIPS></MAIN_WINDOW></FORMS></UI>", nullptr, &CStandaloneProfile::m_bToolTips, 0},
      {"<UI><TOOLBARS><TOOLBAR><VISIBLE>YES</VISIBLE></TOOLBAR></TOOLBARS></UI>", nullptr, &CStandaloneProfile::m_bToolbarVisible, 0},
      {"<SESSION><LOGON><MODE>STANDALONE</MODE></LOGON></SESSION>", nullptr, &CStandaloneProfile::m_bWebtopLogon, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The setup file has to be written before the user's. At a normal start a newer setup profile
    // replaces the user's, and with the order reversed the case's element could be lost before it
    // is read.
    WriteSetup("");
    WriteClient(c.body);
    auto p = Start();
    int actual = c.intMember ? (*p).*c.intMember : static_cast<int>((*p).*c.boolMember);
    EXPECT_EQ(actual, c.expected);
  }
}

// SAVEPASSWORDS decides whether passwords may be kept at all. Without a policy, keeping them on
// disk follows SAVEONEXIT. A disk policy without history withdraws the permission altogether,
// while an unknown mode keeps the permission but stays off the disk.
TEST_F(ProfileTest, PasswordPolicy) {
  const struct {
    const char* session;
    bool allowed, onDisk;
    // Taken from TIMEOUT under the memory policy, where 30 stays 30. The negative value -5 comes
    // out as INT_MAX, and rows without a TIMEOUT expect 0.
    DWORD lifetime;
    // Null means the log is not examined for this row, not that it has to be empty.
    const char* warning;
  } cases[] = {
      {"", false, false, 0, nullptr},
      {"<SAVEPASSWORDS>YES</SAVEPASSWORDS><SAVEONEXIT>YES</SAVEONEXIT>", true, true, 0, nullptr},
      {"<SAVEPASSWORDS>YES</SAVEPASSWORDS>", true, false, 0, nullptr},
      {"<SAVEPASSWORDS>YES</SAVEPASSWORDS><SAVEONEXIT>YES</SAVEONEXIT><PASSWORD_POLICY><MODE>Disk</MODE></PASSWORD_POLICY>",
       true, true, 0, nullptr},
      {"<SAVEPASSWORDS>YES</SAVEPASSWORDS><SAVEONEXIT>NO</SAVEONEXIT><PASSWORD_POLICY><MODE>disk</MODE></PASSWORD_POLICY>",
       false, false, 0, "Password policy cannot be enforced if not maintaining history, disk"},
      {"<SAVEPASSWORDS>YES</SAVEPASSWORDS><SAVEONEXIT>YES</SAVEONEXIT><PASSWORD_POLICY><MODE>MEMORY</MODE>"
       "<TIMEOUT>30</TIMEOUT></PASSWORD_POLICY>",
       true, false, 30, nullptr},
      {"<SAVEPASSWORDS>YES</SAVEPASSWORDS><PASSWORD_POLICY><MODE>tape</MODE><TIMEOUT>-5</TIMEOUT></PASSWORD_POLICY>",
       true, false, INT_MAX, "Unknown Password Policy Method, tape"},
      {"<SAVEPASSWORDS>no</SAVEPASSWORDS><SAVEONEXIT>YES</SAVEONEXIT><PASSWORD_POLICY><MODE>disk</MODE></PASSWORD_POLICY>",
       false, false, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    WriteSetup("");
    WriteClient(std::string("<SESSION>") + c.session + "</SESSION>");
    // Created before Start, because the warnings are logged while the settings load, and anew for
    // each case, so that an earlier row's warning cannot satisfy a later one.
    CaptureLog log;
    auto p = Start();
    EXPECT_EQ(p->m_bSavePasswordsAllowed, c.allowed);
    EXPECT_EQ(p->m_bPasswordsOnDisk, c.onDisk);
    EXPECT_EQ(p->m_dwCredentialLifetime, c.lifetime);
    if (c.warning) {
      // Logged looks for a piece of text within single lines, so the severity with the source name
      // and the message are searched for separately.
      EXPECT_TRUE(Logged(log, std::string("2, \\StandaloneProfile.cpp")) && Logged(log, c.warning));
    }
  }
}

// Covers the lock rule from both sides: first which profile a value is read from, then what a save
// may write. A lock belongs to a section directly below PROFILE and reaches everything beneath it.
TEST_F(ProfileTest, SectionsLockedByTheAdministratorProfile) {
  // SESSION is locked and has values, UI is expressly open, and PROXY is locked but empty. The
  // lower-case "yes" shows that letter case does not matter in the attribute.
  WriteSetup(
      "<SESSION LIMITED=\"yes\"><SAVEONEXIT>NO</SAVEONEXIT><RECONNECTIONS>9</RECONNECTIONS>"
      "<UPDATE LIMITED=\"YES\"><MODE>NO</MODE></UPDATE></SESSION>"
      "<UI LIMITED=\"NO\"><FORMS><MAIN_WINDOW><TOASTER>YES</TOASTER></MAIN_WINDOW></FORMS></UI>"
      "<PROXY LIMITED=\"YES\"/>");
  // The user's values contradict the setup profile on purpose, so each expectation below shows
  // which file won. The LIMITED attributes here lock nothing, but they do reach the lock flags of
  // the open sections.
  WriteClient(
      "<SESSION><SAVEONEXIT>YES</SAVEONEXIT><UPDATE><MODE>PROMPT</MODE></UPDATE></SESSION>"
      "<UI LIMITED=\"YES\"><FORMS><MAIN_WINDOW><TRAY_ON_MIN>YES</TRAY_ON_MIN></MAIN_WINDOW></FORMS></UI>"
      "<SERVERS LIMITED=\"yes\"/><PROXY LIMITED=\"NO\"><PROXY_TYPE>3</PROXY_TYPE></PROXY>");
  auto p = Start();
  const struct {
    const char* path;
    bool locked;
  } paths[] = {
      {"PROFILE\\SESSION\\SAVEONEXIT", true},
      {"PROFILE\\SESSION\\UPDATE\\MODE", true},  // through SESSION; UPDATE's own attribute counts for nothing
      {"PROFILE\\SESSION", true},
      {"PROFILE\\UI\\FORMS\\MAIN_WINDOW\\TOASTER", false},
      {"PROFILE\\SERVERS\\SITEM[0]\\ADDRESS", false},  // only the administrator profile's attribute counts
      {"PROFILE", false},
  };
  for (const auto& c : paths) EXPECT_EQ(p->IsLimited(c.path), c.locked) << c.path;

  // Locked: the setup profile's value; not locked: the user's, without falling back.
  EXPECT_FALSE(p->m_bKeepHistory);
  EXPECT_EQ(p->m_iReconnections, 9);
  // The setup profile's NO beats the user's PROMPT, since UPDATE lies inside the locked SESSION.
  EXPECT_EQ(p->m_iUpdateMode, UPDATE_NEVER);
  EXPECT_FALSE(p->m_bToaster);
  EXPECT_TRUE(p->m_bMinimizeToTray);
  EXPECT_EQ(p->m_iProxyType, 0);  // PROXY is locked, and the setup profile has no value
  // The lock flags: the user's attribute when the section is not locked, else the administrator's.
  EXPECT_TRUE(p->m_bUiLimited);
  EXPECT_TRUE(p->m_bSessionLimited);
  // SERVERS is not locked by the setup profile, so the flag takes the user's "yes", although
  // IsLimited answers false for paths in that section.
  EXPECT_TRUE(p->m_bServersLimited);
  // The opposite case: PROXY is locked, so the administrator's YES counts and the user's NO is
  // passed over.
  EXPECT_TRUE(p->m_bProxyLimited);

  // Writes into a locked section are refused; the file keeps the user's values there.
  EXPECT_FALSE(p->SetIntValue("PROFILE\\SESSION\\RECONNECTIONS", 2));
  EXPECT_FALSE(p->SetProtectedValue("PROFILE\\SESSION\\X", "secret"));
  EXPECT_FALSE(p->RemoveValue("PROFILE\\SESSION\\SAVEONEXIT"));
  // One member from a locked section and one from an open section are changed in memory. The save
  // still succeeds as a whole; it leaves out the locked value and writes the other.
  p->m_bKeepHistory = false;
  p->m_bToaster = true;
  ASSERT_TRUE(p->SaveSettings(true));
  // Read back through a separate UXMLFile, because the profile object would apply the lock rule
  // and answer with the setup profile's values instead of what is on disk.
  UXMLFile saved;
  ASSERT_TRUE(saved.Load(ClientPath().c_str()));
  CString v;
  EXPECT_TRUE(saved.GetValue("PROFILE\\SESSION\\SAVEONEXIT", v));
  EXPECT_EQ(Str(v), "YES");
  EXPECT_FALSE(saved.GetValue("PROFILE\\SESSION\\RECONNECTIONS", v));
  EXPECT_TRUE(saved.GetValue("PROFILE\\UI\\FORMS\\MAIN_WINDOW\\TOASTER", v));
  EXPECT_EQ(Str(v), "YES");
}

// In these rows locked mode needs ALWAYS_CONNECTED_MODE together with traffic option 0 or 2;
// options 1 and 3 leave it off. Without always connected mode, the connection mode comes from the
// user's LAST_CONNECTION_MODE. Automatic mode survives where DNS suffixes are configured and
// otherwise becomes ALWAYS_CONNECTED.
TEST_F(ProfileTest, LockedModeAndConnectionMode) {
  const struct {
    const char* setup;
    const char* user;
    bool locked, always;
    int option;
    int mode;
  } cases[] = {
      {"<ALWAYS_CONNECTED_MODE>YES</ALWAYS_CONNECTED_MODE>", "", true, true, 0, ALWAYS_CONNECTED},
      {"<ALWAYS_CONNECTED_MODE>yes</ALWAYS_CONNECTED_MODE><DISCONNECTED_VPN_TRAFFIC_OPTION>0</DISCONNECTED_VPN_TRAFFIC_OPTION>",
       "", true, true, 0, ALWAYS_CONNECTED},
      {"<ALWAYS_CONNECTED_MODE>YES</ALWAYS_CONNECTED_MODE><DISCONNECTED_VPN_TRAFFIC_OPTION>2</DISCONNECTED_VPN_TRAFFIC_OPTION>"
       "<LOCATIONS><CORPORATE><DNSSUFFIX>corp.example</DNSSUFFIX></CORPORATE></LOCATIONS>",
       "", true, true, 2, NLA_AUTO_CONNECT},
      {"<ALWAYS_CONNECTED_MODE>YES</ALWAYS_CONNECTED_MODE><DISCONNECTED_VPN_TRAFFIC_OPTION>2</DISCONNECTED_VPN_TRAFFIC_OPTION>",
       "", true, true, 2, ALWAYS_CONNECTED},  // automatic without suffixes falls back
      {"<ALWAYS_CONNECTED_MODE>YES</ALWAYS_CONNECTED_MODE><DISCONNECTED_VPN_TRAFFIC_OPTION>1</DISCONNECTED_VPN_TRAFFIC_OPTION>",
       "<LOCATIONS><CORPORATE><DNSSUFFIX>corp.example</DNSSUFFIX></CORPORATE></LOCATIONS>", false, true, 1,
       NLA_AUTO_CONNECT},
      {"<ALWAYS_CONNECTED_MODE>YES</ALWAYS_CONNECTED_MODE><DISCONNECTED_VPN_TRAFFIC_OPTION>3</DISCONNECTED_VPN_TRAFFIC_OPTION>",
       "", false, true, 3, ALWAYS_CONNECTED},
      {"<ALWAYS_CONNECTED_MODE>NO</ALWAYS_CONNECTED_MODE><DISCONNECTED_VPN_TRAFFIC_OPTION>0</DISCONNECTED_VPN_TRAFFIC_OPTION>",
       "<STATE><LAST_CONNECTION_MODE>ALWAYS_DISCONNECTED</LAST_CONNECTION_MODE></STATE>", false, false, 0,
       ALWAYS_DISCONNECTED},
      {"", "<STATE><LAST_CONNECTION_MODE>always_disconnected</LAST_CONNECTION_MODE></STATE>", false, false, 0,
       ALWAYS_CONNECTED},  // an unknown text is automatic, which without suffixes falls back
      {"", "<STATE><LAST_CONNECTION_MODE>NLA_AUTO_CONNECT</LAST_CONNECTION_MODE></STATE>"
           "<LOCATIONS><CORPORATE><DNSSUFFIX>a.example</DNSSUFFIX><DNSSUFFIX>b.example</DNSSUFFIX></CORPORATE></LOCATIONS>",
       false, false, 0, NLA_AUTO_CONNECT},
      {"<LOCATIONS><CORPORATE><DNSSUFFIX>setup.example</DNSSUFFIX></CORPORATE></LOCATIONS>", "", false, false, 0,
       NLA_AUTO_CONNECT},  // not configured: stays automatic; the setup profile's suffixes count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setup) + " | " + c.user);
    WriteSetup(c.setup);
    WriteClient(c.user);
    auto p = Start();
    EXPECT_EQ(p->m_bLockedMode, c.locked);
    EXPECT_EQ(p->m_bAlwaysConnectedMode, c.always);
    EXPECT_EQ(p->m_iDisconnectedTrafficOption, c.option);
    EXPECT_EQ(p->m_iConnectionMode, c.mode);
    // Clears what a start may have left beside the user's profile, so that no case depends on the
    // one before. fs::remove merely returns false when there is no such file.
    fs::remove(ClientPath() + ".sig");
  }
  // Locked and always connected: configured suffixes are dropped with a warning.
  WriteSetup("<ALWAYS_CONNECTED_MODE>YES</ALWAYS_CONNECTED_MODE>"
             "<LOCATIONS><CORPORATE><DNSSUFFIX>corp.example</DNSSUFFIX></CORPORATE></LOCATIONS>");
  CaptureLog log;
  auto p = Start();
  // The setup profile gives no traffic option here, which counts as 0 as in the table's first row.
  // The mode is therefore always connected and has no use for suffixes.
  EXPECT_TRUE(p->m_dnsSuffixes.empty());
  EXPECT_TRUE(Logged(log, "DNS suffixes are configured but will be ignored for always connected client mode"));
  EXPECT_STREQ(GetConnectionModeName(7), "UNKNOWN");
  EXPECT_EQ(ParseConnectionMode("NLA_AUTO_CONNECT"), NLA_AUTO_CONNECT);
  // Mode names are matched with their letter case, unlike the YES and NO keywords, and a text that
  // does not match gives 0.
  EXPECT_EQ(ParseConnectionMode("nla_auto_connect"), 0);
}

// Both ends are included: Sitems(0, 11) makes twelve entries, from gw0.example to gw11.example.
// When to is below from, the result is empty.
std::string Sitems(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i)
    s += "<SITEM><ADDRESS>gw" + std::to_string(i) + ".example</ADDRESS><ALIAS>Gateway " + std::to_string(i) +
         "</ALIAS></SITEM>";
  return s;
}

// Lists the addresses in file order, read from the disk without a profile object, so that tests
// see what a save really wrote. Paths given to UXML here start below the root element, while those
// given to UXMLFile elsewhere begin with PROFILE.
std::vector<std::string> FileServers(const std::string& path) {
  UXML xml;
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> out;
  // An unreadable document gives an empty list, which then fails the caller's comparison.
  if (!xml.Load(ss.str().c_str())) return out;
  for (int i = 0;; ++i) {
    CString v;
    // The file holds no count, so the first missing index ends the loop. An entry with an empty
    // ADDRESS ends it too and would hide those after it.
    if (!xml.GetValue(("SERVERS\\SITEM[" + std::to_string(i) + "]\\ADDRESS").c_str(), v) || v.IsEmpty()) break;
    out.emplace_back(v.GetString());
  }
  return out;
}

// With history on, a save overwrites entries by position and does not shorten the file's list:
// positions beyond those written keep their old entries.
TEST_F(ProfileTest, ServerEntriesWithHistory) {
  WriteSetup("");
  WriteClient("<SESSION><SAVEONEXIT>YES</SAVEONEXIT></SESSION><SERVERS>" + Sitems(0, 11) + "</SERVERS>");
  auto p = Start();
  ASSERT_EQ(p->m_serverList.size(), 12u);
  EXPECT_EQ(Str(p->m_serverList.front().m_strServerInUse), "gw0.example");
  EXPECT_EQ(Str(p->m_serverList.back().m_strAlias), "Gateway 11");
  ASSERT_NE(p->m_serverList.FindServer("Gateway 3"), nullptr);
  EXPECT_EQ(p->m_serverList.FindServer("gateway 3"), nullptr);  // letter case counts
  // Three in memory, the most recent first: entries 0 to 2 are rewritten, 3 to 11 stay.
  p->m_serverList.resize(3);
  p->m_serverList.front().SetServer("new.example");
  // After the rename the memory holds new, gw1, gw2; the swap makes it gw1, new, gw2. The save
  // must put exactly that order into positions 0 to 2.
  std::swap(*p->m_serverList.begin(), *std::next(p->m_serverList.begin()));
  ASSERT_TRUE(p->SaveSettings(true));
  std::vector<std::string> expected = {"gw1.example", "new.example", "gw2.example"};
  for (int i = 3; i <= 11; ++i) expected.push_back("gw" + std::to_string(i) + ".example");
  EXPECT_EQ(FileServers(ClientPath()), expected);
  // At most ten are written.
  for (int i = 0; i < 12; ++i) {
    // These twelve follow the three already in memory, making fifteen. The ten written are gw1,
    // new, gw2 and m0 to m6, so position 9 holds m6 and positions 10 and 11 keep the file's
    // earlier entries.
    ULastInfo e;
    e.SetServer(("m" + std::to_string(i)).c_str());
    p->m_serverList.push_back(e);
  }
  ASSERT_TRUE(p->SaveSettings(true));
  std::vector<std::string> files = FileServers(ClientPath());
  ASSERT_EQ(files.size(), 12u);
  EXPECT_EQ(files[9], "m6");
  EXPECT_EQ(files[10], "gw10.example");
}

// With history off, a save does not write the list from memory. It takes the head of the list,
// looks it up in the file and moves that entry to the top, leaving the others in their order.
TEST_F(ProfileTest, ServerEntriesWithoutHistoryMoveTheServerUsedLastToTheTop) {
  WriteSetup("");
  WriteClient("<SESSION><SAVEONEXIT>NO</SAVEONEXIT></SESSION><SERVERS>" + Sitems(0, 6) + "</SERVERS>");
  auto p = Start();
  ULastInfo fifth = *std::next(p->m_serverList.begin(), 4);
  // The copy makes gw4.example appear twice in memory, yet the file must still have seven entries
  // afterwards, since the entry is moved and not added.
  p->m_serverList.push_front(fifth);
  ASSERT_TRUE(p->SaveSettings(true));
  EXPECT_EQ(FileServers(ClientPath()),
            (std::vector<std::string>{"gw4.example", "gw0.example", "gw1.example", "gw2.example", "gw3.example",
                                      "gw5.example", "gw6.example"}));
  auto again = Start();
  // The alias has travelled with the address, so the whole entry moved and not just its ADDRESS.
  EXPECT_EQ(Str(std::next(again->m_serverList.begin(), 0)->m_strAlias), "Gateway 4");
  // A head that the file does not list changes nothing.
  std::vector<std::string> before = FileServers(ClientPath());
  ULastInfo unknown;
  unknown.SetServer("elsewhere.example");
  again->m_serverList.push_front(unknown);
  ASSERT_TRUE(again->SaveSettings(true));
  EXPECT_EQ(FileServers(ClientPath()), before);
}

// Follows a password through its stages: protected in memory, protected differently in the file,
// back through a new profile object, unreadable to another user, and finally emptied when it is no
// longer to be saved.
TEST_F(ProfileTest, ServerEntryFieldsAndProtectedValuesRoundTrip) {
  WriteSetup("");
  WriteClient(
      "<SESSION><SAVEONEXIT>YES</SAVEONEXIT><SAVEPASSWORDS>YES</SAVEPASSWORDS></SESSION><SERVERS>"
      "<SITEM><ADDRESS>a.example</ADDRESS><USER>ann</USER><SAVEPASSWORDS>yes</SAVEPASSWORDS></SITEM>"
      "<SITEM><ADDRESS>b.example</ADDRESS><SSL_CERT_AUTOLOGIN>1</SSL_CERT_AUTOLOGIN><SSL_CERT_LOGIN_TO_WEBTOP>1"
      "</SSL_CERT_LOGIN_TO_WEBTOP><SAVEPASSWORDS>YES</SAVEPASSWORDS><ORIGIN>gw.example</ORIGIN></SITEM>"
      "</SERVERS>");
  auto p = Start();
  ASSERT_EQ(p->m_serverList.size(), 2u);
  const ULastInfo& b = p->m_serverList.back();
  EXPECT_EQ(b.m_iSavePasswords, 0);  // never with certificate logon
  EXPECT_EQ(b.m_iSslCertLoginToWebtop, 1);
  EXPECT_EQ(Str(b.m_strOrigin), "gw.example");

  // A password set under the disk policy reaches the file protected and comes back.
  CString password = "s3cr\xc3\xa9t";
  // EncryptString works in place, and SetCredentials is given the password in this protected form,
  // while the optional value is passed in clear. The two-byte letter checks that text outside
  // ASCII survives the round trip.
  UCryptedString::EncryptString(password);
  ASSERT_TRUE(p->SetCredentials("a.example", true, "ann", password, "otp-seed"));
  ASSERT_TRUE(p->SaveSettings(true));
  std::string file = ReadFile(ClientPath());
  EXPECT_EQ(file.find("s3cr"), std::string::npos);
  EXPECT_EQ(file.find("otp-seed"), std::string::npos);
  // A new object has to take the credentials from the file, so the values below cannot come from
  // the first object's memory.
  auto again = Start();
  CString user, pw, optional;
  int cert = 0;
  bool automatic = false;
  ASSERT_TRUE(again->GetCredentials("a.example", false, user, pw, optional, cert, automatic));
  // GetCredentials hands the password back still protected for the process, so it is decrypted in
  // place before the comparison. The optional value comes back in clear.
  UCryptedString::DecryptString(pw);
  EXPECT_EQ(Str(user), "ann");
  EXPECT_EQ(Str(pw), "s3cr\xc3\xa9t");
  EXPECT_EQ(Str(optional), "otp-seed");
  // Another user reads no password from the same file.
  ::setenv("XDG_CONFIG_HOME", (dir_ / "cfg2").c_str(), 1);
  // The key of stored secrets lives under XDG_CONFIG_HOME, so a new folder stands for a user with
  // another key. ClientPath() still names the first user's file, because it is built from dir_ and
  // not from the environment.
  fs::create_directories(dir_ / "cfg2/Halbrook/VPN");
  fs::copy_file(ClientPath(), dir_ / "cfg2/Halbrook/VPN/client.q9c");
  CaptureLog log;
  auto stranger = Start();
  // A value that cannot be decrypted costs that value alone: the entry is still loaded, with an
  // empty password and a line in the log.
  EXPECT_TRUE(stranger->m_serverList.front().m_strPassword.IsEmpty());
  EXPECT_TRUE(Logged(log, "Error decrypting data"));
  // Not saved: the elements are emptied.
  ASSERT_TRUE(again->SetCredentials("a.example", false, "ann", password, "otp-seed"));
  // The object opened under the first folder still saves to that folder's file, although
  // XDG_CONFIG_HOME has since changed; the checks below read ClientPath().
  ASSERT_TRUE(again->SaveSettings(true));
  UXMLFile saved;
  ASSERT_TRUE(saved.Load(ClientPath().c_str()));
  CString v;
  EXPECT_FALSE(saved.GetValue("PROFILE\\SERVERS\\SITEM[0]\\PASSWORD", v));
  EXPECT_TRUE(saved.GetValue("PROFILE\\SERVERS\\SITEM[0]\\SAVEPASSWORDS", v));
  EXPECT_EQ(Str(v), "NO");
}

TEST_F(ProfileTest, FindingAndRefreshingTheFiles) {
  {
    // No setup profile anywhere: defaults, and a per-user file of the root alone.
    CaptureLog log;
    // SetUp created the setup profile's folder but no file in it, so the search runs and finds
    // nothing.
    auto p = Start();
    EXPECT_TRUE(Logged(log, "Setup profile not found in directory, " + SetupPath()));
    EXPECT_TRUE(Logged(log, "0,,,, MSI Profile Path: "));
    EXPECT_TRUE(Logged(log, "Unable to load setup profile"));
    EXPECT_TRUE(p->m_strSetupPath.IsEmpty());
    EXPECT_EQ(ReadFile(ClientPath()), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROFILE/>\n");
    EXPECT_EQ(Str(GetUserProfileFolder()), dir_.path() + "/cfg/Halbrook/VPN/");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "cfg/Halbrook/VPN").c_str(), &st), 0);
    // The profile folder is created for its owner alone, since the file in it can hold protected
    // passwords.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // A newer setup profile replaces the user's at the next start, unless the
  // start follows an update.
  WriteSetup("<SESSION><RECONNECTIONS>8</RECONNECTIONS></SESSION>");
  WriteClient("<SESSION><RECONNECTIONS>3</RECONNECTIONS></SESSION>");
  auto now = fs::file_time_type::clock::now();
  // The times are set explicitly because two files written one after the other may differ too
  // little to compare reliably. The setup profile is made exactly one hour newer.
  fs::last_write_time(ClientPath(), now - std::chrono::hours(1));
  fs::last_write_time(SetupPath(), now);
  host_.normalStart = false;
  {
    CaptureLog log;
    EXPECT_EQ(Start()->m_iReconnections, 3);
    EXPECT_TRUE(Logged(log, "First start after update - don't overwrite profile"));
  }
  // Nothing but the host's flag is changed between the two starts, so the flag decides whether the
  // value is the user's 3 or the setup profile's 8.
  host_.normalStart = true;
  {
    CaptureLog log;
    EXPECT_EQ(Start()->m_iReconnections, 8);
    EXPECT_TRUE(Logged(log, "CProfile::ResetClientProfile: Setup profile is newer."));
  }
  // A named file is loaded as it is.
  WriteFile(dir_ / "own.q9c", Doc("<SESSION><RECONNECTIONS>4</RECONNECTIONS></SESSION>"));
  // Built by hand because Start() passes Init a null path, which means the usual files. The host
  // is set before Init, as in Start().
  CStandaloneProfile named;
  named.SetHost(&host_);
  ASSERT_TRUE(named.Init((dir_ / "own.q9c").c_str(), false));
  named.LoadSettings();
  EXPECT_EQ(named.m_iReconnections, 4);
  // GetUserProfileFolder is a free function, so the folder is shared beyond one profile object:
  // initialising with a named file moves it to that file's folder.
  EXPECT_EQ(Str(GetUserProfileFolder()), dir_.path() + "/");
}

TEST_F(ProfileTest, ACorruptedProfileIsResetOnlyWithTheUsersConsent) {
  WriteSetup("<SESSION><RECONNECTIONS>8</RECONNECTIONS></SESSION>");
  // The elements are left open, so the document cannot be parsed.
  WriteFile(ClientPath(), "<PROFILE><SESSION>");
  host_.answer = q9profile::kIdNo;
  auto p = Start();
  ASSERT_EQ(host_.boxes.size(), 1u);
  EXPECT_EQ(host_.boxes[0], q9profile::ProfileString(q9profile::IDS_CONFIG_CORRUPTED));
  EXPECT_EQ(p->m_iReconnections, 5);  // defaults
  // After the user declines, the object runs on defaults and refuses to save, which keeps the
  // damaged file available for repair.
  EXPECT_FALSE(p->SaveSettings(true));
  EXPECT_EQ(ReadFile(ClientPath()), "<PROFILE><SESSION>");  // nothing written over it
  host_.answer = q9profile::kIdYes;
  p = Start();
  EXPECT_EQ(p->m_iReconnections, 8);
  ASSERT_TRUE(p->SaveSettings(true));
  // The repaired file loads without a question. The two boxes counted below come from the two
  // earlier starts, one answered No and one answered Yes.
  EXPECT_EQ(Start()->m_iReconnections, 8);
  EXPECT_EQ(host_.boxes.size(), 2u);
}

// The gateway's name passed to LoadDynamicProfile ties the merge together: it is the ORIGIN put on
// entries the gateway brings, it marks older entries as the gateway's own to remove, and it
// selects the entry that receives CURRENTSESSION.
TEST_F(ProfileTest, ADynamicProfileMergesIntoTheUsersProfile) {
  WriteSetup("");
  WriteClient(
      "<SERVERS>"
      "<SITEM><ADDRESS>office.old.example</ADDRESS><ALIAS>office</ALIAS></SITEM>"
      "<SITEM><ADDRESS>gone.example</ADDRESS><ORIGIN>gw.example</ORIGIN></SITEM>"
      "<SITEM><ADDRESS>mine.example</ADDRESS></SITEM>"
      "<SITEM><ADDRESS>gw.example</ADDRESS><USER>old</USER></SITEM>"
      "</SERVERS><LOCATIONS><CORPORATE><DNSSUFFIX>old.example</DNSSUFFIX></CORPORATE></LOCATIONS>");
  auto p = Start();
  WriteFile(dir_ / "dynamic1.q9c",
            Doc("<SERVERS><SITEM><ADDRESS>office.example</ADDRESS><ALIAS>Office</ALIAS></SITEM>"
                "<SITEM><ADDRESS>lab.example</ADDRESS></SITEM></SERVERS>"
                "<CURRENTSESSION><USER>bob</USER><SSL_CERT_AUTOLOGIN>1</SSL_CERT_AUTOLOGIN></CURRENTSESSION>"
                "<UI><FORMS><LOGIN><USERNAME_LABEL>Badge:</USERNAME_LABEL><PASSWORD_LABEL/></LOGIN></FORMS></UI>"
                "<SESSION LIMITED=\"YES\"><REUSEWINLOGONCREDS>yes</REUSEWINLOGONCREDS></SESSION>"
                "<AUTH><OAUTH2><CLIENT_ID>client-7</CLIENT_ID></OAUTH2></AUTH>"
                "<AUTOUPDATE><PACKAGE><SOURCE>/pkg/a.cab</SOURCE><NEEDINSTALL>yes</NEEDINSTALL><ITEM>"
                "<VERSION>1,2,3,4</VERSION><FILE>a.so</FILE></ITEM></PACKAGE></AUTOUPDATE>"
                "<LOCATIONS><CORPORATE><DNSSUFFIX>corp.example</DNSSUFFIX><DNSSUFFIX>lab.corp.example</DNSSUFFIX>"
                "</CORPORATE></LOCATIONS>"));
  EXPECT_FALSE(p->LoadDynamicProfile(nullptr, "gw.example", true));
  {
    CaptureLog log;
    EXPECT_FALSE(p->IsPasswordProxyEnabled());
    EXPECT_TRUE(Logged(log, "Dynamic profile not present"));
  }
  // Loading succeeds with the last argument false, but the password proxy query is then refused.
  // The same file is loaded again below with true, and the final list shows that repeating the
  // merge adds no duplicates.
  ASSERT_TRUE(p->LoadDynamicProfile((dir_ / "dynamic1.q9c").c_str(), "gw.example", false));
  {
    CaptureLog log;
    EXPECT_FALSE(p->IsPasswordProxyEnabled());
    EXPECT_TRUE(Logged(log, "Dynamic profile not trusted"));
  }
  ASSERT_TRUE(p->LoadDynamicProfile((dir_ / "dynamic1.q9c").c_str(), "gw.example", true));
  EXPECT_TRUE(p->IsPasswordProxyEnabled());
  {
    CaptureLog log;
    EXPECT_FALSE(p->IsWinlogonSessionReuseEnabled());
    EXPECT_TRUE(Logged(log, "Attribute not found in dynamic profile"));
  }
  EXPECT_EQ(Str(p->GetOAuthClientId()), "client-7");
  // An element missing from the dynamic profile reads as empty text.
  EXPECT_EQ(Str(p->GetOAuthTokenEndpoint()), "");
  EXPECT_TRUE(p->IsLimited("PROFILE\\SESSION\\SAVEONEXIT"));  // the dynamic profile is the administrator now
  // The gateway's suffixes replace the user's old.example and are not added to it.
  EXPECT_EQ(p->m_dnsSuffixes, (std::vector<CString>{"corp.example", "lab.corp.example"}));
  ASSERT_TRUE(p->SaveSettings(true));
  // Saved and loaded again before the remaining checks, so the packages, labels and server list
  // are those a fresh reading gives after the merge.
  p->LoadSettings();
  ASSERT_EQ(p->m_packages.size(), 1u);
  EXPECT_EQ(Str(p->m_packages[0].m_strVersion), "1,2,3,4");
  EXPECT_EQ(p->m_packages[0].m_iNeedInstall, 1);
  EXPECT_EQ(Str(p->m_strUserNameLabel), "Badge:");
  // The empty PASSWORD_LABEL element gives the default text, whereas the filled USERNAME_LABEL is
  // taken as it stands.
  EXPECT_EQ(Str(p->m_strPasswordLabel), "Password:");

  // Office replaces office (letter case aside) and is stamped with the gateway;
  // an entry the gateway brought and no longer lists is gone; others stay.
  std::vector<std::string> servers;
  // Joins address, alias, origin and user, so one comparison covers content and order. A replaced
  // entry keeps its place, a new one goes to the end, and lab.example, which came without an
  // alias, shows its address as one. The gateway's own entry has no origin, and its user old has
  // become bob.
  for (const ULastInfo& e : p->m_serverList) servers.push_back(Str(e.m_strServer) + "|" + Str(e.m_strAlias) + "|" + Str(e.m_strOrigin) + "|" + Str(e.m_strUser));
  EXPECT_EQ(servers, (std::vector<std::string>{"office.example|Office|gw.example|", "mine.example|||",
                                               "gw.example|||bob", "lab.example|lab.example|gw.example|"}));
  EXPECT_EQ(p->m_serverList.FindServer("gw.example")->m_iSslCertAutoLogin, 1);
}

}  // namespace

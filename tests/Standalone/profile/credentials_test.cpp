// Locked mode across starts, remembered credentials, and the trusted sites
// that the zone checks then read.
#include <climits>

#include "UrlZone.h"
#include "m_crypted.h"
#include "m_registry.h"
#include "profile_fixture.h"
#include "registry/registry.h"

namespace {

namespace fs = std::filesystem;

std::string Str(const CString& s) { return std::string(s.GetString()); }

// EncryptString works in place, so the literal is first copied into a CString. The tests hand
// passwords to the profile in this protected form and never as plain text.
CString Protected(const char* text) {
  CString s = text;
  UCryptedString::EncryptString(s);
  return s;
}

// The parameter is taken by value because DecryptString overwrites its argument; the caller's
// string stays protected.
std::string Plain(CString s) {
  UCryptedString::DecryptString(s);
  return Str(s);
}

// The starts share the files on disk, so each block depends on what the one before it saved. The
// value of RECONNECTIONS tells which profile was loaded: 4 comes from the setup file, 7 from the
// user's own save.
TEST_F(ProfileTest, LockedModeSignsTheUsersProfileAndReplacesATamperedOne) {
  WriteSetup("<ALWAYS_CONNECTED_MODE>YES</ALWAYS_CONNECTED_MODE>"
             "<SESSION><RECONNECTIONS>4</RECONNECTIONS></SESSION>");
  const std::string warning = "Failed to check signature of file " + ClientPath();
  {
    // First start: the setup copy has no signature yet, so it is copied in
    // memory; the save writes the profile and its signature.
    CaptureLog log;
    auto p = Start();
    EXPECT_TRUE(p->m_bLockedMode);
    EXPECT_TRUE(Logged(log, "Client per-user profile not found"));
    p->m_iReconnections = 7;
    ASSERT_TRUE(p->SaveSettings(true));
    ASSERT_TRUE(fs::exists(ClientPath() + ".sig"));
    UXMLSignedFileData check;
    EXPECT_TRUE(check.CheckSignature(ClientPath().c_str()));
  }
  {
    CaptureLog log;
    auto p = Start();
    EXPECT_FALSE(Logged(log, warning));
    EXPECT_EQ(p->m_iReconnections, 7);
    ASSERT_TRUE(p->SaveSettings(true));
  }
  // Someone edits the profile: the warning, and the setup profile's values.
  std::string text = ReadFile(ClientPath());
  std::size_t at = text.find("<RECONNECTIONS>7<");
  ASSERT_NE(at, std::string::npos);
  // The tag <RECONNECTIONS> is 15 characters long, so at + 15 is the digit itself. Turning 7 into
  // 9 keeps the XML well formed, which leaves the signature as the only thing that can give the
  // edit away.
  text[at + 15] = '9';
  WriteFile(ClientPath(), text);
  {
    CaptureLog log;
    auto p = Start();
    EXPECT_TRUE(Logged(log, "2, \\UXMLFileData.cpp") && Logged(log, warning));
    // Neither the edited 9 nor the earlier 7 survives; the whole user profile gives way to the
    // setup values.
    EXPECT_EQ(p->m_iReconnections, 4);
    EXPECT_TRUE(host_.boxes.empty());  // locked mode asks nobody
    // This save signs the replaced profile again. Without it the next start would still find the
    // edited file and warn once more.
    ASSERT_TRUE(p->SaveSettings(true));
  }
  {
    CaptureLog log;
    auto p = Start();
    EXPECT_FALSE(Logged(log, warning));
    for (const auto& l : log.lines) EXPECT_NE(l.substr(0, 3), "2, ") << l;  // no warning at all
    EXPECT_EQ(p->m_iReconnections, 4);
  }
  // Out of locked mode the signature file is not looked at.
  WriteSetup("<SESSION><RECONNECTIONS>4</RECONNECTIONS></SESSION>");
  // WriteSetup has just given the setup file a fresh time. Setting it an hour behind the user's
  // profile keeps the setup file from being the newer of the two.
  fs::last_write_time(SetupPath(), fs::last_write_time(ClientPath()) - std::chrono::hours(1));
  // With the signature gone, a start that still checked it would have something to warn about, so
  // the silence below proves that the check is skipped.
  fs::remove(ClientPath() + ".sig");
  CaptureLog log;
  auto p = Start();
  EXPECT_FALSE(p->m_bLockedMode);
  EXPECT_FALSE(Logged(log, warning));
  ASSERT_TRUE(p->SaveSettings(true));
  EXPECT_FALSE(fs::exists(ClientPath() + ".sig"));
}

class CredentialsTest : public ProfileTest {
 protected:
  // The setup file is written empty, so the session and server values under test come from the
  // client profile alone.
  std::unique_ptr<CStandaloneProfile> StartWith(const std::string& session, const std::string& servers) {
    WriteSetup("");
    WriteClient("<SESSION>" + session + "</SESSION><SERVERS>" + servers + "</SERVERS>");
    return Start();
  }
  struct Got {
    bool ok;
    std::string user, password, optional;
    int cert;
    bool automatic;
  };
  // Got is zeroed first, so cert and automatic have defined values even if a failed lookup leaves
  // them unset. The password is decrypted here, which lets the tests compare plain text.
  static Got Get(CStandaloneProfile& p, const char* server, bool force = false) {
    Got g{};
    CString user, password, optional;
    g.ok = p.GetCredentials(server, force, user, password, optional, g.cert, g.automatic);
    g.user = Str(user);
    g.password = Plain(password);
    g.optional = Str(optional);
    return g;
  }
  // A TIMEOUT of 1 is one minute: in the test below the password is valid at an age of 59999 ticks
  // and gone at 60000.
  const std::string kMemory = "<SAVEPASSWORDS>YES</SAVEPASSWORDS><SAVEONEXIT>YES</SAVEONEXIT>"
                              "<PASSWORD_POLICY><MODE>memory</MODE><TIMEOUT>1</TIMEOUT></PASSWORD_POLICY>";
  const std::string kServer = "<SITEM><ADDRESS>a.example</ADDRESS><ALIAS>A</ALIAS></SITEM>";
};

TEST_F(CredentialsTest, TheMemoryPolicyKeepsAPasswordForItsLifetime) {
  auto p = StartWith(kMemory, kServer);
  host_.tick = 5000;
  {
    CaptureLog log;
    ASSERT_TRUE(p->SetCredentials("a.example", true, "ann", Protected("pw1"), "opt"));
    EXPECT_TRUE(Logged(log, "Credentials Cached"));
  }
  host_.tick = 5000 + 30000;  // a second caching keeps the first time
  // The server is named by its alias this time and still reaches the same cached entry. The
  // password is replaced but the clock is not restarted: the lifetime runs from 5000 to 65000, not
  // from 35000 to 95000.
  ASSERT_TRUE(p->SetCredentials("A", true, "ann", Protected("pw2"), "opt"));
  host_.tick = 5000 + 59999;
  {
    CaptureLog log;
    Got g = Get(*p, "a.example");
    EXPECT_EQ(g.password, "pw2");
    EXPECT_EQ(g.optional, "opt");
    EXPECT_TRUE(Logged(log, "Cached Credentials Used."));
  }
  // An age of exactly 60000 already counts as expired. Only the password is dropped; the user name
  // is still returned.
  host_.tick = 5000 + 60000;
  {
    CaptureLog log;
    Got g = Get(*p, "a.example");
    EXPECT_EQ(g.password, "");
    EXPECT_EQ(g.user, "ann");
    EXPECT_TRUE(Logged(log, "Cached Credentials Expired."));
    EXPECT_FALSE(p->AreCachedCredentialsValid());
    EXPECT_TRUE(p->m_credentialCache.m_strPassword.IsEmpty());
    // Expiry has to reset this too, so that the next caching starts a lifetime of its own instead
    // of keeping the old first time.
    EXPECT_EQ(p->m_credentialCache.m_iReserved, 0);
  }
  // A counter that wrapped meanwhile still counts the few seconds since.
  host_.tick = 0xFFFFF000u;
  ASSERT_TRUE(p->SetCredentials("a.example", true, "ann", Protected("pw3"), ""));
  // Unsigned subtraction gives 0x1000 - 0xFFFFF000 = 0x2000, or 8192 ticks, well inside the
  // minute. A plain comparison of the two values would see time running backwards.
  host_.tick = 0x00001000u;
  EXPECT_EQ(Get(*p, "a.example").password, "pw3");
  // Nothing of it reaches the file.
  ASSERT_TRUE(p->SaveSettings(true));
  // The search text does not match SAVEPASSWORDS or PASSWORD_POLICY, which may well be in the
  // file; it finds only a PASSWORD element.
  EXPECT_EQ(ReadFile(ClientPath()).find("PASSWORD>"), std::string::npos);
}

TEST_F(CredentialsTest, ALifetimeOfZeroNeverEnds) {
  // The policy has no TIMEOUT element, which is how the lifetime becomes zero.
  auto p = StartWith("<SAVEPASSWORDS>YES</SAVEPASSWORDS><PASSWORD_POLICY><MODE>memory</MODE></PASSWORD_POLICY>",
                     kServer);
  ASSERT_TRUE(p->SetCredentials("a.example", false, "ann", Protected("pw"), ""));
  // About 46 days in milliseconds, and still below the 32-bit limit of 4294967295, so the age does
  // not wrap to something small.
  host_.tick += 4000000000u;
  EXPECT_EQ(Get(*p, "a.example").password, "pw");
}

TEST_F(CredentialsTest, WithoutLeaveToSaveNothingIsRemembered) {
  auto p = StartWith("<SAVEONEXIT>YES</SAVEONEXIT>",
                     "<SITEM><ADDRESS>a.example</ADDRESS><SAVEPASSWORDS>YES</SAVEPASSWORDS></SITEM>");
  // Passwords are planted both in the server entry and in the cache, so that the clearing of each
  // can be seen.
  p->m_serverList.front().m_strPassword = Protected("saved-before");
  p->m_credentialCache.m_strPassword = Protected("cached-before");
  CaptureLog log;
  // Reading has side effects here: the session does not allow saving, so the call empties both
  // stores and resets the server's own SAVEPASSWORDS, although that said YES.
  Got g = Get(*p, "a.example");
  EXPECT_TRUE(g.ok);
  EXPECT_EQ(g.password, "");
  EXPECT_TRUE(p->m_serverList.front().m_strPassword.IsEmpty());
  EXPECT_EQ(p->m_serverList.front().m_iSavePasswords, 0);
  EXPECT_TRUE(p->m_credentialCache.m_strPassword.IsEmpty());
  EXPECT_TRUE(Logged(log, "Credentials Cache Cleared"));
  // SetCredentials still reports success when it is not allowed to keep the password; callers
  // can't take true to mean that it was stored.
  ASSERT_TRUE(p->SetCredentials("a.example", true, "ann", Protected("pw"), "o"));
  EXPECT_TRUE(p->m_serverList.front().m_strPassword.IsEmpty());
  EXPECT_FALSE(p->IsSavePasswordChecked("a.example"));
}

TEST_F(CredentialsTest, CertificateLogonAndTheControlProgram) {
  const std::string disk = "<SAVEPASSWORDS>YES</SAVEPASSWORDS><SAVEONEXIT>YES</SAVEONEXIT>";
  auto p = StartWith(disk,
                     "<SITEM><ADDRESS>a.example</ADDRESS><SAVEPASSWORDS>YES</SAVEPASSWORDS><USER>ann</USER></SITEM>"
                     "<SITEM><ADDRESS>c.example</ADDRESS><SSL_CERT_AUTOLOGIN>1</SSL_CERT_AUTOLOGIN>"
                     "<SSL_CERT_LOGIN_TO_WEBTOP>1</SSL_CERT_LOGIN_TO_WEBTOP><SAVEPASSWORDS>YES</SAVEPASSWORDS></SITEM>");
  EXPECT_TRUE(p->IsSavePasswordChecked("a.example"));
  EXPECT_TRUE(p->IsSavePasswordEnabled("a.example"));
  // The entry says SAVEPASSWORDS YES, but a server with certificate logon has no password to save,
  // so the setting does not count.
  EXPECT_FALSE(p->IsSavePasswordChecked("c.example"));
  EXPECT_FALSE(p->IsSavePasswordEnabled("c.example"));
  Got cert = Get(*p, "c.example");
  EXPECT_EQ(cert.cert, 1);
  EXPECT_TRUE(cert.automatic);  // certificate logon to the webtop
  Got plain = Get(*p, "a.example");
  EXPECT_FALSE(plain.automatic);
  ASSERT_TRUE(p->SetCredentials("a.example", true, "ann", Protected("pw"), ""));
  EXPECT_TRUE(Get(*p, "a.example", true).automatic);  // forced, with user and password
  EXPECT_FALSE(Get(*p, "a.example").automatic);

  // From here on the host's user and password take the place of the stored ann and pw, and the
  // logon is automatic without being forced.
  host_.controlProgram = true;
  host_.user = "ctl-user";
  host_.password = Protected("ctl-pw");
  EXPECT_FALSE(p->IsSavePasswordEnabled("a.example"));
  Got ctl = Get(*p, "a.example");
  EXPECT_EQ(ctl.user, "ctl-user");
  EXPECT_EQ(ctl.password, "ctl-pw");
  EXPECT_TRUE(ctl.automatic);

  CaptureLog log;
  // The control program's credentials don't help with an unknown server: the lookup of the entry
  // must succeed first.
  EXPECT_FALSE(Get(*p, "unknown.example").ok);
  EXPECT_FALSE(p->IsSavePasswordChecked("unknown.example"));
  EXPECT_TRUE(Logged(log, "Cannot find specified session"));
  EXPECT_FALSE(p->ClearOnDiskCredentials("unknown.example"));
  EXPECT_TRUE(Logged(log, "Can't find specified session, unknown.example"));
  EXPECT_FALSE(p->ClearOnDiskCredentials(nullptr));
  EXPECT_FALSE(p->SetCredentials("unknown.example", true, "u", "p", ""));
}

class TrustedSitesTest : public ProfileTest {
 protected:
  std::unique_ptr<CStandaloneProfile> StartSetupOnly() {
    auto p = std::make_unique<CStandaloneProfile>();
    p->SetHost(&host_);
    p->Init(nullptr, true);
    return p;
  }
  // The empty default stands for a missing value, so an empty result means that no setup file has
  // been marked as examined.
  static std::string Stamp() {
    return Str(SGetRegistryAsString(HKEY_CURRENT_USER, kRemoteAccessKey, "TrustedSitesUpdated", ""));
  }
  // Each site is a DWORD value named by its pattern, holding the zone number. The function returns
  // void because ASSERT_EQ can only be used in such functions.
  static void MapSite(const char* pattern, DWORD zone) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, q9zone::kZoneMapKey, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(k, pattern, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zone), sizeof(zone));
    RegCloseKey(k);
  }
};

TEST_F(TrustedSitesTest, TheSetupServersGoIntoTheZoneTheChecksRead) {
  MapSite("https://already.example", q9zone::URLZONE_TRUSTED);
  MapSite("https://blocked.example", q9zone::URLZONE_UNTRUSTED);
  // The entries cover one case each. A bare name gets https, a path is cut off, a given port is
  // kept, and http without a port becomes port 80. A refused entry does not stop the loop, since
  // last.example is still added, but an empty address ends the list.
  WriteSetup("<SERVERS TRUSTED=\"yes\">"
             "<SITEM><ADDRESS>h.example:8443/portal</ADDRESS></SITEM>"
             "<SITEM><ADDRESS>plain.example</ADDRESS></SITEM>"
             "<SITEM><ADDRESS>http://web.example/x</ADDRESS></SITEM>"
             "<SITEM><ADDRESS>gopher://old.example</ADDRESS></SITEM>"
             "<SITEM><ADDRESS>already.example</ADDRESS></SITEM>"
             "<SITEM><ADDRESS>blocked.example</ADDRESS></SITEM>"
             "<SITEM><ADDRESS>last.example</ADDRESS></SITEM>"
             "<SITEM><ADDRESS/></SITEM>"
             "<SITEM><ADDRESS>after-the-end.example</ADDRESS></SITEM>"
             "</SERVERS>");
  auto p = StartSetupOnly();
  {
    CaptureLog log;
    EXPECT_TRUE(p->AddServerListToTrustedSites());
    EXPECT_TRUE(Logged(log, "Re-examining server profile"));
    for (const char* url : {"https://h.example:8443", "https://plain.example", "http://web.example:80",
                            "https://last.example"})
      EXPECT_TRUE(Logged(log, std::string("Added \"") + url + "\" to Trusted Sites")) << url;
    EXPECT_TRUE(Logged(log, "Invalid Format \"gopher://old.example\""));
    EXPECT_FALSE(Logged(log, "Added \"https://already.example\""));
    EXPECT_TRUE(Logged(log, "Failed to add \"https://blocked.example\" to Trusted Site List"));
    EXPECT_FALSE(Logged(log, "after-the-end"));
  }
  // Scheme and port both count: h.example is trusted on 8443 but not on the default port, and
  // web.example over http but not over https. An http address without a port matches the entry
  // stored with :80.
  const struct {
    const char* url;
    bool trusted;
  } checks[] = {
      {"https://h.example:8443/portal/logon", true}, {"https://h.example/", false},
      {"https://plain.example/", true},              {"http://web.example/y", true},
      {"https://web.example/", false},               {"https://blocked.example/", false},
      {"https://after-the-end.example/", false},
  };
  for (const auto& c : checks) EXPECT_EQ(isURLInZone(c.url, q9zone::URLZONE_TRUSTED), c.trusted) << c.url;
  std::string stamp = Stamp();
  EXPECT_NE(stamp.find(':'), std::string::npos);

  // The same setup file again: nothing to do.
  {
    CaptureLog log;
    // The stamp written by the first call matches the file, so the call returns true without going
    // through the servers.
    EXPECT_TRUE(p->AddServerListToTrustedSites());
    EXPECT_FALSE(Logged(log, "Re-examining server profile"));
  }
  // A new setup file (another creation time) is examined again.
  fs::remove(SetupPath());
  WriteSetup("<SERVERS TRUSTED=\"YES\"><SITEM><ADDRESS>new.example</ADDRESS></SITEM></SERVERS>");
  CaptureLog log;
  // The same profile object is used, so the server list must be read from the setup file at each
  // call and not kept from Init.
  EXPECT_TRUE(p->AddServerListToTrustedSites());
  EXPECT_TRUE(Logged(log, "Added \"https://new.example\" to Trusted Sites"));
  EXPECT_NE(Stamp(), stamp);
}

TEST_F(TrustedSitesTest, NothingHappensUnlessTheListIsTrusted) {
  // A missing attribute, NO and an empty value all leave the list untrusted. The call still
  // returns true, as having nothing to do is no failure.
  for (const char* attribute : {"", " TRUSTED=\"NO\"", " TRUSTED=\"\""}) {
    WriteSetup(std::string("<SERVERS") + attribute + "><SITEM><ADDRESS>h.example</ADDRESS></SITEM></SERVERS>");
    auto p = StartSetupOnly();
    EXPECT_TRUE(p->AddServerListToTrustedSites());
    EXPECT_FALSE(isURLInZone("https://h.example/", q9zone::URLZONE_TRUSTED));
    EXPECT_EQ(Stamp(), "");
  }
  fs::remove(SetupPath());
  CaptureLog log;
  auto p = StartSetupOnly();
  // A missing setup file is a failure, unlike an untrusted list. The exception it raises is caught
  // and logged inside the method, so the caller sees only false.
  EXPECT_FALSE(p->AddServerListToTrustedSites());
  EXPECT_TRUE(Logged(log, "Cannot load server profile"));
  EXPECT_TRUE(Logged(log, "EXCEPTION caught: CStandaloneProfile::AddServerListToTrustedSites - EXCEPTION"));
}

}  // namespace

/*
 * Follows the values given to SetProxy and SetUserProxyCredentials to the places where they land:
 * the session object's fields, the per-user registry values, the process-wide WinINet proxy and
 * the security manager. One test goes the other way and lets the tunnel's own proxy dialog and
 * resolution read the stored settings back. Others pin the refusals for port range and text
 * length, and check that a refused call changes nothing. The WinINet proxy is shared by the whole
 * process, so tests take a snapshot with ProcessProxy and compare against it instead of assuming a
 * starting state.
 */
#include <unistd.h>

#include <vector>

#include "m_crypted.h"
#include "proxy_settings.h"
#include "session_fixture.h"
#include "u_proxyresolve.h"
#include "wininet/wininet.h"

namespace {

// The process-wide proxy of HTTP requests: access type and proxy text.
std::pair<DWORD, std::string> ProcessProxy() {
  DWORD size = 0;
  // The call without a buffer only fetches the size needed. The structure's text pointers lead
  // into the same block, so the proxy text has to be copied into the returned pair before the
  // block is freed.
  InternetQueryOptionA(nullptr, INTERNET_OPTION_PROXY, nullptr, &size);
  std::vector<char> block(size);
  if (!InternetQueryOptionA(nullptr, INTERNET_OPTION_PROXY, block.data(), &size)) return {~0u, ""};
  auto* info = reinterpret_cast<const INTERNET_PROXY_INFO*>(block.data());
  return {info->dwAccessType, info->lpszProxy ? info->lpszProxy : ""};
}

struct ProxyCase {
  LONG type;
  const char16_t* host;
  LONG port;
  DWORD access;           // the process proxy afterwards (~0: as before)
  const char* proxyText;  // its proxy text
  const char* userProxy;  // bytes of UserProxy, with the terminator (null: not written)
  DWORD userProxyPort;
  const char* pacUrl;     // bytes of PACURL (null: not written)
};

TEST_F(SessionTest, EachProxyModeWritesItsRegistryValuesAndTheProcessProxy) {
  using std::string;
  // A null host and an empty one both write UserProxy as a lone terminator and give a process
  // proxy of just a colon and the port, such as ":3128". Type 7 is stored in ProxyDetectType like
  // the others but writes neither UserProxy nor PACURL.
  const ProxyCase cases[] = {
      {0, nullptr, 0, INTERNET_OPEN_TYPE_DIRECT, "", nullptr, 0, nullptr},
      {1, u"ignored", 0, INTERNET_OPEN_TYPE_PRECONFIG, "", nullptr, 0, nullptr},
      {2, u"proxy.test", 8080, INTERNET_OPEN_TYPE_PROXY, "proxy.test:8080", "proxy.test", 8080, nullptr},
      {2, nullptr, 3128, INTERNET_OPEN_TYPE_PROXY, ":3128", "", 3128, nullptr},
      {2, u"", 1, INTERNET_OPEN_TYPE_PROXY, ":1", "", 1, nullptr},
      {2, u"pr\u00f6xy.test", 65535, INTERNET_OPEN_TYPE_PROXY, "pr\xc3\xb6xy.test:65535", "pr\xc3\xb6xy.test", 65535,
       nullptr},
      {3, u"http://pac.test/proxy.pac", 0, ~0u, nullptr, nullptr, 0, "http://pac.test/proxy.pac"},
      {3, u"", 0, ~0u, nullptr, nullptr, 0, ""},
      {7, u"anything", 99, ~0u, nullptr, nullptr, 0, nullptr},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(string("mode ") + std::to_string(c.type));
    // Each case starts without the key, so ERROR_FILE_NOT_FOUND below proves that this mode did
    // not write the value. Otherwise a UserProxy left by an earlier row would still be found.
    RegDeleteTreeA(HKEY_CURRENT_USER, "SOFTWARE\\Halbrook\\RemoteAccess\\Logging");
    auto before = ProcessProxy();
    ASSERT_EQ(api_->SetProxy(c.type, c.host ? Text(c.host) : CComBSTR(), c.port), S_OK);
    EXPECT_EQ(self_->m_dwProxyType, static_cast<DWORD>(c.type));
    EXPECT_EQ(self_->m_nProxyPort, c.port);
    // The field keeps null and empty apart: CComBSTR() holds a null pointer, while Text(u"") holds
    // an allocated string of length 0.
    EXPECT_EQ(self_->m_bstrProxyHost.m_str == nullptr, c.host == nullptr);
    EXPECT_EQ(ReadDword("ProxyDetectType"), static_cast<DWORD>(c.type));
    LSTATUS rc;
    string user = ReadRaw("UserProxy", &rc);
    if (c.userProxy) {
      EXPECT_EQ(user, string(c.userProxy) + '\0');
      EXPECT_EQ(ReadDword("UserProxyPort"), c.userProxyPort);
    } else {
      EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
    }
    string pac = ReadRaw("PACURL", &rc);
    if (c.pacUrl) {
      EXPECT_EQ(pac, *c.pacUrl ? string(c.pacUrl) + '\0' : string()) << "an empty address is a value of length 0";
      EXPECT_EQ(rc, ERROR_SUCCESS);
    } else {
      EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
    }
    auto after = ProcessProxy();
    if (c.access == ~0u) {
      EXPECT_EQ(after, before) << "this mode leaves the process proxy";
    } else {
      EXPECT_EQ(after.first, c.access);
      // The rows whose proxyText is null all have access ~0u, so a null pointer never reaches this
      // comparison.
      EXPECT_EQ(after.second, c.proxyText);
    }
  }
}

TEST_F(SessionTest, TheTunnelsProxyResolutionReadsWhatSetProxyStored) {
  ASSERT_EQ(api_->SetProxy(2, Text(u"proxy.test"), 8080), S_OK);
  UProxyDlgEx dialog;
  ASSERT_EQ(dialog.ReadSettings(), 0);
  EXPECT_EQ(dialog.detectType, PROXY_DETECT_MANUAL);
  ASSERT_TRUE(UProxyResolution(dialog).checkProxy("gw.example"));
  EXPECT_EQ(std::string(dialog.GetProxyHost().GetString()), "proxy.test");
  EXPECT_EQ(dialog.foundProxyPort, 8080);

  // The system's settings: the process proxy of the session.
  ASSERT_EQ(api_->SetProxy(1, nullptr, 0), S_OK);
  // Type 1 leaves the choice to the system's configuration, which differs between machines. A
  // fixed process proxy makes the result definite: "corp.test:3128" has to come back split into
  // host and port.
  INTERNET_PROXY_INFO fixed{INTERNET_OPEN_TYPE_PROXY, "corp.test:3128", nullptr};
  InternetSetOptionA(nullptr, INTERNET_OPTION_PROXY, &fixed, sizeof fixed);
  UProxyDlgEx system;
  ASSERT_EQ(system.ReadSettings(), 0);
  EXPECT_EQ(system.detectType, PROXY_DETECT_SYSTEM);
  ASSERT_TRUE(UProxyResolution(system).checkProxy("gw.example"));
  EXPECT_EQ(std::string(system.GetProxyHost().GetString()), "corp.test");
  EXPECT_EQ(system.foundProxyPort, 3128);

  ASSERT_EQ(api_->SetProxy(0, nullptr, 0), S_OK);
  UProxyDlgEx direct;
  direct.ReadSettings();
  EXPECT_FALSE(UProxyResolution(direct).checkProxy("gw.example"));
}

TEST_F(SessionTest, PortsOutsideTheTcpRangeAndLongHostsAreRefused) {
  ASSERT_EQ(api_->SetProxy(2, Text(u"kept.test"), 3128), S_OK);
  auto before = ProcessProxy();
  // Cut to 16 bits, 65536 would become 0 and both -1 and 0x7FFFFFFF would become 65535. Reading
  // 3128 after each refusal shows that the range is checked on the full LONG before anything is
  // written.
  for (LONG port : {0, -1, 65536, -32768, 0x7FFFFFFF}) {
    EXPECT_EQ(api_->SetProxy(2, Text(u"other.test"), port), E_INVALIDARG) << port;
    EXPECT_EQ(ReadDword("UserProxyPort"), 3128u) << "never wrapped into the shared settings";
  }
  EXPECT_TRUE(Logged("Setting proxy failed. Invalid argument value: port"));
  // 10240 characters is the longest host accepted, and one more is refused. The accepted call at
  // the end also passes port 0, which type 3 allows although type 2 refuses it.
  std::u16string longest(10240, u'h');
  EXPECT_EQ(api_->SetProxy(3, Text(longest + u"h"), 0), E_INVALIDARG);
  EXPECT_TRUE(Logged("Setting proxy failed. Invalid argument value: host"));
  EXPECT_EQ(ReadDword("ProxyDetectType"), 2u);
  EXPECT_EQ(self_->m_dwProxyType, 2u);
  EXPECT_EQ(ProcessProxy(), before);
  EXPECT_EQ(api_->SetProxy(3, Text(longest), 0), S_OK);
  EXPECT_EQ(ReadDword("ProxyDetectType"), 3u);
}

TEST_F(SessionTest, WithoutItsRegistryKeySetProxyStillKeepsTheFields) {
  if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind root";
  // The registry root is this folder, so without write permission no key can be created in it. The
  // call still returns S_OK and sets the fields, but the process proxy stays as it was.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto before = ProcessProxy();
  EXPECT_EQ(api_->SetProxy(2, Text(u"proxy.test"), 8080), S_OK);
  EXPECT_EQ(self_->m_dwProxyType, 2u);
  EXPECT_EQ(self_->m_nProxyPort, 8080);
  EXPECT_EQ(ProcessProxy(), before);
  // Entries of a folder can be removed only with write permission on it, so the permission is
  // restored before the fixture's teardown.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all);
}

TEST_F(SessionTest, ProxyCredentialsGoToTheSecurityManagerProtected) {
  std::u16string tooLong(10241, u'd');
  // Only the domain is over the limit, yet the valid user name is not stored either: all three
  // texts are accepted together or not at all.
  EXPECT_EQ(api_->SetUserProxyCredentials(Text(u"u1"), Text(tooLong), Text(u"secret")), E_INVALIDARG);
  EXPECT_TRUE(Logged("Invalid argument value: domain"));
  EXPECT_FALSE(Logged("Invalid argument value: username"));
  CComBSTR user, domain, password;
  self_->securityManager()->GetProxyCredentials(&user, &domain, &password);
  EXPECT_EQ(user.m_str, nullptr) << "nothing stored";

  ASSERT_EQ(api_->SetUserProxyCredentials(Text(u"u1"), Text(u"D1"), Text(u"secret")), S_OK);
  ASSERT_EQ(self_->securityManager()->GetProxyCredentials(&user, &domain, &password), S_OK);
  EXPECT_EQ(WideToUtf8(user), "u1");
  EXPECT_EQ(WideToUtf8(domain), "D1");
  // The explicit length makes the search cover the whole stored text, even past a zero character.
  EXPECT_EQ(std::u16string(password, password.Length()).find(u"secret"), std::u16string::npos)
      << "kept protected";
  HWND window;
  LPWSTR u = nullptr, p = nullptr;
  // Authenticate joins the parts as domain, backslash, user and returns the password in the clear.
  // Both texts belong to the caller, who frees them with CoTaskMemFree.
  ASSERT_EQ(self_->securityManager()->Authenticate(&window, &u, &p), S_OK);
  EXPECT_EQ(std::u16string(u), u"D1\\u1");
  EXPECT_EQ(std::u16string(p), u"secret");
  CoTaskMemFree(u);
  CoTaskMemFree(p);
}

}  // namespace

TEST_F(SessionTest, ProxyCredentialsTypedIntoTheDialogSplitAtTheLastBackslash) {
  struct Case {
    const char* typed;
    const char* user;
    const char* domain;
  } cases[] = {{"CORP\\alice", "alice", "CORP"},
               {" CORP \\ alice ", "alice", "CORP"},
               {"A\\B\\carol", "carol", "A\\B"},
               {"bob", "bob", ""},  // a name without a domain is the user name
               {"CORP\\", "", "CORP"}};
  // For "A\\B\\carol" the last backslash is the one before carol, so the domain keeps the inner
  // one as A\B. Blanks around both parts are dropped, and "CORP\\" leaves an empty user name.
  for (const auto& c : cases) {
    CZadEzorirEx::SetProxyCredentialsCallback(nullptr, self_, c.typed, "pa55");
    EXPECT_EQ(std::string(self_->m_strProxyUser.GetString()), c.user) << c.typed;
    EXPECT_EQ(std::string(self_->m_strProxyDomain.GetString()), c.domain) << c.typed;
    // Kept protected, never in the clear.
    EXPECT_NE(std::string(self_->m_strProxyPassword.GetString()), "pa55") << c.typed;
    // DecryptString works in place, so a copy is decrypted and the session's field stays
    // protected.
    CString clear = self_->m_strProxyPassword;
    UCryptedString::DecryptString(clear);
    EXPECT_EQ(std::string(clear.GetString()), "pa55") << c.typed;
    // The session's other downloads get them from the security manager.
    CComBSTR user, domain, password;
    ASSERT_EQ(self_->securityManager()->GetProxyCredentials(&user, &domain, &password), S_OK);
    // For the empty user name of "CORP\\" only the session's own fields are checked, not what the
    // security manager holds.
    if (*c.user) {
      EXPECT_EQ(WideToUtf8(user), c.user) << c.typed;
      EXPECT_EQ(domain ? WideToUtf8(domain) : "", c.domain) << c.typed;
      UCryptedString::DecryptString(password);  // kept there protected too
      EXPECT_EQ(WideToUtf8(password), "pa55") << c.typed;
    }
  }
}

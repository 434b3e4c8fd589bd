// The proxy credentials cache of the event handler and the logic of dialog 5008.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "capture_log.h"
#include "m_crypted.h"
#include "u_eventhandlerimpl.h"
#include "u_proxycredentials.h"
#include "dlg/backend.h"
#include <stdlib.h>

namespace {

// Holds the state of the dialog's controls in maps, so that UProxyCredentialsDlgLogic runs with no
// window. A test plays the user by writing to texts, which the logic then reads back through
// GetItemText.
class FakeCredControls : public IProxyCredentialsDlgControls {
 public:
  CString GetItemText(int id, int maxChars) override { return CString(texts[id].substr(0, maxChars).c_str()); }
  void SetItemText(int id, const char* text) override { texts[id] = text; }
  void ShowItem(int id, bool show) override { shown[id] = show; }
  void SetEndEllipsis(int id) override { ellipsis = id; }
  void EndDialog(int result) override { ended = result; }
  std::map<int, std::string> texts;
  std::map<int, bool> shown;
  int ellipsis = 0;
  int ended = -100;
};

// Decrypts a copy, because DecryptString works in place and the caller's string must stay
// protected for later comparisons.
std::string Plain(const CString& p) {
  CString s = p;
  UCryptedString::DecryptString(s);
  return s.str();
}

std::string Text(HWND dialog, int id) {
  char buf[512] = {};
  GetDlgItemTextA(dialog, id, buf, sizeof buf);
  return buf;
}

// The user at dialog 5008: types the configured answer, or presses Cancel.
struct ScriptedDialog {
  int shows = 0;
  bool cancel = false;
  bool domainVisible = false;
  std::string shownProxy;
  std::string user = "bob", password = "pw", domain = "CORP";
  void install() {
    setenv("LANG", "en_US.UTF-8", 1);
    // The backend holds a pointer to this object through the capture, so the object must stay in
    // place until its destructor takes the backend away.
    q9dlg::UseScriptedBackend([this](HWND dialog, int id) {
      ASSERT_EQ(id, IDD_PROXY_CREDENTIALS);
      ++shows;
      shownProxy = Text(dialog, IDC_CRED_PROXY_HOST);
      domainVisible = IsWindowVisible(GetDlgItem(dialog, IDC_CRED_DOMAIN));
      EXPECT_EQ(Text(dialog, IDC_CRED_PASSWORD), "");
      q9dlg::TypeText(dialog, IDC_CRED_USER, user);
      q9dlg::TypeText(dialog, IDC_CRED_PASSWORD, password);
      // Typed even when the domain row is hidden, which is why a BASIC request also comes back
      // with CORP.
      q9dlg::TypeText(dialog, IDC_CRED_DOMAIN, domain);
      q9dlg::ClickButton(dialog, cancel ? IDCANCEL : IDOK);
    });
  }
  ~ScriptedDialog() { q9dlg::SetBackend(nullptr); }
};

// Owns the buffers that one connection lends to the cache functions. The pointers in info lead to
// this object's own members, so a copied Request would still write into the original.
struct Request {
  unsigned char digest[16] = {};
  CString user, domain, password;
  ProxyCredInfo info;
  Request(const char* target = "gw", const char* proxy = "proxy", const char* realm = "corp",
          const char* scheme = "BASIC") {
    info = ProxyCredInfo{target, realm, proxy, scheme, digest, &user, &domain, &password};
  }
};

class ProxyCredentialsTest : public ::testing::Test {
 protected:
  CaptureLog log;
  UEventHandlerImpl handler;
  UProxyCredentialsList cache;
  ScriptedDialog dialog;
  void SetUp() override { dialog.install(); }
};

// The digest slot decides between cache and dialog. A slot that does not match the item gets the
// cached answer and the item's digest. When that slot comes in again it matches, so the proxy must
// have refused those credentials, and the user is asked instead of being given the same answer
// once more.
TEST_F(ProxyCredentialsTest, CachedFirstThenRefusedCredentialsAskTheUser) {
  Request set;
  CString u("alice"), d(""), p("secret");
  UCryptedString::EncryptString(p);
  // Only the value pointers change. Target, realm, proxy and scheme keep the defaults, so the
  // request below looks under the same key.
  set.info.user = &u;
  set.info.domain = &d;
  set.info.password = &p;
  ASSERT_EQ(SetProxyCredentials(handler, cache, set.info), 0);

  Request r;  // one connection: the digest slot lives across its 407 answers
  EXPECT_EQ(RequestProxyCredentials(handler, cache, r.info), 0);
  EXPECT_STREQ(r.user, "alice");
  EXPECT_EQ(Plain(r.password), "secret");
  EXPECT_EQ(dialog.shows, 0);
  EXPECT_EQ(RequestProxyCredentials(handler, cache, r.info), 0);  // the same came back refused
  EXPECT_EQ(dialog.shows, 1);
  EXPECT_STREQ(r.user, "bob");
  EXPECT_STREQ(r.domain, "CORP");
  EXPECT_NE(r.password.str(), "pw");  // protected
  EXPECT_EQ(Plain(r.password), "pw");
  EXPECT_EQ(cache.getCount(), 1);

  Request next;  // a new connection gets the dialog's answer without a dialog
  EXPECT_EQ(RequestProxyCredentials(handler, cache, next.info), 0);
  EXPECT_STREQ(next.user, "bob");
  EXPECT_EQ(dialog.shows, 1);
  // The digest handed out covers the protected password of the item.
  UProxyCredentialsListItem* item = cache.find(ProxyCredentialsKey(next.info));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(std::memcmp(item->m_digest, next.digest, 16), 0);
  EXPECT_EQ(item->m_csPassword, r.password);
}

TEST_F(ProxyCredentialsTest, CancelCachesNothing) {
  dialog.cancel = true;
  Request r;
  EXPECT_EQ(RequestProxyCredentials(handler, cache, r.info), 1223);
  EXPECT_EQ(cache.getCount(), 0);
}

// Both refusals answer 1223, the code that Cancel gives too. The show count proves that no dialog
// came up, and only the log tells the two causes apart.
TEST_F(ProxyCredentialsTest, SilentModeAndRefusedCallbackAreFailures) {
  handler.mEventHandlerSetWindowHandle(UEventHandlerImpl::kSilentOwner);
  Request r;
  EXPECT_EQ(RequestProxyCredentials(handler, cache, r.info), 1223);
  EXPECT_TRUE(r.user.IsEmpty());
  EXPECT_EQ(dialog.shows, 0);

  handler.mEventHandlerSetWindowHandle(nullptr);
  // A nonzero answer on entry forbids the dialog. The 5 itself does not reach the caller, unlike
  // the code of a lock callback.
  handler.mEventHandlerSetUICallback([](int enter, void*, void*) { return enter ? 5 : 0; }, nullptr);
  EXPECT_EQ(RequestProxyCredentials(handler, cache, r.info), 1223);
  EXPECT_EQ(dialog.shows, 0);
  bool silent = false, refused = false;
  for (const auto& l : log.lines) {
    silent |= l.find("Cannot display user interface due to Silent mode") != std::string::npos;
    refused |= l.find("Cannot display user interface because rejected by the handler") != std::string::npos;
  }
  EXPECT_TRUE(silent && refused);
}

TEST_F(ProxyCredentialsTest, DialogShowsTheProxyAndTheDomainRowForNtlm) {
  Request basic("gw", "proxy.corp", "corp", "BASIC");
  EXPECT_EQ(RequestProxyCredentials(handler, cache, basic.info), 0);
  EXPECT_EQ(dialog.shownProxy, "proxy.corp");
  EXPECT_FALSE(dialog.domainVisible);
  // Realm and scheme differ from the first request, so its cached answer does not fit and the
  // dialog comes up again, which sets domainVisible anew.
  Request ntlm("gw", "proxy.corp", "", "NTLM");
  EXPECT_EQ(RequestProxyCredentials(handler, cache, ntlm.info), 0);
  EXPECT_TRUE(dialog.domainVisible);
  EXPECT_STREQ(ntlm.domain, "CORP");
}

TEST_F(ProxyCredentialsTest, NoDialogAvailableIsAFailure) {
  // Takes away what SetUp installed. A dialog that cannot run answers -1, as against 1223 for one
  // that was refused or cancelled.
  q9dlg::SetBackend(nullptr);
  Request r;
  EXPECT_EQ(RequestProxyCredentials(handler, cache, r.info), -1);
}

TEST_F(ProxyCredentialsTest, PasswordThatCannotBeProtectedFailsTheDialog) {
  // The switch is put back right after the call, since the second request below needs protection
  // to work. The dialog itself does run: the failure comes while OK is handled, so nothing is
  // cached and r gets no password.
  q9protect::SetUnavailableForTests(true);
  Request r;
  int answer = RequestProxyCredentials(handler, cache, r.info);
  q9protect::SetUnavailableForTests(false);
  EXPECT_EQ(answer, -1);
  EXPECT_EQ(dialog.shows, 1);
  EXPECT_EQ(cache.getCount(), 0);
  EXPECT_TRUE(r.password.IsEmpty());
  bool logged = false;
  for (const auto& l : log.lines) logged |= l.find("IDOK - Failed to protect the password") != std::string::npos;
  EXPECT_TRUE(logged);
  // With protection back, the next answer is cached as usual.
  EXPECT_EQ(RequestProxyCredentials(handler, cache, r.info), 0);
  EXPECT_EQ(Plain(r.password), "pw");
  EXPECT_EQ(cache.getCount(), 1);
}

TEST_F(ProxyCredentialsTest, LockRefusalAnswersTheCallbacksCode) {
  // A nonzero answer on entry means that the lock was not granted, and both functions hand that
  // code back unchanged.
  handler.mEventHandlerSetLockCallback([](int enter, void*, void*) { return enter ? 33 : 0; }, nullptr);
  Request r;
  EXPECT_EQ(RequestProxyCredentials(handler, cache, r.info), 33);
  EXPECT_EQ(SetProxyCredentials(handler, cache, r.info), 33);
}

TEST_F(ProxyCredentialsTest, KeysNeverCollide) {
  // Target and proxy run together would read abc for both a and b, so the key has to keep the
  // border between its parts.
  Request a("ab", "c", "corp", "BASIC"), b("a", "bc", "corp", "BASIC"), c("gw", "proxy", "corp", "NTLM");
  EXPECT_NE(ProxyCredentialsKey(a.info), ProxyCredentialsKey(b.info));
  // These two differ in the scheme alone, BASIC against NTLM. The temporary Request lives until
  // the end of the statement, so the pointers in its info still hold.
  EXPECT_NE(ProxyCredentialsKey(Request().info), ProxyCredentialsKey(c.info));
  EXPECT_NE(ConfiguredProxyCredentialsKey(), CString());
}

// Credentials set without key texts share one key, so the second user replaces the first. The
// request for gw has no item of its own and falls back to them.
TEST_F(ProxyCredentialsTest, ConfiguredCredentialsAreFoundAndReplaced) {
  for (const char* user : {"first", "second"}) {
    CString u(user), d("D"), p("x");
    ProxyCredInfo set;  // what the session API sends: no key texts
    set.user = &u;
    set.domain = &d;
    set.password = &p;
    ASSERT_EQ(SetProxyCredentials(handler, cache, set), 0);
  }
  EXPECT_EQ(cache.getCount(), 1);
  Request r;
  EXPECT_EQ(RequestProxyCredentials(handler, cache, r.info), 0);
  EXPECT_STREQ(r.user, "second");
  EXPECT_EQ(dialog.shows, 0);
}

// Only the password changes, from 1 to 2, and the digest must follow it. With the old digest kept,
// a connection refused with 1 would take the new password for refused as well.
TEST_F(ProxyCredentialsTest, SetReplacesAndRecomputesTheDigest) {
  Request r;
  CString u("a"), d(""), p("1");
  r.info.user = &u;
  r.info.domain = &d;
  r.info.password = &p;
  SetProxyCredentials(handler, cache, r.info);
  unsigned char before[16];
  std::memcpy(before, cache.find(ProxyCredentialsKey(r.info))->m_digest, 16);
  p = "2";
  SetProxyCredentials(handler, cache, r.info);
  EXPECT_EQ(cache.getCount(), 1);
  EXPECT_NE(std::memcmp(before, cache.find(ProxyCredentialsKey(r.info))->m_digest, 16), 0);
}

// The scheme is compared by exact case, so ntlm in small letters leaves the row hidden.
TEST(ProxyCredentialsDlg, DomainRowOnlyForNtlm) {
  struct Case {
    const char* scheme;
    bool shown;
  } cases[] = {{"BASIC", false}, {"NTLM", true}, {"ntlm", false}};
  for (const auto& k : cases) {
    Request r("gw", "a-very-long-proxy-name.example.test", "", k.scheme);
    r.user = "known";
    FakeCredControls c;
    UProxyCredentialsDlgLogic logic;
    logic.OnInitDialog(c, &r.info);
    EXPECT_EQ(c.shown[IDC_CRED_DOMAIN], k.shown) << k.scheme;
    EXPECT_EQ(c.shown[IDC_CRED_DOMAIN_LABEL], k.shown) << k.scheme;
    EXPECT_EQ(c.texts[IDC_CRED_PROXY_HOST], "a-very-long-proxy-name.example.test");
    EXPECT_EQ(c.ellipsis, IDC_CRED_PROXY_HOST);
    EXPECT_EQ(c.texts[IDC_CRED_USER], "known");
    EXPECT_EQ(c.texts[IDC_CRED_PASSWORD], "");
  }
  CaptureLog log;
  FakeCredControls c;
  UProxyCredentialsDlgLogic logic;
  logic.OnInitDialog(c, nullptr);
  EXPECT_EQ(c.ended, -1);
  // Edits keep at most 255 characters.
  Request r;
  logic.OnInitDialog(c, &r.info);
  c.texts[IDC_CRED_USER] = std::string(300, 'u');
  // Command 1 is IDOK. The logic writes to the request it was given in OnInitDialog, so that call
  // has to come first. Of the 300 characters typed, 255 arrive in r.user.
  EXPECT_TRUE(logic.OnCommand(c, 1));
  EXPECT_EQ(r.user.GetLength(), 255);
  EXPECT_FALSE(logic.OnCommand(c, 77));
}

}  // namespace

namespace {

// Goes through the process-wide handler, not the fixture's own. The request names a target, realm,
// proxy and scheme that the setting call never gave, so the answer shows the fallback to the
// configured credentials.
TEST(ProxyCredentialsProcessHandler, ConfiguredCredentialsReachTheProxyChannelsQuestion) {
  InstallProxyCredentialsOperations();
  CString p("pw");
  UCryptedString::EncryptString(p);
  ASSERT_EQ(uEventHandlerSetProxyCredentials("carol", "CORP", p), 0);
  unsigned char digest[16] = {};
  CString user, domain, password;
  ASSERT_EQ(uEventHandlerRequestProxyCredentials(GetProcessEventHandler(), "gw", "corp", "proxy", "NTLM", digest, &user,
                                                 &domain, &password),
            0);
  EXPECT_STREQ(user, "carol");
  EXPECT_STREQ(domain, "CORP");
  EXPECT_EQ(Plain(password), "pw");
}

}  // namespace

namespace {

TEST(ProxyCredentialsDlgResources, NineLanguages) {
  RegisterProxyCredentialsDialog();
  const LANGID langs[] = {LANG_ENGLISH_US, LANG_GERMAN_DE, LANG_SPANISH_ES, LANG_FRENCH_FR, LANG_CHINESE_TRADITIONAL,
                          LANG_JAPANESE_JP, LANG_KOREAN_KR, LANG_RUSSIAN_RU, LANG_CHINESE_SIMPLIFIED};
  std::set<std::string> titles;
  for (LANGID lang : langs) {
    const DlgTemplate* t = LibraryResources().FindDialog(IDD_PROXY_CREDENTIALS, lang);
    ASSERT_NE(t, nullptr) << lang;
    EXPECT_EQ(t->cx, 247);
    EXPECT_EQ(t->cy, 123);
    EXPECT_EQ(t->items.size(), 10u);
    titles.insert(t->title);
  }
  // The set keeps each title once, so nine entries show that no language fell back to the text of
  // another.
  EXPECT_EQ(titles.size(), 9u);
  EXPECT_EQ(LibraryResources().FindDialog(IDD_PROXY_CREDENTIALS, LANG_ENGLISH_US)->title, "Authentication required");
  EXPECT_EQ(LibraryResources().FindDialog(IDD_PROXY_CREDENTIALS, LANG_GERMAN_DE)->title,
            "Authentifizierung erforderlich");
}

}  // namespace

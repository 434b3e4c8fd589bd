// The handler's certificate decisions and dialogs, without a network and without a display.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "capture_log.h"
#include "test_pki.h"
#include "tls_env.h"

namespace {

using namespace q9tlstest;

// The handler returns int, so these codes, too large for a signed 32-bit value, are cast to
// compare equal: 0x800B0109 is 2148204809 unsigned and -2146762487 as an int.
constexpr int kUntrustedRoot = static_cast<int>(0x800B0109u);
constexpr int kChaining = static_cast<int>(0x800B010Au);
constexpr int kExpired = static_cast<int>(0x800B0101u);
constexpr int kNameMismatch = static_cast<int>(0x800B010Fu);

// Decodes the PEM text to DER and wraps it in a context. The caller owns the result and has to
// free it.
PCCERT_CONTEXT ContextOf(const std::string& pem) {
  std::vector<unsigned char> der = q9test::CertificateDer(pem);
  return q9crypt::CertCreateCertificateContext(q9crypt::X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
}

// The helpers act on the process-wide handler, so a policy, a callback or a remembered certificate
// set by one call affects the later calls of the same test.
class CertDecisionsTest : public TlsEnv {
 protected:
  // The context is freed before returning. What the handler remembers of an accepted certificate
  // therefore cannot depend on the caller's context staying alive.
  int Verify(const char* host, const CertFiles& who) {
    PCCERT_CONTEXT c = ContextOf(who.cert);
    int r = uEventHandlerVerifySSLCert(GetProcessEventHandler(), host, c);
    q9crypt::CertFreeCertificateContext(c);
    return r;
  }
  void Policy(int p) {
    USetSSLCertPolicyEvent e(p);
    GetProcessEventHandlerImpl().HandleEvent(e);
  }
  // A reference to the live list, so a count taken through it shows the handler's current state.
  UBlobList& Accepted() { return GetCertificateDecisions().m_acceptedServerCerts; }
};

TEST_F(CertDecisionsTest, NullCertificateAndNoHandler) {
  EXPECT_EQ(uEventHandlerVerifySSLCert(GetProcessEventHandler(), "localhost", nullptr), 5);
  // Without a handler nothing can judge the certificate, and the answer is an error code, not an
  // acceptance.
  EXPECT_EQ(uEventHandlerVerifySSLCert(nullptr, "localhost", nullptr), static_cast<int>(0x800B010Bu));
  PCCERT_CONTEXT out = nullptr;
  CString host("localhost");
  EXPECT_EQ(uEventHandlerSelectClientCert(nullptr, &host, nullptr, 0, &out), 3);
}

TEST_F(CertDecisionsTest, ProblemsAreListedOnceEachInTheOrderIgnoringRevealsThem) {
  TrustOnly(Certificates().otherCa.cert);  // the expired certificate's root is unknown
  std::string shown;
  // The driver plays the user: it runs when a dialog appears, notes the text and cancels.
  driver_ = [&](HWND dialog, int) {
    char text[1024];
    GetDlgItemTextA(dialog, IDC_CERT_PROBLEMS, text, sizeof(text));
    shown = text;
    q9dlg::ClickButton(dialog, IDCANCEL);
  };
  // This certificate has three problems for this host. The dialog lists them all, but the return
  // value carries only the first, the chain.
  EXPECT_EQ(Verify("elsewhere.invalid", Certificates().expired), kChaining);
  EXPECT_EQ(shown,
            "- A certificate chain could not be built to a trusted root authority.\r\n"
            "- The certificate's name does not match the name asked for.\r\n"
            "- A required certificate is not within its validity period.");
  // Cancelling leaves nothing remembered, so the next connection would be judged afresh.
  EXPECT_EQ(Accepted().getCount(), 0);
}

TEST_F(CertDecisionsTest, PolicyZeroAcceptsAnythingAndRemembersIt) {
  Policy(0);
  EXPECT_EQ(Verify("localhost", Certificates().selfSigned), 0);
  EXPECT_EQ(Verify("localhost", Certificates().expired), 0);
  EXPECT_EQ(Accepted().getCount(), 2);  // appended, even for the same host
  EXPECT_EQ(dialogs_, 0);
}

TEST_F(CertDecisionsTest, KnownHostWithAnotherCertificateIsCheckedWithoutDialog) {
  // Should a dialog appear, it is accepted. The counter dialogs_ is therefore what shows whether
  // the user was asked.
  driver_ = [](HWND dialog, int) { q9dlg::ClickButton(dialog, IDOK); };
  EXPECT_EQ(Verify("localhost", Certificates().selfSigned), 0);  // accepted by the user
  EXPECT_EQ(dialogs_, 1);
  EXPECT_EQ(Verify("localhost", Certificates().selfSigned), 0);  // remembered
  EXPECT_EQ(dialogs_, 1);
  // Another, invalid certificate: no dialog, its problem, the old one stays.
  EXPECT_EQ(Verify("localhost", Certificates().expired), kExpired);
  EXPECT_EQ(dialogs_, 1);
  // The refused certificate has not displaced the accepted one, which still passes without a
  // question.
  EXPECT_EQ(Verify("localhost", Certificates().selfSigned), 0);
  // Another, valid certificate replaces the remembered one.
  EXPECT_EQ(Verify("localhost", Certificates().server), 0);
  EXPECT_EQ(Accepted().getCount(), 1);
  // The host is now remembered with the server certificate. The self-signed one, accepted earlier,
  // counts as another certificate and gets its error code without a dialog.
  EXPECT_EQ(Verify("localhost", Certificates().selfSigned), kUntrustedRoot);
  EXPECT_EQ(dialogs_, 1);
}

// Refuses on entering with 7 and lets the leaving call pass with 0. A 7 from the handler is thus
// the callback's own code handed through.
int RefuseWithSeven(int enter, void*, void*) { return enter ? 7 : 0; }

TEST_F(CertDecisionsTest, RefusingLockOrInterfaceCallbackGivesItsCode) {
  USetCallbackEvent lock(EVENT_TYPE_SET_LOCK_CALLBACK, RefuseWithSeven, nullptr);
  GetProcessEventHandlerImpl().HandleEvent(lock);
  EXPECT_EQ(Verify("localhost", Certificates().server), 7);
  PCCERT_CONTEXT out = nullptr;
  CString host("localhost");
  EXPECT_EQ(uEventHandlerSelectClientCert(GetProcessEventHandler(), &host, nullptr, 0, &out), 7);
  // 19 and 25 answer 0 all the same, having done nothing.
  PCCERT_CONTEXT c = ContextOf(Certificates().client.cert);
  UClientCertForHostEvent set(EVENT_TYPE_SET_CLIENT_CERT_FOR_HOST, "localhost", c, nullptr);
  EXPECT_EQ(GetProcessEventHandler()->HandleEvent(set), 0);
  q9crypt::CertFreeCertificateContext(c);
  // The real lock has to be back before the next part: with the refusing one still in place, the 7
  // expected from the interface callback could come from the lock.
  USetCallbackEvent unlock(EVENT_TYPE_SET_LOCK_CALLBACK, lockEventHandlerDatabase, &GetProcessEventHandlerImpl());
  GetProcessEventHandlerImpl().HandleEvent(unlock);
  EXPECT_EQ(GetCertificateDecisions().m_clientCerts.getCount(), 0);

  USetCallbackEvent ui(EVENT_TYPE_SET_UI_CALLBACK, RefuseWithSeven, nullptr);
  GetProcessEventHandlerImpl().HandleEvent(ui);
  // A self-signed certificate is used because it needs the user's answer, and only then is the
  // interface callback reached.
  EXPECT_EQ(Verify("localhost", Certificates().selfSigned), 7);
  EXPECT_EQ(dialogs_, 0);
  UConnectFailedEvent failed(0, "gw.example.com", 10061, "refused");
  // This event does not pass on the callback's 7: a refused interface gives 3, the same answer as
  // in silent mode.
  EXPECT_EQ(GetProcessEventHandler()->HandleEvent(failed), 3);
}

TEST_F(CertDecisionsTest, ConnectionFailureDialog) {
  std::string button, error, server, description;
  driver_ = [&](HWND dialog, int id) {
    ASSERT_EQ(id, IDD_CONNECT_FAILED);
    char text[256];
    GetDlgItemTextA(dialog, IDOK, text, sizeof(text));
    button = text;
    GetDlgItemTextA(dialog, IDC_FAILED_ERROR, text, sizeof(text));
    error = text;
    GetDlgItemTextA(dialog, IDC_FAILED_SERVER, text, sizeof(text));
    server = text;
    GetDlgItemTextA(dialog, IDC_FAILED_DESCRIPTION, text, sizeof(text));
    description = text;
    // Presses OK only when the button reads "Retry", otherwise Cancel. The same retry event thus
    // gives 4 in English but 5 in German, where the label is "Wiederholen".
    q9dlg::ClickButton(dialog, button == "Retry" ? IDOK : IDCANCEL);
  };
  UConnectFailedEvent retry(5, "gw.example.com", 0x800B0109u, "No connection could be made.");
  EXPECT_EQ(GetProcessEventHandler()->HandleEvent(retry), 4);
  EXPECT_EQ(button, "Retry");
  // The code is shown as an unsigned decimal number, so 0x800B0109 appears as 2148204809 and not
  // as a negative value.
  EXPECT_EQ(error, "2148204809");
  EXPECT_EQ(server, "gw.example.com");
  EXPECT_EQ(description, "No connection could be made.");
  UConnectFailedEvent plain(0, "gw.example.com", 10061, "refused");
  EXPECT_EQ(GetProcessEventHandler()->HandleEvent(plain), 5);  // Abort
  // The first argument of the event decides the label: 5 gave "Retry", 0 gives "Continue".
  EXPECT_EQ(button, "Continue");
  Silent();
  EXPECT_EQ(GetProcessEventHandler()->HandleEvent(plain), 3);
  // The German dialog.
  Owner(nullptr);
  setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(GetProcessEventHandler()->HandleEvent(retry), 5);
  EXPECT_EQ(button, "Wiederholen");
}

TEST_F(CertDecisionsTest, ReconnectWaitsWhileTheDriverInstallerRuns) {
  UTunnelEvent e(EVENT_NEED_TO_RECONNECT);
  EXPECT_EQ(GetProcessEventHandler()->HandleEvent(e), 3);
  std::string dir = root_ + "/bin";
  std::filesystem::create_directories(dir);
  // A copy of sleep under the installer's name is enough, since the check goes by the running
  // program's name and not by what it does.
  std::string path = dir + "/NdisInstall.exe";
  std::filesystem::copy_file("/bin/sleep", path);
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("20"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  EXPECT_EQ(GetProcessEventHandler()->HandleEvent(e), 5);
  // Ends the process without waiting out its 20 seconds; waitpid then collects it so that no
  // zombie remains.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

class ClientCertTest : public CertDecisionsTest {
 protected:
  // Asks for a client certificate as if the server had named the test CA as its one accepted
  // issuer. The blob points into der, which therefore has to live until the call returns. Without
  // an issuer the handler gets a null list.
  int Select(const char* host, DWORD flags, PCCERT_CONTEXT* out, bool withIssuer = true) {
    std::vector<unsigned char> der = q9test::SubjectNameDer(Certificates().ca.cert);
    CERT_NAME_BLOB blob{static_cast<DWORD>(der.size()), der.data()};
    SecPkgContext_IssuerListInfoEx issuers{&blob, 1};
    CString h(host);
    return uEventHandlerSelectClientCert(GetProcessEventHandler(), &h, withIssuer ? &issuers : nullptr, flags, out);
  }
  static std::string Name(PCCERT_CONTEXT c) {
    char name[256] = {};
    // A null context skips the call and gives an empty name, so a missing certificate shows up as
    // a failed comparison.
    if (c) q9crypt::CertGetNameStringA(c, q9crypt::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof(name));
    return name;
  }
};

TEST_F(ClientCertTest, NoMatchingCertificateIsDecidedWithoutDialogAndRemembered) {
  AddClientCertificate(Certificates().otherClient, "other", false);
  CaptureLog log;
  // Starts with a value that is not null, so that the null found afterwards proves the handler
  // wrote it.
  PCCERT_CONTEXT out = reinterpret_cast<PCCERT_CONTEXT>(1);
  EXPECT_EQ(Select("gw.example.com", 0, &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(dialogs_, 0);
  // find gives an index, or -1 when the host is unknown. Index 0 with a null certificate means
  // that "none" is itself a remembered choice.
  EXPECT_EQ(GetCertificateDecisions().m_clientCerts.find("gw.example.com"), 0);
  bool line = false;
  for (auto& l : log.lines) line |= l.find("0,,,, Client certificate automatically selected") != std::string::npos;
  EXPECT_TRUE(line);
}

TEST_F(ClientCertTest, OneCertificateIsChosenByTheZonePolicyOrAsked) {
  AddClientCertificate(Certificates().client, "client1", false);
  driver_ = [](HWND dialog, int) { q9dlg::ClickButton(dialog, IDOK); };
  PCCERT_CONTEXT out = nullptr;
  // An intranet name: the zone allows choosing the only certificate without a prompt.
  EXPECT_EQ(Select("intranethost", 0, &out), 0);
  EXPECT_EQ(Name(out), "Q9 Test Client 1");
  EXPECT_EQ(dialogs_, 0);
  // Each context handed out belongs to the caller, including the one that comes from the memory
  // further down.
  q9crypt::CertFreeCertificateContext(out);
  // An Internet site: the user is asked, even for one certificate.
  out = nullptr;
  EXPECT_EQ(Select("gw.example.com", 0, &out), 0);
  EXPECT_EQ(dialogs_, 1);
  EXPECT_EQ(Name(out), "Q9 Test Client 1");
  q9crypt::CertFreeCertificateContext(out);
  // And then it comes from the memory.
  out = nullptr;
  EXPECT_EQ(Select("gw.example.com", 0, &out), 0);
  EXPECT_EQ(dialogs_, 1);
  EXPECT_EQ(Name(out), "Q9 Test Client 1");
  q9crypt::CertFreeCertificateContext(out);
}

TEST_F(ClientCertTest, SilentRefusalIsNotRemembered) {
  AddClientCertificate(Certificates().client, "client1", false);
  AddClientCertificate(Certificates().client2, "client2", false);
  Silent();
  PCCERT_CONTEXT out = nullptr;
  // Two certificates match, so the choice needs a user. In silent mode the request fails with
  // 1400, and the host stays unknown, or a later request could never ask.
  EXPECT_EQ(Select("gw.example.com", 0, &out), 1400);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(GetCertificateDecisions().m_clientCerts.find("gw.example.com"), -1);
  // With a user to ask, the next request asks.
  Owner(nullptr);
  driver_ = [](HWND dialog, int) { q9dlg::ClickButton(dialog, IDOK); };
  EXPECT_EQ(Select("gw.example.com", 0, &out), 0);
  EXPECT_EQ(dialogs_, 1);
  EXPECT_EQ(Name(out), "Q9 Test Client 1");  // the first row, selected at the start
  q9crypt::CertFreeCertificateContext(out);
}

TEST_F(ClientCertTest, DialogThatCannotBeShownIsNotRemembered) {
  AddClientCertificate(Certificates().client, "client1", false);
  AddClientCertificate(Certificates().client2, "client2", false);
  q9dlg::SetBackend(nullptr);  // no user interface at all
  PCCERT_CONTEXT out = nullptr;
  // The code is the same 1 as for a cancelled dialog, but a cancel is remembered and this is not,
  // because no user decided anything.
  EXPECT_EQ(Select("gw.example.com", 0, &out), 1);
  EXPECT_EQ(GetCertificateDecisions().m_clientCerts.find("gw.example.com"), -1);
}

TEST_F(ClientCertTest, OkWithoutSelectionAndCancelGiveNone) {
  AddClientCertificate(Certificates().client, "client1", false);
  AddClientCertificate(Certificates().client2, "client2", false);
  driver_ = [](HWND dialog, int) {
    // The first row is selected when the dialog opens, so the selection has to be cleared to press
    // OK with nothing chosen.
    q9dlg::SelectListRow(GetDlgItem(dialog, IDC_CERT_LIST), -1);
    q9dlg::ClickButton(dialog, IDOK);
  };
  PCCERT_CONTEXT out = nullptr;
  EXPECT_EQ(Select("a.example.com", 0, &out), 1);
  EXPECT_EQ(out, nullptr);
  driver_ = [](HWND dialog, int) { q9dlg::ClickButton(dialog, IDCANCEL); };
  EXPECT_EQ(Select("b.example.com", 0, &out), 1);
  // The first answer after a cancel is 1; from then on the host gets 0 with a null certificate.
  // The total of 2 dialogs is one for each host.
  EXPECT_EQ(Select("b.example.com", 0, &out), 0);  // remembered as none
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(dialogs_, 2);
}

TEST_F(ClientCertTest, AnotherStoreLocationForgetsEveryChoice) {
  AddClientCertificate(Certificates().client, "client1", false);
  PCCERT_CONTEXT out = nullptr;
  EXPECT_EQ(Select("intranethost", 0x10000, &out), 0);
  q9crypt::CertFreeCertificateContext(out);
  EXPECT_EQ(GetCertificateDecisions().m_clientCerts.getCount(), 1);
  out = nullptr;
  // The host is the same as before; only the flags differ. Had the earlier choice been kept, this
  // call would return client 1 from memory.
  EXPECT_EQ(Select("intranethost", 0x20000, &out), 0);  // the machine's store is empty here
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(GetCertificateDecisions().m_dwClientCertStoreFlags, 0x20000u);
  // Again one entry: the old choice is gone and the new "none" has taken its place.
  EXPECT_EQ(GetCertificateDecisions().m_clientCerts.getCount(), 1);
}

TEST_F(ClientCertTest, SetAndFindPerHost) {
  // A made-up pointer that is never dereferenced; it only marks whether the handler wrote to the
  // place.
  PCCERT_CONTEXT place = reinterpret_cast<PCCERT_CONTEXT>(0x1234);
  UClientCertForHostEvent find(EVENT_TYPE_FIND_CLIENT_CERT_FOR_HOST, "never.example.com", nullptr, &place);
  // Finding nothing also answers 0 and leaves the place as it was, so a caller has to set it to
  // null first to tell the two cases apart.
  EXPECT_EQ(GetProcessEventHandler()->HandleEvent(find), 0);
  EXPECT_EQ(place, reinterpret_cast<PCCERT_CONTEXT>(0x1234));  // untouched
  PCCERT_CONTEXT c = ContextOf(Certificates().client2.cert);
  UClientCertForHostEvent set(EVENT_TYPE_SET_CLIENT_CERT_FOR_HOST, "gw.example.com", c, nullptr);
  EXPECT_EQ(GetProcessEventHandler()->HandleEvent(set), 0);
  // Freed as soon as it is set: the find below still has to deliver a usable certificate, so the
  // handler may not rely on the caller's context.
  q9crypt::CertFreeCertificateContext(c);
  PCCERT_CONTEXT found = nullptr;
  UClientCertForHostEvent find2(EVENT_TYPE_FIND_CLIENT_CERT_FOR_HOST, "gw.example.com", nullptr, &found);
  EXPECT_EQ(GetProcessEventHandler()->HandleEvent(find2), 0);
  EXPECT_EQ(Name(found), "Q9 Test Client 2");
  q9crypt::CertFreeCertificateContext(found);
}

}  // namespace

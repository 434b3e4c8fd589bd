// The client certificate of a configuration download against "openssl
// s_server" asking for one: the remembered thumbprint (any case) or "NULL"
// decides without a dialog; without one, the transport's own choice in a
// handshake of its own with the server is presented and remembered.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ZadEzorirEx.h"
#include "capture_log.h"
#include "config_callback.h"
#include "tls_env.h"
#include "u_processinit.h"

namespace {

using namespace q9tlstest;

// tolower is defined only for values of an unsigned char, so the character is passed as one and
// not as a possibly negative char.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// What is remembered before the first download. The lower-case thumbprint and the mixed-case NULL
// show that case does not matter; the server's certificate is in the store but cannot serve as a
// client's.
enum class Stored { None, ClientTwoLowerCase, NullMixedCase, ServerCertificate };
enum class Choice { NoDialog, FirstRow, SecondRow, Cancel };

// One row of the table: what is remembered, how the dialog is answered, and what the server, the
// settings and the log must show afterwards.
struct CertCase {
  const char* name;
  const char* verify;  // "-Verify": a certificate is required; "-verify": asked for, not required
  Stored stored;
  Choice choice;
  bool succeeds;
  const char* presented;  // the client the server saw, empty for none
  // "client1", "client2" and "stored" are replaced by the thumbprint they stand for; other text,
  // such as "NULL", is compared as it is.
  const char* hashAfter;  // "client1", "client2", "stored", "NULL"
  int dialogs;
  const char* line;
};

// Prepares a certificate environment, a web folder for the test server and one client object, seen
// through its configuration and its settings interface.
class ClientCertEnv : public TlsEnv {
 protected:
  // The decisions about certificates are kept for the whole process, not in the client object, so
  // without clearing them one case would inherit the choice of the case before.
  void SetUp() override {
    InitProcessEventHandler();
    TlsEnv::SetUp();
    // Each case starts with nothing remembered for the host.
    GetCertificateDecisions().m_clientCerts.removeAll();
    setenv("Q9_COOKIE_FILE", (root_ + "/cookies.txt").c_str(), 1);
    www_ = root_ + "/www";
    std::filesystem::create_directories(www_ + "/pre");
    // The query is part of the file name, because the test server with -WWW looks for a file named
    // like the whole request path.
    std::FILE* f = std::fopen((www_ + "/pre/config.php?version=2.0").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("<PROFILE VERSION=\"2.0\"/>\n", f);
    std::fclose(f);
    ASSERT_EQ(q9com::CreateObject<CZadEzorirEx>(nullptr, IID_IZadEzorirCfgManagerEx2, reinterpret_cast<void**>(&cfg_)),
              S_OK);
    ASSERT_EQ(cfg_->QueryInterface(IID_IZadEzorirExConnectionSettingsEx, reinterpret_cast<void**>(&settings_)), S_OK);
    file_ = root_ + "/dynamic1.q9c";
  }
  void TearDown() override {
    settings_.Release();
    cfg_.Release();
    unsetenv("Q9_COOKIE_FILE");
    TlsEnv::TearDown();
  }
  // In the user's personal store, which the remembered thumbprint is looked up
  // in; for the system account also in the machine's, where its channel looks.
  void AddToStores(const CertFiles& c, const std::string& name) {
    AddClientCertificate(c, name, false);
    if (geteuid() == 0) AddClientCertificate(c, name, true);
  }
  // The recorded calls and the target file of the previous download are removed first, so what a
  // test finds afterwards belongs to this one.
  HRESULT Load(int port) {
    std::u16string url = Utf8ToWide(("https://localhost:" + std::to_string(port)).c_str());
    std::u16string file = Utf8ToWide(file_.c_str());
    callback_.calls.clear();
    std::filesystem::remove(file_);
    return cfg_->LoadConfiguration2(CComBSTR(url.c_str()), CComBSTR(file.c_str()), &callback_);
  }
  // Keeps two states apart: "null" means that nothing is remembered, "NULL" that the user chose to
  // present no certificate.
  std::string Hash() {
    CComBSTR hash;
    EXPECT_EQ(settings_->get_ClientCertificateHash(&hash.m_str), S_OK);
    return hash.m_str ? WideToUtf8(hash.m_str) : "null";
  }

  std::string www_, file_;
  CComPtr<IZadEzorirCfgManagerEx2> cfg_;
  CComPtr<IZadEzorirExConnectionSettingsEx> settings_;
  q9cfgtest::RecordingCallback callback_;
  CaptureLog log_;
};

class ClientCertDownload : public ClientCertEnv, public ::testing::WithParamInterface<CertCase> {};

TEST_P(ClientCertDownload, PresentsTheChosenCertificate) {
  const CertCase& c = GetParam();
  const auto& pki = Certificates();
  AddToStores(pki.client, "client1");
  AddToStores(pki.client2, "client2");
  AddClientCertificate(pki.server, "server-only", false);  // a key, but no client use
  const std::string stored = c.stored == Stored::ClientTwoLowerCase ? Lower(Thumbprint(pki.client2.cert))
                             : c.stored == Stored::NullMixedCase    ? "nUlL"
                             : c.stored == Stored::ServerCertificate ? Thumbprint(pki.server.cert)
                                                                    : "";
  // With nothing stored the setter is not called at all; an empty thumbprint would be a different
  // starting point from none.
  if (!stored.empty()) {
    ASSERT_EQ(settings_->put_ClientCertificateHash(CComBSTR(Utf8ToWide(stored.c_str()).c_str())), S_OK);
  }
  // Answers the dialog in place of the user. In the cases marked NoDialog it must not run, which
  // the count of dialogs checks.
  driver_ = [&](HWND dialog, int id) {
    ASSERT_EQ(id, IDD_SELECT_CERT);
    if (c.choice == Choice::Cancel) {
      q9dlg::ClickButton(dialog, IDCANCEL);
      return;
    }
    q9dlg::SelectListRow(GetDlgItem(dialog, IDC_CERT_LIST), c.choice == Choice::SecondRow ? 1 : 0);
    q9dlg::ClickButton(dialog, IDOK);
  };
  // The server trusts the test authority for client certificates. "-Verify" ends the handshake if
  // none is presented, "-verify" goes on without one.
  SServer server(pki.server, {c.verify, "1", "-CAfile", pki.ca.cert, "-WWW"}, www_);

  const HRESULT hr = Load(server.port());
  const std::string expectedHash = std::string(c.hashAfter) == "client1"   ? Thumbprint(pki.client.cert)
                                   : std::string(c.hashAfter) == "client2" ? Thumbprint(pki.client2.cert)
                                   : std::string(c.hashAfter) == "stored"  ? stored
                                                                           : std::string(c.hashAfter);
  // Checked before the failed cases return, because cancelling must be remembered even though the
  // download fails.
  EXPECT_EQ(Hash(), expectedHash);
  EXPECT_EQ(dialogs_, c.dialogs);
  EXPECT_TRUE(log_.Contains(c.line)) << log_.Text();
  if (!c.succeeds) {
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_TRUE(callback_.calls.empty());
    return;
  }
  ASSERT_EQ(hr, S_OK) << log_.Text() << server.Output();
  EXPECT_EQ(callback_.calls, std::vector<std::string>{"OnProgress(-1,0,0)"});
  if (*c.presented) {
    EXPECT_NE(server.Output(c.presented, 5000).find(c.presented), std::string::npos) << server.Output();
  } else {
    // The names of both test clients begin with this text, so its absence rules out either
    // certificate.
    EXPECT_EQ(server.Output().find("Q9 Test Client"), std::string::npos) << server.Output();
  }

  // The next download presents the same choice without asking again.
  ASSERT_EQ(Load(server.port()), S_OK) << log_.Text();
  // An unchanged thumbprint and an unchanged count of dialogs together show that the remembered
  // choice was used and not asked for anew.
  EXPECT_EQ(Hash(), expectedHash);
  EXPECT_EQ(dialogs_, c.dialogs);
}

// A stored server certificate is found in the store but passed over, so that case falls back to
// the dialog and ends with the first client's thumbprint in place of the stored one. The cancelled
// case fails because its server insists on a certificate; the stored NULL succeeds because its
// server only asks.
INSTANTIATE_TEST_SUITE_P(
    Table, ClientCertDownload,
    ::testing::Values(
        CertCase{"StoredThumbprintInLowerCase", "-Verify", Stored::ClientTwoLowerCase, Choice::NoDialog, true,
                 "Q9 Test Client 2", "stored", 0, "Select pre-set Client Certificate"},
        CertCase{"StoredNullInAnyCase", "-verify", Stored::NullMixedCase, Choice::NoDialog, true, "", "stored", 0,
                 "Select NULL Client Certificate"},
        CertCase{"NoThumbprintTakesTheHandshake", "-Verify", Stored::None, Choice::SecondRow, true,
                 "Q9 Test Client 2", "client2", 1, "Selected Client Certificate Thumbprint: "},
        CertCase{"WithoutClientUseIsPassedOver", "-Verify", Stored::ServerCertificate, Choice::FirstRow, true,
                 "Q9 Test Client 1", "client1", 1, "Selected Client Certificate Thumbprint: "},
        CertCase{"CancelIsRememberedAsNone", "-Verify", Stored::None, Choice::Cancel, false, "", "NULL", 1,
                 "Select NULL Client Certificate"}),
    [](const ::testing::TestParamInfo<CertCase>& info) { return info.param.name; });

TEST_F(ClientCertEnv, AServerThatCannotBeReachedLeavesTheChoiceToTheDialog) {
  // Not a download: the connector's question asked directly, toward a closed port.
  const int port = FreePort();
  driver_ = [](HWND dialog, int) { q9dlg::ClickButton(dialog, IDCANCEL); };
  CZadEzorirEx* self = static_cast<CZadEzorirEx*>(static_cast<IZadEzorirCfgManagerEx2*>(cfg_.p));
  HINTERNET session = InternetOpenA("t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  // The connection and request are only opened, never sent, so nothing has reached the server
  // before the question is asked.
  HINTERNET connection = InternetConnectA(session, "localhost", static_cast<INTERNET_PORT>(port), nullptr, nullptr,
                                          INTERNET_SERVICE_HTTP, 0, 0);
  HINTERNET request = HttpOpenRequestA(connection, "GET", "/", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0);
  ASSERT_NE(request, nullptr);
  // Asked first without a client object and then with one; the answer must be the same.
  EXPECT_EQ(CZadEzorirEx::SelectClientCert(request, nullptr, "localhost", static_cast<INTERNET_PORT>(port), "/"), 3u);
  EXPECT_EQ(CZadEzorirEx::SelectClientCert(request, self, "localhost", static_cast<INTERNET_PORT>(port), "/x"), 3u);
  EXPECT_TRUE(log_.Contains("Failed to open SSL channel: ")) << log_.Text();
  // Nothing is remembered here although the driver would cancel any dialog, whereas a cancelled
  // download in the table above leaves "NULL".
  EXPECT_EQ(Hash(), "null");
  InternetCloseHandle(session);
}

}  // namespace

// Dialogs 5001, 5006 and 5009 with real windows (wxWidgets on GTK 3 under Xvfb),
// each run by its own procedure and closed by a button press from a timer.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "dlg/wx.h"
#include "test_pki.h"
#include "tls_env.h"

namespace {

using namespace q9tlstest;

// Runs three dialogs one after another and checks what each modal call returns. RunDialog leaves
// the dialog's real procedure and the button to press in two globals, then starts the dialog with
// Pressing in front. Pressing hands messages on to the real procedure and, when its timer fires,
// sends the button click itself. The globals hold one dialog at a time, so runs must not overlap
// or nest.
constexpr UINT_PTR kTimer = 77;
DLGPROC g_real = nullptr;
int g_button = 0;

// The dialog's own procedure, with a timer that presses a button once the dialog is up.
INT_PTR Pressing(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMER && wParam == kTimer) {
    // A window timer repeats until it is killed, so it goes first: a slow click handler then can't
    // meet a second press.
    KillTimer(hwnd, kTimer);
    SendMessage(hwnd, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(g_button), BN_CLICKED), 0);
    return TRUE;
  }
  INT_PTR r = g_real(hwnd, message, wParam, lParam);
  // Started after the real procedure has handled WM_INITDIALOG, so the press finds the controls
  // filled in.
  if (message == WM_INITDIALOG) SetTimer(hwnd, kTimer, 300, nullptr);
  return r;
}

INT_PTR RunDialog(int id, DLGPROC proc, int button, LPARAM param) {
  // Both globals must be set before DialogBoxParamA, which calls Pressing while it creates the
  // window and returns when the dialog has ended.
  g_real = proc;
  g_button = button;
  return DialogBoxParamA(LibraryInstance(), MAKEINTRESOURCEA(id), nullptr, Pressing, param);
}

class CertDialogsSmoke : public TlsEnv {};

TEST_F(CertDialogsSmoke, TheThreeDialogsOpenAndClose) {
  q9dlg::UseWxWidgets();
  ASSERT_TRUE(q9dlg::WxAvailable());
  std::vector<unsigned char> der = q9test::CertificateDer(Certificates().selfSigned.cert);
  PCCERT_CONTEXT cert =
      q9crypt::CertCreateCertificateContext(q9crypt::X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));

  ViewCertStruct view;
  view.errors = {0x800B0109u, 0x800B010Fu};
  view.cert = cert;
  view.host = "localhost";
  EXPECT_EQ(RunDialog(IDD_VIEW_CERT, EventHandlerViewCertDlgProc, IDOK, reinterpret_cast<LPARAM>(&view)), IDYES);

  ConnectFailedInfo info;
  info.server = "gw.example.com";
  // This number, not the id of the pressed button, is the result expected from the dialog.
  info.param = 5;
  info.errorCode = 10061;
  info.description = "No connection could be made because the target machine actively refused it.";
  EXPECT_EQ(RunDialog(IDD_CONNECT_FAILED, EventHandlerConnectFailedDlgProc, IDCANCEL, reinterpret_cast<LPARAM>(&info)), 5);

  // False puts both certificates in the user's store even when the test runs as root, matching the
  // current-user store opened next.
  AddClientCertificate(Certificates().client, "client1", false);
  AddClientCertificate(Certificates().client2, "client2", false);
  HCERTSTORE store =
      q9crypt::CertOpenStore(q9crypt::CERT_STORE_PROV_SYSTEM_W, 0, 0, q9crypt::CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  PCCERT_CONTEXT chosen = nullptr;
  CERT_SELECT_STRUCT_A sel{};
  sel.cCertStore = 1;
  sel.arrayCertStore = &store;
  sel.cCertContext = 1;
  sel.arrayCertContext = &chosen;
  CString host("gw.example.com");
  CertSelectPair pair{&sel, &host};
  EXPECT_EQ(RunDialog(IDD_SELECT_CERT, EventHandlerSelectCertDlgProc, IDOK, reinterpret_cast<LPARAM>(&pair)), IDYES);
  EXPECT_NE(chosen, nullptr);
  q9crypt::CertFreeCertificateContext(chosen);
  q9crypt::CertCloseStore(store, 0);
  q9crypt::CertFreeCertificateContext(cert);
}

}  // namespace

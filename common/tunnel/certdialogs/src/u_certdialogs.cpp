// The procedures of dialogs 5001 (certificate warning) and 5009 (connection
// failure), and the certificate viewer behind the "View certificate" buttons.

#include <cstring>
#include <string>

#include "m_dlg.h"
#include "m_log.h"
#include "m_neterrors.h"
#include "u_certdecisions.h"

using namespace q9tls;

namespace {

// These two values become the dialog's result and reach the caller of mEventHandlerConnectFailed()
// unchanged.
constexpr INT_PTR kContinue = 4;
constexpr INT_PTR kAbort = 5;

// Removes line ends and blanks at the end only, since message texts often finish with a line
// break. "Access denied.\r\n" becomes "Access denied.", and a text of nothing but blanks becomes
// empty.
std::string Trimmed(const CString& text) {
  std::string s = text.GetString();
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Opens the viewer without its detail page and without editing, adding to a store or exporting.
// With withPurpose set, the viewer also judges the chain for server authentication.
void ShowCertificate(HWND parent, PCCERT_CONTEXT cert, HCERTSTORE* stores, DWORD storeCount, bool withPurpose) {
  LPCSTR purpose[] = {szOID_PKIX_KP_SERVER_AUTH};
  CRYPTUI_VIEWCERTIFICATE_STRUCTA view{72,
                                       parent,
                                       CRYPTUI_HIDE_DETAILPAGE | CRYPTUI_DISABLE_EDITPROPERTIES |
                                           CRYPTUI_DISABLE_ADDTOSTORE | CRYPTUI_DISABLE_EXPORT,
                                       nullptr,
                                       cert,
                                       withPurpose ? purpose : nullptr,
                                       withPurpose ? 1u : 0u,
                                       storeCount,
                                       stores};
  CryptUIDlgViewCertificateA(&view, nullptr);
}

}  // namespace

INT_PTR EventHandlerViewCertDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      auto* view = reinterpret_cast<ViewCertStruct*>(lParam);
      if (!view) {
        Q9LOG_WARN("EventHandlerViewCertDlgProc", "WM_INITDIALOG - invalid argument: lParam");
        // Without a record there is nothing to show, so the dialog ends as a no and the
        // certificate is not accepted.
        EndDialog(hwnd, IDNO);
        return TRUE;
      }
      // The record's address comes only with this message. It is kept in the window for the view
      // button, which needs it later.
      SetWindowLongPtrA(hwnd, GWLP_USERDATA, lParam);
      EnableWindow(GetDlgItem(hwnd, IDC_VIEW_CERTIFICATE), view->cert != nullptr);
      // The focus starts on the No button, so pressing Enter without reading declines the
      // certificate.
      SetFocus(GetDlgItem(hwnd, IDCANCEL));
      std::string text;
      for (DWORD code : view->errors) {
        std::string line = Trimmed(GetNetworkErrorText(code));
        // A code without a text adds no line. The separator is written only between lines, so two
        // problems give "- first\r\n- second".
        if (line.empty()) continue;
        if (!text.empty()) text += "\r\n";
        text += "- " + line;
      }
      SetDlgItemTextA(hwnd, IDC_CERT_PROBLEMS, text.c_str());
      return FALSE;  // the focus is set
    }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDOK:
          // The template's Yes button carries IDOK. It is translated to IDYES because that is the
          // one result the decision code accepts.
          EndDialog(hwnd, IDYES);
          return TRUE;
        // Esc and the window's close box send IDCANCEL as well, so both count as a no.
        case IDCANCEL:
          EndDialog(hwnd, IDNO);
          return TRUE;
        case IDC_VIEW_CERTIFICATE: {
          auto* view = reinterpret_cast<ViewCertStruct*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
          if (!view) {
            Q9LOG_WARN("EventHandlerViewCertDlgProc", "Invalid argument: pViewCertStruct");
            return TRUE;
          }
          // The certificate's own store is handed along, where there is one, so that the viewer
          // can look for issuer certificates in it.
          HCERTSTORE store = view->cert ? view->cert->hCertStore : nullptr;
          ShowCertificate(hwnd, view->cert, store ? &store : nullptr, store ? 1 : 0, true);
          return TRUE;
        }
        default:
          return FALSE;
      }
    default:
      return FALSE;
  }
}

INT_PTR EventHandlerConnectFailedDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      auto* info = reinterpret_cast<ConnectFailedInfo*>(lParam);
      if (!info) {
        Q9LOG_WARN("EventHandlerConnectFailedDlgProc", "WM_INITDIALOG  - invalid argument: lParam");
        EndDialog(hwnd, IDABORT);  // 3: a bad parameter
        return TRUE;
      }
      // Only the label changes for this value: the button still ends the dialog with kContinue. If
      // the string cannot be loaded, the template's own label stays.
      if (info->param == 5) {
        CString retry = LoadResourceString(IDS_RETRY);
        if (!retry.IsEmpty()) SetDlgItemTextA(hwnd, IDOK, retry.GetString());
      }
      // Printed as unsigned, so a code with the top bit set does not turn negative: 0x800B0109
      // appears as 2148204809.
      SetDlgItemTextA(hwnd, IDC_FAILED_ERROR, SFormat("%u", static_cast<unsigned>(info->errorCode)).GetString());
      SetDlgItemTextA(hwnd, IDC_FAILED_SERVER, info->server.GetString());
      SetDlgItemTextA(hwnd, IDC_FAILED_DESCRIPTION, info->description.GetString());
      // TRUE leaves the focus to the dialog manager, unlike the warning dialog, which places it
      // itself.
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK) {
        EndDialog(hwnd, kContinue);
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {
        EndDialog(hwnd, kAbort);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

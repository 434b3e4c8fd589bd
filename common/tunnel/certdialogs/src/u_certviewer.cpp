// The certificate viewer: what a certificate says and whether its chain is trusted.
#include <mutex>
#include <string>
#include <vector>

#include "crypt/certtext.h"
#include "dlg/dialog.h"
#include "m_neterrors.h"
#include "u_certdecisions.h"

using namespace q9tls;

namespace {

// Both dialog template and control are addressed by number, so the value used in AddDialog must be
// the one passed to MAKEINTRESOURCEA.
constexpr int kViewer = 1;
constexpr int kText = 100;

// One row holds the wording for one language. The rows are filled by position, so a new field must
// go to the same place in every row. The dialog templates take title and ok; the other texts are
// used by Describe.
struct Labels {
  LANGID lang;
  const char* title;
  const char* issuedTo;
  const char* issuedBy;
  const char* validFrom;
  const char* validTo;
  const char* serial;
  const char* thumbprint;
  const char* names;
  const char* purposes;
  const char* status;
  const char* valid;
  const char* ok;
};

// The first row doubles as the fallback of LabelsFor, so English has to stay first. A new row
// brings both a dialog template and the labels of the text.
const Labels kLabels[] = {
    {LANG_ENGLISH_US, "Certificate", "Issued to", "Issued by", "Valid from", "to", "Serial number",
     "Thumbprint (SHA-1)", "Names", "Intended purposes", "Status", "This certificate is valid.", "OK"},
    {LANG_GERMAN_DE, "Zertifikat", "Ausgestellt für", "Ausgestellt von", "Gültig ab", "bis", "Seriennummer",
     "Fingerabdruck (SHA-1)", "Namen", "Beabsichtigte Zwecke", "Status", "Dieses Zertifikat ist gültig.", "OK"},
    {LANG_SPANISH_ES, "Certificado", "Emitido para", "Emitido por", "Válido desde", "hasta", "Número de serie",
     "Huella digital (SHA-1)", "Nombres", "Propósitos", "Estado", "Este certificado es válido.", "Aceptar"},
    {LANG_FRENCH_FR, "Certificat", "Délivré à", "Délivré par", "Valide du", "au", "Numéro de série",
     "Empreinte (SHA-1)", "Noms", "Rôles prévus", "État", "Ce certificat est valide.", "OK"},
    {LANG_CHINESE_TRADITIONAL, "憑證", "發給", "簽發者", "有效期自", "到", "序號", "指紋 (SHA-1)", "名稱",
     "預定目的", "狀態", "此憑證有效。", "確定"},
    {LANG_JAPANESE_JP, "証明書", "発行先", "発行者", "有効期間の開始", "終了", "シリアル番号", "拇印 (SHA-1)", "名前",
     "目的", "状態", "この証明書は有効です。", "OK"},
    {LANG_KOREAN_KR, "인증서", "발급 대상", "발급자", "유효 기간 시작", "끝", "일련 번호", "지문 (SHA-1)", "이름",
     "용도", "상태", "이 인증서는 유효합니다.", "확인"},
    {LANG_RUSSIAN_RU, "Сертификат", "Кому выдан", "Кем выдан", "Действителен с", "по", "Серийный номер",
     "Отпечаток (SHA-1)", "Имена", "Назначения", "Состояние", "Этот сертификат действителен.", "ОК"},
    {LANG_CHINESE_SIMPLIFIED, "证书", "颁发给", "颁发者", "有效期从", "到", "序列号", "指纹 (SHA-1)", "名称",
     "预期目的", "状态", "此证书有效。", "确定"},
};

// Compares the whole LANGID, not just the primary language: another regional variant of a listed
// language gets the first row.
const Labels& LabelsFor(LANGID lang) {
  for (const Labels& l : kLabels)
    if (l.lang == lang) return l;
  return kLabels[0];
}

q9dlg::ResourceModule& ViewerResources() {
  static q9dlg::ResourceModule module("certviewer");
  static std::once_flag once;
  // The module is static and shared by later calls, so the templates are added once, even when two
  // threads open their first viewer together.
  std::call_once(once, [] {
    // Edit and button keep a margin of 7 units at the right: 7 + 286 = 293 and 243 + 50 = 293 of
    // 300. The edit ends at 7 + 164 = 171, which leaves 7 units above the button at 178.
    for (const Labels& l : kLabels)
      module.AddDialog(l.lang, kViewer,
                       DlgTemplate{l.title, 300, 200, "MS Shell Dlg", 8,
                                   {{ControlKind::Edit, kText, "", 7, 7, 286, 164,
                                     ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER},
                                    {ControlKind::Button, IDOK, l.ok, 243, 178, 50, 14, BS_DEFPUSHBUTTON}}});
  });
  return module;
}

// Each byte becomes two upper-case digits, high half first, with a space between bytes: 0x0A 0xFF
// gives "0A FF". A count of 0 gives an empty string and leaves p unread.
std::string Hex(const unsigned char* p, unsigned n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Needs a non-null certificate context, which CryptUIDlgViewCertificateA checks beforehand. The
// lines come from the certificate itself, except the last, which is the result of building and
// checking its chain.
std::string Describe(const CRYPTUI_VIEWCERTIFICATE_STRUCTA& v) {
  const Labels& l = LabelsFor(GetUserDefaultUILanguage());
  PCCERT_CONTEXT cert = v.pCertContext;
  // A multiline edit control breaks lines at CR LF; a bare newline would not do.
  std::string nl = "\r\n";
  std::string out = std::string(l.issuedTo) + ": " + q9crypt::CertNameLine(cert, false) + nl;
  out += std::string(l.issuedBy) + ": " + q9crypt::CertNameLine(cert, true) + nl;
  out += std::string(l.validFrom) + " " + q9crypt::CertValidityText(cert, false) + " " + l.validTo + " " +
         q9crypt::CertValidityText(cert, true) + nl;
  out += std::string(l.serial) + ": " + q9crypt::CertSerialHex(cert) + nl;
  // A SHA-1 hash is 20 bytes long.
  unsigned char md[20];
  DWORD mdLen = sizeof md;
  // On failure the length is set to 0 so that Hex does not read the unfilled buffer; the label
  // then stands without a value.
  if (!q9crypt::CertGetCertificateContextProperty(cert, q9crypt::CERT_HASH_PROP_ID, md, &mdLen)) mdLen = 0;
  out += std::string(l.thumbprint) + ": " + Hex(md, mdLen) + nl;
  std::string names;
  for (const std::string& dns : q9crypt::CertDnsNames(cert)) names += (names.empty() ? "" : ", ") + dns;
  if (!names.empty()) out += std::string(l.names) + ": " + names + nl;
  std::vector<std::string> usages;
  if (q9crypt::CertKeyUsageNames(cert, &usages)) {
    std::string list;
    for (const std::string& u : usages) list += (list.empty() ? "" : ", ") + u;
    out += std::string(l.purposes) + ": " + list + nl;
  }
  // Whether the chain is trusted for the purposes asked about.
  std::vector<char*> usage;
  // Only the pointers are collected. The strings stay with the caller's structure, which must
  // outlive the chain call.
  for (DWORD i = 0; i < v.cPurposes; ++i) usage.push_back(const_cast<char*>(v.rgszPurposes[i]));
  // With AND the chain has to be good for all the listed purposes. An empty list sets no
  // restriction, and then a null pointer goes with the count of 0.
  CERT_CHAIN_PARA para{sizeof(CERT_CHAIN_PARA),
                       {USAGE_MATCH_TYPE_AND, {static_cast<DWORD>(usage.size()), usage.empty() ? nullptr : usage.data()}}};
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The chain call takes a single additional store, so the first one is handed over; it can supply
  // intermediate certificates.
  HCERTSTORE extra = v.cStores && v.rghStores ? v.rghStores[0] : nullptr;
  std::string status;
  if (CertGetCertificateChain(nullptr, v.pCertContext, nullptr, extra, &para, 0, nullptr, &chain)) {
    CERT_CHAIN_POLICY_STATUS st{sizeof(st), 0, 0, 0, nullptr};
    CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, nullptr, &st);
    // Zero means the base policy found nothing wrong. Otherwise the error's text is shown, and
    // line ends at its tail are cut off below so that the status stays on one line.
    status = st.dwError ? GetNetworkErrorText(st.dwError).GetString() : l.valid;
    CertFreeCertificateChain(chain);
  }
  while (!status.empty() && (status.back() == '\n' || status.back() == '\r')) status.pop_back();
  out += std::string(l.status) + ": " + status;
  return out;
}

struct ViewerState {
  std::string text;
};

INT_PTR ViewerProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    // The state is needed only here, since the edit control keeps its own copy of the text.
    SetDlgItemTextA(hwnd, kText, reinterpret_cast<ViewerState*>(lParam)->text.c_str());
    return TRUE;
  }
  // IDCANCEL arrives for Esc and the close box. Both ways out end with IDOK, because there is
  // nothing to refuse in a viewer.
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    EndDialog(hwnd, IDOK);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

BOOL CryptUIDlgViewCertificateA(const CRYPTUI_VIEWCERTIFICATE_STRUCTA* view, BOOL* propertiesChanged) {
  // The viewer changes no certificate properties, so the answer is FALSE on every path, including
  // the failing ones.
  if (propertiesChanged) *propertiesChanged = FALSE;
  if (!view || !view->pCertContext || !view->pCertContext->pbCertEncoded) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The state may live on the stack because DialogBoxParamA returns only after the dialog has
  // closed.
  ViewerState state{Describe(*view)};
  // A dialog that cannot be created gives -1 or 0 rather than IDOK, and so FALSE.
  return DialogBoxParamA(ViewerResources().handle(), MAKEINTRESOURCEA(kViewer), view->hwndParent, ViewerProc,
                         reinterpret_cast<LPARAM>(&state)) == IDOK;
}

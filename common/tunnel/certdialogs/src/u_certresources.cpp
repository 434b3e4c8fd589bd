// Dialogs 5001, 5006 and 5009 and their strings, in the nine languages.
#include <mutex>

#include "m_dlg.h"
#include "u_certdecisions.h"

namespace {

// One row of the table below, filled by position. All members after lang have the same type, so
// the compiler cannot notice two swapped texts, and a row that is too short leaves its last
// members null. A new member needs its text at the same place in every row.
struct Texts {
  LANGID lang;
  // 5001
  const char* warningTitle;
  const char* unableToVerify;
  const char* proceed;
  const char* yes;
  const char* no;
  // Used twice: on the warning dialog and on the certificate selection dialog.
  const char* viewCertificate;
  // 5009
  const char* failureTitle;
  const char* server;
  const char* errorCode;
  const char* description;
  // The usual label of the failure dialog's IDOK button. The dialog procedure may replace it with
  // the retry text from the string table.
  const char* continueText;
  const char* abort;
  // 5006
  const char* selectTitle;
  const char* ok;
  const char* cancel;
  // string table
  const char* issuedTo;
  const char* issuedBy;
  const char* expirationDate;
  const char* friendlyName;
  // Registered as a string rather than placed in a template, because it is needed only when the
  // dialog procedure changes a label at run time.
  const char* retry;
};

// The texts are UTF-8, so this source must be saved that way. An ampersand marks the access key of
// a button. The Chinese, Japanese and Korean rows append it as "(&V)", since their labels contain
// no Latin letter to underline.
const Texts kTexts[] = {
    {LANG_ENGLISH_US, "Security Warning", "Unable to verify SSL certificate presented by the server",
     "Do you want to proceed?", "Yes", "No", "&View certificate", "Connection failure", "Server:", "Error code:",
     "Description:", "Continue", "Abort", "Select certificate", "OK", "Cancel", "Issued To", "Issued By",
     "Expiration Date", "Friendly Name", "Retry"},
    {LANG_GERMAN_DE, "Sicherheitswarnung", "Das vom Server vorgelegte SSL-Zertifikat kann nicht überprüft werden",
     "Möchten Sie fortfahren?", "Ja", "Nein", "&Zertifikat anzeigen", "Verbindungsfehler", "Server:", "Fehlercode:",
     "Beschreibung:", "Weiter", "Abbrechen", "Zertifikat auswählen", "OK", "Abbrechen", "Ausgestellt für",
     "Ausgestellt von", "Ablaufdatum", "Anzeigename", "Wiederholen"},
    {LANG_SPANISH_ES, "Advertencia de seguridad", "No se puede verificar el certificado SSL presentado por el servidor",
     "¿Desea continuar?", "Sí", "No", "&Ver certificado", "Error de conexión", "Servidor:", "Código de error:",
     "Descripción:", "Continuar", "Anular", "Seleccionar certificado", "Aceptar", "Cancelar", "Emitido para",
     "Emitido por", "Fecha de expiración", "Nombre descriptivo", "Reintentar"},
    {LANG_FRENCH_FR, "Avertissement de sécurité", "Impossible de vérifier le certificat SSL présenté par le serveur",
     "Voulez-vous continuer ?", "Oui", "Non", "&Afficher le certificat", "Échec de la connexion", "Serveur :",
     "Code d'erreur :", "Description :", "Continuer", "Abandonner", "Sélectionner un certificat", "OK", "Annuler",
     "Délivré à", "Délivré par", "Date d'expiration", "Nom convivial", "Réessayer"},
    {LANG_CHINESE_TRADITIONAL, "安全性警告", "無法驗證伺服器提供的 SSL 憑證", "是否要繼續?", "是", "否",
     "檢視憑證(&V)", "連線失敗", "伺服器:", "錯誤碼:", "描述:", "繼續", "中止", "選取憑證", "確定", "取消", "發給",
     "簽發者", "到期日", "易記名稱", "重試"},
    {LANG_JAPANESE_JP, "セキュリティの警告", "サーバーが提示した SSL 証明書を検証できません", "続行しますか?", "はい",
     "いいえ", "証明書の表示(&V)", "接続エラー", "サーバー:", "エラー コード:", "説明:", "続行", "中止",
     "証明書の選択", "OK", "キャンセル", "発行先", "発行者", "有効期限", "フレンドリ名", "再試行"},
    {LANG_KOREAN_KR, "보안 경고", "서버가 제시한 SSL 인증서를 확인할 수 없습니다", "계속하시겠습니까?", "예",
     "아니요", "인증서 보기(&V)", "연결 실패", "서버:", "오류 코드:", "설명:", "계속", "중단", "인증서 선택", "확인",
     "취소", "발급 대상", "발급자", "만료 날짜", "이름", "다시 시도"},
    {LANG_RUSSIAN_RU, "Предупреждение системы безопасности", "Не удается проверить SSL-сертификат, предъявленный сервером",
     "Продолжить?", "Да", "Нет", "&Просмотреть сертификат", "Сбой подключения", "Сервер:", "Код ошибки:",
     "Описание:", "Продолжить", "Прервать", "Выбор сертификата", "ОК", "Отмена", "Кому выдан", "Кем выдан",
     "Срок действия", "Понятное имя", "Повторить"},
    {LANG_CHINESE_SIMPLIFIED, "安全警告", "无法验证服务器提供的 SSL 证书", "是否继续?", "是", "否", "查看证书(&V)",
     "连接失败", "服务器:", "错误代码:", "描述:", "继续", "中止", "选择证书", "确定", "取消", "颁发给", "颁发者",
     "截止日期", "友好名称", "重试"},
};

// Each control lists its number, text, left, top, width, height and style. The layout is the same
// for every language, so a longer translation has to fit: the message beside the icon has 197 by
// 18 units, about two lines. Controls numbered -1 are never addressed by the dialog procedure.
DlgTemplate ViewCertDialog(const Texts& t) {
  // The problem list is multi-line because the procedure joins its entries with line breaks, and
  // it scrolls when they need more than its 110 units. The default button is No, in line with the
  // focus set at start.
  return DlgTemplate{t.warningTitle, 239, 196, "MS Shell Dlg", 8,
                     {{ControlKind::Icon, -1, "warning", 7, 7, 21, 20, 0},
                      {ControlKind::Static, -1, t.unableToVerify, 35, 10, 197, 18, 0},
                      {ControlKind::Edit, IDC_CERT_PROBLEMS, "", 7, 32, 225, 110,
                       ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER},
                      {ControlKind::Static, -1, t.proceed, 7, 150, 225, 10, 0},
                      {ControlKind::Button, IDOK, t.yes, 7, 172, 60, 14, WS_TABSTOP},
                      {ControlKind::Button, IDCANCEL, t.no, 72, 172, 60, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
                      {ControlKind::Button, IDC_VIEW_CERTIFICATE, t.viewCertificate, 150, 172, 82, 14, WS_TABSTOP}}};
}

// The three captions stand beside empty fields that the dialog procedure fills in. The fields end
// at 62 + 178 = 240, which leaves a margin of 7 in the width of 247.
DlgTemplate ConnectFailedDialog(const Texts& t) {
  // SS_NOPREFIX shows an ampersand in a server name or description as it is. Without it the
  // character would vanish and underline the next one.
  const DWORD field = SS_SUNKEN | SS_NOPREFIX;
  return DlgTemplate{t.failureTitle, 247, 123, "MS Shell Dlg", 8,
                     {{ControlKind::Static, -1, t.server, 7, 10, 52, 8, 0},
                      {ControlKind::Static, -1, t.errorCode, 7, 28, 52, 8, 0},
                      {ControlKind::Static, -1, t.description, 7, 46, 52, 8, 0},
                      {ControlKind::Static, IDC_FAILED_SERVER, "", 62, 8, 178, 12, field},
                      {ControlKind::Static, IDC_FAILED_ERROR, "", 62, 26, 178, 12, field},
                      {ControlKind::Static, IDC_FAILED_DESCRIPTION, "", 62, 44, 178, 36, field},
                      {ControlKind::Button, IDOK, t.continueText, 62, 100, 60, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
                      {ControlKind::Button, IDCANCEL, t.abort, 130, 100, 60, 14, WS_TABSTOP}}};
}

// The list starts out empty; its contents depend on the certificates available at run time. List
// and view button share a right edge, 7 + 268 = 222 + 53 = 275, so a change of width affects both.
DlgTemplate SelectCertDialog(const Texts& t) {
  // One row at most can be selected, and it stays highlighted when the focus moves to a button.
  // Clicking a column header does nothing, so it cannot trigger a sort.
  return DlgTemplate{t.selectTitle, 282, 118, "MS Shell Dlg", 8,
                     {{ControlKind::ListView, IDC_CERT_LIST, "", 7, 7, 268, 82,
                       LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER | WS_BORDER | WS_TABSTOP},
                      {ControlKind::Button, IDOK, t.ok, 112, 97, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
                      {ControlKind::Button, IDCANCEL, t.cancel, 167, 97, 50, 14, WS_TABSTOP},
                      {ControlKind::Button, IDC_VIEW_SELECTED, t.viewCertificate, 222, 97, 53, 14, WS_TABSTOP}}};
}

}  // namespace

void RegisterCertificateResources() {
  // Guards against double registration when several threads or repeated start-up calls arrive
  // here. Latecomers wait until the first call has finished, so the resources are complete when
  // any call returns.
  static std::once_flag once;
  std::call_once(once, [] {
    q9dlg::ResourceModule& m = LibraryResources();
    // Each row gives three dialogs and five strings, so nine languages make 27 dialogs and 45
    // strings. The text pointers refer to literals, which remain valid for the whole run of the
    // process.
    for (const Texts& t : kTexts) {
      m.AddDialog(t.lang, IDD_VIEW_CERT, ViewCertDialog(t));
      m.AddDialog(t.lang, IDD_CONNECT_FAILED, ConnectFailedDialog(t));
      m.AddDialog(t.lang, IDD_SELECT_CERT, SelectCertDialog(t));
      // These numbers must match those the dialog code asks for, such as IDS_RETRY in the failure
      // dialog. A language added to the table needs no change here.
      m.AddString(t.lang, IDS_ISSUED_TO, t.issuedTo);
      m.AddString(t.lang, IDS_ISSUED_BY, t.issuedBy);
      m.AddString(t.lang, IDS_EXPIRATION_DATE, t.expirationDate);
      m.AddString(t.lang, IDS_FRIENDLY_NAME, t.friendlyName);
      m.AddString(t.lang, IDS_RETRY, t.retry);
    }
  });
}

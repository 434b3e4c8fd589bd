/*
 * Supplies proxy credentials from a process-wide cache and asks the user in a dialog when the
 * cache has none that fit. InstallProxyCredentialsOperations() ties two event types to
 * RequestProxyCredentials() and SetProxyCredentials(), which share that cache and hold the
 * handler's database lock while they use it. Items are found by a key made of target, proxy, realm
 * and scheme, and each carries a digest that the caller hands back; seeing the same digest again
 * marks the item as tried without success. The dialog writes its input into the caller's
 * ProxyCredInfo, with the password encrypted, and from there it enters the cache.
 */
#include "u_proxycredentials.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "m_crypted.h"
#include "m_digest.h"
#include "m_exception.h"
#include "m_log.h"
#include "u_eventhandlerimpl.h"

namespace {

// Writes the length before the text, so that neighbouring parts cannot run into each other: "ab"
// and "c" give 2:ab1:c, while "a" and "bc" give 1:a2:bc. A null text counts as an empty one and
// gives 0:.
void AppendPart(CString& key, const char* text) {
  CString part(text ? text : "");
  key += SFormat("%d:", part.GetLength());
  key += part;
}

void CopyOut(CString* out, const CString& value) {
  if (out) *out = value;
}

}  // namespace

// The password is stored as given; the dialog passes it encrypted. The key stays out of the
// digest, so equal credentials under two keys have equal digests.
UProxyCredentialsListItem::UProxyCredentialsListItem(const char* key, const char* user, const char* domain,
                                                     const char* password)
    : m_csKey(key ? key : ""), m_csUser(user ? user : ""), m_csPassword(password ? password : ""),
      m_csDomain(domain ? domain : "") {
  // Each text with its length, so that moving a character from one to the next changes the digest.
  CString all;
  AppendPart(all, m_csUser);
  AppendPart(all, m_csPassword);
  AppendPart(all, m_csDomain);
  CMD5 md5;
  md5.Digest(m_digest, all.GetString(), all.GetLength());
  WipeString(all);
}

UProxyCredentialsListItem::~UProxyCredentialsListItem() { WipeString(m_csPassword); }

// The list keeps ownership, and the lock taken here ends with the call, so a caller must hold the
// database lock for as long as it uses the returned item. A null or empty key finds nothing.
UProxyCredentialsListItem* UProxyCredentialsList::find(const char* key) {
  if (!key || !*key) return nullptr;
  UAutoSync lock(this);
  for (int i = 0; i < getCount(); ++i) {
    auto* item = static_cast<UProxyCredentialsListItem*>(getObject(i));
    if (item && item->m_csKey == key) return item;
  }
  return nullptr;
}

bool UProxyCredentialsList::erase(const char* key) {
  UAutoSync lock(this);
  for (int i = 0; i < getCount(); ++i) {
    auto* item = static_cast<UProxyCredentialsListItem*>(getObject(i));
    if (item && item->m_csKey == key) {
      removeObject(i);
      delete item;
      return true;
    }
  }
  return false;
}

CString ProxyCredentialsKey(const ProxyCredInfo& info) {
  CString key;
  AppendPart(key, info.targetHost);
  AppendPart(key, info.proxyHost);
  AppendPart(key, info.realm);
  AppendPart(key, info.scheme);
  return key;
}

// The key of a default-built record stands for credentials that are not tied to a particular
// target; RequestProxyCredentials() falls back to it.
CString ConfiguredProxyCredentialsKey() { return ProxyCredentialsKey(ProxyCredInfo()); }

void InstallProxyCredentialsOperations() {
  static UProxyCredentialsList cache;  // lives as long as the process-wide handler
  UEventHandlerImpl& handler = GetProcessEventHandlerImpl();
  // One operation serves both events and picks the function by type. It captures nothing, as the
  // cache is static, so it can be kept after this function returns.
  auto operation = [](UEventHandlerImpl& h, UTunnelEvent& event) {
    ProxyCredInfo* info = q9tunnel::EventRecord<UProxyCredentialsEvent>(event).info;
    if (!info) Q9_THROW(-1, "UEventHandlerImpl::HandleEvent", "Invalid argument: ProxyCredInfo");
    return event.type == EVENT_TYPE_REQUEST_PROXY_CREDENTIALS ? RequestProxyCredentials(h, cache, *info)
                                                               : SetProxyCredentials(h, cache, *info);
  };
  handler.setEventOperation(EVENT_TYPE_REQUEST_PROXY_CREDENTIALS, operation);
  handler.setEventOperation(EVENT_TYPE_SET_PROXY_CREDENTIALS, operation);
}

// Returns 0 with the outputs filled, or non-zero when there is nothing to use. The digest decides
// between cache and dialog: the first call gets the cached item and its digest; if the proxy
// refuses, the caller asks again with that digest, it now equals the item's, and the item is
// erased and the user is asked. Without a digest a cached item is handed out each time.
int RequestProxyCredentials(UEventHandlerImpl& handler, UProxyCredentialsList& cache, ProxyCredInfo& info) {
  const char* fn = "UEventHandlerImpl::mEventHandlerRequestProxyCredentials";
  int answer = 0;
  try {
    CString key = ProxyCredentialsKey(info);
    UEventHandlerImpl::DatabaseLock lock(handler, fn);
    // The tuple's own item first, then the credentials the session configured.
    CString found = key;
    UProxyCredentialsListItem* item = cache.find(key);
    if (!item) {
      found = ConfiguredProxyCredentialsKey();
      item = cache.find(found);
    }
    if (item) {
      if (!info.digest || std::memcmp(item->m_digest, info.digest, 16) != 0) {
        CopyOut(info.user, item->m_csUser);
        CopyOut(info.domain, item->m_csDomain);
        CopyOut(info.password, item->m_csPassword);
        if (info.digest) std::memcpy(info.digest, item->m_digest, 16);
        return 0;
      }
      Q9LOG_DETAIL(fn, "UEventHandlerImpl::mEventHandlerRequestProxyCredentials: Current credentials are invalid. "
                       "Request new\n");
      cache.erase(found);
    }
    int result = -1;
    RegisterProxyCredentialsDialog();
    HINSTANCE resources = handler.m_hResourceInstance ? static_cast<HINSTANCE>(handler.m_hResourceInstance.load())
                                                      : LibraryInstance();
    auto outcome = handler.showDialog(
        [&](HWND owner) {
          return static_cast<int>(DialogBoxParamA(resources, MAKEINTRESOURCEA(IDD_PROXY_CREDENTIALS), owner,
                                                  EventHandlerProxyCredentialsDlgProc,
                                                  reinterpret_cast<LPARAM>(&info)));
        },
        &result);
    // No answer from the user is a refusal: the caller must not go on with empty credentials.
    if (outcome == UEventHandlerImpl::DialogOutcome::Silent) {
      Q9LOG_WARN(fn, "Cannot display user interface due to Silent mode");
      return ERROR_CANCELLED;
    }
    if (outcome == UEventHandlerImpl::DialogOutcome::Refused) {
      Q9LOG_WARNF(fn, "Cannot display user interface because rejected by the handler (dwRet: %1)", ERROR_CANCELLED);
      return ERROR_CANCELLED;
    }
    answer = result;
    if (answer == 0) {
      // The lookup missed or the matching item was erased, so adding keeps one item per key. The
      // new item goes under the tuple's key even if the refused one was the configured one. If it
      // cannot be cached the answer stays 0, as the caller already has the user's input.
      auto* fresh = new (std::nothrow) UProxyCredentialsListItem(
          key, info.user ? info.user->GetString() : "", info.domain ? info.domain->GetString() : "",
          info.password ? info.password->GetString() : "");
      if (!fresh || cache.addObject(fresh) < 0) {
        delete fresh;
        Q9LOG_WARN(fn, "Can not create new cached proxy credentials item");
      } else if (info.digest) {
        std::memcpy(info.digest, fresh->m_digest, 16);
      }
    }
  }
  Q9_CATCH_BOUNDARY(fn, "UEventHandlerImpl::mEventHandlerRequestProxyCredentials - EXCEPTION", answer)
  return answer;
}

int SetProxyCredentials(UEventHandlerImpl& handler, UProxyCredentialsList& cache, ProxyCredInfo& info) {
  const char* fn = "UEventHandlerImpl::mEventHandlerSetProxyCredentials";
  int answer = 0;
  try {
    CString key = ProxyCredentialsKey(info);
    UEventHandlerImpl::DatabaseLock lock(handler, fn);
    // Erased first, since find() returns the first match and an old item could hide the new one.
    // With no item under the key the erase does nothing.
    cache.erase(key);
    cache.addObject(new UProxyCredentialsListItem(key, info.user ? info.user->GetString() : "",
                                                  info.domain ? info.domain->GetString() : "",
                                                  info.password ? info.password->GetString() : ""));
  }
  Q9_CATCH_BOUNDARY(fn, "UEventHandlerImpl::mEventHandlerSetProxyCredentials - EXCEPTION", answer)
  return answer;
}

void UProxyCredentialsDlgLogic::OnInitDialog(IProxyCredentialsDlgControls& dlg, ProxyCredInfo* info) {
  if (!info) {
    Q9LOG_WARN("EventHandlerProxyCredentialsDlgProc", "WM_INITDIALOG - Invalid argument: lParam");
    dlg.EndDialog(-1);
    return;
  }
  m_pInfo = info;
  // The comparison is case-sensitive and relies on the upper-case names that the channel's scheme
  // selection yields. The domain fields are shown for NTLM alone.
  bool ntlm = info->scheme && std::strcmp(info->scheme, "NTLM") == 0;
  dlg.ShowItem(IDC_CRED_DOMAIN_LABEL, ntlm);
  dlg.ShowItem(IDC_CRED_DOMAIN, ntlm);
  dlg.SetEndEllipsis(IDC_CRED_PROXY_HOST);
  dlg.SetItemText(IDC_CRED_PROXY_HOST, info->proxyHost ? info->proxyHost : "");
  if (info->user && !info->user->IsEmpty()) dlg.SetItemText(IDC_CRED_USER, *info->user);
  if (info->domain && !info->domain->IsEmpty()) dlg.SetItemText(IDC_CRED_DOMAIN, *info->domain);
  dlg.SetItemText(IDC_CRED_PASSWORD, "");
}

// Returns true when the button was handled here. The three output strings must exist for OK, since
// the input is written through them. The dialog ends with 0 for success, -1 for a failure or
// ERROR_CANCELLED, and RequestProxyCredentials() takes 0 alone as an answer to cache.
bool UProxyCredentialsDlgLogic::OnCommand(IProxyCredentialsDlgControls& dlg, int id) {
  if (id == 1) {
    if (!m_pInfo || !m_pInfo->user || !m_pInfo->domain || !m_pInfo->password) {
      Q9LOG_WARN("EventHandlerProxyCredentialsDlgProc", "WM_COMMAND: IDOK - Invalid argument: lpProxyCredInfo");
      dlg.EndDialog(-1);
      return true;
    }
    *m_pInfo->user = dlg.GetItemText(IDC_CRED_USER, 255);
    *m_pInfo->domain = dlg.GetItemText(IDC_CRED_DOMAIN, 255);
    WipeString(*m_pInfo->password);
    *m_pInfo->password = dlg.GetItemText(IDC_CRED_PASSWORD, 255);
    // An unprotected password is never handed on: the caller gets a failed dialog, not empty credentials.
    if (!UCryptedString::EncryptString(*m_pInfo->password)) {
      Q9LOG_WARN("EventHandlerProxyCredentialsDlgProc", "WM_COMMAND: IDOK - Failed to protect the password");
      dlg.EndDialog(-1);
      return true;
    }
    dlg.EndDialog(0);
    return true;
  }
  if (id == 2) {
    dlg.EndDialog(ERROR_CANCELLED);
    return true;
  }
  return false;
}

namespace {

constexpr DWORD SS_ENDELLIPSIS = 0x00004000;

// Dialog 5008 seen through IProxyCredentialsDlgControls.
class CredentialsWindow : public IProxyCredentialsDlgControls {
 public:
  explicit CredentialsWindow(HWND hwnd) : hwnd_(hwnd) {}
  CString GetItemText(int id, int maxChars) override {
    // One byte more than maxChars for the terminating zero: 255 characters need 256 bytes, and the
    // count given to the API includes it. The buffer is wiped afterwards since the password passes
    // through it too.
    std::vector<char> buffer(static_cast<std::size_t>(maxChars) + 1, 0);
    GetDlgItemTextA(hwnd_, id, buffer.data(), maxChars + 1);
    CString text(buffer.data());
    WipeBuffer(buffer.data(), buffer.size());
    return text;
  }
  void SetItemText(int id, const char* text) override { SetDlgItemTextA(hwnd_, id, text); }
  void ShowItem(int id, bool show) override { ShowWindow(GetDlgItem(hwnd_, id), show ? SW_SHOW : SW_HIDE); }
  void SetEndEllipsis(int id) override {
    HWND c = GetDlgItem(hwnd_, id);
    if (c) SetWindowLongPtrA(c, GWL_STYLE, GetWindowLongPtrA(c, GWL_STYLE) | SS_ENDELLIPSIS);
  }
  void EndDialog(int result) override { ::EndDialog(hwnd_, result); }

 private:
  HWND hwnd_;
};

// The texts share one type, so a row in another order than these fields would still build and show
// the wrong labels.
struct CredentialsTexts {
  LANGID lang;
  const char* title;
  const char* proxy;
  const char* user;
  const char* password;
  const char* domain;
  const char* ok;
  const char* cancel;
};

// Bytes beyond ASCII are written as hex escapes. Such an escape takes in every hex digit that
// follows, hence the split before "a:" in the Spanish row: \xB1a would be read as one number.
constexpr CredentialsTexts kCredentialsTexts[] = {
    {LANG_ENGLISH_US, "Authentication required", "Proxy Server:", "Username:", "Password:", "Domain:", "OK", "Cancel"},
    {LANG_GERMAN_DE, "Authentifizierung erforderlich", "Proxyserver:", "Benutzername:", "Kennwort:", "Dom\xC3\xA4ne:", "OK",
     "Abbrechen"},
    {LANG_SPANISH_ES, "Autenticaci\xC3\xB3n necesaria", "Servidor proxy:", "Nombre de usuario:", "Contrase\xC3\xB1" "a:",
     "Dominio:", "Aceptar", "Cancelar"},
    {LANG_FRENCH_FR, "Authentification requise", "Serveur proxy :", "Nom d'utilisateur :", "Mot de passe :",
     "Domaine :", "OK", "Annuler"},
    {LANG_CHINESE_TRADITIONAL, "\xE9\x9C\x80\xE8\xA6\x81\xE9\xA9\x97\xE8\xAD\x89", "Proxy \xE4\xBC\xBA\xE6\x9C\x8D\xE5\x99\xA8:",
     "\xE4\xBD\xBF\xE7\x94\xA8\xE8\x80\x85\xE5\x90\x8D\xE7\xA8\xB1:", "\xE5\xAF\x86\xE7\xA2\xBC:", "\xE7\xB6\xB2\xE5\x9F\x9F:",
     "\xE7\xA2\xBA\xE5\xAE\x9A", "\xE5\x8F\x96\xE6\xB6\x88"},
    {LANG_JAPANESE_JP, "\xE8\xAA\x8D\xE8\xA8\xBC\xE3\x81\x8C\xE5\xBF\x85\xE8\xA6\x81\xE3\x81\xA7\xE3\x81\x99",
     "\xE3\x83\x97\xE3\x83\xAD\xE3\x82\xAD\xE3\x82\xB7 \xE3\x82\xB5\xE3\x83\xBC\xE3\x83\x90\xE3\x83\xBC:",
     "\xE3\x83\xA6\xE3\x83\xBC\xE3\x82\xB6\xE3\x83\xBC\xE5\x90\x8D:", "\xE3\x83\x91\xE3\x82\xB9\xE3\x83\xAF\xE3\x83\xBC\xE3\x83\x89:",
     "\xE3\x83\x89\xE3\x83\xA1\xE3\x82\xA4\xE3\x83\xB3:", "OK", "\xE3\x82\xAD\xE3\x83\xA3\xE3\x83\xB3\xE3\x82\xBB\xE3\x83\xAB"},
    {LANG_KOREAN_KR, "\xEC\x9D\xB8\xEC\xA6\x9D \xED\x95\x84\xEC\x9A\x94", "\xED\x94\x84\xEB\xA1\x9D\xEC\x8B\x9C \xEC\x84\x9C\xEB\xB2\x84:",
     "\xEC\x82\xAC\xEC\x9A\xA9\xEC\x9E\x90 \xEC\x9D\xB4\xEB\xA6\x84:", "\xEC\x95\x94\xED\x98\xB8:", "\xEB\x8F\x84\xEB\xA9\x94\xEC\x9D\xB8:",
     "\xED\x99\x95\xEC\x9D\xB8", "\xEC\xB7\xA8\xEC\x86\x8C"},
    {LANG_RUSSIAN_RU, "\xD0\xA2\xD1\x80\xD0\xB5\xD0\xB1\xD1\x83\xD0\xB5\xD1\x82\xD1\x81\xD1\x8F \xD0\xBF\xD1\x80\xD0\xBE\xD0\xB2\xD0\xB5\xD1\x80\xD0\xBA\xD0\xB0 "
     "\xD0\xBF\xD0\xBE\xD0\xB4\xD0\xBB\xD0\xB8\xD0\xBD\xD0\xBD\xD0\xBE\xD1\x81\xD1\x82\xD0\xB8",
     "\xD0\x9F\xD1\x80\xD0\xBE\xD0\xBA\xD1\x81\xD0\xB8-\xD1\x81\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80:",
     "\xD0\x98\xD0\xBC\xD1\x8F \xD0\xBF\xD0\xBE\xD0\xBB\xD1\x8C\xD0\xB7\xD0\xBE\xD0\xB2\xD0\xB0\xD1\x82\xD0\xB5\xD0\xBB\xD1\x8F:",
     "\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C:", "\xD0\x94\xD0\xBE\xD0\xBC\xD0\xB5\xD0\xBD:", "\xD0\x9E\xD0\x9A",
     "\xD0\x9E\xD1\x82\xD0\xBC\xD0\xB5\xD0\xBD\xD0\xB0"},
    {LANG_CHINESE_SIMPLIFIED, "\xE9\x9C\x80\xE8\xA6\x81\xE8\xBA\xAB\xE4\xBB\xBD\xE9\xAA\x8C\xE8\xAF\x81",
     "\xE4\xBB\xA3\xE7\x90\x86\xE6\x9C\x8D\xE5\x8A\xA1\xE5\x99\xA8:", "\xE7\x94\xA8\xE6\x88\xB7\xE5\x90\x8D:", "\xE5\xAF\x86\xE7\xA0\x81:",
     "\xE5\x9F\x9F:", "\xE7\xA1\xAE\xE5\xAE\x9A", "\xE5\x8F\x96\xE6\xB6\x88"},
};

}  // namespace

void RegisterProxyCredentialsDialog() {
  // call_once makes concurrent first callers wait until the templates are in place; if the work
  // throws, the next call tries again. Each language adds its version under the same dialog id.
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto& t : kCredentialsTexts) {
      // Inputs start at 72 and are 168 wide, so they end at 240 and leave 7 of the width of 247,
      // the same as the left margin. Cancel ends there too: 190 plus 50. Labels that are not
      // addressed later have id -1; the domain label has its own id because OnInitDialog() shows
      // or hides it.
      DlgTemplate d{t.title, 247, 123, "MS Shell Dlg", 8,
                    {{ControlKind::Static, -1, t.proxy, 7, 10, 62, 8, 0},
                     {ControlKind::Static, IDC_CRED_PROXY_HOST, "", 72, 10, 168, 8, SS_NOPREFIX},
                     {ControlKind::Static, -1, t.user, 7, 29, 62, 8, 0},
                     {ControlKind::Edit, IDC_CRED_USER, "", 72, 27, 168, 14, WS_TABSTOP | ES_AUTOHSCROLL},
                     {ControlKind::Static, -1, t.password, 7, 48, 62, 8, 0},
                     {ControlKind::Edit, IDC_CRED_PASSWORD, "", 72, 46, 168, 14, WS_TABSTOP | ES_AUTOHSCROLL | ES_PASSWORD},
                     {ControlKind::Static, IDC_CRED_DOMAIN_LABEL, t.domain, 7, 67, 62, 8, 0},
                     {ControlKind::Edit, IDC_CRED_DOMAIN, "", 72, 65, 168, 14, WS_TABSTOP | ES_AUTOHSCROLL},
                     {ControlKind::Button, IDOK, t.ok, 136, 102, 50, 14, WS_TABSTOP | BS_DEFPUSHBUTTON},
                     {ControlKind::Button, IDCANCEL, t.cancel, 190, 102, 50, 14, WS_TABSTOP}}};
      LibraryResources().AddDialog(t.lang, IDD_PROXY_CREDENTIALS, d);
    }
  });
}

// Each message builds a new window wrapper, and a new logic object where one is needed, so the
// window's user data is the link from WM_INITDIALOG to a later WM_COMMAND. Until it is set the
// record is null, and OnCommand() then answers OK with -1.
INT_PTR EventHandlerProxyCredentialsDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CredentialsWindow window(hwnd);
  if (message == WM_INITDIALOG) {
    // The record stays with the window for the buttons.
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, lParam);
    UProxyCredentialsDlgLogic logic;
    logic.OnInitDialog(window, reinterpret_cast<ProxyCredInfo*>(lParam));
    return TRUE;
  }
  if (message == WM_COMMAND) {
    UProxyCredentialsDlgLogic logic(reinterpret_cast<ProxyCredInfo*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA)));
    return logic.OnCommand(window, LOWORD(wParam)) ? TRUE : FALSE;
  }
  return FALSE;
}

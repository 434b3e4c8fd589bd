// The event handler's cache of proxy credentials (events 6 and 20) and the
// logic of the credentials dialog 5008. The handler keeps one list; each item
// holds the credentials for one (target host, proxy host, realm, scheme) and a
// digest that recognises them when the proxy refuses them.
#pragma once

#include "m_dlg.h"
#include "m_object.h"
#include "m_strings.h"
#include "u_eventhandler.h"

class UEventHandlerImpl;

class UProxyCredentialsListItem : public UObject {
 public:
  // Copies the texts (the password stays in its protected form) and computes the digest.
  UProxyCredentialsListItem(const char* key, const char* user, const char* domain, const char* password);
  ~UProxyCredentialsListItem() override;

  CString m_csKey;
  CString m_csUser;
  CString m_csPassword;  // protected
  CString m_csDomain;
  unsigned char m_digest[16] = {};
};

class UProxyCredentialsList : public UList {
 public:
  ~UProxyCredentialsList() override { removeAll(); }
  // The item of that key; never one with an empty key.
  UProxyCredentialsListItem* find(const char* key);
  // Removes and deletes the item of that key; true when there was one.
  bool erase(const char* key);
};

// The cache key of the record: the four texts (null counts as empty), each
// with its length in front, so that no two different tuples share a key.
CString ProxyCredentialsKey(const ProxyCredInfo& info);
// The key under which credentials configured without a proxy or challenge
// (event 20 from the session) are kept; a request with no item of its own uses them.
CString ConfiguredProxyCredentialsKey();

// Event 6: the cached credentials, or the user's through dialog 5008. 0 with the
// outputs filled; 1223 cancelled, also when no dialog may be shown (silent mode,
// refused by the user-interface callback); -1 when the dialog failed; the lock
// callback's code; -1 after another exception.
int RequestProxyCredentials(UEventHandlerImpl& handler, UProxyCredentialsList& cache, ProxyCredInfo& info);
// Event 20: stores the record's credentials under its key, replacing an item of the same key.
int SetProxyCredentials(UEventHandlerImpl& handler, UProxyCredentialsList& cache, ProxyCredInfo& info);

// Installs events 6 and 20 on the process-wide handler, with one cache for the
// process; the process's start-up step (InitProcessEventHandler) calls it.
// Installing again keeps the same cache.
void InstallProxyCredentialsOperations();

// Dialog 5008.
enum ProxyCredentialsDlgControl : int {
  IDD_PROXY_CREDENTIALS = 5008,
  IDC_CRED_PROXY_HOST = 6004,
  IDC_CRED_USER = 6005,
  IDC_CRED_PASSWORD = 6006,
  IDC_CRED_DOMAIN = 6007,
  IDC_CRED_DOMAIN_LABEL = 6008,
};

// What the dialog's logic needs of its window.
class IProxyCredentialsDlgControls {
 public:
  virtual ~IProxyCredentialsDlgControls() = default;
  virtual CString GetItemText(int id, int maxChars) = 0;
  virtual void SetItemText(int id, const char* text) = 0;
  virtual void ShowItem(int id, bool show) = 0;
  virtual void SetEndEllipsis(int id) = 0;
  virtual void EndDialog(int result) = 0;
};

// The dialog procedure's decisions: WM_INITDIALOG and the two buttons.
class UProxyCredentialsDlgLogic {
 public:
  explicit UProxyCredentialsDlgLogic(ProxyCredInfo* info = nullptr) : m_pInfo(info) {}
  // A null record ends the dialog with -1.
  void OnInitDialog(IProxyCredentialsDlgControls& dlg, ProxyCredInfo* info);
  // IDOK reads the edits into the record (password protected) and ends with 0;
  // IDCANCEL ends with 1223. False for other commands.
  bool OnCommand(IProxyCredentialsDlgControls& dlg, int id);

 private:
  ProxyCredInfo* m_pInfo = nullptr;
};

// The procedure of dialog 5008; its parameter is the ProxyCredInfo record.
INT_PTR EventHandlerProxyCredentialsDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Adds dialog 5008 in its nine languages to LibraryResources(); later calls do nothing.
void RegisterProxyCredentialsDialog();

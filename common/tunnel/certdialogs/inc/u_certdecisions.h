// The event handler's decisions about certificates and failed connections:
// judging a server's certificate (event 1) with a memory of accepted ones per
// host and a warning dialog (5001), the connection-failure dialog (event 2,
// dialog 5009), the reconnect check (event 3), and choosing a client
// certificate (event 4, dialog 5006) with a memory per host (events 19, 25).
// They run on the process-wide handler as its installed operations and use
// its lock and dialog frame.
#pragma once

#include <functional>
#include <vector>

#include "crypt/wincrypt.h"
#include "dlg/dialog.h"
#include "m_object.h"
#include "m_strings.h"
#include "tls/chain.h"
#include "u_certevents.h"
#include "u_eventhandlerimpl.h"

using q9crypt::HCERTSTORE;

// Resource numbers of the dialogs, their controls and strings.
enum : int {
  IDD_VIEW_CERT = 5001,
  IDD_SELECT_CERT = 5006,
  IDD_CONNECT_FAILED = 5009,
  IDS_ISSUED_TO = 5002,
  IDS_ISSUED_BY = 5004,
  IDS_EXPIRATION_DATE = 5005,
  IDS_FRIENDLY_NAME = 5007,
  IDS_RETRY = 5010,
  IDC_VIEW_CERTIFICATE = 6000,
  IDC_CERT_PROBLEMS = 6001,
  IDC_CERT_LIST = 6002,
  IDC_VIEW_SELECTED = 6003,
  IDC_FAILED_ERROR = 6009,
  IDC_FAILED_DESCRIPTION = 6010,
  IDC_FAILED_SERVER = 6011,
};

// Adds the dialogs 5001, 5006, 5009 and their strings, in the nine languages,
// to the library's resources (once).
void RegisterCertificateResources();

// Installs the operations for events 1, 2, 4, 19 and 25 in the process-wide
// handler and registers the resources; the process's start-up step
// (InitProcessEventHandler) calls it. Installing again changes nothing: the
// decisions stay those of GetCertificateDecisions().
void InstallCertificateDecisions();

class UCertContextListItem : public UObject {
 public:
  UCertContextListItem(const char* host, PCCERT_CONTEXT cert);
  ~UCertContextListItem() override;
  CString m_csHost;
  PCCERT_CONTEXT m_pCert = nullptr;  // owned duplicate; null: no certificate decided
};

// The client certificate remembered per host.
class UCertContextList : public UObject {
 public:
  ~UCertContextList() override;
  // Appends (host, duplicate of the certificate or null); 1.
  int add(const char* host, PCCERT_CONTEXT cert);
  // The first item of the host (case counting); -1 when absent.
  int find(const char* host);
  void remove(const char* host);
  // A duplicate of the item's certificate (the caller frees it); null when none.
  PCCERT_CONTEXT duplicateCertContext(int index);
  void removeAll();
  int getCount() { return m_list.getCount(); }
  UList m_list;
};

// The parameter record of dialog 5001.
struct ViewCertStruct {
  std::vector<DWORD> errors;  // the chain's problems in the order found
  PCCERT_CONTEXT cert = nullptr;  // the chain's end certificate (may be null)
  CString host;
};

// The parameter record of dialog 5009.
struct ConnectFailedInfo {
  CString server;
  std::int32_t param = 0;
  DWORD errorCode = 0;
  CString description;
};

// The selection record of the client-certificate choice.
struct CERT_SELECT_STRUCT_A {
  DWORD dwSize;
  HWND hwndParent;
  HINSTANCE hInstance;
  LPCSTR pTemplateName;
  DWORD dwFlags;
  LPCSTR szTitle;
  DWORD cCertStore;
  HCERTSTORE* arrayCertStore;
  LPCSTR szPurposeOid;
  DWORD cCertContext;
  PCCERT_CONTEXT* arrayCertContext;
  LPARAM lCustData;  // the issuer list (SecPkgContext_IssuerListInfoEx*), may be null
  void* pfnHook;
  void* pfnFilter;
  LPCSTR szHelpFileName;
  DWORD dwHelpId;
  std::uintptr_t hprov;
};

// The record pair handed to the automatic choice and to dialog 5006.
struct CertSelectPair {
  CERT_SELECT_STRUCT_A* select;
  CString* host;
};

// The handler's certificate memory and decisions.
class UCertificateDecisions {
 public:
  explicit UCertificateDecisions(UEventHandlerImpl& handler) : m_handler(handler) {}
  ~UCertificateDecisions();
  UCertificateDecisions(const UCertificateDecisions&) = delete;
  UCertificateDecisions& operator=(const UCertificateDecisions&) = delete;

  // 0 accepted; otherwise the reason (see the event's answers).
  int mEventHandlerVerifySSLCert(const char* host, PCCERT_CONTEXT cert);
  int mEventHandlerDisplayVerifyChain(const char* host, q9tls::PCCERT_CHAIN_CONTEXT chain, bool dialogAllowed);
  int mEventHandlerDisplayVerifyChainWithUI(const char* host, q9tls::PCCERT_CHAIN_CONTEXT chain);
  int mEventHandlerDisplayVerifyChainSilent(const char* host, q9tls::PCCERT_CHAIN_CONTEXT chain);
  // 4 continue, 5 abort, 3 not shown, -1 dialog failure.
  int mEventHandlerConnectFailed(const char* server, std::int32_t param, DWORD errorCode, const char* description);
  // 0 decided (the output holds a duplicate or null), 1 the user gave none, or a failure code.
  int mEventHandlerSelectClientCert(CString* host, SecPkgContext_IssuerListInfoEx* issuers, DWORD locationFlags,
                                    PCCERT_CONTEXT* output, const char16_t* storeName);
  // True: decided without asking (the record's output holds the certificate or null).
  static bool ClientCertAutoSelect(CertSelectPair* pair);
  int mEventHandlerSetClientCertForHost(const char* host, PCCERT_CONTEXT cert);
  int mEventHandlerFindClientCertForHost(const char* host, PCCERT_CONTEXT* output);

  UBlobList m_acceptedServerCerts;
  UCertContextList m_clientCerts;
  HCERTSTORE m_hClientCertStore = nullptr;
  DWORD m_dwClientCertStoreFlags = q9crypt::CERT_SYSTEM_STORE_CURRENT_USER;

 private:
  UEventHandlerImpl& m_handler;
};

// The decisions of the process-wide handler.
UCertificateDecisions& GetCertificateDecisions();

INT_PTR EventHandlerViewCertDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR EventHandlerConnectFailedDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR EventHandlerSelectCertDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// --- the certificate viewer of the "View certificate" buttons ---------------------

struct CRYPTUI_VIEWCERTIFICATE_STRUCTA {
  DWORD dwSize;
  HWND hwndParent;
  DWORD dwFlags;
  LPCSTR szTitle;
  PCCERT_CONTEXT pCertContext;
  LPCSTR* rgszPurposes;
  DWORD cPurposes;
  DWORD cStores;
  HCERTSTORE* rghStores;
};
constexpr DWORD CRYPTUI_HIDE_DETAILPAGE = 0x2;
constexpr DWORD CRYPTUI_DISABLE_EDITPROPERTIES = 0x4;
constexpr DWORD CRYPTUI_DISABLE_ADDTOSTORE = 0x10;
constexpr DWORD CRYPTUI_DISABLE_EXPORT = 0x2000;

// Shows a certificate: subject, issuer, validity, serial number, thumbprint,
// the names it is for, and whether its chain is trusted for the purposes.
BOOL CryptUIDlgViewCertificateA(const CRYPTUI_VIEWCERTIFICATE_STRUCTA* view, BOOL* propertiesChanged);

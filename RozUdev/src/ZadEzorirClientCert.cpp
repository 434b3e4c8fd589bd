// The client certificate of a configuration download: the session's
// remembered thumbprint, else the tunnel transport's own choice, made in a TLS
// handshake of its own with the same server and remembered for the host.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "ZadEzorirEx.h"
#include "UWebBrowserParser.h"
#include "certinfo.h"
#include "m_crypted.h"
#include "m_exception.h"
#include "m_log.h"
#include "proxy_settings.h"
#include "u_certevents.h"
#include "u_channelchain.h"
#include "u_eventhandler.h"
#include "u_proxyevents.h"
#include "win/codepage.h"
#include "wininet/wininet.h"

namespace {

// Log name for the lines of SelectClientCert, which the URL connector calls through a function
// pointer.
constexpr const char* kSelectWhere = "CZadEzorirEx::SelectClientCert";
// Log name for the lines written while the tunnel channel is opened. They come from
// OpenClientCertChannel, so search there when this name turns up in a log.
constexpr const char* kChannelWhere = "CZadEzorirEx::OnSelectClientCert";
constexpr const char* kBrowserWhere = "CZadEzorirEx::SetBrowserClientCertificate";
// The two answers of SelectClientCert. This one means the certificate question is settled for the
// request, with or without a certificate; the other leaves the choice to the caller's dialog.
constexpr DWORD kDecided = 4;
constexpr DWORD kLeaveToDialog = 3;
// The length the option takes for a certificate context (and for none).
constexpr DWORD kCertContextLength = 20;

// A null cert is a valid argument and tells the request to present no certificate. On failure the
// reason is in GetLastError, which callers must read before making another call.
BOOL SetRequestCertificate(HINTERNET request, q9crypt::PCCERT_CONTEXT cert) {
  return InternetSetOptionA(request, INTERNET_OPTION_CLIENT_CERT_CONTEXT, const_cast<q9crypt::CERT_CONTEXT*>(cert),
                            kCertContextLength);
}

// The socket layer takes an IPv6 literal without its brackets.
CString BareHost(const char* name) {
  // A null name becomes an empty string. "[::1]" has length 5 and yields Mid(1, 3), which is
  // "::1"; "[::1" has no closing bracket and stays as it is.
  CString host(name ? name : "");
  if (host.GetLength() >= 2 && host[0] == '[' && host[host.GetLength() - 1] == ']')
    host = host.Mid(1, host.GetLength() - 2);
  return host;
}

}  // namespace

// Transport callback with the session object as its context. The flag is inverted on its way to
// the window: 0 is posted as wParam 1, and any other value as 0. PostMessage does not wait, so the
// transport is not held up by the owner's message loop.
int CZadEzorirEx::PostOwnerUiNotification(int flag, void* context, void*) {
  auto* self = static_cast<CZadEzorirEx*>(context);
  if (!self) return E_POINTER;
  if (IsWindow(self->m_hOwnerWnd)) PostMessage(self->m_hOwnerWnd, WM_USER + 48, flag == 0 ? 1 : 0, 0);
  return S_OK;
}

// Tries the remembered answer first and falls back to a separate handshake whose result is read
// back by host name. Whatever the request accepts in that second step is stored, so the next call
// can finish in the first step. It is static because the connector takes a plain function pointer;
// context carries the session object.
DWORD CZadEzorirEx::SelectClientCert(HINTERNET request, void* context, const char* serverName, INTERNET_PORT port,
                                     const char* objectName) {
  auto* self = static_cast<CZadEzorirEx*>(context);
  if (!self) return kLeaveToDialog;
  try {
    // Every road may show a transport dialog: the owner window hears of it.
    if (IUEventHandler* handler = GetProcessEventHandler()) {
      USetCallbackEvent ui(EVENT_TYPE_SET_UI_CALLBACK, &CZadEzorirEx::PostOwnerUiNotification, self);
      handler->HandleEvent(ui);
    }

    CComBSTR stored;
    // A failed read or a null string means nothing is remembered yet, and control goes on to the
    // handshake. CComBSTR frees the string that the getter hands out.
    if (SUCCEEDED(self->get_ClientCertificateHash(&stored.m_str)) && stored.m_str) {
      const CString hash(WideToUtf8(stored.m_str).c_str());
      if (hash.CompareNoCase("NULL") == 0) {
        // The user chose to present none before.
        if (SetRequestCertificate(request, nullptr))
          Q9LOG_DETAIL(kSelectWhere, "Select NULL Client Certificate");
        else
          Q9LOG_ERROR(kSelectWhere,
                      SFormat("Failed to set NULL client cert context. LastError: %d", static_cast<int>(GetLastError())));
        return kDecided;
      }
      // Starts undecided, so a thumbprint that finds no certificate, or a certificate the request
      // refuses, does not end the search but falls through to the handshake.
      DWORD answer = kLeaveToDialog;
      CCertInfo info;
      if (q9crypt::PCCERT_CONTEXT cert = info.FindClientCertificate(hash)) {
        if (SetRequestCertificate(request, cert)) {
          answer = kDecided;
          Q9LOG_DETAIL(kSelectWhere, "Select pre-set Client Certificate");
        } else {
          Q9LOG_ERROR(kSelectWhere, SFormat("Failed to set pre-selected client cert context. LastError: %d",
                                            static_cast<int>(GetLastError())));
        }
        // The context from the lookup is released here whether or not the request took it.
        q9crypt::CertFreeCertificateContext(cert);
      }
      if (answer == kDecided) return kDecided;
    }

    // The transport's own choice, in a handshake with the same server.
    if (self->OpenClientCertChannel(serverName, port, objectName) != 0) return kLeaveToDialog;

    q9crypt::PCCERT_CONTEXT chosen = nullptr;
    // This must be the same form of the name that OpenClientCertChannel gives as TunnelHost, since
    // the remembered choice is looked up by host. Both go through BareHost.
    const CString host = BareHost(serverName);
    UClientCertForHostEvent find(EVENT_TYPE_FIND_CLIENT_CERT_FOR_HOST, host, nullptr, &chosen);
    IUEventHandler* handler = GetProcessEventHandler();
    if (!handler || handler->HandleEvent(find) != 0) return kDecided;
    Q9LOG_DETAIL(kSelectWhere, "Client Certificate Context Selected");
    if (!chosen) {
      // The server asked for none in that handshake: present none from now on.
      if (!SetRequestCertificate(request, nullptr)) {
        Q9LOG_ERROR(kSelectWhere,
                    SFormat("Failed to set NULL client cert context. LastError: %d", static_cast<int>(GetLastError())));
      } else if (SUCCEEDED(self->put_ClientCertificateHash(CComBSTR(u"NULL")))) {
        // Reached only after the request accepted the null context, so "NULL" is not remembered
        // for a choice that never took effect.
        Q9LOG_DETAIL(kSelectWhere, "Select NULL Client Certificate");
      }
      return kDecided;
    }
    if (!SetRequestCertificate(request, chosen)) {
      Q9LOG_ERROR(kSelectWhere,
                  SFormat("Failed to set client cert context. LastError: %d", static_cast<int>(GetLastError())));
    } else {
      CCertInfo info;
      // The thumbprint is stored only after the request took the certificate. If it comes back
      // empty nothing is stored, and the next download makes the handshake again.
      const CString thumbprint = info.GetClientCertHash(chosen);
      if (!thumbprint.IsEmpty() &&
          SUCCEEDED(self->put_ClientCertificateHash(CComBSTR(Utf8ToWide(thumbprint.GetString()).c_str()))))
        Q9LOG_DETAIL(kSelectWhere, SFormat("Selected Client Certificate Thumbprint: %s", thumbprint.GetString()));
    }
    q9crypt::CertFreeCertificateContext(chosen);
    return kDecided;
  } catch (const UException& e) {
    // No exception may pass into the connector that made the call. Each handler logs, then control
    // reaches the final return, which leaves the choice to the dialog.
    Q9LOG_ERROR(kSelectWhere, CString("SelectClientCert() - EXCEPTION ") + e.GetMessage());
  } catch (const std::exception& e) {
    Q9LOG_ERROR(kSelectWhere, CString("SelectClientCert() - EXCEPTION ") + e.what());
  } catch (...) {
    Q9LOG_ERROR(kSelectWhere, "SelectClientCert() - EXCEPTION");
  }
  return kLeaveToDialog;
}

// Does for the embedded browser what the stored-thumbprint step of SelectClientCert does for a
// download. With nothing stored no chooser is installed here, and no handshake is made to find
// one.
void CZadEzorirEx::SetBrowserClientCertificate(UWebBrowserParser* web) {
  CComBSTR stored;
  if (!web || FAILED(get_ClientCertificateHash(&stored.m_str)) || !stored.m_str || !*stored.m_str) return;
  const CString hash(WideToUtf8(stored.m_str).c_str());
  // The hash is captured by value because the chooser runs after this method and its local string
  // are gone. Returning true with cert and key untouched means "present none"; returning false
  // means no usable certificate was found.
  web->SetClientCertificateChooser([hash](const std::string&, X509** cert, EVP_PKEY** key) {
    // "NULL": the user chose to present none.
    if (hash.CompareNoCase("NULL") == 0) return true;
    CCertInfo info;
    q9crypt::PCCERT_CONTEXT found = info.FindClientCertificate(hash);
    if (!found) {
      Q9LOG_WARN(kBrowserWhere, "The pre-set client certificate is not in the store");
      return false;
    }
    X509* x509 = q9crypt::CertContextX509(found);
    EVP_PKEY* pkey = q9crypt::CertContextPrivateKey(found);
    // Client authentication signs with the private key, so a certificate without one cannot be
    // offered.
    const bool usable = x509 && pkey;
    if (usable) {
      // The context is freed below, while the pointers handed out must stay valid after it. Each
      // therefore gets a reference of its own.
      X509_up_ref(x509);
      EVP_PKEY_up_ref(pkey);
      *cert = x509;
      *key = pkey;
      Q9LOG_DETAIL(kBrowserWhere, "Select pre-set Client Certificate");
    } else {
      Q9LOG_ERROR(kBrowserWhere, "The pre-set client certificate has no private key");
    }
    q9crypt::CertFreeCertificateContext(found);
    return usable;
  });
}

// Returns 0 when the handshake went through and a nonzero code otherwise; exceptions are turned
// into codes as well, so the caller needs only one test.
int CZadEzorirEx::OpenClientCertChannel(const char* serverName, INTERNET_PORT port, const char* objectName) {
  int outcome = -1;
  UChannelChain chain;
  try {
    IUEventHandler* handler = GetProcessEventHandler();
    if (!handler) Q9_THROW(-1, kChannelWhere, "no event handler");
    // Sent before the channel opens, because a dialog raised during the handshake needs its owner
    // window by then.
    USetWindowHandleEvent owner(m_hOwnerWnd);
    handler->HandleEvent(owner);

    UProxySettings proxy;
    // The same string member serves two purposes: for type 2 it is a host name used with
    // m_nProxyPort, for type 3 it is the address of a PAC script and the port is not used.
    switch (m_dwProxyType) {
      case 0:
        proxy.useSystemSettings = 0;
        break;
      case 2:
        proxy.useSystemSettings = 0;
        proxy.useManualProxy = 1;
        proxy.proxyHost = WideToUtf8(m_bstrProxyHost.m_str ? m_bstrProxyHost.m_str : u"").c_str();
        proxy.proxyPort = m_nProxyPort;
        break;
      case 3:
        proxy.useSystemSettings = 0;
        proxy.usePacUrl = 1;
        proxy.pacUrl = WideToUtf8(m_bstrProxyHost.m_str ? m_bstrProxyHost.m_str : u"").c_str();
        break;
      default:
        break;  // the system's settings
    }
    // The settings must reach the handler before the proxy lookup below, which is answered by that
    // same handler.
    UProxySettingsEvent setProxy(EVENT_TYPE_SET_PROXY, &proxy, nullptr);
    handler->HandleEvent(setProxy);

    CString target = CString("https://") + (serverName ? serverName : "");
    if (port != 443 && port != 80) target += SFormat(":%u", static_cast<unsigned>(port));
    if (objectName && *objectName) target += objectName;
    CString proxyHost;
    std::uint32_t proxyPort = 0;
    // Credentials are handed over only when the lookup names both a host and a port; otherwise
    // none are set here.
    if (uEventHandlerFindProxyForUrl(handler, target, &proxyHost, &proxyPort) == 0 && !proxyHost.IsEmpty() &&
        proxyPort != 0) {
      Q9LOG_DETAIL(kChannelWhere,
                   SFormat("Using Proxy...Host: %s Port: %d", proxyHost.GetString(), static_cast<int>(proxyPort)));
      // The password stays in its protected form; the proxy authentication unprotects it.
      uEventHandlerSetProxyCredentials(m_strProxyUser, m_strProxyDomain, m_strProxyPassword);
    }

    UPropertyList list;
    list.setValue("TunnelHost", BareHost(serverName));
    list.setValue("TunnelPort", SFormat("%d", static_cast<int>(port)));
    list.setValue("Location", objectName ? objectName : "");
    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_PROXY_CHANNEL | U_ENABLE_SSL_CHANNEL, list);
    // The TLS handshake is where the transport picks a certificate when the
    // server asks for one, and remembers it for the host.
    IUChannel* top = chain.top();
    outcome = top ? top->Open() : -1;
    // 0 and -1 say little by themselves, so a recorded channel error replaces them: an Open that
    // returns 0 with an error noted on the top channel still counts as failed. A more specific
    // code from Open is kept.
    if ((outcome == 0 || outcome == -1) && top && top->getLastError() != 0) outcome = chain.getLastError();
    if (outcome != 0) {
      // The text comes from the chain, so it has to be read before the channels are cleared.
      Q9LOG_ERRORF(kChannelWhere, "Failed to open SSL channel: %1 (%2)", chain.getLastErrorText(), outcome);
      chain.clearChannels();
    }
  } catch (const UException& e) {
    Q9LOG_ERROR(kChannelWhere, CString("SelectClientCert() - EXCEPTION ") + e.GetMessage());
    // An exception carrying code 0 would look like success to the caller, so it becomes -1.
    outcome = e.GetCode() != 0 ? e.GetCode() : -1;
  } catch (const std::exception& e) {
    Q9LOG_ERROR(kChannelWhere, CString("SelectClientCert() - EXCEPTION ") + e.what());
    outcome = -1;
  } catch (...) {
    Q9LOG_ERROR(kChannelWhere, "SelectClientCert() - EXCEPTION");
    outcome = -1;
  }
  return outcome;
}

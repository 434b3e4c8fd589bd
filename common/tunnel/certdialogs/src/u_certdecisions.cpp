// Server certificates and failed connections.
#include "u_certdecisions.h"

#include <cstring>

#include "m_exception.h"
#include "m_log.h"
#include "win/codepage.h"

using namespace q9tls;

namespace {

// A line written whatever the level: "0,,,, TEXT".
void WriteAlways(const char* text) {
  // The global pointer is read once into a local, so the null test and the write use the same log.
  // Without a log the text is dropped.
  if (IUErrorLog* log = g_pErrorLog) log->Write(SFormat("0,,,, %s\n", text).GetString());
}

// The instance is loaded again for each dialog, so a value set later takes effect from the next
// dialog on.
HINSTANCE Resources(UEventHandlerImpl& handler) { return static_cast<HINSTANCE>(handler.m_hResourceInstance.load()); }

}  // namespace

// --- the list of client certificates per host ------------------------------------------

UCertContextListItem::UCertContextListItem(const char* host, PCCERT_CONTEXT cert)
    : m_csHost(host ? host : ""), m_pCert(cert ? q9crypt::CertDuplicateCertificateContext(cert) : nullptr) {}

// Gives back only the duplicate taken in the constructor. The context the caller passed in stays
// the caller's to free. An item with a null certificate has nothing to release.
UCertContextListItem::~UCertContextListItem() {
  if (m_pCert) q9crypt::CertFreeCertificateContext(m_pCert);
}

UCertContextList::~UCertContextList() { removeAll(); }

// Appends without looking for an existing entry. Since find() returns the first match, a second
// item for the same host stays hidden until remove() has taken out the earlier one.
int UCertContextList::add(const char* host, PCCERT_CONTEXT cert) {
  m_list.addObject(new UCertContextListItem(host, cert));
  return 1;
}

// The comparison is exact, so "Host" and "host" are different entries. A null host is looked up as
// the empty string, which matches how the item constructor stores it. The index is reliable only
// while the list stays unchanged, and this method's own lock ends on return.
int UCertContextList::find(const char* host) {
  UAutoSync lock(m_list);
  for (int i = 0; i < m_list.getCount(); ++i) {
    auto* item = static_cast<UCertContextListItem*>(m_list.getObject(i));
    if (item && std::strcmp(item->m_csHost.GetString(), host ? host : "") == 0) return i;
  }
  return -1;
}

// Removes only the first item of the host; an unknown host is no error. find() locks the list
// again while the lock here is held, so this relies on a lock that the same thread may take twice.
void UCertContextList::remove(const char* host) {
  UAutoSync lock(m_list);
  int i = find(host);
  if (i < 0) return;
  // The pointer is fetched before the list drops the item, because it is still needed for the
  // delete afterwards.
  UObject* item = m_list.getObject(i);
  m_list.removeObject(i);
  delete item;
}

PCCERT_CONTEXT UCertContextList::duplicateCertContext(int index) {
  UAutoSync lock(m_list);
  // The list may have changed since find() supplied the index, so the range is checked again under
  // the lock. This also makes it possible to pass on the -1 of a failed find().
  if (index < 0 || index >= m_list.getCount()) return nullptr;
  auto* item = static_cast<UCertContextListItem*>(m_list.getObject(index));
  // Null has two meanings here: no such item, or an item recording that no certificate is used. A
  // caller that must tell them apart has to look at the result of find() first.
  return item && item->m_pCert ? q9crypt::CertDuplicateCertificateContext(item->m_pCert) : nullptr;
}

void UCertContextList::removeAll() { m_list.removeAll(); }

// --- the decisions --------------------------------------------------------------------

UCertificateDecisions::~UCertificateDecisions() {
  // The remembered certificates are released before the store is closed, so that no context held
  // here outlives the store handle.
  m_clientCerts.removeAll();
  if (m_hClientCertStore) q9crypt::CertCloseStore(m_hClientCertStore, 0);
  m_hClientCertStore = nullptr;
}

// Takes the certificate's hash, compares it with the one remembered for the host, and builds and
// judges a chain only when they differ or none is remembered. Any result other than 0 means not
// accepted: 5 for a null certificate, kTrustFail when there is no hash, otherwise the code of the
// problem or exception.
int UCertificateDecisions::mEventHandlerVerifySSLCert(const char* host, PCCERT_CONTEXT cert) {
  const char* fn = "UEventHandlerImpl::mEventHandlerVerifySSLCert";
  if (!cert) {
    Q9LOG_WARN(fn, "Invalid argument: pCertContext");
    return 5;
  }
  const char* h = host ? host : "";
  char name[1024] = {};
  // The name is only for the log. Failing to get it does not influence the decision.
  if (q9crypt::CertGetNameStringA(cert, q9crypt::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof(name)) > 0)
    Q9LOG_DETAIL(fn, SFormat("UEventHandlerImpl::mEventHandlerVerifySSLCert: Server certificate is for %s \n", name));
  else
    Q9LOG_WARN(fn, "Failed to get certificate display name");

  std::vector<BYTE> digest;
  try {
    DWORD size = 0;
    // The first call passes no buffer and only asks for the size. ERROR_MORE_DATA is an expected
    // answer to that question, so only other errors end the attempt.
    if (!q9crypt::CertGetCertificateContextProperty(cert, q9crypt::CERT_HASH_PROP_ID, nullptr, &size) &&
        GetLastError() != ERROR_MORE_DATA)
      throw UException(
          "UEventHandlerImpl::mEventHandlerVerifySSLCert:CertGetCertificateContextProperty failure (%d) (%d)",
          static_cast<int>(GetLastError()), static_cast<int>(size));
    if (size == 0) throw UException("UEventHandlerImpl::mEventHandlerVerifySSLCert:zero buffer allocated");
    // The buffer gets exactly the reported size, and that size later counts as part of the
    // comparison with the remembered hash.
    digest.resize(size);
    if (!q9crypt::CertGetCertificateContextProperty(cert, q9crypt::CERT_HASH_PROP_ID, digest.data(), &size))
      throw UException("UEventHandlerImpl::mEventHandlerVerifySSLCert:CertGetCertificateContextProperty(2) failure");
  } catch (...) {
    Q9LOG_CAUGHT(fn, "UEventHandlerImpl::mEventHandlerVerifySSLCert - cannot calculate hash of the certificate");
    return kTrustFail;
  }

  int answer = 0;
  // Declared outside the try block so that the one release after the handlers covers the normal
  // path and the exceptions alike.
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  try {
    // The lock covers the lookup, the decision and the update of the memory. The index in found is
    // used again for removeBlob() further down, so the list must not shift in between.
    UEventHandlerImpl::DatabaseLock lock(m_handler, fn);
    int found = m_acceptedServerCerts.findBlob(h);
    bool same = false;
    if (found >= 0) {
      std::uint32_t size = 0;
      const void* data = m_acceptedServerCerts.getBlob(found, &size);
      // The sizes are compared first, so memcmp never reads past the shorter of the two hashes.
      same = data && size == digest.size() && std::memcmp(data, digest.data(), size) == 0;
    }
    if (same) {
      Q9LOG_DETAIL(fn, "UEventHandlerImpl::mEventHandlerVerifySSLCert:Exit - accepted\n");
    } else {
      // The chain is requested for exactly one purpose, server authentication. A certificate
      // issued for other purposes only is meant to show up as a usage problem.
      char* usage[] = {const_cast<char*>(szOID_PKIX_KP_SERVER_AUTH)};
      CERT_CHAIN_PARA para{sizeof(CERT_CHAIN_PARA), {USAGE_MATCH_TYPE_AND, {1, usage}}};
      if (!CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain)) {
        int error = static_cast<int>(GetLastError());
        throw UException(error, "UEventHandlerImpl::mEventHandlerVerifySSLCert:Can't build certificate chain (0x%x). Exit",
                         static_cast<unsigned>(error));
      }
      Q9LOG_DETAIL(fn, SFormat("UEventHandlerImpl::mEventHandlerVerifySSLCert: chain trust status: 0x%x\n",
                               chain->TrustStatus.dwErrorStatus));
      std::int32_t policy = m_handler.m_iSSLCertPolicy;
      // Only the hash is kept, under the host name. A renewed certificate for the same host
      // therefore has a different hash and is judged afresh.
      auto remember = [&] {
        m_acceptedServerCerts.addBlob(h, digest.data(), static_cast<std::uint32_t>(digest.size()));
      };
      if (policy == 0) {
        remember();  // no check at all
        answer = 0;
      } else if (policy == 1 && found < 0) {
        // The user is asked only under policy 1 and only for a host without a remembered
        // certificate. A yes is remembered, so the next connection with the same certificate ends
        // at the hash comparison without a dialog.
        answer = mEventHandlerDisplayVerifyChainWithUI(h, chain);
        if (answer == 0) remember();
      } else {
        // Covers the other policies, and under policy 1 a host whose certificate has changed. For
        // example, if the user accepted certificate A and the host now presents B with an unknown
        // issuer, no question is asked: the problem's code is returned and A stays remembered.
        answer = mEventHandlerDisplayVerifyChainSilent(h, chain);
        if (answer == 0) {
          // The old hash goes before the new one is added. Otherwise the host would have two
          // entries and the lookup could still find the outdated one.
          if (found >= 0) m_acceptedServerCerts.removeBlob(found);
          remember();
        }
      }
    }
  } catch (const UBreakException&) {
  } catch (const UException& e) {
    answer = e.m_iCode;
    Q9LOG_CAUGHT(fn, "UEventHandlerImpl::mEventHandlerVerifySSLCert() - EXCEPTION");
  } catch (...) {
    // An exception of unknown type gives a non-zero answer, so it counts as not accepted.
    answer = -1;
    Q9LOG_CAUGHT(fn, "UEventHandlerImpl::mEventHandlerVerifySSLCert() - EXCEPTION");
  }
  if (chain) CertFreeCertificateChain(chain);
  Q9LOG_DETAIL(fn, SFormat("UEventHandlerImpl::mEventHandlerVerifySSLCert:Exit cert accepted - %d.\n", answer == 0 ? 1 : 0));
  return answer;
}

int UCertificateDecisions::mEventHandlerDisplayVerifyChainWithUI(const char* host, PCCERT_CHAIN_CONTEXT chain) {
  return mEventHandlerDisplayVerifyChain(host, chain, true);
}

int UCertificateDecisions::mEventHandlerDisplayVerifyChainSilent(const char* host, PCCERT_CHAIN_CONTEXT chain) {
  return mEventHandlerDisplayVerifyChain(host, chain, false);
}

// Collects the chain's problems by repeating the policy check with ever more kinds of problem
// ignored, then lets the user decide if a dialog is allowed. Returns 0 for no problem or a yes,
// the handler's own code when it rejects the dialog, and otherwise the first problem found.
int UCertificateDecisions::mEventHandlerDisplayVerifyChain(const char* host, PCCERT_CHAIN_CONTEXT chain,
                                                          bool dialogAllowed) {
  const char* fn = "UEventHandlerImpl::mEventHandlerDisplayVerifyChain";
  std::u16string wideHost = Utf8ToWide(host ? host : "");  // the ANSI code page is UTF-8
  // The structure keeps only a pointer to the host name, so wideHost must live until the last
  // policy call.
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{16, AUTHTYPE_SERVER, 0, wideHost.c_str()};
  // para points to extra, so flags added to extra in the loop reach the next call without
  // refilling para.
  CERT_CHAIN_POLICY_PARA para{sizeof(CERT_CHAIN_POLICY_PARA), 0, &extra};
  ViewCertStruct view;
  view.host = host ? host : "";
  // The first element of the first chain is the server's own certificate. It is borrowed, not
  // duplicated, and stays valid because the caller frees the chain only after this method has
  // returned.
  if (chain && chain->cChain && chain->rgpChain[0]->cElement) view.cert = chain->rgpChain[0]->rgpElement[0]->pCertContext;
  // Each step ignores one more kind of problem; what shows up next is listed.
  const DWORD steps[] = {0, SECURITY_FLAG_IGNORE_REVOCATION, SECURITY_FLAG_IGNORE_UNKNOWN_CA,
                         SECURITY_FLAG_IGNORE_WRONG_USAGE, SECURITY_FLAG_IGNORE_CERT_CN_INVALID,
                         SECURITY_FLAG_IGNORE_CERT_DATE_INVALID};
  DWORD previous = 0;
  for (DWORD step : steps) {
    // Flags accumulate. Suppose the check reports an unknown issuer and, behind it, a wrong name:
    // steps 1 and 2 give the issuer error, steps 3 and 4 the name error, step 5 gives 0 and ends
    // the loop. The list then holds two entries.
    extra.fdwChecks |= step;
    CERT_CHAIN_POLICY_STATUS status{sizeof(CERT_CHAIN_POLICY_STATUS), 0, 0, 0, nullptr};
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status)) {
      DWORD error = GetLastError();
      Q9LOG_WARNF(fn, "CertVerifyCertificateChainPolicy failed (error: %1)", static_cast<unsigned>(error));
      // Here the check itself failed, which differs from a check that ran and found a problem. The
      // error is listed all the same, so the list is not empty and the certificate does not pass
      // as valid.
      view.errors.push_back(error);
      break;
    }
    if (status.dwError == 0) break;
    // The same problem comes back until the step that ignores it, so a repeat of the previous code
    // is not listed again.
    if (status.dwError != previous) {
      Q9LOG_DETAIL(fn, "next chain error", static_cast<unsigned>(status.dwError));
      view.errors.push_back(status.dwError);
    }
    previous = status.dwError;
  }
  if (view.errors.empty()) return 0;
  // The first entry comes from the check with nothing ignored, which makes it the answer that
  // describes the certificate as it stands.
  int first = static_cast<int>(view.errors.front());
  if (!dialogAllowed) return first;
  WriteAlways("Server SSL certificate is not valid");
  if (m_handler.m_hWndOwner == UEventHandlerImpl::kSilentOwner) {
    // Nobody can be asked: the answer is the certificate's own problem, which
    // tells the caller why, rather than "invalid window handle".
    Q9LOG_ERROR(fn, "can't display user interface due to silent mode");
    return first;
  }
  // The start value -1 differs from IDYES, so a dialog that never delivers a result cannot count
  // as consent.
  int result = -1, refusal = 0;
  HINSTANCE resources = Resources(m_handler);
  auto outcome = m_handler.showDialog(
      [&](HWND owner) {
        // The dialog gets the address of the local view record. That works because DialogBoxParamA
        // is modal and returns only after the dialog has ended.
        return static_cast<int>(DialogBoxParamA(resources, MAKEINTRESOURCEA(IDD_VIEW_CERT), owner,
                                                EventHandlerViewCertDlgProc, reinterpret_cast<LPARAM>(&view)));
      },
      &result, &refusal);
  if (outcome == UEventHandlerImpl::DialogOutcome::Silent) {
    Q9LOG_ERROR(fn, "can't display user interface due to silent mode");
    return first;
  }
  if (outcome == UEventHandlerImpl::DialogOutcome::Refused) {
    Q9LOG_ERRORF(fn, "%1, %2", "can't display user interface because rejected by the handler", refusal);
    return refusal;
  }
  // Only an explicit yes accepts. A no, a closed window and a failed dialog all fall through to
  // the first problem's code.
  if (result == IDYES) {
    WriteAlways("Server SSL certificate is accepted by user");
    return 0;
  }
  return first;
}

// Shows the failure dialog and passes on its result. Every obstacle is thrown and caught within
// the method, so the codes in those exceptions serve the log only and the caller sees 3.
int UCertificateDecisions::mEventHandlerConnectFailed(const char* server, std::int32_t param, DWORD errorCode,
                                                      const char* description) {
  const char* fn = "UEventHandlerImpl::mEventHandlerConnectFailed";
  try {
    if (m_handler.m_hWndOwner == UEventHandlerImpl::kSilentOwner)
      throw UException(1400, "can't display user interface due to silent mode");
    ConnectFailedInfo info;
    info.server = server ? server : "";
    info.param = param;
    info.errorCode = errorCode;
    info.description = description ? description : "";
    int result = -1, refusal = 0;
    HINSTANCE resources = Resources(m_handler);
    auto outcome = m_handler.showDialog(
        [&](HWND owner) {
          return static_cast<int>(DialogBoxParamA(resources, MAKEINTRESOURCEA(IDD_CONNECT_FAILED), owner,
                                                  EventHandlerConnectFailedDlgProc, reinterpret_cast<LPARAM>(&info)));
        },
        &result, &refusal);
    if (outcome == UEventHandlerImpl::DialogOutcome::Silent)
      throw UException(1400, "can't display user interface due to silent mode");
    if (outcome == UEventHandlerImpl::DialogOutcome::Refused)
      throw UException(refusal, "can't display user interface because rejected by the handler, %d", refusal);
    return result;
  } catch (...) {
    Q9LOG_CAUGHT(fn, "UEventHandlerImpl::mEventHandlerConnectFailed() - EXCEPTION");
  }
  return 3;
}

// --- installation in the handler -----------------------------------------------------

UCertificateDecisions& GetCertificateDecisions() {
  // Created on first use and bound to the process-wide handler. Later calls return the same
  // object, so the certificate memories last as long as the process.
  static UCertificateDecisions decisions(GetProcessEventHandlerImpl());
  return decisions;
}

void InstallCertificateDecisions() {
  using q9tunnel::EventRecord;
  // The dialogs are registered before any operation is installed, so an event arriving right
  // afterwards already finds its template.
  RegisterCertificateResources();
  UCertificateDecisions& d = GetCertificateDecisions();
  UEventHandlerImpl& h = GetProcessEventHandlerImpl();
  // The operations keep a reference to d, which is valid because d is a static object. Each one
  // must name the record type belonging to its event, since EventRecord is told the type here.
  h.setEventOperation(EVENT_TYPE_VERIFY_SSL_CERT, [&d](UEventHandlerImpl&, UTunnelEvent& e) {
    auto& r = EventRecord<UVerifySSLCertEvent>(e);
    return d.mEventHandlerVerifySSLCert(r.host, r.cert);
  });
  h.setEventOperation(EVENT_TYPE_CONNECT_FAILED, [&d](UEventHandlerImpl&, UTunnelEvent& e) {
    auto& r = EventRecord<UConnectFailedEvent>(e);
    return d.mEventHandlerConnectFailed(r.server, r.param, r.errorCode, r.descr);
  });
  h.setEventOperation(EVENT_TYPE_SELECT_CLIENT_CERT, [&d](UEventHandlerImpl&, UTunnelEvent& e) {
    auto& r = EventRecord<USelectClientCertEvent>(e);
    // For this event the record's param carries the store location flags. No store name is passed.
    return d.mEventHandlerSelectClientCert(r.host, r.issuers, static_cast<DWORD>(r.param), r.output, nullptr);
  });
  h.setEventOperation(EVENT_TYPE_SET_CLIENT_CERT_FOR_HOST, [&d](UEventHandlerImpl&, UTunnelEvent& e) {
    auto& r = EventRecord<UClientCertForHostEvent>(e);
    // The host name travels in the record's descr field, here and in the find operation below.
    return d.mEventHandlerSetClientCertForHost(r.descr, r.cert);
  });
  h.setEventOperation(EVENT_TYPE_FIND_CLIENT_CERT_FOR_HOST, [&d](UEventHandlerImpl&, UTunnelEvent& e) {
    auto& r = EventRecord<UClientCertForHostEvent>(e);
    return d.mEventHandlerFindClientCertForHost(r.descr, r.output);
  });
}

// Client certificates: the choice per host, automatic or in dialog 5006.

#include <clocale>
#include <cstring>
#include <ctime>
#include <locale.h>

#include "UrlZone.h"
#include "crypt/certtext.h"
#include "m_dlg.h"
#include "m_exception.h"
#include "m_log.h"
#include "u_certdecisions.h"

using namespace q9tls;

namespace {

// Writes nothing when there is no log. The global is read once, so the pointer tested is the
// pointer used.
void WriteAlways(const char* text) {
  if (IUErrorLog* log = g_pErrorLog) log->Write(SFormat("0,,,, %s\n", text).GetString());
}

CString HostUrl(const CString& host) {
  // An IPv6 literal needs its brackets in a URL.
  if (host.Find(':') >= 0 && host.Find('[') != 0) return "https://[" + host + "]";
  return "https://" + host;
}

// Automatic selection and the dialog both search with this, so they go through the same
// candidates. The result points into the issuer list in lCustData and must not outlive it; a null
// list becomes a count of 0 with a null array.
CERT_CHAIN_FIND_BY_ISSUER_PARA FindPara(const CERT_SELECT_STRUCT_A& sel) {
  auto* issuers = reinterpret_cast<const SecPkgContext_IssuerListInfoEx*>(sel.lCustData);
  return CERT_CHAIN_FIND_BY_ISSUER_PARA{sizeof(CERT_CHAIN_FIND_BY_ISSUER_PARA),
                                        szOID_PKIX_KP_CLIENT_AUTH,
                                        0,
                                        0,
                                        issuers ? issuers->cIssuers : 0,
                                        issuers ? issuers->aIssuers : nullptr,
                                        nullptr,
                                        nullptr};
}

constexpr DWORD kEncoding = q9crypt::X509_ASN_ENCODING | q9crypt::PKCS_7_ASN_ENCODING;

// The first DNS name, else the common name (the certificate's DNS name).
std::string DnsName(PCCERT_CONTEXT cert, bool issuer) {
  // The DNS names in a certificate belong to its subject, so for the issuer only the common name
  // is of use.
  if (!issuer) {
    for (const std::string& dns : q9crypt::CertDnsNames(cert))
      if (!dns.empty()) return dns;
  }
  return q9crypt::CertCommonName(cert, issuer);
}

// Prefers the alias stored with the certificate and falls back to its display name. The buffer
// starts zeroed, so a call that writes nothing yields an empty string.
std::string FriendlyName(PCCERT_CONTEXT cert) {
  if (std::string alias = q9crypt::CertAlias(cert); !alias.empty()) return alias;
  char name[1024] = {};
  q9crypt::CertGetNameStringA(cert, q9crypt::CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof(name));
  return name;
}

// The expiry date, date only, in the user's locale.
std::string ExpirationDate(PCCERT_CONTEXT cert) {
  q9crypt::SYSTEMTIME st{};
  if (!q9crypt::FileTimeToSystemTime(&cert->pCertInfo->NotAfter, &st)) return {};
  // struct tm counts years from 1900 and months from 0: March 2025 becomes tm_year 125 and tm_mon
  // 2.
  std::tm tm{};
  tm.tm_year = st.wYear - 1900;
  tm.tm_mon = st.wMonth - 1;
  tm.tm_mday = st.wDay;
  char out[64] = {};
  // A locale object of its own leaves the process-wide locale alone. If the environment names a
  // locale that is not installed, "C" takes its place, and March 9, 2025 reads 03/09/25.
  locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (!loc) loc = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  strftime_l(out, sizeof(out), "%x", &tm, loc);
  freelocale(loc);
  return out;
}

// The row travels in wParam and the column in iSubItem. The text has to stay valid only for the
// duration of the call.
void SetSubItem(HWND list, int row, int column, const std::string& text) {
  LVITEMA item{};
  item.iSubItem = column;
  item.pszText = const_cast<char*>(text.c_str());
  SendMessage(list, LVM_SETITEMTEXTA, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

// Returns the reference the row itself holds, without adding one. Whoever wants to keep the
// certificate beyond the dialog must duplicate it, since WM_DESTROY releases the rows' references.
PCCERT_CONTEXT RowCertificate(HWND list, int row) {
  LVITEMA item{};
  item.mask = LVIF_PARAM;
  item.iItem = row;
  if (!SendMessage(list, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item))) return nullptr;
  return reinterpret_cast<PCCERT_CONTEXT>(item.lParam);
}

int SelectedRow(HWND list) {
  // Starting at -1 includes row 0 in the search. The answer is -1 when no row is selected.
  return static_cast<int>(SendMessage(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
}

}  // namespace

// Looks for the host's remembered choice first, then tries ClientCertAutoSelect, and asks the user
// last. Returns 0 on success, 1 when the dialog ends without a choice, 5 without an output
// pointer, and otherwise the handler's refusal, the exception's code or -1. Success can come with
// a null certificate, so callers must look at *output as well; a non-null one is theirs to free.
int UCertificateDecisions::mEventHandlerSelectClientCert(CString* host, SecPkgContext_IssuerListInfoEx* issuers,
                                                         DWORD locationFlags, PCCERT_CONTEXT* output,
                                                         const char16_t* storeName) {
  const char* fn = "UEventHandlerImpl::mEventHandlerSelectClientCert";
  if (!output) {
    UException e(5, "Cert context is NULL. Exit with ABORT");
    Q9LOG_CAUGHT(fn, "UEventHandlerImpl::mEventHandlerSelectClientCert() - EXCEPTION");
    return 5;
  }
  *output = nullptr;
  enum class How { None, Cache, Auto, User } how = How::None;
  int answer = 0;
  try {
    // Taken inside the try block, so an exception thrown while locking also ends as a return code.
    // The lock covers the lookup, the store handle and the new entry.
    UEventHandlerImpl::DatabaseLock lock(m_handler, fn);
    DWORD location = locationFlags ? locationFlags : q9crypt::CERT_SYSTEM_STORE_CURRENT_USER;
    // A location of 0 was replaced by the current user's store above, so passing 0 and passing
    // that flag count as the same store.
    if (location != m_dwClientCertStoreFlags) {
      // Another store: every choice made from the old one is forgotten.
      m_dwClientCertStoreFlags = location;
      m_clientCerts.removeAll();
      if (m_hClientCertStore) q9crypt::CertCloseStore(m_hClientCertStore, 0);
      // The null handle makes the code below open the store again in the new location.
      m_hClientCertStore = nullptr;
    }
    // Without a host the empty string serves as the key.
    CString h = host ? *host : CString();
    int found = m_clientCerts.find(h);
    if (found >= 0) {
      *output = m_clientCerts.duplicateCertContext(found);
      how = How::Cache;
    } else {
      // Neither a refused dialog nor a store that cannot be opened is the
      // user's choice: nothing is remembered for the host then.
      if (m_handler.m_hWndOwner == UEventHandlerImpl::kSilentOwner)
        throw UException(1400, "UEventHandlerImpl::mEventHandlerSelectClientCert:can't display user interface due to silent mode");
      // The open handle is a member and is reused by later calls until the location changes.
      if (!m_hClientCertStore) {
        m_hClientCertStore = q9crypt::CertOpenStore(q9crypt::CERT_STORE_PROV_SYSTEM_W, 0, 0, location,
                                                    storeName ? storeName : u"MY");
        if (!m_hClientCertStore) {
          int error = static_cast<int>(GetLastError());
          // Leaves through the UException handler below, which returns the system's error code;
          // the throw also skips the line that remembers the choice.
          throw UException(error, "can't open client store %d", error);
        }
      }
      CERT_SELECT_STRUCT_A sel{};
      sel.dwSize = 68;
      // The configured owner may be unset or already closed; the desktop then stands in.
      sel.hwndParent = IsWindow(m_handler.m_hWndOwner) ? m_handler.m_hWndOwner.load() : GetDesktopWindow();
      sel.hInstance = static_cast<HINSTANCE>(m_handler.m_hModuleInstance.load());
      sel.dwFlags = 3;
      sel.cCertStore = 1;
      sel.arrayCertStore = &m_hClientCertStore;
      sel.szPurposeOid = szOID_PKIX_KP_CLIENT_AUTH;
      sel.cCertContext = 1;
      // Automatic selection and the dialog write straight into the caller's pointer through this
      // field, so no result has to be copied back.
      sel.arrayCertContext = output;
      sel.lCustData = reinterpret_cast<LPARAM>(issuers);
      // The pair and what it points to are locals. That is enough because both users finish before
      // this block ends.
      CertSelectPair pair{&sel, &h};
      bool remember = true;
      // True means the matter is settled without the user, not that a certificate was found: with
      // no match *output is null and that result is remembered too.
      if (ClientCertAutoSelect(&pair)) {
        how = How::Auto;
      } else {
        WriteAlways("User is asked for a client certificate");
        // The -1 is also what DialogBoxParamA returns on failure, so a dialog that never ran and
        // one that failed to open are treated alike below.
        int result = -1, refusal = 0;
        HINSTANCE resources = static_cast<HINSTANCE>(m_handler.m_hResourceInstance.load());
        auto outcome = m_handler.showDialog(
            [&](HWND owner) {
              return static_cast<int>(DialogBoxParamA(resources, MAKEINTRESOURCEA(IDD_SELECT_CERT), owner,
                                                      EventHandlerSelectCertDlgProc, reinterpret_cast<LPARAM>(&pair)));
            },
            &result, &refusal);
        // showDialog can report silent mode although the owner passed the test above, so the case
        // is handled here too, with the same code.
        if (outcome == UEventHandlerImpl::DialogOutcome::Silent)
          throw UException(1400, "UEventHandlerImpl::mEventHandlerSelectClientCert:can't display user interface due to silent mode");
        if (outcome == UEventHandlerImpl::DialogOutcome::Refused) {
          Q9LOG_ERRORF(fn, "%1, %2", "can't display user interface because rejected by the handler", refusal);
          answer = refusal;
          remember = false;
        } else {
          // The dialog sets *output only together with IDYES. Any other result means that no
          // certificate was chosen.
          answer = result == IDYES ? 0 : 1;
          how = How::User;
          // A dialog that could not be shown is no choice of the user's.
          if (result == -1) remember = false;
        }
      }
      if (remember) m_clientCerts.add(h, *output);
    }
  } catch (const UBreakException&) {
  } catch (const UException& e) {
    answer = e.m_iCode;
    Q9LOG_CAUGHT(fn, "UEventHandlerImpl::mEventHandlerSelectClientCert() - EXCEPTION");
  } catch (...) {
    answer = -1;
    Q9LOG_CAUGHT(fn, "UEventHandlerImpl::mEventHandlerSelectClientCert() - EXCEPTION");
  }
  if (answer != 0) {
    // An error may come after a certificate was already stored in *output. It is released here, so
    // a non-zero answer always goes with a null pointer.
    if (*output) q9crypt::CertFreeCertificateContext(*output);
    *output = nullptr;
    WriteAlways("User did not provide a client certificate");
  } else if (how == How::Auto) {
    WriteAlways("Client certificate automatically selected");
  } else if (how == How::Cache) {
    WriteAlways("Using cached client certificate");
  } else {
    WriteAlways("User provided a client certificate");
  }
  return answer;
}

// Decides without the user only when the search gives a clear result. One match is taken if the
// host is in the trusted zone or the URL policy allows it; no match returns true with a null
// certificate, since a dialog would have nothing to offer. Two or more matches, or one without
// approval, return false and leave *output null.
bool UCertificateDecisions::ClientCertAutoSelect(CertSelectPair* pair) {
  const char* fn = "UEventHandlerImpl::ClientCertAutoSelect";
  if (!pair) {
    Q9LOG_WARN(fn, "Invalid argument\n");
    return false;
  }
  if (!pair->select || !pair->host) {
    Q9LOG_WARN(fn, "Invalid host\n");
    return false;
  }
  CERT_SELECT_STRUCT_A& sel = *pair->select;
  PCCERT_CONTEXT* output = sel.arrayCertContext;
  *output = nullptr;
  CERT_CHAIN_FIND_BY_ISSUER_PARA para = FindPara(sel);
  int count = 0;
  PCCERT_CONTEXT kept = nullptr;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // CertFindChainInStore frees the chain passed in as the previous one, so the loop itself frees
  // nothing. Two matches are enough to know that the choice is not clear, hence the limit.
  while (count < 2 && (chain = CertFindChainInStore(sel.arrayCertStore[0], kEncoding, 0, CERT_CHAIN_FIND_BY_ISSUER,
                                                    &para, chain))) {
    // The first element of the first chain is the client's own certificate. It must be duplicated
    // at once, because the next search frees the chain that holds it.
    if (++count == 1) kept = q9crypt::CertDuplicateCertificateContext(chain->rgpChain[0]->rgpElement[0]->pCertContext);
  }
  // Only a stop at two matches leaves a chain here; a search that runs out has returned null and
  // freed the last one.
  if (chain) CertFreeCertificateChain(chain);
  if (count == 1) {
    CString url = HostUrl(*pair->host);
    // On approval the reference in kept passes to *output and from there to the caller; on the
    // other paths it is freed here.
    if (isURLInZone(url, q9zone::URLZONE_TRUSTED)) {
      Q9LOG_DETAIL(fn, "Auto-Selecting Client Certificate based on Trusted Sites list\n");
      *output = kept;
      return true;
    }
    if (checkURLActionFlag(url) == q9zone::URLPOLICY_ALLOW) {
      Q9LOG_DETAIL(fn, "Auto-Selecting Client Certificate based on IE policy\n");
      *output = kept;
      return true;
    }
    q9crypt::CertFreeCertificateContext(kept);
    return false;
  }
  if (count >= 2) {
    q9crypt::CertFreeCertificateContext(kept);
    return false;
  }
  Q9LOG_DETAIL(fn, "No Client Certificate Match\n");
  return true;
}

// Stores a choice without any search or dialog; mEventHandlerSelectClientCert then finds it under
// the same host. Exceptions are logged and not passed on.
int UCertificateDecisions::mEventHandlerSetClientCertForHost(const char* host, PCCERT_CONTEXT cert) {
  try {
    UEventHandlerImpl::DatabaseLock lock(m_handler, "UEventHandlerImpl::mEventHandlerSetClientCertForHost");
    // The old entry goes first, so that it cannot stand beside the new one and be found in its
    // place.
    m_clientCerts.remove(host);
    m_clientCerts.add(host, cert);
  } catch (...) {
    Q9LOG_CAUGHT("UEventHandlerImpl::mEventHandlerSetClientCertForHost",
                 "UEventHandlerImpl::mEventHandlerSetClientCertForHost() - EXCEPTION");
  }
  return 0;
}

// Only reads the remembered choices and never opens a dialog. The return value does not tell
// whether there was one: *output stays untouched when the host is unknown, so the caller should
// set it to null beforehand.
int UCertificateDecisions::mEventHandlerFindClientCertForHost(const char* host, PCCERT_CONTEXT* output) {
  try {
    UEventHandlerImpl::DatabaseLock lock(m_handler, "UEventHandlerImpl::mEventHandlerFindClientCertForHost");
    int i = m_clientCerts.find(host);
    // The caller gets a reference of its own and has to free it.
    if (i >= 0 && output) *output = m_clientCerts.duplicateCertContext(i);
  } catch (...) {
    Q9LOG_CAUGHT("UEventHandlerImpl::mEventHandlerFindClientCertForHost",
                 "UEventHandlerImpl::mEventHandlerFindClientCertForHost() - EXCEPTION");
  }
  return 0;
}

// Lists the matching certificates and hands the chosen one back through arrayCertContext. Each row
// owns a certificate reference, kept in its lParam from WM_INITDIALOG until WM_DESTROY. IDYES is
// the only result that stands for a choice.
INT_PTR EventHandlerSelectCertDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  const char* fn = "EventHandlerSelectCertDlgProc";
  switch (message) {
    case WM_INITDIALOG: {
      auto* pair = reinterpret_cast<CertSelectPair*>(lParam);
      if (!pair) {
        Q9LOG_WARN(fn, "WM_INITDIALOG - invalid argument: lParam");
        EndDialog(hwnd, 87);
        return TRUE;
      }
      if (!pair->select || !pair->host) {
        Q9LOG_WARN(fn, "WM_INITDIALOG - invalid certificate context or host");
        EndDialog(hwnd, 87);
        return TRUE;
      }
      HWND list = GetDlgItem(hwnd, IDC_CERT_LIST);
      if (!list) {
        Q9LOG_WARN(fn, "Cannot find list control");
        EndDialog(hwnd, 87);
        return TRUE;
      }
      CERT_SELECT_STRUCT_A& sel = *pair->select;
      *sel.arrayCertContext = nullptr;
      // lParam carries the pair only in this message, so it is kept with the window for
      // WM_COMMAND.
      SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pair));
      SendMessage(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
      const UINT titles[] = {IDS_ISSUED_TO, IDS_ISSUED_BY, IDS_FRIENDLY_NAME, IDS_EXPIRATION_DATE};
      for (int c = 0; c < 4; ++c) {
        // The title has to live until the column is inserted, because col only points to its text.
        CString title = LoadResourceString(titles[c]);
        LVCOLUMNA col{LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM, LVCFMT_LEFT, 100,
                      const_cast<char*>(title.GetString()), 0, c};
        SendMessage(list, LVM_INSERTCOLUMNA, static_cast<WPARAM>(c), reinterpret_cast<LPARAM>(&col));
      }
      CERT_CHAIN_FIND_BY_ISSUER_PARA para = FindPara(sel);
      // Counts the rows really inserted, not the chains found: skipped certificates leave no gaps
      // in the list.
      int row = 0;
      PCCERT_CHAIN_CONTEXT chain = nullptr;
      // Each call frees the previous chain, also after a continue, so the loop must run until null
      // and must not free chains itself.
      while ((chain = CertFindChainInStore(sel.arrayCertStore[0], kEncoding, 0, CERT_CHAIN_FIND_BY_ISSUER, &para, chain))) {
        PCCERT_CONTEXT cert = chain->rgpChain[0]->rgpElement[0]->pCertContext;
        std::string issuedTo = DnsName(cert, false);
        if (issuedTo.empty()) continue;  // a certificate without a readable name is not offered
        // The row needs its own reference, as the certificate in the chain goes away with the next
        // search.
        PCCERT_CONTEXT dup = q9crypt::CertDuplicateCertificateContext(cert);
        LVITEMA item{};
        item.mask = LVIF_TEXT | LVIF_PARAM;
        item.iItem = row;
        item.pszText = const_cast<char*>(issuedTo.c_str());
        item.lParam = reinterpret_cast<LPARAM>(dup);
        // The list answers with the index it really used, or -1 on failure. The other columns must
        // go to that index.
        int at = static_cast<int>(SendMessage(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
        if (at < 0) {
          // No row took the reference over, so WM_DESTROY would never release it.
          q9crypt::CertFreeCertificateContext(dup);
          continue;
        }
        std::string issuedBy = DnsName(cert, true);
        if (!issuedBy.empty()) SetSubItem(list, at, 1, issuedBy);
        std::string friendly = FriendlyName(cert);
        if (!friendly.empty()) SetSubItem(list, at, 2, friendly);
        // A date that cannot be converted is an empty string and leaves the cell blank.
        SetSubItem(list, at, 3, ExpirationDate(cert));
        ++row;
      }
      if (row > 0) {
        LVITEMA state{};
        state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        state.state = LVIS_SELECTED | LVIS_FOCUSED;
        // Row 0 is selected from the start, so OK works without a click. Without this, OK on an
        // untouched list would end the dialog with no certificate.
        SendMessage(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&state));
      }
      return TRUE;
    }
    case WM_COMMAND: {
      auto* pair = reinterpret_cast<CertSelectPair*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
      HWND list = GetDlgItem(hwnd, IDC_CERT_LIST);
      switch (LOWORD(wParam)) {
        case IDOK: {
          int row = SelectedRow(list);
          // Null when nothing is selected, for example in an empty list.
          PCCERT_CONTEXT cert = row >= 0 ? RowCertificate(list, row) : nullptr;
          if (cert && pair) {
            *pair->select->arrayCertContext = q9crypt::CertDuplicateCertificateContext(cert);
            EndDialog(hwnd, IDYES);
          } else {
            // OK without a selection counts as no choice, just like Cancel.
            EndDialog(hwnd, IDCANCEL);
          }
          return TRUE;
        }
        case IDCANCEL:
          EndDialog(hwnd, IDNO);
          return TRUE;
        case IDC_VIEW_SELECTED: {
          int row = SelectedRow(list);
          PCCERT_CONTEXT cert = row >= 0 ? RowCertificate(list, row) : nullptr;
          if (!cert || !pair) return TRUE;
          // No purposes are passed, so the viewer checks the chain without a usage restriction.
          // The searched store goes along as its additional store. The row's reference is enough
          // here, since the viewer returns before this dialog can close.
          CRYPTUI_VIEWCERTIFICATE_STRUCTA view{72, hwnd, 0x2016, nullptr, cert, nullptr, 0,
                                               pair->select->cCertStore, pair->select->arrayCertStore};
          CryptUIDlgViewCertificateA(&view, nullptr);
          return TRUE;
        }
        default:
          return FALSE;
      }
    }
    // A window receives this message before its children are destroyed, so the list can still be
    // read. This is the one place where the rows' references are released, whichever way the
    // dialog ended.
    case WM_DESTROY: {
      HWND list = GetDlgItem(hwnd, IDC_CERT_LIST);
      int rows = list ? static_cast<int>(SendMessage(list, LVM_GETITEMCOUNT, 0, 0)) : 0;
      for (int r = 0; r < rows; ++r)
        if (PCCERT_CONTEXT cert = RowCertificate(list, r)) q9crypt::CertFreeCertificateContext(cert);
      return FALSE;
    }
    default:
      return FALSE;
  }
}

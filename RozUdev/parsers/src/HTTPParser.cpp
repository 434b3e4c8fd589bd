/*
 * Downloads one URL for an owner and answers questions about the reply: its cookies, session
 * times, redirect, status and size. The template serves several parser interfaces: Init creates
 * the download engine, Load starts it, and the engine calls back through OnProgress and OnData
 * until a null data pointer marks the end and ReportEnd passes the result to the owner. Stop cuts
 * these ties and gives up the owner's reference, so it comes last. UHTTPParserEx instead tells a
 * target object where the server redirected to, and then stops itself.
 */
#include "HTTPParser.h"

#include <cstdlib>
#include <cstring>

#include "RozUdev.h"
#include "Uri.h"
#include "m_exception.h"
#include "m_log.h"
#include "win/codepage.h"
#include "wininet/wininet.h"

namespace {

constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490);        // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
constexpr HRESULT kNotAuthenticated = static_cast<HRESULT>(0x800704DC);  // HRESULT_FROM_WIN32(ERROR_NOT_AUTHENTICATED)

// The code goes into the low 16 bits under the Win32 facility: 122 becomes 0x8007007A, while 0 is
// S_OK.
HRESULT FromWin32(DWORD error) {
  return error == 0 ? S_OK : static_cast<HRESULT>((error & 0xFFFF) | 0x80070000u);
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string Narrow(LPCWSTR text) { return text ? WideToUtf8(text) : std::string(); }

BSTR WideCopy(const std::string& text) { return SysAllocStringFromUtf8(text.c_str()); }

// A number of a Q9_ST field: digits and minus signs only, once blanks are gone.
LONGLONG GetINT64Value(const std::string& text, const char* name) {
  std::string t = Trim(text);
  bool valid = !t.empty() && t.find_first_not_of("0123456789-") == std::string::npos;
  if (valid) {
    LONGLONG value = std::strtoll(t.c_str(), nullptr, 10);
    Q9LOG_DETAILF("GetINT64Value", "%1 is %2", name, value);
    return value;
  }
  throw UException(-1, "GetINT64Value Failed to parse str %s '%s'", name, text.c_str());
}

}  // namespace

// Appends to parts without clearing it and returns the number added. Runs of separators give no
// empty pieces, so "a;;b" split at ";" yields "a" and "b", and an index counts non-empty pieces
// only.
int SplitCookieText(const std::string& text, const char* separators, std::vector<std::string>& parts) {
  int added = 0;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || std::strchr(separators, text[i]) != nullptr) {
      if (i > start) {
        parts.push_back(text.substr(start, i - start));
        ++added;
      }
      start = i + 1;
    }
  }
  return added;
}

// The fields are joined by "z" or, if that gives fewer than five, by "c".
// "1z600z0z1700000000z3600" yields an inactivity timeout of 600000, a start time of 1700000000,
// left unscaled, and a maximum of 3600000. A null output pointer means that the value is not
// wanted and its field goes unchecked.
HRESULT ExtractSessionTimeOutValues(const char* cookie, LONGLONG* maximumSessionTimeout, LONGLONG* sessionStartTime,
                                    LONGLONG* inactivityTimeout) {
  std::string text = cookie ? cookie : "";
  std::vector<std::string> fields;
  SplitCookieText(text, "z", fields);
  if (fields.size() < 5) {
    // The first attempt may have left pieces behind, and the splitter only appends.
    fields.clear();
    SplitCookieText(text, "c", fields);
  }
  if (fields.size() < 5) {
    Q9LOG_ERRORF("ExtractSessionTimeOutValues", "Unable to parse cookie Q9_ST='%1'", text);
    return E_FAIL;
  }
  HRESULT result = S_OK;
  // Each field is read on its own: a bad one leaves its output untouched and makes the result
  // E_FAIL, but the fields after it are still read.
  auto read = [&](auto&& step) {
    try {
      step();
    } catch (const UException&) {
      Q9LOG_CAUGHT("ExtractSessionTimeOutValues", " Exception ");
      result = E_FAIL;
    }
  };
  if (maximumSessionTimeout)
    read([&] { *maximumSessionTimeout = GetINT64Value(fields[4], "Maximum session timeout") * 1000; });
  if (sessionStartTime) read([&] { *sessionStartTime = GetINT64Value(fields[3], "Session start time"); });
  if (inactivityTimeout) {
    read([&] {
      LONGLONG v = GetINT64Value(fields[1], "Inactivity timeout");
      // A field of 1 counts as a failure, and the output keeps the caller's value.
      if (v == 1) result = E_FAIL;
      else *inactivityTimeout = v * 1000;
    });
  }
  return result;
}

template <class Primary>
UHTTPParserImpl<Primary>::UHTTPParserImpl() = default;

template <class Primary>
UHTTPParserImpl<Primary>::~UHTTPParserImpl() {
  if (m_pDownload) m_pDownload->Abort();
}

// The pointer is returned without a reference added for the caller. IUnknown goes through the same
// base as in GetUnknown, because COM compares IUnknown pointers to tell whether two interfaces
// belong to one object.
template <class Primary>
void* UHTTPParserImpl<Primary>::GetInterface(REFIID riid) {
  if (riid == IID_IUnknown || riid == Primary::iid || riid == IID_IUHTTPParser || riid == IID_UBindStatusCallbackNotify)
    return static_cast<Primary*>(this);
  if (riid == IID_UParserBase || riid == IID_IServiceProvider) return static_cast<UParserBase*>(this);
  // Every other request is the site's (the owner's security manager).
  void* object = nullptr;
  if (m_pSite && SUCCEEDED(m_pSite->QueryInterface(riid, &object)) && object) {
    static_cast<IUnknown*>(object)->Release();  // the site keeps it alive; the caller's reference is added again
    return object;
  }
  return nullptr;
}

template <class Primary>
IUnknown* UHTTPParserImpl<Primary>::GetUnknown() {
  return static_cast<Primary*>(this);
}

template <class Primary>
HRESULT UHTTPParserImpl<Primary>::QueryService(REFGUID service, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  CComPtr<IServiceProvider> provider;
  if (!m_pSite || FAILED(m_pSite->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&provider))))
    return E_NOINTERFACE;
  return provider->QueryService(service, riid, object);
}

// Must succeed before Load. A second call is refused while an engine is held; if the engine could
// not be created, the call may be repeated.
template <class Primary>
HRESULT UHTTPParserImpl<Primary>::Init(IUnknown* callback, IUnknown* site) {
  if (m_pDownload) return E_UNEXPECTED;
  SetCallback(callback, site);
  UBindStatusCallback* engine = nullptr;
  HRESULT hr = CreateBindStatusCallback(&engine);
  if (FAILED(hr)) {
    Q9LOG_WARNF("UHTTPParser::Init", "Could not create callback instance (result: %1)", hr);
    return hr;
  }
  m_pDownload = engine;
  return S_OK;
}

// Clears what an earlier load left behind before the engine starts, so that no notification meets
// old values. SetContext may throw UException, and then no download is started.
template <class Primary>
HRESULT UHTTPParserImpl<Primary>::Load(LPCWSTR url, VARIANT* context, BOOL relative, DWORD bindFlags, DWORD verb,
                                       const void* postData, DWORD postSize, LPCWSTR extraHeaders) {
  if (!m_pDownload) return E_FAIL;
  if (!url) {
    Q9LOG_WARN("UHTTPParser::Load", "Invalid argument: URL");
    return E_INVALIDARG;
  }
  SetContext(context);
  m_bRedirected = 0;
  m_hrBind = E_FAIL;
  m_bstrRedirectUrl.Empty();
  return m_pDownload->Download(static_cast<Primary*>(this), GetUnknown(), url, relative, bindFlags, verb, postData,
                               postSize, extraHeaders);
}

// Not repeatable in this base version: each call releases one reference, so it may be called only
// once for the reference that the owner holds.
template <class Primary>
HRESULT UHTTPParserImpl<Primary>::Stop() {
  // The owner's reference goes last: the object may die with it.
  CComPtr<IUnknown> self(GetUnknown());
  if (m_pDownload) {
    CComPtr<UBindStatusCallback> download = std::move(m_pDownload);
    download->Abort();
  }
  SetCallback(nullptr, nullptr);
  SetContext(nullptr);
  GetUnknown()->Release();
  return S_OK;
}

template <class Primary>
HRESULT UHTTPParserImpl<Primary>::SetCallback(IUnknown* callback, IUnknown* site) {
  m_pCallback = callback;
  m_pSite = site;
  return S_OK;
}

// Keeps a copy for OnDocumentComplete; null empties it. If copying fails, the stored value becomes
// a VT_ERROR with the code, and the same code is thrown.
template <class Primary>
HRESULT UHTTPParserImpl<Primary>::SetContext(VARIANT* context) {
  if (!context) {
    m_context.Clear();
    return S_OK;
  }
  HRESULT hr = VariantCopy(&m_context, context);
  if (FAILED(hr)) {
    m_context.Clear();
    m_context.vt = VT_ERROR;
    m_context.scode = hr;
    throw UException(hr, "SetContext: cannot copy the context");
  }
  return S_OK;
}

// The local callback pointer holds its own reference, so the callback object outlives a Stop made
// from inside OnDocumentComplete. The context is lent by address and Stop clears it, so the owner
// must read it before stopping.
template <class Primary>
void UHTTPParserImpl<Primary>::ReportEnd(HRESULT result) {
  m_hrBind = result;
  CComPtr<UParserCallback> callback;
  if (m_pCallback && SUCCEEDED(m_pCallback->QueryInterface(IID_UParserCallback, reinterpret_cast<void**>(&callback))))
    callback->OnDocumentComplete(GetUnknown(), &m_context, result);
}

// At the end of the download data is null and sizeOrResult carries an HRESULT instead of a byte
// count. The bytes are dropped here; parsers that need them override this method.
template <class Primary>
HRESULT UHTTPParserImpl<Primary>::OnData(UBindStatusCallback*, const char* data, DWORD sizeOrResult) {
  if (!data) ReportEnd(static_cast<HRESULT>(sizeOrResult));
  return S_OK;
}

template <class Primary>
HRESULT UHTTPParserImpl<Primary>::OnObjectAvailable(UBindStatusCallback*, REFIID, IUnknown* object) {
  if (object) object->Release();
  return S_OK;
}

template <class Primary>
HRESULT UHTTPParserImpl<Primary>::OnProgress(UBindStatusCallback*, ULONG, ULONG, ULONG statusCode,
                                             LPCWSTR statusText) {
  if (statusCode == BINDSTATUS_REDIRECTING) {
    m_bRedirected = 1;
    m_bstrRedirectUrl = CComBSTR(statusText);
  }
  return S_OK;
}

// Reads the engine's response cookies if fromResponse is set and an engine exists, else those
// WinINet stores for the URL. Without a name the whole text is returned. The old *value is freed
// first, so it must be null or a valid BSTR on entry.
template <class Primary>
HRESULT UHTTPParserImpl<Primary>::GetCookie(LPCWSTR url, LPCWSTR name, BSTR* value, BOOL fromResponse) {
  if (!value) return E_INVALIDARG;
  SysFreeString(*value);
  *value = nullptr;
  std::string address = Narrow(url);
  std::string text;
  if (m_pDownload && fromResponse) {
    text = m_pDownload->ResponseCookies().GetString();
  } else {
    // The first call passes no buffer and only asks for the size; the loop tries again with the
    // new size if the buffer proves too small.
    DWORD size = 0;
    std::string buffer;
    BOOL ok = InternetGetCookieA(address.c_str(), nullptr, nullptr, &size);
    while (ok && size) {
      buffer.assign(size, '\0');
      DWORD have = size;
      if (InternetGetCookieA(address.c_str(), nullptr, buffer.data(), &have)) {
        buffer.resize(have);
        break;
      }
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        ok = FALSE;
        break;
      }
      size = have;
    }
    if (!ok) return FromWin32(GetLastError());
    text = buffer;
    if (m_pDownload && !text.empty()) m_pDownload->SetResponseCookies(text.c_str());
  }
  if (!name) {
    *value = WideCopy(text);
    return S_OK;
  }
  const std::string wanted = Narrow(name);
  std::vector<std::string> pieces;
  SplitCookieText(text, ";", pieces);
  bool remembered = false;
  // Searching from the end lets the later of two cookies with one name win: "a=1; a=2" gives "2".
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    std::vector<std::string> parts;
    SplitCookieText(*it, "=", parts);
    if (parts.empty() || Trim(parts[0]) != wanted) continue;
    // "a=" splits into the name alone. Such a cookie is only remembered, because an earlier one
    // with a value is preferred; if none turns up, the answer is an empty string with S_OK.
    if (parts.size() != 2) {
      remembered = true;
      continue;
    }
    std::string v = Trim(parts[1]);
    if (v == "deleted") {
      Q9LOG_WARN("UHTTPParser::GetCookie", "Cookie deleted");
      return kNotFound;
    }
    *value = WideCopy(v);
    return S_OK;
  }
  if (remembered) {
    *value = WideCopy("");
    return S_OK;
  }
  Q9LOG_DETAILF("UHTTPParser::GetCookie", "Cookie %1 not set", wanted);
  return kNotFound;
}

// Falls back to the stored cookies only when there is no engine, that is before Init or after
// Stop.
template <class Primary>
HRESULT UHTTPParserImpl<Primary>::GetCookieValue(LPCWSTR url, LPCWSTR name, BSTR* value) {
  return GetCookie(url, name, value, TRUE);
}

template <class Primary>
HRESULT UHTTPParserImpl<Primary>::GetSessionId(LPCWSTR url, BSTR* sessionId) {
  HRESULT hr = GetCookieValue(url, u"DUROdiredo", sessionId);
  return FAILED(hr) ? kNotAuthenticated : hr;
}

// A cookie that reads as 0, or not as a number, gives 1, so that 0 is left to mean that no value
// was found.
template <class Primary>
HRESULT UHTTPParserImpl<Primary>::GetSessionTIN(LPCWSTR url, LONGLONG* tin) {
  if (!tin) return E_INVALIDARG;
  *tin = 0;
  CComBSTR value;
  HRESULT hr = GetCookieValue(url, u"TIN", &value);
  if (FAILED(hr)) return hr;
  if (value) {
    *tin = std::strtoll(Narrow(value).c_str(), nullptr, 10);
    if (*tin == 0) *tin = 1;
  }
  return hr;
}

template <class Primary>
HRESULT UHTTPParserImpl<Primary>::GetSessionTimeouts(LPCWSTR url, LONGLONG* maximumSessionTimeout,
                                                     LONGLONG* sessionStartTime, LONGLONG* inactivityTimeout) {
  CComBSTR value;
  HRESULT hr = GetCookieValue(url, u"Q9_ST", &value);
  if (FAILED(hr)) return hr;
  return ExtractSessionTimeOutValues(Narrow(value).c_str(), maximumSessionTimeout, sessionStartTime,
                                     inactivityTimeout);
}

// The address is handed over, not copied: the caller owns the BSTR, and a second call gives null
// with redirected still set, until another redirect arrives.
template <class Primary>
HRESULT UHTTPParserImpl<Primary>::GetRedirect(LONG* redirected, BSTR* url) {
  if (!redirected) return E_INVALIDARG;
  *redirected = m_bRedirected;
  if (url) *url = m_bstrRedirectUrl.Detach();
  return S_OK;
}

template <class Primary>
HRESULT UHTTPParserImpl<Primary>::GetHttpStatus(LONG* status) {
  *status = 404;
  if (!m_pDownload) return E_FAIL;
  *status = static_cast<LONG>(m_pDownload->HttpStatus());
  return S_OK;
}

template <class Primary>
HRESULT UHTTPParserImpl<Primary>::GetContentLength(LONG* length) {
  *length = -1;
  if (!m_pDownload) return E_FAIL;
  *length = static_cast<LONG>(m_pDownload->BytesReceived());
  return S_OK;
}

// The member bodies are defined in this source file, so an interface used as Primary needs its
// instantiation here, or linking fails.
template class UHTTPParserImpl<IUHTTPParser>;
template class UHTTPParserImpl<IUHTTPParserEx>;
template class UHTTPParserImpl<IUXMLParser>;
template class UHTTPParserImpl<IUHtmlParser>;
template class UHTTPParserImpl<IUWebBrowserParser>;

HRESULT CreateHTTPParser(UHTTPParser** parser) {
  if (!parser) return E_POINTER;
  q9com::Object<UHTTPParser>* p = nullptr;
  HRESULT hr = q9com::Object<UHTTPParser>::CreateInstance(&p);
  *parser = p;
  return hr;
}

// Ignores the page itself and waits for the end, then gives the target the redirect address, or
// null if no redirect was seen. The owner's OnDocumentComplete is not called on this path. The
// target must be told before Stop, which clears m_pTarget.
HRESULT UHTTPParserEx::OnData(UBindStatusCallback*, const char* data, DWORD) {
  if (data) return S_OK;
  LONG redirected = 0;
  CComBSTR url;
  GetRedirect(&redirected, &url);
  CComPtr<IZadEzorirCfgManagerCallback> target;
  if (m_pTarget)
    m_pTarget->QueryInterface(IID_IZadEzorirCfgManagerCallback, reinterpret_cast<void**>(&target));
  if (target) target->OnServerResolved(redirected && url ? static_cast<BSTR>(url) : nullptr);
  Stop();
  return S_OK;
}

HRESULT UHTTPParserEx::Stop() {
  // It stops itself after answering and stays listed with its owner, whose
  // own Stop later must not give up the reference a second time.
  if (m_bStopped) return S_OK;
  // Set before the base version runs, so that a Stop arriving from inside it returns at once.
  m_bStopped = true;
  m_pTarget.Release();
  return UHTTPParserImpl<IUHTTPParserEx>::Stop();
}

HRESULT UHTTPParserEx::SetTarget(IUnknown* target) {
  m_pTarget = target;
  return S_OK;
}

HRESULT CreateHTTPParserEx(UHTTPParserEx** parser) {
  if (!parser) return E_POINTER;
  q9com::Object<UHTTPParserEx>* p = nullptr;
  HRESULT hr = q9com::Object<UHTTPParserEx>::CreateInstance(&p);
  *parser = p;
  return hr;
}

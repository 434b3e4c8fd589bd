/*
 * Downloads an HTML page through the shared HTTP parser and reads a form action, a refresh link
 * and credentials out of it. Load opens the document, OnData writes each chunk into it, and the
 * end of the download closes it and leads through OnChanged to the owner's completion callback.
 * The getters work only from that moment until Stop, which discards the document; outside that
 * time they return E_UNEXPECTED.
 */
#include "HtmlParser.h"

#include "m_log.h"
#include "win/codepage.h"

namespace {

BSTR Wide(const std::string& text) { return SysAllocStringFromUtf8(text.c_str()); }

}  // namespace

UHtmlParser::UHtmlParser() = default;
UHtmlParser::~UHtmlParser() = default;

HRESULT UHtmlParser::Init(IUnknown* callback, IUnknown* site) {
  // The base refuses a second call while it holds an engine, so a document in use is not replaced
  // here.
  HRESULT hr = UHTTPParserImpl<IUHtmlParser>::Init(callback, site);
  if (FAILED(hr)) return hr;
  try {
    m_pDocument = std::make_unique<q9html::Document>();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT UHtmlParser::BeginPage() {
  if (!m_pDocument) return E_INVALIDARG;
  m_pDocument->Open();
  m_nReadyState = static_cast<LONG>(m_pDocument->ReadyState());
  return S_OK;
}

HRESULT UHtmlParser::Load(LPCWSTR url, VARIANT* context, BOOL relative, DWORD bindFlags, DWORD verb,
                          const void* postData, DWORD postSize, LPCWSTR extraHeaders) {
  if (!url) {
    Q9LOG_WARN("UHtmlParser:Load", "Invalid argument: URL");
    return E_INVALIDARG;
  }
  if (!m_pDocument) {
    Q9LOG_WARN("UHtmlParser:Load", "Not initialized");
    return E_INVALIDARG;
  }
  // The document must be loading before the first chunk arrives, since it ignores text in any
  // other state. This also makes the getters refuse until the new page is complete.
  BeginPage();
  return UHTTPParserImpl<IUHtmlParser>::Load(url, context, relative, bindFlags, verb, postData, postSize,
                                             extraHeaders);
}

HRESULT UHtmlParser::Stop() {
  // Goes before the base call, after which the object may no longer exist. Data that still arrives
  // finds no document and is ignored.
  m_pDocument.reset();
  return UHTTPParserImpl<IUHtmlParser>::Stop();
}

HRESULT UHtmlParser::OnData(UBindStatusCallback*, const char* data, DWORD sizeOrResult) {
  if (!m_pDocument) return S_OK;
  if (data) {
    m_pDocument->Write(data, sizeOrResult);
    return S_OK;
  }
  // The end of the download, whatever its result: the (possibly empty) page is
  // complete, and the owner learns the download's own result with it.
  m_hrDownload = static_cast<HRESULT>(sizeOrResult);
  m_pDocument->Close();
  return OnChanged(DISPID_READYSTATE);
}

HRESULT UHtmlParser::OnChanged(LONG dispid) {
  if (dispid != DISPID_READYSTATE) return S_OK;
  if (!m_pDocument) {
    Q9LOG_WARN("UHtmlParser:OnChange", "Unable to obtain readyState value");
    return S_OK;
  }
  m_nReadyState = static_cast<LONG>(m_pDocument->ReadyState());
  // Nothing is read after this call, because the owner may call Stop from its callback and so
  // discard the document.
  if (m_nReadyState == q9html::kComplete) ReportEnd(m_hrDownload);
  return S_OK;
}

HRESULT UHtmlParser::OnRequestEdit(LONG) { return S_OK; }

// Needs a document, which the callers check first. The first form is the first one in page order.
const q9html::Form* UHtmlParser::FirstForm() const {
  const auto& forms = m_pDocument->Forms();
  return forms.empty() ? nullptr : &forms.front();
}

// A form without an action attribute gives an empty string and S_OK; E_FAIL means that the page
// has no form.
HRESULT UHtmlParser::GetFormAction(BSTR* action) {
  if (!action) return E_POINTER;
  *action = nullptr;
  if (!m_pDocument || m_nReadyState != q9html::kComplete) return E_UNEXPECTED;
  const q9html::Form* form = FirstForm();
  if (!form) return E_FAIL;
  *action = Wide(form->action);
  return *action ? S_OK : E_OUTOFMEMORY;
}

HRESULT UHtmlParser::GetRefreshUrl(BSTR* address) {
  if (!address) return E_POINTER;
  *address = nullptr;
  if (!m_pDocument || m_nReadyState != q9html::kComplete) return E_UNEXPECTED;
  if (m_pDocument->Anchors().empty()) return E_FAIL;
  const q9html::Anchor* link = m_pDocument->AnchorNamed("refresh_url");
  if (!link) return E_FAIL;
  std::string pathname, search;
  q9html::LinkParts(link->href, pathname, search);
  std::string text = "/";
  text += pathname.size() > 6 && pathname.compare(0, 6, "blank/") == 0 ? pathname.substr(6) : pathname;
  text += search;
  *address = Wide(text);
  return *address ? S_OK : E_OUTOFMEMORY;
}

// A field missing from the form leaves its output null while the result is still S_OK, so the
// caller must test both strings.
HRESULT UHtmlParser::GetFormCredentials(BSTR* user, BSTR* password) {
  if (!user || !password) return E_POINTER;
  *user = nullptr;
  *password = nullptr;
  if (!m_pDocument || m_nReadyState != q9html::kComplete) return E_UNEXPECTED;
  const q9html::Form* form = FirstForm();
  if (!form) return E_FAIL;
  if (const std::string* v = form->Value("username")) *user = Wide(*v);
  if (const std::string* v = form->Value("password")) *password = Wide(*v);
  return S_OK;
}



HRESULT CreateHtmlParser(UHtmlParser** parser) {
  if (!parser) return E_POINTER;
  q9com::Object<UHtmlParser>* p = nullptr;
  HRESULT hr = q9com::Object<UHtmlParser>::CreateInstance(&p);
  *parser = p;
  return hr;
}

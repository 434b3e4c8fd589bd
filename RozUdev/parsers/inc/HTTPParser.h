// The HTTP reply parser: the base of every parser (initialisation, loading,
// stopping, the end-of-download report, redirect tracking) and the questions
// about a reply: status, redirect, body length and the gateway's cookies
// (DUROdiredo the session id, TIN, Q9_ST the session timeouts).
//
// UHTTPParserImpl<Primary> is that base for a parser whose primary interface
// is Primary (IUHTTPParser or an interface derived from it). The parser
// answers Primary, IUHTTPParser, UParserBase and IServiceProvider, and hands
// every other interface request to its site.
#pragma once

#include <string>
#include <vector>

#include "BindStatusCallback.h"
#include "ParserIfc.h"
#include "com/ccombstr.h"
#include "com/object.h"
#include "m_strings.h"

// The non-empty pieces of a text cut at every separator character (pieces untrimmed).
int SplitCookieText(const std::string& text, const char* separators, std::vector<std::string>& parts);

// The three session timeouts of a Q9_ST cookie value: five or more fields
// separated by "z" (or, when that gives fewer than five, by "c"). Each output
// that can be read is written (the maximum and the inactivity timeout in
// milliseconds); E_FAIL when a value cannot be read or there are too few fields.
HRESULT ExtractSessionTimeOutValues(const char* cookie, LONGLONG* maximumSessionTimeout, LONGLONG* sessionStartTime,
                                    LONGLONG* inactivityTimeout);

template <class Primary>
class UHTTPParserImpl : public q9com::ObjectRoot, public Primary, public UParserBase {
 public:
  UHTTPParserImpl();
  virtual ~UHTTPParserImpl();

  void* GetInterface(REFIID riid);

  // UBindStatusCallbackNotify
  HRESULT OnData(UBindStatusCallback* download, const char* data, DWORD sizeOrResult) override;
  HRESULT OnObjectAvailable(UBindStatusCallback* download, REFIID riid, IUnknown* object) override;
  HRESULT OnProgress(UBindStatusCallback* download, ULONG progress, ULONG progressMax, ULONG statusCode,
                     LPCWSTR statusText) override;

  // IUHTTPParser
  IUnknown* GetUnknown() override;
  HRESULT GetCookieValue(LPCWSTR url, LPCWSTR name, BSTR* value) override;
  HRESULT GetSessionTIN(LPCWSTR url, LONGLONG* tin) override;
  HRESULT GetSessionTimeouts(LPCWSTR url, LONGLONG* maximumSessionTimeout, LONGLONG* sessionStartTime,
                             LONGLONG* inactivityTimeout) override;
  HRESULT GetSessionId(LPCWSTR url, BSTR* sessionId) override;
  HRESULT GetRedirect(LONG* redirected, BSTR* url) override;
  HRESULT GetHttpStatus(LONG* status) override;
  HRESULT GetContentLength(LONG* length) override;
  HRESULT GetCookie(LPCWSTR url, LPCWSTR name, BSTR* value, BOOL fromResponse) override;

  // UParserBase
  HRESULT QueryService(REFGUID service, REFIID riid, void** object) override;
  HRESULT Init(IUnknown* callback, IUnknown* site) override;
  HRESULT Stop() override;
  HRESULT Load(LPCWSTR url, VARIANT* context, BOOL relative, DWORD bindFlags, DWORD verb, const void* postData,
               DWORD postSize, LPCWSTR extraHeaders) override;
  HRESULT SetCallback(IUnknown* callback, IUnknown* site) override;
  HRESULT SetContext(VARIANT* context) override;

  // The bind result: E_FAIL until the download has ended.
  HRESULT BindResult() const { return m_hrBind; }
  UBindStatusCallback* Download() const { return m_pDownload; }

 protected:
  // Records the end and tells the owner (OnDocumentComplete).
  void ReportEnd(HRESULT result);

  CComPtr<IUnknown> m_pSite;
  CComPtr<IUnknown> m_pCallback;
  CComVariant m_context;
  CComPtr<UBindStatusCallback> m_pDownload;
  HRESULT m_hrBind = E_FAIL;
  LONG m_bRedirected = 0;
  CComBSTR m_bstrRedirectUrl;
};

extern template class UHTTPParserImpl<IUHTTPParser>;
extern template class UHTTPParserImpl<IUHTTPParserEx>;
extern template class UHTTPParserImpl<IUXMLParser>;
extern template class UHTTPParserImpl<IUHtmlParser>;
extern template class UHTTPParserImpl<IUWebBrowserParser>;

class UHTTPParser : public UHTTPParserImpl<IUHTTPParser> {};

// A new HTTP reply parser (no reference yet).
HRESULT CreateHTTPParser(UHTTPParser** parser);

// The configuration download's redirect resolution: at the end of the
// download it tells its target (an IZadEzorirCfgManagerCallback) where the
// download was redirected (or null), then stops itself; no end report.
class UHTTPParserEx : public UHTTPParserImpl<IUHTTPParserEx> {
 public:
  HRESULT OnData(UBindStatusCallback* download, const char* data, DWORD sizeOrResult) override;
  HRESULT Stop() override;
  HRESULT SetTarget(IUnknown* target) override;

 private:
  CComPtr<IUnknown> m_pTarget;
  bool m_bStopped = false;
};

HRESULT CreateHTTPParserEx(UHTTPParserEx** parser);

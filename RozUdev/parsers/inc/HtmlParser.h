// The HTML page parser: the reply body is written into a windowless HTML
// document in which nothing runs; once the document is complete the owner is
// told (with the download's result), and the page's first form and its
// refresh link can be read.
#pragma once

#include <memory>

#include "HTTPParser.h"
#include "HtmlDocument.h"

constexpr LONG DISPID_READYSTATE = -525;

class UHtmlParser : public UHTTPParserImpl<IUHtmlParser> {
 public:
  UHtmlParser();
  ~UHtmlParser() override;

  HRESULT OnData(UBindStatusCallback* download, const char* data, DWORD sizeOrResult) override;
  HRESULT Init(IUnknown* callback, IUnknown* site) override;
  HRESULT Stop() override;
  HRESULT Load(LPCWSTR url, VARIANT* context, BOOL relative, DWORD bindFlags, DWORD verb, const void* postData,
               DWORD postSize, LPCWSTR extraHeaders) override;

  HRESULT OnChanged(LONG dispid) override;
  HRESULT OnRequestEdit(LONG dispid) override;
  HRESULT GetFormAction(BSTR* action) override;
  HRESULT GetRefreshUrl(BSTR* address) override;
  HRESULT GetFormCredentials(BSTR* user, BSTR* password) override;

  // Opens the document for a new page (Load does this before its download).
  HRESULT BeginPage();
  // Feeds page bytes and the end as the download would (tests, fuzz target).
  HRESULT Feed(const char* data, DWORD size) { return OnData(nullptr, data, size); }
  HRESULT FeedEnd(HRESULT result) { return OnData(nullptr, nullptr, static_cast<DWORD>(result)); }

 private:
  const q9html::Form* FirstForm() const;

  std::unique_ptr<q9html::Document> m_pDocument;
  LONG m_nReadyState = 0;
  HRESULT m_hrDownload = S_OK;
};



// A new HTML page parser (no reference yet).
HRESULT CreateHtmlParser(UHtmlParser** parser);

// The gateway's XML reply parser: the reply body is fed to a streaming XML
// parser while it arrives (document type declarations refused, so no entity
// is ever declared or loaded), the element tree is kept, and the session
// object's questions are answered from it: the logon token, the favourites
// list, a favourite's attributes and parameters, single values by path, and
// for a logon-form reply its action, credentials, hidden fields and denial.
#pragma once

#include <memory>
#include <string>

#include "HTTPParser.h"
#include "m_xmltree.h"

class UXMLParser : public UHTTPParserImpl<IUXMLParser> {
 public:
  UXMLParser();
  ~UXMLParser() override;

  HRESULT OnData(UBindStatusCallback* download, const char* data, DWORD sizeOrResult) override;
  HRESULT Init(IUnknown* callback, IUnknown* site) override;
  HRESULT Stop() override;
  HRESULT Load(LPCWSTR url, VARIANT* context, BOOL relative, DWORD bindFlags, DWORD verb, const void* postData,
               DWORD postSize, LPCWSTR extraHeaders) override;

  HRESULT GetFavoritesList(LONG* limited, UPropertyArray** favourites) override;
  HRESULT GetFavoriteParams(UPropertyArray** attributes, IDispatch** parameters, BSTR rootUrl,
                            BSTR sessionId) override;
  HRESULT GetToken(BSTR* token) override;
  HRESULT GetNodeValue(BSTR path, BSTR* value) override;
  HRESULT GetFirstLabel(BSTR* out) override;
  HRESULT SetFirstLabel(LPCWSTR text) override;
  HRESULT GetSecondLabel(BSTR* out) override;
  HRESULT SetSecondLabel(LPCWSTR text) override;
  HRESULT IsLogonAllowed(BSTR* note) override;
  HRESULT GetClusterURL(BSTR* url) override;
  HRESULT GetUserCredentials(BSTR* user, BSTR* password) override;
  HRESULT GetPostData(BSTR* data) override;

  // Feeds reply bytes as the download would (for tests and the fuzz target):
  // the same path as the download's data and end notifications.
  HRESULT Feed(const char* data, DWORD size) { return OnData(nullptr, data, size); }
  HRESULT FeedEnd(HRESULT result) { return OnData(nullptr, nullptr, static_cast<DWORD>(result)); }

 private:
  void LogError(const char* location, const char* message);
  // The logon form's index among data\forms\form[i] (its id exactly "logon"), or -1.
  int LogonFormIndex() const;
  bool IsLogonFormReply(const char* location) const;

  CComBSTR m_bstrFirstLabel;
  CComBSTR m_bstrSecondLabel;
  std::unique_ptr<q9xml::Tree> m_pTree;
  std::unique_ptr<q9xml::StreamParser> m_pParser;
  DWORD m_dwBytesFed = 0;
  int m_iLibraryError = 0;  // 4: the XML text was refused
};

// A new XML reply parser (no reference yet): S_OK, E_POINTER, E_OUTOFMEMORY.
HRESULT CreateXMLParser(UXMLParser** parser);

// The element a path names from the root ("root\child\child[N]"; a path without
// "\" names a child of the root; the first segment is not compared), or null.
const q9xml::Element* FindXmlPath(const q9xml::Element* root, const std::string& path);

// A form field name or value as application/x-www-form-urlencoded carries it:
// letters, digits and "-._~" as they are, every other byte as %XX.
std::string FormEncode(const std::string& text);

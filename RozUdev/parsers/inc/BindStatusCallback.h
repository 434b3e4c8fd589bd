// The download engine of a parser: one HTTP(S) download at a time, run on a
// worker thread over the suite's HTTP layer, whose notifications (progress
// and redirects, data, the end) come back in order on the thread that started
// it, through a hidden window of the message layer. Redirects are followed
// here: each is announced as BINDSTATUS_REDIRECTING, and a redirected POST is
// sent again as a GET without its body and its extra headers. Cookies travel
// through the HTTP layer's cookie store; the engine sends none itself.
#pragma once

#include <memory>
#include <string>

#include "ParserIfc.h"
#include "com/ccombstr.h"
#include "com/object.h"
#include "m_strings.h"
#include "msg/window.h"

namespace q9dl {
struct Event;
struct Transfer;
}

class UBindStatusCallback : public q9com::ObjectRoot, public IHttpNegotiate {
 public:
  UBindStatusCallback();
  ~UBindStatusCallback();

  void* GetInterface(REFIID riid);

  // Stores the request and starts it (Bind).
  HRESULT Download(UBindStatusCallbackNotify* notify, IUnknown* site, LPCWSTR url, BOOL relative, DWORD bindFlags,
                   DWORD verb, const void* postData, DWORD postSize, LPCWSTR extraHeaders);
  // Starts the download of the stored request; a relative address needs a
  // bind host of the site to say what it names (E_NOINTERFACE without one).
  HRESULT Bind(LPCWSTR url, BOOL relative);
  // Replaces the response cookie text; its length plus one.
  int SetResponseCookies(const char* text);
  // Ends the running download: no notification follows.
  void Abort();

  const CString& ResponseCookies() const { return m_strResponseCookies; }
  DWORD HttpStatus() const { return m_dwHttpStatus; }
  DWORD BytesReceived() const { return m_dwBytesReceived; }
  bool Redirected() const { return m_bRedirected != 0; }
  bool Aborted() const { return m_bAborted != 0; }
  // The bind flags of the current download: the fixed ones, silent operation
  // when the site asks for it, and the extra ones.
  DWORD BindFlags() const { return m_dwBindFlagsInEffect; }
  // The verb and extra headers in force (a redirect turns a POST into a GET).
  DWORD Verb() const { return m_dwVerb; }

  // IHttpNegotiate
  HRESULT BeginningTransaction(LPCWSTR url, LPCWSTR headers, DWORD reserved, LPWSTR* additional) override;
  HRESULT OnResponse(DWORD status, LPCWSTR responseHeaders, LPCWSTR requestHeaders, LPWSTR* additional) override;

  // The notifications the worker posted, run on the owner's thread.
  void DispatchPending();

 private:
  void OnProgress(ULONG progress, ULONG progressMax, ULONG statusCode, const std::string& text);
  void OnDataAvailable(const std::string& chunk);
  void OnStopBinding(HRESULT result, DWORD status, const std::string& cookies);
  void EndTransfer(bool aborting);
  HRESULT QueryFromSite(REFIID riid, void** object);
  // What the site answers as an interface or, failing that, as a service.
  HRESULT QueryFromSiteService(REFIID riid, void** object);
  // Answers the worker's question (a challenge, a security problem) through the site.
  void Answer(q9dl::Transfer& t, const q9dl::Event& question);

  DWORD m_dwExtraBindFlags = 0x31;
  CComPtr<UBindStatusCallbackNotify> m_pNotify;
  CComPtr<IUnknown> m_pSite;
  LONG m_bAborted = 0;
  DWORD m_dwBytesReceived = 0;
  LONG m_bRedirected = 0;
  DWORD m_dwHttpStatus = 0;
  DWORD m_dwVerb = BINDVERB_GET;
  std::string m_postData;
  CComBSTR m_bstrExtraHeaders;
  CString m_strResponseCookies;
  DWORD m_dwBindFlagsInEffect = 0;

  HWND m_hWnd = nullptr;
  std::shared_ptr<q9dl::Transfer> m_transfer;
};

// A new engine (no reference yet).
HRESULT CreateBindStatusCallback(UBindStatusCallback** engine);

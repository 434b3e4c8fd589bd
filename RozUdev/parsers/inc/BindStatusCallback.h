// The download engine of a parser: one HTTP(S) download at a time, run on a
// worker thread over the suite's HTTP layer. The download is a binding
// (IBinding) that asks the engine, as its IBindStatusCallback, for the request
// (GetBindInfo: verb, flags, the body as a storage medium; IHttpNegotiate:
// the extra headers) and hands it every notification through that interface,
// in order, on the thread that started it (through a hidden window of the
// message layer): OnStartBinding, OnProgress, OnDataAvailable with a stream
// to pull the data from, OnStopBinding, whose binding answers the reply's
// status and cookies (IWinInetHttpInfo). Redirects are followed by the
// worker: each is announced as BINDSTATUS_REDIRECTING, and a redirected POST
// is sent again as a GET without its body and its extra headers. Cookies
// travel through the HTTP layer's cookie store; the engine sends none itself.
#pragma once

#include <memory>
#include <string>

#include "ParserIfc.h"
#include "com/stream.h"
#include "com/ccombstr.h"
#include "com/object.h"
#include "m_strings.h"
#include "msg/window.h"

namespace q9dl {
struct Event;
struct Transfer;
class Binding;
}

class UBindStatusCallback : public q9com::ObjectRoot, public IBindStatusCallback, public IHttpNegotiate {
 public:
  UBindStatusCallback();
  ~UBindStatusCallback();

  void* GetInterface(REFIID riid);
  // One identity for the engine's holders: the object's own (its final
  // overriders) through its primary interface.
  HRESULT QueryInterface(REFIID riid, void** object) override {
    return static_cast<IBindStatusCallback*>(this)->QueryInterface(riid, object);
  }
  ULONG AddRef() override { return static_cast<IBindStatusCallback*>(this)->AddRef(); }
  ULONG Release() override { return static_cast<IBindStatusCallback*>(this)->Release(); }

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

  // IBindStatusCallback
  HRESULT OnStartBinding(DWORD reserved, IBinding* binding) override;
  HRESULT GetPriority(LONG* priority) override;
  HRESULT OnLowResource(DWORD reserved) override;
  HRESULT OnProgress(ULONG progress, ULONG progressMax, ULONG statusCode, LPCWSTR statusText) override;
  HRESULT OnStopBinding(HRESULT result, LPCWSTR error) override;
  HRESULT GetBindInfo(DWORD* bindFlags, BINDINFO* bindInfo) override;
  HRESULT OnDataAvailable(DWORD flags, DWORD size, FORMATETC* format, STGMEDIUM* medium) override;
  HRESULT OnObjectAvailable(REFIID riid, IUnknown* object) override;

  // IHttpNegotiate
  HRESULT BeginningTransaction(LPCWSTR url, LPCWSTR headers, DWORD reserved, LPWSTR* additional) override;
  HRESULT OnResponse(DWORD status, LPCWSTR responseHeaders, LPCWSTR requestHeaders, LPWSTR* additional) override;

  // The notifications of the running binding, run on the owner's thread.
  void DispatchPending();
  // Answers the worker's question (a challenge, a security problem) through the site.
  void Answer(q9dl::Transfer& t, const q9dl::Event& question);

 private:
  void EndTransfer(bool aborting);
  HRESULT QueryFromSite(REFIID riid, void** object);
  // What the site answers as an interface or, failing that, as a service.
  HRESULT QueryFromSiteService(REFIID riid, void** object);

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

  CComPtr<IBinding> m_pBinding;  // from OnStartBinding until OnStopBinding
  CComPtr<IStream> m_pStream;    // from the first data until the last

  HWND m_hWnd = nullptr;
  q9dl::Binding* m_running = nullptr;  // the binding that delivers through the window (m_pBinding holds it)
};

// A new engine (no reference yet).
HRESULT CreateBindStatusCallback(UBindStatusCallback** engine);

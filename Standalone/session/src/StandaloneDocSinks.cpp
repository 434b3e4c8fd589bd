// The session document's eight event sinks: the vtable event interface and
// the seven single-method callback interfaces, sharing one reference count,
// connected to the session object's connection points for each session.
#include "CaptivePortalDetector.h"
#include "ConnectionMgr.h"
#include "DocText.h"
#include "StandaloneDoc.h"
#include "StandaloneProfile.h"
#include "m_log.h"
#include "msg/window.h"

namespace {

// Carries events from the session object's connection points to handler methods of the document.
// AdviseEvents walks indexes 0 to 7, gives the connection point for kSinkIids[i] the sink
// Sinks::At(i), and keeps the point and its cookie in m_points[i]; UnadviseEvents uses these to
// disconnect. An incoming call lands in a small forwarder, which passes its arguments to the
// document method of the same name. Both tables and Sinks::At must keep the same order and length.
const char* const kSinkNames[8] = {"IZadEzorirEventsEx",           "IZadEzorirLoginCallback",
                                   "IZadEzorirReconnectCallback",  "IZadEzorirErrorCallback",
                                   "IZadEzorirStatisticsCallback", "IZadEzorirCheckSessionCallback",
                                   "IZadEzorirGetSessionInfoCallback", "IZadEzorirOAuthCompleteCallback"};
const IID* const kSinkIids[8] = {&IID_IZadEzorirEventsEx,           &IID_IZadEzorirLoginCallback,
                                 &IID_IZadEzorirReconnectCallback,  &IID_IZadEzorirErrorCallback,
                                 &IID_IZadEzorirStatisticsCallback, &IID_IZadEzorirCheckSessionCallback,
                                 &IID_IZadEzorirGetSessionInfoCallback, &IID_IZadEzorirOAuthCompleteCallback};

}  // namespace

// One sink: any of the eight answers every sink interface of the document
// (IUnknown is the event interface's), never IDispatch; it counts on the
// document's shared count and hands each event to the document.
template <class I>
struct CStandaloneDoc::Sink : I {
  // Plain back pointer, set by the Sinks constructor; the three IUnknown methods dereference it
  // without a check.
  CStandaloneDoc* doc = nullptr;
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The answer may be another sink object than the one asked: the login sink asked for IUnknown
    // returns the event sink.
    IUnknown* sink = doc->SinkFor(riid);
    if (!sink) return E_NOINTERFACE;
    *object = sink;
    sink->AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++doc->m_sinkRefs; }
  // Reaching 0 destroys nothing, since the document owns the sinks through m_pSinks. A Release at
  // 0 returns 0 and leaves the count there instead of wrapping round.
  ULONG Release() override { return doc->m_sinkRefs ? --doc->m_sinkRefs : 0; }
};


// Holds the sinks by value, one object per interface, so each converts to IUnknown without
// ambiguity and all live exactly as long as this struct.
struct CStandaloneDoc::Sinks {
  // The document's HRESULT goes back to the caller unchanged. Because of override, a signature
  // that drifts from the interface fails to compile.
  struct Events : Sink<IZadEzorirEventsEx> {
    HRESULT OnOpenSession(BSTR a) override { return doc->OnOpenSession(a); }
    HRESULT OnOpenSessionFailed(BSTR a, LONG b) override { return doc->OnOpenSessionFailed(a, b); }
    HRESULT OnGetFavorites(BSTR a, LONG b, UPropertyArray* c) override { return doc->OnGetFavorites(a, b, c); }
    HRESULT OnGetFavoritesFailed(BSTR a, BSTR b, LONG c) override { return doc->OnGetFavoritesFailed(a, b, c); }
    HRESULT OnGetFavoriteParams(BSTR a, BSTR b, UPropertyArray* c, IDispatch* d) override {
      return doc->OnGetFavoriteParams(a, b, c, d);
    }
    HRESULT OnGetFavoriteParamsFailed(BSTR a, BSTR b, BSTR c, LONG d) override {
      return doc->OnGetFavoriteParamsFailed(a, b, c, d);
    }
    HRESULT OnOpen(BSTR a, BSTR b) override { return doc->OnOpen(a, b); }
    HRESULT OnOpenFailed(BSTR a, BSTR b, BSTR c, LONG d) override { return doc->OnOpenFailed(a, b, c, d); }
    HRESULT OnStartDownload(BSTR a, BSTR b, LONG c) override { return doc->OnStartDownload(a, b, c); }
    HRESULT OnDownloadProgress(BSTR a, BSTR b, LONG c) override { return doc->OnDownloadProgress(a, b, c); }
    HRESULT OnFinishDownload(BSTR a, BSTR b) override { return doc->OnFinishDownload(a, b); }
    HRESULT OnStateChanged(BSTR a, BSTR b, BSTR c) override { return doc->OnStateChanged(a, b, c); }
    HRESULT OnWarning(BSTR a, BSTR b, BSTR c) override { return doc->OnWarning(a, b, c); }
    HRESULT OnError(BSTR a, BSTR b, BSTR c) override { return doc->OnError(a, b, c); }
    HRESULT OnCloseSession() override { return doc->OnCloseSession(); }
    HRESULT OnCloseSessionFailed(BSTR a, LONG b) override { return doc->OnCloseSessionFailed(a, b); }
    HRESULT OnConnected(BSTR a, BSTR b) override { return doc->OnConnected(a, b); }
    HRESULT OnDisconnected(BSTR a, BSTR b) override { return doc->OnDisconnected(a, b); }
    HRESULT OnData(LONG a, LONG b, LONG c, LONG d) override { return doc->OnData(a, b, c, d); }
    HRESULT OnCheckSessionComplete(LONG a) override { return doc->OnCheckSessionComplete(a); }
    HRESULT OnResetSessionTimeoutComplete(LONG a) override { return doc->OnResetSessionTimeoutComplete(a); }
  } events;
  struct Login : Sink<IZadEzorirLoginCallback> {
    HRESULT OnCredentialsAvailable(BSTR a, BSTR b, BSTR c, VARIANT_BOOL d) override {
      return doc->OnCredentialsAvailable(a, b, c, d);
    }
  } login;
  struct Reconnect : Sink<IZadEzorirReconnectCallback> {
    HRESULT OnReconnecting(BSTR a, BSTR b, LONG c, LONG d) override { return doc->OnReconnecting(a, b, c, d); }
  } reconnect;
  struct Error : Sink<IZadEzorirErrorCallback> {
    HRESULT OnError2(BSTR a, BSTR b, BSTR c, LONG d) override { return doc->OnError2(a, b, c, d); }
  } error;
  struct Statistics : Sink<IZadEzorirStatisticsCallback> {
    HRESULT OnData2(BSTR a, BSTR b, ULONG c, ULONG d, ULONG e, ULONG f) override {
      return doc->OnData2(a, b, c, d, e, f);
    }
  } statistics;
  struct Check : Sink<IZadEzorirCheckSessionCallback> {
    // Only the failure of a session check arrives here; its completion comes through
    // OnCheckSessionComplete on the event sink.
    HRESULT OnCheckSessionFailed(BSTR a, SCODE b) override { return doc->OnCheckSessionFailed(a, b); }
  } check;
  struct Info : Sink<IZadEzorirGetSessionInfoCallback> {
    HRESULT OnGetSessionInfoComplete(BSTR a, SCODE b, IDispatch* c) override {
      return doc->OnGetSessionInfoComplete(a, b, c);
    }
  } info;
  struct OAuth : Sink<IZadEzorirOAuthCompleteCallback> {
    HRESULT OnOAuthCompleteCallback(SCODE a) override { return doc->OnOAuthCompleteCallback(a); }
  } oauth;

  // Runs from the document's own initializer list, so it may store the pointer but must not call
  // into the document yet.
  explicit Sinks(CStandaloneDoc* d) {
    events.doc = login.doc = reconnect.doc = error.doc = statistics.doc = check.doc = info.doc = oauth.doc = d;
  }
  // The sinks in the order of the connection points.
  IUnknown* At(int i) {
    // No range check: i must be 0 to 7. For example, 4 gives the statistics sink, matching
    // kSinkIids[4].
    IUnknown* all[8] = {&events, &login, &reconnect, &error, &statistics, &check, &info, &oauth};
    return all[i];
  }
};

IUnknown* CStandaloneDoc::SinkFor(REFIID riid) {
  // COM identity requires the same IUnknown pointer whichever sink is asked, so it is fixed to
  // sink 0.
  if (riid == IID_IUnknown) return m_pSinks->At(0);
  // The pointer is returned without a reference added; QueryInterface adds it for its caller.
  for (int i = 0; i < 8; ++i)
    if (riid == *kSinkIids[i]) return m_pSinks->At(i);
  return nullptr;
}

CStandaloneDoc::CStandaloneDoc(IStandaloneDocHost& host)
    : m_host(host),
      m_pSinks(std::make_unique<Sinks>(this)),
      m_pConnMgr(std::make_unique<CConnectionMgr>()),
      m_pDetector(std::make_unique<CCaptivePortalDetector>()) {
  m_session.m_iType = ITEM_TYPE_SESSION;
  // Connects no sinks; that waits for AdviseEvents, which needs the session object.
  m_pConnMgr->SetDocument(this);
  m_pDetector->m_pNetworkListManager = CreateNetworkListManager();
}

CStandaloneDoc::~CStandaloneDoc() {
  KillFavoriteReconnectTimer();
  // A lookup still running posts its answer to a window that is gone.
  if (m_hAddressWnd) DestroyWindow(m_hAddressWnd);
  // Cleared only if it points here, so another document's registration survives.
  if (s_pReconnectDoc == this) s_pReconnectDoc = nullptr;
  if (CStandaloneProfile* profile = m_host.GetProfile()) profile->SaveSettings(false);
  // Must run before the members are destroyed: the connection points' references don't keep the
  // sinks alive, so a later event would reach a dead object.
  UnadviseEvents();
  m_favorites.clear();
  m_pObject.Release();
}

HRESULT CStandaloneDoc::AdviseEvents(IUnknown* object) {
  if (!object) return E_POINTER;
  CComPtr<IConnectionPointContainer> container;
  HRESULT hr = object->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  // A query that succeeds but yields null is turned into E_NOINTERFACE.
  if (FAILED(hr) || !container) return FAILED(hr) ? hr : E_NOINTERFACE;
  for (int i = 0; i < 8; ++i) {
    Point& p = m_points[i];
    // Connected points are skipped, so a repeated call retries just the missing ones. To move to
    // another object, call UnadviseEvents first.
    if (p.point) continue;
    CComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    // Advise is reached only with a valid point. A failure leaves this entry empty and the loop
    // goes on to the next interface.
    if (FAILED(container->FindConnectionPoint(*kSinkIids[i], &point)) || !point ||
        FAILED(point->Advise(m_pSinks->At(i), &cookie))) {
      Q9LOG_WARNF("CStandaloneDoc::AdviseEvents", "Can't advise %1. Some functionality will not be available (old client API)",
                  kSinkNames[i]);
      continue;
    }
    // Stored only after Advise succeeded, so a non-null point marks a live connection.
    p.point = point;
    p.cookie = cookie;
  }
  // Still the result of the container query: with two of the eight points refused, the caller gets
  // success and only the log shows the gaps.
  return hr;
}

HRESULT CStandaloneDoc::UnadviseEvents() {
  for (Point& p : m_points) {
    if (!p.point) continue;
    if (p.cookie != 0) p.point->Unadvise(p.cookie);
    p.cookie = 0;
    // Release also nulls the pointer, so a second call does nothing and AdviseEvents can connect
    // this entry again.
    p.point.Release();
  }
  return S_OK;
}

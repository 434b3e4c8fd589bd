#include "NAContainerBrowser.h"

#include <gdk/gdk.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/pen.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/settings.h>
#include <wx/thread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>

#include "HostResources.h"
#include "HostFrameBrowser.h"
#include "HostingSite.h"
#include "ObjectBridge.h"
#include "WebBrowserHelpers.h"
#include "com/ccombstr.h"
#include "com/connpt.h"
#include "com/object.h"
#include "com/runtime.h"
#include "com/typeinfo.h"
#include "m_log.h"
#include "m_object.h"
#include "m_paths.h"
#include "m_wide.h"
#include "msg/window.h"
#include "webview/webview_wx.h"

namespace q9 {
namespace NAContainer {

namespace {

constexpr DISPID DISPID_STATUSTEXTCHANGE = 102;
constexpr DISPID DISPID_WINDOWCLOSING = 263;
constexpr DWORD kNotConnected = 0xFEFEFEFE;
constexpr int kCaptionResourceLength = 100;

// The host's script in every frame (its own script world): it hands the host
// the address of each frame's document once that has completed. The page's
// own documents are told by the browser itself.
constexpr const char* kFrameChannel = "q9frames";
constexpr const char* kFrameScript = R"JS((function () {
  if (window.top === window) return;
  var post = function () { window.webkit.messageHandlers.q9frames.postMessage(String(location.href)); };
  if (document.readyState === 'complete') post(); else window.addEventListener('load', post, {once: true});
})();)JS";

// The host windows that run; the last one that stops ends the loop.
std::atomic<int> g_runningWindows{0};

// The handle that stands for the frame carries no messages of its own.
LRESULT HandleProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

// Hands a hosted control's events to its element in the page, by the names
// the control's class information gives them. A control may fire from any
// thread; the page is reached from the GUI thread.
class CObjectEventSink : public q9com::ObjectRoot, public IDispatch {
 public:
  virtual ~CObjectEventSink() = default;
  void* GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == m_source) return static_cast<IDispatch*>(this);
    return nullptr;
  }
  void Init(IWebBrowser2* browser, const std::string& page, long id, const IID& source,
            std::map<DISPID, std::u16string> names) {
    m_browser = browser;
    m_page = page;
    m_id = id;
    m_source = source;
    m_names = std::move(names);
  }
  // The element's control goes: nothing more reaches the page (GUI thread).
  void Detach() { m_browser.Release(); }

  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT count, LCID, DISPID* ids) override {
    for (UINT i = 0; ids && i < count; ++i) ids[i] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) override {
    if (result) VariantInit(result);
    auto name = m_names.find(id);
    if (name == m_names.end()) return S_OK;
    std::string script = ObjectEventScript(m_page, m_id, name->second, params ? params->rgvarg : nullptr,
                                           params ? params->cArgs : 0);
    if (wxThread::IsMain()) {
      Post(script);
    } else if (wxTheApp) {
      CComPtr<IDispatch> keep(static_cast<IDispatch*>(this));
      wxTheApp->CallAfter([keep, script] { static_cast<CObjectEventSink*>(keep.get())->Post(script); });
    }
    return S_OK;
  }

 private:
  void Post(const std::string& script) {
    if (m_browser && FAILED(q9web::PostScript(m_browser, script)))
      Q9LOG_WARN("CObjectEventSink::Post", "event not handed to the page");
  }
  CComPtr<IWebBrowser2> m_browser;
  std::string m_page;
  long m_id = 0;
  IID m_source{};
  std::map<DISPID, std::u16string> m_names;
};

class CNAContainerBrowser : public q9com::ObjectRoot,
                            public INAContainerBrowser,
                            public IOleClientSite,
                            public IOleInPlaceSite,
                            public IDocHostUIHandler,
                            public IDocHostShowUI,
                            public IDocHostShowPrompt {
 public:
  virtual ~CNAContainerBrowser() {
    *m_alive = false;
    if (m_frame) {
      m_frame->Unbind(wxEVT_CLOSE_WINDOW, &CNAContainerBrowser::OnClose, this);
      m_frame->Unbind(wxEVT_DESTROY, &CNAContainerBrowser::OnDestroy, this);
      m_frame->Unbind(wxEVT_SIZE, &CNAContainerBrowser::OnSize, this);
      m_frame->Destroy();
    }
    if (m_handle) DestroyWindow(m_handle);
  }

  void* GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_INAContainerBrowser ||
        riid == DIID_DWebBrowserEvents2)
      return static_cast<INAContainerBrowser*>(this);
    if (riid == IID_IOleClientSite) return static_cast<IOleClientSite*>(this);
    if (riid == IID_IOleInPlaceSite || riid == IID_IOleWindow) return static_cast<IOleInPlaceSite*>(this);
    if (riid == IID_IDocHostUIHandler) return static_cast<IDocHostUIHandler*>(this);
    if (riid == IID_IDocHostShowUI) return static_cast<IDocHostShowUI*>(this);
    if (riid == IID_IDocHostShowPrompt) return static_cast<IDocHostShowPrompt*>(this);
    return nullptr;
  }

  std::function<void()> m_endLoop;

  // INAContainerBrowser
  HRESULT Run(BSTR resource, BSTR url) override;
  HRESULT Stop() override;
  HRESULT SetSID(BSTR server, BSTR sid) override;
  HRESULT Navigate(BSTR url) override {
    if (m_browser) m_browser->Navigate(url, nullptr, nullptr, nullptr, nullptr);
    return S_OK;
  }
  HRESULT IsNAContainer(LONG* value) override {
    if (!value) return E_POINTER;
    *value = 1;
    return S_OK;
  }

  // IDispatch: the page sees IsNAContainer alone; the browser's events come
  // here too. The host's own scripts reach it on channels of their own.
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (count == 1 && names && names[0] && CStringW(names[0]).CompareNoCase(u"IsNAContainer") == 0) {
      ids[0] = DISPID_ISNACONTAINER;
      return S_OK;
    }
    for (UINT i = 0; ids && i < count; ++i) ids[i] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) override;

  // IOleClientSite
  HRESULT SaveObject() override { return E_NOTIMPL; }
  HRESULT GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
  HRESULT GetContainer(IOleContainer**) override { return E_NOTIMPL; }
  HRESULT ShowObject() override { return E_NOTIMPL; }
  HRESULT OnShowWindow(BOOL) override { return E_NOTIMPL; }
  HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }
  // IOleInPlaceSite
  HRESULT GetWindow(HWND* window) override {
    if (window) *window = m_handle;
    return S_OK;
  }
  HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  HRESULT CanInPlaceActivate() override { return S_OK; }
  HRESULT OnInPlaceActivate() override {
    m_inPlace = true;
    return S_OK;
  }
  HRESULT OnUIActivate() override { return E_NOTIMPL; }
  HRESULT GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, RECT* position, RECT* clip,
                           OLEINPLACEFRAMEINFO*) override {
    if (frame) *frame = nullptr;
    if (document) *document = nullptr;
    RECT r{};
    q9web::GetClientRect(m_handle, &r);
    if (position) *position = r;
    if (clip) *clip = r;
    return S_OK;
  }
  HRESULT Scroll(SIZE) override { return E_NOTIMPL; }
  HRESULT OnUIDeactivate(BOOL) override { return E_NOTIMPL; }
  HRESULT OnInPlaceDeactivate() override {
    m_inPlace = false;
    return S_OK;
  }
  HRESULT DiscardUndoState() override { return E_NOTIMPL; }
  HRESULT DeactivateAndUndo() override { return E_NOTIMPL; }
  HRESULT OnPosRectChange(const RECT*) override { return E_NOTIMPL; }
  // IDocHostUIHandler: no context menu; window.external is this object.
  HRESULT ShowContextMenu(DWORD, POINT*, IUnknown*, IDispatch*) override { return S_OK; }
  HRESULT GetHostInfo(DOCHOSTUIINFO* info) override {
    if (!info) return E_POINTER;
    info->cbSize = 20;
    info->dwFlags = 5 | 0x40000000;
    return S_OK;
  }
  HRESULT ShowUI(DWORD, IOleInPlaceActiveObject*, IOleCommandTarget*, IOleInPlaceFrame*, IOleInPlaceUIWindow*) override {
    return E_NOTIMPL;
  }
  HRESULT HideUI() override { return E_NOTIMPL; }
  HRESULT UpdateUI() override { return E_NOTIMPL; }
  HRESULT EnableModeless(BOOL) override { return E_NOTIMPL; }
  HRESULT OnDocWindowActivate(BOOL) override { return E_NOTIMPL; }
  HRESULT OnFrameWindowActivate(BOOL) override { return E_NOTIMPL; }
  HRESULT ResizeBorder(const RECT*, IOleInPlaceUIWindow*, BOOL) override { return E_NOTIMPL; }
  HRESULT TranslateAccelerator(MSG*, const GUID*, DWORD) override { return E_NOTIMPL; }
  HRESULT GetOptionKeyPath(LPOLESTR*, DWORD) override { return E_NOTIMPL; }
  HRESULT GetDropTarget(IDropTarget*, IDropTarget**) override { return E_NOTIMPL; }
  HRESULT GetExternal(IDispatch** external) override {
    if (!external) return E_POINTER;
    *external = static_cast<INAContainerBrowser*>(this);
    (*external)->AddRef();
    return S_OK;
  }
  HRESULT TranslateUrl(DWORD, LPOLESTR, LPOLESTR*) override { return E_NOTIMPL; }
  HRESULT FilterDataObject(IDataObject*, IDataObject**) override { return E_NOTIMPL; }
  // IDocHostShowUI: the page's message boxes under the host's own caption.
  HRESULT ShowMessage(HWND, LPOLESTR text, LPOLESTR, DWORD type, LPOLESTR, DWORD, LRESULT* result) override {
    CStringW shown = text ? CStringW(text).Left(2000) : CStringW();
    // A confirm asks OK or Cancel (MB_OKCANCEL); every other box has OK alone.
    INT_PTR answer = (type & 0xF) == 1 ? HostConfirmBox(shown, u"Network Access") : HostMessageBox(shown, u"Network Access");
    if (result) *result = answer;
    return S_OK;
  }
  // IDocHostShowPrompt: the page's prompt under the same caption.
  HRESULT ShowPrompt(HWND, LPOLESTR text, LPOLESTR defaultText, BSTR* answer) override {
    if (!answer) return E_POINTER;
    *answer = nullptr;
    CStringW given;
    if (!HostPromptBox(text ? CStringW(text).Left(2000) : CStringW(), u"Network Access",
                       defaultText ? CStringW(defaultText).Left(2000) : CStringW(), &given))
      return S_FALSE;
    *answer = SysAllocString(given.GetString());
    return S_OK;
  }
  HRESULT ShowHelp(HWND, LPOLESTR, UINT, DWORD, POINT, IDispatch*) override { return S_FALSE; }

 private:
  void OnClose(wxCloseEvent& event);
  void OnDestroy(wxWindowDestroyEvent& event);
  void OnSize(wxSizeEvent& event);
  // A completed document: the page's own, or (frame) one of its frames'.
  void DocumentComplete(const VARIANT* url, bool frame);
  void OnObjectReport(const std::string& message);
  void HostObject(const ObjectReport& report, const std::string& page);
  struct HostedObject;
  void ReleaseObject(HostedObject& hosted);
  void ReleaseObjects();
  void EndLoop() {
    if (m_endLoop) m_endLoop();
  }

  wxFrame* m_frame = nullptr;
  HWND m_handle = nullptr;
  bool m_inPlace = false;
  bool m_counted = false;
  bool m_pageSeen = false;
  bool m_closeRequested = false;
  CStringW m_sid;
  CComPtr<IWebBrowser2> m_browser;
  // The frame as the browser program the hosted controls find.
  CComPtr<IWebBrowser2> m_frameBrowser;
  CComPtr<IOleInPlaceObject> m_inPlaceObject;
  CComPtr<IConnectionPoint> m_point;
  // False once the object goes: a script's message that comes later finds nobody.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  DWORD m_cookie = kNotConnected;
  // The controls the page's object elements stand for, by the element's
  // number; a null control is an element whose class the host refused, so
  // its later reports are not tried again.
  struct HostedObject {
    CComPtr<IOleObject> control;
    CComPtr<IOleInPlaceObject> place;
    RECT rect{};
    CComPtr<IConnectionPoint> events;  // where the sink is advised
    DWORD cookie = kNotConnected;
    CComPtr<IDispatch> sink;  // a CObjectEventSink
  };
  void RelayEvents(HostedObject& hosted, long id, const std::string& page);
  std::map<long, HostedObject> m_objects;
  std::string m_objectsPage;
  unsigned m_generation = 0;  // counts the pages whose controls were released
};

HRESULT CNAContainerBrowser::SetSID(BSTR server, BSTR sid) {
  q9web::WebCookie cookie;
  CStringW value = sid ? CStringW(sid) : CStringW();
  HRESULT hr = E_FAIL;
  // Not waited for: the store's process starts with this call while the
  // window and its browser's own process are made, and the browser asks for
  // no page before the store has the cookie.
  if (SessionCookie(server ? CStringW(server) : CStringW(), value, &cookie) && q9web::DisplayAvailable())
    hr = q9web::StartSetCookie(cookie, [](bool ok) {
      if (!ok) Q9LOG_ERROR("CNAContainerBrowser::SetSID", "InternetSetCookieEx() failed", SGetErrorText(ERROR_INVALID_DATA));
    });
  if (FAILED(hr)) {
    Q9LOG_ERROR("CNAContainerBrowser::SetSID", "InternetSetCookieEx() failed", SGetErrorText(static_cast<DWORD>(hr)));
    return E_FAIL;
  }
  m_sid = value;
  return S_OK;
}

namespace {

// Icon IDI_HOST (203) of the host at one size: a globe, its meridian and parallels, on
// the host's blue.
wxIcon HostIcon(int size) {
  wxImage image(size, size);
  image.InitAlpha();
  std::fill(image.GetAlpha(), image.GetAlpha() + size * size, 0);
  {
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(image));
    if (gc) {
      const double u = size / 32.0, c = 16 * u, r = 14 * u;
      gc->SetPen(wxPen(wxColour(22, 74, 140), std::max(1, static_cast<int>(1.5 * u))));
      gc->SetBrush(gc->CreateRadialGradientBrush(c - 4 * u, c - 4 * u, c, c, r + 4 * u, wxColour(120, 190, 250),
                                                 wxColour(30, 104, 190)));
      gc->DrawEllipse(c - r, c - r, 2 * r, 2 * r);
      gc->SetPen(wxPen(wxColour(230, 242, 255), std::max(1, static_cast<int>(1.2 * u))));
      gc->SetBrush(*wxTRANSPARENT_BRUSH);
      gc->DrawEllipse(c - 5.5 * u, c - r, 11 * u, 2 * r);
      gc->StrokeLine(c, c - r, c, c + r);
      gc->StrokeLine(c - r, c, c + r, c);
      for (double y : {-7.5, 7.5}) {
        const double half = std::sqrt(r * r - y * u * y * u);
        gc->StrokeLine(c - half, c + y * u, c + half, c + y * u);
      }
    }
  }
  wxIcon icon;
  icon.CopyFromBitmap(wxBitmap(image));
  return icon;
}

// Big and small, at the system's icon sizes.
wxIconBundle HostIcons() {
  const int big = wxSystemSettings::GetMetric(wxSYS_ICON_X), small = wxSystemSettings::GetMetric(wxSYS_SMALLICON_X);
  wxIconBundle icons;
  icons.AddIcon(HostIcon(big > 0 ? big : 32));
  icons.AddIcon(HostIcon(small > 0 ? small : 16));
  return icons;
}

// The window's size, 800 by 600 at 96 dots per inch, scaled by the screen's
// dots per inch each way: those of the X screen, its size in pixels over its
// size in millimetres (what its server was told; an X server says 96 unless
// told otherwise). wx's FromDIP is the identity on GTK 3.
wxSize HostWindowSize() {
  int dpiX = 96, dpiY = 96;
  if (GdkScreen* screen = gdk_screen_get_default()) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const int w = gdk_screen_get_width(screen), wmm = gdk_screen_get_width_mm(screen);
    const int h = gdk_screen_get_height(screen), hmm = gdk_screen_get_height_mm(screen);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (w > 0 && wmm > 0) dpiX = static_cast<int>(std::lround(w * 25.4 / wmm));
    if (h > 0 && hmm > 0) dpiY = static_cast<int>(std::lround(h * 25.4 / hmm));
  }
  // Rounded to the nearest pixel, halves away from zero.
  return wxSize((800 * dpiX + 48) / 96, (600 * dpiY + 48) / 96);
}

}  // namespace

HRESULT CNAContainerBrowser::Run(BSTR resource, BSTR url) {
  constexpr const char* kRun = "CNAContainerBrowser::Run";
  if (!q9web::DisplayAvailable()) {
    Q9LOG_ERROR(kRun, "CoCreateInstance failed", SGetErrorText(static_cast<DWORD>(E_FAIL)));
    return E_FAIL;
  }
  CStringW caption = BrowserCaption(resource ? CStringW(resource) : CStringW(), url ? CStringW(url) : CStringW());
  m_frame = new wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(Narrow(caption).GetString()));
  m_frame->SetSize(HostWindowSize());
  m_frame->SetIcons(HostIcons());
  m_frame->CreateStatusBar();
  m_frame->SetStatusText("Ready");
  m_frame->Centre();
  m_frame->Show();
  m_frame->Bind(wxEVT_CLOSE_WINDOW, &CNAContainerBrowser::OnClose, this);
  m_frame->Bind(wxEVT_DESTROY, &CNAContainerBrowser::OnDestroy, this);
  m_frame->Bind(wxEVT_SIZE, &CNAContainerBrowser::OnSize, this);
  m_handle = CreateMessageWindow(HandleProc, this);
  q9web::BindWindow(m_handle, m_frame);

  CComPtr<IOleObject> ole;
  HRESULT hr = q9web::CreateWebBrowser(CLSID_WebBrowser, CLSCTX_INPROC_SERVER, IID_IOleObject, reinterpret_cast<void**>(&ole));
  if (FAILED(hr)) {
    Q9LOG_ERROR(kRun, "CoCreateInstance failed", SGetErrorText(static_cast<DWORD>(hr)));
    return E_FAIL;
  }
  IOleClientSite* site = static_cast<IOleClientSite*>(this);
  if (FAILED(hr = ole->SetClientSite(site))) {
    Q9LOG_ERROR(kRun, "SetClientSite failed", SGetErrorText(static_cast<DWORD>(hr)));
    return E_FAIL;
  }
  RECT client{};
  q9web::GetClientRect(m_handle, &client);
  if (FAILED(hr = ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, site, 0, m_handle, &client))) {
    Q9LOG_ERROR(kRun, "DoVerb(OLEIVERB_INPLACEACTIVATE) failed", SGetErrorText(static_cast<DWORD>(hr)));
    return E_FAIL;
  }
  if (FAILED(ole.QueryInterface(&m_browser)) || !m_browser) {
    Q9LOG_ERROR(kRun, "Failed to obtain IWebBrowser2 interface");
    return E_FAIL;
  }
  CComPtr<IConnectionPointContainer> points;
  hr = m_browser.QueryInterface(&points);
  if (SUCCEEDED(hr)) hr = points->FindConnectionPoint(DIID_DWebBrowserEvents2, &m_point);
  if (SUCCEEDED(hr)) hr = m_point->Advise(static_cast<INAContainerBrowser*>(this), &m_cookie);
  if (FAILED(hr)) {
    Q9LOG_ERROR(kRun, "Failed to Advise", SGetErrorText(static_cast<DWORD>(hr)));
    m_point.Release();
    m_cookie = kNotConnected;
  }
  // The bridge script reports each page's object elements, and the frame
  // script each completed frame, on channels that the page cannot call.
  std::weak_ptr<bool> alive = m_alive;
  if (FAILED(hr = q9web::AddHostScript(m_browser, kObjectReportChannel, ObjectReportScript(), false,
                                       [this, alive](const std::string& text) {
                                         if (auto a = alive.lock(); a && *a) OnObjectReport(text);
                                       })))
    Q9LOG_ERROR(kRun, "object bridge script not added", SGetErrorText(static_cast<DWORD>(hr)));
  if (FAILED(hr = q9web::AddHostScript(m_browser, kFrameChannel, kFrameScript, true,
                                       [this, alive](const std::string& url) {
                                         auto a = alive.lock();
                                         if (!a || !*a) return;
                                         CComVariant v(url.c_str());
                                         DocumentComplete(&v, true);
                                       })))
    Q9LOG_ERROR(kRun, "frame script not added", SGetErrorText(static_cast<DWORD>(hr)));
  if (SUCCEEDED(m_browser.QueryInterface(&m_inPlaceObject)) && m_inPlaceObject)
    m_inPlaceObject->SetObjectRects(&client, &client);
  m_browser->put_Visible(VARIANT_TRUE);
  ++g_runningWindows;
  m_counted = true;
  return S_OK;
}

HRESULT CNAContainerBrowser::Stop() {
  ReleaseObjects();
  m_frameBrowser.Release();
  if (m_browser) {
    if (m_point) {
      HRESULT hr = m_point->Unadvise(m_cookie);
      if (FAILED(hr)) Q9LOG_ERROR("CNAContainerBrowser::Stop", "Failed to Unadvise", SGetErrorText(static_cast<DWORD>(hr)));
      m_point.Release();
    }
    m_cookie = kNotConnected;
    if (m_inPlaceObject) {
      HRESULT hr = m_inPlaceObject->InPlaceDeactivate();
      if (FAILED(hr))
        Q9LOG_ERROR("CNAContainerBrowser::Stop", "Failed to InPlaceDeactivate", SGetErrorText(static_cast<DWORD>(hr)));
      m_inPlaceObject.Release();
    }
    CComPtr<IOleObject> ole;
    if (SUCCEEDED(m_browser.QueryInterface(&ole)) && ole) ole->SetClientSite(nullptr);
    m_browser.Release();
  }
  if (m_counted) {
    m_counted = false;
    if (--g_runningWindows == 0) EndLoop();
  }
  return S_OK;
}

HRESULT CNAContainerBrowser::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                    UINT*) {
  switch (id) {
    case DISPID_ISNACONTAINER: {
      LONG value = 0;
      if (FAILED(IsNAContainer(&value))) Q9LOG_ERROR("CNAContainerBrowser::Invoke", "IsNAContainer() failed");
      if (result) {
        VariantInit(result);
        result->vt = VT_BOOL;
        result->boolVal = value == 1 ? VARIANT_TRUE : VARIANT_FALSE;
      }
      return S_OK;
    }
    case DISPID_STATUSTEXTCHANGE:
      if (m_frame && params && params->cArgs >= 1 && params->rgvarg[params->cArgs - 1].vt == VT_BSTR)
        m_frame->SetStatusText(wxString::FromUTF8(Narrow(CStringW(params->rgvarg[params->cArgs - 1].bstrVal)).GetString()));
      return S_OK;
    case DISPID_WINDOWCLOSING:
      // Only the top-level window's closing ends the host.
      if (params && params->cArgs >= 1) {
        const VARIANT& child = params->rgvarg[params->cArgs - 1];
        if (!(child.vt == VT_BOOL && child.boolVal != VARIANT_FALSE)) EndLoop();
      }
      return S_OK;
    case DISPID_NAVIGATECOMPLETE2:
      // A new top-level document: the controls of the one before go with it.
      ReleaseObjects();
      return S_OK;
    case DISPID_DOCUMENTCOMPLETE:
      // The page's own document; its frames' come through the frame script.
      if (params && params->cArgs >= 2) {
        VARIANT* v = &params->rgvarg[params->cArgs - 2];
        DocumentComplete(v->vt == (VT_BYREF | VT_VARIANT) ? v->pvarVal : v, false);
      }
      return S_OK;
    default:
      return S_OK;
  }
}

void CNAContainerBrowser::DocumentComplete(const VARIANT* url, bool frame) {
  LONG kind = WebBrowserHelpers::CheckURL(url);
  if (kind != WebBrowserHelpers::URL_INVALID_ARGUMENT && url->vt == VT_BSTR)
    Q9LOG_DETAIL("CNAContainerBrowser::DocumentComplete", CString("url: ") + Narrow(CStringW(url->bstrVal)));
  if (kind == WebBrowserHelpers::URL_BLANK) {
    // The view's own first blank page, before the gateway's page came, is
    // not an end; a frame exists only inside a page.
    if (frame || m_pageSeen || m_closeRequested) EndLoop();
    return;
  }
  if (!frame) m_pageSeen = true;
  if (kind == WebBrowserHelpers::URL_LOGOUT) {
    if (m_frame) m_frame->Hide();
    CStringW text = loadStringFromResources(IDS_SESSION_CLOSED);
    CStringW last = Widen(LastEightChars(Narrow(m_sid)));
    int at = text.Find(u"%s");
    if (at >= 0) text = text.Left(at) + last + text.Mid(at + 2);
    HostMessageBox(text, loadStringFromResources(IDS_PROJNAME) + u" - " + loadStringFromResources(IDS_SESSION_NOT_ESTABLISHED));
    EndLoop();
  }
}

void CNAContainerBrowser::OnObjectReport(const std::string& message) {
  // The page's address, a line end, then the report.
  const std::size_t end = message.find('\n');
  ObjectReport report;
  if (end == std::string::npos ||
      !ParseObjectReport(std::string_view(message).substr(end + 1), &report)) {
    Q9LOG_WARN("CNAContainerBrowser::OnObjectReport", "malformed object report refused");
    return;
  }
  HostObject(report, message.substr(0, end));
}

void CNAContainerBrowser::HostObject(const ObjectReport& report, const std::string& page) {
  constexpr const char* kWhere = "CNAContainerBrowser::HostObject";
  if (m_objectsPage != page) {
    ReleaseObjects();
    m_objectsPage = page;
  }
  auto known = m_objects.find(report.id);
  if (known != m_objects.end()) {
    // A later report of the same element: the control follows its size and scroll.
    HostedObject& hosted = known->second;
    if (hosted.place && std::memcmp(&hosted.rect, &report.rect, sizeof(RECT)) != 0) {
      hosted.rect = report.rect;
      hosted.place->SetObjectRects(&hosted.rect, &hosted.rect);
    }
    return;
  }
  // Refused or failed, the element keeps an empty entry: its later reports
  // are not tried again.
  m_objects[report.id];
  const unsigned generation = m_generation;
  const CString clsid = q9com::GuidToString(report.clsid).c_str();
  if (!IsHostableClass(report.clsid)) {
    Q9LOG_WARN(kWhere, "class not registered and pre-approved, not created", clsid);
    return;
  }
  CComPtr<IOleObject> control;
  HRESULT hr = CoCreateInstance(report.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                                reinterpret_cast<void**>(&control));
  if (FAILED(hr) || !control) {
    Q9LOG_ERROR(kWhere, "CoCreateInstance failed", clsid, SGetErrorText(static_cast<DWORD>(hr)));
    return;
  }
  // The site's services lead to this frame as the browser program.
  if (!m_frameBrowser && m_frame) CreateHostFrameBrowser(m_frame, m_browser, &m_frameBrowser);
  CComPtr<IServiceProvider> services;
  if (m_frameBrowser) m_frameBrowser.QueryInterface(&services);
  CComPtr<IOleClientSite> site;
  if (FAILED(hr = CreateHostingSite(Widen(CString(page.c_str())).GetString(), services, &site)) ||
      FAILED(hr = control->SetClientSite(site))) {
    Q9LOG_ERROR(kWhere, "SetClientSite failed", clsid, SGetErrorText(static_cast<DWORD>(hr)));
    return;
  }
  // Its events reach the element from the start: a failure to load may be one.
  HostedObject hosted;
  hosted.control = control;
  RelayEvents(hosted, report.id, page);
  std::vector<std::pair<std::u16string, std::u16string>> parameters;
  for (const auto& [name, value] : report.params)
    parameters.emplace_back(Widen(CString(name.c_str())).GetString(), Widen(CString(value.c_str())).GetString());
  CPropertyBag2Ex* bag = nullptr;
  CComPtr<IPersistPropertyBag2> persist;
  hr = CreateParameterBag(parameters, &bag);
  if (SUCCEEDED(hr)) hr = control.QueryInterface(&persist);
  if (SUCCEEDED(hr) && persist) hr = persist->Load(static_cast<IPropertyBag2*>(bag), nullptr);
  if (bag) static_cast<IPropertyBag2*>(bag)->Release();
  if (FAILED(hr)) {
    Q9LOG_ERROR(kWhere, "Load of the parameters failed", clsid, SGetErrorText(static_cast<DWORD>(hr)));
    ReleaseObject(hosted);
    return;
  }
  // In place over the element: the frame's handle is the parent, the element's
  // rectangle in the view the position (the view fills the frame's client area).
  hosted.rect = report.rect;
  if (FAILED(hr = control->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, site, 0, m_handle, &hosted.rect))) {
    Q9LOG_ERROR(kWhere, "DoVerb(OLEIVERB_INPLACEACTIVATE) failed", clsid, SGetErrorText(static_cast<DWORD>(hr)));
    ReleaseObject(hosted);
    return;
  }
  control.QueryInterface(&hosted.place);
  // The control may run the loop while it starts; if the page went meanwhile,
  // the control goes with it.
  if (generation != m_generation) {
    ReleaseObject(hosted);
    return;
  }
  m_objects[report.id] = std::move(hosted);
  Q9LOG_DETAIL(kWhere, "control created", clsid, report.id);
}

void CNAContainerBrowser::RelayEvents(HostedObject& hosted, long id, const std::string& page) {
  IID source{};
  std::map<DISPID, std::u16string> names;
  CComPtr<IConnectionPointContainer> points;
  q9com::Object<CObjectEventSink>* sink = nullptr;
  if (!ReadEventNames(hosted.control, &source, &names) || FAILED(hosted.control.QueryInterface(&points)) || !points ||
      FAILED(points->FindConnectionPoint(source, &hosted.events)) || !hosted.events ||
      FAILED(q9com::Object<CObjectEventSink>::CreateInstance(&sink))) {
    Q9LOG_DETAIL("CNAContainerBrowser::RelayEvents", "the control names no events: none reach the page");
    hosted.events.Release();
    return;
  }
  CComPtr<IDispatch> made(static_cast<IDispatch*>(sink));
  sink->Init(m_browser, page, id, source, std::move(names));
  if (FAILED(hosted.events->Advise(made, &hosted.cookie))) {
    Q9LOG_WARN("CNAContainerBrowser::RelayEvents", "Advise failed: no events reach the page");
    hosted.events.Release();
    hosted.cookie = kNotConnected;
    return;
  }
  hosted.sink = made;
}

void CNAContainerBrowser::ReleaseObject(HostedObject& hosted) {
  if (hosted.events && hosted.cookie != kNotConnected) hosted.events->Unadvise(hosted.cookie);
  if (hosted.sink) static_cast<CObjectEventSink*>(hosted.sink.get())->Detach();
  if (hosted.place) hosted.place->InPlaceDeactivate();
  if (hosted.control) hosted.control->SetClientSite(nullptr);
  hosted = HostedObject();
}

void CNAContainerBrowser::ReleaseObjects() {
  ++m_generation;
  m_objectsPage.clear();
  std::map<long, HostedObject> objects;
  objects.swap(m_objects);
  for (auto& entry : objects) ReleaseObject(entry.second);
}

void CNAContainerBrowser::OnClose(wxCloseEvent& event) {
  if (!event.CanVeto()) {
    event.Skip();
    return;
  }
  event.Veto();
  m_closeRequested = true;
  CComBSTR blank(u"about:blank");
  HRESULT hr = m_browser ? m_browser->Navigate(blank, nullptr, nullptr, nullptr, nullptr) : E_FAIL;
  if (FAILED(hr)) {
    Q9LOG_ERROR("CNAContainerBrowser::OnClose", "Failed to navigate to about:blank. Error", static_cast<int>(hr));
    // Without a browser no page can end the host: the window's close does.
    if (!m_browser) EndLoop();
  }
}

void CNAContainerBrowser::OnDestroy(wxWindowDestroyEvent& event) {
  event.Skip();
  if (event.GetEventObject() != m_frame) return;
  m_frame = nullptr;
  Stop();
}

void CNAContainerBrowser::OnSize(wxSizeEvent& event) {
  event.Skip();
  if (!m_inPlaceObject || !m_inPlace || !m_handle) return;
  RECT client{};
  q9web::GetClientRect(m_handle, &client);
  m_inPlaceObject->SetObjectRects(&client, &client);
}

}  // namespace

HRESULT CreateNAContainerBrowser(std::function<void()> endLoop, INAContainerBrowser** browser) {
  if (!browser) return E_POINTER;
  *browser = nullptr;
  q9com::Object<CNAContainerBrowser>* object = nullptr;
  HRESULT hr = q9com::Object<CNAContainerBrowser>::CreateInstance(&object);
  if (FAILED(hr)) return hr;
  object->m_endLoop = std::move(endLoop);
  return object->QueryInterface(IID_INAContainerBrowser, reinterpret_cast<void**>(browser));
}

CStringW BrowserCaption(const CStringW& resource, const CStringW& url) {
  CStringW name = resource.GetLength() > kCaptionResourceLength ? resource.Left(kCaptionResourceLength) + u"..." : resource;
  CStringW caption = loadStringFromResources(IDS_CAPTION);
  const CStringW parts[] = {name, url, loadStringFromResources(IDS_PROJNAME)};
  CStringW out;
  int part = 0;
  for (int i = 0; i < caption.GetLength(); ++i) {
    if (caption[i] == u'%' && i + 1 < caption.GetLength() && caption[i + 1] == u's' && part < 3) {
      out += parts[part++];
      ++i;
    } else {
      out.Append(&caption.GetString()[i], 1);
    }
  }
  return out;
}

bool SessionCookie(const CStringW& server, const CStringW& sid, q9web::WebCookie* cookie) {
  std::string url = Narrow(server).GetString();
  std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  std::string rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string host;
  if (!rest.empty() && rest[0] == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(0, close + 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host.empty()) return false;
  std::string protocol = url.substr(0, scheme);
  for (char& c : protocol) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  cookie->name = "DUROdiredo";
  cookie->value = Narrow(sid).GetString();
  cookie->domain = host;
  cookie->path = "/";
  cookie->secure = protocol == "https";
  cookie->httpOnly = false;
  return true;
}

}  // namespace NAContainer
}  // namespace q9

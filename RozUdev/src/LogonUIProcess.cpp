// The logon-UI process: the launcher loads this library and calls
// DllWebLogonEntryPoint. The process reads the logon input from the logon
// data section, runs a session object of its own (the logon in this process,
// in its embedded browser), and writes the session id, start address, typed
// credentials and the cookies of the pages it visited, or the error, back for
// the session object that started it. Everything runs on the one GUI thread:
// the wxWidgets loop, which also watches the cancel event.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <wx/frame.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>

#include <cstdint>
#include <cstring>

#include "PropertyBag.h"
#include "SharedLogonData.h"
#include "SessionText.h"
#include "UWebBrowserParser.h"
#include "Uri.h"
#include "ZadEzorirEx.h"
#include "com/runtime.h"
#include "com/urlmon.h"
#include "dlg/wx.h"
#include "msg/remote.h"
#include "m_crypted.h"
#include "m_log.h"
#include "m_paths.h"
#include "sysinfo.h"
#include "webview/webview.h"
#include "webview/webview_wx.h"
#include "urlzone/security_manager.h"
#include "win/codepage.h"

namespace {

using rozudev::Narrow;

constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7);  // HRESULT_FROM_WIN32(ERROR_CANCELLED)
constexpr UINT kWmClose = 0x0010;
constexpr const char* kLogonClass = "Halbrook Logon UI";
constexpr const char* kLogonTitle = "Halbrook VPN Client";
constexpr UINT kNotifyUser = WM_USER + 48;
constexpr UINT kPageLoaded = WM_USER + 49;
// Posted to the logon window: the logon starts again on the page (after an access denial).
constexpr UINT kRetryLogon = WM_USER + 200;

class CEventHandler;

struct LogonUIState {
  CComPtr<IZadEzorirEx> session;
  CComPtr<IZadEzorirLoginEx> login;
  CComPtr<IZadEzorirExWithOAuthLogin> oauth;
  CEventHandler* sink = nullptr;
  SharedLogonData data;
  SharedLogonData::ChildInput in;
  LONG port = 443;
  std::u16string sessionId, startUrl;
  bool credentials = false;
  std::u16string userName, password, logonDomain;
  BOOL savePassword = FALSE;
  HRESULT errorCode = 0;
  std::u16string errorText;
  DWORD lastLogonError = 0;
  UrlCookieHelper::UrlSet visited;
  HWND window = nullptr;
  wxFrame* frame = nullptr;  // what the logon window is on the screen
  bool embedded = false;     // ... inside the caller's window
  unsigned long callerWindow = 0;  // the caller's X window it is inside, watched
  unsigned long callerTopLevel = 0;  // ... and the caller's top-level window
  bool callerGone = false;           // the caller's window went, with the logon window in it
  bool errorsExpected = false;       // X errors are the caller's windows going: ignored
  gint64 clickedAt = 0;              // the last press into the logon window
  gulong clickHook = 0;
  int inputOpcode = 0;               // the X input extension's, when presses are watched
  guint cancelWatch = 0;
  bool quitting = false;
  DWORD result = 0;
  ~LogonUIState() {
    if (!password.empty()) WipeBuffer(password.data(), password.size() * sizeof(char16_t));
  }
};

LogonUIState* g_state = nullptr;

std::u16string Wide(BSTR text) { return text ? std::u16string(text, SysStringLen(text)) : std::u16string(); }

DWORD SetOutputLogonData();

// WM_QUIT of the logon window's loop: the output is written once, then the loop ends.
void Quit() {
  if (!g_state || g_state->quitting) return;
  g_state->quitting = true;
  g_state->result = SetOutputLogonData();
  if (g_state->result)
    Q9LOG_ERRORF("LogonUIWinMain", "SetOutputLogonData failed (error %1)", static_cast<unsigned long>(g_state->result));
  q9dlg::ExitWxLoop();
}

class CEventHandler : public IZadEzorirEventsEx,
                      public IZadEzorirLoginCallback,
                      public IZadEzorirOAuthCompleteCallback,
                      public IZadEzorirBeforeNavigateURLCallback {
 public:
  explicit CEventHandler(HWND window) : m_window(window) {}
  virtual ~CEventHandler() = default;

  HRESULT QueryInterface(REFIID riid, void** p) override {
    if (!p) return E_POINTER;
    *p = nullptr;
    if (riid == IID_IUnknown || riid == IID_IZadEzorirEventsEx) *p = static_cast<IZadEzorirEventsEx*>(this);
    else if (riid == IID_IZadEzorirLoginCallback) *p = static_cast<IZadEzorirLoginCallback*>(this);
    else if (riid == IID_IZadEzorirOAuthCompleteCallback) *p = static_cast<IZadEzorirOAuthCompleteCallback*>(this);
    else if (riid == IID_IZadEzorirBeforeNavigateURLCallback) *p = static_cast<IZadEzorirBeforeNavigateURLCallback*>(this);
    if (!*p) return E_NOTIMPL;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    ULONG left = --m_refs;
    if (!left) delete this;
    return left;
  }

  HRESULT AdviseEvents(IUnknown* session) {
    CComPtr<IConnectionPointContainer> container;
    HRESULT hr = session->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (FAILED(hr)) return hr;
    const IID* iids[] = {&IID_IZadEzorirEventsEx, &IID_IZadEzorirLoginCallback, &IID_IZadEzorirOAuthCompleteCallback,
                         &IID_IZadEzorirBeforeNavigateURLCallback};
    for (int i = 0; i < 4; ++i) {
      hr = container->FindConnectionPoint(*iids[i], &m_points[i]);
      if (FAILED(hr)) return hr;
      hr = m_points[i]->Advise(static_cast<IZadEzorirEventsEx*>(this), &m_cookies[i]);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  HRESULT UnadviseEvents() {
    HRESULT hr = S_OK;
    for (int i = 0; i < 4; ++i) {
      if (m_points[i]) hr = m_points[i]->Unadvise(m_cookies[i]);
      m_points[i].Release();
    }
    return hr;
  }

  // IZadEzorirEventsEx: only the outcome of the open acts.
  HRESULT OnOpenSession(BSTR url) override {
    CComPtr<IZadEzorirExSession> session;
    HRESULT hr = g_state->session->QueryInterface(IID_IZadEzorirExSession, reinterpret_cast<void**>(&session));
    if (FAILED(hr)) {
      Q9LOG_ERRORF("CEventHandler::OnOpenSession", "IZadEzorirEx::QueryInterface failed (error %1)", static_cast<long>(hr));
    } else {
      CComBSTR id;
      session->get_SessionID(&id);
      g_state->sessionId = Wide(id);
    }
    if (url && *url) {
      try {
        g_state->startUrl = Utf8ToWide(q9::CreateUri(Narrow(url)).ToString().GetString());
      } catch (const UException&) {
        Q9LOG_CAUGHT("CEventHandler::OnOpenSession", "EXCEPTION");
      }
    }
    PostMessage(m_window, kWmClose, 0, 0);
    return S_OK;
  }
  HRESULT OnOpenSessionFailed(BSTR text, LONG code) override {
    Q9LOG_ERRORF("CEventHandler::OnOpenSessionFailed", "error %1: %2", static_cast<long>(code), Narrow(text));
    g_state->errorCode = code;
    g_state->lastLogonError = static_cast<DWORD>(code);
    g_state->errorText = Wide(text);
    SetOutputLogonData();
    std::uint64_t one = 1;
    if (g_state->in.authCompleteEvent >= 0 &&
        ::write(g_state->in.authCompleteEvent, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
      Q9LOG_ERROR("CEventHandler::OnOpenSessionFailed", "Cannot set the auth complete event");
    // The page stays for another try after an access denial.
    if (code == E_ACCESSDENIED) PostMessage(m_window, kRetryLogon, 0, 0);
    return S_OK;
  }
  HRESULT OnGetFavorites(BSTR, LONG, UPropertyArray*) override { return S_OK; }
  HRESULT OnGetFavoritesFailed(BSTR, BSTR, LONG) override { return S_OK; }
  HRESULT OnGetFavoriteParams(BSTR, BSTR, UPropertyArray*, IDispatch*) override { return S_OK; }
  HRESULT OnGetFavoriteParamsFailed(BSTR, BSTR, BSTR, LONG) override { return S_OK; }
  HRESULT OnOpen(BSTR, BSTR) override { return S_OK; }
  HRESULT OnOpenFailed(BSTR, BSTR, BSTR, LONG) override { return S_OK; }
  HRESULT OnStartDownload(BSTR, BSTR, LONG) override { return S_OK; }
  HRESULT OnDownloadProgress(BSTR, BSTR, LONG) override { return S_OK; }
  HRESULT OnFinishDownload(BSTR, BSTR) override { return S_OK; }
  HRESULT OnStateChanged(BSTR, BSTR, BSTR) override { return S_OK; }
  HRESULT OnWarning(BSTR, BSTR, BSTR) override { return S_OK; }
  HRESULT OnError(BSTR, BSTR, BSTR) override { return S_OK; }
  HRESULT OnCloseSession() override { return S_OK; }
  HRESULT OnCloseSessionFailed(BSTR, LONG) override { return S_OK; }
  HRESULT OnConnected(BSTR, BSTR) override { return S_OK; }
  HRESULT OnDisconnected(BSTR, BSTR) override { return S_OK; }
  HRESULT OnData(LONG, LONG, LONG, LONG) override { return S_OK; }
  HRESULT OnCheckSessionComplete(LONG) override { return S_OK; }
  HRESULT OnResetSessionTimeoutComplete(LONG) override { return S_OK; }

  HRESULT OnCredentialsAvailable(BSTR user, BSTR password, BSTR optional, VARIANT_BOOL save) override {
    g_state->credentials = true;
    g_state->userName = Wide(user);
    if (!g_state->password.empty()) WipeBuffer(g_state->password.data(), g_state->password.size() * sizeof(char16_t));
    g_state->password = Wide(password);
    g_state->logonDomain = Wide(optional);
    g_state->savePassword = save == VARIANT_TRUE;
    return S_OK;
  }
  HRESULT OnOAuthCompleteCallback(SCODE code) override {
    Q9LOG_ERRORF("CEventHandler::OnOAuthCompleteCallback", "OAuth flow error: %1", static_cast<long>(code));
    if (code == static_cast<SCODE>(0xA0040300) || code == static_cast<SCODE>(0xA0040301) ||
        code == static_cast<SCODE>(0xA0040302))
      OnOpenSessionFailed(CComBSTR(u"Encountered error during OAuth flow."), code);
    return S_OK;
  }
  HRESULT OnBeforeNavigateURLCallback(BSTR url) override {
    if (!url || !*url) return E_FAIL;
    g_state->visited.insert(Wide(url));
    return S_OK;
  }

 private:
  ULONG m_refs = 1;
  HWND m_window;
  CComPtr<IConnectionPoint> m_points[4];
  DWORD m_cookies[4] = {};
};

void ReleaseEventHandler() {
  if (!g_state->sink) return;
  g_state->sink->UnadviseEvents();
  g_state->sink->Release();
  g_state->sink = nullptr;
}

DWORD CreateEventHandler(HWND window) {
  if (g_state->sink) {
    Q9LOG_ERROR("CreateEventHandler", "object is already created");
    return 183;  // ERROR_ALREADY_EXISTS
  }
  g_state->sink = new CEventHandler(window);
  HRESULT hr = g_state->sink->AdviseEvents(g_state->session);
  if (FAILED(hr)) {
    Q9LOG_ERRORF("CreateEventHandler", "CEventHandler::AdviseEvents failed (error %1)", static_cast<long>(hr));
    return static_cast<DWORD>(hr);
  }
  const SharedLogonData::ChildInput& in = g_state->in;
  // The page messages come to the logon window, which hands them on to the caller's.
  CComPtr<IZadEzorirEx2> two;
  if (SUCCEEDED(g_state->session->QueryInterface(IID_IZadEzorirEx2, reinterpret_cast<void**>(&two)))) two->SetWindow(window);
  if (!in.proxyHost.empty()) g_state->session->SetProxy(static_cast<LONG>(in.proxyType), CComBSTR(in.proxyHost.c_str()), in.proxyPort);
  if (!in.proxyUser.empty())
    g_state->session->SetUserProxyCredentials(CComBSTR(in.proxyUser.c_str()), CComBSTR(in.proxyDomain.c_str()),
                                              CComBSTR(in.proxyPassword.c_str()));
  if (in.silent) g_state->session->put_Silent(in.silent);
  CComPtr<IZadEzorirExConnectionSettingsEx4> settings;
  hr = g_state->session->QueryInterface(IID_IZadEzorirExConnectionSettingsEx4, reinterpret_cast<void**>(&settings));
  if (!in.ssl && settings) settings->put_SSLEnabled(0);
  if (!in.clientType.empty()) {
    if (settings)
      settings->put_ClientSubtype(CComBSTR(in.clientType.c_str()));
    else
      Q9LOG_WARNF("CreateEventHandler",
                  "Failed to retreive IZadEzorirExConnectionSettingsEx4 interface to specify client type: %1",
                  static_cast<long>(hr));
  }
  if (!in.clientCertHash.empty()) {
    if (!settings) {
      Q9LOG_ERRORF("CreateEventHandler", "IZadEzorirEx::QueryInterface(IID_IZadEzorirExConnectionSettingsEx) failed (error %1)",
                   static_cast<long>(hr));
      return static_cast<DWORD>(hr);
    }
    settings->put_ClientCertificateHash(CComBSTR(in.clientCertHash.c_str()));
  }
  return 0;
}

HRESULT StartLogon(bool retry) {
  const SharedLogonData::ChildInput& in = g_state->in;
  DWORD flags = in.logonFlags;
  CComBSTR host(in.serverUrl.c_str()), user(in.userName.c_str()), domain(in.logonDomain.c_str()), password;
  // A retry asks the page for the password again.
  if (retry) flags &= ~CZadEzorirEx::kLogonCredentials;
  else password = CComBSTR(in.password.c_str());
  HRESULT hr = g_state->login->OpenSessionEx(host, g_state->port, user, password, domain, flags, in.savePassword,
                                             g_state->window, 0);
  SecureSysFreeString(password.m_str);
  return hr;
}

// The open with the parent's access token: the nine settings in a property bag.
HRESULT StartOAuthLogon() {
  const SharedLogonData::ChildInput& in = g_state->in;
  CComPtr<IPropertyBagX> bag;
  if (FAILED(q9com::CreateObject<CPropertyBagXImpl>(nullptr, IID_IPropertyBagX, reinterpret_cast<void**>(&bag))) ||
      !bag) {
    Q9LOG_ERROR("WndProc", "Failed to create instance of a property bag");
    return -1;
  }
  auto addText = [&](const char16_t* key, const std::u16string& value) {
    CComVariant v(value.c_str());
    return bag->Add(CComBSTR(key), v);
  };
  auto addNumber = [&](const char16_t* key, VARTYPE type, LONG value) {
    CComVariant v;
    v.vt = type;
    v.lVal = value;
    return bag->Add(CComBSTR(key), v);
  };
  HRESULT hr = addText(u"oauthAccessToken", in.oauthToken);
  if (SUCCEEDED(hr)) hr = addText(u"hostname", in.serverUrl);
  if (SUCCEEDED(hr)) hr = addNumber(u"port", VT_UI4, g_state->port);
  if (SUCCEEDED(hr)) hr = addText(u"username", in.userName);
  if (SUCCEEDED(hr)) hr = addText(u"password", in.password);
  if (SUCCEEDED(hr)) hr = addText(u"optional", in.logonDomain);
  if (SUCCEEDED(hr)) hr = addNumber(u"savePassword", VT_I4, in.savePassword);
  if (SUCCEEDED(hr)) hr = addNumber(u"webBrowserWnd", VT_I4, static_cast<LONG>(reinterpret_cast<std::intptr_t>(g_state->window)));
  if (SUCCEEDED(hr)) hr = addNumber(u"loginType", VT_I4, static_cast<LONG>(in.logonFlags));
  if (FAILED(hr)) return hr;
  Q9LOG_DETAIL("WndProc", "Starting authentication with OAuth token.");
  return g_state->oauth->OpenSessionExWithOAuth(bag);
}

// The configuration download's callback of the warm-up: it hears nothing.
class LogonPolicyDownloader : public IZadEzorirCfgManagerCallback {
 public:
  HRESULT QueryInterface(REFIID riid, void** p) override {
    if (!p) return E_POINTER;
    *p = riid == IID_IUnknown || riid == IID_IZadEzorirCfgManagerCallback ? this : nullptr;
    if (!*p) return E_NOTIMPL;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  // It lives on its caller's stack: never deleted here.
  ULONG Release() override { return --m_refs; }
  LONG OnProgress(LONG, LONG, LONG) override { return S_OK; }
  HRESULT OnServerResolved(BSTR) override { return S_OK; }

 private:
  ULONG m_refs = 1;
};

// The warm-up: a configuration download from the gateway, made only so that
// the session's first connection presents the client certificate that
// ClientCertificateHash names before the logon pages load.
HRESULT SetSSLClientCertificateContext() {
  CString file;
  try {
    file = SGetTempPath() + SFormat("q9config%u.tmp", static_cast<unsigned>(GetTickCount()));
  } catch (const UException& e) {
    return static_cast<HRESULT>(e.GetCode());  // its line is on record already
  }
  CComPtr<IZadEzorirCfgManagerEx2> config;
  HRESULT hr = g_state->session->QueryInterface(IID_IZadEzorirCfgManagerEx2, reinterpret_cast<void**>(&config));
  if (FAILED(hr)) {
    Q9LOG_ERRORF("SetSSLClientCertificateContext", "IZadEzorirEx::QueryInterface(IID_IZadEzorirCfgManagerEx2) failed (error %1)",
                 static_cast<long>(hr));
    return hr;
  }
  LogonPolicyDownloader downloader;
  hr = config->LoadConfiguration2(CComBSTR(g_state->in.serverUrl.c_str()), CComBSTR(Utf8ToWide(file.GetString()).c_str()),
                                  &downloader);
  if (FAILED(hr)) Q9LOG_ERRORF("SetSSLClientCertificateContext", "Download preconfig failed (error %1)", static_cast<long>(hr));
  config.Release();
  ::unlink(file.GetString());
  return hr;
}

// WM_CREATE of the logon window.
LRESULT OnCreate(HWND window) {
  DWORD error = CreateEventHandler(window);
  if (error) {
    Q9LOG_ERRORF("WndProc", "CreateEventHandler failed (error %1)", static_cast<unsigned long>(error));
    g_state->lastLogonError = error;
    return -1;
  }
  if (!g_state->in.clientCertHash.empty()) SetSSLClientCertificateContext();
  HRESULT hr;
  if (g_state->in.oauthToken.size() >= 2) {
    hr = StartOAuthLogon();
  } else {
    hr = StartLogon(false);
  }
  // The clear texts went to the session object, which keeps them protected.
  WipeBuffer(g_state->in.password.data(), g_state->in.password.size() * sizeof(char16_t));
  if (FAILED(hr)) {
    Q9LOG_ERRORF("WndProc", "IZadEzorirLoginEx::OpenSessionEx failed (error %1)", static_cast<long>(hr));
    g_state->lastLogonError = static_cast<DWORD>(hr);
    ReleaseEventHandler();
    return -1;
  }
  return 0;
}

LRESULT WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case kWmClose:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      if (g_state) {
        ReleaseEventHandler();
        g_state->window = nullptr;
        Quit();
      }
      return 0;
    case kPageLoaded:
      if (g_state && g_state->frame && !g_state->embedded && !g_state->frame->IsShown()) {
        g_state->frame->Show();
        g_state->frame->Raise();
      }
      [[fallthrough]];
    case kNotifyUser:
      // The caller's window hears the pages through its published id.
      if (g_state && g_state->in.ownerWindow > 0 && g_state->in.ownerWindow <= 0x7FFFFFFF)
        q9msg::PostMessageTo(static_cast<DWORD>(g_state->in.ownerWindow), message, wParam, lParam);
      return message == kPageLoaded ? 1 : 0;
    case kRetryLogon:
      if (g_state && !g_state->quitting) {
        HRESULT hr = StartLogon(true);
        if (FAILED(hr)) Q9LOG_ERRORF("WndProc", "IZadEzorirLoginEx::OpenSessionEx failed (error %1)", static_cast<long>(hr));
      }
      return 0;
    default:
      (void)wParam;
      (void)lParam;
      return 0;
  }
}

// The logon window's own X window.
Window LogonXWindow() {
  GdkWindow* gdk = g_state && g_state->frame ? gtk_widget_get_window(g_state->frame->GetHandle()) : nullptr;
  return gdk && GDK_IS_X11_WINDOW(gdk) ? GDK_WINDOW_XID(gdk) : 0;
}

// The caller's windows are another program's: one may be gone by the time
// it is asked about, which is no fault of this one.
struct XErrorsIgnored {
  GdkDisplay* display = gdk_display_get_default();
  XErrorsIgnored() { gdk_x11_display_error_trap_push(display); }
  ~XErrorsIgnored() { gdk_x11_display_error_trap_pop_ignored(display); }
};

// The keyboard goes to the logon window. Reverting to the parent: when the
// logon window goes, the caller's window has the focus again.
void TakeKeyboardFocus(Time when) {
  const Window own = LogonXWindow();
  GdkDisplay* display = gdk_display_get_default();
  if (!own || !display || !GDK_IS_X11_DISPLAY(display)) return;
  XErrorsIgnored ignored;
  XSetInputFocus(GDK_DISPLAY_XDISPLAY(display), own, RevertToParent, when);
}

// How long after a click into the logon window the caller's taking the
// focus back is its answer to that click's activation.
constexpr gint64 kClickFocusUs = 2000000;

// Whether the keyboard focus is in the caller's top-level window.
bool FocusInCallersTopLevel(Display* display) {
  XErrorsIgnored ignored;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  for (Window w = focus; w && w != PointerRoot;) {
    if (w == g_state->callerTopLevel) return true;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display, w, &root, &parent, &children, &n)) return false;
    if (children) XFree(children);
    if (parent == root) return false;
    w = parent;
  }
  return false;
}

bool WindowExists(Display* display, Window window) {
  XErrorsIgnored ignored;
  XWindowAttributes area{};
  return XGetWindowAttributes(display, window, &area) != 0;
}

// The caller's window went, and the logon window with it (the server
// destroys a window's inferiors with it): nobody sees or answers the logon
// any more. It ends as a cancelled one, which the caller hears.
void EndLogonWithoutCaller(bool logonWindowGone) {
  if (logonWindowGone && !g_state->callerGone) {
    // Taken down as if this process had destroyed it, before the toolkit
    // hears of the destruction: it neither complains of a window gone
    // unexpectedly nor draws into it any more.
    g_state->callerGone = true;
    XErrorsIgnored ignored;
    g_state->frame->Hide();
    gtk_widget_unrealize(g_state->frame->GetHandle());
  }
  if (g_state->quitting) return;
  Q9LOG_DETAIL("LogonUIWinMain", "The caller's window is gone. Closing application.");
  g_state->errorCode = kCancelled;
  g_state->lastLogonError = 1223;
  g_state->errorText.clear();
  Quit();
}

// Inside the caller's window the logon window is the caller's content: it
// keeps the caller's size as the caller's window changes, and the keyboard
// focus the caller's window gets is handed on to it (the caller's window has
// nothing of its own to type into). It goes when the caller's window goes.
GdkFilterReturn FollowCallersWindow(GdkXEvent* native, GdkEvent*, gpointer) {
  const auto* e = static_cast<const XEvent*>(native);
  if (!g_state || !g_state->frame || !g_state->callerWindow) return GDK_FILTER_CONTINUE;
  // A window destroyed is unmapped first, and by the time that is read here
  // the server has destroyed it and its inferiors (one request): the
  // earliest word of it, before the pointer's and the focus's moves away
  // from the logon window, to which the toolkit would answer on a window gone.
  if (e->type == UnmapNotify && e->xunmap.event == e->xunmap.window &&
      (e->xunmap.window == g_state->callerWindow || e->xunmap.window == g_state->callerTopLevel) &&
      !WindowExists(e->xany.display, e->xunmap.window)) {
    const Window own = LogonXWindow();
    EndLogonWithoutCaller(own && !WindowExists(e->xany.display, own));
    return GDK_FILTER_CONTINUE;
  }
  // A window's own destruction (not one of its children's). This process
  // destroys the logon window only once it no longer follows the caller.
  if (e->type == DestroyNotify && e->xdestroywindow.event == e->xdestroywindow.window) {
    const Window own = LogonXWindow();
    if (own && e->xdestroywindow.window == own)
      EndLogonWithoutCaller(true);
    else if (e->xdestroywindow.window == g_state->callerWindow)
      EndLogonWithoutCaller(own && !WindowExists(e->xany.display, own));
    return GDK_FILTER_CONTINUE;
  }
  if (e->xany.window != g_state->callerWindow) return GDK_FILTER_CONTINUE;
  if (e->type == ConfigureNotify) {
    const wxSize size(e->xconfigure.width, e->xconfigure.height);
    // Sized as a window manager sizes a top-level window: a size the toolkit
    // asked for itself would keep its drawing frozen until an answer that a
    // window inside another's never gets.
    const Window own = LogonXWindow();
    XErrorsIgnored ignored;
    if (own && size.GetWidth() > 0 && size.GetHeight() > 0 && g_state->frame->GetSize() != size)
      XMoveResizeWindow(e->xany.display, own, 0, 0, static_cast<unsigned>(size.GetWidth()),
                        static_cast<unsigned>(size.GetHeight()));
  } else if (e->type == FocusIn && (e->xfocus.detail == NotifyAncestor || e->xfocus.detail == NotifyNonlinear)) {
    // The caller's window itself became the focus (not a window inside it).
    TakeKeyboardFocus(CurrentTime);
  } else if (e->type == FocusOut && e->xfocus.detail == NotifyNonlinearVirtual && e->xfocus.mode == NotifyNormal &&
             g_get_monotonic_time() - g_state->clickedAt < kClickFocusUs && FocusInCallersTopLevel(e->xany.display)) {
    // The caller answered the window manager's activation, which the click
    // caused, after the logon window had taken the focus: the click meant it.
    TakeKeyboardFocus(CurrentTime);
  }
  return GDK_FILTER_CONTINUE;
}

// Whether the pointer lies in the window's area (a window of another client
// may be gone: no).
bool PointerIn(Display* display, Window window) {
  if (!window) return false;
  XErrorsIgnored ignored;
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, x = 0, y = 0;
  unsigned mask = 0;
  XWindowAttributes area{};
  return XQueryPointer(display, window, &root, &child, &rootX, &rootY, &x, &y, &mask) &&
         XGetWindowAttributes(display, window, &area) && x >= 0 && y >= 0 && x < area.width && y < area.height;
}

// Whether the window takes the focus when told to (WM_TAKE_FOCUS among its
// WM_PROTOCOLS).
bool TakesFocusWhenTold(Display* display, Window window) {
  const Atom take = XInternAtom(display, "WM_TAKE_FOCUS", False);
  Atom* protocols = nullptr;
  int count = 0;
  bool takes = false;
  if (XGetWMProtocols(display, window, &protocols, &count)) {
    for (int i = 0; i < count; ++i) takes = takes || protocols[i] == take;
    XFree(protocols);
  }
  return takes;
}

// The keyboard goes back to the caller's top-level window, whose toolkit
// still holds its own focus (it never learnt that the keyboard had left).
// Focus on that window itself would not do while the pointer rests over the
// logon window: the server gives the keys to the window under the pointer
// when it lies inside the focus window, and that is the logon window. So the
// caller is told to take the focus, as a window manager tells it, and puts
// it where its keys reach its own focus (its toolkit keeps a window of its
// own for that, off the screen); a caller that does not take the focus so
// gets it on its top-level window.
void GiveKeyboardToCaller(Display* display, Time when) {
  XErrorsIgnored ignored;
  g_state->clickedAt = 0;
  const Window caller = g_state->callerTopLevel;
  if (!TakesFocusWhenTold(display, caller)) {
    XSetInputFocus(display, caller, RevertToParent, CurrentTime);
    return;
  }
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = caller;
  message.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  message.xclient.format = 32;
  message.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_TAKE_FOCUS", False));
  message.xclient.data.l[1] = static_cast<long>(when);
  XSendEvent(display, caller, False, NoEventMask, &message);
  XFlush(display);
}

// The caller's top-level window becomes active by a click into the logon
// window: the window manager gives the caller the focus, which the logon
// window takes on (a time later than the click's, so the caller's own answer
// to the manager, stamped with the click's, comes too late to take it back).
GdkFilterReturn FollowCallersTopLevel(GdkXEvent* native, GdkEvent*, gpointer) {
  const auto* e = static_cast<const XEvent*>(native);
  if (!g_state || !g_state->callerTopLevel || e->xany.window != g_state->callerTopLevel || e->type != FocusIn ||
      e->xfocus.detail == NotifyInferior || e->xfocus.detail == NotifyPointer || e->xfocus.mode != NotifyNormal)
    return GDK_FILTER_CONTINUE;
  if (PointerIn(e->xany.display, LogonXWindow())) TakeKeyboardFocus(CurrentTime);
  return GDK_FILTER_CONTINUE;
}

// The caller's top-level window: the ancestor the window manager looks after
// (it has WM_STATE), else the one right below the root.
Window TopLevelOf(Display* display, Window window) {
  const Atom state = XInternAtom(display, "WM_STATE", False);
  Window below = window;
  for (Window w = window;;) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, w, state, 0, 0, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
            Success &&
        type != None) {
      if (data) XFree(data);
      return w;
    }
    if (data) XFree(data);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display, w, &root, &parent, &children, &n)) return below;
    if (children) XFree(children);
    if (!parent || parent == root) return w;
    below = w;
    w = parent;
  }
}

// A click into the logon window inside another's window: no window manager
// gives it the focus (the manager focuses the caller's top-level window).
gboolean FocusOnClick(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (!g_state || !g_state->frame || count < 2) return TRUE;
  auto* widget = static_cast<GtkWidget*>(g_value_get_object(&values[0]));
  auto* event = static_cast<GdkEventButton*>(g_value_get_boxed(&values[1]));
  if (!widget || !event || event->type != GDK_BUTTON_PRESS || gtk_widget_get_toplevel(widget) != g_state->frame->GetHandle())
    return TRUE;
  g_state->clickedAt = g_get_monotonic_time();
  if (!gtk_window_is_active(GTK_WINDOW(g_state->frame->GetHandle()))) {
    TakeKeyboardFocus(event->time);
    // The press goes on to the page at once, before the server's focus
    // notice comes back: the window is active for it already, so the page
    // focuses what was clicked.
    GtkWidget* top = g_state->frame->GetHandle();
    GdkEvent* focus = gdk_event_new(GDK_FOCUS_CHANGE);
    focus->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(top)));
    focus->focus_change.send_event = TRUE;
    focus->focus_change.in = TRUE;
    gtk_widget_send_focus_change(top, focus);
    gdk_event_free(focus);
  }
  return TRUE;  // stays for the next press
}

// A press of the caller's own, beside the logon window: the caller's
// toolkit moves its focus to what was pressed, and the keyboard, which the
// logon window took, goes back to the caller's top-level window with it.
GdkFilterReturn FollowCallersPresses(GdkXEvent* native, GdkEvent*, gpointer) {
  auto* e = static_cast<XEvent*>(native);
  if (!g_state || !g_state->inputOpcode || e->type != GenericEvent || e->xcookie.extension != g_state->inputOpcode)
    return GDK_FILTER_CONTINUE;
  if (e->xcookie.evtype != XI_RawButtonPress) return GDK_FILTER_CONTINUE;
  const auto* raw = static_cast<const XIRawEvent*>(e->xcookie.data);
  // The three buttons; the wheel's steps move no focus.
  if (!raw || raw->detail < 1 || raw->detail > 3 || !g_state->callerTopLevel) return GDK_FILTER_REMOVE;
  Display* display = e->xany.display;
  const Window own = LogonXWindow();
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (own && focus == own && !PointerIn(display, own) && PointerIn(display, g_state->callerTopLevel))
    GiveKeyboardToCaller(display, raw->time);
  return GDK_FILTER_REMOVE;
}

// Presses anywhere on the screen, as the input extension reports them raw
// (the caller's windows are another client's: their own presses are not
// this one's to select).
void WatchPresses(Display* display) {
  int event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &g_state->inputOpcode, &event, &error)) {
    g_state->inputOpcode = 0;
    return;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawButtonPress);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  if (XISelectEvents(display, DefaultRootWindow(display), &mask, 1) != Success) {
    g_state->inputOpcode = 0;
    return;
  }
  gdk_window_add_filter(nullptr, &FollowCallersPresses, nullptr);
}

void StopWatchingPresses(Display* display) {
  if (!g_state->inputOpcode) return;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  gdk_window_remove_filter(nullptr, &FollowCallersPresses, nullptr);
  g_state->inputOpcode = 0;
}

void WatchCallersWindow(Display* display, Window caller) {
  // The caller's windows, and with them the logon window and the toolkit's
  // windows inside it, can go at any moment, also between a request of this
  // process and its answer, and the toolkit ends a program at an X error it
  // did not expect. Inside the caller's window such errors are expected: they
  // are ignored for as long as it is followed.
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  g_state->errorsExpected = true;
  XErrorsIgnored ignored;
  g_state->callerWindow = caller;
  XSelectInput(display, caller, StructureNotifyMask | FocusChangeMask);
  gdk_window_add_filter(nullptr, &FollowCallersWindow, nullptr);
  g_state->callerTopLevel = TopLevelOf(display, caller);
  if (g_state->callerTopLevel == caller) {
    g_state->callerTopLevel = 0;
  } else {
    XSelectInput(display, g_state->callerTopLevel, StructureNotifyMask | FocusChangeMask);
    gdk_window_add_filter(nullptr, &FollowCallersTopLevel, nullptr);
    WatchPresses(display);
  }
  g_state->clickHook = g_signal_add_emission_hook(g_signal_lookup("button-press-event", GTK_TYPE_WIDGET), 0,
                                                  &FocusOnClick, nullptr, nullptr);
}

void StopWatchingCallersWindow() {
  if (!g_state->callerWindow) return;
  if (g_state->errorsExpected) gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  g_state->errorsExpected = false;
  gdk_window_remove_filter(nullptr, &FollowCallersWindow, nullptr);
  if (g_state->callerTopLevel) gdk_window_remove_filter(nullptr, &FollowCallersTopLevel, nullptr);
  if (GdkDisplay* display = gdk_display_get_default(); display && GDK_IS_X11_DISPLAY(display))
    StopWatchingPresses(GDK_DISPLAY_XDISPLAY(display));
  g_state->callerTopLevel = 0;
  if (g_state->clickHook)
    g_signal_remove_emission_hook(g_signal_lookup("button-press-event", GTK_TYPE_WIDGET), g_state->clickHook);
  g_state->clickHook = 0;
  g_state->callerWindow = 0;
}

// Tab past the page's last element, or Shift+Tab past its first: the browser
// hands the focus on to its window, which has nothing else to give it to.
// Inside a caller's window the keyboard goes on to the caller, as it would
// to the next control of a window of the caller's own.
gboolean TabOutToCaller(GtkWidget* window, GtkDirectionType direction, gpointer) {
  if (!g_state || !g_state->callerTopLevel || (direction != GTK_DIR_TAB_FORWARD && direction != GTK_DIR_TAB_BACKWARD))
    return FALSE;
  // Only a focus that leaves: the window's first focus comes this way too.
  if (!gtk_window_get_focus(GTK_WINDOW(window)) || !gtk_window_is_active(GTK_WINDOW(window))) return FALSE;
  GdkDisplay* display = gtk_widget_get_display(window);
  if (!display || !GDK_IS_X11_DISPLAY(display)) return FALSE;
  // The time of the event that moved the focus out, when one is at hand.
  GiveKeyboardToCaller(GDK_DISPLAY_XDISPLAY(display), gtk_get_current_event_time());
  return TRUE;
}

// The logon window on the screen: a window of its own class and title, by
// which a caller's session object finds it. Inside the caller's window when
// the caller handed one (shown at once), else top-level and hidden until a
// logon page has loaded.
wxFrame* CreateLogonFrame() {
  // A caller's window gives the size from the start: a later resize of a
  // window no manager looks after may never be applied.
  GdkDisplay* display = gdk_display_get_default();
  const auto parent = static_cast<Window>(g_state->in.browserWindow & 0xFFFFFFFF);
  XWindowAttributes area{};
  const bool inside = parent && display && GDK_IS_X11_DISPLAY(display) &&
                      XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(display), parent, &area) && area.width > 0 &&
                      area.height > 0;
  auto* frame = new wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(kLogonTitle), wxDefaultPosition,
                            inside ? wxSize(area.width, area.height) : wxSize(800, 600));
  GtkWidget* widget = frame->GetHandle();
  gtk_widget_realize(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (gdk && GDK_IS_X11_WINDOW(gdk)) {
    XClassHint hint{const_cast<char*>(kLogonClass), const_cast<char*>(kLogonClass)};
    XSetClassHint(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &hint);
    // A caller's window: the logon window goes inside it, at its origin with
    // its size, and shows at once.
    if (inside) {
      XReparentWindow(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), parent, 0, 0);
      g_state->embedded = true;
      WatchCallersWindow(GDK_WINDOW_XDISPLAY(gdk), parent);
      if (g_state->callerTopLevel) g_signal_connect(widget, "focus", G_CALLBACK(&TabOutToCaller), nullptr);
    }
  }
  // The user closing it ends the logon as the logon window's own close does.
  frame->Bind(wxEVT_CLOSE_WINDOW, [](wxCloseEvent& e) {
    if (e.CanVeto()) e.Veto();
    if (g_state && g_state->window) PostMessage(g_state->window, kWmClose, 0, 0);
  });
  return frame;
}

DWORD SetOutputLogonData() {
  if (!g_state->sessionId.empty()) {
    DWORD length = 0;
    UrlMkGetSessionOption(URLMON_OPTION_USERAGENT, nullptr, 0, &length, 0);
    std::string agent(length, '\0');
    HRESULT hr = length ? UrlMkGetSessionOption(URLMON_OPTION_USERAGENT, agent.data(), length, &length, 0) : E_FAIL;
    if (FAILED(hr)) {
      Q9LOG_ERRORF("SetOutputLogonData", "ObtainUserAgentString failed (error %1)", static_cast<long>(hr));
      return static_cast<DWORD>(hr);
    }
    agent.resize(std::strlen(agent.c_str()));
    SharedLogonData::Output out;
    out.sessionId = g_state->sessionId;
    out.url = g_state->startUrl;
    out.userAgent = agent;
    out.credentials = g_state->credentials;
    out.userName = g_state->userName;
    out.password = g_state->password;
    out.logonDomain = g_state->logonDomain;
    out.savePassword = g_state->savePassword;
    out.cookieUrls = g_state->visited;
    for (const auto& url : UWebBrowserParser::LogonUrls()) out.cookieUrls.insert(url);
    DWORD error = g_state->data.SetOutputData(out);
    if (error) Q9LOG_ERRORF("SetOutputLogonData", "SharedLogonData::SetOutputData (error %1)", static_cast<unsigned long>(error));
    return error;
  }
  Q9LOG_ERROR("SetOutputLogonData", "session not opened");
  DWORD error = g_state->data.SetOutputErrorData(g_state->errorCode, g_state->errorText.c_str());
  if (error) Q9LOG_ERRORF("SetOutputLogonData", "SharedLogonData::SetOutputErrorData (error %1)", static_cast<unsigned long>(error));
  return error;
}

DWORD InitApp() {
  SetLogonUIProcessMark();
  HRESULT hr = q9com::CreateObject<CZadEzorirEx>(nullptr, IID_IZadEzorirEx, reinterpret_cast<void**>(&g_state->session));
  if (FAILED(hr)) {
    Q9LOG_ERRORF("InitApp", "CoCreateInstance(ZadEzorirEx) failed (error %1)", static_cast<long>(hr));
    return static_cast<DWORD>(hr);
  }
  hr = g_state->session->QueryInterface(IID_IZadEzorirLoginEx, reinterpret_cast<void**>(&g_state->login));
  if (FAILED(hr)) {
    Q9LOG_ERRORF("InitApp", "IZadEzorirEx::QueryInterface(IZadEzorirLoginEx) failed (error %1)", static_cast<long>(hr));
    return static_cast<DWORD>(hr);
  }
  hr = g_state->session->QueryInterface(IID_IZadEzorirExWithOAuthLogin, reinterpret_cast<void**>(&g_state->oauth));
  if (FAILED(hr)) {
    Q9LOG_ERRORF("InitApp", "IZadEzorirEx::QueryInterface(IID_IZadEzorirExWithOAuthLogin) failed (error %1)",
                 static_cast<long>(hr));
    return static_cast<DWORD>(hr);
  }
  return 0;
}

DWORD GetInputLogonData() {
  SharedHandleData handles(static_cast<DWORD>(::getpid()));
  int section = -1;
  DWORD error = handles.OpenSection();
  if (!error) error = handles.GetInputData(&section);
  handles.Close();
  if (error) {
    Q9LOG_ERRORF("GetInputLogonData", "SharedHandleData failed (error %1)", static_cast<unsigned long>(error));
    return error;
  }
  if ((error = g_state->data.OpenSection(section))) {
    Q9LOG_ERRORF("GetInputLogonData", "SharedLogonData::OpenSection failed (error %1)", static_cast<unsigned long>(error));
    return error;
  }
  if ((error = g_state->data.GetInputData(&g_state->in))) {
    Q9LOG_ERRORF("GetInputLogonData", "SharedLogonData::GetInputData failed (error %1)", static_cast<unsigned long>(error));
    return error;
  }
  if ((error = g_state->data.GetProxyInputData(&g_state->in))) {
    Q9LOG_ERRORF("GetInputLogonData", "SharedLogonData::GetPoxyInputData failed (error %1)", static_cast<unsigned long>(error));
    return error;
  }
  if ((error = g_state->data.GetClientCertInputData(&g_state->in))) {
    Q9LOG_ERRORF("GetInputLogonData", "SharedLogonData::GetClientCertInputData failed (error %1)",
                 static_cast<unsigned long>(error));
    return error;
  }
  // The events stay in this process: the browser's own processes never get them.
  for (int fd : {g_state->in.cancelEvent, g_state->in.authCompleteEvent})
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  int scheme = kSchemeUnknown;
  CString host, path;
  std::uint32_t port = 0;
  try {
    CString url = WideToUtf8(g_state->in.serverUrl.c_str()).c_str();
    if (ParseURL_WININET(url, scheme, host, path, port, true)) g_state->port = static_cast<LONG>(port);
  } catch (const UException&) {
    g_state->port = 443;
  }
  if (!g_state->in.cookies.empty()) UrlCookieHelper::SetCookiesForUrls(g_state->in.cookies);
  return 0;
}

gboolean OnCancel(gint, GIOCondition, gpointer) {
  Q9LOG_DETAIL("LogonUIWinMain", "Cancel event signalled. Closing application.");
  g_state->cancelWatch = 0;
  g_state->errorCode = kCancelled;
  g_state->lastLogonError = 1223;
  g_state->errorText.clear();
  Quit();
  return G_SOURCE_REMOVE;
}

// A classic logon (user name and password, no pages) needs no window on a
// screen: without a display it runs all the same.
bool ClassicLogon() {
  const DWORD flags = g_state->in.logonFlags;
  return (flags & CZadEzorirEx::kLogonClassic) && !(flags & CZadEzorirEx::kLogonWeb) && g_state->in.oauthToken.size() < 2;
}

// The loop without a display: the message layer's queue (its posts wake an
// eventfd) and the cancel event are waited on together, timers keep their time.
void RunLoopWithoutDisplay() {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return;
  q9msg::SetWakeHook([wake] {
    const std::uint64_t one = 1;
    if (::write(wake, &one, sizeof one) < 0) {
    }
  });
  while (!g_state->quitting) {
    MSG message;
    while (!g_state->quitting && PeekMessage(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&message);
    if (g_state->quitting) break;
    pollfd fds[2] = {{wake, POLLIN, 0}, {g_state->in.cancelEvent, POLLIN, 0}};
    const DWORD due = q9msg::GetQueueWaitTime();
    const int n = ::poll(fds, g_state->in.cancelEvent >= 0 ? 2 : 1, due == INFINITE ? -1 : static_cast<int>(due));
    if (n > 0 && (fds[0].revents & POLLIN)) {
      std::uint64_t count = 0;
      if (::read(wake, &count, sizeof count) < 0) {
      }
    }
    if (n > 0 && g_state->in.cancelEvent >= 0 && (fds[1].revents & POLLIN)) OnCancel(0, G_IO_IN, nullptr);
  }
  q9msg::SetWakeHook(nullptr);
  ::close(wake);
}

void UninitApp() {
  if (g_state->cancelWatch) g_source_remove(g_state->cancelWatch);
  g_state->cancelWatch = 0;
  if (g_state->window && IsWindow(g_state->window)) DestroyWindow(g_state->window);
  ReleaseEventHandler();
  if (g_state->login) g_state->login->Stop();
  g_state->oauth.Release();
  g_state->login.Release();
  g_state->session.Release();
  for (int fd : {g_state->in.cancelEvent, g_state->in.authCompleteEvent})
    if (fd >= 0) ::close(fd);
  // After the session's browser, which lives inside it.
  if (g_state->frame) g_state->frame->Destroy();
  g_state->frame = nullptr;
}

}  // namespace

// Once per process; every security manager of the process, the browser's
// included, answers through the hooked entry.
bool InstallProcessUrlActionHook() { return q9zone::InstallTrustedSiteCertificateHook(); }

DWORD LogonUIWinMain(void*) {
  LogonUIState state;
  g_state = &state;
  DWORD result = InitApp();
  bool display = false;  // the display starts before the window and the logon
  if (result) {
    Q9LOG_ERRORF("LogonUIWinMain", "InitApp failed (error %1)", static_cast<unsigned long>(result));
  } else if ((result = GetInputLogonData())) {
    Q9LOG_ERRORF("LogonUIWinMain", "GetInputLogonData failed (error %1)", static_cast<unsigned long>(result));
  } else if (!IsArm64Machine() && !InstallProcessUrlActionHook()) {
    Q9LOG_WARN("LogonUIWinMain", "Unable to initialize detour.");
  }
  if (result) {
    // start-up failed: no window and no output
  } else if (!(display = q9web::DisplayAvailable()) && !ClassicLogon()) {
    Q9LOG_ERROR("LogonUIWinMain", "CreateWindow failed (error 0 / no display)");
  } else {
    state.window = CreateMessageWindow(WndProc, nullptr);
    if (state.window && display) {
      state.frame = CreateLogonFrame();
      q9web::BindWindow(state.window, state.frame);
      if (state.embedded) state.frame->Show();
    }
    if (state.window && OnCreate(state.window) != 0) {
      state.quitting = true;  // a refused creation ends without output
      DestroyWindow(state.window);
      state.window = nullptr;
    }
    if (!state.window) {
      Q9LOG_ERRORF("LogonUIWinMain", "CreateWindow failed (error 0 / %1)", static_cast<unsigned long>(state.lastLogonError));
    } else {
      Q9LOG_DETAIL("LogonUIWinMain", "entering message loop");
      if (display) {
        if (state.in.cancelEvent >= 0)
          state.cancelWatch = g_unix_fd_add(state.in.cancelEvent, G_IO_IN, &OnCancel, nullptr);
        q9dlg::RunWxLoop();
      } else {
        RunLoopWithoutDisplay();
      }
      result = state.result;
    }
  }
  StopWatchingCallersWindow();
  UninitApp();
  g_state = nullptr;
  return result;
}

// The embedded-browser logon parser: its window, loading, the navigation
// events and the end of the logon.
#include "UWebBrowserParser.h"

#include <wx/frame.h>
#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/pen.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/settings.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "Uri.h"
#include "VRQRedirectDetection.h"
#include "WebBrowserHelpers.h"
#include "m_crypted.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "msg/window.h"
#include "webview/webview.h"
#include "webview/webview_wx.h"
#include "win/codepage.h"
#include "wininet/wininet.h"

namespace {

constexpr HRESULT kRestartRequired = static_cast<HRESULT>(0x80070BC3);    // ERROR_SUCCESS_RESTART_REQUIRED
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7);          // ERROR_CANCELLED
constexpr HRESULT kUnexpectedNetError = static_cast<HRESULT>(0x8007003B);  // ERROR_UNEXP_NET_ERR
constexpr HRESULT kServerUnreachable = static_cast<HRESULT>(0x80072F84);   // ERROR_INTERNET_SERVER_UNREACHABLE
constexpr HRESULT kCannotConnect = static_cast<HRESULT>(0x80072EFD);       // ERROR_INTERNET_CANNOT_CONNECT
constexpr HRESULT kInetFirst = static_cast<HRESULT>(0x800C0002);
constexpr UINT WM_CLOSE_MESSAGE = 0x0010;

CString Narrow(const char16_t* text) { return text ? CString(WideToUtf8(text).c_str()) : CString(); }
CString UrlText(const VARIANT* url) {
  return url && url->vt == VT_BSTR && url->bstrVal ? Narrow(url->bstrVal) : CString();
}
// Accepts string addresses of up to 10239 characters; at 10240 or more the callers skip their
// cookie, session and logging steps for that address.
bool ShortUrl(const VARIANT* url) {
  return url && url->vt == VT_BSTR && url->bstrVal && SysStringLen(url->bstrVal) < UWebBrowserParser::kMaxText;
}

// The addresses web logons visited (GUI thread only).
std::set<std::u16string>& LogonUrlSet() {
  // Lives as long as the process and is shared by all parsers, so addresses from earlier logons
  // still count as visited in BeforeNavigate2.
  static std::set<std::u16string> urls;
  return urls;
}
void AddLogonUrl(const CString& url) {
  if (!url.IsEmpty()) LogonUrlSet().insert(Utf8ToWide(url.GetString()));
}

// The page-load time-out: one running timer in the process.
struct TimerSlot {
  // A plain pointer without a reference. FinalRelease and KillTimeoutTimer must empty the slot
  // before the parser goes away, or the timer procedure would call into a dead object.
  UWebBrowserParser* parser = nullptr;
  UINT_PTR timer = 0;
};
TimerSlot g_timerSlot;

// Makes the repeating system timer fire once by killing it first. The id check drops a tick from a
// timer the slot no longer holds.
void CALLBACK_TimerProc(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  if (g_timerSlot.parser && g_timerSlot.timer == id) {
    // OnTimeout reports to the owner, who may stop and release the parser in that call; this
    // reference keeps the object until the procedure is done.
    CComPtr<IUnknown> keep(g_timerSlot.parser->GetUnknown());
    // The slot is emptied before the call, so a load started from within the time-out report can
    // claim it again.
    UWebBrowserParser* parser = std::exchange(g_timerSlot.parser, nullptr);
    g_timerSlot.timer = 0;
    parser->OnTimeout(id);
  }
}

UINT_PTR StartTimer(UINT ms, UWebBrowserParser* parser) {
  // While another parser holds the slot the answer is 0, and that load simply runs without a
  // time-out. The same parser may start again: the slot takes the new id, and the earlier timer's
  // tick then matches nothing and only kills itself.
  if (g_timerSlot.parser && g_timerSlot.parser != parser) return 0;
  UINT_PTR id = SetTimer(nullptr, 0, ms, CALLBACK_TimerProc);
  if (!id) {
    Q9LOG_WARNF("StartTimerHelper::run", "Failed to create timeout timer (%1ms)", static_cast<unsigned long>(ms));
    return 0;
  }
  g_timerSlot.parser = parser;
  g_timerSlot.timer = id;
  return id;
}

LRESULT TimerWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
  auto* parser = static_cast<UWebBrowserParser*>(GetWindowUserData(hwnd));
  if (parser && message == WM_TIMER && wParam == UWebBrowserParser::kAttentionTimer) {
    // The notification leads out of the parser, so a reference is held across the call.
    CComPtr<IUnknown> keep(parser->GetUnknown());
    parser->OnAttentionTimer();
  }
  return 0;
}

}  // namespace

// ---- the container ----------------------------------------------------------------

void* UWebLogonContainer::GetInterface(REFIID riid) {
  if (riid == IID_IDispatchEx) return static_cast<IDispatchEx*>(this);
  return CBrowserContainer::GetInterface(riid);
}

HRESULT UWebLogonContainer::GetTypeInfoCount(UINT* count) {
  if (!count) return E_INVALIDARG;
  *count = 1;
  return S_OK;
}

HRESULT UWebLogonContainer::GetTypeInfo(UINT, LCID, ITypeInfo**) { return E_NOTIMPL; }

HRESULT UWebLogonContainer::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  // Once the back pointer is cleared, page scripts and browser events that still arrive find no
  // names here and get a failure from Invoke, instead of reaching a parser that is gone.
  if (!m_parser) return DISP_E_UNKNOWNNAME;
  CComPtr<IUnknown> keep(m_parser->GetUnknown());
  return m_parser->GetIDsOfNames(riid, names, count, ids);
}

HRESULT UWebLogonContainer::Invoke(DISPID dispid, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO*, UINT*) {
  if (!m_parser) return E_FAIL;
  // A call from the page or the browser can end the logon, and the owner may then drop its last
  // reference while Invoke is still on the stack.
  CComPtr<IUnknown> keep(m_parser->GetUnknown());
  return m_parser->Invoke(dispid, riid, flags, params, result);
}

HRESULT UWebLogonContainer::GetDispID(BSTR name, DWORD, DISPID* id) {
  // Wraps the single name as a list of one, so both dispatch interfaces resolve names through the
  // same parser table.
  LPOLESTR names[] = {name};
  return GetIDsOfNames(IID_NULL, names, 1, 0, id);
}

HRESULT UWebLogonContainer::InvokeEx(DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* exception, IServiceProvider*) {
  return Invoke(id, IID_NULL, lcid, flags, params, result, exception, nullptr);
}

HRESULT UWebLogonContainer::GetMemberProperties(DISPID id, DWORD fetch, DWORD* properties) {
  if (!properties) return E_POINTER;
  *properties = m_parser && m_parser->IsMethod(id) ? (fdexPropCanGet | fdexPropCanCall) & fetch : 0;
  return S_OK;
}

HRESULT UWebLogonContainer::TranslateAccelerator(MSG* message, const GUID*, DWORD) {
  // S_OK: handled here, the page never sees the key.
  if (message && UWebBrowserParser::IsBlockedKey(message->message, message->wParam, q9web::KeyControlDown()))
    return S_OK;
  // The Enter key goes to the page, and its keypress is fired once more for
  // the logon pages that submit from onkeypress.
  if (message && message->message == 0x0100 /* WM_KEYDOWN */ && (message->wParam & 0xFF) == 0x0D /* VK_RETURN */ &&
      m_parser)
    m_parser->EnforceOnkeypressEvent();
  return S_FALSE;
}

// ---- the parser ---------------------------------------------------------------------

UWebBrowserParser::UWebBrowserParser() {
  // The container is both the sink of the browser's events and the page's window.external, so one
  // table maps the names of both to their dispatch ids.
  static const struct {
    const char16_t* name;
    DISPID id;
  } kNames[] = {
      {u"BeforeNavigate2", 250}, {u"NewWindow2", 251}, {u"NavigateComplete2", 252}, {u"DocumentComplete", 259},
      {u"NavigateError", 271}, {u"TitleChange", 113}, {u"OnAmbientDLControl", -5512},
      {u"WebLogonUserName", 521}, {u"WebLogonPassword", 522}, {u"WebLogonSecondPassword", 523},
      {u"WebLogonAutoLogon", 524}, {u"WebLogonSavePasswordChecked", 525}, {u"WebLogonSavePasswordAvailable", 526},
      {u"WebLogonLogonDenied", 527}, {u"WebLogonOnAuthFailure", 528}, {u"WebLogonDomainPassword", 529},
      {u"WebLogonNotifyUser", 530}, {u"WebLogonResetSession", 531}, {u"WebLogonSoftTokenSupport", 532},
      {u"WebLogonSoftTokenState", 533}, {u"WebLogonSoftTokenPIN", 534}, {u"WebLogonSoftTokenPasscode", 535},
      {u"WebLogonSoftTokenError", 536}, {u"exitFromHost", 537},
  };
  for (const auto& n : kNames) m_scriptNames.emplace(n.name, n.id);
}

UWebBrowserParser::~UWebBrowserParser() = default;

HRESULT UWebBrowserParser::FinalConstruct() {
  q9com::Object<UWebLogonContainer>* c = nullptr;
  HRESULT hr = q9com::Object<UWebLogonContainer>::CreateInstance(&c);
  if (FAILED(hr)) return hr;
  m_container = c;
  // The parser owns the container, and the container points back without a reference. A counted
  // pointer here would form a cycle that keeps both alive for good.
  m_container->m_parser = this;
  return S_OK;
}

void UWebBrowserParser::FinalRelease() {
  // The slot may still name this parser if it is released without a Stop; its timer would then
  // fire into freed memory.
  if (g_timerSlot.parser == this) {
    KillTimer(nullptr, g_timerSlot.timer);
    g_timerSlot = {};
  }
  if (m_container) {
    // Cleared before the container stops, so that events raised while the browser shuts down no
    // longer reach an object in its final release.
    m_container->m_parser = nullptr;
    m_container->Stop();
  }
  ReleaseHostWindow();
  SecureSysFreeString(m_bstrPassword.m_str);
  WipeString(m_strTokenPin);
}

void* UWebBrowserParser::GetInterface(REFIID riid) {
  if (riid == IID_IUWebBrowserParser) return static_cast<IUWebBrowserParser*>(this);
  return UHTTPParserImpl<IUWebBrowserParser>::GetInterface(riid);
}

CComPtr<IWebBrowser2> UWebBrowserParser::Browser() const {
  CComPtr<IWebBrowser2> browser;
  if (m_container) m_container->GetWebBrowser(&browser);
  return browser;
}

HRESULT UWebBrowserParser::OnData(UBindStatusCallback*, const char*, DWORD) { return S_OK; }
HRESULT UWebBrowserParser::OnProgress(UBindStatusCallback*, ULONG, ULONG, ULONG, LPCWSTR) { return S_OK; }

HRESULT UWebBrowserParser::GetHttpStatus(LONG* status) {
  // Always answers 200, whatever the server sent. Page failures reach the owner as a status
  // through Report instead.
  if (status) *status = 200;
  return S_OK;
}

// Has to run before Init, which looks at the host window stored here to decide whether the parser
// makes its own. Strings are copied by their stored length, so embedded null characters survive.
// An absent value clears the one held before.
HRESULT UWebBrowserParser::SetCredentials(BSTR user, BSTR password, BSTR optionalField, DWORD flags,
                                          BOOL savePassword, HWND hostWindow, BYTE subclass) {
  m_bstrUserName = user ? CComBSTR(user, SysStringLen(user)) : CComBSTR();
  SecureSysFreeString(m_bstrPassword.m_str);
  if (password) m_bstrPassword.Attach(SysAllocStringLen(password, SysStringLen(password)));
  m_bstrOptionalField = optionalField ? CComBSTR(optionalField, SysStringLen(optionalField)) : CComBSTR();
  if ((user && !m_bstrUserName) || (password && !m_bstrPassword) || (optionalField && !m_bstrOptionalField))
    throw UException(E_OUTOFMEMORY, "UWebBrowserParser::SetCredentials: out of memory");
  // Only Init may set kOwnWindow. ReleaseHostWindow destroys the host window when the bit is set,
  // so a bit taken over from the caller would destroy the caller's window.
  m_dwFlags = flags & ~kOwnWindow;
  m_bSavePassword = savePassword;
  m_hHostWnd = hostWindow;
  m_bSubclass = subclass;
  return S_OK;
}

// Hands out new copies that the caller must free, and nulls for values not held. The password
// leaves in the same protected form in which it is stored. Each out pointer may be null.
HRESULT UWebBrowserParser::GetCredentials(BSTR* user, BSTR* password, BSTR* optionalField, DWORD* flags,
                                          BOOL* savePassword) {
  if (user) *user = m_bstrUserName ? SysAllocStringLen(m_bstrUserName, m_bstrUserName.Length()) : nullptr;
  if (password) *password = m_bstrPassword ? SysAllocStringLen(m_bstrPassword, m_bstrPassword.Length()) : nullptr;
  if (optionalField)
    *optionalField = m_bstrOptionalField ? SysAllocStringLen(m_bstrOptionalField, m_bstrOptionalField.Length()) : nullptr;
  if (flags) *flags = m_dwFlags;
  if (savePassword) *savePassword = m_bSavePassword;
  return S_OK;
}

HRESULT UWebBrowserParser::SetOwnerWindow(HWND owner) {
  m_hOwnerWnd = owner;
  return S_OK;
}

HRESULT UWebBrowserParser::SetObjectRects(const RECT* position, const RECT* clip) {
  // Kept even before Init, where the position decides the place and size of a window the parser
  // makes for itself.
  if (position) m_rcPos = *position;
  if (clip) m_rcClip = *clip;
  // In its own window the browser fills the window; in the caller's it goes where it is told.
  if (m_container && !(m_dwFlags & kOwnWindow)) {
    m_container->m_rcPos = m_rcPos;
    m_container->m_rcClip = m_rcClip;
    if (m_container->m_spInPlaceObject) m_container->m_spInPlaceObject->SetObjectRects(&m_rcPos, &m_rcClip);
  }
  return S_OK;
}

namespace {

// Icon 202 of the library, the logon window's big icon: a padlock, drawn at
// the system's icon size.
constexpr int IDI_LOGON_WINDOW = 202;

wxIcon LogonWindowIcon() {  // IDI_LOGON_WINDOW
  int size = wxSystemSettings::GetMetric(wxSYS_ICON_X);
  if (size <= 0) size = 32;
  wxImage image(size, size);
  image.InitAlpha();
  std::fill(image.GetAlpha(), image.GetAlpha() + size * size, 0);
  {
    // The context writes its drawing back into the image when it is destroyed. The enclosing block
    // ends its life before the image is turned into a bitmap; without it the icon could come out
    // empty.
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(image));
    if (gc) {
      // The picture is laid out on a 32 by 32 grid and scaled. At a system size of 48 the factor
      // is 1.5, so the body starts at 7.5, 21 and measures 33 by 24.
      const double u = size / 32.0;
      // The shackle, then the body over its ends, then the keyhole.
      gc->SetPen(wxPen(wxColour(96, 108, 122), std::max(1, static_cast<int>(3.5 * u))));
      gc->SetBrush(*wxTRANSPARENT_BRUSH);
      wxGraphicsPath shackle = gc->CreatePath();
      shackle.MoveToPoint(9.5 * u, 15 * u);
      shackle.AddLineToPoint(9.5 * u, 10.5 * u);
      shackle.AddArc(16 * u, 10.5 * u, 6.5 * u, M_PI, 2 * M_PI, true);
      shackle.AddLineToPoint(22.5 * u, 15 * u);
      gc->StrokePath(shackle);
      gc->SetPen(wxPen(wxColour(150, 98, 10), std::max(1, static_cast<int>(u))));
      gc->SetBrush(gc->CreateLinearGradientBrush(0, 14 * u, 0, 30 * u, wxColour(252, 206, 88), wxColour(218, 152, 28)));
      gc->DrawRoundedRectangle(5 * u, 14 * u, 22 * u, 16 * u, 3 * u);
      gc->SetPen(*wxTRANSPARENT_PEN);
      gc->SetBrush(wxBrush(wxColour(70, 48, 8)));
      gc->DrawEllipse(13.5 * u, 17.5 * u, 5 * u, 5 * u);
      gc->DrawRectangle(15 * u, 21 * u, 2 * u, 5 * u);
    }
  }
  wxIcon icon;
  icon.CopyFromBitmap(wxBitmap(image));
  return icon;
}

}  // namespace

HRESULT UWebBrowserParser::Init(IUnknown* callback, IUnknown* site) {
  // Without a display there is no browser and no window to make.
  if (!q9web::DisplayAvailable()) return E_FAIL;
  // A host window that is bound to a real window is used as it is. Otherwise the parser makes a
  // frame and a message window that stands for it as a handle, so the code after this treats both
  // cases alike.
  if (!q9web::IsBoundWindow(m_hHostWnd)) {
    if (m_rcPos.left == 0 && m_rcPos.right == 0) m_rcPos = RECT{10, 10, 640, 480};
    // Left and top place the window, right and bottom are its size.
    m_pFrame = new wxFrame(nullptr, wxID_ANY, wxString(), wxPoint(m_rcPos.left, m_rcPos.top),
                           wxSize(m_rcPos.right, m_rcPos.bottom));
    m_pFrame->SetIcon(LogonWindowIcon());
    m_hHostWnd = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
    q9web::BindWindow(m_hHostWnd, m_pFrame);
    // The window may outlive the parser (wx destroys it later): its handlers ask first.
    m_pAlive = std::make_shared<UWebBrowserParser*>(this);
    std::shared_ptr<UWebBrowserParser*> alive = m_pAlive;
    wxFrame* frame = m_pFrame;
    m_pFrame->Bind(wxEVT_CLOSE_WINDOW, [alive](wxCloseEvent& e) {
      // The user closed the logon: the window stays until Stop, hidden.
      if (e.CanVeto()) e.Veto();
      if (UWebBrowserParser* self = *alive) {
        // The close is reported to the owner, who may release the parser in answer.
        CComPtr<IUnknown> keep(self->GetUnknown());
        self->OnWindowClose();
      }
    });
    m_pFrame->Bind(wxEVT_DESTROY, [alive, frame](wxWindowDestroyEvent& e) {
      // Destroy events of child windows travel up to the frame too, so the sender is compared.
      // Clearing m_pFrame keeps ReleaseHostWindow from destroying a frame that wx has already
      // taken down.
      if (UWebBrowserParser* self = *alive; self && e.GetEventObject() == frame) self->m_pFrame = nullptr;
      e.Skip();
    });
    m_dwFlags |= kOwnWindow;
  }
  // Gets the parser as its user data, which is how TimerWindowProc finds it. The attention timer
  // needs this window, so before Init RestartAttentionTimer does nothing.
  m_hTimerWnd = CreateMessageWindow(TimerWindowProc, this);
  m_container->SetParentWindow(m_hHostWnd);
  if (m_dwFlags & kOwnWindow) {
    m_container->m_rcPos = RECT{};
    m_container->m_rcClip = RECT{};
  } else {
    m_container->m_rcPos = m_rcPos;
    m_container->m_rcClip = m_rcClip;
  }
  return UHTTPParserImpl<IUWebBrowserParser>::Init(callback, site);
}

// Runs from both Stop and FinalRelease. What it releases is reset as it goes, so the second run
// finds nothing left. A window given by the caller is left alone; only the timer window is
// destroyed in both cases.
void UWebBrowserParser::ReleaseHostWindow() {
  if (m_hTimerWnd) {
    DestroyWindow(m_hTimerWnd);
    m_hTimerWnd = nullptr;
  }
  // The frame is destroyed later by wx, and its handlers can still run until then. Emptying the
  // shared pointer first makes them skip the parser.
  if (m_pAlive) *m_pAlive = nullptr;
  if (m_dwFlags & kOwnWindow) {
    if (m_pFrame) {
      q9web::BindWindow(m_hHostWnd, nullptr);
      m_pFrame->Destroy();
      m_pFrame = nullptr;
    }
    if (m_hHostWnd) DestroyWindow(m_hHostWnd);
    m_hHostWnd = nullptr;
    m_dwFlags &= ~kOwnWindow;
  }
}

HRESULT UWebBrowserParser::Load(LPCWSTR url, VARIANT* context, BOOL relative, DWORD bindFlags, DWORD verb,
                                const void* postData, DWORD postSize, LPCWSTR extraHeaders) {
  return Load(url, context, relative, bindFlags, verb, postData, postSize, extraHeaders, 0);
}

// Creates the browser afresh, then navigates with the session's cookies, the given headers and the
// posted body. The relative, bind flag and verb arguments are ignored. Exceptions do not leave
// this method; they come back as a failed HRESULT.
HRESULT UWebBrowserParser::Load(LPCWSTR url, VARIANT* context, BOOL, DWORD, DWORD, const void* postData,
                                DWORD postSize, LPCWSTR headers, DWORD timeoutMs) {
  HRESULT hr = S_OK;
  try {
    SetContext(context);
    m_dwOutcome = 0;
    // Marks the logon as running. BeforeNavigate2 cancels the navigations of a web logon without
    // this flag, so it has to be set before the browser starts.
    if (m_dwFlags & kWebLogon) m_dwFlags |= kLogonActive;
    m_container->Stop();
    m_container->SetParentWindow(m_hHostWnd);
    hr = m_container->CreateUserInterface(nullptr);
    if (FAILED(hr)) throw UException(hr, "Failed to create browser 0x%x", static_cast<unsigned>(hr));
    CComPtr<IWebBrowser2> browser = Browser();
    if (!browser) throw UException(E_FAIL, "Failed to create browser 0x%x", static_cast<unsigned>(E_FAIL));
    if (m_certChooser) q9web::SetClientCertificateChooser(browser, m_certChooser);
    CComVariant flags(LONG{10});  // navNoHistory | navNoWriteToCache
    CComVariant frame, head, post;
    if (headers) head = CComVariant(CComBSTR(headers));
    if (postData && postSize) {
      SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, postSize);
      if (!array) throw UException(E_OUTOFMEMORY, "Failed to create safe array vector 0x%x", static_cast<unsigned>(E_OUTOFMEMORY));
      void* bytes = nullptr;
      hr = SafeArrayAccessData(array, &bytes);
      if (FAILED(hr)) {
        // Until the variant below takes the array over, nothing else frees it, so this failure
        // path must do it by hand.
        SafeArrayDestroy(array);
        throw UException(hr, "Failed to access safe array data 0x%x", static_cast<unsigned>(hr));
      }
      std::memcpy(bytes, postData, postSize);
      SafeArrayUnaccessData(array);
      // From here on the variant owns the array and frees it on the way out, also when something
      // throws.
      post.vt = VT_ARRAY | VT_UI1;
      post.parray = array;
    }
    m_bstrStartUrl = url ? CComBSTR(url) : CComBSTR();
    CComVariant start;
    if (url) start = CComVariant(CComBSTR(url));
    // Decided from the address itself: for a logout page, DocumentComplete, NavigateError and
    // OnTimeout report the end of the close and skip the logon handling.
    m_bLogoutLoad = url && q9::WebBrowserHelpers::CheckURL(&start) == q9::WebBrowserHelpers::URL_LOGOUT;
    browser->put_Visible(VARIANT_TRUE);
    // A null address is valid: NewWindow2 loads its child that way to get an empty browser, which
    // is then handed to the browser that asked for the window.
    if (url) {
      // What the session's store holds for the address goes with the navigation.
      PushCookies(Narrow(url));
      CComBSTR target(url);
      hr = browser->Navigate(target, &flags, &frame, &post, &head);
    }
    // The posted body carried the password: it does not outlive the request.
    if (post.vt == (VT_ARRAY | VT_UI1) && post.parray) {
      void* bytes = nullptr;
      if (SUCCEEDED(SafeArrayAccessData(post.parray, &bytes))) {
        WipeBuffer(bytes, postSize);
        SafeArrayUnaccessData(post.parray);
      }
    }
    // Leaves m_nTimeoutTimer at 0 when another parser has the slot; the load then goes on without
    // a limit.
    if (timeoutMs) m_nTimeoutTimer = StartTimer(timeoutMs, this);
  } catch (const UException& e) {
    Q9LOG_CAUGHT("UWebBrowserParser::Load", "UWebBrowserParser::Load - EXCEPTION");
    // A step that failed with its own result keeps it. If hr was still a success when the
    // exception came, the exception's code is used, or E_FAIL when that code is 0.
    if (SUCCEEDED(hr)) hr = e.m_iCode ? static_cast<HRESULT>(e.m_iCode) : E_FAIL;
  } catch (...) {
    Q9LOG_CAUGHT("UWebBrowserParser::Load", "UWebBrowserParser::Load - EXCEPTION");
    if (SUCCEEDED(hr)) hr = E_FAIL;
  }
  return hr;
}

void UWebBrowserParser::OnTimeout(UINT_PTR) {
  m_nTimeoutTimer = 0;
  if (m_bLogoutLoad) {
    // A logout page that has not loaded in time ends the close.
    m_bLogoutLoad = false;
    Q9LOG_WARN("UWebBrowserParser::OnTimeout", "Request timed out. aborting...");
    if (CComPtr<IWebBrowser2> browser = Browser()) browser->Stop();
    Report(INET_E_CONNECTION_TIMEOUT);
    return;
  }
  CComPtr<IWebBrowser2> browser = Browser();
  if (!browser) return;
  READYSTATE state = READYSTATE_UNINITIALIZED;
  if (FAILED(browser->get_ReadyState(&state))) {
    Q9LOG_WARN("UWebBrowserParser::OnTimeout", "Failed to retreive ReadyState from browser");
    return;
  }
  // Past the loading state there is nothing to abort, so a tick that comes after the page has
  // arrived ends here without a report.
  if (state != READYSTATE_LOADING) return;
  Q9LOG_WARN("UWebBrowserParser::OnTimeout", "Request timed out. aborting...");
  HRESULT hr = browser->Stop();
  if (FAILED(hr)) Q9LOG_WARNF("UWebBrowserParser::OnTimeout", "WebBrowser failed to stop: %1", SGetErrorText(static_cast<DWORD>(hr)));
  // Sent through NavigateError so that a time-out ends the logon like any other failure. The value
  // 0x800C000B lies above 0x800C0002, so NavigateErrorStatus passes it to the owner unchanged.
  CComVariant status(static_cast<LONG>(INET_E_CONNECTION_TIMEOUT));
  NavigateError(nullptr, nullptr, nullptr, &status, nullptr);
}

void UWebBrowserParser::KillTimeoutTimer() {
  if (m_nTimeoutTimer) KillTimer(nullptr, m_nTimeoutTimer);
  // The slot is shared in the process, so it is emptied only if it belongs to this parser.
  if (g_timerSlot.parser == this) g_timerSlot = {};
  m_nTimeoutTimer = 0;
}

void UWebBrowserParser::RestartAttentionTimer() {
  if (!m_hTimerWnd) return;
  // Each navigation that goes ahead starts the wait over, so the owner is alerted only after
  // 180000 ms, three minutes, without a new one.
  KillTimer(m_hTimerWnd, kAttentionTimer);
  SetTimer(m_hTimerWnd, kAttentionTimer, kAttentionMs, nullptr);
}

void UWebBrowserParser::OnAttentionTimer() {
  // NotifyUser posts only if the owner presents the logon itself; in other cases the tick passes
  // silently. The timer is killed either way, so one wait gives at most one notice.
  if (m_dwFlags & kLogonActive) NotifyUser(FALSE);
  KillTimer(m_hTimerWnd, kAttentionTimer);
}

void UWebBrowserParser::OnWindowClose() {
  // NavigateErrorStatus lets this code through as it is, so the owner can tell a user's close from
  // a network failure.
  CComVariant status(static_cast<LONG>(kCancelled));
  NavigateError(nullptr, nullptr, nullptr, &status, nullptr);
  // Checked after the report, because the owner may have stopped the parser in the callback and
  // the frame pointer is then null.
  if (m_pFrame) m_pFrame->Hide();
}

void UWebBrowserParser::Report(HRESULT status) {
  CComPtr<UParserCallback> callback;
  // An owner that does not offer UParserCallback is skipped without an error. The queried pointer
  // holds a reference, so the callback object outlives the call even if the owner detaches during
  // it.
  if (m_pCallback && SUCCEEDED(m_pCallback->QueryInterface(IID_UParserCallback, reinterpret_cast<void**>(&callback))) &&
      callback)
    callback->OnDocumentComplete(GetUnknown(), &m_context, status);
}

// ---- cookies: one store for the browser and the session's requests -------------------

void UWebBrowserParser::PullCookies(const CString& url, CString* text) {
  std::vector<q9web::WebCookie> cookies;
  if (FAILED(q9web::GetCookies(url.GetString(), &cookies))) return;
  // The read runs the loop, where this logon may end and a new one start (a
  // retry after an access denial). A stopped parser's page holds the old
  // logon's session cookie: written into the store now, it would replace the
  // new logon's, and the new logon's first page would go out with it.
  if (m_bStopped) return;
  CString all;
  for (const auto& c : cookies) {
    // Rebuilds the text of a cookie as a server would set it. The value abc with no path and the
    // secure mark becomes "abc; path=/; secure".
    CString data = SFormat("%s; path=%s", c.value.c_str(), c.path.empty() ? "/" : c.path.c_str());
    if (c.secure) data += "; secure";
    if (c.httpOnly) data += "; HttpOnly";
    // WinINet takes a cookie marked HttpOnly from a program only when this flag is given as well.
    InternetSetCookieExA(url.GetString(), c.name.c_str(), data.GetString(), c.httpOnly ? INTERNET_COOKIE_HTTPONLY : 0, 0);
    if (!all.IsEmpty()) all += "; ";
    all += SFormat("%s=%s", c.name.c_str(), c.value.c_str());
  }
  // The collected pairs have the form of a request's cookie header, such as "a=1; b=2". On the
  // early returns above the caller's text stays untouched.
  if (text) *text = all;
}

void UWebBrowserParser::PushCookies(const CString& url) {
  int scheme = kSchemeUnknown;
  CString host, path;
  std::uint32_t port = 0;
  try {
    if (!ParseURL_WININET(url, scheme, host, path, port, true) || host.IsEmpty()) return;
  } catch (const UException&) {
    return;
  }
  DWORD size = 0;
  std::string buffer;
  // The first call only asks for the size; the buffer then gets one more byte for the terminator.
  // When the store has nothing for the address the size stays 0, the loop is skipped, and the
  // session cookie is removed from the browser below.
  InternetGetCookieExA(url.GetString(), nullptr, nullptr, &size, INTERNET_COOKIE_HTTPONLY, nullptr);
  buffer.assign(size + 1, '\0');
  DWORD have = size + 1;
  bool hasSession = false;
  if (size && InternetGetCookieExA(url.GetString(), nullptr, buffer.data(), &have, INTERNET_COOKIE_HTTPONLY, nullptr)) {
    buffer.resize(std::strlen(buffer.c_str()));
    std::vector<std::string> pairs;
    SplitCookieText(buffer, ";", pairs);
    for (std::string pair : pairs) {
      while (!pair.empty() && pair.front() == ' ') pair.erase(0, 1);
      std::size_t eq = pair.find('=');
      // Splits at the first equals sign, so x=a=b gives the name x and the value a=b. A piece
      // without a name or without the sign is left out.
      if (eq == std::string::npos || eq == 0) continue;
      q9web::WebCookie c;
      c.name = pair.substr(0, eq);
      c.value = pair.substr(eq + 1);
      c.domain = host.GetString();
      // The store returns only names and values, so the host and the secure mark are derived from
      // the address being opened.
      c.secure = scheme == kSchemeHttps;
      if (c.name == "DUROdiredo") hasSession = true;
      q9web::SetCookie(c);
    }
  }
  // A session cookie the store expired does not travel either.
  if (!hasSession) q9web::DeleteCookie(url.GetString(), "DUROdiredo");
}

// Ends the session in both cookie stores. The option is set with a null handle and so is not
// limited to one connection: what the process holds for other sessions is affected too.
void UWebBrowserParser::CleanupCookies() {
  if (!InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0))
    Q9LOG_ERRORF("UWebBrowserParser::CleanupCookies", "InternetSetOption failed: %1", static_cast<unsigned long>(GetLastError()));
  q9web::EndBrowserSession();
}

// ---- navigation ------------------------------------------------------------------------

std::vector<std::u16string> UWebBrowserParser::LogonUrls() {
  return {LogonUrlSet().begin(), LogonUrlSet().end()};
}

// The first address only becomes the base for comparison. Later ones are compared with the last
// address accepted here, not with the page before, so ordinary navigations leave the base where it
// is.
bool UWebBrowserParser::CheckRedirect(const CString& url, const CString& postText) {
  if (m_strLastUrl.IsEmpty()) {
    m_strLastUrl = url;
    AddLogonUrl(url);
    return false;
  }
  if (q9::VRQRedirectDetection::isPotentialRedirect(url, m_strLastUrl, postText)) {
    m_strLastUrl = url;
    AddLogonUrl(url);
    return true;
  }
  return false;
}

HRESULT UWebBrowserParser::BeforeNavigate2(IDispatch*, VARIANT* url, VARIANT*, VARIANT*, VARIANT* postData, VARIANT*,
                                           VARIANT_BOOL* cancel) {
  // Parsers without the web logon flag, such as the children made by NewWindow2, navigate freely.
  // A web logon that has ended has its further navigations cancelled, which keeps the browser from
  // going on after the owner was told the result.
  if (!(m_dwFlags & kWebLogon)) return S_OK;
  if (!(m_dwFlags & kLogonActive)) {
    if (cancel) *cancel = VARIANT_TRUE;
    return S_OK;
  }
  // The host window shows itself unless its owner presents the logon.
  wxWindow* host = m_pFrame ? m_pFrame : q9web::BoundWindow(m_hHostWnd);
  if (host && !host->IsShown() && !(m_dwFlags & kOwnerPresents)) {
    host->Show();
    if (m_dwFlags & kOwnWindow) host->Raise();
  }
  CString target = UrlText(url);
  CString postText;
  if (postData && postData->vt == (VT_BYREF | VT_VARIANT) && postData->pvarVal &&
      postData->pvarVal->vt == (VT_ARRAY | VT_UI1) && postData->pvarVal->parray) {
    SAFEARRAY* a = postData->pvarVal->parray;
    // These starting values describe an empty array, so a failed bounds query leaves the text
    // empty. Bounds of 0 and 99 give 100 bytes.
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(a, 1, &lo);
    SafeArrayGetUBound(a, 1, &hi);
    void* bytes = nullptr;
    if (hi >= lo && SUCCEEDED(SafeArrayAccessData(a, &bytes))) {
      postText = CString(std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(hi - lo + 1)).c_str());
      SafeArrayUnaccessData(a);
    }
  }
  // An address that cannot be parsed ends the handler here; the navigation goes on.
  q9::Uri uri = q9::CreateUri(target);
  // Must be worked out before CheckRedirect, which adds the target to the visited set and would
  // make every redirect look known. Only the hosts are compared; a visited address that cannot be
  // parsed is passed over.
  bool known = false;
  for (const auto& visited : LogonUrlSet()) {
    try {
      if (q9::CreateUri(Narrow(visited.c_str())).m_csHost == uri.m_csHost) known = true;
    } catch (const UException&) {
    }
  }
  CComPtr<UParserCallback> callback;
  if (m_pCallback) m_pCallback->QueryInterface(IID_UParserCallback, reinterpret_cast<void**>(&callback));
  CComBSTR wideUrl(Utf8ToWide(target.GetString()).c_str());
  if (callback) callback->OnBeforeNavigate(wideUrl);
  if (CheckRedirect(target, postText)) {
    CComBSTR cookie;
    HRESULT read = GetCookie(wideUrl, u"DUROdiredo", &cookie, FALSE);
    // A redirect to a known host with the session cookie at hand needs no word to the owner. A new
    // host or a missing cookie is reported, and the owner may answer that the logon has to start
    // again; this navigation is then cancelled.
    if ((!known || FAILED(read)) && callback) {
      Q9LOG_DETAILF("UWebBrowserParser::BeforeNavigate2", "Redirected to %1", LoggableURL(target.GetString()));
      if (callback->OnRedirect(wideUrl) == kRestartRequired) {
        Q9LOG_DETAILF("UWebBrowserParser::BeforeNavigate2", "Cancel navigation to %1. Reset Session.",
                      LoggableURL(target.GetString()));
        if (cancel) *cancel = VARIANT_TRUE;
        return ResetSession();
      }
    }
  }
  VARIANT_BOOL local = VARIANT_FALSE;
  HandleLogonUrl(url, cancel ? cancel : &local);
  // Only a navigation that really goes ahead restarts the wait for attention and turns an offered
  // automatic logon into a used one.
  if (!(cancel ? *cancel : local)) {
    RestartAttentionTimer();
    if (m_bAutoLogonOffered) m_bAutoLogonUsed = TRUE;
  }
  return S_OK;
}

// Called before a navigation and again when a document is complete. A desktop address is the sign
// of success, a logout address ends the session's tracking, and others change nothing.
void UWebBrowserParser::HandleLogonUrl(VARIANT* url, VARIANT_BOOL* cancel) {
  switch (q9::WebBrowserHelpers::CheckURL(url)) {
    case q9::WebBrowserHelpers::URL_LOGOUT:
      if (!(m_dwFlags & kOwnerPresents)) m_dwFlags &= ~kLogonActive;
      // From here on HasSessionChanged takes no first session value as its base.
      m_bTrackSession = FALSE;
      break;
    case q9::WebBrowserHelpers::URL_DESKTOP: {
      // Comes before the flag is cleared, because NotifyUser posts nothing once the logon is
      // inactive.
      NotifyUser(TRUE);
      // With the flag gone, later navigations are cancelled and DocumentComplete returns before it
      // gets here, so success is not reported a second time.
      m_dwFlags &= ~kLogonActive;
      m_bRedirected = 0;
      m_dwOutcome = 0;
      DetachWindow(FALSE);
      m_bstrCurrentUrl = url->bstrVal;
      // The cookies the pages set are the session's from here on.
      CString text;
      PullCookies(UrlText(url), &text);
      if (m_pDownload) m_pDownload->SetResponseCookies(text.GetString());
      // The desktop page itself is not wanted here; reaching its address is enough. The cookies
      // are collected before the report, so the owner finds them in place when it is told.
      if (cancel) *cancel = VARIANT_TRUE;
      Report(S_OK);
      break;
    }
    default:
      break;
  }
}

HRESULT UWebBrowserParser::NavigateComplete2(IDispatch*, VARIANT* url) {
  if (ShortUrl(url)) PullCookies(UrlText(url), nullptr);
  if (HasSessionChanged(url)) ResetSession();
  return S_OK;
}

bool UWebBrowserParser::HasSessionChanged(VARIANT* url) {
  if (!ShortUrl(url)) return false;
  CComBSTR cookie;
  if (FAILED(GetCookie(m_bstrStartUrl ? static_cast<const char16_t*>(m_bstrStartUrl) : u"", u"DUROdiredo", &cookie,
                       FALSE)))
    return false;
  // Compares only what follows the first 24 characters: of a 40-character cookie the last 16
  // count, and one of 24 or fewer has an empty tail.
  CComBSTR tail(cookie.Length() > 24 ? static_cast<const char16_t*>(cookie) + 24 : u"");
  // The first tail that is not empty becomes the base, and in that same call it equals itself, so
  // no change is seen. While there is no base the answer is false.
  if (!m_bstrSessionTail.Length() && m_bTrackSession) m_bstrSessionTail = tail;
  return m_bstrSessionTail.Length() && std::u16string(m_bstrSessionTail) != std::u16string(tail ? static_cast<const char16_t*>(tail) : u"");
}

HRESULT UWebBrowserParser::DocumentComplete(IDispatch* browser, VARIANT* url) {
  if (ShortUrl(url)) {
    m_bstrCurrentUrl = url->bstrVal;
    Q9LOG_DETAILF("UWebBrowserParser::DocumentComplete", "URL: %1", LoggableURL(UrlText(url).GetString()));
  }
  // Named with its class so that the container's general handling runs; its result decides below
  // whether the cookies are collected.
  HRESULT base = m_container->CBrowserContainer::DocumentComplete(browser, url);
  if (m_bLogoutLoad) {
    // The logout page loaded: the close is done.
    m_bLogoutLoad = false;
    KillTimeoutTimer();
    Report(S_OK);
    return S_OK;
  }
  if (!(m_dwFlags & kWebLogon) || !(m_dwFlags & kLogonActive)) return S_OK;
  if (m_dwFlags & kOwnerPresents) {
    if (!PostMessage(m_hOwnerWnd, kPageLoadedMessage, 0, 0)) {
      DWORD error = GetLastError();
      if (error) {
        Q9LOG_WARNF("UWebBrowserParser::DocumentComplete", "Failed to post message, error %1", static_cast<unsigned long>(error));
        // The owner did not get the page-loaded message, so the attention timer is started as
        // another way to reach it.
        RestartAttentionTimer();
      }
    }
  }
  // The page's cookies, as the browser's store holds them for its address.
  if (SUCCEEDED(base) && ShortUrl(url)) {
    CString text;
    PullCookies(UrlText(url), &text);
    if (m_pDownload) m_pDownload->SetResponseCookies(text.GetString());
  }
  if (m_nTimeoutTimer) KillTimeoutTimer();
  VARIANT_BOOL local = VARIANT_FALSE;
  // A finished page can no longer be cancelled, so the answer goes into a local value. What counts
  // is the recognition of a desktop or logout page that was not caught before navigating.
  HandleLogonUrl(url, &local);
  return S_OK;
}

// Turns what the browser gives as an error into one status for the owner. A 404 becomes
// kCannotConnect, a 503 becomes kServerUnreachable, and 0x800C000B is returned unchanged. Null or
// a value that is no number gives kUnexpectedNetError. The comparisons are unsigned, since these
// HRESULT values are negative as signed numbers.
HRESULT UWebBrowserParser::NavigateErrorStatus(const VARIANT* status) {
  if (!status) return kUnexpectedNetError;
  CComVariant value;
  if (FAILED(VariantChangeType(&value, const_cast<VARIANT*>(status), 0, VT_I4))) return kUnexpectedNetError;
  auto v = static_cast<std::uint32_t>(value.lVal);
  // The user's own cancellation reaches the owner as it is.
  if (static_cast<HRESULT>(v) == kCancelled) return kCancelled;
  if (v >= static_cast<std::uint32_t>(kInetFirst)) {
    Q9LOG_DETAILF("UWebBrowserParser::NavigateError", "UWebBrowserParser::NavigateError:WinInet error - 0x%1",
                  SFormat("%x", v));
    return static_cast<HRESULT>(v);
  }
  if (v >= 500) {
    Q9LOG_DETAILF("UWebBrowserParser::NavigateError", "UWebBrowserParser::NavigateError:HTTP server error - 0x%1",
                  SFormat("%x", v));
    return kServerUnreachable;
  }
  Q9LOG_DETAIL("UWebBrowserParser::NavigateError", "UWebBrowserParser::NavigateError:Unknown error");
  return kCannotConnect;
}

HRESULT UWebBrowserParser::NavigateError(IDispatch*, VARIANT* url, VARIANT*, VARIANT* status, VARIANT_BOOL*) {
  if (ShortUrl(url)) Q9LOG_DETAILF("UWebBrowserParser::NavigateError", "%1, %2", "URL", LoggableURL(UrlText(url).GetString()));
  if (m_bLogoutLoad) {
    m_bLogoutLoad = false;
    KillTimeoutTimer();
    Report(NavigateErrorStatus(status));
    return S_OK;
  }
  if ((m_dwFlags & kWebLogon) && (m_dwFlags & kLogonActive)) {
    // Cleared before the report. A second failure, such as the window being closed after a
    // time-out, then finds the logon inactive and is not reported, and a load started from the
    // callback keeps the flag it sets.
    m_dwFlags &= ~kLogonActive;
    if (m_pCallback) Report(NavigateErrorStatus(status));
  }
  return S_OK;
}

HRESULT UWebBrowserParser::NewWindow2(IDispatch** created, VARIANT_BOOL* cancel) {
  UWebBrowserParser* child = nullptr;
  HRESULT hr = CreateWebBrowserParser(&child);
  if (FAILED(hr) || !child) {
    Q9LOG_WARNF("UWebBrowserParser::NewWindow2", "Failed to create Web parser object (result: %1)",
                SFormat("0x%x", static_cast<unsigned>(hr)));
    if (cancel) *cancel = VARIANT_TRUE;
    return S_OK;
  }
  CComPtr<IUnknown> hold(child->GetUnknown());
  // Two references are needed: the one in hold passes to m_childParsers, and this one stands for
  // the creation reference. Each way out after this point must therefore lead to the child's Stop.
  child->GetUnknown()->AddRef();  // given up by the child's Stop
  // Shifts all four values by 20. From 10, 10, 640, 480 the child's frame opens at 30, 30 with a
  // size of 660 by 500, because right and bottom serve as its size.
  RECT r{m_rcPos.left + 20, m_rcPos.top + 20, m_rcPos.right + 20, m_rcPos.bottom + 20};
  child->SetObjectRects(&r, &r);
  hr = child->Init(m_pCallback, m_pSite);
  if (SUCCEEDED(hr)) {
    CComVariant context(LONG{0});
    hr = child->Load(nullptr, &context, FALSE, 0, 0, nullptr, 0, nullptr, 0);
    if (FAILED(hr))
      Q9LOG_WARNF("UWebBrowserParser::NewWindow2", "Failed to load Web parser object (result: %1)",
                  SFormat("0x%x", static_cast<unsigned>(hr)));
  } else {
    Q9LOG_WARNF("UWebBrowserParser::NewWindow2", "Failed to init Web parser object (result: %1)",
                SFormat("0x%x", static_cast<unsigned>(hr)));
  }
  if (FAILED(hr)) {
    if (cancel) *cancel = VARIANT_TRUE;
    // Gives back the extra reference; hold drops the last one on return.
    child->Stop();
    return S_OK;
  }
  // The child has no logon flags, so its BeforeNavigate2 returns before the step that shows a
  // hidden host. It has to be shown here.
  if (child->m_pFrame) child->m_pFrame->Show();
  m_childParsers.push_back(hold);
  CComPtr<IWebBrowser2> browser = child->Browser();
  if (!created) return S_OK;
  *created = nullptr;
  return browser ? browser->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(created)) : E_NOINTERFACE;
}

// Restarts nothing itself: it tells the owner that a restart is required and returns the owner's
// answer, or S_OK when there is nobody to tell.
HRESULT UWebBrowserParser::ResetSession() {
  Q9LOG_DETAIL("UWebBrowserParser::ResetSession", "Session Reset requested");
  CComPtr<UParserCallback> callback;
  if (m_pCallback && SUCCEEDED(m_pCallback->QueryInterface(IID_UParserCallback, reinterpret_cast<void**>(&callback))) &&
      callback)
    return callback->OnDocumentComplete(GetUnknown(), &m_context, kRestartRequired);
  return S_OK;
}

HRESULT UWebBrowserParser::NotifyUser(BOOL done) {
  if ((m_dwFlags & kWebLogon) && (m_dwFlags & kLogonActive) && (m_dwFlags & kOwnerPresents)) {
    Q9LOG_DETAIL("UWebBrowserParser::NotifyUser", "Enter");
    // The owner is being told now, so the pending reminder is dropped. The message carries 1 when
    // the logon has reached its end and 0 when the user's attention is wanted.
    if (m_hTimerWnd) KillTimer(m_hTimerWnd, kAttentionTimer);
    PostMessage(m_hOwnerWnd, kNotifyUserMessage, done ? 1 : 0, 0);
    Q9LOG_DETAIL("UWebBrowserParser::NotifyUser", "End");
  }
  return S_OK;
}

HRESULT UWebBrowserParser::Stop() {
  // The creation reference goes once.
  if (m_bStopped) return S_OK;
  // Set before anything else, so that calls coming back in during the shutdown return at once, and
  // a cookie read still in progress throws its result away.
  m_bStopped = true;
  // Holds the object to the end of the method, since the base class's Stop may give up the last
  // outside reference.
  CComPtr<IUnknown> self(GetUnknown());
  if (m_hTimerWnd) KillTimer(m_hTimerWnd, kAttentionTimer);
  KillTimeoutTimer();
  // Moved out of the member first, so a call that comes back while a child is stopping does not
  // meet a list that is being walked.
  std::vector<CComPtr<IUnknown>> children = std::move(m_childParsers);
  m_childParsers.clear();
  for (auto& c : children) {
    CComPtr<IUWebBrowserParser> child;
    if (SUCCEEDED(c.QueryInterface(&child)) && child) child->Stop();
  }
  children.clear();
  if (m_container) m_container->Stop();
  CleanupCookies();
  ReleaseHostWindow();
  SecureSysFreeString(m_bstrPassword.m_str);
  return UHTTPParserImpl<IUWebBrowserParser>::Stop();
}

HRESULT UWebBrowserParser::DetachWindow(BOOL keep) {
  if (keep) return S_OK;
  // Only hides the frame; it is destroyed in ReleaseHostWindow. A window that belongs to the
  // caller is not touched.
  if ((m_dwFlags & kOwnWindow) && m_pFrame) m_pFrame->Hide();
  return S_OK;
}

HRESULT UWebBrowserParser::TranslateAccelerator(MSG* message) {
  if (!m_container || !m_container->m_spInPlaceActiveObject || !message) return S_FALSE;
  // Keys reach the browser from the display itself; the filter runs there
  // (UWebLogonContainer::TranslateAccelerator): nothing here uses the message.
  return S_FALSE;
}

HRESULT UWebBrowserParser::GetLogonError(BSTR* text) {
  if (!text) return E_POINTER;
  *text = nullptr;
  // The text is handed over and not copied: a second call still returns the denial but with a null
  // text. The next Load clears the outcome.
  if (m_dwOutcome & kDenied) {
    *text = m_bstrLogonError.Detach();
    return static_cast<HRESULT>(0x8009030C);  // SEC_E_LOGON_DENIED
  }
  return S_OK;
}

HRESULT UWebBrowserParser::GetCurrentUrl(BSTR* url) {
  if (!url) return E_POINTER;
  *url = m_bstrCurrentUrl.Length() ? SysAllocStringLen(m_bstrCurrentUrl, m_bstrCurrentUrl.Length()) : nullptr;
  return S_OK;
}

HRESULT UWebBrowserParser::IsLogonActive(VARIANT_BOOL* active) {
  if (!active) return E_INVALIDARG;
  *active = (m_dwFlags & kLogonActive) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// The event bubbles, so a handler on the enclosing form or on the document hears it as well as one
// on the field. Buttons, check boxes and similar inputs are not treated as text fields; with one
// of them focused, the document gets the event.
HRESULT UWebBrowserParser::EnforceOnkeypressEvent() {
  CComPtr<IWebBrowser2> browser = Browser();
  if (!browser) {
    Q9LOG_DETAIL("UWebBrowserParser::EnforceOnkeypressEvent", "Doc2->QueryInterface(Doc4) failed");
    return E_NOINTERFACE;
  }
  // A keypress of key code 13 on the focused text field, else on the document.
  static const char kScript[] =
      "(function(){var a=document.activeElement;"
      "var e=new KeyboardEvent('keypress',{key:'Enter',keyCode:13,charCode:13,which:13,bubbles:true,cancelable:true});"
      "if(a&&(a.isContentEditable||a.tagName==='TEXTAREA'||(a.tagName==='INPUT'&&"
      "!/^(button|checkbox|radio|submit|reset|image|file|hidden|range|color)$/i.test(a.type))))"
      "a.dispatchEvent(e);else document.dispatchEvent(e);})();";
  const HRESULT hr = q9web::PostScript(browser, kScript);
  if (FAILED(hr))
    Q9LOG_DETAILF("UWebBrowserParser::EnforceOnkeypressEvent", "fireEvent failed: %1",
                  SFormat("0x%x", static_cast<unsigned>(hr)));
  return hr;
}

bool UWebBrowserParser::IsBlockedKey(UINT message, WPARAM key, bool control) {
  if (message != 0x0100 /* WM_KEYDOWN */ || !control) return false;
  switch (key & 0xFF) {
    case 0x46: case 0x4C: case 0x4E: case 0x4F: case 0x50: case 0x53:
    // As virtual key codes these are not letters but number pad and function keys. Ctrl+F1 (0x70)
    // and Ctrl+F4 (0x73), for example, are held back too.
    case 0x66: case 0x6C: case 0x6E: case 0x6F: case 0x70: case 0x73:
      return true;
    default:
      return false;
  }
}

// The caller must take a reference before using the object, as NewWindow2 does with its hold
// pointer.
HRESULT CreateWebBrowserParser(UWebBrowserParser** parser) {
  if (!parser) return E_POINTER;
  q9com::Object<UWebBrowserParser>* p = nullptr;
  HRESULT hr = q9com::Object<UWebBrowserParser>::CreateInstance(&p);
  *parser = p;
  return hr;
}

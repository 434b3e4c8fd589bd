/*
 * Drives the portal sign-in window from the browser's events. NavigateToUrl remembers the probe
 * address and loads it past the cache; events then arrive in OnBrowserEvent, and a completed
 * document goes to WebCtrlDocumentComplete, which decides by a detection run or by the page's text
 * whether the portal is gone and reports that through onClosed. Cancel, a close request that can
 * be vetoed and a page closing itself meet in OnCancel, which may ask first and then hides the
 * window. Show is where the owner is disabled and enabled, so the main window's state follows this
 * window's visibility.
 */
#include "CaptivePortalDlg.h"

#include <wx/busyinfo.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/sizer.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

#include "CaptivePortalBrowserCtrl.h"
#include "m_exception.h"
#include "m_log.h"
#include "webview/webview.h"
#include "win/codepage.h"

namespace {

// Template 2141 is 472 by 353 dialog units.
const wxSize kTemplateSize(708, 574);
// Dispatch ids of the DWebBrowserEvents2 interface. They must match what the browser sends, and
// the argument positions used in OnBrowserEvent follow that interface's event signatures.
constexpr DISPID kBeforeNavigate2 = 250, kNewWindow2 = 251, kNavigateComplete2 = 252, kDocumentComplete = 259,
                 kWindowClosing = 263, kNavigateError = 271, kNewWindow3 = 273, kTitleChange = 113;

// An event argument, by reference or not.
const VARIANT* Value(const VARIANT* v) {
  while (v && v->vt == (VT_BYREF | VT_VARIANT)) v = v->pvarVal;
  return v;
}

// The event's argument 'index' counted from the first (the arguments arrive last first).
VARIANT* Arg(DISPPARAMS* params, UINT index) {
  // BeforeNavigate2 has seven arguments, so index 1, the URL, is rgvarg[7 - 1 - 1], that is
  // rgvarg[5]. An index past the end gives null, which Value, Text and SetCancel accept.
  return params && index < params->cArgs ? &params->rgvarg[params->cArgs - 1 - index] : nullptr;
}

// Sets an event's cancel flag, which the browser reads back through the pointer once the handler
// returns. Anything but a by-reference boolean is left alone.
void SetCancel(VARIANT* arg) {
  if (arg && arg->vt == (VT_BYREF | VT_BOOL) && arg->pboolVal) *arg->pboolVal = VARIANT_TRUE;
}

// Null, another type or a null BSTR gives an empty string, so the log lines can use the result
// without a check.
CString Text(const VARIANT* v) {
  v = Value(v);
  return v && v->vt == VT_BSTR && v->bstrVal ? CString(WideToUtf8(v->bstrVal).c_str()) : CString();
}

CString Hex(HRESULT hr) { return SFormat("0x%08X", static_cast<unsigned>(hr)); }

}  // namespace

CCaptivePortalDlg::CCaptivePortalDlg(wxWindow* owner, CaptivePortalHost host)
    : wxDialog(nullptr, IDD_CAPTIVE_PORTAL_DLG, wxEmptyString, wxDefaultPosition, kTemplateSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxMINIMIZE_BOX | wxMAXIMIZE_BOX |
                   wxDIALOG_NO_PARENT),
      m_owner(owner),
      m_host(std::move(host)) {
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  m_browser = new CCaptivePortalBrowserCtrl(this, IDC_CAPTIVE_PORTAL_BROWSER);
  m_cancel = new wxButton(this, IDC_CAPTIVE_PORTAL_CANCEL, "Cancel");
  m_cancel->SetDefault();
  sizer->Add(m_browser, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 1);
  sizer->Add(m_cancel, 0, wxALIGN_RIGHT | wxALL, 6);
  SetSizer(sizer);
  SetMinSize(wxSize(kCaptivePortalMinSize, kCaptivePortalMinSize));
  SetSize(kTemplateSize);
  Layout();

  // The window's initialisation: the owner's icon, the application title,
  // the browser with the site of its own and its settings.
  if (auto* top = dynamic_cast<wxTopLevelWindow*>(owner); top && top->GetIcons().GetIconCount())
    SetIcons(top->GetIcons());
  if (m_host.appTitle) SetTitle(wxString::FromUTF8(m_host.appTitle().GetString()));
  // Without a browser the window still opens with its Cancel button: NavigateToUrl and
  // NavigateBlank return early while Browser() is null.
  if (m_browser->Create([this](DISPID id, DISPPARAMS* params) { OnBrowserEvent(id, params); })) {
    m_browser->OverrideOleClientSite();
    m_browser->Browser()->put_RegisterAsDropTarget(VARIANT_FALSE);
    if (m_host.silent) m_browser->Browser()->put_Silent(m_host.silent() ? VARIANT_TRUE : VARIANT_FALSE);
  }

  m_cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnCancel(); });
  // A close that can be refused is turned into a Cancel request, which keeps the dialog object for
  // later use. Only a forced close, one that cannot be vetoed, destroys it.
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
    if (e.CanVeto()) {
      e.Veto();
      OnCancel();
    } else {
      Destroy();
    }
  });
  Bind(wxEVT_ICONIZE, [this](wxIconizeEvent& e) {
    // Minimised beside a shown main window: both go to the notification area.
    if (e.IsIconized() && IsShown() && m_owner && m_owner->IsShown()) {
      // Withdrawn first: restored from the minimised state it would map again.
      Show(false);
      // This raises another iconize event, which the IsIconized test above filters out.
      // Show(false) has already enabled the main window again by now.
      Iconize(false);
      if (m_host.minimizeMainToTray) m_host.minimizeMainToTray();
    }
  });
  // The hook sees a key before the focused control does, so the parents of the focus window are
  // walked to learn whether the key belongs to the page.
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
    // Tab from the window's own controls goes to the page; within the page it stays the page's.
    wxWindow* focus = wxWindow::FindFocus();
    bool inBrowser = false;
    for (wxWindow* w = focus; w; w = w->GetParent())
      if (w == m_browser) inBrowser = true;
    if (e.GetKeyCode() == WXK_TAB && !inBrowser) {
      m_browser->FocusBrowser();
      return;
    }
    e.Skip();
  });
}

// A window destroyed while it is showing must not leave the main window disabled.
CCaptivePortalDlg::~CCaptivePortalDlg() { SetOwnerEnabled(true); }

IWebBrowser2* CCaptivePortalDlg::Browser() const { return m_browser ? m_browser->Browser() : nullptr; }

void CCaptivePortalDlg::SetOwnerEnabled(bool enabled) {
  if (m_owner && !m_owner->IsBeingDeleted()) m_owner->Enable(enabled);
}

bool CCaptivePortalDlg::Show(bool show) {
  if (show) {
    // A modal sign-in: the main window waits, and this window sits above it.
    SetOwnerEnabled(false);
    // Placed by its owner only while the owner is shown: a hidden one has no place on the screen.
    if (m_owner && m_owner->IsShown()) {
      const wxRect o = m_owner->GetScreenRect();
      // wxRect holds a size while RECT holds the far corner: an owner at (100, 50) of 800 by 600
      // becomes {100, 50, 900, 650}. The answer is a top-left corner, to which this window's own
      // size is added below.
      const POINT at = CaptivePortalPosition(RECT{o.x, o.y, o.x + o.width, o.y + o.height});
      const wxSize size = GetSize();
      const int display = wxDisplay::GetFromWindow(m_owner);
      // An owner that lies on no display falls back to display 0.
      const wxRect a = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
      const RECT placed = KeepInside(RECT{at.x, at.y, at.x + size.x, at.y + size.y},
                                     RECT{a.x, a.y, a.x + a.width, a.y + a.height});
      Move(placed.left, placed.top);
    }
  } else {
    // Done before the window disappears, because a disabled main window could not take over the
    // activation.
    SetOwnerEnabled(true);
  }
  return wxDialog::Show(show);
}

// Restores, shows and raises in that order. Show runs only for a hidden window, so one the user
// has moved is not placed by its owner again.
void CCaptivePortalDlg::ShowInFront() {
  if (IsIconized()) Iconize(false);
  if (!IsShown()) Show(true);
  Raise();
}

// The address is stored before loading because WebCtrlDocumentComplete compares later pages with
// it. The cache is cleared and the flags bypass it as well, since a stored copy of the probe page
// would say nothing about the present network.
void CCaptivePortalDlg::NavigateToUrl(const char* url) {
  if (!url || !*url || !Browser()) return;
  m_strProbeUrl = url;
  DeleteCaptivePortalUrlCacheEntry(m_strProbeUrl);
  CComBSTR address(Utf8ToWide(url).c_str());
  CComVariant flags(LONG{navNoReadFromCache | navNoWriteToCache});
  Browser()->Navigate(address, &flags, nullptr, nullptr, nullptr);
}

void CCaptivePortalDlg::NavigateBlank() {
  if (!Browser()) return;
  CComBSTR blank(u"about:blank");
  Browser()->Navigate(blank, nullptr, nullptr, nullptr, nullptr);
}

void CCaptivePortalDlg::DeleteCaptivePortalUrlCacheEntry(const CString& url) {
  static const char* kWhere = "CCaptivePortalDlg::DeleteCaptivePortalUrlCacheEntry";
  // The private browser's cache holds the portal's pages only: all of it goes.
  const HRESULT hr = q9web::ClearBrowserCache(Browser());
  if (SUCCEEDED(hr))
    Q9LOG_DETAIL(kWhere, "Captive portal detection URL content removed from local browser cache", url);
  else
    Q9LOG_ERROR(kWhere,
                "DeleteUrlCacheEntry filed to delete captive portal detection URL content from local browser cache "
                "(URL, error)",
                url, Hex(hr));
}

void CCaptivePortalDlg::OnBrowserEvent(DISPID id, DISPPARAMS* params) {
  switch (id) {
    case kBeforeNavigate2:
      Q9LOG_DETAIL("CCaptivePortalDlg::WebCtrlBeforeNavigate2", "URL", Text(Arg(params, 1)));
      break;
    case kNewWindow2:
    case kNewWindow3:
      // No pop-up windows.
      SetCancel(Arg(params, 1));
      break;
    case kNavigateComplete2:
      // A completed navigation starts the error count afresh, so the refreshes allowed in
      // WebCtrlNavigateError are counted per run of failures.
      m_errors.Reset();
      Q9LOG_DETAIL("CCaptivePortalDlg::WebCtrlNavigateComplete2", "URL", Text(Arg(params, 1)));
      break;
    case kDocumentComplete:
      WebCtrlDocumentComplete(Arg(params, 1));
      break;
    case kWindowClosing: {
      // The page does not close the window: it asks as Cancel does, once its script has run.
      SetCancel(Arg(params, 1));
      CallAfter([this] { OnCancel(); });
      break;
    }
    case kNavigateError: {
      VARIANT* cancel = Arg(params, 4);
      WebCtrlNavigateError(Arg(params, 1), Arg(params, 3),
                           cancel && cancel->vt == (VT_BYREF | VT_BOOL) ? cancel->pboolVal : nullptr);
      break;
    }
    case kTitleChange:
      OnTitleChange(Arg(params, 0));
      break;
    default:
      break;
  }
}

// Builds the caption from the page's title, the application title and the pattern of the string
// table; a missing pattern is passed on as null. An event without a string leaves the caption as
// it is.
void CCaptivePortalDlg::OnTitleChange(const VARIANT* text) {
  text = Value(text);
  if (!text || text->vt != VT_BSTR || !text->bstrVal) return;
  CString pattern;
  const bool found = m_host.loadString && m_host.loadString(IDS_CAPTIVE_PORTAL_TITLE, &pattern);
  const CString appTitle = m_host.appTitle ? m_host.appTitle() : CString();
  const CString title =
      CaptivePortalTitle(found ? pattern.GetString() : nullptr, WideToUtf8(text->bstrVal).c_str(), appTitle);
  SetTitle(wxString::FromUTF8(title.GetString()));
}

void CCaptivePortalDlg::WebCtrlDocumentComplete(const VARIANT* url) {
  static const char* kWhere = "CCaptivePortalDlg::WebCtrlDocumentComplete";
  // The glue reports the top-level document only: its browser is this window's.
  const VARIANT* u = Value(url);
  if (!Browser() || !u || u->vt != VT_BSTR || !u->bstrVal) {
    Q9LOG_ERROR(kWhere, "Invalid arguments");
    return;
  }
  m_errors.Reset();
  const CString address(WideToUtf8(u->bstrVal).c_str());
  Q9LOG_DETAIL(kWhere, "Document received from URL", address);
  // The check picks the kind of proof from the window's visibility, the page's address and the
  // probe address: the session document's detection, or a comparison of the page's text with the
  // expected probe content.
  switch (CaptivePortalPageCheck(IsShown(), address, m_strProbeUrl)) {
    case PageCheck::Hidden:
      Q9LOG_DETAIL(kWhere,
                   "IsWindowVisible - no need to track captive portal detection URL if captive portal windows is not "
                   "open.");
      return;
    case PageCheck::UnknownScheme:
      Q9LOG_DETAIL(kWhere, "Unknown URL schema (URL)", address);
      return;
    case PageCheck::Detect:
      // Only a result of 0 counts as no portal; with another value the window stays open for the
      // user. The owner is tested because ForgetOwner clears it once the main window is gone, and
      // onClosed is meant for that window.
      if (m_owner && m_host.hasDocument && m_host.hasDocument() && m_host.detectCaptivePortal() == 0) {
        Q9LOG_DETAIL(kWhere, "No captive portal detected. (URL)", address);
        if (m_host.onClosed) m_host.onClosed();
      }
      return;
    case PageCheck::ProbeText:
      break;
  }
  // A UException from the steps below is caught and logged, so a page whose text cannot be read
  // leaves the window open instead of counting as a solved portal.
  try {
    CComPtr<IDispatch> document;
    HRESULT hr = Browser()->get_Document(&document);
    if (FAILED(hr) || !document) throw UException("Failed to get document IDispatch");
    CComPtr<IHTMLDocument2> html;
    if (FAILED(document.QueryInterface(&html)) || !html) throw UException("Failed to query IHTMLDocument2");
    CComPtr<IHTMLElement> body;
    hr = html->get_body(&body);
    if (FAILED(hr) || !body) {
      Q9LOG_ERROR(kWhere, "Call to IHTMLElement::get_body() failed for captive portal detection page. (URL, hr)",
                  address, Hex(hr));
      return;
    }
    CComBSTR text;
    hr = body->get_outerText(&text);
    if (FAILED(hr))
      throw UException("get_outerText() failed for captive portal detection page (hr, URL), 0x%08X, %s",
                       static_cast<unsigned>(hr), address.GetString());
    // An empty page may return a null string, which is compared as empty text.
    const CString pageText(WideToUtf8(text ? static_cast<const char16_t*>(text) : u"").c_str());
    if (!CaptivePortalProbeTextMatches(pageText, m_host.probeContent ? m_host.probeContent() : CString())) {
      Q9LOG_DETAIL(kWhere, "Captive portal content detected. (URL)", address);
      return;
    }
    if (m_owner) {
      Q9LOG_DETAIL(kWhere, "No captive portal detected. (URL)", address);
      DeleteCaptivePortalUrlCacheEntry(m_strProbeUrl);
      if (m_host.onClosed) m_host.onClosed();
    }
  } catch (const UException& e) {
    Q9LOG_CAUGHT(kWhere, e.GetMessage());
  }
}

void CCaptivePortalDlg::WebCtrlNavigateError(const VARIANT* url, const VARIANT* status, VARIANT_BOOL* cancel) {
  static const char* kWhere = "CCaptivePortalDlg::WebCtrlNavigateError";
  // The browser shows its own error page.
  if (cancel) *cancel = VARIANT_FALSE;
  const CString address = Text(url);
  const VARIANT* s = Value(status);
  const CString code = s && s->vt == VT_I4 ? SFormat("%ld", static_cast<long>(s->lVal)) : CString();
  // Read before OnError runs, so the log shows the count as it stood when this error arrived.
  const unsigned left = m_errors.Count();
  switch (m_errors.OnError(address)) {
    case CNavigateErrorCounter::RefreshFirst:
      Q9LOG_ERROR(kWhere, "Run refresh for navigate error", code, address);
      if (Browser()) Browser()->Refresh();
      break;
    case CNavigateErrorCounter::RefreshAgain:
      Q9LOG_ERROR(kWhere, "Run refresh for navigate error", left, code, address);
      if (Browser()) Browser()->Refresh();
      break;
    case CNavigateErrorCounter::GiveUp:
      Q9LOG_ERROR(kWhere, "Navigate error", code, address);
      break;
  }
}

// Asks for the main window's attention unless it already flashes, so repeated idle calls do not
// restart it.
void CCaptivePortalDlg::OnEnterIdle() {
  if (m_owner && !(m_host.ownerFlashing && m_host.ownerFlashing()) && m_host.requestAttention)
    m_host.requestAttention();
}

// The question box runs its own message loop, in which a further close or Cancel can arrive;
// m_bInCancel drops it until this call has finished. The decision itself is made by
// CaptivePortalCancel, which is given the detection and the question as steps.
void CCaptivePortalDlg::OnCancel() {
  static const char* kWhere = "CCaptivePortalDlg::OnCancel";
  // A second request while the question waits is the same request.
  if (m_bInCancel) return;
  m_bInCancel = true;
  CancelSteps steps;
  steps.detect = [this] {
    wxBusyCursor wait;
    // True only for a result of 1. A result of 0, another value or a missing session document does
    // not count as a portal still present.
    return m_host.hasDocument && m_host.hasDocument() && m_host.detectCaptivePortal && m_host.detectCaptivePortal() == 1;
  };
  steps.askCancel = [this] {
    Q9LOG_DETAIL(kWhere, "Prompt for cancelling captive portal window");
    CString pattern;
    if (m_host.loadString) m_host.loadString(IDS_CAPTIVE_PORTAL_CANCEL_QUESTION, &pattern);
    const CString appTitle = m_host.appTitle ? m_host.appTitle() : CString();
    const CString question = SFormat(pattern.GetString(), appTitle.GetString());
    OnEnterIdle();
    return m_host.askYesNo && m_host.askYesNo(question.GetString());
  };
  const bool disconnected = m_host.alwaysDisconnected && m_host.alwaysDisconnected();
  // Cancelled reports that the user gave up, Resolved that the portal is gone, and Closed hides
  // the window without a report. Kept and Ignored change nothing.
  switch (CaptivePortalCancel(IsShown(), m_owner != nullptr, disconnected, steps)) {
    case CancelOutcome::Cancelled:
      if (m_host.onCancelled) m_host.onCancelled();
      CloseWindow();
      break;
    case CancelOutcome::Resolved:
      if (m_host.onClosed) m_host.onClosed();
      CloseWindow();
      break;
    case CancelOutcome::Closed:
      CloseWindow();
      break;
    case CancelOutcome::Kept:
    case CancelOutcome::Ignored:
      break;
  }
  m_bInCancel = false;
}

// The blank page replaces the portal's, so its scripts do not go on running in the hidden browser.
void CCaptivePortalDlg::CloseWindow() {
  NavigateBlank();
  SetOwnerEnabled(true);
  // Hidden, never destroyed: the window serves the next portal.
  Show(false);
}

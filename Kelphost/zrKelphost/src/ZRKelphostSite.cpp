// The control in its host: in-place activation (the control window inside the
// hosting browser's window), the browser container on the UI page, failure
// reports and events, and the container members that the page and the
// component reach through the browser container.
#include <wx/dcclient.h>
#include <wx/window.h>

#include "KelphostBrowser.h"
#include "ZRKelphost.h"
#include "m_log.h"
#include "m_wide.h"
#include "webview/webview.h"
#include "webview/webview_wx.h"

namespace {

// The control window in a hosting browser: it draws its frame and status text
// until the browser container's view, a child over its whole area, covers it.
class KelphostWindow : public wxWindow {
 public:
  KelphostWindow(wxWindow* parent, const RECT& r, CZRKelphost* control)
      : wxWindow(parent, wxID_ANY, wxPoint(r.left, r.top), wxSize(r.right - r.left, r.bottom - r.top)),
        control_(control) {
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, [this](wxPaintEvent&) {
      wxPaintDC dc(this);
      if (control_) control_->OnDraw(dc, wxRect(GetClientSize()));
    });
  }
  // The control is going; the window may stay a little longer in its parent.
  void Forget() { control_ = nullptr; }

 private:
  CZRKelphost* control_;
};

}  // namespace

void CZRKelphost::OnDraw(wxDC& dc, const wxRect& bounds) {
  dc.SetPen(*wxBLACK_PEN);
  dc.SetBrush(*wxWHITE_BRUSH);
  dc.DrawRectangle(bounds);
  // The text's baseline and centre on the middle point.
  const wxString text = wxString::FromUTF8(Narrow(CStringW(m_statusText)).GetString());
  wxCoord width = 0, height = 0, descent = 0;
  dc.GetTextExtent(text, &width, &height, &descent);
  dc.SetTextForeground(*wxBLACK);
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  const wxPoint middle(bounds.x + bounds.width / 2, bounds.y + bounds.height / 2);
  dc.DrawText(text, middle.x - width / 2, middle.y - (height - descent));
}

void CZRKelphost::Redraw() {
  if (wxWindow* panel = m_hWnd ? q9web::BoundWindow(m_hWnd) : nullptr) {
    panel->Refresh();
    panel->Update();
  }
}

void CZRKelphost::ForgetControlWindow() {
  if (auto* panel = m_hWnd ? dynamic_cast<KelphostWindow*>(q9web::BoundWindow(m_hWnd)) : nullptr) panel->Forget();
}

HRESULT CZRKelphost::DoVerb(LONG verb, MSG*, IOleClientSite* site, LONG, HWND parent, const RECT* position) {
  if (verb != OLEIVERB_INPLACEACTIVATE) return E_NOTIMPL;
  if (site && !m_clientSite) SetClientSite(site);
  m_hWndParent = parent;
  if (position) m_rcPos = *position;
  if (m_hWnd) return S_OK;
  m_hWnd = CreateMessageWindow(&CZRKelphost::WindowProc, this);
  // In a hosting browser the control window is a child window over the
  // element; the browser container sites its view in it.
  if (wxWindow* host = parent ? q9web::BoundWindow(parent) : nullptr) {
    auto* panel = new KelphostWindow(host, m_rcPos, this);
    q9web::BindWindow(m_hWnd, panel);
    panel->Show();
  }
  OnCreate();
  return S_OK;
}

HRESULT CZRKelphost::GetWindow(HWND* window) {
  if (!window) return E_POINTER;
  *window = m_hWnd;
  return m_hWnd ? S_OK : E_FAIL;
}
HRESULT CZRKelphost::ContextSensitiveHelp(BOOL) { return E_NOTIMPL; }

HRESULT CZRKelphost::InPlaceDeactivate() {
  if (m_browserContainer) m_browserContainer->Stop();
  if (wxWindow* panel = m_hWnd ? q9web::BoundWindow(m_hWnd) : nullptr) panel->Destroy();
  return S_OK;
}
HRESULT CZRKelphost::UIDeactivate() { return S_OK; }

HRESULT CZRKelphost::SetObjectRects(const RECT* position, const RECT*) {
  if (!position) return E_POINTER;
  m_rcPos = *position;
  if (wxWindow* panel = m_hWnd ? q9web::BoundWindow(m_hWnd) : nullptr)
    panel->SetSize(position->left, position->top, position->right - position->left, position->bottom - position->top);
  // The UI page's view covers the whole control window.
  CComPtr<IOleInPlaceObject> place;
  if (m_webBrowser && SUCCEEDED(m_webBrowser.QueryInterface(&place)) && place) {
    RECT inner{0, 0, position->right - position->left, position->bottom - position->top};
    place->SetObjectRects(&inner, &inner);
  }
  return S_OK;
}
HRESULT CZRKelphost::ReactivateAndUndo() { return E_NOTIMPL; }

HRESULT CZRKelphost::StartListenerAndTray() {
  if (State() & BrowserCreated) return S_OK;
  CComPtr<IKelphostClient> client;
  HRESULT hr = CKelphostBrowserContainer::CreateInstance(&client);
  if (FAILED(hr)) return hr;
  m_browserContainer = client;
  hr = client->SetHost(static_cast<IZRKelphost*>(this));
  if (SUCCEEDED(hr)) hr = client->CreateUserInterface(m_uiUrl);
  if (SUCCEEDED(hr)) hr = client->GetWebBrowser(&m_webBrowser);
  if (FAILED(hr)) {
    // The browser counts as created only with its UI page; what a failed
    // start left of it is let go, so a later start begins afresh.
    client->Stop();
    return hr;
  }
  SetStateBits(BrowserCreated, 0);
  if (m_trayIconRequested) InitSystemTrayIcon();
  StartListener();
  return hr;
}

void CZRKelphost::FireOnClose() { m_events.InvokeSinks(DISPID_OnClose, nullptr, 0); }

void CZRKelphost::FireOnError(BSTR message) {
  CComVariant arg(message);
  m_events.InvokeSinks(DISPID_OnError, &arg, 1);
}

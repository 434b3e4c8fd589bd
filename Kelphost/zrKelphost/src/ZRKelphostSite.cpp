// The control in its host: in-place activation (the control window inside the
// hosting browser's window), the browser container on the UI page, failure
// reports and events, and the container members that the page and the
// component reach through the browser container.
#include <wx/window.h>

#include "KelphostBrowser.h"
#include "ZRKelphost.h"
#include "m_log.h"
#include "m_wide.h"
#include "webview/webview.h"
#include "webview/webview_wx.h"

namespace {

}  // namespace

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
    auto* panel = new wxWindow(host, wxID_ANY, wxPoint(m_rcPos.left, m_rcPos.top),
                               wxSize(m_rcPos.right - m_rcPos.left, m_rcPos.bottom - m_rcPos.top));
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
  SetStateBits(BrowserCreated, 0);
  m_browserContainer = client;
  client->SetHost(static_cast<IZRKelphost*>(this));
  hr = client->CreateUserInterface(m_uiUrl);
  client->GetWebBrowser(&m_webBrowser);
  if (FAILED(hr)) return hr;
  if (m_trayIconRequested) InitSystemTrayIcon();
  StartListener();
  return hr;
}

void CZRKelphost::FireOnClose() { m_events.InvokeSinks(DISPID_OnClose, nullptr, 0); }

void CZRKelphost::FireOnError(BSTR message) {
  CComVariant arg(message);
  m_events.InvokeSinks(DISPID_OnError, &arg, 1);
}

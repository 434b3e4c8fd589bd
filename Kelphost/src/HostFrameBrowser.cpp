/*
 * Presents the host's top-level frame as a browser object. Calls about loading, the document and
 * visibility pass to the embedded control and give E_FAIL when there is none, while the resizable
 * state is read from and set on the frame's own GTK window. Tool bar writes are only recorded.
 * CreateHostFrameBrowser ties the frame and the control to a new object, which also answers
 * service queries for the top-level browser.
 */
#include "HostFrameBrowser.h"

#include <gtk/gtk.h>

#include "m_log.h"

namespace q9 {
namespace NAContainer {

void* CHostFrameBrowser::GetInterface(REFIID riid) {
  // COM identity asks for the same IUnknown pointer each time, so it is tied to one base; the
  // casts matter because the two bases can lie at different addresses.
  if (riid == IID_IUnknown || riid == IID_IWebBrowser2) return static_cast<IWebBrowser2*>(this);
  if (riid == IID_IServiceProvider) return static_cast<IServiceProvider*>(this);
  return nullptr;
}

HRESULT CHostFrameBrowser::QueryService(REFGUID service, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // Both service ids lead to this same object, and riid then picks the interface.
  if (service != SID_STopLevelBrowser && service != SID_SWebBrowserApp) return E_NOINTERFACE;
  return static_cast<IWebBrowser2*>(this)->QueryInterface(riid, object);
}

HRESULT CHostFrameBrowser::Navigate(BSTR url, VARIANT* flags, VARIANT* targetFrame, VARIANT* postData,
                                    VARIANT* headers) {
  return m_embedded ? m_embedded->Navigate(url, flags, targetFrame, postData, headers) : E_FAIL;
}
HRESULT CHostFrameBrowser::Stop() { return m_embedded ? m_embedded->Stop() : E_FAIL; }
HRESULT CHostFrameBrowser::get_ReadyState(READYSTATE* state) {
  return m_embedded ? m_embedded->get_ReadyState(state) : E_FAIL;
}
HRESULT CHostFrameBrowser::get_LocationURL(BSTR* url) { return m_embedded ? m_embedded->get_LocationURL(url) : E_FAIL; }
HRESULT CHostFrameBrowser::get_Document(IDispatch** document) {
  return m_embedded ? m_embedded->get_Document(document) : E_FAIL;
}
HRESULT CHostFrameBrowser::get_Visible(VARIANT_BOOL* visible) {
  return m_embedded ? m_embedded->get_Visible(visible) : E_FAIL;
}
HRESULT CHostFrameBrowser::put_Visible(VARIANT_BOOL visible) {
  return m_embedded ? m_embedded->put_Visible(visible) : E_FAIL;
}
HRESULT CHostFrameBrowser::put_RegisterAsDropTarget(VARIANT_BOOL on) {
  return m_embedded ? m_embedded->put_RegisterAsDropTarget(on) : E_FAIL;
}
HRESULT CHostFrameBrowser::Refresh() { return m_embedded ? m_embedded->Refresh() : E_FAIL; }
HRESULT CHostFrameBrowser::put_Silent(VARIANT_BOOL silent) {
  return m_embedded ? m_embedded->put_Silent(silent) : E_FAIL;
}

// Reads as 0 whatever put_ToolBar was given.
HRESULT CHostFrameBrowser::get_ToolBar(int* value) {
  if (!value) return E_POINTER;
  *value = 0;
  return S_OK;
}

HRESULT CHostFrameBrowser::put_ToolBar(int value) {
  m_toolBarWrites.push_back(value);
  Q9LOG_DETAILF("CHostFrameBrowser::put_ToolBar", "toolbar %1 recorded; the frame has none", value);
  return S_OK;
}

HRESULT CHostFrameBrowser::get_Resizable(VARIANT_BOOL* value) {
  if (!value) return E_POINTER;
  GtkWidget* widget = m_frame ? m_frame->GetHandle() : nullptr;
  // The type check guards the cast below and also refuses a frame that has no widget yet.
  if (!widget || !GTK_IS_WINDOW(widget)) return E_FAIL;
  *value = gtk_window_get_resizable(GTK_WINDOW(widget)) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CHostFrameBrowser::put_Resizable(VARIANT_BOOL value) {
  GtkWidget* widget = m_frame ? m_frame->GetHandle() : nullptr;
  if (!widget || !GTK_IS_WINDOW(widget)) return E_FAIL;
  // VARIANT_TRUE is -1, so comparing with VARIANT_FALSE lets a caller's plain 1 count as on too.
  const bool on = value != VARIANT_FALSE;
  // wx keeps the style but does not pass a change of it to GTK, which gives
  // the window manager the size limits (equal while not resizable).
  const long style = m_frame->GetWindowStyleFlag();
  m_frame->SetWindowStyleFlag(on ? style | wxRESIZE_BORDER : style & ~static_cast<long>(wxRESIZE_BORDER));
  gtk_window_set_resizable(GTK_WINDOW(widget), on ? TRUE : FALSE);
  return S_OK;
}

HRESULT CreateHostFrameBrowser(wxTopLevelWindow* frame, IWebBrowser2* embedded, IWebBrowser2** browser) {
  if (!browser) return E_POINTER;
  *browser = nullptr;
  q9com::Object<CHostFrameBrowser>* b = nullptr;
  HRESULT hr = q9com::Object<CHostFrameBrowser>::CreateInstance(&b);
  if (FAILED(hr)) return hr;
  // Both pointers are set before the interface is handed out, so no caller meets a half-prepared
  // object.
  b->m_frame = frame;
  b->m_embedded = embedded;
  return b->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(browser));
}

}  // namespace NAContainer
}  // namespace q9

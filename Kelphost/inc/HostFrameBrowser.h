// The access host's frame as the browser program that a control hosted in its
// page finds through its site's services (the top-level browser, then its
// browser object). Navigation and the rest go to the embedded browser; the
// frame's own members act on the frame: it has no toolbar (the value reads 0,
// what a control writes is recorded), and its resizable state is its resize
// border, which the window manager honours.
#pragma once

#include <wx/toplevel.h>
#include <wx/weakref.h>

#include <vector>

#include "com/object.h"
#include "webview/ole.h"

namespace q9 {
namespace NAContainer {

class CHostFrameBrowser : public q9com::ObjectRoot, public IWebBrowser2, public IServiceProvider {
 public:
  virtual ~CHostFrameBrowser() = default;
  void* GetInterface(REFIID riid);

  // IServiceProvider: the top-level browser and its browser object are this one.
  HRESULT QueryService(REFGUID service, REFIID riid, void** object) override;

  // IWebBrowser2
  HRESULT Navigate(BSTR url, VARIANT* flags, VARIANT* targetFrame, VARIANT* postData, VARIANT* headers) override;
  HRESULT Stop() override;
  HRESULT get_ReadyState(READYSTATE* state) override;
  HRESULT get_LocationURL(BSTR* url) override;
  HRESULT get_Document(IDispatch** document) override;
  HRESULT get_Visible(VARIANT_BOOL* visible) override;
  HRESULT put_Visible(VARIANT_BOOL visible) override;
  HRESULT put_RegisterAsDropTarget(VARIANT_BOOL on) override;
  HRESULT Refresh() override;
  HRESULT put_Silent(VARIANT_BOOL silent) override;
  HRESULT get_ToolBar(int* value) override;
  HRESULT put_ToolBar(int value) override;
  HRESULT get_Resizable(VARIANT_BOOL* value) override;
  HRESULT put_Resizable(VARIANT_BOOL value) override;

  // The toolbar values written, in order.
  const std::vector<int>& ToolBarWrites() const { return m_toolBarWrites; }

  wxWeakRef<wxTopLevelWindow> m_frame;
  CComPtr<IWebBrowser2> m_embedded;

 private:
  std::vector<int> m_toolBarWrites;
};

// The browser program of 'frame' around 'embedded' (may be null), with one
// reference; its object is a CHostFrameBrowser.
HRESULT CreateHostFrameBrowser(wxTopLevelWindow* frame, IWebBrowser2* embedded, IWebBrowser2** browser);

}  // namespace NAContainer
}  // namespace q9

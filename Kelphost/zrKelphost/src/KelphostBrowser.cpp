// The control's browser container and its key filter.
#include "KelphostBrowser.h"

#include "webview/webview.h"

namespace {

// Decides from the key code and the modifier state whether the page's browser gets a key, and
// plugs that decision into the container's accelerator hook.
constexpr UINT kWmChar = 0x0102;

}  // namespace

HRESULT KelphostKeyFilter(const MSG* message, bool altDown, bool controlDown) {
  if (!message) return S_FALSE;
  WPARAM key = message->wParam;
  // In WM_CHAR wParam is a character, and 112 to 122 are "p" to "z", so typed letters must skip
  // this test.
  if (message->message != kWmChar && key >= 112 && key <= 122) return S_OK;  // F1 to F11
  if ((key >= 166 && key <= 185) || (key >= 193 && key <= 218) || (key >= 224 && key <= 254) || altDown) return S_OK;
  if (!controlDown) return S_FALSE;
  // With Ctrl only left, right, Insert, Delete, C, V, X and numpad 4 and 6 pass.
  switch (key) {
    case 37: case 39: case 45: case 46: case 67: case 86: case 88: case 100: case 102:
      return S_FALSE;
    default:
      return S_OK;
  }
}

HRESULT CKelphostBrowserContainer::CreateInstance(IKelphostClient** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  q9com::Object<CKelphostBrowserContainer>* p = nullptr;
  HRESULT hr = q9com::Object<CKelphostBrowserContainer>::CreateInstance(&p);
  if (FAILED(hr)) return hr;
  *out = static_cast<IKelphostClient*>(p);
  (*out)->AddRef();
  return S_OK;
}

HRESULT CKelphostBrowserContainer::TranslateAccelerator(MSG* message, const GUID*, DWORD) {
  return KelphostKeyFilter(message, q9web::KeyAltDown(), q9web::KeyControlDown());
}

// The control's own browser container: the UI page's keys pass a filter that
// keeps the browser's own commands (function keys, browser and media keys,
// Alt combinations, most Ctrl combinations) from the page.
#pragma once

#include "BrowserContainer.h"

// S_OK swallows the key, S_FALSE lets the browser have it. 'message' holds the
// virtual-key code in wParam.
HRESULT KelphostKeyFilter(const MSG* message, bool altDown, bool controlDown);

class CKelphostBrowserContainer : public CBrowserContainer {
 public:
  // A new container, handed out as IKelphostClient with one reference.
  static HRESULT CreateInstance(IKelphostClient** out);
  HRESULT TranslateAccelerator(MSG* message, const GUID* group, DWORD command) override;
};

// Binding message-layer window handles to wxWidgets windows.
#pragma once

#include <wx/window.h>

#include "win/types.h"

namespace q9web {

// From now on 'window' stands for the handle (null unbinds); the binding ends
// by itself when the wx window is destroyed.
void BindWindow(HWND handle, wxWindow* window);
wxWindow* BoundWindow(HWND handle);

}  // namespace q9web

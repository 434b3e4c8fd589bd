// Message-layer handles bound to wx windows.
#include <wx/app.h>

#include <map>

#include "webview/webview.h"
#include "webview/webview_wx.h"

namespace q9web {

namespace {

std::map<HWND, wxWindow*>& Bindings() {
  static std::map<HWND, wxWindow*> bindings;
  return bindings;
}

}  // namespace

void BindWindow(HWND handle, wxWindow* window) {
  if (!window) {
    Bindings().erase(handle);
    return;
  }
  Bindings()[handle] = window;
  window->Bind(wxEVT_DESTROY, [handle, window](wxWindowDestroyEvent& e) {
    auto it = Bindings().find(handle);
    if (it != Bindings().end() && it->second == window && e.GetEventObject() == window) Bindings().erase(it);
    e.Skip();
  });
}

wxWindow* BoundWindow(HWND handle) {
  auto it = Bindings().find(handle);
  return it == Bindings().end() ? nullptr : it->second;
}

bool IsBoundWindow(HWND window) { return BoundWindow(window) != nullptr; }

bool GetClientRect(HWND window, RECT* rect) {
  wxWindow* w = BoundWindow(window);
  if (!w || !rect) return false;
  wxSize s = w->GetClientSize();
  *rect = RECT{0, 0, s.GetWidth(), s.GetHeight()};
  return true;
}

bool ClientToScreen(HWND window, POINT* point) {
  wxWindow* w = BoundWindow(window);
  if (!w || !point) return false;
  wxPoint p = w->ClientToScreen(wxPoint(point->x, point->y));
  *point = POINT{p.x, p.y};
  return true;
}

bool MoveWindow(HWND window, LONG x, LONG y, LONG width, LONG height) {
  wxWindow* w = BoundWindow(window);
  if (!w) return false;
  w->SetSize(x, y, width, height);
  return true;
}

bool SetWindowText(HWND window, const char* text) {
  wxWindow* w = BoundWindow(window);
  if (!w) return false;
  w->SetLabel(wxString::FromUTF8(text ? text : ""));
  return true;
}

}  // namespace q9web

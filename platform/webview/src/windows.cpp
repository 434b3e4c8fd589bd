// Message-layer handles bound to wx windows.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <wx/app.h>

#include "webview/webview.h"
#include "webview/webview_wx.h"
#include "msg/window.h"

namespace q9web {

namespace {

// The binding is a property of the handle, kept by the message layer: a
// program and a library it loads (each with its own copy of this code) see
// the same bindings.
constexpr const char* kBoundWindow = "q9web.window";

}  // namespace

void BindWindow(HWND handle, wxWindow* window) {
  if (!window) {
    RemovePropA(handle, kBoundWindow);
    return;
  }
  SetPropA(handle, kBoundWindow, window);
  window->Bind(wxEVT_DESTROY, [handle, window](wxWindowDestroyEvent& e) {
    if (e.GetEventObject() == window && GetPropA(handle, kBoundWindow) == window) RemovePropA(handle, kBoundWindow);
    e.Skip();
  });
}

wxWindow* BoundWindow(HWND handle) { return handle ? static_cast<wxWindow*>(GetPropA(handle, kBoundWindow)) : nullptr; }

bool IsBoundWindow(HWND window) { return BoundWindow(window) != nullptr; }

unsigned long NativeWindowId(HWND window) {
  wxWindow* w = BoundWindow(window);
  if (!w || !w->GetHandle()) return 0;
  GtkWidget* widget = w->GetHandle();
  gtk_widget_realize(widget);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  return gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_window_get_xid(gdk) : 0;
}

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

// Running a wxWidgets test's GUI thread until a condition holds: wx's pending
// and idle events, the GLib loop under it, and the message layer's queue of
// the thread (posted messages, timers).
#pragma once

#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/toplevel.h>

#include <chrono>
#include <functional>
#include <thread>

#include "msg/window.h"

namespace q9test {

inline bool WxPumpUntil(const std::function<bool()>& done, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    wxTheApp->ProcessPendingEvents();
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    while (loop && loop->Pending()) loop->Dispatch();
    wxTheApp->ProcessIdle();
    q9msg::WaitDispatching(0, nullptr, 0);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Whether the X server has mapped the top-level window: its map notice comes
// after the show, once the window manager has placed it. Until then its
// place may still change, and a notice that comes after a hide marks the
// window shown again.
inline bool MappedOnScreen(wxTopLevelWindow* window) {
  GdkWindow* gdk = window->GetHandle() ? gtk_widget_get_window(window->GetHandle()) : nullptr;
  return window->IsShown() && gdk && !(gdk_window_get_state(gdk) & GDK_WINDOW_STATE_WITHDRAWN);
}

}  // namespace q9test

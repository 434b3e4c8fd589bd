// Running a GUI thread's two loops in a test: the message layer's windows,
// timers and posted notifications, and GLib's (the embedded browser, wx).
#pragma once

#include <functional>

#include "msg/window.h"
#include "webview/webview.h"

namespace q9test {

inline bool GuiPumpUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
  std::function<bool()> step = [&] {
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    return done();
  };
  return q9web::PumpUntil([](void* f) { return (*static_cast<std::function<bool()>*>(f))(); }, &step,
                          static_cast<DWORD>(timeoutMs));
}

inline void GuiPumpFor(int ms) {
  GuiPumpUntil([] { return false; }, ms);
}

}  // namespace q9test

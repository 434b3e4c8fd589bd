// Running the calling thread's messages in a test (the message layer's
// windows, timers and posted downloads' notifications), with a deadline.
#pragma once

#include <chrono>
#include <functional>

#include "msg/window.h"

namespace q9test {

// Runs the thread's messages until the condition holds or the time is up.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 15000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    q9msg::WaitDispatching(0, nullptr, 20);
  }
  return true;
}

// Runs the thread's messages for a while (to see that nothing more comes).
inline void PumpFor(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) q9msg::WaitDispatching(0, nullptr, 20);
}

}  // namespace q9test

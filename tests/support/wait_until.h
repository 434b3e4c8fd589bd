// Waiting in a test for state that another thread or process changes: the
// condition is looked at every millisecond until it holds or the time is up.
#pragma once

#include <chrono>
#include <thread>

namespace q9test {

// True when the condition held within the time.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds most = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + most;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace q9test

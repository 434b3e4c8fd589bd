// The machine's shutdown and sleep, from logind on the system D-Bus: delay
// inhibitors that hold a shutdown or a sleep until the program lets go, and
// the signals that announce them (PrepareForShutdown, PrepareForSleep). A
// worker thread of its own talks to the bus and posts each announcement to
// a message-layer window; the inhibitors are released from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "msg/window.h"

namespace q9power {

// wParam of the posted message.
enum PowerEvent : WPARAM { POWER_SHUTDOWN = 1, POWER_SUSPEND = 2, POWER_RESUME = 3 };

class LogindWatch {
 public:
  LogindWatch() = default;
  ~LogindWatch();
  LogindWatch(const LogindWatch&) = delete;
  LogindWatch& operator=(const LogindWatch&) = delete;

  // Takes the shutdown and sleep delay inhibitors for `who` with their
  // reasons and starts watching; each announcement is posted to the window
  // as `message`. False (nothing runs) when the system bus or logind is not there.
  bool Start(HWND window, UINT message, const std::string& who, const std::string& shutdownReason,
             const std::string& sleepReason);
  // Lets a shutdown go on (the program's reason to hold it is gone).
  void ReleaseShutdown();
  // Lets a sleep go on; the inhibitor is taken again on resume.
  void ReleaseSleep();
  bool HoldsShutdown() const;
  bool HoldsSleep() const;

 private:
  struct Bus;
  void Run();
  int Inhibit(const char* what, const std::string& why);

  HWND m_window = nullptr;
  UINT m_message = 0;
  std::string m_who, m_shutdownReason, m_sleepReason;
  mutable std::mutex m_lock;
  int m_shutdownFd = -1;
  int m_sleepFd = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  Bus* m_bus = nullptr;  // owned by the worker thread while it runs
};

}  // namespace q9power

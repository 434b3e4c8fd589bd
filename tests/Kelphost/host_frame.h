// What the tests with the host's real window share: a step called on the
// host's own loop, and the host's frame once it shows.
#pragma once

#include <wx/frame.h>
#include <wx/timer.h>

#include <functional>

#include "NAContainer.h"

namespace q9roadtest {

// Calls the step every 50 ms while the host's loop runs, until it answers true.
class Poller : public wxTimer {
 public:
  explicit Poller(std::function<bool()> step) : step_(std::move(step)) { Start(50); }
  void Notify() override {
    if (step_()) Stop();
  }

 private:
  std::function<bool()> step_;
};

// A poller on the host's loop that gives up after 600 steps (30 s): it ends
// the loop, so that a host that never gets there fails the test instead of
// holding it until its time-out.
class HostPoller : public Poller {
 public:
  explicit HostPoller(std::function<bool()> step)
      : Poller([this, step = std::move(step)] {
          if (++ticks_ > 600) {
            q9::NAContainer::Module().EndLoop();
            return true;
          }
          return step();
        }) {}

 private:
  int ticks_ = 0;
};

inline wxFrame* HostFrame() {
  for (wxWindow* w : wxTopLevelWindows)
    if (auto* f = dynamic_cast<wxFrame*>(w); f && f->IsShown()) return f;
  return nullptr;
}

}  // namespace q9roadtest

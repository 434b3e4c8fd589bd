// What a test that hangs was waiting for: if it is still running after the
// wait (set under its time-out, which ends it without a word), the text the
// test hands over (its program's log, the requests a server saw) and the stack
// of every thread of the process (the test's own, or the program it waits on)
// go to the standard error. The test runs on; the report is all this adds.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace q9test {

// The stacks of every thread of the process to the standard error (gdb reads
// it from outside; bounded, and quiet when missing).
inline void WriteThreadStacks(pid_t process) {
  const std::string command = "timeout 60 gdb -nx -batch -p " + std::to_string(process) +
                              " -ex 'thread apply all bt 40' 1>&2 2>/dev/null";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "(no stacks: gdb failed)\n");
  std::fflush(stderr);
}

// A test program whose tests have all run and that has not ended after the
// wait (a destructor or a thread that holds its exit) writes its threads'
// stacks and ends as failed, well before the time-out would end it without a
// word. Called as the tests end.
inline void FailAnExitThatHangs(std::chrono::seconds after) {
  std::thread([after] {
    std::this_thread::sleep_for(after);
    std::fprintf(stderr, "\n--- the program has not ended %lld s after its tests; the threads:\n",
                 static_cast<long long>(after.count()));
    WriteThreadStacks(::getpid());
    ::_exit(1);
  }).detach();
}

class HangReport {
 public:
  HangReport(std::chrono::seconds after, std::function<std::string()> what, pid_t process = ::getpid())
      : watcher_([this, after, what = std::move(what), process] {
          std::unique_lock<std::mutex> hold(lock_);
          if (done_.wait_for(hold, after, [this] { return ended_; })) return;
          hold.unlock();
          const std::string text = what();
          std::fprintf(stderr, "\n--- still running after %lld s; what it waited for:\n%s\n--- the threads:\n",
                       static_cast<long long>(after.count()), text.c_str());
          std::fflush(stderr);
          WriteThreadStacks(process);
        }) {}
  ~HangReport() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ended_ = true;
    }
    done_.notify_all();
    watcher_.join();
  }
  HangReport(const HangReport&) = delete;
  HangReport& operator=(const HangReport&) = delete;

 private:
  std::mutex lock_;
  std::condition_variable done_;
  bool ended_ = false;
  std::thread watcher_;  // last: it starts once the rest is made
};

}  // namespace q9test

/*
 * Start opens the bus, takes the inhibitors and registers the signal handlers on the caller's
 * thread, then gives the connection to a worker that alone uses it from there on. An inhibitor is
 * a descriptor, and closing it is what lets logind proceed. m_lock guards the two descriptors,
 * which the worker and callers both change; the other settings are written before the worker
 * starts.
 */
#include "power/logind.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>

#include "m_log.h"

namespace q9power {

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// Resetting to -1 makes a second release harmless and keeps a reused descriptor number from being
// closed.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct LogindWatch::Bus {
  sd_bus* bus = nullptr;
  sd_bus_slot* shutdown = nullptr;
  sd_bus_slot* sleep = nullptr;
  // The slots belong to the connection, so they go before it.
  ~Bus() {
    sd_bus_slot_unref(shutdown);
    sd_bus_slot_unref(sleep);
    sd_bus_flush_close_unref(bus);
  }
};

LogindWatch::~LogindWatch() {
  // The worker must be gone before the descriptors are closed, since a resume could still store a
  // new one.
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();  // the worker waits at most 200 ms at a time
  std::lock_guard<std::mutex> hold(m_lock);
  CloseFd(m_shutdownFd);
  CloseFd(m_sleepFd);
}

// Returns a descriptor the caller must close, or -1. It uses m_bus, so it runs in Start before the
// worker exists and on the worker afterwards.
int LogindWatch::Inhibit(const char* what, const std::string& why) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int fd = -1;
  int r = sd_bus_call_method(m_bus->bus, kService, kPath, kManager, "Inhibit", &error, &reply, "ssss", what,
                             m_who.c_str(), why.c_str(), "delay");
  if (r >= 0) {
    int held = -1;
    // The reply owns the descriptor it carries: keep a copy of our own.
    if (sd_bus_message_read(reply, "h", &held) >= 0) fd = ::fcntl(held, F_DUPFD_CLOEXEC, 3);
  } else {
    Q9LOG_WARNF("LogindWatch::Inhibit", "Inhibit %1 failed: %2", what, error.message ? error.message : "");
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return fd;
}

bool LogindWatch::Start(HWND window, UINT message, const std::string& who, const std::string& shutdownReason,
                        const std::string& sleepReason) {
  // A worker whose loop has ended on a bus error is still joinable, so the object can be started
  // successfully only once.
  if (m_thread.joinable()) return false;
  m_window = window;
  m_message = message;
  m_who = who;
  m_shutdownReason = shutdownReason;
  m_sleepReason = sleepReason;
  auto bus = std::make_unique<Bus>();
  if (sd_bus_open_system(&bus->bus) < 0) return false;
  m_bus = bus.get();
  int shutdownFd = Inhibit("shutdown", m_shutdownReason);
  if (shutdownFd < 0) {
    m_bus = nullptr;
    return false;
  }
  // A refused sleep inhibitor is not fatal: the descriptor stays -1, and sleep is announced but
  // not held.
  int sleepFd = Inhibit("sleep", m_sleepReason);
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_shutdownFd = shutdownFd;
    m_sleepFd = sleepFd;
  }
  auto handler = [](sd_bus_message* m, void* user, sd_bus_error*) -> int {
    auto* self = static_cast<LogindWatch*>(user);
    int starting = 0;
    if (sd_bus_message_read(m, "b", &starting) < 0) return 0;
    const char* member = sd_bus_message_get_member(m);
    bool shutdown = member && std::string(member) == "PrepareForShutdown";
    // The signal also comes with false, when a shutdown is called off; that is not posted.
    if (shutdown) {
      if (starting) PostMessage(self->m_window, self->m_message, POWER_SHUTDOWN, 0);
      return 0;
    }
    if (starting) {
      PostMessage(self->m_window, self->m_message, POWER_SUSPEND, 0);
    } else {
      // Awake again: the next sleep is held too.
      int fd = self->Inhibit("sleep", self->m_sleepReason);
      {
        // The lock is taken only after the bus call, so releases on other threads do not wait for
        // logind's answer.
        std::lock_guard<std::mutex> hold(self->m_lock);
        CloseFd(self->m_sleepFd);
        self->m_sleepFd = fd;
      }
      PostMessage(self->m_window, self->m_message, POWER_RESUME, 0);
    }
    return 0;
  };
  if (sd_bus_match_signal(bus->bus, &bus->shutdown, kService, kPath, kManager, "PrepareForShutdown", handler, this) <
          0 ||
      sd_bus_match_signal(bus->bus, &bus->sleep, kService, kPath, kManager, "PrepareForSleep", handler, this) < 0) {
    m_bus = nullptr;
    std::lock_guard<std::mutex> hold(m_lock);
    CloseFd(m_shutdownFd);
    CloseFd(m_sleepFd);
    return false;
  }
  // The worker owns the connection from here and frees it when Run returns.
  m_thread = std::thread([this, owned = bus.release()] {
    std::unique_ptr<Bus> keep(owned);
    Run();
    m_bus = nullptr;
  });
  return true;
}

void LogindWatch::Run() {
  while (!m_stop) {
    int r = sd_bus_process(m_bus->bus, nullptr);
    if (r < 0) break;
    // A positive result means something was processed and more may be queued, so the loop waits
    // only once it gets 0.
    if (r > 0) continue;
    if (sd_bus_wait(m_bus->bus, 200 * 1000) < 0) break;
  }
}

void LogindWatch::ReleaseShutdown() {
  std::lock_guard<std::mutex> hold(m_lock);
  CloseFd(m_shutdownFd);
}

void LogindWatch::ReleaseSleep() {
  std::lock_guard<std::mutex> hold(m_lock);
  CloseFd(m_sleepFd);
}

bool LogindWatch::HoldsShutdown() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_shutdownFd >= 0;
}

// Also false when taking the inhibitor failed, at the start or on resume.
bool LogindWatch::HoldsSleep() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_sleepFd >= 0;
}

}  // namespace q9power

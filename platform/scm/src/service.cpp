/*
 * Runs one service's main function on a thread of its own and turns process signals into service
 * controls for its handler. StartServiceCtrlDispatcherA claims the single shared dispatcher,
 * starts that thread and waits on a signal descriptor and an event descriptor. While it waits, the
 * service registers its handler by name and gets the handle that SetServiceStatus demands. Status
 * reports go to systemd's notification socket and, if the environment names one, to a descriptor
 * as a JSON line. The control signals must be blocked in the other threads too, or the signal
 * descriptor can miss them.
 */
#include "scm/service.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

// One instance serves the whole process. The lock guards the other three fields; active stays true
// until the service thread has ended, and handler is null until a registration succeeds.
struct Dispatcher {
  std::mutex lock;
  std::string name;
  LPHANDLER_FUNCTION handler = nullptr;
  bool active = false;
};

Dispatcher& TheDispatcher() {
  static Dispatcher d;
  return d;
}

std::atomic<bool> g_foreground{false};

// The one handle a registration gives out; it names nothing but the dispatcher.
SERVICE_STATUS_HANDLE__* const kHandle = reinterpret_cast<SERVICE_STATUS_HANDLE__*>(&TheDispatcher);

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGRTMIN);
  return set;
}

const char* StateWord(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "Stopped";
    case SERVICE_START_PENDING: return "Start pending";
    case SERVICE_STOP_PENDING: return "Stop pending";
    case SERVICE_RUNNING: return "Running";
    case SERVICE_CONTINUE_PENDING: return "Continue pending";
    case SERVICE_PAUSE_PENDING: return "Pause pending";
    case SERVICE_PAUSED: return "Paused";
    default: return "Unknown state";
  }
}

// The JSON line of a report on the descriptor the environment names, if any.
void WriteStatusLine(const SERVICE_STATUS& s) {
  const char* text = std::getenv("Q9_SERVICE_STATUS_FD");
  if (!text || !*text) return;
  char* end = nullptr;
  long fd = std::strtol(text, &end, 10);
  // Trailing text as in "12x", a number out of range or a descriptor that is not open drops the
  // line quietly; the status report itself goes on.
  if (*end || fd < 0 || fd > 65535 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0) return;
  char line[256];
  // The longest line is 125 bytes, 65 of fixed text and six numbers of up to ten digits, so the
  // buffer holds it whole.
  int n = std::snprintf(line, sizeof line,
                        "{\"state\":%u,\"controls\":%u,\"exit\":%u,\"specific\":%u,\"checkpoint\":%u,\"hint\":%u}\n",
                        s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode,
                        s.dwCheckPoint, s.dwWaitHint);
  for (int done = 0; n > 0 && done < n;) {
    ssize_t w = ::write(static_cast<int>(fd), line + done, static_cast<std::size_t>(n - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<int>(w);
  }
}

}  // namespace

namespace q9scm {

// New threads inherit the signal mask, so this has to run before they start: in a thread that
// leaves SIGTERM unblocked, its default action would end the process.
void BlockControlSignals() {
  sigset_t set = ControlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SetForeground(bool foreground) { g_foreground = foreground; }

}  // namespace q9scm

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  if (!table || !table->lpServiceName || !table->lpServiceProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const char* notify = std::getenv("NOTIFY_SOCKET");
  // Without a notification socket there is no service manager to report to, so only foreground
  // mode may go on.
  if (!g_foreground && !(notify && *notify)) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  Dispatcher& d = TheDispatcher();
  {
    std::lock_guard<std::mutex> lock(d.lock);
    if (d.active) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING_DISPATCHER);
      return FALSE;
    }
    d.active = true;
    d.name = table->lpServiceName;
    d.handler = nullptr;
  }
  sigset_t set = ControlSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int signals = ::signalfd(-1, &set, SFD_CLOEXEC);
  int done = ::eventfd(0, EFD_CLOEXEC);
  if (signals < 0 || done < 0) {
    DWORD e = static_cast<DWORD>(errno);
    if (signals >= 0) ::close(signals);
    if (done >= 0) ::close(done);
    std::lock_guard<std::mutex> lock(d.lock);
    d.active = false;
    SetLastError(e);
    return FALSE;
  }
  std::string name = table->lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA serviceMain = table->lpServiceProc;
  std::thread main([serviceMain, name, done] {
    std::string arg0 = name;
    char* argv[] = {arg0.data(), nullptr};
    serviceMain(1, argv);
    // An eventfd takes eight bytes. Its counter is not read back, so the descriptor stays readable
    // from here on and the loop sees it whenever it gets round to it.
    std::uint64_t one = 1;
    while (::write(done, &one, sizeof one) < 0 && errno == EINTR) {
    }
  });
  for (;;) {
    pollfd p[2] = {{signals, POLLIN, 0}, {done, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    // Every control already sent goes to the handler before the end of the service
    // is seen: a second stop that came with the first is answered, not dropped.
    if (p[0].revents & POLLIN) {
      signalfd_siginfo infos[16];
      ssize_t got = ::read(signals, infos, sizeof infos);
      if (got < 0 && errno == EINTR) continue;
      LPHANDLER_FUNCTION handler;
      {
        // The handler is copied under the lock and called outside it, so a handler that registers
        // again does not deadlock.
        std::lock_guard<std::mutex> lock(d.lock);
        handler = d.handler;
      }
      for (ssize_t i = 0; got > 0 && i < got / static_cast<ssize_t>(sizeof infos[0]); ++i) {
        DWORD control = SERVICE_CONTROL_STOP;
        if (static_cast<int>(infos[i].ssi_signo) == SIGRTMIN) control = static_cast<DWORD>(infos[i].ssi_int);
        // Controls that come before the handler is registered have no one to go to.
        if (handler) handler(control);
      }
      // A full batch of 16 may have left more signals queued, so they are polled for again before
      // the end of the service is looked at.
      if (got == static_cast<ssize_t>(sizeof infos)) continue;
    }
    if (p[1].revents & POLLIN) break;
  }
  // The thread writes to the event descriptor as its last act, so it is joined before the
  // descriptors are closed.
  main.join();
  ::close(signals);
  ::close(done);
  std::lock_guard<std::mutex> lock(d.lock);
  d.active = false;
  d.handler = nullptr;
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* name, LPHANDLER_FUNCTION handler) {
  Dispatcher& d = TheDispatcher();
  std::lock_guard<std::mutex> lock(d.lock);
  if (!d.active) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return nullptr;
  }
  if (!name || !handler || d.name != name) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  d.handler = handler;
  return kHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
  if (handle != kHandle || !status) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  WriteStatusLine(*status);
  std::string message;
  // Milliseconds to microseconds in 64 bits: a hint of 30000 gives 30000000, while a hint above
  // 4294967 would overflow 32 bits.
  unsigned long long extend = static_cast<unsigned long long>(status->dwWaitHint) * 1000ULL;
  switch (status->dwCurrentState) {
    case SERVICE_RUNNING: message = "READY=1\n"; break;
    case SERVICE_STOP_PENDING: message = "STOPPING=1\n"; break;
    default: break;
  }
  message += std::string("STATUS=") + StateWord(status->dwCurrentState);
  if (status->dwCurrentState == SERVICE_STOPPED && status->dwWin32ExitCode != 0)
    message += " (error " + std::to_string(status->dwWin32ExitCode) + ")";
  message += "\n";
  if (status->dwCurrentState != SERVICE_RUNNING && status->dwCurrentState != SERVICE_STOPPED && extend)
    message += "EXTEND_TIMEOUT_USEC=" + std::to_string(extend) + "\n";
  // sd_notify returns 0 when no socket is set, so a foreground run reports success here; a
  // negative result is a negated errno.
  int r = sd_notify(0, message.c_str());
  if (r < 0) {
    SetLastError(static_cast<DWORD>(-r));
    return FALSE;
  }
  return TRUE;
}

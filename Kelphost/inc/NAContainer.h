// The launch road of the browser-launched host q9vpn. The instance the browser
// starts with the q9-vpn address hands it to a second instance of the same
// program on its standard input and ends; the second one reads and checks the
// launch parameters, asks whether the gateway is trusted and exchanges a
// one-time code for the session identifier.
//
// The four registration switches run CustomProtocol and end the run. After
// the checks the second instance brings the components the launch names up to
// date; when one was updated it starts the updated host with the launch as a
// relaunch text on its standard input and ends. Otherwise it opens its
// browser window (NAContainerBrowser) with the session cookie, reports the
// launch token and opens the gateway's resource page; it runs until the
// window ends the loop.
#pragma once

#include <atomic>

#include "m_hostlog.h"
#include "m_strings.h"
#include "win/types.h"

namespace q9 {
namespace NAContainer {

// The most instances of the program that may run at once.
constexpr int kMaxInstances = 30;
// The host's log file in the user's temporary folder.
inline constexpr const char* kLogFileName = "q9NAHost.txt";

// The program's process-wide log object.
UFileErrorLog& HostLog();

// The program's module: the thread that runs the message loop, and the locks
// that its objects hold; the last lock let go ends that loop.
class CExeModule {
 public:
  void Init(DWORD threadId) {
    m_dwThreadID = threadId;
    m_loopEnded = false;
  }
  LONG Lock() { return ++m_nLockCount; }
  LONG Unlock();
  // Ends the host's message loop (the browser window's ways out, the last lock).
  void EndLoop();
  bool LoopEnded() const { return m_loopEnded; }
  DWORD m_dwThreadID = 0;
  std::atomic<bool> m_loopEnded{false};
  std::atomic<LONG> m_nLockCount{0};
};
CExeModule& Module();

// The road: the argument text of the command line (empty for the second
// instance, which reads its launch text from inputFd). The program's result
// code (0, -1, or the code of what failed).
int wWinMain(const CStringW& argumentText, int inputFd);

// The road's first steps (NALaunch.cpp), which need neither the toolkit nor
// the browser engine: whether an argument text makes this the first instance
// (or a registration switch), and that instance's whole run (the log, the
// instance count, the switch or the hand-over to a second instance); its
// result code, as wWinMain's.
bool HasLaunchText(const CStringW& commandArguments);
int FirstInstance(const CStringW& commandArguments);
// Their parts, which the second instance takes too: the log opened, the
// instances counted (this program's own path; more than kMaxInstances throw),
// a line written whatever the log level, and the thread's apartment.
void OpenHostLog();
CStringW CountInstances();
void Always(const CString& text);
class CoInitializer {
 public:
  CoInitializer();
  ~CoInitializer();
  CoInitializer(const CoInitializer&) = delete;
  CoInitializer& operator=(const CoInitializer&) = delete;
};

// The exit status for a result code: 0 to 254 as they are, -1 as 255, any
// other code as 254 after a line with the whole code.
int ExitStatus(int code);

}  // namespace NAContainer
}  // namespace q9

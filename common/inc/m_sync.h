// Locks, events and worker threads of the shared library.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "m_strings.h"
#include "win/event.h"
#include "win/types.h"

namespace q9sync {
class NamedMutex;
}

// The class identifier of the installer control; the elevation mutex carries it
// so that every deliverable of the suite shares the one mutex.
#define Q9_INSTALLER_CONTROL_CLSID "{6D3A4F2B-9C1E-4B7A-8E55-2F0C7D19A8B3}"
constexpr const char* ElevationMutexName = Q9_INSTALLER_CONTROL_CLSID ".ElevationMutex";

// A re-entrant lock of one process.
class UCriticalSection {
 public:
  UCriticalSection() = default;
  UCriticalSection(const UCriticalSection&) = delete;
  UCriticalSection& operator=(const UCriticalSection&) = delete;
  void Enter() { m_cs.lock(); }
  void Leave() { m_cs.unlock(); }
  bool TryEnter() { return m_cs.try_lock(); }
  // BasicLockable, so std::lock_guard and std::unique_lock work too.
  void lock() { m_cs.lock(); }
  void unlock() { m_cs.unlock(); }

 private:
  std::recursive_mutex m_cs;
};

// An unnamed event; users set, reset and wait on m_hEvent (WaitForSingleObject and friends).
class UEvent {
 public:
  explicit UEvent(bool manualReset);
  ~UEvent();
  UEvent(const UEvent&) = delete;
  UEvent& operator=(const UEvent&) = delete;

  HANDLE handle() const { return m_hEvent; }
  bool Set() { return SetEvent(m_hEvent) != FALSE; }
  bool Reset() { return ResetEvent(m_hEvent) != FALSE; }
  // True when signalled within the time.
  bool Wait(DWORD milliseconds) { return WaitForSingleObject(m_hEvent, milliseconds) == WAIT_OBJECT_0; }
  bool IsSet() { return Wait(0); }

  HANDLE m_hEvent = nullptr;
  CString m_csName;
};

// The suite's cross-process mutex: by default the elevation mutex.
class UMutex {
 public:
  // Opens (or creates) the elevation mutex.
  UMutex();
  // Opens (or creates) the mutex of that name, shared with every process of the user.
  explicit UMutex(const char* name);
  // An unnamed mutex of this process; with initialOwner the calling thread holds it.
  explicit UMutex(bool initialOwner);
  virtual ~UMutex();
  UMutex(const UMutex&) = delete;
  UMutex& operator=(const UMutex&) = delete;

  // 0 acquired, 128 acquired after its owner ended without releasing it,
  // 258 time-out, -1 anything else (also without a mutex).
  int Acquire(DWORD milliseconds);
  bool Release();
  bool IsValid() const { return static_cast<bool>(m_hMutex); }

 private:
  std::unique_ptr<q9sync::NamedMutex> m_hMutex;
};

// A scoped lock over a critical section or a UMutex.
class UAutoSync {
 public:
  explicit UAutoSync(UCriticalSection& cs);
  explicit UAutoSync(UCriticalSection* cs);
  // Throws UException ("Acquire() failed") on a time-out or failure; the lock is then not held.
  UAutoSync(UMutex* mutex, DWORD milliseconds, const char* name = nullptr);
  ~UAutoSync();
  UAutoSync(const UAutoSync&) = delete;
  UAutoSync& operator=(const UAutoSync&) = delete;

 private:
  UMutex* m_pMutex = nullptr;
  UCriticalSection* m_pCriticalSection = nullptr;
  CString m_csName;
};

// A worker thread with a start handshake, a finished signal and a result.
// A thread is never killed: terminate() and the destructor, after their wait,
// detach a thread that has not ended; it runs on with its own state and the
// object is free to start another one.
class UThread {
 public:
  using RunProc = DWORD (*)(void* argument);

  UThread();
  virtual ~UThread();
  UThread(const UThread&) = delete;
  UThread& operator=(const UThread&) = delete;

  bool Init(RunProc proc, void* argument);
  virtual bool run();
  virtual bool isRunning();
  // Gives up a running thread (detaches it) and reports it finished with the exit code.
  virtual bool terminate(DWORD exitCode);
  virtual bool waitForFinish(DWORD milliseconds);
  virtual DWORD getThreadId();
  virtual int getResult();

  // The events of the current run, for waits on several objects.
  HANDLE startedEvent();
  HANDLE finishedEvent();

  struct State;

 private:
  void CloseThreadHandle();

  RunProc m_runProc = nullptr;
  void* m_pArgument = nullptr;
  std::shared_ptr<State> m_state;
  std::thread m_thread;
};

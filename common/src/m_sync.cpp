#include "m_sync.h"

#include <system_error>

#include "m_exception.h"
#include "sync/named_mutex.h"

// ---- UEvent ----

UEvent::UEvent(bool manualReset) {
  m_hEvent = CreateEventA(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
  if (!m_hEvent) Q9_THROW(-1, "UEvent::UEvent", "CreateEvent() failed");
}

UEvent::~UEvent() {
  if (m_hEvent) CloseHandle(m_hEvent);
}

// ---- UMutex ----

namespace {
std::unique_ptr<q9sync::NamedMutex> OpenMutex(const char* name) {
  try {
    return std::make_unique<q9sync::NamedMutex>(name ? name : "");
  } catch (const std::exception&) {
    Q9_THROW(-1, "UMutex::UMutex", "CreateMutex() failed");
  }
}
}  // namespace

UMutex::UMutex() : m_hMutex(OpenMutex(ElevationMutexName)) {}

UMutex::UMutex(const char* name) : m_hMutex(OpenMutex(name && *name ? name : ElevationMutexName)) {}

UMutex::UMutex(bool initialOwner) : m_hMutex(OpenMutex(nullptr)) {
  if (initialOwner) m_hMutex->Acquire(INFINITE);
}

UMutex::~UMutex() {
  if (m_hMutex) m_hMutex->Release();  // not owning it is fine
}

int UMutex::Acquire(DWORD milliseconds) {
  if (!m_hMutex) return -1;
  switch (m_hMutex->Acquire(milliseconds)) {
    case WAIT_OBJECT_0: return 0;
    case WAIT_ABANDONED: return 128;
    case WAIT_TIMEOUT: return 258;
    default: return -1;
  }
}

bool UMutex::Release() { return m_hMutex && m_hMutex->Release(); }

// ---- UAutoSync ----

UAutoSync::UAutoSync(UCriticalSection& cs) : m_pCriticalSection(&cs) { cs.Enter(); }

UAutoSync::UAutoSync(UCriticalSection* cs) : m_pCriticalSection(cs) {
  if (cs) cs->Enter();
}

UAutoSync::UAutoSync(UMutex* mutex, DWORD milliseconds, const char* name) : m_pMutex(mutex), m_csName(name) {
  int r = mutex ? mutex->Acquire(milliseconds) : -1;
  if (r == 258 || r == -1) {
    m_pMutex = nullptr;
    Q9_THROW(-1, "UAutoSync::UAutoSync", "Acquire() failed");
  }
}

UAutoSync::~UAutoSync() {
  if (m_pMutex) {
    if (m_pMutex->IsValid()) m_pMutex->Release();
  } else if (m_pCriticalSection) {
    m_pCriticalSection->Leave();
  }
}

// ---- UThread ----

// What a worker thread touches; shared so that a detached thread never outlives it.
struct UThread::State {
  UEvent started{true};
  UEvent finished{true};
  std::atomic<int> result{0};
  std::atomic<DWORD> threadId{0};
  UThread::RunProc proc = nullptr;
  void* argument = nullptr;
};

namespace {

void internal_run_cleanup(UThread::State* state) {
  if (!state) {
    Q9LOG_ERROR("UThread::internal_run_cleanup", "Thread cleanup handler argunment is NULL");
    return;
  }
  state->finished.Set();
}

void internal_run_proc(std::shared_ptr<UThread::State> state) {
  if (!state) {
    Q9LOG_ERROR("UThread::internal_run_proc", "arg is NULL");
    return;
  }
  state->threadId = GetCurrentThreadId();
  state->started.Set();
  try {
    if (state->proc) {
      state->result = static_cast<int>(state->proc(state->argument));
    } else {
      Q9LOG_ERROR("UThread::internal_run_proc", "m_runProc is NULL");
      state->result = 0;
    }
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT("UThread::internal_run_proc", "UThread::internal_run_proc");
  }
  internal_run_cleanup(state.get());
}

}  // namespace

UThread::UThread() : m_state(std::make_shared<State>()) {}

HANDLE UThread::startedEvent() { return m_state->started.handle(); }
HANDLE UThread::finishedEvent() { return m_state->finished.handle(); }

bool UThread::isRunning() { return m_state->started.IsSet() && !m_state->finished.IsSet(); }

bool UThread::Init(RunProc proc, void* argument) {
  if (!proc) {
    Q9LOG_ERROR("UThread::run", "a_runProc is NULL");
    return false;
  }
  if (isRunning()) {
    Q9LOG_ERROR("UThread::run()", "Thread is not finished yet");
    return false;
  }
  if (m_runProc && m_runProc != proc) Q9LOG_WARN("UThread::Init", "Thread run routine reset.");
  m_runProc = proc;
  m_pArgument = argument;
  return run();
}

bool UThread::run() {
  if (isRunning()) {
    Q9LOG_ERROR("UThread::run()", "Thread is not finished yet");
    return false;
  }
  if (!m_runProc) {
    Q9LOG_ERROR("UThread::run", "m_runProc is NULL");
    return false;
  }
  CloseThreadHandle();
  m_state->started.Reset();
  m_state->finished.Reset();
  m_state->result = 0;
  m_state->proc = m_runProc;
  m_state->argument = m_pArgument;
  try {
    m_thread = std::thread(internal_run_proc, m_state);
  } catch (const std::system_error& e) {
    Q9LOG_ERROR("UThread::run()", "Failed to create thread (last errror)", e.what());
    return false;
  }
  if (!m_state->started.Wait(INFINITE)) {
    Q9LOG_ERROR("UThread::run()", "Failed to initialize created thread");
    return false;
  }
  return true;
}

bool UThread::terminate(DWORD exitCode) {
  if (!isRunning()) return false;
  if (!m_thread.joinable()) {
    Q9LOG_ERROR("UThread::terminate", "m_thread is NULL");
    return false;
  }
  // The thread keeps the old state; this object starts afresh.
  m_thread.detach();
  auto fresh = std::make_shared<State>();
  fresh->result = static_cast<int>(exitCode);
  fresh->threadId = m_state->threadId.load();
  fresh->started.Set();
  fresh->finished.Set();
  m_state = fresh;
  return true;
}

bool UThread::waitForFinish(DWORD milliseconds) { return m_state->finished.Wait(milliseconds); }

DWORD UThread::getThreadId() { return m_state->threadId; }

int UThread::getResult() { return m_state->result; }

void UThread::CloseThreadHandle() {
  if (!m_thread.joinable()) return;
  if (!m_state->finished.IsSet()) {
    Q9LOG_ERROR("UThread::CloseThreadHandle",
                "Thread handle(m_thread) is not in the signaled state (Thread ID, hThread, last error)",
                static_cast<unsigned>(m_state->threadId.load()), PointerToString(this), SFormat("%u", GetLastError()));
    m_thread.detach();
    return;
  }
  // The procedure has returned; the thread is only unwinding.
  m_thread.join();
}

UThread::~UThread() {
  if (m_state->started.IsSet() && !m_state->finished.IsSet()) {
    m_state->finished.Wait(5000);
    if (!m_state->finished.IsSet()) {
      unsigned id = m_state->threadId;
      Q9LOG_WARN("UThread::~UThread()", "Thread is not finished yet - terminate(Thread ID)", id);
      if (terminate(0)) Q9LOG_WARN("UThread::~UThread()", "Working thread was detached(Thread ID)", id);
      else Q9LOG_ERROR("UThread::~UThread()", "Failed to terminate working thread(Thread ID)", id);
    }
  }
  CloseThreadHandle();
}

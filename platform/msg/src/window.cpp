/*
 * Gives each thread a message queue and each window an owning queue, so messages can be posted,
 * sent across threads, timed and waited for. A thread's queue is made on first need, registered
 * under its thread id and shut down when the thread ends. Posting adds to the owner's queue; the
 * owner takes messages out through Peek and hands them to the window's procedure. A send to
 * another thread's window queues a record there and blocks until the owner completes it, answering
 * incoming sends meanwhile. Counts must change together with the queue contents under the queue's
 * lock, because waits look only at the counts.
 */
#include "msg/window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "win/event.h"

namespace {

using Clock = std::chrono::steady_clock;

// A level object for the event layer's waits: signalled while its count is above 0.
// The count is changed under the queue's lock and read under the event layer's.
class CountSignal final : public win::WaitableObject {
 public:
  bool Signalled(bool) override { return count.load() > 0; }
  std::atomic<int> count{0};
};

// Latched: nothing sets it back to false, so a sender that starts to wait after the completion
// still sees it.
class DoneSignal final : public win::WaitableObject {
 public:
  bool Signalled(bool) override { return done.load(); }
  std::atomic<bool> done{false};
};

// One message sent across threads, shared by the waiting sender and the receiving queue. The last
// of them to let go closes the signal, so neither can be left with a closed handle.
struct SentRecord {
  SentRecord() : signal(new DoneSignal) {}
  ~SentRecord() { CloseHandle(signal); }
  SentRecord(const SentRecord&) = delete;
  SentRecord& operator=(const SentRecord&) = delete;
  void Complete(LRESULT r) {
    // The result must be stored before done is set, since the sender reads it without a lock as
    // soon as it sees done. The notification comes last so that a woken waiter finds the signal
    // set.
    result = r;
    signal->done = true;
    win::NotifyWaiters();
  }
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  LRESULT result = 0;
  DoneSignal* signal;
};

struct Timer {
  UINT interval;
  Clock::time_point due;
  // May be null; the tick then goes to the window's procedure instead.
  TIMERPROC proc;
};

struct Queue {
  Queue() : input(new CountSignal), sent(new CountSignal) {}
  ~Queue() {
    CloseHandle(input);
    CloseHandle(sent);
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  DWORD threadId = 0;
  std::mutex m;
  // Goes to false once, under m, when the thread ends. Whoever adds a message or timer checks it
  // under the same lock, so nothing lands in a queue that no thread will empty.
  bool alive = true;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentRecord>> sentRecords;
  // A flag rather than a posted message, so that Peek can hold the quit back until no posted
  // message matches.
  bool quit = false;
  int quitCode = 0;
  // Keyed by window and id, with a null window for thread timers, so two windows can use the same
  // id.
  std::map<std::pair<HWND, UINT_PTR>, Timer> timers;
  UINT_PTR nextThreadTimerId = 1;
  // Runs on the thread that adds the work, so it is copied under m and called after m is released.
  std::function<void()> wakeHook;
  // Two posted messages, one sent and a pending quit make 4. Timers are not counted, so every wait
  // on this signal must take its time limit from NextTimer.
  CountSignal* input;  // posted + sent + quit
  CountSignal* sent;   // sent only
};

// Callers hold it by shared pointer, so it outlives its own removal from the registry while a
// procedure is still running.
struct Window {
  WNDPROC proc = nullptr;
  void* userData = nullptr;
  std::map<std::string, HANDLE> props;  // under the registry's lock
  std::shared_ptr<Queue> owner;
  // Read and written by the owning thread alone, after DestroyWindow has checked the owner, so it
  // needs no lock.
  bool destroying = false;
};

// Lock order: g.m before any queue's m. No procedure or hook runs under either.
struct Registry {
  std::mutex m;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Window>> windows;
  // Weak, so that the registry does not keep a queue alive; its thread and its windows do.
  std::unordered_map<DWORD, std::weak_ptr<Queue>> queues;
  // Only moves forward, by 4 for each window (0x10000, 0x10004, ...), so a stale handle does not
  // find a newer window.
  std::uintptr_t nextHandle = 0x10000;
};
Registry& Reg() {
  static Registry* r = new Registry;  // outlives every thread's clean-up
  return *r;
}

std::uintptr_t Key(HWND h) { return reinterpret_cast<std::uintptr_t>(h); }

// Call it with no queue or registry lock held, as the hook is foreign code that may call back into
// these functions.
void Wake(const std::function<void()>& hook) {
  win::NotifyWaiters();
  if (hook) hook();
}

void ShutdownQueue(const std::shared_ptr<Queue>& q);

// Its destructor runs at thread exit and is what starts the shutdown of the queue.
struct ThreadQueue {
  std::shared_ptr<Queue> q;
  ~ThreadQueue() {
    if (q) ShutdownQueue(q);
  }
};
thread_local ThreadQueue t_queue;

// A thread that never comes here has a null t_queue.q. It then owns no window, and the owner
// checks elsewhere turn it away.
std::shared_ptr<Queue> CurrentQueue() {
  if (!t_queue.q) {
    auto q = std::make_shared<Queue>();
    q->threadId = GetCurrentThreadId();
    std::lock_guard<std::mutex> g(Reg().m);
    Reg().queues[q->threadId] = q;
    t_queue.q = q;
  }
  return t_queue.q;
}

// A thread that ends takes its windows with it; whoever waits on a message sent
// to them gets 0.
void ShutdownQueue(const std::shared_ptr<Queue>& q) {
  // The records are moved out under the locks and completed after both are released, because
  // Complete calls into the event layer.
  std::deque<std::shared_ptr<SentRecord>> pending;
  {
    std::lock_guard<std::mutex> g(Reg().m);
    for (auto it = Reg().windows.begin(); it != Reg().windows.end();) {
      if (it->second->owner == q)
        it = Reg().windows.erase(it);
      else
        ++it;
    }
    Reg().queues.erase(q->threadId);
    std::lock_guard<std::mutex> gq(q->m);
    q->alive = false;
    pending.swap(q->sentRecords);
    q->posted.clear();
    q->timers.clear();
    q->wakeHook = nullptr;
    q->input->count = 0;
    q->sent->count = 0;
  }
  for (auto& r : pending) r->Complete(0);
}

// Takes and releases g.m itself, which is not recursive, so callers must look the window up before
// they lock the registry.
std::shared_ptr<Window> FindWindow(HWND hwnd) {
  std::lock_guard<std::mutex> g(Reg().m);
  auto it = Reg().windows.find(Key(hwnd));
  return it == Reg().windows.end() ? nullptr : it->second;
}

// False means that the queue's thread has ended and nothing was added.
bool Enqueue(const std::shared_ptr<Queue>& q, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> g(q->m);
    if (!q->alive) return false;
    q->posted.push_back(MSG{hwnd, message, wParam, lParam, GetTickCount()});
    ++q->input->count;
    hook = q->wakeHook;
  }
  Wake(hook);
  return true;
}

// A null filter passes everything, HWND_THREAD_ONLY passes messages without a window, and another
// value must be the message's own window. Both bounds at 0 mean no range; 5 to 9 passes 5 and 9
// but not 10.
bool Matches(const MSG& m, HWND filter, UINT lo, UINT hi) {
  if (filter == HWND_THREAD_ONLY) {
    if (m.hwnd) return false;
  } else if (filter && m.hwnd != filter) {
    return false;
  }
  return (lo == 0 && hi == 0) || (m.message >= lo && m.message <= hi);
}

// Looks the window up again at delivery, since it may have been destroyed after the message was
// queued; the answer is then 0.
LRESULT CallProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto w = FindWindow(hwnd);
  if (!w || w->owner != t_queue.q) return 0;
  return w->proc ? w->proc(hwnd, message, wParam, lParam) : 0;
}

// Runs every message sent to this thread's windows; true when one ran.
bool DeliverSent(const std::shared_ptr<Queue>& q) {
  bool any = false;
  for (;;) {
    // The record is popped before its procedure runs and the lock is released, so the procedure
    // may send, post or enter this loop again without running the same record twice.
    std::shared_ptr<SentRecord> r;
    {
      std::lock_guard<std::mutex> g(q->m);
      if (q->sentRecords.empty()) break;
      r = std::move(q->sentRecords.front());
      q->sentRecords.pop_front();
      --q->sent->count;
      --q->input->count;
    }
    any = true;
    LRESULT result = 0;
    try {
      result = CallProc(r->hwnd, r->message, r->wParam, r->lParam);
    } catch (...) {
      // The sender must be answered before the exception leaves, or it would wait for ever.
      r->Complete(0);
      throw;
    }
    r->Complete(result);
  }
  return any;
}

// The earliest due time of the queue's timers (for the filter when given).
bool NextTimer(Queue& q, Clock::time_point* due) {
  // Timers of all the queue's windows count. *due is written only when there is a timer, so check
  // the result first. The caller holds the queue's lock.
  bool any = false;
  for (auto& [key, t] : q.timers) {
    if (!any || t.due < *due) *due = t.due;
    any = true;
  }
  return any;
}

DWORD MillisecondsUntil(Clock::time_point when) {
  auto now = Clock::now();
  if (when <= now) return 0;
  // Rounds up so that a wait does not end just before the due time: 2.4 ms is cut to 2 and becomes
  // 3. The cap keeps a long wait from being taken for INFINITE; callers loop and work out the rest
  // again.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
  return static_cast<DWORD>(std::min<long long>(ms, 0x7FFFFFFF));
}

// Looks in a fixed order: sent messages are run, then posted ones, the quit and due timers are
// tried. Sent messages run even when nothing is to be removed, and before the lock is taken, since
// their procedures may use this queue.
bool Peek(const std::shared_ptr<Queue>& q, MSG* msg, HWND filter, UINT lo, UINT hi, bool remove) {
  DeliverSent(q);
  std::lock_guard<std::mutex> g(q->m);
  for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
    if (!Matches(*it, filter, lo, hi)) continue;
    if (msg) *msg = *it;
    if (remove) {
      q->posted.erase(it);
      --q->input->count;
    }
    return true;
  }
  // The quit belongs to the thread, so a filter for one window never yields it.
  if (q->quit && (filter == nullptr || filter == HWND_THREAD_ONLY) &&
      ((lo == 0 && hi == 0) || (WM_QUIT >= lo && WM_QUIT <= hi))) {
    if (msg) *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->quitCode), 0, GetTickCount()};
    if (remove) {
      q->quit = false;
      --q->input->count;
    }
    return true;
  }
  auto now = Clock::now();
  for (auto& [key, t] : q->timers) {
    // Tick messages are built here on demand and never stored. The callback travels in lParam,
    // where DispatchMessage picks it up.
    MSG m{key.first, WM_TIMER, key.second, reinterpret_cast<LPARAM>(t.proc), GetTickCount()};
    if (t.due > now || !Matches(m, filter, lo, hi)) continue;
    if (msg) *msg = m;
    // The next tick counts from now, so missed ticks merge into one: with an interval of 100, a
    // tick due at 1000 but taken at 1350 is next due at 1450. A tick that is only looked at stays
    // due.
    if (remove) t.due = now + std::chrono::milliseconds(t.interval);
    return true;
  }
  return false;
}

}  // namespace

// The calling thread becomes the owner, and the procedure is not called here. The window is filled
// in before it enters the table, where other threads can find it.
HWND CreateMessageWindow(WNDPROC proc, void* userData) {
  auto q = CurrentQueue();
  auto w = std::make_shared<Window>();
  w->proc = proc;
  w->userData = userData;
  w->owner = q;
  std::lock_guard<std::mutex> g(Reg().m);
  std::uintptr_t h = Reg().nextHandle;
  Reg().nextHandle += 4;
  Reg().windows[h] = w;
  return reinterpret_cast<HWND>(h);
}

void* GetWindowUserData(HWND hwnd) {
  auto w = FindWindow(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    // A window whose user data is null gives the same answer but leaves the last error alone.
    return nullptr;
  }
  return w->userData;
}

BOOL SetPropA(HWND hwnd, const char* name, HANDLE data) {
  auto w = FindWindow(hwnd);
  if (!w || !name) {
    SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(Reg().m);
  w->props[name] = data;
  return TRUE;
}

HANDLE GetPropA(HWND hwnd, const char* name) {
  auto w = FindWindow(hwnd);
  // A bad handle, a null name and a missing property all give null, and no error is set.
  if (!w || !name) return nullptr;
  std::lock_guard<std::mutex> g(Reg().m);
  auto it = w->props.find(name);
  return it == w->props.end() ? nullptr : it->second;
}

HANDLE RemovePropA(HWND hwnd, const char* name) {
  auto w = FindWindow(hwnd);
  if (!w || !name) return nullptr;
  std::lock_guard<std::mutex> g(Reg().m);
  auto it = w->props.find(name);
  if (it == w->props.end()) return nullptr;
  // The handle goes back to the caller; it is not closed here.
  HANDLE data = it->second;
  w->props.erase(it);
  return data;
}

BOOL IsWindow(HWND hwnd) { return hwnd && FindWindow(hwnd) ? TRUE : FALSE; }

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId) {
  auto w = FindWindow(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (processId) *processId = GetCurrentProcessId();
  return w->owner->threadId;
}

BOOL DestroyWindow(HWND hwnd) {
  auto w = FindWindow(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Only the owner may destroy a window, because WM_DESTROY must run on the owner's thread.
  if (w->owner != t_queue.q) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // The procedure may call DestroyWindow again while it handles WM_DESTROY; this keeps it from
  // getting the message twice.
  if (w->destroying) return TRUE;
  w->destroying = true;
  // Runs while the window is still registered, so its properties and handle work in the procedure.
  // Whatever the procedure posts to the window is cleared out below.
  if (w->proc) w->proc(hwnd, WM_DESTROY, 0, 0);
  std::deque<std::shared_ptr<SentRecord>> orphans;
  {
    std::lock_guard<std::mutex> g(Reg().m);
    Reg().windows.erase(Key(hwnd));
    Queue& q = *w->owner;
    std::lock_guard<std::mutex> gq(q.m);
    for (auto it = q.timers.begin(); it != q.timers.end();)
      it = it->first.first == hwnd ? q.timers.erase(it) : std::next(it);
    auto before = q.posted.size();
    q.posted.erase(std::remove_if(q.posted.begin(), q.posted.end(), [&](const MSG& m) { return m.hwnd == hwnd; }),
                   q.posted.end());
    // The count must fall by exactly what was removed: with 5 posted, 2 of them for this window,
    // it drops by 2.
    q.input->count -= static_cast<int>(before - q.posted.size());
    for (auto it = q.sentRecords.begin(); it != q.sentRecords.end();) {
      if ((*it)->hwnd == hwnd) {
        orphans.push_back(std::move(*it));
        it = q.sentRecords.erase(it);
        --q.sent->count;
        --q.input->count;
      } else {
        ++it;
      }
    }
  }
  // Each waiting sender gets 0, after the locks are released.
  for (auto& r : orphans) r->Complete(0);
  return TRUE;
}

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Without a window the message goes to the calling thread's own queue.
  if (!hwnd) return Enqueue(CurrentQueue(), nullptr, message, wParam, lParam) ? TRUE : FALSE;
  auto w = FindWindow(hwnd);
  if (!w || !Enqueue(w->owner, hwnd, message, wParam, lParam)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard<std::mutex> g(Reg().m);
    auto it = Reg().queues.find(threadId);
    // Takes a share in the queue, so it stays valid after the registry lock is released even if
    // its thread ends. A thread that has not made its queue yet cannot be posted to.
    if (it != Reg().queues.end()) q = it->second.lock();
  }
  if (!q || !Enqueue(q, nullptr, message, wParam, lParam)) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  return TRUE;
}

void PostQuitMessage(int exitCode) {
  auto q = CurrentQueue();
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> g(q->m);
    // Counted once however often it is called, to match the single decrement in Peek. Calls with 1
    // and then 2 leave one quit with code 2.
    if (!q->quit) ++q->input->count;
    q->quit = true;
    q->quitCode = exitCode;
    hook = q->wakeHook;
  }
  Wake(hook);
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto w = FindWindow(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  auto self = CurrentQueue();
  // On the owning thread the procedure is called directly, ahead of anything queued.
  if (w->owner == self) return w->proc ? w->proc(hwnd, message, wParam, lParam) : 0;

  auto record = std::make_shared<SentRecord>();
  record->hwnd = hwnd;
  record->message = message;
  record->wParam = wParam;
  record->lParam = lParam;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> g(w->owner->m);
    // The owner ended after the lookup; nobody would complete the record, so do not wait for it.
    if (!w->owner->alive) return 0;
    w->owner->sentRecords.push_back(record);
    ++w->owner->sent->count;
    ++w->owner->input->count;
    hook = w->owner->wakeHook;
  }
  Wake(hook);
  // While waiting, answer what other threads send to this one, so two threads
  // sending to each other do not block for ever.
  HANDLE waits[] = {record->signal, self->sent};
  for (;;) {
    if (record->signal->done) return record->result;
    DeliverSent(self);
    WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  }
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR idEvent, UINT elapse, TIMERPROC proc) {
  std::shared_ptr<Queue> q;
  if (hwnd) {
    auto w = FindWindow(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    // The timer lives with the window's owner, so its ticks arrive there whichever thread sets it.
    q = w->owner;
  } else {
    q = CurrentQueue();
  }
  elapse = std::clamp(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  std::function<void()> hook;
  UINT_PTR id = idEvent;
  {
    std::lock_guard<std::mutex> g(q->m);
    if (!q->alive) return 0;
    // A thread timer keeps its id only when that timer already exists, which restarts it.
    // Otherwise it gets a fresh one: asking for an unused 7 on a new queue returns 1.
    if (!hwnd && (id == 0 || !q->timers.count({nullptr, id}))) {
      do id = q->nextThreadTimerId++;
      while (id == 0 || q->timers.count({nullptr, id}));
    }
    // An existing timer under the same key is replaced, with its due time counted afresh.
    q->timers[{hwnd, id}] = Timer{elapse, Clock::now() + std::chrono::milliseconds(elapse), proc};
    hook = q->wakeHook;
  }
  Wake(hook);
  // A window timer with id 0 is stored, and must be killed, under 0; 1 is returned because 0 means
  // failure.
  return hwnd && id == 0 ? 1 : id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR idEvent) {
  std::shared_ptr<Queue> q;
  if (hwnd) {
    auto w = FindWindow(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    q = w->owner;
  } else {
    q = CurrentQueue();
  }
  std::lock_guard<std::mutex> g(q->m);
  // Ticks are not stored in the queue, so erasing the timer leaves none behind to remove.
  if (q->timers.erase({hwnd, idEvent}) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
  return Peek(CurrentQueue(), msg, hwnd, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL GetMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  // HWND_THREAD_ONLY is a filter value and not a window, so it must skip the check.
  if (hwnd && hwnd != HWND_THREAD_ONLY && !IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  auto q = CurrentQueue();
  MSG local;
  // The result depends on the message taken, so there must be somewhere to put it even when the
  // caller wants none.
  if (!msg) msg = &local;
  for (;;) {
    if (Peek(q, msg, hwnd, filterMin, filterMax, true)) return msg->message == WM_QUIT ? FALSE : TRUE;
    DWORD wait;
    bool leftInput;
    {
      std::lock_guard<std::mutex> g(q->m);
      Clock::time_point due;
      wait = NextTimer(*q, &due) ? MillisecondsUntil(due) : INFINITE;
      // Input that the filter leaves in the queue keeps the level signal set;
      // look again in short steps rather than spinning on it. The choice is
      // made on this one reading: a post that comes after it wakes the wait on
      // the input, while a second reading could pick the wait on sent messages
      // alone, with no time limit, and sleep with the post queued.
      leftInput = q->input->count > 0;
      if (leftInput) wait = std::min<DWORD>(wait, 10);
    }
    // With input left over, the wait is on sent messages only, as the input signal would return at
    // once. A timer 250 ms away then gives a wait of 10 instead of about 250.
    WaitForSingleObject(leftInput ? q->sent : q->input, wait);
  }
}

LRESULT DispatchMessage(const MSG* msg) {
  if (!msg) return 0;
  // A timer's callback takes the place of the window's procedure, and works for thread timers that
  // have no window.
  if (msg->message == WM_TIMER && msg->lParam) {
    reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
    return 0;
  }
  if (!msg->hwnd) return 0;  // a thread message has no procedure
  // The window may have gone since the message was taken from the queue.
  auto w = FindWindow(msg->hwnd);
  if (!w || w->owner != t_queue.q) {
    SetLastError(w ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return w->proc ? w->proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD /*wakeMask*/) {
  if (waitAll || (count && !handles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  auto q = CurrentQueue();
  std::vector<HANDLE> all(handles, handles + count);
  // Added last, so its index equals count: with 2 handles, WAIT_OBJECT_0 + 2 means input. The
  // signal holds its level, so input already queued ends the wait at once.
  all.push_back(q->input);
  auto deadline = milliseconds == INFINITE ? Clock::time_point::max()
                                           : Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    DWORD wait = milliseconds == INFINITE ? INFINITE : MillisecondsUntil(deadline);
    {
      std::lock_guard<std::mutex> g(q->m);
      Clock::time_point due;
      if (NextTimer(*q, &due)) {
        // No object is signalled for a timer, so a due one is reported here as input.
        if (due <= Clock::now()) return WAIT_OBJECT_0 + count;
        wait = std::min(wait, MillisecondsUntil(due));
      }
    }
    DWORD r = WaitForMultipleObjects(static_cast<DWORD>(all.size()), all.data(), FALSE, wait);
    // A timeout may only mean that a timer fell due. With a timer at 50 ms and a deadline of 200,
    // the wait ends near 50 and the next turn reports the timer.
    if (r != WAIT_TIMEOUT) return r;
    if (Clock::now() >= deadline) {
      // A timer that fell due with the deadline still counts as input.
      std::lock_guard<std::mutex> g(q->m);
      Clock::time_point due;
      return NextTimer(*q, &due) && due <= Clock::now() ? WAIT_OBJECT_0 + count : WAIT_TIMEOUT;
    }
  }
}

namespace q9msg {

int RunMessageLoop() {
  MSG msg;
  BOOL r;
  while ((r = GetMessage(&msg, nullptr, 0, 0)) != 0) {
    // Must be told apart from TRUE, as msg holds no message after a failure.
    if (r == -1) return -1;
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  return static_cast<int>(msg.wParam);
}

DWORD WaitDispatching(DWORD count, const HANDLE* handles, DWORD milliseconds) {
  auto deadline = milliseconds == INFINITE ? Clock::time_point::max()
                                           : Clock::now() + std::chrono::milliseconds(milliseconds);
  auto left = [&] { return milliseconds == INFINITE ? INFINITE : MillisecondsUntil(deadline); };
  for (;;) {
    DWORD r = MsgWaitForMultipleObjects(count, handles, FALSE, left(), QS_ALLINPUT);
    // Anything but input ends the wait: a signalled object, a timeout or a failure.
    if (r != WAIT_OBJECT_0 + count) return r;
    MSG msg;
    // Looks without removing first, so that a quit can be seen and still stay in the queue.
    while (PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
      if (msg.message == WM_QUIT) {
        // The quit belongs to the thread's own loop: leave it queued and wait
        // on the objects alone.
        if (count == 0) return WAIT_TIMEOUT;
        return WaitForMultipleObjects(count, handles, FALSE, left());
      }
      // May find nothing: sent messages run first, and one of them may have destroyed the window
      // or killed the timer.
      if (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    }
    // Once the time is up, the objects get a last look with no wait, so one signalled during the
    // dispatching is still reported.
    if (milliseconds != INFINITE && Clock::now() >= deadline)
      return count ? WaitForMultipleObjects(count, handles, FALSE, 0) : WAIT_TIMEOUT;
  }
}

void SetWakeHook(std::function<void()> hook) {
  auto q = CurrentQueue();
  std::lock_guard<std::mutex> g(q->m);
  // Replaces the earlier hook; an empty one removes it. Another thread may still be calling a copy
  // of the old one after this returns.
  q->wakeHook = std::move(hook);
}

// Tells an outside loop how long it may sleep: 0 with input queued or a timer due, INFINITE with
// neither input nor timers.
DWORD GetQueueWaitTime() {
  auto q = CurrentQueue();
  std::lock_guard<std::mutex> g(q->m);
  if (q->input->count > 0) return 0;
  Clock::time_point due;
  return NextTimer(*q, &due) ? MillisecondsUntil(due) : INFINITE;
}

}  // namespace q9msg

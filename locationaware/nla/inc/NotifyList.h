// A list of handler pointers shared between threads: handlers are added and
// removed under the list's mutex, and notifications are made on a copy taken
// under it, so a handler may remove itself while it is being called.
//
// A wait for the mutex is bounded (5000 ms); when it expires, the operation
// is skipped and logged, and the list is neither read nor changed.
#pragma once

#include <vector>

#include "m_log.h"
#include "m_sync.h"

template <class T>
class CNotifyList {
 public:
  static constexpr DWORD kLockWaitMs = 5000;

  CNotifyList() : m_mutex(false) {}
  virtual ~CNotifyList() = default;
  CNotifyList(const CNotifyList&) = delete;
  CNotifyList& operator=(const CNotifyList&) = delete;

  // Appends the handler (the same one may be there twice); false for a null
  // handler or when the list could not be locked.
  virtual bool AddHandler(T* handler) {
    if (!handler) return false;
    if (!Lock("CNotifyList::AddHandler")) return false;
    m_handlers.push_back(handler);
    m_mutex.Release();
    return true;
  }

  // Removes the first entry equal to the handler.
  virtual bool RemoveHandler(T* handler) {
    if (!Lock("CNotifyList::RemoveHandler")) return false;
    bool found = false;
    for (auto it = m_handlers.begin(); it != m_handlers.end(); ++it) {
      if (*it == handler) {
        m_handlers.erase(it);
        found = true;
        break;
      }
    }
    m_mutex.Release();
    return found;
  }

 protected:
  // A copy of the list as it is now; false (and nothing) when it could not be locked.
  bool Snapshot(std::vector<T*>* copy, const char* where) {
    if (!Lock(where)) return false;
    *copy = m_handlers;
    m_mutex.Release();
    return true;
  }

 private:
  bool Lock(const char* where) {
    int r = m_mutex.Acquire(kLockWaitMs);
    if (r == 0 || r == 128) return true;
    Q9LOG_ERROR(where, "Timed out waiting for the handler list; the operation is skipped", r);
    return false;
  }

  UMutex m_mutex;
  std::vector<T*> m_handlers;
};

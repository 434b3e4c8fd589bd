// A mutex shared by name between the processes of one user. It lives in
// shared memory as a robust process-shared mutex, so the death of its holder
// is seen by the next waiter (WAIT_ABANDONED) and the lock is taken over.
// Like the classic named mutex it is re-entrant for the owning thread, and
// all objects of one process that name the same mutex share it.
#pragma once

#include <memory>
#include <string>

#include "win/types.h"

namespace q9sync {

class NamedMutex {
 public:
  // Opens the mutex, creating it when it does not exist. An empty name makes an
  // unnamed mutex of this process alone. Throws std::system_error when the shared
  // memory cannot be opened or mapped.
  explicit NamedMutex(const std::string& name);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // WAIT_OBJECT_0, WAIT_ABANDONED (acquired after the holder died), WAIT_TIMEOUT or WAIT_FAILED.
  DWORD Acquire(DWORD milliseconds);
  // False (ERROR_NOT_OWNER-like) when the calling thread does not own it.
  bool Release();
  // The shared-memory object name derived from the mutex name.
  const std::string& SystemName() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The POSIX shared-memory name used for a mutex name: per user, and limited to
// characters valid in such names.
std::string SharedMemoryName(const std::string& name);

}  // namespace q9sync

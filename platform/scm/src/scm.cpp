/*
 * Carries out the service control functions by checking a handle and its arguments and passing the
 * work to a backend. A manager handle is opened first and takes on the current backend; service
 * handles come from it and inherit that backend. A failure sets the last error and returns null or
 * FALSE. The handle table and the current backend each have a lock of their own, and neither is
 * held while a backend opens, starts, controls or queries a service.
 */
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "scm/scm.h"

namespace {

// What a handle stands for. Handles are numbers into a table, so a closed or
// made-up handle is refused instead of followed.
struct Entry {
  // Held by each handle, so SetBackend affects only managers opened later, and a service handle
  // still works after its manager is closed.
  std::shared_ptr<q9scm::Backend> backend;
  bool manager = false;
  std::string name;  // of a service
};

std::mutex g_handlesLock;
std::map<std::uintptr_t, Entry> g_handles;
// Starts above zero, since a null handle means failure, and moves on with each handle, so a closed
// one does not come to name something else.
std::uintptr_t g_nextHandle = 0x5C00;

SC_HANDLE Add(Entry entry) {
  std::lock_guard<std::mutex> lock(g_handlesLock);
  std::uintptr_t id = g_nextHandle;
  g_nextHandle += 4;
  g_handles.emplace(id, std::move(entry));
  return reinterpret_cast<SC_HANDLE>(id);
}

// A copy of the handle's entry; false for an unknown handle.
bool Find(SC_HANDLE h, Entry* entry) {
  // Copying under the lock lets another thread close the handle while the caller goes on with its
  // own entry.
  std::lock_guard<std::mutex> lock(g_handlesLock);
  auto it = g_handles.find(reinterpret_cast<std::uintptr_t>(h));
  if (it == g_handles.end()) return false;
  *entry = it->second;
  return true;
}

}  // namespace

namespace q9scm {

namespace {
std::mutex g_lock;
std::shared_ptr<Backend> g_backend;
}  // namespace

void SetBackend(std::shared_ptr<Backend> backend) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_backend = std::move(backend);
}

std::shared_ptr<Backend> CurrentBackend() {
  std::lock_guard<std::mutex> lock(g_lock);
  // Made on first use, and again after SetBackend was given null.
  if (!g_backend) g_backend = SystemdBackend();
  return g_backend;
}

}  // namespace q9scm

namespace {

template <typename T>
T Fail(DWORD error, T value) {
  SetLastError(error);
  return value;
}

// The two kinds do not stand in for each other: a manager handle given to StartServiceA is an
// invalid handle.
bool FindService(SC_HANDLE h, Entry* e) { return Find(h, e) && !e->manager; }
bool FindManager(SC_HANDLE h, Entry* e) { return Find(h, e) && e->manager; }

}  // namespace

SC_HANDLE OpenSCManagerA(const char* machine, const char*, DWORD) {
  if (machine && *machine) return Fail<SC_HANDLE>(ERROR_NOT_SUPPORTED, nullptr);  // this machine only
  auto backend = q9scm::CurrentBackend();
  if (DWORD e = backend->Connect()) return Fail<SC_HANDLE>(e, nullptr);
  return Add({std::move(backend), true, {}});
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, DWORD) {
  Entry m;
  if (!FindManager(manager, &m)) return Fail<SC_HANDLE>(ERROR_INVALID_HANDLE, nullptr);
  if (!name || !*name) return Fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
  if (DWORD e = m.backend->Open(name)) return Fail<SC_HANDLE>(e, nullptr);
  return Add({m.backend, false, name});
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* name, const char*, DWORD, DWORD type, DWORD startType, DWORD,
                         const char* binaryPath, const char*, DWORD*, const char*, const char*, const char*) {
  Entry m;
  if (!FindManager(manager, &m)) return Fail<SC_HANDLE>(ERROR_INVALID_HANDLE, nullptr);
  if (!name || !*name) return Fail<SC_HANDLE>(ERROR_INVALID_NAME, nullptr);
  if (!binaryPath || !*binaryPath) return Fail<SC_HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
  // Only the name, both types and the program path reach the backend; the other arguments are
  // ignored.
  if (DWORD e = m.backend->Create(name, type, startType, binaryPath)) return Fail<SC_HANDLE>(e, nullptr);
  return Add({m.backend, false, name});
}

BOOL StartServiceA(SC_HANDLE service, DWORD, const char**) {
  Entry e;
  if (!FindService(service, &e)) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  if (DWORD r = e.backend->Start(e.name)) return Fail<BOOL>(r, FALSE);
  return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  Entry e;
  if (!FindService(service, &e)) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  if (!status) return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  SERVICE_STATUS_PROCESS s{};
  DWORD r = e.backend->Control(e.name, control, &s);
  // SERVICE_STATUS has the same seven fields, in the same order, that SERVICE_STATUS_PROCESS
  // begins with, so copying its size drops just the process id and flags. This happens on failure
  // too, with whatever the backend filled in, or zeros.
  std::memcpy(status, &s, sizeof *status);
  if (r) return Fail<BOOL>(r, FALSE);
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE service, int level, BYTE* buffer, DWORD size, DWORD* needed) {
  Entry e;
  if (!FindService(service, &e)) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  if (level != SC_STATUS_PROCESS_INFO) return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
  // Set before the buffer is checked, so a caller may pass a null buffer to learn the size.
  if (needed) *needed = sizeof(SERVICE_STATUS_PROCESS);
  if (!buffer || size < sizeof(SERVICE_STATUS_PROCESS)) return Fail<BOOL>(ERROR_INSUFFICIENT_BUFFER, FALSE);
  SERVICE_STATUS_PROCESS s{};
  if (DWORD r = e.backend->Query(e.name, &s)) return Fail<BOOL>(r, FALSE);
  std::memcpy(buffer, &s, sizeof s);
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  std::lock_guard<std::mutex> lock(g_handlesLock);
  // Only the handle goes; the service keeps its state, and other handles to it stay valid.
  if (!g_handles.erase(reinterpret_cast<std::uintptr_t>(handle))) return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
  return TRUE;
}

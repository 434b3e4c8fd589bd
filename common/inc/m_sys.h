// Owners of handles and memory blocks, and security attributes from a
// security-descriptor text.
#pragma once

#include <sys/types.h>

#include "win/event.h"
#include "win/types.h"

// Blocks of the classic local heap: LMEM_ZEROINIT clears them.
constexpr UINT LMEM_FIXED = 0x0;
constexpr UINT LMEM_ZEROINIT = 0x40;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
using HLOCAL = void*;
HLOCAL LocalAlloc(UINT flags, std::size_t bytes);
// Null on success, as the classic function answers.
HLOCAL LocalFree(HLOCAL block);

// Releases what it holds when it goes; attaching a new value first releases
// the held one unless it is the same.
template <typename T, BOOL (*Release)(T), T Empty>
class UAutoHolder {
 public:
  UAutoHolder() = default;
  explicit UAutoHolder(T value) : m_value(value) {}
  ~UAutoHolder() { reset(); }
  UAutoHolder(const UAutoHolder&) = delete;
  UAutoHolder& operator=(const UAutoHolder&) = delete;
  T get() const { return m_value; }
  operator T() const { return m_value; }
  bool valid() const { return m_value != Empty; }
  void attach(T value) {
    if (value == m_value) return;
    reset();
    m_value = value;
  }
  T detach() {
    T v = m_value;
    m_value = Empty;
    return v;
  }
  void reset() {
    if (m_value != Empty) Release(m_value);
    m_value = Empty;
  }

 private:
  T m_value = Empty;
};

// Of the WinINet-shaped layer: a program that keeps such handles links that layer.
BOOL InternetCloseHandle(void* handle);

namespace q9sys {
inline BOOL CloseLocal(void* block) { return LocalFree(block) == nullptr; }
BOOL CloseLibrary(void* module);  // a module from dlopen
inline BOOL CloseInternet(void* handle) { return InternetCloseHandle(handle); }
}  // namespace q9sys

// Kernel objects (events, tokens): CloseHandle.
using UAutoHandle = UAutoHolder<HANDLE, CloseHandle, nullptr>;
// File handles: empty is INVALID_HANDLE_VALUE; null is closed like any other value.
class UAutoFileHandle {
 public:
  explicit UAutoFileHandle(HANDLE h = INVALID_HANDLE_VALUE) : m_value(h) {}
  ~UAutoFileHandle() {
    if (m_value != INVALID_HANDLE_VALUE) CloseHandle(m_value);
  }
  UAutoFileHandle(const UAutoFileHandle&) = delete;
  UAutoFileHandle& operator=(const UAutoFileHandle&) = delete;
  HANDLE get() const { return m_value; }
  operator HANDLE() const { return m_value; }

 private:
  HANDLE m_value;
};
using UAutoInternetHandle = UAutoHolder<void*, q9sys::CloseInternet, nullptr>;
using UAutoLibrary = UAutoHolder<void*, q9sys::CloseLibrary, nullptr>;
using UAutoLocalMemory = UAutoHolder<void*, q9sys::CloseLocal, nullptr>;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
};

// Security attributes from a security-descriptor text ("D:P(A;OICI;GA;;;SY)
// (A;OICI;GA;;;OW)"). Here a descriptor holds the permission bits that its
// access list grants: the owner's from OW, CO and the owner's own entries,
// everybody else's from WD, AU, BU and IU; system and administrators need no
// bits. S_OK, with the descriptor in both outputs (free it with LocalFree);
// otherwise HRESULT_FROM_WIN32 of the error, after an error line.
HRESULT GetSecurityAttributes(const char* sddl, SECURITY_ATTRIBUTES* attributes, void** descriptor);
// The permission bits of a descriptor made by GetSecurityAttributes; false for anything else.
bool SecurityDescriptorMode(const void* descriptor, mode_t* mode);

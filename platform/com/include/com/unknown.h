// IUnknown and the class factory, task memory, and CComPtr.
//
// An interface is an abstract class whose virtual functions are its slots in
// declaration order, with no virtual destructor (that would take a slot), so
// a caller in another module calls through the same table. Each interface
// names its identifier as the static member 'iid'; q9com::uuidof<I>() reads it.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "com/errors.h"
#include "com/guid.h"

inline constexpr IID IID_IUnknown = q9com::MakeGuid("00000000-0000-0000-C000-000000000046");
inline constexpr IID IID_IClassFactory = q9com::MakeGuid("00000001-0000-0000-C000-000000000046");

struct IUnknown {
  static constexpr const IID& iid = IID_IUnknown;
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};
using LPUNKNOWN = IUnknown*;

struct IClassFactory : IUnknown {
  static constexpr const IID& iid = IID_IClassFactory;
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};

namespace q9com {
template <class I>
constexpr const IID& uuidof() {
  return I::iid;
}
}  // namespace q9com

// Task memory: blocks that one side allocates and the other frees.
void* CoTaskMemAlloc(std::size_t bytes);
void* CoTaskMemRealloc(void* block, std::size_t bytes);
void CoTaskMemFree(void* block);

// The owner of one interface reference.
template <class T>
class CComPtr {
 public:
  CComPtr() noexcept = default;
  CComPtr(T* p) noexcept : p(p) {
    if (p) p->AddRef();
  }
  CComPtr(const CComPtr& other) noexcept : CComPtr(other.p) {}
  CComPtr(CComPtr&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
  ~CComPtr() { Release(); }
  CComPtr& operator=(T* other) noexcept {
    if (other) other->AddRef();
    Release();
    p = other;
    return *this;
  }
  CComPtr& operator=(const CComPtr& other) noexcept { return *this = other.p; }
  CComPtr& operator=(CComPtr&& other) noexcept {
    // operator& is the out-parameter form: the object's own address is wanted here.
    if (this != std::addressof(other)) {
      Release();
      p = std::exchange(other.p, nullptr);
    }
    return *this;
  }

  operator T*() const noexcept { return p; }
  T* operator->() const noexcept { return p; }
  // For out parameters: the pointer must be empty.
  T** operator&() noexcept { return &p; }
  bool operator!() const noexcept { return p == nullptr; }
  T* get() const noexcept { return p; }

  void Release() noexcept {
    if (T* old = std::exchange(p, nullptr)) old->Release();
  }
  void Attach(T* other) noexcept {
    Release();
    p = other;
  }
  T* Detach() noexcept { return std::exchange(p, nullptr); }
  HRESULT CopyTo(T** out) const noexcept {
    if (!out) return E_POINTER;
    *out = p;
    if (p) p->AddRef();
    return S_OK;
  }
  template <class Q>
  HRESULT QueryInterface(Q** out) const noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!p) return E_POINTER;
    return p->QueryInterface(q9com::uuidof<Q>(), reinterpret_cast<void**>(out));
  }

  T* p = nullptr;
};

// Building objects: reference counting, QueryInterface from the class's own
// table, aggregation, class factories and the module's count of live objects
// and locks (what DllCanUnloadNow answers).
//
// A class T derives from ObjectRoot and its interfaces and defines
//   void* GetInterface(REFIID riid);   // the interface pointer, or null
// in the order its QueryInterface answers; IID_IUnknown must give the primary
// interface. It may define HRESULT FinalConstruct() (run once before the
// creator gets the object; a failure destroys it) and void FinalRelease().
// Object<T> makes it a complete object; AggObject<T> an aggregated one whose
// IUnknown calls go to the outer object. The reference count starts at 0.
#pragma once

#include <atomic>
#include <new>
#include <type_traits>
#include <utility>

#include "com/unknown.h"

namespace q9com {

// The live objects and locks of this module. Each module of the suite links
// its own copy of this layer, so the count is the module's own.
void ModuleLock();
void ModuleUnlock();
long ModuleLockCount();

class ObjectRoot {
 public:
  ObjectRoot() = default;
  ObjectRoot(const ObjectRoot&) = delete;
  ObjectRoot& operator=(const ObjectRoot&) = delete;

  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}

  // The controlling unknown: the outer object when aggregated, else null.
  IUnknown* OuterUnknown() const { return m_outer; }

 protected:
  ~ObjectRoot() = default;

  template <class T>
  static HRESULT QueryFrom(T* self, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = self->GetInterface(riid);
    if (!*object) return E_NOINTERFACE;
    static_cast<IUnknown*>(*object)->AddRef();
    return S_OK;
  }

  std::atomic<ULONG> m_ref{0};
  IUnknown* m_outer = nullptr;

  template <class>
  friend class Object;
  template <class>
  friend class AggObject;
};

template <class T>
class Object final : public T {
 public:
  template <class... A>
  explicit Object(A&&... args) : T(std::forward<A>(args)...) {
    ModuleLock();
  }
  ~Object() {
    this->FinalRelease();
    ModuleUnlock();
  }

  HRESULT QueryInterface(REFIID riid, void** object) override { return ObjectRoot::QueryFrom<T>(this, riid, object); }
  ULONG AddRef() override { return ++this->m_ref; }
  ULONG Release() override {
    ULONG left = --this->m_ref;
    if (left == 0) delete this;
    return left;
  }

  // A new object with reference count 0, FinalConstruct done; E_OUTOFMEMORY or
  // FinalConstruct's failure leave *out null.
  template <class... A>
  static HRESULT CreateInstance(Object** out, A&&... args) {
    if (!out) return E_POINTER;
    *out = nullptr;
    auto* p = new (std::nothrow) Object(std::forward<A>(args)...);
    if (!p) return E_OUTOFMEMORY;
    ++p->m_ref;  // FinalConstruct may hand out and drop references
    HRESULT hr = p->FinalConstruct();
    --p->m_ref;
    if (FAILED(hr)) {
      delete p;
      return hr;
    }
    *out = p;
    return S_OK;
  }
};

// An aggregated T: its own IUnknown (this class) counts and answers
// IID_IUnknown; every interface of T delegates IUnknown to the outer object.
template <class T>
class AggObject final : public IUnknown {
 public:
  explicit AggObject(IUnknown* outer) : m_contained(outer) { ModuleLock(); }
  ~AggObject() {
    m_contained.FinalRelease();
    ModuleUnlock();
  }
  AggObject(const AggObject&) = delete;
  AggObject& operator=(const AggObject&) = delete;

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown) {
      *object = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return ObjectRoot::QueryFrom<T>(&m_contained, riid, object);
  }
  ULONG AddRef() override { return ++m_ref; }
  ULONG Release() override {
    ULONG left = --m_ref;
    if (left == 0) delete this;
    return left;
  }

  static HRESULT CreateInstance(IUnknown* outer, AggObject** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!outer) return E_INVALIDARG;
    auto* p = new (std::nothrow) AggObject(outer);
    if (!p) return E_OUTOFMEMORY;
    ++p->m_ref;
    HRESULT hr = p->m_contained.FinalConstruct();
    --p->m_ref;
    if (FAILED(hr)) {
      delete p;
      return hr;
    }
    *out = p;
    return S_OK;
  }

  T& contained() { return m_contained; }

 private:
  class Contained final : public T {
   public:
    explicit Contained(IUnknown* outer) { this->m_outer = outer; }
    HRESULT QueryInterface(REFIID riid, void** object) override { return this->m_outer->QueryInterface(riid, object); }
    ULONG AddRef() override { return this->m_outer->AddRef(); }
    ULONG Release() override { return this->m_outer->Release(); }
  };

  std::atomic<ULONG> m_ref{0};
  Contained m_contained;
};

// Creates a T for a class factory: aggregated when an outer object is given
// (then only IID_IUnknown may be asked for), else plain.
template <class T, bool Aggregatable = true>
HRESULT CreateObject(IUnknown* outer, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (outer) {
    if constexpr (!Aggregatable) {
      return CLASS_E_NOAGGREGATION;
    } else {
      if (riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
      AggObject<T>* p = nullptr;
      HRESULT hr = AggObject<T>::CreateInstance(outer, &p);
      if (FAILED(hr)) return hr;
      p->AddRef();
      hr = p->QueryInterface(riid, object);
      p->Release();
      return hr;
    }
  } else {
    Object<T>* p = nullptr;
    HRESULT hr = Object<T>::CreateInstance(&p);
    if (FAILED(hr)) return hr;
    p->AddRef();
    hr = p->QueryInterface(riid, object);
    p->Release();
    return hr;
  }
}

// The class object of a creatable class: CreateInstance makes a T through
// 'create' (CreateObject<T> or the class's own), LockServer locks the module.
class ClassFactory : public ObjectRoot, public IClassFactory {
 public:
  using Creator = HRESULT (*)(IUnknown* outer, REFIID riid, void** object);
  explicit ClassFactory(Creator create) : m_create(create) {}
  virtual ~ClassFactory() = default;

  void* GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) return static_cast<IClassFactory*>(this);
    return nullptr;
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
    return m_create(outer, riid, object);
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock) ModuleLock();
    else ModuleUnlock();
    return S_OK;
  }

 private:
  Creator m_create;
};

// DllGetClassObject for a table of classes: the factory of the class asked
// for, CLASS_E_CLASSNOTAVAILABLE for any other.
struct ClassEntry {
  const CLSID* clsid;
  ClassFactory::Creator create;
};
HRESULT GetClassObjectFrom(const ClassEntry* table, std::size_t count, REFCLSID clsid, REFIID riid, void** object);

}  // namespace q9com

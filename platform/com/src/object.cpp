/*
 * Counts module locks and, for a table of classes, builds the class factory that matches a
 * requested CLSID.
 */
#include "com/object.h"

namespace q9com {

namespace {
std::atomic<long> g_moduleLocks{0};
}

void ModuleLock() { ++g_moduleLocks; }
void ModuleUnlock() { --g_moduleLocks; }
long ModuleLockCount() { return g_moduleLocks.load(); }

HRESULT GetClassObjectFrom(const ClassEntry* table, std::size_t count, REFCLSID clsid, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    if (*table[i].clsid != clsid) continue;
    Object<ClassFactory>* factory = nullptr;
    HRESULT hr = Object<ClassFactory>::CreateInstance(&factory, table[i].create);
    if (FAILED(hr)) return hr;
    // Holds the factory during QueryInterface; the Release below drops this reference, leaving
    // only the one a successful query took.
    factory->AddRef();
    hr = factory->QueryInterface(riid, object);
    factory->Release();
    return hr;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

}  // namespace q9com

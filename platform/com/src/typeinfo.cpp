// ITypeLib and ITypeInfo over a static description.
#include "com/typeinfo.h"

#include <cstring>
#include <memory>
#include <new>

#include "com/object.h"

namespace q9com {
namespace {

// Folds only A to Z. The loop ends with the shorter string, and the last comparison then tells
// equal from prefix: "Open" and "OpenFile" stop at 0 against F.
bool SameNameNoCase(const char16_t* a, const char16_t* b) {
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
  for (; *a && *b; ++a, ++b)
    if (lower(*a) != lower(*b)) return false;
  return *a == *b;
}

class TypeLibObject;

// Describes one entry of the static table, chosen by m_index. It holds a reference to its library,
// while the library keeps none back, so there is no cycle.
class TypeInfoObject : public ObjectRoot, public ITypeInfo {
 public:
  // Must run once before other calls, since they use m_desc unchecked; a second call would lose
  // the earlier library reference.
  void Init(ITypeLib* lib, const TypeLibDesc* desc, std::size_t index) {
    m_lib = lib;
    m_lib->AddRef();
    m_desc = desc;
    m_index = index;
  }
  ~TypeInfoObject() {
    if (m_lib) m_lib->Release();
  }
  void* GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_ITypeInfo) return static_cast<ITypeInfo*>(this);
    return nullptr;
  }
  const TypeDesc& type() const { return m_desc->types[m_index]; }

  // The result is allocated with new and freed by ReleaseTypeAttr, so the caller must not use
  // another deallocator. Fields not set below stay zero.
  HRESULT GetTypeAttr(TYPEATTR** attr) override {
    if (!attr) return E_POINTER;
    auto* a = new (std::nothrow) TYPEATTR{};
    if (!a) return E_OUTOFMEMORY;
    a->guid = type().guid;
    a->typekind = type().kind;
    a->cFuncs = static_cast<WORD>(type().functionCount);
    a->cImplTypes = static_cast<WORD>(type().implCount);
    a->wMajorVerNum = m_desc->major;
    a->wMinorVerNum = m_desc->minor;
    *attr = a;
    return S_OK;
  }
  void ReleaseTypeAttr(TYPEATTR* attr) override { delete attr; }
  HRESULT GetFuncDesc(UINT index, FUNCDESC** desc) override {
    if (!desc) return E_POINTER;
    *desc = nullptr;
    if (index >= type().functionCount) return TYPE_E_ELEMENTNOTFOUND;
    // Every function is described as a plain method, never as property access.
    auto* d = new (std::nothrow) FUNCDESC{type().functions[index].memid, DISPATCH_METHOD};
    if (!d) return E_OUTOFMEMORY;
    *desc = d;
    return S_OK;
  }
  void ReleaseFuncDesc(FUNCDESC* desc) override { delete desc; }
  // Only the function name is reported, not its parameters, so count is at most 1. With maxNames 0
  // a known memid gives S_OK and count 0.
  HRESULT GetNames(MEMBERID memid, BSTR* names, UINT maxNames, UINT* count) override {
    if (!names || !count) return E_POINTER;
    *count = 0;
    for (std::size_t i = 0; i < type().functionCount; ++i) {
      if (type().functions[i].memid != memid) continue;
      if (maxNames == 0) return S_OK;
      names[0] = SysAllocString(type().functions[i].name);
      if (!names[0]) return E_OUTOFMEMORY;
      *count = 1;
      return S_OK;
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
    if (!names || !ids) return E_POINTER;
    if (count == 0) return E_INVALIDARG;
    HRESULT hr = S_OK;
    // All ids start as unknown because only names[0] can be resolved. For names Open and path,
    // ids[0] gets Open's memid, ids[1] stays DISPID_UNKNOWN and the result is DISP_E_UNKNOWNNAME.
    for (UINT n = 0; n < count; ++n) ids[n] = DISPID_UNKNOWN;
    for (std::size_t i = 0; i < type().functionCount; ++i)
      if (names[0] && SameNameNoCase(names[0], type().functions[i].name)) {
        ids[0] = type().functions[i].memid;
        break;
      }
    if (ids[0] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    return count > 1 ? DISP_E_UNKNOWNNAME : hr;
  }
  HRESULT GetImplTypeFlags(UINT index, INT* flags) override {
    if (!flags) return E_POINTER;
    if (index >= type().implCount) return TYPE_E_ELEMENTNOTFOUND;
    *flags = type().impls[index].flags;
    return S_OK;
  }
  // The reference is simply the index of the type in the library's table, so GetRefTypeInfo can
  // pass it straight to GetTypeInfo, which checks the range.
  HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* ref) override {
    if (!ref) return E_POINTER;
    if (index >= type().implCount) return TYPE_E_ELEMENTNOTFOUND;
    *ref = static_cast<HREFTYPE>(type().impls[index].type);
    return S_OK;
  }
  HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) override { return m_lib->GetTypeInfo(ref, info); }
  HRESULT GetContainingTypeLib(ITypeLib** lib, UINT* index) override {
    if (!lib) return E_POINTER;
    *lib = m_lib;
    m_lib->AddRef();
    if (index) *index = static_cast<UINT>(m_index);
    return S_OK;
  }

 private:
  ITypeLib* m_lib = nullptr;
  const TypeLibDesc* m_desc = nullptr;
  std::size_t m_index = 0;
};

class TypeLibObject : public ObjectRoot, public ITypeLib {
 public:
  void* GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_ITypeLib) return static_cast<ITypeLib*>(this);
    return nullptr;
  }
  const TypeLibDesc* m_desc = nullptr;

  UINT GetTypeInfoCount() override { return static_cast<UINT>(m_desc->count); }
  HRESULT GetTypeInfo(UINT index, ITypeInfo** info) override {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (index >= m_desc->count) return TYPE_E_ELEMENTNOTFOUND;
    // Each call builds a new object, so two requests for the same index give separate objects.
    Object<TypeInfoObject>* made = nullptr;
    HRESULT hr = Object<TypeInfoObject>::CreateInstance(&made);
    if (FAILED(hr)) return hr;
    made->Init(this, m_desc, index);
    made->AddRef();
    *info = made;
    return S_OK;
  }
  // A linear search in which the first matching GUID wins; GetTypeInfo then creates the object and
  // sets the output.
  HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) override {
    if (!info) return E_POINTER;
    *info = nullptr;
    for (std::size_t i = 0; i < m_desc->count; ++i)
      if (m_desc->types[i].guid == guid) return GetTypeInfo(static_cast<UINT>(i), info);
    return TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT GetLibAttr(TLIBATTR** attr) override {
    if (!attr) return E_POINTER;
    auto* a = new (std::nothrow) TLIBATTR{m_desc->guid, 0, m_desc->major, m_desc->minor};
    if (!a) return E_OUTOFMEMORY;
    *attr = a;
    return S_OK;
  }
  void ReleaseTLibAttr(TLIBATTR* attr) override { delete attr; }
};

}  // namespace

// The description is kept by pointer, not copied, so it must outlive the library and each type
// info made from it.
HRESULT CreateTypeLib(const TypeLibDesc* desc, ITypeLib** lib) {
  if (!lib) return E_POINTER;
  *lib = nullptr;
  if (!desc) return E_INVALIDARG;
  Object<TypeLibObject>* made = nullptr;
  HRESULT hr = Object<TypeLibObject>::CreateInstance(&made);
  if (FAILED(hr)) return hr;
  // Set before the library is handed out, as its methods read m_desc without a check.
  made->m_desc = desc;
  made->AddRef();
  *lib = made;
  return S_OK;
}

}  // namespace q9com

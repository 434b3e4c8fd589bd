/*
 * Implements SAFEARRAY creation, copying, locking and element access. An array takes two blocks:
 * the header with its hidden prefix, and a zero-filled data block that is absent when there are no
 * elements. Get and put calls find an element with ElementAt and duplicate it with CopyElement, so
 * the array holds its own strings, variants and interface references. Destroying releases those
 * elements and is refused while the lock count is above zero.
 */
#include <cstdlib>
#include <cstring>
#include <new>

#include "com/dispatch.h"
#include "com/variant.h"

// The header sits in one block behind a 16-byte prefix whose last four bytes
// hold the element type. Bounds are kept last dimension first; element
// (i0, i1, ...) with rgIndices[0] for rgsabound[0] varies fastest.

namespace {

constexpr std::size_t kPrefix = 16;

ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
    case VT_DECIMAL: return sizeof(DECIMAL);
    case VT_VARIANT: return sizeof(VARIANT);
    case VT_BSTR: return sizeof(BSTR);
    case VT_UNKNOWN: case VT_DISPATCH: return sizeof(void*);
    default: return 0;
  }
}

USHORT FeatureOf(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR: return FADF_BSTR;
    case VT_VARIANT: return FADF_VARIANT;
    case VT_UNKNOWN: return FADF_UNKNOWN;
    case VT_DISPATCH: return FADF_DISPATCH;
    default: return 0;
  }
}

// Steps back from the header into the prefix, so it works only on headers made by Allocate.
VARTYPE& TypeOf(SAFEARRAY* a) {
  return *reinterpret_cast<VARTYPE*>(reinterpret_cast<unsigned char*>(a) - 4);
}

std::size_t Total(const SAFEARRAY* a) {
  std::size_t n = 1;
  for (USHORT i = 0; i < a->cDims; ++i) n *= a->rgsabound[i].cElements;
  return n;
}

SAFEARRAY* Allocate(VARTYPE vt, UINT dims) {
  // SAFEARRAY already contains one bound, hence dims - 1; dims must be at least 1 or the
  // subtraction would wrap. calloc leaves pvData null and cLocks zero.
  std::size_t bytes = kPrefix + sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND);
  auto* block = static_cast<unsigned char*>(std::calloc(1, bytes));
  if (!block) return nullptr;
  auto* a = reinterpret_cast<SAFEARRAY*>(block + kPrefix);
  a->cDims = static_cast<USHORT>(dims);
  a->fFeatures = static_cast<USHORT>(FADF_HAVEVARTYPE | FeatureOf(vt));
  a->cbElements = ElementSize(vt);
  TypeOf(a) = vt;
  return a;
}

void FreeHeader(SAFEARRAY* a) { std::free(reinterpret_cast<unsigned char*>(a) - kPrefix); }

// Relies on the data being zeroed at allocation: an unfilled slot reads as a null pointer or an
// empty VARIANT, so a partly filled array can be released too.
void ReleaseElements(SAFEARRAY* a) {
  if (!a->pvData) return;
  std::size_t n = Total(a);
  VARTYPE vt = TypeOf(a);
  for (std::size_t i = 0; i < n; ++i) {
    void* e = static_cast<unsigned char*>(a->pvData) + i * a->cbElements;
    if (vt == VT_BSTR) SysFreeString(*static_cast<BSTR*>(e));
    else if (vt == VT_VARIANT) VariantClear(static_cast<VARIANT*>(e));
    else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && *static_cast<IUnknown**>(e))
      (*static_cast<IUnknown**>(e))->Release();
  }
}

// Copies one element into raw storage that holds nothing yet.
HRESULT CopyElement(VARTYPE vt, const void* from, void* to, ULONG size) {
  if (vt == VT_BSTR) {
    BSTR s = *static_cast<const BSTR*>(from);
    BSTR copy = nullptr;
    if (s && !(copy = SysAllocStringLen(s, SysStringLen(s)))) return E_OUTOFMEMORY;
    *static_cast<BSTR*>(to) = copy;
  } else if (vt == VT_VARIANT) {
    // VariantCopy clears its target first, so raw storage has to be made a valid empty VARIANT.
    VariantInit(static_cast<VARIANT*>(to));
    return VariantCopy(static_cast<VARIANT*>(to), static_cast<const VARIANT*>(from));
  } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    IUnknown* p = *static_cast<IUnknown* const*>(from);
    if (p) p->AddRef();
    *static_cast<IUnknown**>(to) = p;
  } else {
    std::memcpy(to, from, size);
  }
  return S_OK;
}

// Turns indices into an address, one index per stored bound. With rgsabound counts 3 and 2 and
// lower bounds 0, indices (1, 1) add 1 at stride 1 and 1 at stride 3, giving element 4.
HRESULT ElementAt(SAFEARRAY* a, const LONG* indices, void** element) {
  if (!a || !indices) return E_INVALIDARG;
  std::size_t offset = 0, stride = 1;
  for (USHORT i = 0; i < a->cDims; ++i) {
    const SAFEARRAYBOUND& b = a->rgsabound[i];
    long long at = static_cast<long long>(indices[i]) - b.lLbound;
    if (at < 0 || at >= static_cast<long long>(b.cElements)) return DISP_E_BADINDEX;
    offset += static_cast<std::size_t>(at) * stride;
    stride *= b.cElements;
  }
  *element = static_cast<unsigned char*>(a->pvData) + offset * a->cbElements;
  return S_OK;
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds) {
  if (!dims || dims > 0xFFFF || !bounds || !ElementSize(vt)) return nullptr;
  SAFEARRAY* a = Allocate(vt, dims);
  if (!a) return nullptr;
  unsigned long long total = 1;
  for (UINT i = 0; i < dims; ++i) {
    a->rgsabound[i] = bounds[dims - 1 - i];
    total *= bounds[i].cElements;
    // Checked after each factor: total was at most 2^31 and a count is below 2^32, so the product
    // stays under 2^63 and cannot wrap. Two dimensions of 65536 give 2^32 and are refused.
    if (total > (1ull << 31)) {
      FreeHeader(a);
      return nullptr;
    }
  }
  if (total) {
    a->pvData = std::calloc(static_cast<std::size_t>(total), a->cbElements);
    if (!a->pvData) {
      FreeHeader(a);
      return nullptr;
    }
  }
  return a;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
  SAFEARRAYBOUND b{elements, lowerBound};
  return SafeArrayCreate(vt, 1, &b);
}

HRESULT SafeArrayDestroy(SAFEARRAY* a) {
  if (!a) return S_OK;
  if (a->cLocks) return DISP_E_ARRAYISLOCKED;
  ReleaseElements(a);
  std::free(a->pvData);
  FreeHeader(a);
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** target) {
  if (!target) return E_INVALIDARG;
  *target = nullptr;
  if (!source) return S_OK;
  VARTYPE vt = TypeOf(source);
  SAFEARRAY* a = Allocate(vt, source->cDims);
  if (!a) return E_OUTOFMEMORY;
  for (USHORT i = 0; i < source->cDims; ++i) a->rgsabound[i] = source->rgsabound[i];
  std::size_t n = Total(source);
  if (n) {
    // Zeroed so that SafeArrayDestroy can clean up after a failure halfway: slots not yet copied
    // hold nothing to release.
    a->pvData = std::calloc(n, a->cbElements);
    if (!a->pvData) {
      FreeHeader(a);
      return E_OUTOFMEMORY;
    }
    for (std::size_t i = 0; i < n; ++i) {
      HRESULT hr = CopyElement(vt, static_cast<unsigned char*>(source->pvData) + i * a->cbElements,
                               static_cast<unsigned char*>(a->pvData) + i * a->cbElements, a->cbElements);
      if (FAILED(hr)) {
        SafeArrayDestroy(a);
        return hr;
      }
    }
  }
  *target = a;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* a) { return a ? a->cDims : 0; }
UINT SafeArrayGetElemsize(SAFEARRAY* a) { return a ? a->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* a, VARTYPE* vt) {
  if (!a || !vt) return E_INVALIDARG;
  *vt = TypeOf(a);
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* a, UINT dim, LONG* bound) {
  if (!a || !bound) return E_INVALIDARG;
  // Dimensions count from 1 in the caller's order, and the reversed storage puts dimension 1 of a
  // two-dimensional array in rgsabound[1].
  if (dim < 1 || dim > a->cDims) return DISP_E_BADINDEX;
  *bound = a->rgsabound[a->cDims - dim].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* a, UINT dim, LONG* bound) {
  if (!a || !bound) return E_INVALIDARG;
  if (dim < 1 || dim > a->cDims) return DISP_E_BADINDEX;
  // The upper bound is inclusive: lower bound 1 with 3 elements gives 3, and lower bound 0 with
  // none gives -1.
  const SAFEARRAYBOUND& b = a->rgsabound[a->cDims - dim];
  *bound = static_cast<LONG>(static_cast<long long>(b.lLbound) + b.cElements - 1);
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* a) {
  if (!a) return E_INVALIDARG;
  ++a->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* a) {
  if (!a) return E_INVALIDARG;
  if (!a->cLocks) return E_UNEXPECTED;
  --a->cLocks;
  return S_OK;
}

// Takes a lock that SafeArrayUnaccessData must give back. The pointer stored in data is null for
// an array without elements.
HRESULT SafeArrayAccessData(SAFEARRAY* a, void** data) {
  if (!a || !data) return E_INVALIDARG;
  ++a->cLocks;
  *data = a->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* a) { return SafeArrayUnlock(a); }

// value is treated as raw storage: what it held is overwritten, not released. The caller then owns
// the copied string, variant content or interface reference.
HRESULT SafeArrayGetElement(SAFEARRAY* a, const LONG* indices, void* value) {
  if (!value) return E_INVALIDARG;
  void* e;
  HRESULT hr = ElementAt(a, indices, &e);
  if (FAILED(hr)) return hr;
  return CopyElement(TypeOf(a), e, value, a->cbElements);
}

HRESULT SafeArrayPutElement(SAFEARRAY* a, const LONG* indices, void* value) {
  void* e;
  HRESULT hr = ElementAt(a, indices, &e);
  if (FAILED(hr)) return hr;
  VARTYPE vt = TypeOf(a);
  // Strings and objects are passed as themselves, everything else by pointer.
  const void* from = (vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH) ? &value : value;
  if (!from || (!value && vt != VT_BSTR && vt != VT_UNKNOWN && vt != VT_DISPATCH)) return E_INVALIDARG;
  alignas(VARIANT) unsigned char fresh[sizeof(VARIANT)];
  // The new value is copied before the old one is released, so a failed copy leaves the element
  // unchanged, and storing an element's own value into itself works.
  hr = CopyElement(vt, from, fresh, a->cbElements);
  if (FAILED(hr)) return hr;
  if (vt == VT_BSTR) SysFreeString(*static_cast<BSTR*>(e));
  else if (vt == VT_VARIANT) VariantClear(static_cast<VARIANT*>(e));
  else if ((vt == VT_UNKNOWN || vt == VT_DISPATCH) && *static_cast<IUnknown**>(e))
    (*static_cast<IUnknown**>(e))->Release();
  // Moves the bytes, and ownership with them, so fresh must not be released afterwards.
  std::memcpy(e, fresh, a->cbElements);
  return S_OK;
}

// VARIANT: the tagged value of automation calls, with copying, clearing and
// type conversion, and SAFEARRAY for arrays of such values.
//
// Conversions (VariantChangeType) cover what the suite passes: the integer
// types, VT_R4/VT_R8, VT_CY, VT_DECIMAL, VT_BOOL, VT_ERROR, VT_BSTR, VT_EMPTY,
// VT_NULL, and VT_DATE to and from numbers; by-reference values are read
// through their reference. Text is read and written with the invariant
// English conventions ("." as the decimal point); numbers out of the target's
// range give DISP_E_OVERFLOW, text that is no number DISP_E_TYPEMISMATCH, and
// conversions that do not exist (objects, arrays, dates as text)
// DISP_E_TYPEMISMATCH.
#pragma once

#include <cstdint>

#include "com/bstr.h"
#include "com/unknown.h"

using VARTYPE = unsigned short;
using VARIANT_BOOL = short;
using DATE = double;
using LCID = DWORD;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using CHAR = char;
using FLOAT = float;
using DOUBLE = double;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;
constexpr LCID LOCALE_USER_DEFAULT = 0x400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x800;

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

// Flags of VariantChangeType.
constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
constexpr USHORT VARIANT_ALPHABOOL = 0x02;

// Currency: a 64-bit integer in units of 1/10000.
union CY {
  struct {
    ULONG Lo;
    LONG Hi;
  };
  LONGLONG int64;
};

// A 96-bit integer with a power-of-ten scale (0 to 28) and a sign (0x80 negative).
struct DECIMAL {
  WORD wReserved;
  BYTE scale;
  BYTE sign;
  ULONG Hi32;
  ULONGLONG Lo64;
};
constexpr BYTE DECIMAL_NEG = 0x80;

struct IDispatch;
struct SAFEARRAY;

struct VARIANT {
  union {
    struct {
      VARTYPE vt;
      WORD wReserved1;
      WORD wReserved2;
      WORD wReserved3;
      union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        SHORT* piVal;
        LONG* plVal;
        LONGLONG* pllVal;
        FLOAT* pfltVal;
        DOUBLE* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        CY* pcyVal;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        void* byref;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        DECIMAL* pdecVal;
        CHAR* pcVal;
        USHORT* puiVal;
        ULONG* pulVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
      };
    };
    DECIMAL decVal;
  };
};
using VARIANTARG = VARIANT;
static_assert(sizeof(VARIANT) == 16, "DECIMAL overlays the whole value");

void VariantInit(VARIANT* v);
// Frees what the value owns (a string, an array, a reference) and leaves VT_EMPTY;
// DISP_E_BADVARTYPE for a type this layer does not know (the value is left as it is).
HRESULT VariantClear(VARIANT* v);
// Clears the target, then copies: strings and arrays duplicated, objects referenced,
// by-reference values keep the same reference.
HRESULT VariantCopy(VARIANT* target, const VARIANT* source);
// Like VariantCopy, but a by-reference source is copied as the value it refers to.
HRESULT VariantCopyInd(VARIANT* target, const VARIANT* source);
HRESULT VariantChangeType(VARIANT* target, const VARIANT* source, USHORT flags, VARTYPE vt);
HRESULT VariantChangeTypeEx(VARIANT* target, const VARIANT* source, LCID lcid, USHORT flags, VARTYPE vt);

// SAFEARRAY: one block of elements of one type with its bounds, first
// dimension last in rgsabound (the classic layout).
struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};
struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};
constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_UNKNOWN = 0x0200;
constexpr USHORT FADF_DISPATCH = 0x0400;
constexpr USHORT FADF_VARIANT = 0x0800;

// Element types: the integer and real types, VT_CY, VT_DATE, VT_BOOL,
// VT_ERROR, VT_DECIMAL, VT_BSTR, VT_VARIANT, VT_UNKNOWN, VT_DISPATCH.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements);
HRESULT SafeArrayDestroy(SAFEARRAY* array);
HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** target);
UINT SafeArrayGetDim(SAFEARRAY* array);
UINT SafeArrayGetElemsize(SAFEARRAY* array);
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);
// Dimensions count from 1.
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayLock(SAFEARRAY* array);
HRESULT SafeArrayUnlock(SAFEARRAY* array);
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
// Indices in dimension order (the first index for dimension 1). Get copies out
// (strings duplicated, objects referenced); Put copies in and frees the old element.
HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* indices, void* value);
HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices, void* value);

// The owner of one VARIANT, cleared when the owner ends.
class CComVariant : public VARIANT {
 public:
  CComVariant() noexcept { VariantInit(this); }
  CComVariant(const VARIANT& other) : CComVariant() { Copy(&other); }
  CComVariant(const CComVariant& other) : CComVariant() { Copy(&other); }
  CComVariant(CComVariant&& other) noexcept {
    *static_cast<VARIANT*>(this) = static_cast<const VARIANT&>(other);
    VariantInit(&other);
  }
  CComVariant(LONG value) noexcept : CComVariant() {
    vt = VT_I4;
    lVal = value;
  }
  CComVariant(bool value) noexcept : CComVariant() {
    vt = VT_BOOL;
    boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  }
  // A copy of a zero-terminated text (VT_BSTR).
  CComVariant(const OLECHAR* text);
  // UTF-8 text as VT_BSTR.
  CComVariant(const char* text);
  // A reference taken on the object (VT_DISPATCH / VT_UNKNOWN).
  CComVariant(IDispatch* object) noexcept;
  CComVariant(IUnknown* object) noexcept;
  ~CComVariant() { VariantClear(this); }
  CComVariant& operator=(const CComVariant& other) {
    if (this != &other) Copy(&other);
    return *this;
  }
  CComVariant& operator=(CComVariant&& other) noexcept {
    if (this != &other) {
      VariantClear(this);
      *static_cast<VARIANT*>(this) = static_cast<const VARIANT&>(other);
      VariantInit(&other);
    }
    return *this;
  }
  CComVariant& operator=(const VARIANT& other) {
    if (this != &other) Copy(&other);
    return *this;
  }

  HRESULT Clear() noexcept { return VariantClear(this); }
  HRESULT Copy(const VARIANT* source) { return VariantCopy(this, source); }
  HRESULT ChangeType(VARTYPE type, const VARIANT* source = nullptr) {
    return VariantChangeType(this, source ? source : this, 0, type);
  }
  // Moves the value into the target (cleared first); this one becomes VT_EMPTY.
  HRESULT Detach(VARIANT* target);
};

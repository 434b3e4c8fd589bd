// The property-bag interfaces: named values handed between objects.
#pragma once

#include "com/dispatch.h"

// Declares the contracts through which an object reads and writes named VARIANT values, one per
// call or in batches, with an optional error log passed along on reads.
inline constexpr IID IID_IPropertyBag = q9com::MakeGuid("55272A00-42CB-11CE-8135-00AA004BB851");
inline constexpr IID IID_IPropertyBag2 = q9com::MakeGuid("22F55882-280B-11D0-A8A9-00A0C90C2004");
inline constexpr IID IID_IErrorLog = q9com::MakeGuid("3127CA40-446E-11CE-8135-00AA004BB851");

using CLIPFORMAT = WORD;

constexpr DWORD PROPBAG2_TYPE_UNDEFINED = 0;
constexpr DWORD PROPBAG2_TYPE_DATA = 1;

// A plain record with no destructor: copying it copies only the pstrName pointer, so ownership of
// the text must be settled outside it.
struct PROPBAG2 {
  DWORD dwType;
  VARTYPE vt;
  CLIPFORMAT cfType;
  DWORD dwHint;
  LPOLESTR pstrName;
  CLSID clsid;
};

struct IErrorLog : IUnknown {
  static constexpr const IID& iid = IID_IErrorLog;
  virtual HRESULT AddError(LPCOLESTR property, EXCEPINFO* error) = 0;
};

struct IPropertyBag : IUnknown {
  static constexpr const IID& iid = IID_IPropertyBag;
  virtual HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog* log) = 0;
  virtual HRESULT Write(LPCOLESTR name, VARIANT* value) = 0;
};

// Not derived from IPropertyBag, so a bag offering both must answer each identifier separately.
// The order of the virtual methods fixes the call table shared with separately built server
// libraries, so keep it.
struct IPropertyBag2 : IUnknown {
  static constexpr const IID& iid = IID_IPropertyBag2;
  virtual HRESULT Read(ULONG count, PROPBAG2* entries, IErrorLog* log, VARIANT* values, HRESULT* results) = 0;
  virtual HRESULT Write(ULONG count, PROPBAG2* entries, VARIANT* values) = 0;
  virtual HRESULT CountProperties(ULONG* count) = 0;
  virtual HRESULT GetPropertyInfo(ULONG first, ULONG wanted, PROPBAG2* entries, ULONG* filled) = 0;
  virtual HRESULT LoadObject(LPCOLESTR name, DWORD hint, IUnknown* object, IErrorLog* log) = 0;
};

// The interfaces of the property bags that cross the API's boundary: the
// parameter bag PropertyBagX that callers fill, and the read-only array view
// UPropertyArray of the result bags the library hands out.
#pragma once

#include "com/dispatch.h"
#include "com/propbag.h"

inline constexpr GUID CLSID_PropertyBagX = q9com::MakeGuid("E810078A-1B16-48C0-8920-0BDF003EA803");
inline constexpr GUID IID_UPropertyArray = q9com::MakeGuid("66F8E40E-AFD2-41BF-8569-29DEE5F0B513");
inline constexpr GUID IID_IPropertyBagX = q9com::MakeGuid("AFB8AECC-452F-41F0-957E-6D90CC75765A");

// The read-only array view of a result bag.
struct UPropertyArray : IDispatch {
  static constexpr const IID& iid = IID_UPropertyArray;
  virtual HRESULT get_Length(LONG* length) = 0;               // dispid 1
  virtual HRESULT get_Name(LONG index, BSTR* name) = 0;       // dispid 2
  virtual HRESULT get_Value(LONG index, VARIANT* value) = 0;  // dispid 3
};

// The parameter bag a caller fills.
struct IPropertyBagX : IDispatch {
  static constexpr const IID& iid = IID_IPropertyBagX;
  virtual HRESULT Add(BSTR key, VARIANT Value) = 0;  // dispid 1
};

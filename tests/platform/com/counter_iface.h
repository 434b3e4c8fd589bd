// The interface and class of the test server library (counter_server.cpp),
// shared with the tests that load it.
#pragma once

#include "com/dispatch.h"

inline constexpr CLSID CLSID_TestCounter = q9com::MakeGuid("6E15C21C-D96D-4F93-AE75-C3010133CF70");
inline constexpr IID IID_ITestCounter = q9com::MakeGuid("16C4C202-0BF7-498C-BFBD-1BAE789ED5E6");
inline constexpr IID IID_ITestCounterEx = q9com::MakeGuid("C69FF646-F681-455C-B187-F9CCB5E04E3D");

// A dual interface; ITestCounterEx extends it in the same vtable.
struct ITestCounter : IDispatch {
  static constexpr const IID& iid = IID_ITestCounter;
  virtual HRESULT Add(LONG amount) = 0;                    // dispid 1
  virtual HRESULT get_Value(LONG* value) = 0;             // dispid 2, property get
  virtual HRESULT put_Value(LONG value) = 0;              // dispid 2, property put
  virtual HRESULT Describe(BSTR prefix, LONG width, VARIANT_BOOL upper, BSTR* text) = 0;  // dispid 3
};
struct ITestCounterEx : ITestCounter {
  static constexpr const IID& iid = IID_ITestCounterEx;
  virtual HRESULT Fail(LONG code) = 0;  // dispid 4: returns the code as its HRESULT
  virtual HRESULT Echo(VARIANT value, VARIANT* copy) = 0;  // dispid 5
};

// What the server reports about itself: live objects of the library.
extern "C" using TestServerObjectsFn = long (*)();

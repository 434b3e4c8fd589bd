// The test class behind ITestCounterEx, built into the test server library and
// into the tests themselves.
#pragma once

#include <cstdio>
#include <string>

#include "com/dispatch.h"
#include "com/object.h"
#include "counter_iface.h"
#include "win/codepage.h"

// Implements a small counter whose members can be called through the vtable or by dispid through
// Invoke. The constant tables tie each name, dispid and call kind to an interface method, and the
// constructor hands them to the dispatch base, so both routes end in the same overrides and the
// same m_value. The defaults line up with Describe's parameters: none for prefix, 8 for width, 0
// for upper.
inline constexpr q9com::DispDefault kDescribeDefaults[] = {{}, {true, 8}, {true, 0}};
// The two Value entries share dispid 2, so the call flags decide between getter and setter.
inline constexpr q9com::DispMember kCounterMembers[] = {
    q9com::DispMemberOf<&ITestCounter::Add>("Add", 1, DISPATCH_METHOD),
    q9com::DispMemberOf<&ITestCounter::get_Value>("Value", 2, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&ITestCounter::put_Value>("Value", 2, DISPATCH_PROPERTYPUT),
    q9com::DispMemberOf<&ITestCounter::Describe>("Describe", 3, DISPATCH_METHOD, 1, kDescribeDefaults),
    q9com::DispMemberOf<&ITestCounterEx::Fail>("Fail", 4, DISPATCH_METHOD),
    q9com::DispMemberOf<&ITestCounterEx::Echo>("Echo", 5, DISPATCH_METHOD),
};
inline constexpr q9com::DispTable kCounterTable{kCounterMembers, std::size(kCounterMembers)};

class CTestCounter : public q9com::ObjectRoot, public q9com::IDispatchImpl<ITestCounterEx> {
 public:
  CTestCounter() : IDispatchImpl(kCounterTable) {}
  virtual ~CTestCounter() = default;

  // The four interfaces form one inheritance chain, so a single pointer serves them all and
  // IUnknown compares equal whichever interface asked for it. No reference is added here; null
  // means the interface is not supported.
  void* GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_ITestCounter || riid == IID_ITestCounterEx)
      return static_cast<ITestCounterEx*>(this);
    return nullptr;
  }
  HRESULT Add(LONG amount) override {
    m_value += amount;
    return S_OK;
  }
  HRESULT get_Value(LONG* value) override {
    if (!value) return E_POINTER;
    *value = m_value;
    return S_OK;
  }
  HRESULT put_Value(LONG value) override {
    m_value = value;
    return S_OK;
  }
  HRESULT Describe(BSTR prefix, LONG width, VARIANT_BOOL upper, BSTR* text) override {
    if (!text) return E_POINTER;
    char number[32];
    // Width 8 and value 5 give seven spaces and "5". A longer result is cut to 31 characters plus
    // the terminator.
    std::snprintf(number, sizeof number, "%*d", static_cast<int>(width), static_cast<int>(m_value));
    std::string s = WideToUtf8(prefix ? prefix : u"") + number;
    // Just ASCII letters change, so the bytes of multibyte UTF-8 characters in the prefix stay
    // intact.
    if (upper)
      for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    *text = SysAllocStringFromUtf8(s.c_str());
    return *text ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT Fail(LONG code) override { return code; }
  HRESULT Echo(VARIANT value, VARIANT* copy) override { return VariantCopy(copy, &value); }

 private:
  LONG m_value = 0;
};

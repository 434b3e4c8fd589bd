/*
 * Calls a counter object through IDispatch and checks name lookup, argument conversion, defaults,
 * error codes and results. The fixture creates a new counter for each test, so values never carry
 * over from one test to the next. Tests pass arguments in reading order to a helper that builds
 * the DISPPARAMS, and the last test compares this route with a direct vtable call.
 */
#include <gtest/gtest.h>

#include <vector>

#include "counter_object.h"
#include "win/codepage.h"

namespace {

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(q9com::CreateObject<CTestCounter>(nullptr, IID_IDispatch, reinterpret_cast<void**>(&disp_)), S_OK);
  }
  DISPID Id(const char16_t* name) {
    DISPID id = 0;
    auto* n = const_cast<LPOLESTR>(name);
    EXPECT_EQ(disp_->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id), S_OK) << WideToUtf8(name);
    return id;
  }
  // Invokes with the arguments in call order (they are passed last first).
  HRESULT Call(DISPID id, WORD flags, std::vector<CComVariant> args, VARIANT* result = nullptr, UINT* argError = nullptr,
               EXCEPINFO* info = nullptr) {
    // These are plain struct copies that still point at the strings owned by args. They must not
    // be cleared, and args has to outlive the Invoke call.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    // Automation expects the new value of a property put as a named argument with the id
    // DISPID_PROPERTYPUT. Other calls pass no named arguments.
    DISPPARAMS p{reversed.data(), flags & DISPATCH_PROPERTYPUT ? &put : nullptr, static_cast<UINT>(reversed.size()),
                 flags & DISPATCH_PROPERTYPUT ? 1u : 0u};
    return disp_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &p, result, info, argError);
  }
  CComPtr<IDispatch> disp_;
};

TEST_F(DispatchTest, NamesResolveWithoutRegardToCase) {
  EXPECT_EQ(Id(u"add"), 1);
  EXPECT_EQ(Id(u"VALUE"), 2);
  EXPECT_EQ(Id(u"Describe"), 3);
  // The count passed below is 1, so "Add" is not part of the lookup.
  LPOLESTR names[2] = {const_cast<LPOLESTR>(u"Nothing"), const_cast<LPOLESTR>(u"Add")};
  DISPID ids[2] = {0, 0};
  EXPECT_EQ(disp_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);
  EXPECT_EQ(disp_->GetIDsOfNames(IID_IDispatch, names, 1, LOCALE_USER_DEFAULT, ids), DISP_E_UNKNOWNINTERFACE);
  UINT count = 9;
  EXPECT_EQ(disp_->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
}

TEST_F(DispatchTest, ArgumentsAreConvertedToTheParameterTypes) {
  EXPECT_EQ(Call(1, DISPATCH_METHOD, {CComVariant(u"40")}), S_OK);
  EXPECT_EQ(Call(1, DISPATCH_METHOD, {CComVariant(LONG{2})}), S_OK);
  CComVariant value;
  // Some callers cannot tell a property read from a method call and set both flags; the getter
  // must still be found. The two Add calls before give 40 + 2 = 42.
  ASSERT_EQ(Call(2, DISPATCH_PROPERTYGET | DISPATCH_METHOD, {}, &value), S_OK);
  EXPECT_EQ(value.vt, VT_I4);
  EXPECT_EQ(value.lVal, 42);
  EXPECT_EQ(Call(2, DISPATCH_PROPERTYPUT, {CComVariant(u"7")}), S_OK);
  ASSERT_EQ(Call(2, DISPATCH_PROPERTYGET, {}, &value), S_OK);
  EXPECT_EQ(value.lVal, 7);

  // Starting at 99 shows that Invoke wrote the index. It counts in the reversed argument array,
  // which for a single argument is 0 either way.
  UINT bad = 99;
  EXPECT_EQ(Call(1, DISPATCH_METHOD, {CComVariant(u"seven")}, nullptr, &bad), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(Call(1, DISPATCH_METHOD, {}), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Call(1, DISPATCH_METHOD, {CComVariant(LONG{1}), CComVariant(LONG{2})}), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Call(99, DISPATCH_METHOD, {}), DISP_E_MEMBERNOTFOUND);
  // Dispid 1 exists, but as a method; the flags take part in the match.
  EXPECT_EQ(Call(1, DISPATCH_PROPERTYGET, {}), DISP_E_MEMBERNOTFOUND);
}

TEST_F(DispatchTest, MissingOptionalArgumentsTakeTheirDefaults) {
  Call(2, DISPATCH_PROPERTYPUT, {CComVariant(LONG{5})});
  CComVariant text;
  ASSERT_EQ(Call(3, DISPATCH_METHOD, {CComVariant(u"n=")}, &text), S_OK);
  EXPECT_EQ(WideToUtf8(text.bstrVal), "n=       5");
  // VT_ERROR with DISP_E_PARAMNOTFOUND is Automation's mark for an omitted argument. It lets a
  // caller skip width, which becomes 8, and still pass upper.
  CComVariant skipped;
  skipped.vt = VT_ERROR;
  skipped.scode = DISP_E_PARAMNOTFOUND;
  ASSERT_EQ(Call(3, DISPATCH_METHOD, {CComVariant(u"n="), skipped, CComVariant(true)}, &text), S_OK);
  EXPECT_EQ(WideToUtf8(text.bstrVal), "N=       5");
  // The strings convert to width 2 and a false upper, so the value is padded to " 5" and the
  // prefix keeps its case.
  ASSERT_EQ(Call(3, DISPATCH_METHOD, {CComVariant(u"n="), CComVariant(u"2"), CComVariant(u"0")}, &text), S_OK);
  EXPECT_EQ(WideToUtf8(text.bstrVal), "n= 5");
}

TEST_F(DispatchTest, AFailingMemberAnswersAnExceptionWithItsResult) {
  EXCEPINFO info{};
  // Invoke does not return the member's own failure code; it answers DISP_E_EXCEPTION and puts the
  // code into the EXCEPINFO.
  EXPECT_EQ(Call(4, DISPATCH_METHOD, {CComVariant(static_cast<LONG>(E_ACCESSDENIED))}, nullptr, nullptr, &info),
            DISP_E_EXCEPTION);
  EXPECT_EQ(info.scode, E_ACCESSDENIED);
  // A VARIANT parameter passes the value as it came.
  CComVariant echoed;
  ASSERT_EQ(Call(5, DISPATCH_METHOD, {CComVariant(u"as is")}, &echoed), S_OK);
  EXPECT_EQ(echoed.vt, VT_BSTR);
  EXPECT_EQ(WideToUtf8(echoed.bstrVal), "as is");
}

TEST_F(DispatchTest, TheVtableAndTheTableReachTheSameMembers) {
  CComPtr<ITestCounterEx> direct;
  ASSERT_EQ(disp_.QueryInterface(&direct), S_OK);
  // The value is set past the dispatch table and read back through it, which works because both
  // pointers lead to the same object.
  direct->put_Value(11);
  CComVariant value;
  ASSERT_EQ(Call(2, DISPATCH_PROPERTYGET, {}, &value), S_OK);
  EXPECT_EQ(value.lVal, 11);
}

}  // namespace

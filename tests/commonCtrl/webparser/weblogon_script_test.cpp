// The logon parser as a page's script engine and the browser reach it: the
// name table of window.external (exact names, the name without a member,
// which forms each name takes, texts too long for a field), the keys that
// never reach the page, and the statuses a navigation error reports.
#include <gtest/gtest.h>

#include <string>

#include "UWebBrowserParser.h"

namespace {

class WebLogonScript : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateWebBrowserParser(&parser_), S_OK);
    hold_ = parser_->GetUnknown();
    CComBSTR user(u"alice");
    ASSERT_EQ(parser_->SetCredentials(user, nullptr, nullptr, 0x6, FALSE, nullptr, 1), S_OK);
  }
  DISPID Id(const char16_t* name) {
    std::u16string n(name);
    LPOLESTR names[] = {n.data()};
    DISPID id = 0;
    last_ = parser_->GetIDsOfNames(IID_NULL, names, 1, &id);
    return id;
  }
  HRESULT Get(DISPID id, VARIANT* out) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    return parser_->Invoke(id, IID_NULL, DISPATCH_PROPERTYGET, &none, out);
  }
  HRESULT Put(DISPID id, VARIANT value) {
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS p{&value, &named, 1, 1};
    return parser_->Invoke(id, IID_NULL, DISPATCH_PROPERTYPUT, &p, nullptr);
  }
  UWebBrowserParser* parser_ = nullptr;
  CComPtr<IUnknown> hold_;
  HRESULT last_ = S_OK;
};

TEST_F(WebLogonScript, NamesAreExactAndEachHasItsNumber) {
  EXPECT_EQ(Id(u"WebLogonUserName"), 521);
  EXPECT_EQ(last_, S_OK);
  EXPECT_EQ(Id(u"exitFromHost"), 537);
  EXPECT_EQ(Id(u"BeforeNavigate2"), 250);
  Id(u"webLogonUserName");
  EXPECT_EQ(last_, DISP_E_UNKNOWNNAME);
  Id(u"WEBLOGONUSERNAME");
  EXPECT_EQ(last_, DISP_E_UNKNOWNNAME);
  LPOLESTR none[] = {nullptr};
  DISPID id = 0;
  EXPECT_EQ(parser_->GetIDsOfNames(IID_NULL, none, 1, &id), E_INVALIDARG);
  std::u16string name(u"WebLogonUserName");
  LPOLESTR names[] = {name.data()};
  EXPECT_EQ(parser_->GetIDsOfNames(IID_IDispatch, names, 1, &id), E_INVALIDARG);
}

TEST_F(WebLogonScript, EachNameTakesItsOwnForms) {
  CComVariant out;
  // The second password has a number and nothing behind it; unknown numbers fail alike.
  EXPECT_EQ(Id(u"WebLogonSecondPassword"), 523);
  EXPECT_EQ(Get(523, &out), E_FAIL);
  EXPECT_EQ(Get(999, &out), E_FAIL);
  // Properties read and written; read-only and write-only ones refuse the other form.
  EXPECT_EQ(Get(521, &out), S_OK);
  EXPECT_EQ(std::u16string(out.bstrVal), u"alice");
  EXPECT_EQ(Put(526, CComVariant(true)), E_INVALIDARG);
  out.Clear();
  EXPECT_EQ(Get(533, &out), E_INVALIDARG);
  EXPECT_EQ(Put(535, CComVariant(u"x")), E_INVALIDARG);
  // A put of the wrong type is no put.
  EXPECT_EQ(Put(521, CComVariant(LONG{5})), E_INVALIDARG);
  // Reading a method's name says the host offers it; it is a method to the bridge.
  EXPECT_EQ(Get(527, &out), S_OK);
  EXPECT_EQ(out.vt, VT_BOOL);
  EXPECT_TRUE(parser_->IsMethod(527));
  EXPECT_FALSE(parser_->IsMethod(521));
  // Auto-logon reads true once credentials were given, and false once withdrawn.
  out.Clear();
  EXPECT_EQ(Get(524, &out), S_OK);
  EXPECT_EQ(out.boolVal, VARIANT_TRUE);
  EXPECT_EQ(Put(524, CComVariant(false)), S_OK);
  out.Clear();
  EXPECT_EQ(Get(524, &out), S_OK);
  EXPECT_EQ(out.boolVal, VARIANT_FALSE);
  // Without a browser nothing reads the password.
  out.Clear();
  EXPECT_EQ(Get(522, &out), E_INVALIDARG);
  EXPECT_EQ(out.vt, VT_BSTR);
  EXPECT_EQ(out.bstrVal, nullptr);
}

TEST_F(WebLogonScript, TextsOfTheFieldsLimitOrClear) {
  CComVariant out;
  std::u16string longest(UWebBrowserParser::kMaxText - 1, u'a'), tooLong(UWebBrowserParser::kMaxText, u'a');
  EXPECT_EQ(Put(521, CComVariant(longest.c_str())), S_OK);
  EXPECT_EQ(Get(521, &out), S_OK);
  EXPECT_EQ(SysStringLen(out.bstrVal), longest.size());
  out.Clear();
  EXPECT_EQ(Put(521, CComVariant(tooLong.c_str())), S_OK);
  EXPECT_EQ(Get(521, &out), S_OK);
  EXPECT_EQ(SysStringLen(out.bstrVal), 0u);
  // The password the page writes is kept protected and handed on that way.
  EXPECT_EQ(Put(522, CComVariant(u"secret")), S_OK);
  CComBSTR user, password;
  ASSERT_EQ(parser_->GetCredentials(&user, &password, nullptr, nullptr, nullptr), S_OK);
  EXPECT_NE(std::u16string(password ? static_cast<const char16_t*>(password) : u""), u"secret");
}

TEST(WebLogonKeys, ControlWithTheListedCodesNeverReachesThePage) {
  constexpr UINT kKeyDown = 0x0100, kKeyUp = 0x0101;
  for (WPARAM key : {0x46, 0x4C, 0x4E, 0x4F, 0x50, 0x53, 0x70, 0x73, 0x66})
    EXPECT_TRUE(UWebBrowserParser::IsBlockedKey(kKeyDown, key, true)) << key;
  EXPECT_FALSE(UWebBrowserParser::IsBlockedKey(kKeyDown, 0x4E, false));
  EXPECT_FALSE(UWebBrowserParser::IsBlockedKey(kKeyUp, 0x4E, true));
  for (WPARAM key : {0x41, 0x43, 0x56, 0x0D, 0x08})
    EXPECT_FALSE(UWebBrowserParser::IsBlockedKey(kKeyDown, key, true)) << key;
}

TEST(WebLogonNavigateError, StatusesFallIntoTheirClasses) {
  struct Case {
    LONG value;
    HRESULT reported;
  } cases[] = {
      {static_cast<LONG>(0x800C000B), static_cast<HRESULT>(0x800C000B)},  // an internet error, as it is
      {static_cast<LONG>(0x800C0002), static_cast<HRESULT>(0x800C0002)},
      {static_cast<LONG>(0x800704C7), static_cast<HRESULT>(0x800704C7)},  // the user's cancellation, as it is
      {500, static_cast<HRESULT>(0x80072F84)},
      {404, static_cast<HRESULT>(0x80072EFD)},
      {static_cast<LONG>(0x80070005), static_cast<HRESULT>(0x80072F84)},  // unsigned: above 500
  };
  for (const auto& c : cases) {
    CComVariant status(c.value);
    EXPECT_EQ(UWebBrowserParser::NavigateErrorStatus(&status), c.reported) << std::hex << c.value;
  }
  EXPECT_EQ(UWebBrowserParser::NavigateErrorStatus(nullptr), static_cast<HRESULT>(0x8007003B));
}

}  // namespace

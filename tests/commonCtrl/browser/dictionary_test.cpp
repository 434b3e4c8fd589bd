// The dictionary as a page uses it: through IDispatch, by member name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DictionaryHelper.h"
#include "capture_log.h"
#include "com/ccombstr.h"
#include "dispatch_call.h"

namespace {

// Owns one dictionary object for the length of a test. The constructor takes the reference, the
// destructor gives it back, and the helpers in between go through CallByName, so a test sees the
// HRESULT of the member itself. An instance must not be copied, since each copy would release the
// same reference.
class Dict {
 public:
  // A failed EXPECT does not end the test, so d can still be null afterwards; the destructor
  // checks for that.
  Dict() { EXPECT_EQ(CDictionaryHelper::CreateInstance(&d), S_OK); }
  ~Dict() {
    if (d) d->Release();
  }

  // Invokes a member by name; args first to last. The HRESULT the member gave.
  HRESULT Call(const char* name, WORD flags, std::vector<CComVariant> args, VARIANT* result = nullptr) {
    // CallByName reverses the arguments, as DISPPARAMS wants them last first. For a property put
    // the new value therefore comes last here: {key, value}.
    return CallByName(d, name, flags, std::move(args), result);
  }
  HRESULT Add(const char* key, CComVariant v) { return Call("Add", DISPATCH_METHOD, {CComVariant(key), v}); }
  // Builds the key variant by hand so that a null BSTR reaches Add as VT_BSTR with a null pointer.
  HRESULT AddKey(BSTR key, CComVariant v) {
    CComVariant k;
    k.vt = VT_BSTR;
    // The variant frees its string when it goes, so it gets a copy and the caller keeps its own.
    k.bstrVal = key ? SysAllocStringLen(key, SysStringLen(key)) : nullptr;
    return Call("Add", DISPATCH_METHOD, {k, v});
  }
  LONG Count() {
    CComVariant r;
    EXPECT_EQ(Call("Count", DISPATCH_PROPERTYGET, {}, &r), S_OK);
    return r.lVal;
  }
  // Gives the value as text, so the number 1 reads "1". Failures become marker texts that show up
  // in the failed comparison.
  std::string Item(const char* key) {
    CComVariant r;
    if (Call("Item", DISPATCH_METHOD | DISPATCH_PROPERTYGET, {CComVariant(key)}, &r) != S_OK) return "<missing>";
    if (r.ChangeType(VT_BSTR) != S_OK) return "<not text>";
    return WideToUtf8(r.bstrVal);
  }
  std::vector<std::string> List(const char* method) {
    CComVariant r;
    EXPECT_EQ(Call(method, DISPATCH_METHOD, {}, &r), S_OK);
    EXPECT_EQ(r.vt, VT_ARRAY | VT_VARIANT);
    std::vector<std::string> out;
    // Start values that leave the loop empty if the bound calls fail. An empty array, with bounds
    // 0 and -1, also gives an empty list.
    LONG lo = -1, hi = -2;
    SafeArrayGetLBound(r.parray, 1, &lo);
    SafeArrayGetUBound(r.parray, 1, &hi);
    EXPECT_EQ(lo, 0);
    for (LONG i = lo; i <= hi; ++i) {
      // A fresh variant for each element, because SafeArrayGetElement writes a copy that has to be
      // freed.
      CComVariant e;
      SafeArrayGetElement(r.parray, &i, &e);
      e.ChangeType(VT_BSTR);
      out.push_back(WideToUtf8(e.bstrVal));
    }
    return out;
  }

  IDispatch* d = nullptr;
};

using Strings = std::vector<std::string>;

TEST(Dictionary, KeysAreCaseSensitiveAndNullIsEmpty) {
  Dict d;
  EXPECT_EQ(d.Add("Key", CComVariant("upper")), S_OK);
  EXPECT_EQ(d.Add("key", CComVariant("lower")), S_OK);
  EXPECT_EQ(d.Add("key", CComVariant("again")), E_INVALIDARG);  // kept the first
  EXPECT_EQ(d.Item("Key"), "upper");
  EXPECT_EQ(d.Item("key"), "lower");

  EXPECT_EQ(d.AddKey(nullptr, CComVariant(LONG{1})), S_OK);
  CComBSTR empty(u"");
  EXPECT_EQ(d.AddKey(empty, CComVariant(LONG{2})), E_INVALIDARG);  // the same key as null
  EXPECT_EQ(d.Item(""), "1");
  // "Key", "key" and the empty key; the two refused adds left nothing behind.
  EXPECT_EQ(d.Count(), 3);

  // "Item" put replaces; a new key is appended.
  EXPECT_EQ(d.Call("Item", DISPATCH_PROPERTYPUT, {CComVariant("key"), CComVariant("replaced")}), S_OK);
  EXPECT_EQ(d.Item("key"), "replaced");
  EXPECT_EQ(d.Call("Item", DISPATCH_PROPERTYPUT, {CComVariant("new"), CComVariant(LONG{7})}), S_OK);
  // The replaced "key" keeps its second place.
  EXPECT_EQ(d.List("Keys"), (Strings{"Key", "key", "", "new"}));

  // Keys compare by UTF-16 units: a precomposed letter and its decomposed form differ.
  CComVariant precomposed(u"\u00e9"), decomposed(u"e\u0301");
  // U+00E9 is one unit and "e" with U+0301 is two, so both adds succeed as separate keys.
  EXPECT_EQ(d.Call("Add", DISPATCH_METHOD, {precomposed, CComVariant(LONG{1})}), S_OK);
  EXPECT_EQ(d.Call("Add", DISPATCH_METHOD, {decomposed, CComVariant(LONG{2})}), S_OK);
}

// 10240 characters is the last accepted length for keys and text values. The error depends on the
// member: Add gives E_FAIL, while Exists and the "Item" put give E_INVALIDARG.
TEST(Dictionary, Limits) {
  CaptureLog log;
  Dict d;
  std::string longest(10240, 'k');
  EXPECT_EQ(d.Add(longest.c_str(), CComVariant(LONG{1})), S_OK);
  std::string tooLong(10241, 'k');
  EXPECT_EQ(d.Add(tooLong.c_str(), CComVariant(LONG{1})), E_FAIL);
  EXPECT_TRUE(log.Contains("EXCEPTION caught: CDictionaryHelper::Add:EXCEPTION!!!"));
  LONG exists = -1;
  CComBSTR tooLongKey(Utf8ToWide(tooLong.c_str()).c_str());
  EXPECT_EQ(static_cast<IDictionaryHelper*>(d.d)->Exists(tooLongKey, &exists), E_INVALIDARG);
  EXPECT_EQ(d.Call("Item", DISPATCH_PROPERTYPUT, {CComVariant(tooLong.c_str()), CComVariant(LONG{1})}), E_INVALIDARG);

  // A text value must be a string of at most 10240 characters; empty and null values pass.
  CComVariant nullText;
  nullText.vt = VT_BSTR;
  nullText.bstrVal = nullptr;
  EXPECT_EQ(d.Add("n", nullText), E_FAIL);
  EXPECT_EQ(d.Call("Item", DISPATCH_PROPERTYPUT, {CComVariant("n"), nullText}), E_INVALIDARG);
  EXPECT_EQ(d.Add("long", CComVariant(std::string(10241, 'v').c_str())), E_FAIL);
  EXPECT_EQ(d.Add("max", CComVariant(std::string(10240, 'v').c_str())), S_OK);
  CComVariant empty, nul;
  nul.vt = VT_NULL;
  EXPECT_EQ(d.Add("empty", empty), S_OK);
  EXPECT_EQ(d.Call("Item", DISPATCH_PROPERTYPUT, {CComVariant("null"), nul}), S_OK);

  // Null out pointers: Count throws and logs; Exists and Keys answer at once.
  IDictionaryHelper* raw = static_cast<IDictionaryHelper*>(d.d);
  // Called on the interface directly, because CallByName always supplies a result variant.
  EXPECT_EQ(raw->get_Count(nullptr), E_POINTER);
  EXPECT_TRUE(log.Contains("CDictionaryHelper::get_Count:EXCEPTION!!!"));
  // Counted after the get_Count exception, so an equal count below shows that Exists and Keys
  // logged none.
  int before = log.Count("EXCEPTION caught");
  EXPECT_EQ(raw->Exists(CComBSTR(u"x"), nullptr), E_POINTER);
  EXPECT_EQ(raw->Keys(nullptr), E_POINTER);
  EXPECT_EQ(log.Count("EXCEPTION caught"), before);
}

TEST(Dictionary, OrderAfterRemoveAndTheArrays) {
  Dict d;
  EXPECT_EQ(d.List("Keys"), Strings{});
  EXPECT_EQ(d.List("Items"), Strings{});
  for (const char* k : {"a", "b", "c"}) EXPECT_EQ(d.Add(k, CComVariant((std::string("v") + k).c_str())), S_OK);
  EXPECT_EQ(d.Call("Remove", DISPATCH_METHOD, {CComVariant("b")}), S_OK);
  EXPECT_EQ(d.Call("Remove", DISPATCH_METHOD, {CComVariant("b")}), E_INVALIDARG);
  EXPECT_EQ(d.List("Keys"), (Strings{"a", "c"}));
  EXPECT_EQ(d.List("Items"), (Strings{"va", "vc"}));

  EXPECT_EQ(d.Call("Item", DISPATCH_PROPERTYGET, {CComVariant("b")}), E_INVALIDARG);
  // Starts as a number, so VT_EMPTY below proves that get_Item resets its result even when it
  // fails.
  CComVariant missing(LONG{9});
  EXPECT_EQ(static_cast<IDictionaryHelper*>(d.d)->get_Item(CComBSTR(u"b"), &missing), E_INVALIDARG);
  EXPECT_EQ(missing.vt, VT_EMPTY);
  CComVariant exists;
  EXPECT_EQ(d.Call("Exists", DISPATCH_METHOD, {CComVariant("c")}, &exists), S_OK);
  EXPECT_EQ(exists.lVal, 1);
  CComVariant key;
  EXPECT_EQ(d.Call("Key", DISPATCH_PROPERTYGET, {CComVariant("c")}, &key), S_OK);
  EXPECT_EQ(WideToUtf8(key.bstrVal), "c");

  // Key put: the first key moves to the end with the second key's value.
  EXPECT_EQ(d.Call("Key", DISPATCH_PROPERTYPUT, {CComVariant("a"), CComVariant("c")}), S_OK);
  // Before the put: a=va, c=vc. Afterwards c=vc comes first, then a=vc, and "va" is gone.
  EXPECT_EQ(d.List("Keys"), (Strings{"c", "a"}));
  EXPECT_EQ(d.Item("a"), "vc");
  EXPECT_EQ(d.Call("Key", DISPATCH_PROPERTYPUT, {CComVariant("a"), CComVariant("a")}), S_OK);
  EXPECT_EQ(d.Item("a"), "vc");
  // The first key has to exist, even though the second one does.
  EXPECT_EQ(d.Call("Key", DISPATCH_PROPERTYPUT, {CComVariant("zz"), CComVariant("a")}), E_INVALIDARG);

  // Objects are held by reference.
  Dict inner;
  EXPECT_EQ(d.Add("obj", CComVariant(inner.d)), S_OK);
  CComVariant back;
  EXPECT_EQ(d.Call("Item", DISPATCH_PROPERTYGET, {CComVariant("obj")}, &back), S_OK);
  EXPECT_EQ(back.vt, VT_DISPATCH);
  EXPECT_EQ(back.pdispVal, inner.d);

  EXPECT_EQ(d.Call("RemoveAll", DISPATCH_METHOD, {}), S_OK);
  EXPECT_EQ(d.Count(), 0);
}

}  // namespace

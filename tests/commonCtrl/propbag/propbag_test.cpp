/*
 * Checks the property bags through the interfaces their callers use: reads and writes by name, the
 * counted PROPBAG2 form, copying and saving, an array view by index, and IDispatch. The tests on
 * CPropertyBag2Ex take bags from NewBag, fill them mostly through CPropertyBag::Write and then
 * look at the same entries from another side, so a single stored list has to give matching
 * answers. CPropertyBagXImpl comes last; it is filled through Add, by vtable and by dispatch, and
 * read back through IPropertyBag.
 */
#include "propbag_fixture.h"

namespace {

TEST_F(PropBagTest, KeysFoldAsciiCaseAndTheFirstNameIsKept) {
  CPropertyBag2Ex* bag = NewBag();
  CComVariant a = Text(u"A"), b = Text(u"B"), c = Text(u"C");
  // The qualifier picks the name-and-value overload. CPropertyBag2Ex also has a Write taking a
  // count and PROPBAG2 entries, which the unqualified calls further down use.
  ASSERT_EQ(bag->CPropertyBag::Write(u"UserName", &a), S_OK);
  ASSERT_EQ(bag->CPropertyBag::Write(u"username", &b), S_OK);
  ULONG count = 0;
  bag->CountProperties(&count);
  EXPECT_EQ(count, 1u);
  // The second write replaced the value, as the read of "B" below shows, but not the spelling
  // stored by the first one.
  EXPECT_EQ(Name(bag, 0), "UserName");
  CComVariant got;
  ASSERT_EQ(bag->CPropertyBag::Read(u"USERNAME", &got, nullptr), S_OK);
  EXPECT_EQ(WideToUtf8(got.bstrVal), "B");
  // Only A to Z fold: these are two keys.
  ASSERT_EQ(bag->CPropertyBag::Write(u"\u00C4", &a), S_OK);
  ASSERT_EQ(bag->CPropertyBag::Write(u"\u00E4", &c), S_OK);
  bag->CountProperties(&count);
  // One folded UserName entry plus two keys that are the upper and lower case of the same letter
  // outside ASCII. Folding by Unicode rules would give 2.
  EXPECT_EQ(count, 3u);
  // A missing key leaves the output as it was.
  CComVariant untouched(LONG{7});
  EXPECT_EQ(bag->CPropertyBag::Read(u"nothing", &untouched, nullptr), E_INVALIDARG);
  EXPECT_EQ(untouched.vt, VT_I4);
  EXPECT_EQ(untouched.lVal, 7);
  // A null name yields the same code as a missing key, so a caller cannot tell the two apart by
  // the result.
  EXPECT_EQ(bag->CPropertyBag::Read(nullptr, &untouched, nullptr), E_INVALIDARG);
}

TEST_F(PropBagTest, ValueRulesRefuseLongNamesAndNullOrLongStrings) {
  CPropertyBag2Ex* bag = NewBag();
  CComVariant v = Text(u"x");
  // One name on each side of the limit: 256 UTF-16 units are taken, 257 are refused.
  std::u16string n256(256, u'n'), n257(257, u'n');
  EXPECT_EQ(bag->CPropertyBag::Write(n256.c_str(), &v), S_OK);
  EXPECT_EQ(bag->CPropertyBag::Write(n257.c_str(), &v), E_FAIL);
  EXPECT_EQ(bag->CPropertyBag::Write(u"", &v), S_OK) << "an empty name is a name";
  CComVariant nullText;
  nullText.vt = VT_BSTR;
  EXPECT_EQ(bag->CPropertyBag::Write(u"s", &nullText), E_FAIL);
  CComVariant longest = Text(std::u16string(65535, u'v')), tooLong = Text(std::u16string(65536, u'v'));
  EXPECT_EQ(bag->CPropertyBag::Write(u"s", &longest), S_OK);
  // The string limit lies between 65535 and 65536 units. The refusal must leave no entry "t"
  // behind, which the count below confirms.
  EXPECT_EQ(bag->CPropertyBag::Write(u"t", &tooLong), E_FAIL);
  EXPECT_EQ(bag->CPropertyBag::Write(u"t", nullptr), E_INVALIDARG);
  // Other types are taken as they are, without conversion.
  CComVariant money;
  money.vt = VT_CY;
  money.cyVal.int64 = 12345;
  EXPECT_EQ(bag->CPropertyBag::Write(u"cy", &money), S_OK);
  ULONG count = 0;
  bag->CountProperties(&count);
  // The four are the 256-unit name, the empty name, "s" and "cy". "s" was refused with a null
  // string and then stored by a later write; the 257-unit name and "t" never got in.
  EXPECT_EQ(count, 4u);

  // The validation texts travel in the exception only.
  bool failedLine = false;
  for (const auto& line : log_.lines) {
    EXPECT_EQ(line.find("Invalid property"), std::string::npos) << line;
    failedLine = failedLine || line.find("Failed to assign value to a property") != std::string::npos;
  }
  // Without this check the loop above would also pass on an empty log.
  EXPECT_TRUE(failedLine);
}

TEST_F(PropBagTest, PropertyBag2ReadsWritesAndDescribesEntries) {
  CPropertyBag2Ex* bag = NewBag();
  CComVariant one(LONG{1}), two = Text(u"two");
  bag->CPropertyBag::Write(u"one", &one);
  PROPBAG2 entries[2] = {};
  VARIANT values[2];
  HRESULT results[2];
  entries[0].pstrName = const_cast<LPOLESTR>(u"one");
  entries[1].pstrName = const_cast<LPOLESTR>(u"one");
  // Both entries name a key that exists, so the failure comes from asking for 2 with 1 held and
  // not from a lookup.
  EXPECT_EQ(bag->Read(2, entries, nullptr, values, results), E_FAIL) << "more entries asked for than held";
  EXPECT_EQ(bag->Read(1, entries, nullptr, values, results), S_OK);
  EXPECT_EQ(values[0].lVal, 1);
  // A plain VARIANT has no destructor, so what Read put there is cleared by hand.
  VariantClear(&values[0]);

  entries[0].pstrName = const_cast<LPOLESTR>(u"two");
  EXPECT_EQ(bag->Write(0, entries, &two), E_FAIL);
  EXPECT_EQ(bag->Write(1, entries, &two), S_OK);

  PROPBAG2 info[5] = {};
  // 9 is an answer no call here can rightly give, so the 2 below, and the 0 for the empty bag,
  // prove that the count was written.
  ULONG filled = 9;
  ASSERT_EQ(bag->GetPropertyInfo(0, 5, info, &filled), S_OK);
  ASSERT_EQ(filled, 2u);
  EXPECT_EQ(info[1].dwType, PROPBAG2_TYPE_DATA);
  EXPECT_EQ(info[1].vt, VT_BSTR);
  EXPECT_EQ(std::u16string(info[1].pstrName), u"two");
  // The names come from the COM task allocator and belong to the caller. The loop stops at filled
  // because the slots after it received no name.
  for (ULONG i = 0; i < filled; ++i) CoTaskMemFree(info[i].pstrName);
  // Index 2 is just past the two entries and is refused, whereas starting at 0 in an empty bag
  // succeeds with a count of 0.
  EXPECT_EQ(bag->GetPropertyInfo(2, 1, info, &filled), E_INVALIDARG);
  EXPECT_EQ(bag->GetPropertyInfo(0, 1, nullptr, &filled), E_INVALIDARG);
  CPropertyBag2Ex* empty = NewBag();
  filled = 9;
  EXPECT_EQ(empty->GetPropertyInfo(0, 5, info, &filled), S_OK);
  EXPECT_EQ(filled, 0u);
  EXPECT_EQ(bag->LoadObject(u"one", 0, nullptr, nullptr), E_NOTIMPL);
}

TEST_F(PropBagTest, CopyFromMarksTheBagDirtyAndSaveCanClearIt) {
  CPropertyBag2Ex* source = NewBag();
  CPropertyBag2Ex* target = NewBag();
  EXPECT_EQ(target->IsDirty(), S_FALSE);
  EXPECT_EQ(target->CopyFrom(NewBag(), nullptr), S_OK);
  // Copying an empty bag changes no entry, yet still counts as a change.
  EXPECT_EQ(target->IsDirty(), S_OK);
  CComVariant a = Text(u"1"), b(LONG{2});
  source->CPropertyBag::Write(u"a", &a);
  source->CPropertyBag::Write(u"b", &b);
  ASSERT_EQ(target->CopyFrom(source, nullptr), S_OK);
  EXPECT_EQ(Name(target, 1), "b");
  Saved(target);
  EXPECT_EQ(target->IsDirty(), S_OK) << "a save without the clear flag keeps it";
  CComPtr<IStream> s;
  q9com::CreateMemoryStream(nullptr, 0, &s);
  // TRUE asks Save to reset the dirty flag.
  target->Save(s, TRUE);
  EXPECT_EQ(target->IsDirty(), S_FALSE);
  CLSID clsid;
  EXPECT_EQ(target->GetClassID(&clsid), E_FAIL);
  EXPECT_EQ(target->GetClassID(nullptr), E_POINTER);
  ULARGE_INTEGER max;
  ASSERT_EQ(target->GetSizeMax(&max), S_OK);
  EXPECT_EQ(max.QuadPart, 1024u);
}

TEST_F(PropBagTest, TheArrayViewAnswersByIndexAndThroughDispatch) {
  CPropertyBag2Ex* bag = NewBag();
  CComVariant v = Text(u"value");
  bag->CPropertyBag::Write(u"Key", &v);
  LONG length = 0;
  EXPECT_EQ(bag->get_Length(&length), S_OK);
  EXPECT_EQ(length, 1);
  CComBSTR name;
  EXPECT_EQ(bag->get_Name(1, &name), E_FAIL);
  // Converted to unsigned, -1 becomes the largest index, so it fails like any index past the end.
  EXPECT_EQ(bag->get_Name(-1, &name), E_FAIL) << "the index is unsigned";
  EXPECT_EQ(bag->get_Name(0, nullptr), E_POINTER);

  CComPtr<IDispatch> disp;
  ASSERT_EQ(static_cast<IPropertyBag*>(bag)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
  CComPtr<UPropertyArray> array;
  ASSERT_EQ(disp.QueryInterface(&array), S_OK);
  // Equal addresses mean that the IDispatch handed out is the one inside the array view, not a
  // second one elsewhere in the bag.
  EXPECT_EQ(static_cast<IUnknown*>(disp.get()), static_cast<IUnknown*>(array.get()));
  CComPtr<IPersist> persist;
  EXPECT_EQ(disp.QueryInterface(&persist), E_NOINTERFACE);

  LPOLESTR names[3] = {const_cast<LPOLESTR>(u"GetLength"), const_cast<LPOLESTR>(u"length"),
                       const_cast<LPOLESTR>(u"Value")};
  DISPID ids[3];
  // One unknown name fails the whole call, but the ids of the known names are still filled in.
  EXPECT_EQ(disp->GetIDsOfNames(IID_NULL, names, 3, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);
  EXPECT_EQ(ids[2], 3);

  CComVariant result;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  ASSERT_EQ(disp->Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
  // Dispatch reports the length as unsigned, although get_Length fills a LONG.
  EXPECT_EQ(result.vt, VT_UI4);
  EXPECT_EQ(result.ulVal, 1u);
  CComVariant index(LONG{0});
  DISPPARAMS one{&index, nullptr, 1, 0};
  ASSERT_EQ(disp->Invoke(2, IID_NULL, 0, DISPATCH_PROPERTYGET, &one, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(WideToUtf8(result.bstrVal), "Key");
  ASSERT_EQ(disp->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &one, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(WideToUtf8(result.bstrVal), "value");
  CComVariant shortIndex;
  shortIndex.vt = VT_I2;
  DISPPARAMS bad{&shortIndex, nullptr, 1, 0};
  // A 16-bit index is refused and not widened; the accepted calls pass a LONG.
  EXPECT_EQ(disp->Invoke(2, IID_NULL, 0, DISPATCH_PROPERTYGET, &bad, &result, nullptr, nullptr), E_INVALIDARG);
  CComVariant past(LONG{1});
  DISPPARAMS beyond{&past, nullptr, 1, 0};
  // Past the end, dispatch answers E_INVALIDARG where get_Name answers E_FAIL.
  EXPECT_EQ(disp->Invoke(3, IID_NULL, 0, DISPATCH_PROPERTYGET, &beyond, &result, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(disp->Invoke(2, IID_NULL, 0, DISPATCH_PROPERTYGET, &one, nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(disp->Invoke(4, IID_NULL, 0, DISPATCH_PROPERTYGET, &one, &result, nullptr, nullptr), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(disp->Invoke(1, IID_IDispatch, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), E_INVALIDARG);
}

TEST_F(PropBagTest, PropertyBagXAddsThroughItsVtableAndDispatch) {
  CComPtr<IPropertyBagX> bag;
  ASSERT_EQ(q9com::CreateObject<CPropertyBagXImpl>(nullptr, IID_IPropertyBagX, reinterpret_cast<void**>(&bag)), S_OK);
  CComPtr<IPropertyBag> read;
  ASSERT_EQ(bag.QueryInterface(&read), S_OK);
  ASSERT_EQ(bag->Add(const_cast<BSTR>(CComBSTR(u"Host").m_str), CComVariant(u"gw.example")), S_OK);
  // Add through IDispatch: a name the table knows, arguments last first.
  LPOLESTR name = const_cast<LPOLESTR>(u"add");
  DISPID id = 0;
  ASSERT_EQ(bag->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  // Read backwards, this is Add("port", 443): the value sits in args[0] and the name in args[1].
  CComVariant args[2] = {CComVariant(LONG{443}), CComVariant(u"port")};
  DISPPARAMS p{args, nullptr, 2, 0};
  ASSERT_EQ(bag->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr), S_OK);
  CComVariant v;
  // The upper-case name finds the entry, so keys fold in this class too.
  ASSERT_EQ(read->Read(u"PORT", &v, nullptr), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 443);
  CComPtr<IPropertyBag2> none;
  EXPECT_EQ(bag.QueryInterface(&none), E_NOINTERFACE);
}

}  // namespace

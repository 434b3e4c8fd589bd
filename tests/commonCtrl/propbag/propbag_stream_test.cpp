#include <cstring>
#include <map>

#include "propbag_fixture.h"

namespace {

// Little-endian pieces of the stream form.
void U16(std::vector<BYTE>& b, unsigned v) {
  b.push_back(static_cast<BYTE>(v));
  b.push_back(static_cast<BYTE>(v >> 8));
}
void U32(std::vector<BYTE>& b, ULONG v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
}
void Str(std::vector<BYTE>& b, const std::u16string& s) {
  U32(b, static_cast<ULONG>(s.size() * 2 + 2));
  for (char16_t c : s) U16(b, c);
  U16(b, 0);
}

TEST_F(PropBagTest, SaveWritesTheExactStreamForm) {
  CPropertyBag2Ex* bag = NewBag();
  CComVariant i4(LONG{0x01020304}), text = Text(u"hi"), yes(true), real, empty, dec;
  real.vt = VT_R8;
  real.dblVal = 1.5;
  CComVariant decText = Text(u"12.5");
  ASSERT_EQ(VariantChangeType(&dec, &decText, 0, VT_DECIMAL), S_OK);
  bag->CPropertyBag::Write(u"A", &i4);
  bag->CPropertyBag::Write(u"b", &text);
  bag->CPropertyBag::Write(u"c", &yes);
  bag->CPropertyBag::Write(u"d", &real);
  bag->CPropertyBag::Write(u"e", &empty);
  bag->CPropertyBag::Write(u"f", &dec);

  std::vector<BYTE> want;
  U32(want, 6);
  U16(want, VT_I4), U32(want, 0x01020304), Str(want, u"A");
  U16(want, VT_BSTR), Str(want, u"hi"), Str(want, u"b");
  U16(want, VT_BOOL), U16(want, 0xFFFF), Str(want, u"c");
  U16(want, VT_R8);
  for (BYTE x : {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}) want.push_back(x);
  Str(want, u"d");
  U16(want, VT_EMPTY), Str(want, u""), Str(want, u"e");
  U16(want, VT_DECIMAL), Str(want, u"12.5"), Str(want, u"f");
  EXPECT_EQ(Saved(bag), want);

  CPropertyBag2Ex* back = NewBag();
  ASSERT_EQ(back->Load(StreamOf(want)), S_OK);
  EXPECT_EQ(Saved(back), want);
  CComVariant d;
  back->get_Value(5, &d);
  EXPECT_EQ(d.vt, VT_DECIMAL);
  EXPECT_EQ(Name(back, 4), "e");
  CComVariant e;
  back->get_Value(4, &e);
  EXPECT_EQ(e.vt, VT_EMPTY);
}

TEST_F(PropBagTest, EveryFixedSizeTypeAndStringsRoundTrip) {
  const VARTYPE types[] = {VT_I1, VT_UI1, VT_I2, VT_BOOL, VT_UI2, VT_I4,   VT_R4,  VT_ERROR,
                           VT_UI4, VT_INT, VT_UINT, VT_R8, VT_CY, VT_DATE, VT_I8, VT_UI8};
  CPropertyBag2Ex* bag = NewBag();
  for (VARTYPE vt : types) {
    CComVariant v;
    v.vt = vt;
    v.ullVal = 0x8877665544332211ull;
    std::u16string name = u"t" + std::u16string(1, static_cast<char16_t>(u'A' + vt));
    ASSERT_EQ(bag->CPropertyBag::Write(name.c_str(), &v), S_OK);
  }
  CComVariant s = Text(u"\u00e9t\u00e9 \U0001F600");
  bag->CPropertyBag::Write(u"text", &s);
  CPropertyBag2Ex* back = NewBag();
  ASSERT_EQ(back->Load(StreamOf(Saved(bag))), S_OK);
  ASSERT_EQ(back->size(), bag->size());
  for (std::size_t i = 0; i < bag->size(); ++i) {
    const CProperty &a = bag->at(i), &b = back->at(i);
    EXPECT_EQ(std::u16string(a.m_name), std::u16string(b.m_name));
    ASSERT_EQ(a.m_value.vt, b.m_value.vt) << i;
    if (a.m_value.vt == VT_BSTR) {
      EXPECT_EQ(std::u16string(a.m_value.bstrVal), std::u16string(b.m_value.bstrVal));
    } else {
      // Only the type's own bytes travel.
      static const std::map<VARTYPE, std::size_t> kSize = {{VT_I1, 1}, {VT_UI1, 1}, {VT_I2, 2}, {VT_BOOL, 2},
                                                            {VT_UI2, 2}, {VT_I4, 4}, {VT_R4, 4}, {VT_ERROR, 4},
                                                            {VT_UI4, 4}, {VT_INT, 4}, {VT_UINT, 4}};
      std::size_t n = kSize.count(a.m_value.vt) ? kSize.at(a.m_value.vt) : 8;
      EXPECT_EQ(std::memcmp(&a.m_value.llVal, &b.m_value.llVal, n), 0) << a.m_value.vt;
    }
  }
}

TEST_F(PropBagTest, StoredStringLengthsAreCheckedAndThePositionRestored) {
  struct Case {
    ULONG n;
    HRESULT hr;
  } cases[] = {{1, E_FAIL}, {0x100002, E_ACCESSDENIED}, {0x100000, E_FAIL}, {3, E_FAIL}, {6, E_FAIL}};
  for (const Case& c : cases) {
    std::vector<BYTE> bytes;
    U16(bytes, VT_BSTR);
    U32(bytes, c.n);
    U16(bytes, 'x');  // at most part of the text
    auto stream = StreamOf(bytes);
    CComVariant v;
    EXPECT_EQ(CPropertyBag2Ex::ReadVariantFromStream(stream, &v), c.hr) << c.n;
    EXPECT_EQ(Position(stream), 0u) << "back before the type, N = " << c.n;
    EXPECT_EQ(v.vt, VT_EMPTY);
  }
  // A terminator that is not zero.
  std::vector<BYTE> bytes;
  U16(bytes, VT_BSTR);
  U32(bytes, 4);
  U16(bytes, 'x');
  U16(bytes, 'y');
  CComVariant v;
  auto stream = StreamOf(bytes);
  EXPECT_EQ(CPropertyBag2Ex::ReadVariantFromStream(stream, &v), E_FAIL);
  EXPECT_EQ(Position(stream), 0u);
}

TEST_F(PropBagTest, LoadAppendsWholeRecordsAndStopsAtTheFirstBadOne) {
  std::vector<BYTE> good;
  U32(good, 3);
  U16(good, VT_I4), U32(good, 1), Str(good, u"a");
  U16(good, VT_I4), U32(good, 2), Str(good, u"b");
  U16(good, VT_BSTR), Str(good, u"three"), Str(good, u"c");

  // Into a bag that holds "a" already: appended behind it, the older value found first.
  CPropertyBag2Ex* bag = NewBag();
  CComVariant older = Text(u"older");
  bag->CPropertyBag::Write(u"a", &older);
  ASSERT_EQ(bag->Load(StreamOf(good)), S_OK);
  EXPECT_EQ(bag->size(), 4u);
  CComVariant got;
  bag->CPropertyBag::Read(u"A", &got, nullptr);
  EXPECT_EQ(WideToUtf8(got.bstrVal), "older");
  EXPECT_EQ(bag->IsDirty(), S_FALSE);

  // Every truncation of the stream: E_FAIL, and only the records read whole stay.
  const std::size_t recordEnds[] = {4 + 6 + 8, 4 + 2 * (6 + 8), good.size()};
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    CPropertyBag2Ex* part = NewBag();
    std::vector<BYTE> prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(part->Load(StreamOf(prefix)), E_FAIL) << "cut at " << cut;
    std::size_t whole = 0;
    while (whole < 3 && recordEnds[whole] <= cut) ++whole;
    ASSERT_EQ(part->size(), whole) << "cut at " << cut;
    for (std::size_t i = 0; i < whole; ++i) EXPECT_EQ(std::u16string(part->at(i).m_name), std::u16string(1, u"abc"[i]));
  }

  // A damaged third record: the first two stay, the failure is returned and logged.
  std::vector<BYTE> damaged(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(recordEnds[1]));
  U16(damaged, VT_BSTR), U32(damaged, 1);
  CPropertyBag2Ex* two = NewBag();
  EXPECT_EQ(two->Load(StreamOf(damaged)), E_FAIL);
  EXPECT_EQ(two->size(), 2u);
  bool logged = false;
  for (const auto& line : log_.lines) logged = logged || line.find("Load failure (result: 0x80004005)") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(PropBagTest, ObjectsAndUnconvertibleValuesAreRefused) {
  std::vector<BYTE> bytes;
  U32(bytes, 1);
  U16(bytes, VT_DISPATCH);
  for (int i = 0; i < 16; ++i) bytes.push_back(0);
  Str(bytes, u"o");
  CPropertyBag2Ex* bag = NewBag();
  EXPECT_EQ(bag->Load(StreamOf(bytes)), E_FAIL);
  EXPECT_EQ(bag->size(), 0u);

  // A stored type that text cannot become.
  for (VARTYPE vt : {VARTYPE(VT_NULL), VARTYPE(VT_I4 | VT_BYREF), VARTYPE(VT_ARRAY | VT_I4), VARTYPE(15),
                     VARTYPE(VT_VARIANT)}) {
    std::vector<BYTE> b;
    U32(b, 1);
    U16(b, vt);
    Str(b, u"1");
    Str(b, u"n");
    EXPECT_TRUE(FAILED(bag->Load(StreamOf(b)))) << vt;
    EXPECT_EQ(bag->size(), 0u);
  }
  // A null name, or a null string value, breaks the value rules.
  std::vector<BYTE> nullName;
  U32(nullName, 1);
  U16(nullName, VT_I4), U32(nullName, 5), U32(nullName, 0);
  EXPECT_EQ(bag->Load(StreamOf(nullName)), E_FAIL);
  std::vector<BYTE> nullValue;
  U32(nullValue, 1);
  U16(nullValue, VT_BSTR), U32(nullValue, 0), Str(nullValue, u"n");
  EXPECT_EQ(bag->Load(StreamOf(nullValue)), E_FAIL);
  EXPECT_EQ(bag->size(), 0u);

  // A value with no text form cannot be saved.
  CComVariant null;
  null.vt = VT_NULL;
  bag->CPropertyBag::Write(u"null", &null);
  CComPtr<IStream> s;
  q9com::CreateMemoryStream(nullptr, 0, &s);
  EXPECT_EQ(bag->Save(s, TRUE), DISP_E_TYPEMISMATCH);
}

}  // namespace

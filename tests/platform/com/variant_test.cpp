/*
 * Tests VARIANT conversion, copying and clearing. A table covers single conversions with their
 * results and error codes, and further tests deal with by-reference values and with ownership of
 * strings and objects. The last test converts generated numbers and compares the output line by
 * line with a Python script working on the same input file, so it needs python3 to run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>

#include "com/dispatch.h"
#include "com/variant.h"
#include "probe_run.h"
#include "temp_dir.h"
#include "win/codepage.h"

namespace {

// "vt:text" of a value, the text as the conversion to VT_BSTR gives it.
std::string Show(const VARIANT& v) {
  // These two are shown without a conversion, because VT_NULL has no string form and would look
  // like a failure.
  if (v.vt == VT_EMPTY || v.vt == VT_NULL) return std::to_string(v.vt) + ":";
  CComVariant text;
  if (FAILED(VariantChangeType(&text, &v, 0, VT_BSTR))) return std::to_string(v.vt) + ":?";
  return std::to_string(v.vt) + ":" + WideToUtf8(text.bstrVal);
}

// Stores the full 64 bits, and narrower types read the low part of them. With VT_UI8, -1 therefore
// stands for 18446744073709551615.
CComVariant Of(VARTYPE vt, long long i) {
  CComVariant v;
  v.vt = vt;
  v.llVal = i;
  return v;
}
CComVariant Real(double d) {
  CComVariant v;
  v.vt = VT_R8;
  v.dblVal = d;
  return v;
}

// One row of the conversion table. The shown text includes the resulting type number, so a right
// value in the wrong type also fails.
struct Case {
  CComVariant source;
  VARTYPE target;
  USHORT flags;
  HRESULT hr;
  std::string shown;  // when hr is S_OK
};

TEST(Variant, ConversionsFollowTheTable) {
  CComVariant t;
  t.vt = VT_BOOL;
  t.boolVal = VARIANT_TRUE;
  CComVariant cy;
  cy.vt = VT_CY;
  cy.cyVal.int64 = 15000;  // 1.5
  CComVariant empty, null;
  null.vt = VT_NULL;
  CComVariant date;
  date.vt = VT_DATE;
  date.date = 2.0;
  // Halves round to the even neighbour: 2.5 gives 2, 3.5 gives 4, and the text "1.5" gives 2. The
  // largest DECIMAL is 2^96 - 1, so the number ending in 335 fits and the one ending in 336
  // overflows. Too many decimal places are no error: 5 in the 29th place is half a unit of the
  // last place and rounds to 0.
  const Case cases[] = {
      {Of(VT_I4, 42), VT_BSTR, 0, S_OK, "8:42"},
      {Of(VT_I4, -7), VT_UI1, 0, DISP_E_OVERFLOW, ""},
      {Of(VT_I4, 255), VT_UI1, 0, S_OK, "17:255"},
      {Of(VT_I4, 256), VT_UI1, 0, DISP_E_OVERFLOW, ""},
      {Of(VT_I4, -32768), VT_I2, 0, S_OK, "2:-32768"},
      {Of(VT_I8, INT64_MAX), VT_UI8, 0, S_OK, "21:9223372036854775807"},
      {Of(VT_I8, -1), VT_UI8, 0, DISP_E_OVERFLOW, ""},
      {Of(VT_UI8, -1), VT_I8, 0, DISP_E_OVERFLOW, ""},
      {Of(VT_UI8, -1), VT_BSTR, 0, S_OK, "8:18446744073709551615"},
      {Real(2.5), VT_I4, 0, S_OK, "3:2"},
      {Real(3.5), VT_I4, 0, S_OK, "3:4"},
      {Real(-2.5), VT_I4, 0, S_OK, "3:-2"},
      {Real(0.1), VT_BSTR, 0, S_OK, "8:0.1"},
      {Real(1e20), VT_BSTR, 0, S_OK, "8:1E+20"},
      {Real(1e39), VT_R4, 0, DISP_E_OVERFLOW, ""},
      {Real(3e9), VT_I4, 0, DISP_E_OVERFLOW, ""},
      {CComVariant(u" 12 "), VT_I4, 0, S_OK, "3:12"},
      {CComVariant(u"1.5"), VT_I4, 0, S_OK, "3:2"},
      {CComVariant(u"2.5"), VT_I2, 0, S_OK, "2:2"},
      {CComVariant(u"1e3"), VT_I4, 0, S_OK, "3:1000"},
      {CComVariant(u"-2147483648"), VT_I4, 0, S_OK, "3:-2147483648"},
      {CComVariant(u"2147483648"), VT_I4, 0, DISP_E_OVERFLOW, ""},
      {CComVariant(u"abc"), VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
      {CComVariant(u""), VT_I4, 0, DISP_E_TYPEMISMATCH, ""},
      {CComVariant(u"1.5"), VT_R8, 0, S_OK, "5:1.5"},
      {CComVariant(u"1e400"), VT_R8, 0, DISP_E_OVERFLOW, ""},
      {CComVariant(u"123.4567"), VT_CY, 0, S_OK, "6:123.4567"},
      {CComVariant(u"123.45675"), VT_CY, 0, S_OK, "6:123.4568"},
      {cy, VT_I4, 0, S_OK, "3:2"},
      {cy, VT_BSTR, 0, S_OK, "8:1.5"},
      {CComVariant(u"79228162514264337593543950335"), VT_DECIMAL, 0, S_OK, "14:79228162514264337593543950335"},
      {CComVariant(u"79228162514264337593543950336"), VT_DECIMAL, 0, DISP_E_OVERFLOW, ""},
      {CComVariant(u"0.0000000000000000000000000001"), VT_DECIMAL, 0, S_OK, "14:0.0000000000000000000000000001"},
      {CComVariant(u"0.00000000000000000000000000005"), VT_DECIMAL, 0, S_OK, "14:0"},
      {t, VT_BSTR, 0, S_OK, "8:-1"},
      {t, VT_BSTR, VARIANT_ALPHABOOL, S_OK, "8:True"},
      {CComVariant(u"false"), VT_BOOL, 0, S_OK, "11:0"},
      {CComVariant(u" TRUE "), VT_BOOL, 0, S_OK, "11:-1"},
      {Of(VT_I4, 5), VT_BOOL, 0, S_OK, "11:-1"},
      {empty, VT_BSTR, 0, S_OK, "8:"},
      {empty, VT_I4, 0, S_OK, "3:0"},
      {null, VT_BSTR, 0, DISP_E_TYPEMISMATCH, ""},
      {null, VT_NULL, 0, S_OK, "1:"},
      {date, VT_R8, 0, S_OK, "5:2"},
      {date, VT_BSTR, 0, DISP_E_TYPEMISMATCH, ""},
      {Of(VT_I4, 1), 15, 0, DISP_E_BADVARTYPE, ""},
      {CComVariant(u"1"), VT_I4 | VT_BYREF, 0, DISP_E_TYPEMISMATCH, ""},
  };
  for (const Case& c : cases) {
    CComVariant out;
    // The target starts empty, so a failed conversion that wrote something into it is noticed
    // below.
    HRESULT hr = VariantChangeType(&out, &c.source, c.flags, c.target);
    EXPECT_EQ(hr, c.hr) << Show(c.source) << " -> " << c.target;
    if (hr == S_OK) EXPECT_EQ(Show(out), c.shown) << Show(c.source) << " -> " << c.target;
    else EXPECT_EQ(out.vt, VT_EMPTY) << "a failed conversion leaves the target";
  }
}

TEST(Variant, ByReferenceValuesAreReadThroughTheirReference) {
  LONG n = 17;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_I4 | VT_BYREF;
  ref.plVal = &n;
  CComVariant out;
  // The conversion follows the pointer and sees the 17 in n.
  ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Show(out), "8:17");
  CComVariant copied;
  // VariantCopyInd resolves the reference into a value of its own, while VariantCopy below keeps
  // the type with VT_BYREF and the same pointer.
  ASSERT_EQ(VariantCopyInd(&copied, &ref), S_OK);
  EXPECT_EQ(copied.vt, VT_I4);
  EXPECT_EQ(copied.lVal, 17);
  ASSERT_EQ(VariantCopy(&copied, &ref), S_OK);
  EXPECT_EQ(copied.vt, VT_I4 | VT_BYREF);
  EXPECT_EQ(copied.plVal, &n);
  EXPECT_EQ(VariantClear(&copied), S_OK);  // a reference owns nothing
  EXPECT_EQ(n, 17);
}

// A bare reference counter for use on the stack. Release never deletes it, so the test can still
// read refs after all holders are gone. It answers to IUnknown alone.
struct Counted : IUnknown {
  ULONG refs = 1;
  HRESULT QueryInterface(REFIID riid, void** p) override {
    if (riid != IID_IUnknown) return E_NOINTERFACE;
    *p = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
};

TEST(Variant, CopiesDuplicateStringsAndReferenceObjects) {
  CComVariant text(u"value");
  CComVariant copy(text);
  EXPECT_NE(copy.bstrVal, text.bstrVal);
  EXPECT_EQ(std::u16string(copy.bstrVal), u"value");

  Counted object;
  {
    // The variant takes a reference of its own next to the initial one, and the assignment below
    // adds a third.
    CComVariant held(static_cast<IUnknown*>(&object));
    EXPECT_EQ(object.refs, 2u);
    CComVariant second;
    second = held;
    EXPECT_EQ(object.refs, 3u);
    // In place: the string form replaces the value, the old one is released.
    CComVariant inPlace(Of(VT_I4, 9));
    // Source and target are the same variant, so the new string has to be complete before the old
    // value is released.
    ASSERT_EQ(VariantChangeType(&inPlace, &inPlace, 0, VT_BSTR), S_OK);
    EXPECT_EQ(Show(inPlace), "8:9");
    // The object has no IDispatch through which a default value could be read, so it cannot become
    // a string.
    EXPECT_EQ(VariantChangeType(&second, &second, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(object.refs, 3u) << "a failed conversion keeps the value";
  }
  // Both variants have left their scope and given back their references.
  EXPECT_EQ(object.refs, 1u);

  // A plain VARIANT is used because it has no destructor that would try to clear this invalid
  // type.
  VARIANT bad;
  VariantInit(&bad);
  bad.vt = VT_VARIANT;  // only valid by reference
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
  CComVariant target;
  EXPECT_EQ(VariantCopy(&target, &bad), DISP_E_BADVARTYPE);
}

// Text to DECIMAL, DECIMAL to text and text to VT_I8 against Python's decimal
// module (round half to even once, at the largest scale up to 28 that keeps
// the mantissa below 2^96) on generated numbers.
TEST(Variant, DecimalTextMatchesPythonDecimal) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
    return s;
  };
  q9test::TempDir dir;
  std::ofstream inputs(dir / "in.txt"), ours(dir / "ours.txt");
  for (int i = 0; i < 600; ++i) {
    std::string s = (rng() % 3 == 0 ? "-" : "") + digits(1 + static_cast<int>(rng() % 36));
    // Up to 36 digits on either side of the point go beyond the 29 digits a DECIMAL can hold,
    // which forces both rounding and overflow.
    if (rng() % 2) s += "." + digits(1 + static_cast<int>(rng() % 36));
    // The remainder runs from 0 to 80, which gives exponents from -40 to 40.
    if (rng() % 4 == 0) s += "e" + std::to_string(static_cast<int>(rng() % 81) - 40);
    // Every seventh number is replaced by a small one with 0 to 29 zeros before a 5. With 28 zeros
    // the 5 lies just past the last decimal place, where ties are decided.
    if (i % 7 == 0) s = "0." + std::string(rng() % 30, '0') + "5" + (rng() % 2 ? digits(3) : "");
    CComVariant text(s.c_str()), dec, back, whole;
    HRESULT hr = VariantChangeType(&dec, &text, 0, VT_DECIMAL);
    // The script never prints "error", so any failure other than an overflow shows up as a
    // mismatch.
    std::string d = hr == DISP_E_OVERFLOW ? "overflow"
                    : SUCCEEDED(VariantChangeType(&back, &dec, 0, VT_BSTR)) ? WideToUtf8(back.bstrVal)
                                                                           : "error";
    hr = VariantChangeType(&whole, &text, 0, VT_I8);
    std::string w = hr == DISP_E_OVERFLOW ? "overflow" : hr == S_OK ? std::to_string(whole.llVal) : "error";
    inputs << s << "\n";
    ours << d << " " << w << "\n";
  }
  // Closing writes out the buffered lines; otherwise the script could read an incomplete input
  // file.
  inputs.close();
  ours.close();
  // The temporary stream closes at the end of the statement, so the script is complete before it
  // runs. A precision of 200 digits keeps its arithmetic exact, and each number is rounded once
  // from its original value. It tries scale 28 first and goes down until the mantissa is below
  // 2^96; if even scale 0 fails, the answer is "overflow". The second column is the nearest
  // integer, if it fits 64 signed bits.
  std::ofstream(dir / "peer.py") << R"(import sys
from decimal import Decimal, localcontext, ROUND_HALF_EVEN
with localcontext() as c:
    c.prec = 200
    for line in open(sys.argv[1]):
        q = Decimal(line.strip())
        d = 'overflow'
        for s in range(28, -1, -1):
            m = q.scaleb(s).to_integral_value(ROUND_HALF_EVEN)
            if abs(m) < 2**96:
                t = format(m.scaleb(-s).normalize(), 'f')
                d = '0' if m == 0 else t
                break
        r = q.to_integral_value(ROUND_HALF_EVEN)
        w = str(int(r)) if -2**63 <= r < 2**63 else 'overflow'
        print(d, w)
)";
  std::string peer;
  // The script's output is collected in peer, and a nonzero exit code stops the test before
  // anything is compared.
  ASSERT_EQ(q9test::RunCommand("python3 " + dir / "peer.py" + " " + dir / "in.txt", &peer), 0);
  std::ifstream in(dir / "in.txt"), mine(dir / "ours.txt");
  std::istringstream theirs(peer);
  std::string input, a, b;
  int compared = 0;
  // The loop ends with the shortest of the three sources, so the count below is needed to catch
  // missing lines.
  while (std::getline(in, input) && std::getline(mine, a) && std::getline(theirs, b)) {
    EXPECT_EQ(a, b) << input;
    ++compared;
  }
  EXPECT_EQ(compared, 600);
}

}  // namespace

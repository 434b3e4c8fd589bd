/*
 * Implements the VARIANT life cycle and the conversions between its types. For a conversion,
 * Dereference yields a borrowed plain value; Coerce reads numbers into a Num, text by ParseNumber
 * and the rest by AsNumber, and writes the target type from it. Currency and DECIMAL targets go
 * through Dec, a power-of-ten form that holds fractions such as 0.1 exactly. VariantCopy and
 * VariantChangeTypeEx finish their result in a separate VARIANT before they clear the target, so a
 * failed conversion leaves it untouched. Because it is cleared, the target must be initialized
 * beforehand.
 */
#include "com/variant.h"

#include <cctype>
#include <new>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "com/dispatch.h"
#include "win/codepage.h"

namespace {

using U128 = unsigned __int128;
constexpr U128 kDecimalLimit = (static_cast<U128>(1) << 96);  // mantissas stay below 2^96

// VT_VARIANT is left out on purpose: ValidType handles it separately, and Coerce relies on its
// absence to refuse it as a conversion target.
bool KnownBaseType(VARTYPE t) {
  switch (t) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
    case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN: case VT_DECIMAL: case VT_I1:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}

// A type a VARIANT may hold: a known base type, VT_VARIANT only by reference,
// VT_EMPTY and VT_NULL never combined with VT_ARRAY or VT_BYREF.
bool ValidType(VARTYPE vt) {
  if (vt & ~(VT_TYPEMASK | VT_ARRAY | VT_BYREF)) return false;
  VARTYPE base = vt & VT_TYPEMASK;
  bool mod = (vt & (VT_ARRAY | VT_BYREF)) != 0;
  if (base == VT_VARIANT) return mod;
  if ((base == VT_EMPTY || base == VT_NULL) && mod) return false;
  return KnownBaseType(base);
}

// ---- decimal numbers ------------------------------------------------------

// A decimal value: mant * 10^-scale. A value read from text keeps up to 38
// digits and any scale, with 'sticky' set when non-zero digits behind them
// were cut off (they only break ties when rounding); a DECIMAL's value has
// mant below 2^96 and scale 0..28. Every conversion rounds once, half to even.
struct Dec {
  U128 mant = 0;
  long long scale = 0;
  bool neg = false;
  bool sticky = false;
};

// The result fits 128 bits only up to n = 38, as 2^128 is about 3.4 * 10^38; callers must keep to
// that.
U128 Pow10(long long n) {
  U128 v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

// Divides v by 10^n, rounding half to even. With n = 1, 25 gives q = 2 and r = 5, an exact half,
// and stays 2 because q is even; 35 becomes 4. With sticky set, 25 stands for slightly more than
// 25, so it becomes 3.
U128 DivRound(U128 v, long long n, bool sticky = false) {
  if (n <= 0) return v;
  if (n > 38) return 0;  // v is below 4 * 10^38, under half of 10^39
  U128 d = Pow10(n);
  U128 q = v / d, r = v % d, half = d / 2;
  if (r > half || (r == half && (sticky || (q & 1)))) ++q;
  return q;
}

// v * 10^n, false when that reaches 'limit'.
bool MulPow10(U128 v, long long n, U128 limit, U128* out) {
  // A zero v leaves the loop at once, and any other v soon hits the limit, so even an exponent in
  // the millions costs few steps.
  for (long long i = 0; v && i < n; ++i) {
    // Tested before multiplying: v may be at most (limit - 1) / 10, which keeps the product below
    // limit and rules out 128-bit wraparound.
    if (v > (limit - 1) / 10) return false;
    v *= 10;
  }
  if (v >= limit) return false;
  *out = v;
  return true;
}

// The nearest whole number's magnitude; false when it reaches 'limit'.
bool WholeOf(const Dec& d, U128 limit, U128* mag) {
  if (d.scale >= 0) {
    *mag = DivRound(d.mant, d.scale, d.sticky);
    return *mag < limit;
  }
  return MulPow10(d.mant, -d.scale, limit, mag);
}

// As a DECIMAL's value: the largest scale up to 28 at which the rounded
// mantissa stays below 2^96; false when not even scale 0 does.
bool Normalize(const Dec& in, Dec* out) {
  Dec r;
  if (in.scale < 0) {
    if (!MulPow10(in.mant, -in.scale, kDecimalLimit, &r.mant)) return false;
  } else {
    // k is the number of decimal places to drop. Each pass rounds the original mantissa again, not
    // the previous result, since rounding twice could shift a tie. Example:
    // 79228162514264337593543950336 (2^96) at scale 1 is too big with k = 0; k = 1 gives
    // 7922816251426433759354395034 at scale 0. A tiny value such as 1e-100 ends as zero, not as an
    // error.
    long long k = in.scale > 28 ? in.scale - 28 : 0;
    r.mant = DivRound(in.mant, k, in.sticky);
    while (r.mant >= kDecimalLimit && in.scale - k > 0) r.mant = DivRound(in.mant, ++k, in.sticky);
    if (r.mant >= kDecimalLimit) return false;
    r.scale = in.scale - k;
  }
  // A value that rounds to zero loses its sign, so no negative zero reaches a DECIMAL.
  r.neg = in.neg && r.mant != 0;
  *out = r;
  return true;
}

Dec FromDECIMAL(const DECIMAL& d) {
  Dec r;
  r.mant = (static_cast<U128>(d.Hi32) << 64) | d.Lo64;
  r.scale = d.scale;
  r.neg = (d.sign & DECIMAL_NEG) != 0;
  return r;
}

// Expects a value that Normalize has accepted: the casts would silently cut a mantissa of 2^96 or
// more, or a scale that does not fit a byte.
DECIMAL ToDECIMAL(const Dec& d) {
  DECIMAL out{};
  out.Lo64 = static_cast<ULONGLONG>(d.mant);
  out.Hi32 = static_cast<ULONG>(d.mant >> 64);
  out.scale = static_cast<BYTE>(d.scale);
  out.sign = d.neg ? DECIMAL_NEG : 0;
  return out;
}

// A number in text: blanks, an optional sign, digits with at most one point,
// an optional exponent, blanks.
bool ParseDecimalText(const std::string& s, Dec* out) {
  // Builds mantissa and scale as it reads: "12.50" gives mant 1250, scale 2, and "1e3" gives mant
  // 1, scale -3. Blanks are spaces and tabs only; any other leftover character makes the parse
  // fail.
  std::size_t i = 0, n = s.size();
  while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  Dec d;
  if (i < n && (s[i] == '+' || s[i] == '-')) d.neg = s[i++] == '-';
  long long dropped = 0;
  bool any = false, point = false;
  const U128 room = Pow10(37);
  for (; i < n; ++i) {
    char c = s[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    any = true;
    // Below 10^37 one more digit still fits, which gives the 38-digit maximum. Leading zeros leave
    // mant at 0 and so use up no room. Later digits only set sticky, and those before the point
    // are counted in dropped, because each of them still makes the value ten times larger.
    if (d.mant < room) {
      d.mant = d.mant * 10 + static_cast<unsigned>(c - '0');
      if (point) ++d.scale;
    } else {
      if (c != '0') d.sticky = true;
      if (!point) ++dropped;
    }
  }
  if (!any) return false;
  long long exp = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    if (i >= n || s[i] < '0' || s[i] > '9') return false;
    // Digits beyond the cap are consumed but not added, so an absurdly long exponent cannot
    // overflow and still acts as huge.
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i)
      if (exp < 1000000) exp = exp * 10 + (s[i] - '0');
    if (eneg) exp = -exp;
  }
  while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i != n) return false;
  // Zero is returned in its plain form, without sign, scale or exponent, so "-0" and "0e999" equal
  // "0".
  if (d.mant == 0) {
    *out = Dec{};
    return true;
  }
  d.scale = d.scale - dropped - exp;
  *out = d;
  return true;
}

std::string DigitsOf(U128 m) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m);
  return digits;
}

// The text of a value with scale 0..28, without trailing zeros behind the point.
std::string DecimalText(const Dec& d) {
  // Zeros are put in front until there is at least one digit before the point: mant 5 with scale 2
  // becomes "005", then "0.05". Trailing zeros go only when there is a point, so 100 at scale 0
  // stays "100" while 100 at scale 2 becomes "1".
  std::string digits = DigitsOf(d.mant);
  if (d.scale > 0) {
    while (static_cast<long long>(digits.size()) <= d.scale) digits.insert(digits.begin(), '0');
    digits.insert(digits.end() - d.scale, '.');
    while (digits.back() == '0') digits.pop_back();
    if (digits.back() == '.') digits.pop_back();
  }
  if (d.neg && digits != "0") digits.insert(digits.begin(), '-');
  return digits;
}

// Writes the value as digits and exponent, such as "1250e-2", and lets from_chars round once to
// the nearest double, independent of the locale. Scaling by powers of ten in floating point would
// add errors of its own.
double DecimalToDouble(const Dec& d) {
  std::string t = (d.neg ? "-" : "") + DigitsOf(d.mant) + "e" + std::to_string(-d.scale);
  double v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars leaves v unchanged when out of range, so the scale tells the cases apart: negative
  // means too large and gives infinity, which callers report as overflow; otherwise the value was
  // too small and becomes 0.
  if (res.ec == std::errc::result_out_of_range) v = d.scale < 0 ? (d.neg ? -HUGE_VAL : HUGE_VAL) : 0.0;
  return v;
}

// ---- reading a value as a number -------------------------------------------

enum class Kind { Int, UInt, Real, Cy, Dec };
// Which field counts depends on kind: i for Int and Cy, u for UInt, r for Real, dec for Dec. For
// Cy, i holds units of 1/10000, so 1.5 is stored as 15000.
struct Num {
  Kind kind = Kind::Int;
  long long i = 0;
  unsigned long long u = 0;
  double r = 0;
  Dec dec;
};

// Takes plain values only: a vt with VT_BYREF or VT_ARRAY matches no case. Strings, VT_NULL,
// VT_ERROR and objects also return false; Coerce parses strings through ParseNumber instead.
bool AsNumber(const VARIANT& v, Num* n) {
  switch (v.vt) {
    case VT_EMPTY: n->kind = Kind::Int; n->i = 0; return true;
    case VT_I1: n->kind = Kind::Int; n->i = static_cast<signed char>(v.cVal); return true;
    case VT_UI1: n->kind = Kind::Int; n->i = v.bVal; return true;
    case VT_I2: n->kind = Kind::Int; n->i = v.iVal; return true;
    case VT_UI2: n->kind = Kind::Int; n->i = v.uiVal; return true;
    case VT_I4: n->kind = Kind::Int; n->i = v.lVal; return true;
    case VT_INT: n->kind = Kind::Int; n->i = v.intVal; return true;
    case VT_UI4: n->kind = Kind::Int; n->i = v.ulVal; return true;
    case VT_UINT: n->kind = Kind::Int; n->i = v.uintVal; return true;
    case VT_I8: n->kind = Kind::Int; n->i = v.llVal; return true;
    case VT_BOOL: n->kind = Kind::Int; n->i = v.boolVal ? -1 : 0; return true;
    case VT_UI8: n->kind = Kind::UInt; n->u = v.ullVal; return true;
    case VT_R4: n->kind = Kind::Real; n->r = v.fltVal; return true;
    case VT_R8: n->kind = Kind::Real; n->r = v.dblVal; return true;
    case VT_DATE: n->kind = Kind::Real; n->r = v.date; return true;
    case VT_CY: n->kind = Kind::Cy; n->i = v.cyVal.int64; return true;
    case VT_DECIMAL: n->kind = Kind::Dec; n->dec = FromDECIMAL(v.decVal); return true;
    default: return false;
  }
}

// A null BSTR counts as empty text, which has no digits and is therefore a type mismatch, not
// zero.
HRESULT ParseNumber(BSTR text, Num* n) {
  if (!ParseDecimalText(WideToUtf8(text ? text : u""), &n->dec)) return DISP_E_TYPEMISMATCH;
  n->kind = Kind::Dec;
  return S_OK;
}

// Adding 1 before negating avoids overflow, since -INT64_MIN does not fit a long long: INT64_MIN
// gives (2^63 - 1) + 1 = 2^63.
U128 Magnitude(long long v) { return v < 0 ? static_cast<U128>(-(v + 1)) + 1 : static_cast<U128>(v); }

double ToDouble(const Num& n) {
  switch (n.kind) {
    case Kind::Int: return static_cast<double>(n.i);
    case Kind::UInt: return static_cast<double>(n.u);
    case Kind::Real: return n.r;
    case Kind::Cy: return static_cast<double>(n.i) / 10000.0;
    case Kind::Dec: return DecimalToDouble(n.dec);
  }
  return 0;
}

// The value as a decimal (reals through their 15 significant digits).
bool ToDec(const Num& n, Dec* d) {
  *d = Dec{};
  switch (n.kind) {
    case Kind::Int: d->neg = n.i < 0; d->mant = Magnitude(n.i); return true;
    case Kind::UInt: d->mant = n.u; return true;
    case Kind::Cy: d->neg = n.i < 0; d->mant = Magnitude(n.i); d->scale = 4; return true;
    case Kind::Dec: *d = n.dec; return true;
    case Kind::Real: {
      if (!std::isfinite(n.r)) return false;
      char buf[40];
      // Fifteen digits hide the binary error: the double nearest 0.1 prints as "0.1" and is read
      // back as mant 1, scale 1.
      std::snprintf(buf, sizeof buf, "%.15g", n.r);
      return ParseDecimalText(buf, d);
    }
  }
  return false;
}

// The value as a whole number, rounded half to even: a sign and a magnitude
// below 2^64; false beyond.
bool ToWhole(const Num& n, bool* neg, U128* mag) {
  if (n.kind == Kind::Real) {
    // The bound lies below 2^64 (about 1.845e19), so the cast to unsigned long long below stays in
    // range. NaN and infinities must be refused first for the same reason.
    if (!std::isfinite(n.r) || std::fabs(n.r) >= 1.8e19) return false;
    // Rounds half to even in the default rounding mode, matching DivRound: 2.5 gives 2 and 3.5
    // gives 4.
    double r = std::nearbyint(n.r);
    *neg = r < 0;
    *mag = static_cast<U128>(static_cast<unsigned long long>(std::fabs(r)));
    return true;
  }
  Dec d;
  if (!ToDec(n, &d)) return false;
  *neg = d.neg;
  return WholeOf(d, static_cast<U128>(1) << 64, mag);
}

HRESULT IntoInteger(const Num& n, VARTYPE vt, VARIANT* out) {
  bool neg;
  U128 mag;
  if (!ToWhole(n, &neg, &mag)) return DISP_E_OVERFLOW;
  long long lo;
  unsigned long long hi;
  switch (vt) {
    case VT_I1: lo = -128; hi = 127; break;
    case VT_UI1: lo = 0; hi = 255; break;
    case VT_I2: lo = -32768; hi = 32767; break;
    case VT_UI2: lo = 0; hi = 65535; break;
    case VT_I4: case VT_INT: lo = INT32_MIN; hi = INT32_MAX; break;
    case VT_UI4: case VT_UINT: lo = 0; hi = UINT32_MAX; break;
    case VT_I8: lo = INT64_MIN; hi = INT64_MAX; break;
    default: lo = 0; hi = UINT64_MAX; break;  // VT_UI8
  }
  // -(lo + 1) + 1 is the magnitude of lo without overflow: for VT_I2, 32767 + 1 = 32768, so -32768
  // passes and -32769 does not. An unsigned target accepts a negative value only if it rounded to
  // zero, as the text "-0.4" does.
  if (neg ? mag > static_cast<U128>(-(lo + 1)) + 1 || (lo == 0 && mag != 0) : mag > hi) return DISP_E_OVERFLOW;
  // Negates by way of mag - 1 so that the lowest value works: 2^63 becomes -(2^63 - 1) - 1, which
  // is INT64_MIN.
  long long s = neg ? static_cast<long long>(-(static_cast<long long>(mag - 1)) - 1) : 0;
  unsigned long long u = static_cast<unsigned long long>(mag);
  out->vt = vt;
  switch (vt) {
    case VT_I1: out->cVal = static_cast<CHAR>(neg ? s : static_cast<long long>(u)); break;
    case VT_UI1: out->bVal = static_cast<BYTE>(u); break;
    case VT_I2: out->iVal = static_cast<SHORT>(neg ? s : static_cast<long long>(u)); break;
    case VT_UI2: out->uiVal = static_cast<USHORT>(u); break;
    case VT_I4: out->lVal = static_cast<LONG>(neg ? s : static_cast<long long>(u)); break;
    case VT_INT: out->intVal = static_cast<INT>(neg ? s : static_cast<long long>(u)); break;
    case VT_UI4: out->ulVal = static_cast<ULONG>(u); break;
    case VT_UINT: out->uintVal = static_cast<UINT>(u); break;
    case VT_I8: out->llVal = neg ? s : static_cast<long long>(u); break;
    default: out->ullVal = u; break;
  }
  return S_OK;
}

HRESULT IntoCurrency(const Num& n, VARIANT* out) {
  Dec d;
  if (!ToDec(n, &d)) return DISP_E_OVERFLOW;
  // In units of 1/10000.
  U128 m;
  // An exclusive limit: 2^63 for positive amounts and one more for negative ones, because
  // INT64_MIN is a valid currency value.
  const U128 limit = static_cast<U128>(INT64_MAX) + (d.neg ? 2 : 1);
  if (d.scale >= 4) {
    // Rounds to four places: 1.23455 is mant 123455 at scale 5, a tie between 12345 and 12346, and
    // the even 12346 (1.2346) wins. With fewer places the other branch multiplies: 1.5 is mant 15
    // at scale 1 and becomes 15000.
    m = DivRound(d.mant, d.scale - 4, d.sticky);
    if (m >= limit) return DISP_E_OVERFLOW;
  } else if (!MulPow10(d.mant, 4 - d.scale, limit, &m)) {
    return DISP_E_OVERFLOW;
  }
  out->vt = VT_CY;
  out->cyVal.int64 = d.neg && m ? -static_cast<long long>(m - 1) - 1 : static_cast<long long>(m);
  return S_OK;
}

std::string RealText(double r, int digits) {
  if (std::isnan(r)) return "NaN";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*G", digits, r);
  std::string s = buf;
  // "1.5E+20" as the classic form writes it.
  std::size_t e = s.find('E');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    char sign = exp[0];
    // printf writes at least two exponent digits; leading zeros are stripped here, so "1E-05"
    // becomes "1E-5".
    exp = exp.substr(1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    s = mant + "E" + (sign == '-' ? "-" : "+") + exp;
  }
  return s;
}

// The result is a new BSTR that out owns. VT_EMPTY gives empty text, and a date is refused rather
// than written as its number.
HRESULT IntoText(const VARIANT& v, USHORT flags, VARIANT* out) {
  std::string text;
  Num n;
  switch (v.vt) {
    case VT_EMPTY: break;
    case VT_BOOL:
      if (flags & VARIANT_ALPHABOOL) text = v.boolVal ? "True" : "False";
      else text = v.boolVal ? "-1" : "0";
      break;
    case VT_R4: text = RealText(v.fltVal, 7); break;
    case VT_R8: text = RealText(v.dblVal, 15); break;
    case VT_CY: {
      AsNumber(v, &n);
      Dec d;
      ToDec(n, &d);
      text = DecimalText(d);
      break;
    }
    case VT_DECIMAL: text = DecimalText(FromDECIMAL(v.decVal)); break;
    // Needs its own case: AsNumber puts a VT_UI8 in n.u, while the default case prints n.i.
    case VT_UI8: text = std::to_string(v.ullVal); break;
    case VT_DATE: return DISP_E_TYPEMISMATCH;
    default:
      if (!AsNumber(v, &n)) return DISP_E_TYPEMISMATCH;
      text = std::to_string(n.i);
      break;
  }
  BSTR b = SysAllocStringFromUtf8(text.c_str());
  if (!b) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  out->bstrVal = b;
  return S_OK;
}

bool EqualsNoCase(const std::string& a, const char* b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  // The casts to unsigned char matter: tolower is undefined for negative char values, which UTF-8
  // bytes beyond ASCII can be.
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Converts a plain (not by-reference) value; out is empty on entry.
HRESULT Coerce(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT* out) {
  // Comes before the array check, so an array converts to its own type by a deep copy, while any
  // other conversion from or to an array fails.
  if (src.vt == vt) return VariantCopy(out, &src);
  if ((vt & (VT_ARRAY | VT_BYREF)) || (src.vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
  if (!KnownBaseType(vt)) return DISP_E_BADVARTYPE;
  switch (vt) {
    case VT_EMPTY:
      return S_OK;
    case VT_NULL:
      if (src.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
      out->vt = VT_NULL;
      return S_OK;
    case VT_ERROR:
      return DISP_E_TYPEMISMATCH;
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      if (src.vt == VT_EMPTY) {
        out->vt = vt;
        out->punkVal = nullptr;
        return S_OK;
      }
      if (src.vt != VT_DISPATCH && src.vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
      if (!src.punkVal) {
        out->vt = vt;
        out->punkVal = nullptr;
        return S_OK;
      }
      void* p = nullptr;
      // QueryInterface returns a reference already counted for the caller; out takes it over, so
      // no AddRef follows.
      HRESULT hr = src.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p);
      if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
      out->vt = vt;
      out->punkVal = static_cast<IUnknown*>(p);
      return S_OK;
    }
    case VT_BSTR:
      if (src.vt == VT_NULL || src.vt == VT_ERROR || src.vt == VT_DISPATCH || src.vt == VT_UNKNOWN)
        return DISP_E_TYPEMISMATCH;
      return IntoText(src, flags, out);
    default:
      break;
  }
  // Numeric and boolean targets.
  Num n;
  if (src.vt == VT_BSTR) {
    // Only a boolean target understands the words "true" and "false", in any case and with blanks
    // around them. Other text must be a number, so "2" becomes VARIANT_TRUE and "yes" a type
    // mismatch.
    if (vt == VT_BOOL) {
      std::string s = WideToUtf8(src.bstrVal ? src.bstrVal : u"");
      std::size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
      std::string t = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
      if (EqualsNoCase(t, "true") || EqualsNoCase(t, "false")) {
        out->vt = VT_BOOL;
        out->boolVal = EqualsNoCase(t, "true") ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
      }
    }
    HRESULT hr = ParseNumber(src.bstrVal, &n);
    if (FAILED(hr)) return hr;
  } else if (!AsNumber(src, &n)) {
    return DISP_E_TYPEMISMATCH;
  }
  switch (vt) {
    case VT_BOOL: {
      double d = ToDouble(n);
      // A decimal is judged by its mantissa, because text such as "1e-400" is not zero but would
      // become 0.0 as a double.
      bool nonzero = n.kind == Kind::Dec ? n.dec.mant != 0 : d != 0;
      out->vt = VT_BOOL;
      out->boolVal = nonzero ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    case VT_R4: {
      double d = ToDouble(n);
      if ((std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) || (n.kind != Kind::Real && std::isinf(d)))
        return DISP_E_OVERFLOW;
      out->vt = VT_R4;
      out->fltVal = static_cast<float>(d);
      return S_OK;
    }
    case VT_R8:
    case VT_DATE: {
      double d = ToDouble(n);
      if (n.kind != Kind::Real && std::isinf(d)) return DISP_E_OVERFLOW;
      out->vt = vt;
      out->dblVal = d;
      return S_OK;
    }
    case VT_CY:
      return IntoCurrency(n, out);
    case VT_DECIMAL: {
      Dec raw, d;
      if (!ToDec(n, &raw) || !Normalize(raw, &d)) return DISP_E_OVERFLOW;
      out->decVal = ToDECIMAL(d);
      // Set after decVal, because a DECIMAL overlays the whole VARIANT, including vt, and
      // assigning it would overwrite the tag.
      out->vt = VT_DECIMAL;
      return S_OK;
    }
    default:
      return IntoInteger(n, vt, out);
  }
}

// The value a by-reference VARIANT points at, as a plain VARIANT that owns nothing.
HRESULT Dereference(const VARIANT& v, VARIANT* plain) {
  VariantInit(plain);
  if (!(v.vt & VT_BYREF)) {
    *plain = v;
    return S_OK;
  }
  if (!v.byref) return E_INVALIDARG;
  VARTYPE base = v.vt & ~VT_BYREF;
  if (base == VT_VARIANT) {
    // Only one level is followed; a referenced VARIANT that is itself by reference is refused.
    if (v.pvarVal->vt & VT_BYREF) return DISP_E_BADVARTYPE;
    *plain = *v.pvarVal;
    return S_OK;
  }
  plain->vt = base;
  if (base & VT_ARRAY) {
    plain->parray = *v.pparray;
    return S_OK;
  }
  switch (base) {
    case VT_I1: plain->cVal = *v.pcVal; break;
    case VT_UI1: plain->bVal = *v.pbVal; break;
    case VT_I2: plain->iVal = *v.piVal; break;
    case VT_UI2: plain->uiVal = *v.puiVal; break;
    case VT_BOOL: plain->boolVal = *v.pboolVal; break;
    case VT_I4: plain->lVal = *v.plVal; break;
    case VT_UI4: plain->ulVal = *v.pulVal; break;
    case VT_INT: plain->intVal = *v.pintVal; break;
    case VT_UINT: plain->uintVal = *v.puintVal; break;
    case VT_ERROR: plain->scode = *v.pscode; break;
    case VT_R4: plain->fltVal = *v.pfltVal; break;
    case VT_I8: plain->llVal = *v.pllVal; break;
    case VT_UI8: plain->ullVal = *v.pullVal; break;
    case VT_R8: plain->dblVal = *v.pdblVal; break;
    case VT_DATE: plain->date = *v.pdate; break;
    case VT_CY: plain->cyVal = *v.pcyVal; break;
    case VT_BSTR: plain->bstrVal = *v.pbstrVal; break;
    case VT_DISPATCH: plain->pdispVal = *v.ppdispVal; break;
    case VT_UNKNOWN: plain->punkVal = *v.ppunkVal; break;
    case VT_DECIMAL: {
      DECIMAL d = *v.pdecVal;
      plain->decVal = d;
      plain->vt = VT_DECIMAL;
      break;
    }
    default: return DISP_E_BADVARTYPE;
  }
  return S_OK;
}

}  // namespace

// Overwrites without releasing anything, so it suits raw storage or a value whose contents have
// moved elsewhere; use VariantClear for one that still owns something.
void VariantInit(VARIANT* v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (!ValidType(v->vt)) return DISP_E_BADVARTYPE;
  // A by-reference value does not own what it points at, so it is only reset. When
  // SafeArrayDestroy fails, the function returns before the reset and v keeps its array.
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      if (v->parray) {
        HRESULT hr = SafeArrayDestroy(v->parray);
        if (FAILED(hr)) return hr;
      }
    } else if (v->vt == VT_BSTR) {
      SysFreeString(v->bstrVal);
    } else if (v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN) {
      if (v->punkVal) v->punkVal->Release();
    }
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* target, const VARIANT* source) {
  if (!target || !source) return E_INVALIDARG;
  if (target == source) return S_OK;
  if (!ValidType(source->vt)) return DISP_E_BADVARTYPE;
  // Starts as a bitwise copy, then each owned resource is replaced by a duplicate or gets a
  // reference of its own. By-reference values keep the same pointer.
  VARIANT copy = *source;
  if (!(copy.vt & VT_BYREF)) {
    if (copy.vt & VT_ARRAY) {
      copy.parray = nullptr;
      if (source->parray) {
        HRESULT hr = SafeArrayCopy(source->parray, &copy.parray);
        if (FAILED(hr)) return hr;
      }
    } else if (copy.vt == VT_BSTR) {
      if (source->bstrVal) {
        // Copies by stored length, since a BSTR may contain null characters that would cut short a
        // copy up to the terminator.
        copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
        if (!copy.bstrVal) return E_OUTOFMEMORY;
      }
    } else if (copy.vt == VT_DISPATCH || copy.vt == VT_UNKNOWN) {
      if (copy.punkVal) copy.punkVal->AddRef();
    }
  }
  // Clearing comes after duplicating, so a failed allocation leaves the target as it was. If
  // clearing fails, the finished copy must be released or it would leak.
  HRESULT hr = VariantClear(target);
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *target = copy;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* target, const VARIANT* source) {
  if (!target || !source) return E_INVALIDARG;
  if (!ValidType(source->vt)) return DISP_E_BADVARTYPE;
  VARIANT plain;
  // plain only borrows from the source, so VariantCopy has to make the duplicate that the target
  // will own.
  HRESULT hr = Dereference(*source, &plain);
  if (FAILED(hr)) return hr;
  if (target == source) {
    VARIANT copy;
    VariantInit(&copy);
    hr = VariantCopy(&copy, &plain);
    if (FAILED(hr)) return hr;
    *target = copy;  // the by-reference source owned nothing
    return S_OK;
  }
  return VariantCopy(target, &plain);
}

HRESULT VariantChangeTypeEx(VARIANT* target, const VARIANT* source, LCID, USHORT flags, VARTYPE vt) {
  if (!target || !source) return E_INVALIDARG;
  if (!ValidType(source->vt)) return DISP_E_BADVARTYPE;
  if (!ValidType(vt) && vt != VT_EMPTY) return DISP_E_BADVARTYPE;
  VARIANT plain;
  HRESULT hr = Dereference(*source, &plain);
  if (FAILED(hr)) return hr;
  // Holding the result apart lets target and source be the same VARIANT: the old value is released
  // only after Coerce has finished reading it.
  VARIANT result;
  VariantInit(&result);
  hr = Coerce(plain, flags, vt, &result);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  hr = VariantClear(target);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *target = result;
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* target, const VARIANT* source, USHORT flags, VARTYPE vt) {
  return VariantChangeTypeEx(target, source, LOCALE_USER_DEFAULT, flags, vt);
}

CComVariant::CComVariant(const OLECHAR* text) : CComVariant() {
  vt = VT_BSTR;
  bstrVal = SysAllocString(text);
  // Null text is no error and gives a VT_BSTR holding a null string; only a failed allocation of
  // real text throws.
  if (text && !bstrVal) throw std::bad_alloc();
}

CComVariant::CComVariant(const char* text) : CComVariant() {
  vt = VT_BSTR;
  bstrVal = SysAllocStringFromUtf8(text);
  if (text && !bstrVal) throw std::bad_alloc();
}

CComVariant::CComVariant(IDispatch* object) noexcept : CComVariant() {
  vt = VT_DISPATCH;
  pdispVal = object;
  // Takes its own reference, so the caller keeps the one it had. A null object still yields
  // VT_DISPATCH, not VT_EMPTY.
  if (object) object->AddRef();
}

CComVariant::CComVariant(IUnknown* object) noexcept : CComVariant() {
  vt = VT_UNKNOWN;
  punkVal = object;
  if (object) object->AddRef();
}

HRESULT CComVariant::Detach(VARIANT* target) {
  if (!target) return E_POINTER;
  HRESULT hr = VariantClear(target);
  if (FAILED(hr)) return hr;
  *target = *this;
  // Ownership has moved to target, so this is reset without releasing; VariantClear here would
  // free what target now holds.
  VariantInit(this);
  return S_OK;
}

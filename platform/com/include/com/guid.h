// GUID: the 128-bit identifier of classes, interfaces, libraries and
// categories, with its text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include <cstring>
#include <string>

#include "com/bstr.h"
#include "win/types.h"

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using CATID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }
inline bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }

namespace q9com {

constexpr int HexDigit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// A GUID from its 36-character form without braces, at compile time; a
// malformed text does not compile (in a constant expression).
constexpr GUID MakeGuid(const char (&s)[37]) {
  auto hex = [&](int at, int digits) {
    unsigned long long v = 0;
    for (int i = 0; i < digits; ++i) {
      int d = HexDigit(s[at + i]);
      if (d < 0) throw "bad GUID digit";
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  };
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') throw "bad GUID separator";
  GUID g{};
  g.Data1 = static_cast<DWORD>(hex(0, 8));
  g.Data2 = static_cast<WORD>(hex(9, 4));
  g.Data3 = static_cast<WORD>(hex(14, 4));
  g.Data4[0] = static_cast<BYTE>(hex(19, 2));
  g.Data4[1] = static_cast<BYTE>(hex(21, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<BYTE>(hex(24 + 2 * i, 2));
  return g;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
std::string GuidToString(REFGUID guid);
// Reads the braced form (either case); false for anything else.
bool GuidFromString(const char* text, GUID* guid);

}  // namespace q9com

inline constexpr GUID GUID_NULL{};
inline constexpr IID IID_NULL{};
inline constexpr CLSID CLSID_NULL{};

// Writes the braced form with its terminator; the characters written (39), or
// 0 when the buffer holds fewer than 39.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int chars);
// The braced form as a task-memory string (CoTaskMemFree).
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
HRESULT StringFromIID(REFIID iid, LPOLESTR* text);
// The braced form; CO_E_CLASSSTRING / CO_E_IIDSTRING for any other text.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
HRESULT IIDFromString(LPCOLESTR text, IID* iid);

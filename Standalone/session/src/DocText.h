// Small text helpers of the session document.
#pragma once

#include <string>

#include "com/bstr.h"
#include "com/ccombstr.h"
#include "m_crypted.h"
#include "m_strings.h"
#include "win/codepage.h"

namespace q9doc {

// The UTF-8 text of an automation string (empty for none).
inline CString Text(BSTR b) { return b ? CString(WideToUtf8(b).c_str()) : CString(); }

// An automation string of a UTF-8 text.
inline CComBSTR Bstr(const char* text) {
  std::u16string w = Utf8ToWide(text ? text : "");
  return CComBSTR(w.c_str());
}

// The same for a secret: the converted copy is wiped before its buffer is freed.
inline CString SecretText(BSTR b) {
  if (!b) return CString();
  std::string narrow = WideToUtf8(b);
  CString text(narrow.c_str());
  WipeBuffer(narrow.data(), narrow.size());
  return text;
}
inline CComBSTR SecretBstr(const char* text) {
  std::u16string w = Utf8ToWide(text ? text : "");
  CComBSTR b(w.c_str());
  WipeBuffer(w.data(), w.size() * sizeof(char16_t));
  return b;
}

// "0x" and eight hexadecimal digits.
inline CString Hex(LONG code) { return SFormat("0x%08X", static_cast<unsigned>(code)); }

// A plain line "0,,,, TEXT", written whatever the level.
void Always(const CString& text);

}  // namespace q9doc

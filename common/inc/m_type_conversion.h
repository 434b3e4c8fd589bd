// Text utilities: code-page conversions, numbers as text and back, range
// checks between integer widths, character-set checks, splitting and trimming.
#pragma once

#include <cstdint>
#include <string>

#include "m_object.h"
#include "m_strings.h"
#include "win/types.h"

// The pseudo code page of the UTF-16 units themselves, copied unconverted.
constexpr UINT CP_UTF16_UNITS = 65002;

// A wide text in the ANSI code page; empty for null or on failure (never throws).
CString createString(const char16_t* wide);
// 0 on success; -1 for a bad argument or a failed conversion; the size needed
// (terminator included) when the destination is too small (then only a zero
// character is written).
int StringToWideChar(const char* text, char16_t* destination, int destinationChars);
// The reverse: a wide text in the ANSI code page. 0 on success; -1 for a bad
// argument or a failed conversion; the size needed in bytes (terminator
// included) when the buffer is too small, the buffer then holding an empty
// text (a null buffer of size 0 only asks for the size).
int StringToMultiByte(const char16_t* text, char* destination, int destinationBytes);
// UTF-8 bytes of a wide text into the buffer, terminated; the byte count
// (terminator not counted); 0 for an empty text. Throws UException.
int StringToByteStream(const char16_t* wide, AutoMemory& buffer);
// The text in another code page (65002: its UTF-16 units) into the buffer,
// terminated; the byte count; 0 for an empty text. Throws UException.
int StringToByteStream(const CString& text, AutoMemory& buffer, UINT codePage);

// The UTF-8 bytes of a wide text, all of its units (a lone surrogate becomes
// U+FFFD); empty for an empty text. Never throws.
std::string ToUtf8String(const CStringW& text);
// A wide text from UTF-8 bytes (invalid bytes become U+FFFD); zero bytes are kept.
CStringW FromUtf8String(const std::string& bytes);

CString ShortToString(std::int16_t value);
CString IntToString(std::int32_t value);
CString UShortToString(std::uint16_t value);
CString UIntToString(std::uint32_t value);
CString UInt64ToString(std::uint64_t value);
CString Int64ToString(std::int64_t value);
CString UInt64ToHexString(std::uint64_t value);  // "0x" and lower-case digits
CString& AppendInt(CString& text, int value);
CString& AppendNumber(CString& text, long value);
CString& AppendULong(CString& text, unsigned long value);

// The value when it fits; otherwise throws UException.
std::uint16_t UINT32ToUINT16(std::uint32_t value);
std::int32_t UINT32ToINT32(std::uint32_t value);
long DWORDToLong(DWORD value);
std::uint32_t IntToUINT32(std::int32_t value);

// True when the text, trimmed of white space, is not empty, holds only the
// digits and "-", and is at most 64 characters long.
bool isNumber(const char* text);
// The number when isNumber accepts the text and it fits in 32 bits (a text
// that begins with a number gives that number; a lone "-" gives the default);
// otherwise the default. *ok is 1 when the text was read as a number.
int toInt(const char* text, int defaultValue, int* ok = nullptr);
// As toInt for 64 bits, with 0 as the default; values beyond the range give
// the largest or smallest 64-bit value.
std::int64_t toINT64(const char* text, int* ok = nullptr);
// True when the whole text consists of characters of the scan set ("[0-9-]",
// "[^:!@]") and, with a maximum above 0, is not longer than it.
bool checkCharacterSet(const CString& text, const char* set, int maxLength);

// Splits at the first (or, fromEnd, the last) separator; both parts trimmed
// unless keepUntrimmed. The separator's position, or -1 (left is then the
// whole text, right empty).
int SplitAt(const CString& text, CString& left, CString& right, char separator, bool keepUntrimmed = false,
            bool fromEnd = false);
// "name = value": true when "=" follows at least one character.
bool SplitNameValue(const CString& text, CString& name, CString& value);
// Without up to 'maximum' leading (trailing) occurrences of the character;
// a negative maximum removes all of them.
CString TrimLeftChar(const CString& text, char c, int maximum);
CString TrimRightChar(const CString& text, char c, int maximum);
// Without one leading "[" and one trailing "]".
CString RemoveBrackets(const CString& text);

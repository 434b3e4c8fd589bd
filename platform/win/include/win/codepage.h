// Code-page conversions. The "ANSI" and "OEM" code pages are UTF-8 here;
// wide text is UTF-16 (char16_t).
#pragma once

#include <string>

#include "win/types.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;

// Same contract as the classic functions: a source length of -1 includes the
// terminator; a destination size of 0 asks for the size needed; the result is
// the number of units written (or needed), 0 on failure with the last error set
// (ERROR_INSUFFICIENT_BUFFER, ERROR_NO_UNICODE_TRANSLATION, ERROR_INVALID_PARAMETER).
// Invalid input is replaced by U+FFFD unless the *_ERR_INVALID_CHARS flag is given.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLen, char16_t* dst, int dstLen);
int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* src, int srcLen, char* dst, int dstLen,
                        const char* defaultChar = nullptr, BOOL* usedDefault = nullptr);

// Length of a zero-terminated UTF-16 text.
std::size_t WideLength(const char16_t* text);

// A zero-terminated UTF-16 text as UTF-8; empty for null or text that cannot be converted.
std::string WideToUtf8(const char16_t* text);
// A zero-terminated UTF-8 text as UTF-16 (invalid bytes as U+FFFD); empty for null.
std::u16string Utf8ToWide(const char* text);

// BSTR: a length-prefixed UTF-16 text allocated by the layer. The 32-bit byte
// length sits directly before the characters; the text is also zero-terminated.
#pragma once

#include "win/types.h"

using OLECHAR = char16_t;
using BSTR = OLECHAR*;

BSTR SysAllocString(const OLECHAR* text);
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// From UTF-8 text (a convenience of this layer for callers holding narrow text).
BSTR SysAllocStringFromUtf8(const char* text);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);

/*
 * Converts GUIDs to and from their 38-character braced text form and supplies the task memory
 * functions, which sit directly on malloc, realloc and free. Text output goes through GuidToString
 * and parsing through GuidFromString; the wide entry points only widen or narrow the characters
 * around those two.
 */
#include "com/guid.h"

#include <cstdio>
#include <cstdlib>

#include "com/errors.h"
#include "com/unknown.h"
#include "win/codepage.h"

namespace q9com {

std::string GuidToString(REFGUID g) {
  char text[40];
  // 32 hex digits, four dashes and two braces make 38 characters, so with the terminator 39 of the
  // 40 bytes are used.
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

bool GuidFromString(const char* text, GUID* guid) {
  if (!text || !guid) return false;
  // The length is tested first, so that text[37] is known to exist.
  if (std::char_traits<char>::length(text) != 38 || text[0] != '{' || text[37] != '}') return false;
  char inner[37];
  for (int i = 0; i < 36; ++i) {
    inner[i] = text[1 + i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? inner[i] != '-' : HexDigit(inner[i]) < 0) return false;
  }
  inner[36] = 0;
  *guid = MakeGuid(inner);
  return true;
}

}  // namespace q9com

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int chars) {
  if (!buffer || chars < 39) return 0;
  std::string text = q9com::GuidToString(guid);
  for (int i = 0; i < 38; ++i) buffer[i] = static_cast<OLECHAR>(text[static_cast<std::size_t>(i)]);
  buffer[38] = 0;
  return 39;
}

namespace {
HRESULT GuidToTaskString(REFGUID guid, LPOLESTR* text) {
  if (!text) return E_INVALIDARG;
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (!*text) return E_OUTOFMEMORY;
  StringFromGUID2(guid, *text, 39);
  return S_OK;
}

bool GuidFromWide(LPCOLESTR text, GUID* guid) {
  if (!text) return false;
  char narrow[39];
  // Stops at the terminator, or fails when index 38 still holds a character, so nothing past the
  // 39th unit is read.
  for (int i = 0; i < 39; ++i) {
    OLECHAR c = text[i];
    if (c > 0x7F) return false;
    narrow[i] = static_cast<char>(c);
    if (!c) break;
    if (i == 38) return false;
  }
  return q9com::GuidFromString(narrow, guid);
}
}  // namespace

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) { return GuidToTaskString(clsid, text); }
HRESULT StringFromIID(REFIID iid, LPOLESTR* text) { return GuidToTaskString(iid, text); }

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
  if (!clsid) return E_INVALIDARG;
  return GuidFromWide(text, clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR text, IID* iid) {
  if (!iid) return E_INVALIDARG;
  return GuidFromWide(text, iid) ? S_OK : CO_E_IIDSTRING;
}

// A size of zero becomes one byte, so a null result means only that memory ran out.
void* CoTaskMemAlloc(std::size_t bytes) { return std::malloc(bytes ? bytes : 1); }
void* CoTaskMemRealloc(void* block, std::size_t bytes) { return std::realloc(block, bytes ? bytes : 1); }
void CoTaskMemFree(void* block) { std::free(block); }

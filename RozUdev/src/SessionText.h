// What the session object's protocol files share: result codes and bind
// flags, API error texts with their English fallback, text conversions, and
// a parser's reply interface.
#pragma once

#include "ParserIfc.h"
#include "ZadEzorirEx.h"
#include "m_exception.h"
#include "m_type_conversion.h"
#include "win/codepage.h"

namespace rozudev {

constexpr HRESULT kLogonInProgress = static_cast<HRESULT>(0x800703E5);  // HRESULT_FROM_WIN32(ERROR_IO_PENDING)
// The extra bind flags of the session's requests: fresh answers, none cached
// (requests that change the session, or whose answer must be current), or
// the asynchronous default of the XML requests.
constexpr DWORD kNoCacheBindFlags = BINDF_PRAGMA_NO_CACHE | BINDF_NOWRITECACHE | BINDF_GETNEWESTVERSION;
constexpr DWORD kGetBindFlags = BINDF_ASYNCHRONOUS | BINDF_GETNEWESTVERSION | BINDF_NOWRITECACHE;

// The API error text of the table, or its English text when the table lacks it.
inline CComBSTR ApiText(UINT id, const char* fallback) {
  CComBSTR text = LoadApiErrorText(id);
  if (!text) text.Attach(SysAllocStringFromUtf8(fallback));
  if (!text) throw UException(E_OUTOFMEMORY, "Out of memory");
  return text;
}

inline CString Narrow(BSTR text) { return text ? createString(text) : CString(); }

inline CComBSTR Wide(const CString& text) {
  CComBSTR out;
  out.Attach(SysAllocStringFromUtf8(text.GetString()));
  return out;
}

// The reply interface of an ended download's parser; empty when it has none.
template <class Reply>
CComPtr<Reply> ReplyOf(IUnknown* parser) {
  CComPtr<Reply> reply;
  if (parser) parser->QueryInterface(Reply::iid, reinterpret_cast<void**>(&reply));
  return reply;
}

}  // namespace rozudev

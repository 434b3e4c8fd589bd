/*
 * Keeps named VARIANT values in insertion order in m_properties and offers them as COM property
 * bags, one for callers to fill and one that is also an indexed, persistent result bag. Values
 * enter through CProperty::Assign, which checks name and value and takes a deep copy;
 * CPropertyBag::Write then replaces a same-named property or appends a new one. Lookups by name go
 * through Find and ignore ASCII case, while the array view and Invoke go by zero-based index. Save
 * and Load share a little-endian stream layout built from the helpers at the top, so a change to a
 * Write helper needs the matching change in its Read counterpart.
 */
#include "PropertyBag.h"

#include <cstring>
#include <new>
#include <string_view>

#include "m_exception.h"
#include "m_log.h"
#include "m_strings.h"
#include "win/codepage.h"

namespace {

// N counts the two terminator bytes as well, so the longest text that can be read back is
// (0x100000 - 2) / 2 = 524287 characters.
constexpr ULONG kMaxStringBytes = 0x100000;  // the largest N a stored string may give

// The C runtime's case-insensitive comparison in its default locale: only A-Z fold.
bool SameKey(LPCOLESTR a, LPCOLESTR b) {
  // "Host" equals "HOST", but accented letters differ by case. The inequality test comes before
  // the end test: when one string is shorter, its zero differs from the other's character, so
  // neither pointer moves past its terminator.
  for (;; ++a, ++b) {
    OLECHAR x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<OLECHAR>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<OLECHAR>(y - 'A' + 'a');
    if (x != y) return false;
    if (!x) return true;
  }
}

// A UException carrying the text alone: it is not written to the log.
[[noreturn]] void Refuse(const char* text) {
  // The text is set on a named object before the throw. In Assign the exception ends in the
  // catch-all handler there, which turns it into E_FAIL, so it doesn't cross the COM boundary.
  UException e;
  e = text;
  throw e;
}

CString Hex(HRESULT hr) { return SFormat("0x%x", static_cast<unsigned>(hr)); }

// ---- reading ----

// Reads exactly 'bytes' bytes: a failing read answers its error, a short one E_FAIL.
HRESULT ReadExactly(IStream* stream, void* data, ULONG bytes) {
  // IStream::Read may succeed with fewer bytes than asked, at the end of the stream for instance,
  // so the HRESULT alone proves nothing and the count decides.
  ULONG got = 0;
  HRESULT hr = stream->Read(data, bytes, &got);
  if (FAILED(hr)) return hr;
  return got == bytes ? S_OK : E_FAIL;
}

// A seek of zero bytes from the current position moves nothing and reports where the stream
// stands.
HRESULT Tell(IStream* stream, ULARGE_INTEGER* at) {
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  return stream->Seek(zero, STREAM_SEEK_CUR, at);
}

void SeekTo(IStream* stream, const ULARGE_INTEGER& at) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(at.QuadPart);
  stream->Seek(to, STREAM_SEEK_SET, nullptr);
}

// A string: N = 0 null; N = 1 E_FAIL; N above 0x100000 E_ACCESSDENIED; N - 2
// bytes of UTF-16LE text (an odd count is no text: E_FAIL) and a zero
// terminator. On any failure the stream goes back to where N began.
HRESULT ReadString(IStream* stream, BSTR* out) {
  *out = nullptr;
  // The start is taken before N is read, so each failure after this point can rewind through
  // 'fail'. ReadVariantFromStream relies on that when it steps back over the type as well.
  ULARGE_INTEGER start;
  HRESULT hr = Tell(stream, &start);
  if (FAILED(hr)) return hr;
  auto fail = [&](HRESULT result) {
    SeekTo(stream, start);
    return result;
  };
  BYTE raw[4];
  hr = ReadExactly(stream, raw, 4);
  if (FAILED(hr)) return fail(hr);
  // The bytes are joined by hand, so the layout doesn't depend on the host. The top byte is
  // widened to ULONG first because shifting it by 24 as an int could reach the sign bit.
  ULONG n = raw[0] | (raw[1] << 8) | (raw[2] << 16) | (static_cast<ULONG>(raw[3]) << 24);
  if (n == 0) return S_OK;
  if (n == 1) return fail(E_FAIL);
  // The limit is tested before the buffer is allocated, so a length taken from the stream can't
  // demand more than 1 MB.
  if (n > kMaxStringBytes) return fail(E_ACCESSDENIED);
  if (n % 2) return fail(E_FAIL);
  std::vector<BYTE> text(n);
  hr = ReadExactly(stream, text.data(), n);
  if (FAILED(hr)) return fail(hr);
  // N is at least 2 here, so both indexes are valid. N = 2 is the terminator alone and gives an
  // empty, non-null string, unlike N = 0, which gives null.
  if (text[n - 2] || text[n - 1]) return fail(E_FAIL);
  UINT chars = (n - 2) / 2;
  // SysAllocStringLen reserves room for the terminator and writes it, so the loop below copies the
  // text only.
  BSTR s = SysAllocStringLen(nullptr, chars);
  if (!s) return fail(E_OUTOFMEMORY);
  for (UINT i = 0; i < chars; ++i) s[i] = static_cast<OLECHAR>(text[2 * i] | (text[2 * i + 1] << 8));
  *out = s;
  return S_OK;
}

// Gives the payload bytes of types stored in binary form; 0 means the type has none and takes
// another route. WriteVariant and ReadVariantFromStream both branch on this answer, so adding a
// type here changes the stream format for both.
ULONG FixedSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_BOOL: case VT_UI2: return 2;
    case VT_I4: case VT_R4: case VT_ERROR: case VT_UI4: case VT_INT: case VT_UINT: return 4;
    case VT_R8: case VT_CY: case VT_DATE: case VT_I8: case VT_UI8: return 8;
    default: return 0;
  }
}

// ---- writing ----

HRESULT WriteExactly(IStream* stream, const void* data, ULONG bytes) {
  // A write that succeeds but stores fewer bytes than given is reported as a full medium, so
  // callers need to test the HRESULT only.
  ULONG put = 0;
  HRESULT hr = stream->Write(data, bytes, &put);
  if (FAILED(hr)) return hr;
  return put == bytes ? S_OK : STG_E_MEDIUMFULL;
}

// Writes what ReadString reads. "ab" gives N = 2 * 2 + 2 = 6 and 10 bytes in total: four for N,
// four of text and two of terminator. The length comes from SysStringLen, so embedded zero
// characters are kept.
HRESULT WriteString(IStream* stream, BSTR text) {
  if (!text) {
    const BYTE zero[4] = {};
    return WriteExactly(stream, zero, 4);
  }
  UINT chars = SysStringLen(text);
  ULONG n = chars * 2 + 2;
  // The vector starts zeroed and the loops leave its last two bytes alone; those are the
  // terminator.
  std::vector<BYTE> bytes(4 + static_cast<std::size_t>(n));
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<BYTE>(n >> (8 * i));
  for (UINT i = 0; i < chars; ++i) {
    bytes[4 + 2 * i] = static_cast<BYTE>(text[i] & 0xFF);
    bytes[4 + 2 * i + 1] = static_cast<BYTE>(text[i] >> 8);
  }
  return WriteExactly(stream, bytes.data(), static_cast<ULONG>(bytes.size()));
}

// Writes the two-byte type, then a payload whose form depends on it: raw bytes for fixed sizes, a
// persisted object for interface pointers, otherwise a string. The original type is written even
// when the value goes out as text, so that the reader knows what to convert back to.
HRESULT WriteVariant(IStream* stream, const VARIANT& v) {
  BYTE type[2] = {static_cast<BYTE>(v.vt & 0xFF), static_cast<BYTE>(v.vt >> 8)};
  HRESULT hr = WriteExactly(stream, type, 2);
  if (FAILED(hr)) return hr;
  if (ULONG size = FixedSize(v.vt)) {
    BYTE data[8];
    std::memcpy(data, &v.llVal, size);  // the value's low bytes: the host is little-endian
    return WriteExactly(stream, data, size);
  }
  if (v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) {
    // The object's persistent form: its class identifier, then what it saves.
    if (!v.punkVal) return WriteExactly(stream, &GUID_NULL, sizeof(GUID));
    // The smart pointer releases the queried interface on each return below.
    CComPtr<IPersistStream> persist;
    hr = v.punkVal->QueryInterface(IID_IPersistStream, reinterpret_cast<void**>(&persist));
    if (FAILED(hr)) return hr;
    CLSID clsid;
    hr = persist->GetClassID(&clsid);
    if (SUCCEEDED(hr)) hr = WriteExactly(stream, &clsid, sizeof clsid);
    if (SUCCEEDED(hr)) hr = persist->Save(stream, TRUE);
    return hr;
  }
  if (v.vt == VT_BSTR) return WriteString(stream, v.bstrVal);
  // Types with no binary form, VT_DECIMAL for example, travel as their text. The converted string
  // belongs to this local and is freed when it goes out of scope.
  CComVariant text;
  hr = VariantChangeType(&text, &v, VARIANT_NOVALUEPROP, VT_BSTR);
  if (FAILED(hr)) return hr;
  return WriteString(stream, text.bstrVal);
}

}  // namespace

// ---- CProperty ----

CProperty::CProperty() : m_name(u"") {}

// Validates first, then copies, and changes the property last. Each refusal is thrown, caught
// below and answered as E_FAIL. An empty name passes, a null one doesn't; a VT_BSTR value must
// hold a non-null string within the length limit.
HRESULT CProperty::Assign(LPCOLESTR name, const VARIANT* value) {
  try {
    if (!name) Refuse("CProperty::Assign: Invalid property name\n");
    if (!value) Refuse("CProperty::Assign: Invalid property value\n");
    if (WideLength(name) > CPropertyBag::kMaxNameLength) Refuse("CProperty::Assign: Invalid property name length\n");
    if (value->vt == VT_BSTR && (!value->bstrVal || SysStringLen(value->bstrVal) > CPropertyBag::kMaxStringValueLength))
      Refuse("CProperty::Assign: Invalid property string value length\n");
    // The deep copy is made aside, so a failing copy leaves the property as it was.
    CComVariant copy;
    if (FAILED(copy.Copy(value))) Refuse("CProperty::Assign: Invalid property value\n");
    m_name = CComBSTR(name);
    // Swapping the plain VARIANT parts moves ownership without a second copy; the old value ends
    // up in 'copy' and is released by its destructor.
    std::swap(static_cast<VARIANT&>(m_value), static_cast<VARIANT&>(copy));
    return S_OK;
  } catch (...) {
    Q9LOG_CAUGHT("CProperty::Assign", "CProperty::Assign: Exception\n");
  }
  Q9LOG_WARN("CProperty::Assign", "Failed to assign value to a property");
  return E_FAIL;
}

// ---- CPropertyBag ----

const CProperty* CPropertyBag::Find(LPCOLESTR name) const {
  // A linear search that answers the first match, or null for a null or unknown name. The pointer
  // leads into m_properties, so it must not be kept across a call that adds a property.
  if (!name) return nullptr;
  for (const auto& p : m_properties)
    if (SameKey(p.m_name, name)) return &p;
  return nullptr;
}

// Casting const away is valid because this method is itself non-const, so the bag it searches may
// be modified.
CProperty* CPropertyBag::FindMutable(LPCOLESTR name) { return const_cast<CProperty*>(Find(name)); }

// The caller receives its own copy and must clear it. VariantCopy releases what 'value' held
// before, so it must come in initialised. An unknown name answers E_INVALIDARG, a failed copy
// E_FAIL.
HRESULT CPropertyBag::Read(LPCOLESTR name, VARIANT* value, IErrorLog*) {
  if (!name || !value) return E_INVALIDARG;
  const CProperty* p = Find(name);
  if (!p) return E_INVALIDARG;
  return SUCCEEDED(VariantCopy(value, &p->m_value)) ? S_OK : E_FAIL;
}

HRESULT CPropertyBag::Write(LPCOLESTR name, VARIANT* value) {
  if (!name || !value) return E_INVALIDARG;
  try {
    // The value is checked and copied into a temporary entry before the bag is touched, so a
    // refused value leaves an existing property unchanged.
    CProperty entry;
    HRESULT hr = entry.Assign(name, value);
    if (FAILED(hr)) {
      Q9LOG_WARNF("CProperty::Write", "Failed to write value (result: %1)", Hex(hr));
      return hr;
    }
    // For a known name only the value changes; its position and first spelling stay. Writing
    // "Host" and then "HOST" leaves one property, named "Host", with the second value.
    if (CProperty* existing = FindMutable(name))
      std::swap(static_cast<VARIANT&>(existing->m_value), static_cast<VARIANT&>(entry.m_value));
    else
      m_properties.push_back(std::move(entry));
    return S_OK;
  } catch (...) {
    Q9LOG_WARN("CProperty::Write", "EXCEPTION - Assign");
    return E_FAIL;
  }
}

// ---- CPropertyBagXImpl ----

void* CPropertyBagXImpl::GetInterface(REFIID riid) {
  // COM identity requires the same pointer for each IUnknown query. The object has IUnknown
  // through both of its interfaces, so one of them has to be chosen and kept.
  if (riid == IID_IUnknown || riid == IID_IPropertyBagX || riid == IID_IDispatch)
    return static_cast<IPropertyBagX*>(this);
  if (riid == IID_IPropertyBag) return static_cast<IPropertyBag*>(this);
  return nullptr;
}

// Write stores a copy, so the passed VARIANT stays the caller's to release. Adding a key that is
// already present replaces its value.
HRESULT CPropertyBagXImpl::Add(BSTR key, VARIANT value) { return CPropertyBag::Write(key, &value); }

// ---- CPropertyBag2Ex ----

void* CPropertyBag2Ex::GetInterface(REFIID riid) {
  // IUnknown must keep to one base here too, for the sake of identity. IDispatch leads to the
  // array view, which is what late-bound callers get.
  if (riid == IID_IUnknown) return static_cast<IPropertyBag*>(this);
  if (riid == IID_IDispatch || riid == IID_UPropertyArray) return static_cast<UPropertyArray*>(this);
  if (riid == IID_IPersistStream) return static_cast<IPersistStream*>(this);
  if (riid == IID_IPropertyBag2) return static_cast<IPropertyBag2*>(this);
  if (riid == IID_IPropertyBag) return static_cast<IPropertyBag*>(this);
  return nullptr;
}

HRESULT CPropertyBag2Ex::Read(ULONG count, PROPBAG2* entries, IErrorLog*, VARIANT* values, HRESULT* results) {
  // More entries than the bag has properties are refused before anything is written to the
  // caller's arrays.
  if (!entries || !values || count > m_properties.size()) return E_FAIL;
  bool anyFailed = false;
  for (ULONG i = 0; i < count; ++i) {
    // The slots are initialised, not cleared, so anything a caller left in them would leak.
    VariantInit(&values[i]);
    const CProperty* p = Find(entries[i].pstrName);
    // A missing name doesn't stop the loop. With two entries of which the second is unknown,
    // 'results' holds S_OK and E_FAIL, the call answers E_FAIL, and the first value is still
    // filled and must be cleared by the caller.
    HRESULT hr = p && SUCCEEDED(VariantCopy(&values[i], &p->m_value)) ? S_OK : E_FAIL;
    if (results) results[i] = hr;
    anyFailed = anyFailed || FAILED(hr);
  }
  return anyFailed ? E_FAIL : S_OK;
}

HRESULT CPropertyBag2Ex::Write(ULONG count, PROPBAG2* entries, VARIANT* values) {
  if (!entries || !values || count == 0) return E_FAIL;
  // Entries go in one by one and the first failure ends the call; those written before it remain
  // in the bag.
  for (ULONG i = 0; i < count; ++i) {
    HRESULT hr = CPropertyBag::Write(entries[i].pstrName, &values[i]);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT CPropertyBag2Ex::CountProperties(ULONG* count) {
  if (!count) return E_POINTER;
  *count = static_cast<ULONG>(m_properties.size());
  return S_OK;
}

HRESULT CPropertyBag2Ex::GetPropertyInfo(ULONG first, ULONG wanted, PROPBAG2* entries, ULONG* filled) {
  if (!entries) return E_INVALIDARG;
  ULONG count = static_cast<ULONG>(m_properties.size());
  if (filled) *filled = 0;
  // An empty bag answers S_OK with nothing filled, whatever 'first' is; this has to precede the
  // range test, which would refuse even 0.
  if (count == 0) return S_OK;
  if (first >= count) return E_INVALIDARG;
  // Clamped by subtraction because first + wanted could overflow. With 5 properties, first = 3 and
  // wanted = 10, two entries are filled.
  if (wanted > count - first) wanted = count - first;
  for (ULONG j = 0; j < wanted; ++j) {
    const CProperty& p = m_properties[first + j];
    UINT chars = p.m_name.Length();
    // The caller owns each name and frees it with CoTaskMemFree. The extra character is for the
    // terminator.
    auto* name = static_cast<LPOLESTR>(CoTaskMemAlloc((chars + 1) * sizeof(OLECHAR)));
    if (!name) return E_OUTOFMEMORY;
    std::memcpy(name, p.m_name.m_str, chars * sizeof(OLECHAR));
    name[chars] = 0;
    entries[j].dwType = PROPBAG2_TYPE_DATA;
    entries[j].vt = p.m_value.vt;
    entries[j].pstrName = name;
    // Counted as each entry is completed, so after E_OUTOFMEMORY the caller knows how many names
    // it has to free.
    if (filled) ++*filled;
  }
  return S_OK;
}

HRESULT CPropertyBag2Ex::LoadObject(LPCOLESTR, DWORD, IUnknown*, IErrorLog*) { return E_NOTIMPL; }

// Copies through the source's public interface in the order count, names, values, so any
// IPropertyBag2 can be the source. Properties already here stay, and those of the same name get
// the source's value. If the source's Read fails, nothing is written.
HRESULT CPropertyBag2Ex::CopyFrom(IPropertyBag2* source, IErrorLog* log) {
  if (!source) return E_POINTER;
  ULONG count = 0;
  HRESULT hr = source->CountProperties(&count);
  if (FAILED(hr)) return hr;
  m_bDirty = true;
  if (count == 0) return S_OK;
  std::vector<PROPBAG2> entries;
  std::vector<VARIANT> values;
  std::vector<HRESULT> results;
  ULONG filled = 0;
  try {
    // Zeroed entries have null names, which CoTaskMemFree ignores, so freeNames also works when
    // the source filled only some of them.
    entries.assign(count, PROPBAG2{});
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  auto freeNames = [&] {
    for (auto& e : entries) CoTaskMemFree(e.pstrName);
  };
  hr = source->GetPropertyInfo(0, count, entries.data(), &filled);
  if (FAILED(hr)) {
    freeNames();
    return hr;
  }
  try {
    values.resize(filled);
    results.assign(filled, S_OK);
  } catch (const std::bad_alloc&) {
    freeNames();
    return E_OUTOFMEMORY;
  }
  // Initialised before the read so that the VariantClear loop below is valid even for slots the
  // source never reached.
  for (auto& v : values) VariantInit(&v);
  hr = source->Read(filled, entries.data(), log, values.data(), results.data());
  if (SUCCEEDED(hr)) hr = Write(filled, entries.data(), values.data());
  // Write has stored its own copies, so these values and the names are released on success and
  // failure alike.
  for (auto& v : values) VariantClear(&v);
  freeNames();
  return hr;
}

// There is no class identifier to give. As a result, WriteVariant stops with E_FAIL on a value
// that is itself such a bag.
HRESULT CPropertyBag2Ex::GetClassID(CLSID* clsid) { return clsid ? E_FAIL : E_POINTER; }

// S_FALSE is a success code, so a caller must compare with S_OK; SUCCEEDED would be true in both
// cases.
HRESULT CPropertyBag2Ex::IsDirty() { return m_bDirty ? S_OK : S_FALSE; }

// Reads one type and payload as WriteVariant lays them out. 'target' must be an initialised
// VARIANT, since its old content is cleared first. Object types are refused.
HRESULT CPropertyBag2Ex::ReadVariantFromStream(IStream* stream, VARIANT* target) {
  if (!stream || !target) return E_INVALIDARG;
  HRESULT hr = VariantClear(target);
  if (FAILED(hr)) return hr;
  BYTE raw[2];
  ULONG got = 0;
  hr = stream->Read(raw, 2, &got);
  // S_FALSE passes SUCCEEDED, so the end of the stream is tested for explicitly, before the
  // general failure check.
  if (hr == S_FALSE || (hr == S_OK && got < 2)) return E_FAIL;
  if (FAILED(hr)) return hr;
  VARTYPE vt = static_cast<VARTYPE>(raw[0] | (raw[1] << 8));
  if (ULONG size = FixedSize(vt)) {
    BYTE data[8] = {};
    hr = stream->Read(data, size, &got);
    if (hr == S_FALSE || (SUCCEEDED(hr) && got != size)) {
      Q9LOG_ERRORF("CPropertyBag2Ex::ReadVariantFromStream", "Failed to read data from stream (size: %1)", size);
      return E_FAIL;
    }
    if (FAILED(hr)) return hr;
    // The payload goes into the low bytes of the union, and the type is set only once the data is
    // complete, so a failed read leaves the target empty.
    std::memcpy(&target->llVal, data, size);
    target->vt = vt;
    return S_OK;
  }
  if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
    Q9LOG_ERROR("CPropertyBag2Ex::ReadVariantFromStream", "VT_DISPATCH or VT_UNKNOWN in stream unsupported");
    return E_FAIL;
  }
  BSTR text = nullptr;
  hr = ReadString(stream, &text);
  if (FAILED(hr)) {
    // ReadString has already gone back to the start of N; two more bytes back put the stream at
    // the type, where this value began.
    LARGE_INTEGER back;
    back.QuadPart = -2;
    stream->Seek(back, STREAM_SEEK_CUR, nullptr);
    VariantInit(target);
    Q9LOG_ERROR("CPropertyBag2Ex::ReadVariantFromStream", "Failed to read a BSTR from stream");
    return hr;
  }
  target->vt = VT_BSTR;
  target->bstrVal = text;
  if (vt == VT_BSTR) return S_OK;
  // A type with no binary form came as text and is converted in place to the type that was stored.
  return VariantChangeType(target, target, 0, vt);
}

// Reads the count, then for each property its value followed by its name, the order Save uses.
// Entries are appended in stream order without a lookup by name.
HRESULT CPropertyBag2Ex::Load(IStream* stream) {
  HRESULT hr = S_OK;
  try {
    if (!stream) {
      hr = E_INVALIDARG;
    } else {
      BYTE raw[4] = {};
      hr = ReadExactly(stream, raw, 4);
      ULONG count = raw[0] | (raw[1] << 8) | (raw[2] << 16) | (static_cast<ULONG>(raw[3]) << 24);
      for (ULONG i = 0; SUCCEEDED(hr) && i < count; ++i) {
        // Both are fresh in each pass: ReadString sets its output to null without freeing it, so a
        // reused name would leak.
        CComVariant value;
        CComBSTR name;
        hr = ReadVariantFromStream(stream, &value);
        if (SUCCEEDED(hr)) hr = ReadString(stream, &name);
        CProperty entry;
        if (SUCCEEDED(hr)) hr = entry.Assign(name, &value);
        if (SUCCEEDED(hr)) m_properties.push_back(std::move(entry));
      }
    }
  } catch (...) {
    Q9LOG_ERROR("CPropertyBag2Ex::Load", "EXCEPTION - Load");
    hr = E_FAIL;
  }
  if (FAILED(hr)) Q9LOG_ERRORF("CPropertyBag2Ex::Load", "Load failure (result: %1)", Hex(hr));
  return FAILED(hr) ? hr : S_OK;
}

// Writes a four-byte count, then each value before its name. One VT_I4 property named "ab" takes 4
// + 2 + 4 + 10 = 20 bytes: count, type, value and name.
HRESULT CPropertyBag2Ex::Save(IStream* stream, BOOL clearDirty) {
  if (!stream) return E_POINTER;
  if (clearDirty) m_bDirty = false;
  ULONG count = static_cast<ULONG>(m_properties.size());
  BYTE raw[4] = {static_cast<BYTE>(count), static_cast<BYTE>(count >> 8), static_cast<BYTE>(count >> 16),
                 static_cast<BYTE>(count >> 24)};
  HRESULT hr = WriteExactly(stream, raw, 4);
  for (std::size_t i = 0; SUCCEEDED(hr) && i < m_properties.size(); ++i) {
    hr = WriteVariant(stream, m_properties[i].m_value);
    if (SUCCEEDED(hr)) hr = WriteString(stream, m_properties[i].m_name);
  }
  return FAILED(hr) ? hr : S_OK;
}

// Estimates a flat 512 bytes per property without looking at the values, so three properties
// answer 1536.
HRESULT CPropertyBag2Ex::GetSizeMax(ULARGE_INTEGER* size) {
  if (!size) return E_POINTER;
  std::int32_t bytes = static_cast<std::int32_t>(static_cast<std::uint32_t>(m_properties.size()) * 512u);
  size->QuadPart = static_cast<ULONGLONG>(static_cast<LONGLONG>(bytes));
  return S_OK;
}

HRESULT CPropertyBag2Ex::get_Length(LONG* length) {
  if (!length) return E_POINTER;
  ULONG count = 0;
  HRESULT hr = CountProperties(&count);
  *length = static_cast<LONG>(count);
  return hr;
}

HRESULT CPropertyBag2Ex::get_Name(LONG index, BSTR* name) {
  // The cast turns a negative index into a very large number, so one comparison rejects both ends
  // of the range.
  if (static_cast<ULONG>(index) >= m_properties.size()) return E_FAIL;
  if (!name) return E_POINTER;
  const CComBSTR& n = m_properties[static_cast<ULONG>(index)].m_name;
  *name = SysAllocStringLen(n, n.Length());
  return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT CPropertyBag2Ex::get_Value(LONG index, VARIANT* value) {
  if (static_cast<ULONG>(index) >= m_properties.size()) return E_FAIL;
  if (!value) return E_POINTER;
  // Releases what the caller's VARIANT held, so it must be initialised. The index is checked
  // before this, and a bad one leaves the VARIANT untouched.
  HRESULT hr = VariantClear(value);
  if (FAILED(hr)) return hr;
  hr = VariantCopy(value, &m_properties[static_cast<ULONG>(index)].m_value);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CPropertyBag2Ex::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT CPropertyBag2Ex::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info) *info = nullptr;
  return E_NOTIMPL;
}

// Names must match exactly, case included. An unknown name doesn't end the loop: {"Name", "Foo"}
// yields 2 and DISPID_UNKNOWN, and the call answers DISP_E_UNKNOWNNAME.
HRESULT CPropertyBag2Ex::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* dispids) {
  if (riid != IID_NULL) return E_INVALIDARG;
  if (count && (!names || !dispids)) return E_INVALIDARG;
  static const struct {
    const char16_t* name;
    DISPID id;
  } kNames[] = {{u"Length", 1}, {u"GetLength", 1}, {u"Name", 2}, {u"GetName", 2}, {u"Value", 3}, {u"GetValue", 3}};
  HRESULT result = S_OK;
  for (UINT i = 0; i < count; ++i) {
    dispids[i] = DISPID_UNKNOWN;
    for (const auto& k : kNames)
      if (names[i] && std::u16string_view(names[i]) == k.name) dispids[i] = k.id;
    if (dispids[i] == DISPID_UNKNOWN) result = DISP_E_UNKNOWNNAME;
  }
  return result;
}

// Serves the three array members to late-bound callers; the call flags are ignored. Dispid 1 works
// without a result pointer, while 2 and 3 need one and exactly one index argument.
HRESULT CPropertyBag2Ex::Invoke(DISPID dispid, REFIID riid, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                                EXCEPINFO*, UINT*) {
  if (riid != IID_NULL) return E_INVALIDARG;
  if (dispid == 1) {
    ULONG count = 0;
    HRESULT hr = CountProperties(&count);
    if (result) {
      VariantClear(result);
      result->vt = VT_UI4;
      result->ulVal = count;
    }
    return hr;
  }
  if (dispid != 2 && dispid != 3) return DISP_E_UNKNOWNNAME;
  if (!params || params->cArgs != 1 || !params->rgvarg || !result) return E_INVALIDARG;
  const VARIANT& arg = params->rgvarg[0];
  // The index is not coerced: a VT_I2 argument, for example, is refused.
  if (arg.vt != VT_I4 && arg.vt != VT_UI4) return E_INVALIDARG;
  HRESULT hr = VariantClear(result);
  if (FAILED(hr)) return hr;
  // A negative VT_I4 becomes a large unsigned number and fails the range check. The result has
  // been cleared by then, so it comes back empty.
  ULONG index = arg.vt == VT_I4 ? static_cast<ULONG>(arg.lVal) : arg.ulVal;
  if (index >= m_properties.size()) return E_INVALIDARG;
  const CProperty& p = m_properties[index];
  if (dispid == 2) {
    BSTR name = SysAllocStringLen(p.m_name, p.m_name.Length());
    if (!name) return E_OUTOFMEMORY;
    result->vt = VT_BSTR;
    result->bstrVal = name;
    return S_OK;
  }
  return VariantCopy(result, &p.m_value);
}

HRESULT CreatePropertyBag2Ex(CPropertyBag2Ex** bag) {
  if (!bag) return E_POINTER;
  *bag = nullptr;
  q9com::Object<CPropertyBag2Ex>* p = nullptr;
  HRESULT hr = q9com::Object<CPropertyBag2Ex>::CreateInstance(&p);
  if (FAILED(hr)) return hr;
  // This reference belongs to the caller, who gives it up with Release.
  p->AddRef();
  *bag = p;
  return S_OK;
}

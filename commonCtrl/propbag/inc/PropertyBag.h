// Property bags: the named-value containers that cross the API's boundary.
//
// PropertyBagX (CPropertyBagXImpl) is the bag a caller creates and fills with
// Add; CPropertyBag2Ex is the bag the library fills and hands out, read as
// UPropertyArray, IPropertyBag or IPropertyBag2 and persisted through
// IPersistStream.
//
// Keys compare with ASCII case folding (A-Z only); the first match in
// insertion order wins, and a write to an existing key keeps that entry's
// name and place. Stream form, little-endian, no header: a 4-byte count, then
// per entry the value (2-byte type, then the data: 1, 2, 4 or 8 bytes for the
// fixed-size types, the object's class identifier and saved state for
// VT_DISPATCH/VT_UNKNOWN, a string for every other type, converted to text
// and back) and the name. A string is a 4-byte N (0: null; otherwise the byte
// length + 2) and the UTF-16LE text with a 2-byte zero terminator.
#pragma once

#include <vector>

#include "PropertyBagIfc.h"
#include "com/ccombstr.h"
#include "com/object.h"
#include "com/stream.h"

// One entry: a name (0 to 256 characters, never null) and a value of its own.
class CProperty {
 public:
  CProperty();

  // Checks the value rules (a name and a value are given, the name has at
  // most 256 characters, a VT_BSTR value is not null and has at most 65535
  // characters) and takes copies; E_FAIL, logged, when a rule is broken.
  HRESULT Assign(LPCOLESTR name, const VARIANT* value);

  CComBSTR m_name;
  CComVariant m_value;
};

class CPropertyBag : public q9com::ObjectRoot, public IPropertyBag {
 public:
  static constexpr UINT kMaxNameLength = 256;
  static constexpr UINT kMaxStringValueLength = 65535;

  HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog* log) override;
  HRESULT Write(LPCOLESTR name, VARIANT* value) override;
  virtual ~CPropertyBag() = default;

  // The entry of a name, or null.
  const CProperty* Find(LPCOLESTR name) const;
  std::size_t size() const { return m_properties.size(); }
  const CProperty& at(std::size_t index) const { return m_properties[index]; }

 protected:
  CProperty* FindMutable(LPCOLESTR name);

  std::vector<CProperty> m_properties;
};

inline constexpr q9com::DispMember kPropertyBagXMembers[] = {
    q9com::DispMemberOf<&IPropertyBagX::Add>("Add", 1, DISPATCH_METHOD),
};
inline constexpr q9com::DispTable kPropertyBagXTable{kPropertyBagXMembers, 1};

class CPropertyBagXImpl : public CPropertyBag, public q9com::IDispatchImpl<IPropertyBagX> {
 public:
  CPropertyBagXImpl() : IDispatchImpl(kPropertyBagXTable) {}
  void* GetInterface(REFIID riid);
  // Write of the key and the value.
  HRESULT Add(BSTR key, VARIANT value) override;
};

class CPropertyBag2 : public CPropertyBag, public IPropertyBag2, public IPersistStream {};

class CPropertyBag2Ex : public CPropertyBag2, public UPropertyArray {
 public:
  void* GetInterface(REFIID riid);

  // Copies every property of the source into this bag; sets the dirty flag.
  virtual HRESULT CopyFrom(IPropertyBag2* source, IErrorLog* log);

  // IPropertyBag2
  HRESULT Read(ULONG count, PROPBAG2* entries, IErrorLog* log, VARIANT* values, HRESULT* results) override;
  HRESULT Write(ULONG count, PROPBAG2* entries, VARIANT* values) override;
  HRESULT CountProperties(ULONG* count) override;
  HRESULT GetPropertyInfo(ULONG first, ULONG wanted, PROPBAG2* entries, ULONG* filled) override;
  HRESULT LoadObject(LPCOLESTR name, DWORD hint, IUnknown* object, IErrorLog* log) override;
  using CPropertyBag::Read;
  using CPropertyBag::Write;

  // IPersistStream
  HRESULT GetClassID(CLSID* clsid) override;
  HRESULT IsDirty() override;
  // Appends the stream's entries (no key lookup). Every byte count is
  // checked: a short or failing read ends the call with E_FAIL (or the
  // failure), and the entries read completely before it stay.
  HRESULT Load(IStream* stream) override;
  HRESULT Save(IStream* stream, BOOL clearDirty) override;
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override;

  // UPropertyArray
  HRESULT get_Length(LONG* length) override;
  HRESULT get_Name(LONG index, BSTR* name) override;
  HRESULT get_Value(LONG index, VARIANT* value) override;
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* dispids) override;
  HRESULT Invoke(DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* argError) override;

  // Reads one value: the type, then its data.
  static HRESULT ReadVariantFromStream(IStream* stream, VARIANT* target);

 private:
  bool m_bDirty = false;
};

// Creates an empty result bag with one reference.
HRESULT CreatePropertyBag2Ex(CPropertyBag2Ex** bag);

// Type information and the control interfaces a container asks of a hosted
// control: ITypeInfo and ITypeLib over a static description (what a type
// library would hold of dispatch interfaces and classes: member identifiers
// and names, implemented interfaces with their flags), IProvideClassInfo2,
// IPersistPropertyBag2 and IOleControl. Only what the suite uses.
#pragma once

#include <cstddef>

#include "com/dispatch.h"
#include "com/propbag.h"
#include "com/stream.h"

using MEMBERID = DISPID;
using HREFTYPE = DWORD;

enum TYPEKIND : int { TKIND_DISPATCH = 4, TKIND_COCLASS = 5 };

struct TYPEATTR {
  GUID guid;
  LCID lcid;
  TYPEKIND typekind;
  WORD cFuncs;
  WORD cImplTypes;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
};

struct FUNCDESC {
  MEMBERID memid;
  WORD invkind;
};

struct TLIBATTR {
  GUID guid;
  LCID lcid;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
};

constexpr int IMPLTYPEFLAG_FDEFAULT = 0x1;
constexpr int IMPLTYPEFLAG_FSOURCE = 0x2;
constexpr DWORD GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1;
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = static_cast<HRESULT>(0x8002802Bu);

inline constexpr IID IID_ITypeInfo = q9com::MakeGuid("00020401-0000-0000-C000-000000000046");
inline constexpr IID IID_ITypeLib = q9com::MakeGuid("00020402-0000-0000-C000-000000000046");
inline constexpr IID IID_IProvideClassInfo = q9com::MakeGuid("B196B283-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IProvideClassInfo2 = q9com::MakeGuid("A6BC3AC0-DBAA-11CE-9DE3-00AA004BB851");
inline constexpr IID IID_IPersistPropertyBag2 = q9com::MakeGuid("22F55881-280B-11D0-A8A9-00A0C90C2004");
inline constexpr IID IID_IOleControl = q9com::MakeGuid("B196B288-BAB4-101A-B69C-00AA00341D07");

struct ITypeLib;

struct ITypeInfo : IUnknown {
  static constexpr const IID& iid = IID_ITypeInfo;
  virtual HRESULT GetTypeAttr(TYPEATTR** attr) = 0;
  virtual HRESULT GetFuncDesc(UINT index, FUNCDESC** desc) = 0;
  // The member's name first (a member has only its name here).
  virtual HRESULT GetNames(MEMBERID memid, BSTR* names, UINT maxNames, UINT* count) = 0;
  virtual HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) = 0;
  virtual HRESULT GetImplTypeFlags(UINT index, INT* flags) = 0;
  virtual HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* ref) = 0;
  virtual HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) = 0;
  virtual HRESULT GetContainingTypeLib(ITypeLib** lib, UINT* index) = 0;
  virtual void ReleaseTypeAttr(TYPEATTR* attr) = 0;
  virtual void ReleaseFuncDesc(FUNCDESC* desc) = 0;
};

struct ITypeLib : IUnknown {
  static constexpr const IID& iid = IID_ITypeLib;
  virtual UINT GetTypeInfoCount() = 0;
  virtual HRESULT GetTypeInfo(UINT index, ITypeInfo** info) = 0;
  virtual HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) = 0;
  virtual HRESULT GetLibAttr(TLIBATTR** attr) = 0;
  virtual void ReleaseTLibAttr(TLIBATTR* attr) = 0;
};

struct IProvideClassInfo : IUnknown {
  static constexpr const IID& iid = IID_IProvideClassInfo;
  virtual HRESULT GetClassInfo(ITypeInfo** info) = 0;
};

struct IProvideClassInfo2 : IProvideClassInfo {
  static constexpr const IID& iid = IID_IProvideClassInfo2;
  virtual HRESULT GetGUID(DWORD kind, GUID* guid) = 0;
};

struct IPersistPropertyBag2 : IPersist {
  static constexpr const IID& iid = IID_IPersistPropertyBag2;
  virtual HRESULT InitNew() = 0;
  virtual HRESULT Load(IPropertyBag2* bag, IErrorLog* log) = 0;
  virtual HRESULT Save(IPropertyBag2* bag, BOOL clearDirty, BOOL saveAll) = 0;
  virtual HRESULT IsDirty() = 0;
};

struct IOleControl : IUnknown {
  static constexpr const IID& iid = IID_IOleControl;
  virtual HRESULT OnAmbientPropertyChange(DISPID dispid) = 0;
  virtual HRESULT FreezeEvents(BOOL freeze) = 0;
};

namespace q9com {

// A static description of a type library; it must outlive the objects made
// from it (a constant table of the module that describes itself).
struct TypeFunction {
  DISPID memid;
  const char16_t* name;
};
struct TypeImpl {
  std::size_t type;  // index into the library's types
  int flags;         // IMPLTYPEFLAG_*
};
struct TypeDesc {
  GUID guid;
  TYPEKIND kind;
  const TypeFunction* functions;
  std::size_t functionCount;
  const TypeImpl* impls;
  std::size_t implCount;
};
struct TypeLibDesc {
  GUID guid;
  WORD major;
  WORD minor;
  const TypeDesc* types;
  std::size_t count;
};

// The library object of a description, with one reference.
HRESULT CreateTypeLib(const TypeLibDesc* desc, ITypeLib** lib);

}  // namespace q9com

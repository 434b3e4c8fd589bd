// IDispatch and its implementation from one static table per interface.
//
// The table holds what a type library would: each member's name, dispatch
// identifier, kind (method, property get, property put), parameter types,
// optional parameters with their defaults, and the return value's type. The
// types are read from the C++ signature of the interface method
// (q9com::DispMemberOf<&I::Method>), so a table cannot disagree with the
// vtable: BSTR is VT_BSTR, LONG VT_I4, ULONG VT_UI4, VARIANT_BOOL VT_BOOL,
// LONGLONG VT_I8, double VT_R8, VARIANT VT_VARIANT, IDispatch* VT_DISPATCH,
// IUnknown* VT_UNKNOWN; a last parameter that points at one of these is the
// [out, retval] value.
//
// Invoke works like a type-library-driven one: arguments arrive last first,
// are converted to the parameter types with VariantChangeType (a failure is
// DISP_E_TYPEMISMATCH with the argument's position), missing optional
// arguments take their default, a property put takes its value as the one
// named argument DISPID_PROPERTYPUT, and a method that fails answers
// DISP_E_EXCEPTION with its HRESULT in EXCEPINFO::scode. Names compare
// without regard to ASCII case. The tables offer no ITypeInfo: GetTypeInfoCount
// answers 0.
#pragma once

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "com/variant.h"

using DISPID = LONG;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;

constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

struct DISPPARAMS {
  VARIANTARG* rgvarg;
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

struct ITypeInfo;  // com/typeinfo.h

inline constexpr IID IID_IDispatch = q9com::MakeGuid("00020400-0000-0000-C000-000000000046");

struct IDispatch : IUnknown {
  static constexpr const IID& iid = IID_IDispatch;
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* dispids) = 0;
  virtual HRESULT Invoke(DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* exception, UINT* argError) = 0;
};

namespace q9com {

// The default of an optional parameter; 'present' false means none (the
// parameter then gets its type's empty value: 0, a null string, a null object,
// or for VT_VARIANT VT_ERROR with DISP_E_PARAMNOTFOUND).
struct DispDefault {
  bool present = false;
  LONGLONG value = 0;
};

struct DispMember {
  const char* name;
  DISPID dispid;
  WORD kind;  // DISPATCH_METHOD, DISPATCH_PROPERTYGET or DISPATCH_PROPERTYPUT
  UINT paramCount;
  const VARTYPE* paramTypes;
  VARTYPE retvalType;  // VT_EMPTY when the member returns nothing
  UINT requiredCount;
  const DispDefault* defaults;  // paramCount entries, or null
  HRESULT (*call)(IDispatch* self, VARIANT* args, VARIANT* retval);
};

struct DispTable {
  const DispMember* members;
  std::size_t count;
};

HRESULT TableGetIDsOfNames(const DispTable& table, REFIID riid, LPOLESTR* names, UINT count, DISPID* dispids);
HRESULT TableInvoke(const DispTable& table, IDispatch* self, DISPID dispid, REFIID riid, WORD flags,
                    DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception, UINT* argError);

namespace detail {

template <class T>
struct InArg {};
template <>
struct InArg<BSTR> {
  static constexpr VARTYPE vt = VT_BSTR;
  static BSTR get(VARIANT& v) { return v.bstrVal; }
};
template <>
struct InArg<LONG> {
  static constexpr VARTYPE vt = VT_I4;
  static LONG get(VARIANT& v) { return v.lVal; }
};
template <>
struct InArg<ULONG> {
  static constexpr VARTYPE vt = VT_UI4;
  static ULONG get(VARIANT& v) { return v.ulVal; }
};
template <>
struct InArg<VARIANT_BOOL> {
  static constexpr VARTYPE vt = VT_BOOL;
  static VARIANT_BOOL get(VARIANT& v) { return v.boolVal; }
};
template <>
struct InArg<LONGLONG> {
  static constexpr VARTYPE vt = VT_I8;
  static LONGLONG get(VARIANT& v) { return v.llVal; }
};
template <>
struct InArg<double> {
  static constexpr VARTYPE vt = VT_R8;
  static double get(VARIANT& v) { return v.dblVal; }
};
template <>
struct InArg<IDispatch*> {
  static constexpr VARTYPE vt = VT_DISPATCH;
  static IDispatch* get(VARIANT& v) { return v.pdispVal; }
};
template <>
struct InArg<IUnknown*> {
  static constexpr VARTYPE vt = VT_UNKNOWN;
  static IUnknown* get(VARIANT& v) { return v.punkVal; }
};
template <>
struct InArg<VARIANT> {
  static constexpr VARTYPE vt = VT_VARIANT;
  static VARIANT get(VARIANT& v) { return v; }
};

template <class T>
struct OutArg {
  static constexpr bool is = false;
};
template <class T>
  requires requires { InArg<T>::vt; }
struct OutArg<T*> {
  static constexpr bool is = true;
  static constexpr VARTYPE vt = InArg<T>::vt;
  using Value = T;
  static void put(VARIANT* r, T& value) {
    if constexpr (std::is_same_v<T, VARIANT>) {
      *r = value;
      VariantInit(&value);
    } else {
      r->vt = vt;
      if constexpr (std::is_same_v<T, BSTR>) r->bstrVal = value;
      else if constexpr (std::is_same_v<T, LONG>) r->lVal = value;
      else if constexpr (std::is_same_v<T, ULONG>) r->ulVal = value;
      else if constexpr (std::is_same_v<T, VARIANT_BOOL>) r->boolVal = value;
      else if constexpr (std::is_same_v<T, LONGLONG>) r->llVal = value;
      else if constexpr (std::is_same_v<T, double>) r->dblVal = value;
      else if constexpr (std::is_same_v<T, IDispatch*>) r->pdispVal = value;
      else r->punkVal = value;
    }
  }
};

template <class... A>
struct LastArg {
  using type = void;
};
template <class A0, class... A>
struct LastArg<A0, A...> {
  using type = std::tuple_element_t<sizeof...(A), std::tuple<A0, A...>>;
};

template <class Sig>
struct MemberSig;
template <class C, class... A>
struct MemberSig<HRESULT (C::*)(A...)> {
  using Class = C;
  static constexpr std::size_t count = sizeof...(A);
  using Last = typename LastArg<A...>::type;
  static constexpr bool hasRet = OutArg<Last>::is;
  static constexpr std::size_t inCount = hasRet ? count - 1 : count;

  template <std::size_t I>
  using Arg = std::tuple_element_t<I, std::tuple<A...>>;

  template <std::size_t... I>
  static constexpr std::array<VARTYPE, sizeof...(I)> TypesOf(std::index_sequence<I...>) {
    return {InArg<std::remove_cv_t<Arg<I>>>::vt...};
  }
  static constexpr auto types = TypesOf(std::make_index_sequence<inCount>{});
  static constexpr VARTYPE retvalType = [] {
    if constexpr (hasRet) return OutArg<Last>::vt;
    else return static_cast<VARTYPE>(VT_EMPTY);
  }();

  template <auto M, std::size_t... I>
  static HRESULT invoke(C* self, VARIANT* args, VARIANT* retval, std::index_sequence<I...>) {
    if constexpr (hasRet) {
      using Out = OutArg<Last>;
      typename Out::Value value{};
      auto pick = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) -> decltype(auto) {
        if constexpr (J == inCount) return &value;
        else return InArg<std::remove_cv_t<Arg<J>>>::get(args[J]);
      };
      HRESULT hr = (self->*M)(pick(std::integral_constant<std::size_t, I>{})...);
      if (SUCCEEDED(hr)) Out::put(retval, value);
      return hr;
    } else {
      return (self->*M)(InArg<std::remove_cv_t<A>>::get(args[I])...);
    }
  }
};

template <auto M>
HRESULT CallMember(IDispatch* self, VARIANT* args, VARIANT* retval) {
  using S = MemberSig<decltype(M)>;
  return S::template invoke<M>(static_cast<typename S::Class*>(self), args, retval,
                               std::make_index_sequence<S::count>{});
}

}  // namespace detail

// One table entry for the interface method M. 'required' is the number of
// leading parameters that must be given (all when omitted); 'defaults' holds
// one DispDefault per parameter when some optional ones have a default.
template <auto M>
constexpr DispMember DispMemberOf(const char* name, DISPID dispid, WORD kind, UINT required = ~0u,
                                  const DispDefault* defaults = nullptr) {
  using S = detail::MemberSig<decltype(M)>;
  return DispMember{name,
                    dispid,
                    kind,
                    static_cast<UINT>(S::inCount),
                    S::inCount ? S::types.data() : nullptr,
                    S::retvalType,
                    required == ~0u ? static_cast<UINT>(S::inCount) : required,
                    defaults,
                    &detail::CallMember<M>};
}

// IDispatch for the interface Base (derived from IDispatch) from a table that
// covers Base and every interface it derives from.
template <class Base>
class IDispatchImpl : public Base {
 public:
  explicit IDispatchImpl(const DispTable& table) : m_dispTable(&table) {}

  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* dispids) override {
    return TableGetIDsOfNames(*m_dispTable, riid, names, count, dispids);
  }
  HRESULT Invoke(DISPID dispid, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* argError) override {
    return TableInvoke(*m_dispTable, static_cast<IDispatch*>(this), dispid, riid, flags, params, result, exception,
                       argError);
  }

 private:
  const DispTable* m_dispTable;
};

}  // namespace q9com

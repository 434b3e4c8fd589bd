/*
 * Implements name lookup and invocation for automation objects from a table of members.
 * TableGetIDsOfNames maps a name to a dispid; TableInvoke finds the entry for that dispid and call
 * kind, converts the arguments to the declared types, fills in omitted ones through MissingValue,
 * and runs the entry's call function. Converted arguments belong to TableInvoke, while VARIANT
 * parameters are borrowed from the caller.
 */
#include "com/dispatch.h"

#include <vector>

namespace q9com {

namespace {

// Ignores case for the letters A to Z only, so "GetItem" matches "getitem"; other characters must
// be equal.
bool SameName(const OLECHAR* given, const char* name) {
  if (!given || !name) return false;
  for (;; ++given, ++name) {
    OLECHAR a = *given;
    char b = *name;
    if (a >= 'A' && a <= 'Z') a = static_cast<OLECHAR>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != static_cast<unsigned char>(b)) return false;
    if (!a) return true;
  }
}

// The value of a missing optional parameter of type vt.
HRESULT MissingValue(VARTYPE vt, const DispDefault* def, VARIANT* out) {
  VariantInit(out);
  if (vt == VT_VARIANT) {
    if (def && def->present) {
      out->vt = VT_I4;
      out->lVal = static_cast<LONG>(def->value);
    } else {
      // This is the usual marker for an omitted argument, and the same one TableInvoke recognises
      // when a caller passes it explicitly.
      out->vt = VT_ERROR;
      out->scode = DISP_E_PARAMNOTFOUND;
    }
    return S_OK;
  }
  VARIANT given;
  VariantInit(&given);
  given.vt = VT_I8;
  given.llVal = def && def->present ? def->value : 0;
  // Without a default these types stay null; converting the 0 above would give a string parameter
  // the text "0".
  if (vt == VT_BSTR || vt == VT_DISPATCH || vt == VT_UNKNOWN) {
    if (def && def->present) return VariantChangeType(out, &given, 0, vt);
    out->vt = vt;  // a null string or object
    return S_OK;
  }
  return VariantChangeType(out, &given, 0, vt);
}

}  // namespace

HRESULT TableGetIDsOfNames(const DispTable& table, REFIID riid, LPOLESTR* names, UINT count, DISPID* dispids) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (!count) return S_OK;
  if (!names || !dispids) return E_INVALIDARG;
  // With more than one name, the first is still looked up and stored, but the others stay
  // DISPID_UNKNOWN and the call reports DISP_E_UNKNOWNNAME.
  for (UINT i = 0; i < count; ++i) dispids[i] = DISPID_UNKNOWN;
  for (std::size_t m = 0; m < table.count; ++m) {
    if (SameName(names[0], table.members[m].name)) {
      dispids[0] = table.members[m].dispid;
      break;
    }
  }
  // Named parameters are not offered: only the member's own name resolves.
  return dispids[0] != DISPID_UNKNOWN && count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
}

HRESULT TableInvoke(const DispTable& table, IDispatch* self, DISPID dispid, REFIID riid, WORD flags,
                    DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception, UINT* argError) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (!params) params = &none;
  if (params->cArgs && !params->rgvarg) return E_INVALIDARG;
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  const DispMember* member = nullptr;
  for (std::size_t m = 0; m < table.count; ++m) {
    const DispMember& d = table.members[m];
    if (d.dispid != dispid) continue;
    // Both kinds of property assignment use the PROPERTYPUT entry. Otherwise one shared bit is
    // enough, so a caller passing method and property-get together reaches whichever entry comes
    // first.
    if (put ? d.kind == DISPATCH_PROPERTYPUT : (d.kind & flags) != 0) {
      member = &d;
      break;
    }
  }
  if (!member) return DISP_E_MEMBERNOTFOUND;

  if (put) {
    if (params->cNamedArgs != 1 || !params->rgdispidNamedArgs || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
      return DISP_E_PARAMNOTOPTIONAL;
  } else if (params->cNamedArgs) {
    return DISP_E_NONAMEDARGS;
  }
  if (params->cArgs > member->paramCount || params->cArgs < member->requiredCount) return DISP_E_BADPARAMCOUNT;

  std::vector<VARIANT> args(member->paramCount);
  for (auto& a : args) VariantInit(&a);
  // VARIANT parameters are skipped because they are bitwise copies, and clearing them would free
  // the caller's strings or objects. Slots not yet filled are still VT_EMPTY, so this can run
  // after a failure midway.
  auto clearArgs = [&] {
    for (UINT i = 0; i < member->paramCount; ++i)
      if (member->paramTypes[i] != VT_VARIANT) VariantClear(&args[i]);
  };
  for (UINT i = 0; i < member->paramCount; ++i) {
    VARTYPE vt = member->paramTypes[i];
    const DispDefault* def = member->defaults ? &member->defaults[i] : nullptr;
    // Arguments arrive last first: with three of them, parameter 0 reads rgvarg[2] and parameter 2
    // reads rgvarg[0]. For a property put, the new value is thus the last parameter.
    const VARIANT* given = i < params->cArgs ? &params->rgvarg[params->cArgs - 1 - i] : nullptr;
    bool missing = !given || (i >= member->requiredCount && given->vt == VT_ERROR &&
                              given->scode == DISP_E_PARAMNOTFOUND);
    HRESULT hr;
    if (missing) {
      hr = MissingValue(vt, def, &args[i]);
      if (vt == VT_VARIANT) continue;  // holds nothing to free
    } else if (vt == VT_VARIANT) {
      // Passed as it is (by-value VARIANTs are not owned by the callee); a
      // reference to a VARIANT is passed as the VARIANT it refers to.
      args[i] = (given->vt == (VT_VARIANT | VT_BYREF) && given->pvarVal) ? *given->pvarVal : *given;
      continue;
    } else {
      hr = VariantChangeType(&args[i], given, 0, vt);
    }
    // Every conversion failure, overflow included, is reported as DISP_E_TYPEMISMATCH.
    if (FAILED(hr)) {
      clearArgs();
      if (argError) *argError = params->cArgs - 1 - i;
      return DISP_E_TYPEMISMATCH;
    }
  }

  VARIANT retval;
  VariantInit(&retval);
  HRESULT hr = member->call(self, args.data(), &retval);
  // Converted arguments are freed before the result is handed on, so the member must not return a
  // string or object it merely borrowed from them.
  clearArgs();
  if (FAILED(hr)) {
    VariantClear(&retval);
    if (exception) {
      *exception = EXCEPINFO{};
      exception->scode = hr;
    }
    return DISP_E_EXCEPTION;
  }
  if (result) {
    // The caller's result must already be initialised, since clearing reads its type. The bitwise
    // copy then passes ownership of the value to the caller, so retval is not cleared on this
    // path.
    VariantClear(result);
    *result = retval;
  } else {
    VariantClear(&retval);
  }
  return S_OK;
}

}  // namespace q9com

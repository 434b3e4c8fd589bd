// Calls by member name through IDispatch, as a page's script makes them.
#pragma once

#include <string>
#include <vector>

#include "com/dispatch.h"
#include "win/codepage.h"

// Invokes a member by name, arguments first to last; the member's own HRESULT
// (the one a failing member puts in EXCEPINFO).
inline HRESULT CallByName(IDispatch* d, const char* name, WORD flags, std::vector<CComVariant> args,
                          VARIANT* result = nullptr) {
  std::u16string wide = Utf8ToWide(name);
  LPOLESTR names[] = {wide.data()};
  DISPID id = 0;
  HRESULT hr = d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  std::vector<VARIANT> rev(args.rbegin(), args.rend());
  DISPID put = DISPID_PROPERTYPUT;
  bool isPut = flags == DISPATCH_PROPERTYPUT;
  DISPPARAMS p{rev.data(), isPut ? &put : nullptr, static_cast<UINT>(rev.size()), isPut ? 1u : 0u};
  EXCEPINFO e{};
  CComVariant ignored;
  hr = d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &p, result ? result : &ignored, &e, nullptr);
  SysFreeString(e.bstrSource);
  SysFreeString(e.bstrDescription);
  SysFreeString(e.bstrHelpFile);
  return hr == DISP_E_EXCEPTION ? e.scode : hr;
}

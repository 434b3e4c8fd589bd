// CEventDispatcherEx: how a favourite's control container hands the hosted
// control's events, with the favourite's type and name, to the session object.
#pragma once

#include "com/dispatch.h"

inline constexpr IID IID_CEventDispatcherEx = q9com::MakeGuid("C3A1D0E2-5B7F-4E41-9C2A-7D3E5F60A1B4");

struct CEventDispatcherEx : IUnknown {
  static constexpr const IID& iid = IID_CEventDispatcherEx;
  virtual HRESULT DispatchEvent(BSTR sourceType, BSTR sourceName, DISPID dispid, BSTR eventName,
                                DISPPARAMS* args) = 0;
};

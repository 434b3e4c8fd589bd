// The fan-out of the session object's events: each event goes first to the
// dispatch sinks of _IZadEzorirEventsEx (by dispid, string arguments as
// copies, the other arguments with their catalogue types), then to the sinks
// of its vtable interface, whose result is the raiser's.
#include <new>
#include <vector>

#include "ZadEzorirEx.h"
#include "m_crypted.h"

namespace {

// The arguments of one dispatch event, in call order. Strings are copies,
// overwritten before they are freed (a password travels in one); objects are
// referenced for the call.
class DispArgs {
 public:
  DispArgs() = default;
  // Copying is ruled out because two lists would then own the same strings and object references,
  // and both destructors would release them.
  DispArgs(const DispArgs&) = delete;
  DispArgs& operator=(const DispArgs&) = delete;
  ~DispArgs() {
    for (auto& v : m_args) {
      if (v.vt == VT_BSTR) SecureSysFreeString(v.bstrVal);
      VariantClear(&v);
    }
  }
  // A null string stays a null BSTR in its slot. The copy is made by length, so characters after
  // an embedded null survive. If the allocation fails the slot already holds null, and the
  // destructor can clean up the arguments added so far.
  DispArgs& Text(BSTR s) {
    VARIANT& v = Next(VT_BSTR);
    if (s && !(v.bstrVal = SysAllocStringLen(s, SysStringLen(s)))) throw std::bad_alloc();
    return *this;
  }
  DispArgs& I4(LONG n) {
    Next(VT_I4).lVal = n;
    return *this;
  }
  // Used for counts and codes that the event's vtable method takes as LONG but the dispatch sinks
  // receive as unsigned.
  DispArgs& UI4(ULONG n) {
    Next(VT_UI4).ulVal = n;
    return *this;
  }
  DispArgs& Bool(VARIANT_BOOL b) {
    Next(VT_BOOL).boolVal = b;
    return *this;
  }
  // Adds a reference that VariantClear gives back in the destructor. A null object is allowed and
  // travels as a null VT_DISPATCH.
  DispArgs& Object(IDispatch* p) {
    Next(VT_DISPATCH).pdispVal = p;
    if (p) p->AddRef();
    return *this;
  }
  // Invokes the dispatch sinks with the arguments last first.
  void Fire(q9com::ConnectionPoint& point, DISPID dispid) {
    // IDispatch::Invoke expects its arguments in reverse order: .Text(error).I4(code) puts the
    // code at index 0 and the error at index 1. The copies are shallow and are never cleared,
    // because m_args remains the owner of the strings and objects.
    std::vector<VARIANT> reversed(m_args.rbegin(), m_args.rend());
    point.InvokeSinks(dispid, reversed.data(), static_cast<UINT>(reversed.size()));
  }

 private:
  // Appends an initialized slot of the given type and returns it for filling. The reference is
  // good only until the next call, since a growing vector moves its elements.
  VARIANT& Next(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;  // a string slot holds null until its copy is made
    m_args.push_back(v);
    return m_args.back();
  }
  // Owns the arguments in call order; Fire makes the reversed view that the sinks need.
  std::vector<VARIANT> m_args;
};

// The code of a failure event is an HRESULT: a Windows error number (a
// positive value, which FAILED() would read as success) becomes
// HRESULT_FROM_WIN32 of it.
LONG FailureCode(LONG code) { return code > 0 ? HRESULT_FROM_WIN32(static_cast<DWORD>(code)) : code; }

}  // namespace

// When the arguments cannot be made, no dispatch sink hears the event; the
// vtable sinks still do.
#define ZAD_DISPATCH(DISPID, BUILD)            \
  do {                                         \
    try {                                      \
      DispArgs args_;                          \
      args_ BUILD;                             \
      args_.Fire(m_cpDispatch, DISPID);        \
    } catch (const std::bad_alloc&) {          \
    }                                          \
  } while (0)

// Expands to the call whose result each raiser returns. CALL is pasted behind the sink pointer,
// and the lambda captures by reference, so the raiser's parameters are used directly and not
// copied.
#define ZAD_CALL(POINT, IFACE, CALL) POINT.CallSinks<IFACE>([&](IFACE* sink) { return sink->CALL; })

// The pattern of the raisers below: dispatch sinks first, with copies, then the vtable sinks with
// the caller's own string. Nothing the dispatch sinks answer reaches the return value.
HRESULT CZadEzorirEx::Fire_OnOpenSession(BSTR szWebtopUrl) {
  ZAD_DISPATCH(DISPID_OnOpenSession, .Text(szWebtopUrl));
  return ZAD_CALL(m_cpEvents, IZadEzorirEventsEx, OnOpenSession(szWebtopUrl));
}

HRESULT CZadEzorirEx::Fire_OnOpenSessionFailed(BSTR szError, LONG hError) {
  // Converted before either kind of sink is called, so both see the same code. For example 5
  // becomes 0x80070005, while 0 and codes that are already negative pass unchanged.
  hError = FailureCode(hError);
  ZAD_DISPATCH(DISPID_OnOpenSessionFailed, .Text(szError).I4(hError));
  return ZAD_CALL(m_cpEvents, IZadEzorirEventsEx, OnOpenSessionFailed(szError, hError));
}

// The bag is passed to the dispatch sinks as an IDispatch with a reference for the call; the
// vtable sinks get the typed pointer.
HRESULT CZadEzorirEx::Fire_OnGetFavorites(BSTR szType, LONG bLimited, UPropertyArray* pFavoritesBag) {
  ZAD_DISPATCH(DISPID_OnGetFavorites, .Text(szType).I4(bLimited).Object(pFavoritesBag));
  return ZAD_CALL(m_cpEvents, IZadEzorirEventsEx, OnGetFavorites(szType, bLimited, pFavoritesBag));
}

HRESULT CZadEzorirEx::Fire_OnGetFavoritesFailed(BSTR szType, BSTR szError, LONG hError) {
  hError = FailureCode(hError);
  ZAD_DISPATCH(DISPID_OnGetFavoritesFailed, .Text(szType).Text(szError).I4(hError));
  return ZAD_CALL(m_cpEvents, IZadEzorirEventsEx, OnGetFavoritesFailed(szType, szError, hError));
}

// Both objects may be null, as the argument list adds a reference only to a pointer that is set.
HRESULT CZadEzorirEx::Fire_OnGetFavoriteParams(BSTR szType, BSTR szName, UPropertyArray* pAttributesBag,
                                               IDispatch* pParametersHandle) {
  ZAD_DISPATCH(DISPID_OnGetFavoriteParams, .Text(szType).Text(szName).Object(pAttributesBag).Object(pParametersHandle));
  return ZAD_CALL(m_cpEvents, IZadEzorirEventsEx,
                  OnGetFavoriteParams(szType, szName, pAttributesBag, pParametersHandle));
}

HRESULT CZadEzorirEx::Fire_OnGetFavoriteParamsFailed(BSTR szType, BSTR szName, BSTR szError, LONG hError) {
  // Normalized here as in the other failure events, so a listener can test the code with FAILED().
  hError = FailureCode(hError);
  ZAD_DISPATCH(DISPID_OnGetFavoriteParamsFailed, .Text(szType).Text(szName).Text(szError).I4(hError));
  return ZAD_CALL(m_cpEvents, IZadEzorirEventsEx, OnGetFavoriteParamsFailed(szType, szName, szError, hError));
}

HRESULT CZadEzorirEx::Fire_OnOpen(BSTR szType, BSTR szFavID) {
  ZAD_DISPATCH(DISPID_OnOpen, .Text(szType).Text(szFavID));
  return ZAD_CALL(m_cpEvents, IZadEzorirEventsEx, OnOpen(szType, szFavID));
}

HRESULT CZadEzorirEx::Fire_OnOpenFailed(BSTR szType, BSTR szFavID, BSTR szError, LONG hError) {
  hError = FailureCode(hError);
  ZAD_DISPATCH(DISPID_OnOpenFailed, .Text(szType).Text(szFavID).Text(szError).I4(hError));
  return ZAD_CALL(m_cpEvents, IZadEzorirEventsEx, OnOpenFailed(szType, szFavID, szError, hError));
}

HRESULT CZadEzorirEx::Fire_OnStartDownload(BSTR szType, BSTR szFavID, LONG cbTotalSize) {
  // The cast lets dispatch sinks see sizes above 2 GB correctly: 3000000000 arrives here in a LONG
  // as -1294967296 and becomes 3000000000 again as VT_UI4. Vtable sinks get the signed value and
  // have to convert it themselves.
  ZAD_DISPATCH(DISPID_OnStartDownload, .Text(szType).Text(szFavID).UI4(static_cast<ULONG>(cbTotalSize)));
  return ZAD_CALL(m_cpEvents, IZadEzorirEventsEx, OnStartDownload(szType, szFavID, cbTotalSize));
}

HRESULT CZadEzorirEx::Fire_OnDownloadProgress(BSTR szType, BSTR szFavID, LONG cbProgress) {
  // Unsigned for the dispatch sinks, for the same reason as the total size in the start event.
  ZAD_DISPATCH(DISPID_OnDownloadProgress, .Text(szType).Text(szFavID).UI4(static_cast<ULONG>(cbProgress)));
  return ZAD_CALL(m_cpEvents, IZadEzorirEventsEx, OnDownloadProgress(szType, szFavID, cbProgress));
}

HRESULT CZadEzorirEx::Fire_OnFinishDownload(BSTR szType, BSTR szFavID) {
  ZAD_DISPATCH(DISPID_OnFinishDownload, .Text(szType).Text(szFavID));
  return ZAD_CALL(m_cpEvents, IZadEzorirEventsEx, OnFinishDownload(szType, szFavID));
}

HRESULT CZadEzorirEx::Fire_OnStateChanged(BSTR szType, BSTR szFavID, BSTR szState) {
  ZAD_DISPATCH(DISPID_OnStateChanged, .Text(szType).Text(szFavID).Text(szState));
  return ZAD_CALL(m_cpEvents, IZadEzorirEventsEx, OnStateChanged(szType, szFavID, szState));
}

HRESULT CZadEzorirEx::Fire_OnWarning(BSTR szType, BSTR szFavID, BSTR szMsg) {
  ZAD_DISPATCH(DISPID_OnWarning, .Text(szType).Text(szFavID).Text(szMsg));
  return ZAD_CALL(m_cpEvents, IZadEzorirEventsEx, OnWarning(szType, szFavID, szMsg));
}

// Carries only the text. FireError picks this event or Fire_OnError2, depending on whether the
// extended form is switched on.
HRESULT CZadEzorirEx::Fire_OnError(BSTR szType, BSTR szFavID, BSTR szError) {
  ZAD_DISPATCH(DISPID_OnError, .Text(szType).Text(szFavID).Text(szError));
  return ZAD_CALL(m_cpEvents, IZadEzorirEventsEx, OnError(szType, szFavID, szError));
}

HRESULT CZadEzorirEx::Fire_OnCloseSession() {
  try {
    // With no arguments to add, a temporary list is enough; the sinks are invoked with a count of
    // zero.
    DispArgs().Fire(m_cpDispatch, DISPID_OnCloseSession);
  } catch (const std::bad_alloc&) {
  }
  return ZAD_CALL(m_cpEvents, IZadEzorirEventsEx, OnCloseSession());
}

HRESULT CZadEzorirEx::Fire_OnCloseSessionFailed(BSTR szError, LONG hError) {
  hError = FailureCode(hError);
  ZAD_DISPATCH(DISPID_OnCloseSessionFailed, .Text(szError).I4(hError));
  return ZAD_CALL(m_cpEvents, IZadEzorirEventsEx, OnCloseSessionFailed(szError, hError));
}

HRESULT CZadEzorirEx::Fire_OnConnected(BSTR szType, BSTR szFavID) {
  ZAD_DISPATCH(DISPID_OnConnected, .Text(szType).Text(szFavID));
  return ZAD_CALL(m_cpEvents, IZadEzorirEventsEx, OnConnected(szType, szFavID));
}

HRESULT CZadEzorirEx::Fire_OnDisconnected(BSTR szType, BSTR szFavID) {
  ZAD_DISPATCH(DISPID_OnDisconnected, .Text(szType).Text(szFavID));
  return ZAD_CALL(m_cpEvents, IZadEzorirEventsEx, OnDisconnected(szType, szFavID));
}

HRESULT CZadEzorirEx::Fire_OnData(LONG cbRecv, LONG cbCmpRecv, LONG cbSent, LONG cbCmpSent) {
  // The four counters go out in the order of the parameters; Fire does the reversing, so they must
  // not be reversed here.
  ZAD_DISPATCH(DISPID_OnData, .UI4(static_cast<ULONG>(cbRecv)).UI4(static_cast<ULONG>(cbCmpRecv)).UI4(static_cast<ULONG>(cbSent)).UI4(static_cast<ULONG>(cbCmpSent)));
  return ZAD_CALL(m_cpEvents, IZadEzorirEventsEx, OnData(cbRecv, cbCmpRecv, cbSent, cbCmpSent));
}

HRESULT CZadEzorirEx::Fire_OnCheckSessionComplete(LONG iTimeoutIn) {
  // The timeout is unsigned for dispatch sinks and stays a LONG for the vtable sinks.
  ZAD_DISPATCH(DISPID_OnCheckSessionComplete, .UI4(static_cast<ULONG>(iTimeoutIn)));
  return ZAD_CALL(m_cpEvents, IZadEzorirEventsEx, OnCheckSessionComplete(iTimeoutIn));
}

HRESULT CZadEzorirEx::Fire_OnResetSessionTimeoutComplete(LONG iTimeoutIn) {
  ZAD_DISPATCH(DISPID_OnResetSessionTimeoutComplete, .UI4(static_cast<ULONG>(iTimeoutIn)));
  return ZAD_CALL(m_cpEvents, IZadEzorirEventsEx, OnResetSessionTimeoutComplete(iTimeoutIn));
}

HRESULT CZadEzorirEx::Fire_OnCredentialsAvailable(BSTR szUsername, BSTR szPassword, BSTR szOptionalField,
                                                  LONG bSave) {
  // Any flag in the low 16 bits is VARIANT_TRUE on both kinds of sink.
  VARIANT_BOOL save = (bSave & 0xFFFF) ? VARIANT_TRUE : VARIANT_FALSE;
  // The flag was reduced to a VARIANT_BOOL before this point, so both kinds of sink get the same
  // value: 1 gives VARIANT_TRUE, while 0x10000 has its low 16 bits clear and gives VARIANT_FALSE.
  // The password copy lives only until the argument list is destroyed, which happens before the
  // login sinks are called.
  ZAD_DISPATCH(DISPID_OnCredentialsAvailable, .Text(szUsername).Text(szPassword).Text(szOptionalField).Bool(save));
  return ZAD_CALL(m_cpLogin, IZadEzorirLoginCallback,
                  OnCredentialsAvailable(szUsername, szPassword, szOptionalField, save));
}

// The vtable half goes to a connection point of its own, so only sinks connected there hear it.
// The dispatch half uses the same point as the other events.
HRESULT CZadEzorirEx::Fire_OnReconnecting(BSTR szType, BSTR szFavID, LONG ulType, LONG ulState) {
  ZAD_DISPATCH(DISPID_OnReconnecting, .Text(szType).Text(szFavID).UI4(static_cast<ULONG>(ulType)).UI4(static_cast<ULONG>(ulState)));
  return ZAD_CALL(m_cpReconnect, IZadEzorirReconnectCallback, OnReconnecting(szType, szFavID, ulType, ulState));
}

HRESULT CZadEzorirEx::Fire_OnError2(BSTR szType, BSTR szFavID, BSTR szError, LONG ulError) {
  // The code is passed as it is, unsigned and without FailureCode, so a plain Windows error number
  // stays one, unlike in the failure events.
  ZAD_DISPATCH(DISPID_OnError2, .Text(szType).Text(szFavID).Text(szError).UI4(static_cast<ULONG>(ulError)));
  return ZAD_CALL(m_cpError, IZadEzorirErrorCallback, OnError2(szType, szFavID, szError, ulError));
}

// These counters are already unsigned in the interface, so no casts are needed and both kinds of
// sink see the same values.
HRESULT CZadEzorirEx::Fire_OnData2(BSTR bstrType, BSTR bstrId, ULONG cbRecv, ULONG cbCmpRecv, ULONG cbSent,
                                   ULONG cbCmpSent) {
  ZAD_DISPATCH(DISPID_OnData2, .Text(bstrType).Text(bstrId).UI4(cbRecv).UI4(cbCmpRecv).UI4(cbSent).UI4(cbCmpSent));
  return ZAD_CALL(m_cpStatistics, IZadEzorirStatisticsCallback,
                  OnData2(bstrType, bstrId, cbRecv, cbCmpRecv, cbSent, cbCmpSent));
}

HRESULT CZadEzorirEx::Fire_OnCheckSessionFailed(BSTR szError, SCODE hError) {
  // The same conversion as in the session failure events, although this one goes to its own
  // callback interface.
  hError = FailureCode(hError);
  ZAD_DISPATCH(DISPID_OnCheckSessionFailed, .Text(szError).I4(hError));
  return ZAD_CALL(m_cpCheckSession, IZadEzorirCheckSessionCallback, OnCheckSessionFailed(szError, hError));
}

// The completion may report success as well as failure, so the code is not run through
// FailureCode; sinks receive exactly what the raiser passed. The data object may be null.
HRESULT CZadEzorirEx::Fire_OnGetSessionInfoComplete(BSTR szError, SCODE hError, IDispatch* data) {
  ZAD_DISPATCH(DISPID_OnGetSessionInfoComplete, .Text(szError).I4(hError).Object(data));
  return ZAD_CALL(m_cpSessionInfo, IZadEzorirGetSessionInfoCallback, OnGetSessionInfoComplete(szError, hError, data));
}

// The code goes out unchanged, so a positive number is not turned into a failure HRESULT here.
HRESULT CZadEzorirEx::Fire_OnOAuthCompleteCallback(SCODE hError) {
  ZAD_DISPATCH(DISPID_OnOAuthCompleteCallback, .I4(hError));
  return ZAD_CALL(m_cpOAuth, IZadEzorirOAuthCompleteCallback, OnOAuthCompleteCallback(hError));
}

HRESULT CZadEzorirEx::Fire_OnBeforeNavigateURLCallback(BSTR szURL) {
  // Dispatch sinks get a copy of the address, so what they do to their string does not alter the
  // one passed to the vtable sinks.
  ZAD_DISPATCH(DISPID_OnBeforeNavigateURLCallback, .Text(szURL));
  return ZAD_CALL(m_cpBeforeNavigate, IZadEzorirBeforeNavigateURLCallback, OnBeforeNavigateURLCallback(szURL));
}

// Raises exactly one of the two error events, never both. Without extended reporting the code is
// dropped and listeners get only the text, so a listener that needs the number depends on
// m_bReportExtendedError being set.
HRESULT CZadEzorirEx::FireError(BSTR szType, BSTR szFavID, BSTR szError, LONG code) {
  if (m_bReportExtendedError) return Fire_OnError2(szType, szFavID, szError, code);
  return Fire_OnError(szType, szFavID, szError);
}

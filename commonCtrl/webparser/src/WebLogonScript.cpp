// The logon page's window.external: the name table of the browser's events
// and of the WebLogon names, and what each of them does.
#include "RSASoftToken.h"
#include "UWebBrowserParser.h"
#include "Uri.h"
#include "UrlZone.h"
#include "m_crypted.h"
#include "m_exception.h"
#include "m_log.h"
#include "webview/webview.h"
#include "win/codepage.h"

namespace {

// Invoke switches on these numbers, while scripts reach them through the ids that GetIDsOfNames
// takes from m_scriptNames, so both must agree on each value.
constexpr DISPID kIdUserName = 521, kIdPassword = 522, kIdSecondPassword = 523, kIdAutoLogon = 524,
                 kIdSavePasswordChecked = 525, kIdSavePasswordAvailable = 526, kIdLogonDenied = 527, kIdAuthFailure = 528,
                 kIdDomainPassword = 529, kIdNotifyUser = 530, kIdResetSession = 531, kIdSoftTokenSupport = 532,
                 kIdSoftTokenState = 533, kIdSoftTokenPin = 534, kIdSoftTokenPasscode = 535, kIdSoftTokenError = 536,
                 kIdExitFromHost = 537;

// The i-th argument, first to last.
VARIANT* Arg(DISPPARAMS* p, UINT i) { return i < p->cArgs ? &p->rgvarg[p->cArgs - 1 - i] : nullptr; }

// Types must match exactly and nothing is converted: a VT_I4 where VT_BOOL is expected fails. The
// count is compared first, which is why Arg can't return null in the loop. The list is written in
// declaration order although COM stores arguments backwards; with two arguments, Arg(p, 0) is
// rgvarg[1].
bool ArgsAre(DISPPARAMS* p, std::initializer_list<VARTYPE> types) {
  if (p->cArgs != types.size()) return false;
  UINT i = 0;
  for (VARTYPE t : types)
    if (Arg(p, i++)->vt != t) return false;
  return true;
}

// A text the page hands in: null or too long clears the field.
CComBSTR PageText(const VARIANT* v) {
  // A length equal to kMaxText already counts as too long. The length is passed on explicitly, so
  // zeros inside the BSTR are kept.
  if (!v->bstrVal || SysStringLen(v->bstrVal) >= UWebBrowserParser::kMaxText) return CComBSTR();
  return CComBSTR(v->bstrVal, SysStringLen(v->bstrVal));
}
// The same limit as PageText, as a test for the soft token fields, which are kept as UTF-8
// CStrings. An empty but allocated BSTR passes; a null one doesn't.
bool ValidText(const VARIANT* v) { return v->bstrVal && SysStringLen(v->bstrVal) < UWebBrowserParser::kMaxText; }

HRESULT SetBool(VARIANT* result, bool value) {
  // A caller that wants no result is not an error. An old value is not released here; Invoke
  // clears the result before any property get.
  if (!result) return S_OK;
  result->vt = VT_BOOL;
  result->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT SetText(VARIANT* result, const char16_t* text, UINT length) {
  if (!result) return S_OK;
  result->vt = VT_BSTR;
  // Null text, which is what an empty CComBSTR holds, becomes an allocated empty string, so a null
  // bstrVal afterwards can only mean that the allocation failed. The caller owns the string.
  result->bstrVal = SysAllocStringLen(text ? text : u"", text ? length : 0);
  return result->bstrVal ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

HRESULT UWebBrowserParser::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, DISPID* ids) {
  if (riid != IID_NULL) return E_INVALIDARG;
  if (!ids) return E_INVALIDARG;
  // Every name is looked up as a member in the same table. The first miss ends the call, with the
  // ids before it already written.
  for (UINT i = 0; i < count; ++i) {
    if (!names || !names[i]) {
      Q9LOG_WARN("UWebBrowserParser::GetIDsOfNames", "Invalid argument: rgszNames");
      return E_INVALIDARG;
    }
    auto it = m_scriptNames.find(names[i]);
    if (it == m_scriptNames.end()) return DISP_E_UNKNOWNNAME;
    ids[i] = it->second;
  }
  return S_OK;
}

// These members do something when called. Invoke also answers a plain property get on them with
// true, so a page can test that a member exists without setting it off.
bool UWebBrowserParser::IsMethod(DISPID dispid) const {
  switch (dispid) {
    case kIdLogonDenied: case kIdAuthFailure: case kIdNotifyUser: case kIdResetSession: case kIdExitFromHost:
      return true;
    default:
      return false;
  }
}

// Only the gateway's own pages read the password: the host of the logon's
// start address, over https (over http only when the logon began so), and
// with flag 0x80 also only in the Trusted sites zone.
bool UWebBrowserParser::PasswordReadable() {
  // The page that asks, else the browser's location.
  CString here = q9web::CallerDocument().c_str();
  // With neither a calling document nor a browser location there is nothing to compare, and the
  // password stays unreadable.
  if (here.IsEmpty()) {
    CComPtr<IWebBrowser2> browser = Browser();
    CComBSTR location;
    if (!browser || FAILED(browser->get_LocationURL(&location)) || !location.Length()) return false;
    here = CString(WideToUtf8(location).c_str());
  }
  CString start = m_bstrStartUrl ? CString(WideToUtf8(m_bstrStartUrl).c_str()) : CString();
  try {
    q9::Uri a = q9::CreateUri(here), b = q9::CreateUri(start);
    // An https page passes whichever scheme the logon started with; an http page passes only if
    // the start address was http too. A start at https with the page now on http is therefore
    // refused, even on the same host.
    bool secure = a.m_iServiceId == kSchemeHttps || (a.m_iServiceId == kSchemeHttp && b.m_iServiceId == kSchemeHttp);
    if (!secure || a.m_csHost.CompareNoCase(b.m_csHost) != 0) return false;
  } catch (const UException&) {
    // An address that can't be parsed is treated like a foreign one.
    return false;
  }
  if ((m_dwFlags & kTrustedZoneOnly) && !isURLInZone(here, 2)) return false;
  return true;
}

// Handles both the browser's events and the script's access to the logon fields. Each case checks
// the kind of access and the argument types before it reads a VARIANT member, and answers
// E_INVALIDARG for any other form. Some property gets have side effects: reading auto logon or the
// passcode changes the object's state.
HRESULT UWebBrowserParser::Invoke(DISPID dispid, REFIID riid, WORD flags, DISPPARAMS* params, VARIANT* result) {
  if (riid != IID_NULL) return E_INVALIDARG;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // A null params stands for an empty argument list, so the cases can read p->cArgs without a
  // check.
  DISPPARAMS* p = params ? params : &none;
  const bool getAsked = (flags & DISPATCH_PROPERTYGET) && result;
  if (getAsked) VariantClear(result);
  // A get without a result pointer doesn't count as a get, so the cases may write to result once
  // this is true.
  const bool get = getAsked && p->cArgs == 0;
  const bool put = (flags & DISPATCH_PROPERTYPUT) && p->cArgs == 1;
  // A caller may set the method and property-get flags together. The method cases test the call
  // form first, so such a request acts when its arguments fit and otherwise falls through to the
  // get.
  const bool call = (flags & DISPATCH_METHOD) != 0;
  auto putOf = [&](VARTYPE t) { return put && Arg(p, 0)->vt == t; };
  HRESULT hr = S_OK;
  try {
    switch (dispid) {
      // The event numbers are those of the browser control's DWebBrowserEvents2 interface. The
      // check must precede the unpacking, since a wrong type would have another union member read
      // as a pointer.
      case 250:
        if (!call || !ArgsAre(p, {VT_DISPATCH, VT_BYREF | VT_VARIANT, VT_BYREF | VT_VARIANT, VT_BYREF | VT_VARIANT,
                                  VT_BYREF | VT_VARIANT, VT_BYREF | VT_VARIANT, VT_BYREF | VT_BOOL}))
          return E_INVALIDARG;
        // The fifth argument is passed as the outer VARIANT, still holding its reference, while
        // the other by-reference ones are unwrapped. The last is the caller's own cancel flag, so
        // writing to it reaches the browser.
        return BeforeNavigate2(Arg(p, 0)->pdispVal, Arg(p, 1)->pvarVal, Arg(p, 2)->pvarVal, Arg(p, 3)->pvarVal,
                               Arg(p, 4), Arg(p, 5)->pvarVal, Arg(p, 6)->pboolVal);
      case 251:
        if (!call || !ArgsAre(p, {VT_BYREF | VT_DISPATCH, VT_BYREF | VT_BOOL})) return E_INVALIDARG;
        return NewWindow2(Arg(p, 0)->ppdispVal, Arg(p, 1)->pboolVal);
      case 252:
        if (!call || !ArgsAre(p, {VT_DISPATCH, VT_BYREF | VT_VARIANT})) return E_INVALIDARG;
        return NavigateComplete2(Arg(p, 0)->pdispVal, Arg(p, 1)->pvarVal);
      case 259:
        if (!call || !ArgsAre(p, {VT_DISPATCH, VT_BYREF | VT_VARIANT})) return E_INVALIDARG;
        return DocumentComplete(Arg(p, 0)->pdispVal, Arg(p, 1)->pvarVal);
      case 271:
        if (!call || !ArgsAre(p, {VT_DISPATCH, VT_BYREF | VT_VARIANT, VT_BYREF | VT_VARIANT, VT_BYREF | VT_VARIANT,
                                  VT_BYREF | VT_BOOL}))
          return E_INVALIDARG;
        return NavigateError(Arg(p, 0)->pdispVal, Arg(p, 1)->pvarVal, Arg(p, 2)->pvarVal, Arg(p, 3)->pvarVal,
                             Arg(p, 4)->pboolVal);
      case 113:
        if (!call || !ArgsAre(p, {VT_BSTR})) return E_INVALIDARG;
        return m_container->TitleChange(Arg(p, 0)->bstrVal);
      case -5512: {
        if (!get) return E_INVALIDARG;
        LONG value = 0;
        // The ambient download-control property is answered by the container. The value is stored
        // even when that call fails; hr carries the failure.
        hr = m_container->get_OnAmbientDLControl(&value);
        result->vt = VT_I4;
        result->lVal = value;
        return hr;
      }
      case kIdUserName:
        if (get) {
          Q9LOG_DETAIL("UWebBrowserParser::Invoke", "Get UserName");
          return SetText(result, m_bstrUserName, m_bstrUserName.Length());
        }
        if (putOf(VT_BSTR)) {
          Q9LOG_DETAIL("UWebBrowserParser::Invoke", "Put UserName");
          m_bstrUserName = PageText(Arg(p, 0));
          return S_OK;
        }
        return E_INVALIDARG;
      case kIdPassword:
        if (get) {
          // Set before the check, so a refused read or a failed decryption leaves an empty text in
          // the result.
          result->vt = VT_BSTR;
          result->bstrVal = nullptr;
          if (!PasswordReadable()) return E_INVALIDARG;
          // Decryption works on a copy, so the member stays encrypted and can be read again later.
          CComBSTR clear(m_bstrPassword);
          if (clear.Length() && UCryptedString::DecryptString(clear)) {
            CComBSTR text(static_cast<const char16_t*>(clear));  // the clear text ends at its first zero
            result->bstrVal = text.Detach();
          }
          // The decrypted copy goes through SecureSysFreeString instead of being left to the
          // CComBSTR destructor.
          SecureSysFreeString(clear.m_str);
          return S_OK;
        }
        if (putOf(VT_BSTR)) {
          SecureSysFreeString(m_bstrPassword.m_str);
          m_bstrPassword = PageText(Arg(p, 0));
          // If encryption fails the password is dropped, so the member never keeps the clear text.
          // An empty text skips encryption and simply clears the field.
          if (m_bstrPassword.Length() && !UCryptedString::EncryptString(m_bstrPassword))
            SecureSysFreeString(m_bstrPassword.m_str);
          return S_OK;
        }
        return E_INVALIDARG;
      case kIdSecondPassword:
        // The name is known, but every access fails, as for an unknown id.
        return E_FAIL;
      case kIdAutoLogon:
        if (get) {
          // Auto logon is offered while credentials are present and it hasn't been used. Offering
          // it is recorded in m_bAutoLogonOffered; when it isn't offered, the get itself calls
          // NotifyUser.
          bool autoLogon = (m_dwFlags & kCredentials) && !m_bAutoLogonUsed;
          if (autoLogon) m_bAutoLogonOffered = TRUE;
          else NotifyUser(FALSE);
          return SetBool(result, autoLogon);
        }
        if (putOf(VT_BOOL)) {
          // Only VARIANT_TRUE (-1) sets the flag; a boolVal of 1 clears it.
          if (Arg(p, 0)->boolVal == VARIANT_TRUE) m_dwFlags |= kCredentials;
          else m_dwFlags &= ~kCredentials;
          return S_OK;
        }
        return E_INVALIDARG;
      case kIdSavePasswordChecked:
        if (get) return SetBool(result, m_bSavePassword);
        if (putOf(VT_BOOL)) {
          m_bSavePassword = Arg(p, 0)->boolVal == VARIANT_TRUE;
          return S_OK;
        }
        return E_INVALIDARG;
      case kIdSavePasswordAvailable:
        if (get) return SetBool(result, (m_dwFlags & kSavePasswordOffered) != 0);
        return E_INVALIDARG;
      case kIdLogonDenied:
        if (call && ArgsAre(p, {VT_BSTR})) {
          // The outcome bit, the error text and the cleared kLogonActive are all in place before
          // Report runs. Keep Report last.
          m_dwOutcome |= kDenied;
          m_bstrLogonError = PageText(Arg(p, 0));
          Q9LOG_ERRORF("UWebBrowserParser::Invoke", "Logon denied (%1)",
                       CString(WideToUtf8(m_bstrLogonError ? static_cast<const char16_t*>(m_bstrLogonError) : u"").c_str()));
          m_dwFlags &= ~kLogonActive;
          Report(S_OK);
          return S_OK;
        }
        if (get) return SetBool(result, true);
        return E_INVALIDARG;
      case kIdAuthFailure:
        if (call && p->cArgs == 0) {
          // Unlike a denied logon, this also discards the password and the credentials flag, so
          // the next auto logon get answers false.
          SecureSysFreeString(m_bstrPassword.m_str);
          m_dwFlags &= ~kCredentials;
          m_dwOutcome |= kAuthFailure;
          m_bRedirected = 1;
          Q9LOG_ERROR("UWebBrowserParser::Invoke", "Authentication failure");
          m_dwFlags &= ~kLogonActive;
          Report(S_OK);
          return S_OK;
        }
        if (get) return SetBool(result, true);
        return E_INVALIDARG;
      case kIdDomainPassword:
        if (get) return SetText(result, m_bstrOptionalField, m_bstrOptionalField.Length());
        if (putOf(VT_BSTR)) {
          m_bstrOptionalField = PageText(Arg(p, 0));
          return S_OK;
        }
        return E_INVALIDARG;
      case kIdNotifyUser:
        if (call && p->cArgs == 0) return NotifyUser(FALSE);
        if (get) return SetBool(result, true);
        return E_INVALIDARG;
      case kIdResetSession:
        if (call && p->cArgs == 0) return ResetSession();
        if (get) return SetBool(result, true);
        return E_INVALIDARG;
      case kIdSoftTokenSupport:
        if (get) return SetBool(result, true);
        return E_INVALIDARG;
      case kIdSoftTokenState:
        if (putOf(VT_BSTR)) {
          Q9LOG_DETAIL("UWebBrowserParser::Invoke", "Put WebLogonSoftTokenState");
          // A usable state also clears the earlier token error; an unusable one clears only the
          // state.
          if (ValidText(Arg(p, 0))) {
            m_strTokenState = CString(WideToUtf8(Arg(p, 0)->bstrVal).c_str());
            m_strTokenError.Empty();
          } else {
            m_strTokenState.Empty();
          }
          return S_OK;
        }
        return E_INVALIDARG;
      case kIdSoftTokenPin:
        if (putOf(VT_BSTR)) {
          Q9LOG_DETAIL("UWebBrowserParser::Invoke", "Put WebLogonSoftTokenPIN");
          // The old PIN goes first, so an unusable new value leaves no PIN at all.
          WipeString(m_strTokenPin);
          if (ValidText(Arg(p, 0))) {
            m_strTokenPin = CString(WideToUtf8(Arg(p, 0)->bstrVal).c_str());
            if (!UCryptedString::EncryptString(m_strTokenPin)) WipeString(m_strTokenPin);
            m_strTokenError.Empty();
          }
          return S_OK;
        }
        return E_INVALIDARG;
      case kIdSoftTokenPasscode: {
        if (!get) return E_INVALIDARG;
        Q9LOG_DETAIL("UWebBrowserParser::Invoke", "Get WebLogonSoftTokenPasscode");
        bool passed = false;
        if (!m_strTokenPin.IsEmpty()) UCryptedString::DecryptString(m_strTokenPin);
        // The PIN is copied out because the member is wiped before the passcode is asked for. A
        // second get without a new PIN therefore runs with an empty one.
        std::string pin = m_strTokenPin.GetString(), passcode;
        // A PIN serves one passcode.
        WipeString(m_strTokenPin);
        try {
          RSASoftToken::GetPasscode(m_strTokenState.GetString(), pin, "", passcode);
          hr = SetText(result, Utf8ToWide(passcode.c_str()).c_str(), static_cast<UINT>(Utf8ToWide(passcode.c_str()).size()));
          passed = SUCCEEDED(hr);
        } catch (const std::exception& e) {
          Q9LOG_ERRORF("UWebBrowserParser::Invoke", "GetPasscode failed: %1", CString(e.what()));
          // A failure leaves an empty VARIANT and the method still returns S_OK, so the page sees
          // a missing passcode and not a script error.
          VariantClear(result);
        }
        // These stand after the catch so that a failed GetPasscode reaches them too.
        WipeBuffer(pin.data(), pin.size());
        WipeBuffer(passcode.data(), passcode.size());
        Q9LOG_DETAILF("UWebBrowserParser::Invoke", "leave (WebLogonSoftTokenPasscode %1)", passed ? "passed" : "failed");
        return S_OK;
      }
      case kIdSoftTokenError:
        if (get) {
          Q9LOG_DETAIL("UWebBrowserParser::Invoke", "Get WebLogonSoftTokenError");
          std::u16string text = Utf8ToWide(m_strTokenError.GetString());
          return SetText(result, text.c_str(), static_cast<UINT>(text.size()));
        }
        return E_INVALIDARG;
      case kIdExitFromHost:
        // Accepts any number of arguments and sets no outcome bit, unlike the denied and failure
        // calls.
        if (call) {
          Q9LOG_DETAIL("UWebBrowserParser::Invoke", "exitFromHost");
          m_dwFlags &= ~kLogonActive;
          Report(S_OK);
          return S_OK;
        }
        if (get) return SetBool(result, true);
        return E_INVALIDARG;
      default:
        return E_FAIL;
    }
  } catch (const UBreakException&) {
    // A break ends the call quietly: hr is S_OK unless a case has set it. A UException with code 0
    // is treated the same way.
    return hr;
  } catch (const UException& e) {
    if (e.m_iCode == 0) return hr;
    Q9LOG_CAUGHT("UWebBrowserParser::Invoke", "UWebBrowserParser::Invoke:EXCEPTION!!!");
    return DISP_E_EXCEPTION;
  } catch (...) {
    // No C++ exception may cross the COM boundary, so whatever is left becomes DISP_E_EXCEPTION.
    Q9LOG_CAUGHT("UWebBrowserParser::Invoke", "UWebBrowserParser::Invoke:EXCEPTION!!!");
    return DISP_E_EXCEPTION;
  }
}

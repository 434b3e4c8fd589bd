// Opening and closing favourites: the open methods (by id, by name, by
// parameters), the containers that host the favourites' controls, the
// events the controls report, and the operations on open favourites
// (their windows, tunnel bindings, relaunch).
#include <algorithm>

#include "ActiveXControlContainer.h"
#include "MethodFrame.h"
#include "SessionText.h"
#include "XMLParser.h"
#include "ZadEzorirEx.h"
#include "m_log.h"
#include "m_paths.h"

using rozudev::ApiText;
using rozudev::Narrow;
using rozudev::ReplyOf;
using rozudev::RunMethod;

namespace {

constexpr HRESULT kNotAuthenticated = static_cast<HRESULT>(0x800704DC);  // HRESULT_FROM_WIN32(ERROR_NOT_AUTHENTICATED)
constexpr HRESULT kNotFoundFavorite = static_cast<HRESULT>(0x800704DB);  // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
constexpr HRESULT kAlreadyExists = static_cast<HRESULT>(0x80071392);     // HRESULT_FROM_WIN32(ERROR_OBJECT_ALREADY_EXISTS)
// The same error in its plain form: the low word of 0x800704DC is 0x04DC, which is 1244. As a
// positive number it passes a SUCCEEDED test, so it must not be returned as a method's result.
// OpenByParam uses it as the code of an event.
constexpr LONG kNotConnected = 1244;                                     // ERROR_NOT_AUTHENTICATED, as a plain number

// SysStringLen reads the length stored with the BSTR, so embedded zeros count, and a null text has
// length 0 and passes. Callers must test for null separately.
bool TooLong(BSTR text) { return SysStringLen(text) > CZadEzorirEx::kMaxTextArgument; }

CString Hex(HRESULT hr) { return SFormat("0x%x", static_cast<unsigned>(hr)); }

// Two texts equal unit by unit up to their terminators (a null text is empty).
bool SameText(BSTR a, BSTR b) {
  // Matching is case-sensitive and stops at the first zero character. For "app" and "apple" the
  // loop ends after three equal characters, then the last line compares the terminator with "l"
  // and gives false. Null and empty are equal, so a favourite without a name can be found with
  // either.
  const char16_t* x = a ? a : u"";
  const char16_t* y = b ? b : u"";
  for (; *x && *y; ++x, ++y)
    if (*x != *y) return false;
  return *x == *y;
}

// The k-th argument counted from the end (0: the last), when it has the type.
const VARIANT* ArgFromEnd(DISPPARAMS* args, UINT k, VARTYPE vt) {
  // COM stores call arguments in reverse, so rgvarg[0] is the last one: for a call (message,
  // code), k = 0 gives the code and k = 1 the message. The type must match exactly. Nothing is
  // converted and by-reference variants are not followed, so a mismatch looks the same as a
  // missing argument.
  if (!args || !args->rgvarg || k >= args->cArgs) return nullptr;
  const VARIANT& v = args->rgvarg[k];
  return v.vt == vt ? &v : nullptr;
}
// The result still belongs to the argument array. Nothing is copied or freed here, so a caller
// that needs the text beyond the event must make its own copy.
BSTR TextArg(DISPPARAMS* args, UINT k) {
  const VARIANT* v = ArgFromEnd(args, k, VT_BSTR);
  return v ? v->bstrVal : nullptr;
}
// A missing argument and one of another type both give 0, even a VT_I4 holding a valid number. The
// caller cannot tell these cases from a real zero.
ULONG UI4Arg(DISPPARAMS* args, UINT k) {
  const VARIANT* v = ArgFromEnd(args, k, VT_UI4);
  return v ? v->ulVal : 0;
}
LONG I4Arg(DISPPARAMS* args, UINT k) {
  const VARIANT* v = ArgFromEnd(args, k, VT_I4);
  return v ? v->lVal : 0;
}

// Event names are compared as a whole and without regard to case, unlike favourite names in
// SameText. A null name becomes the empty text and matches none of the names DispatchEvent knows.
bool IsEvent(BSTR name, const char16_t* wanted) { return CStringW(name ? name : u"").CompareNoCase(wanted) == 0; }

}  // namespace

// ---- the containers of the session ----

HRESULT CZadEzorirEx::CreateFavoriteContainer(CActiveXControlContainerEx** container) {
  return CActiveXControlContainerEx::Create(container);
}

// The walk runs from the end, so erasing entry i does not move the entries still to be visited.
// Null entries are removed too. The open methods, Close and CloseAll call this sweep; marking a
// favourite closed does not remove it.
void CZadEzorirEx::DropFinishedFavorites() {
  for (std::size_t i = m_openFavorites.size(); i-- > 0;) {
    CActiveXControlContainerEx* c = m_openFavorites[i];
    if (c && !c->Finished()) continue;
    // The entry leaves the list before its window is destroyed, because DestroyWindow runs window
    // procedures at once and they must not find the container here any more.
    m_openFavorites.erase(m_openFavorites.begin() + static_cast<std::ptrdiff_t>(i));
    if (!c) continue;
    if (c->m_hHostWnd && IsWindow(c->m_hHostWnd) && DestroyWindow(c->m_hHostWnd)) c->m_hHostWnd = nullptr;
    // The way back to this object is cut before the release, since someone else may still hold the
    // container and keep it alive. The release gives back the reference OpenByParam took for the
    // list.
    c->m_pDispatcher = nullptr;
    c->GetUnknown()->Release();
  }
}

// The list is emptied by the swap before the first release, so code that runs during a release
// sees no half-released entries. Unlike CloseAll, this neither disconnects the controls nor
// destroys their host windows.
void CZadEzorirEx::ReleaseFavorites() {
  std::vector<CActiveXControlContainerEx*> left;
  left.swap(m_openFavorites);
  for (CActiveXControlContainerEx* c : left) {
    if (!c) continue;
    c->m_pDispatcher = nullptr;
    c->GetUnknown()->Release();
  }
}

// Containers already marked closed are skipped, so one still waiting for the sweep does not block
// a new open of the same type and name. The pointer comes without a reference of its own; callers
// that run foreign code with it take a hold first.
CActiveXControlContainerEx* CZadEzorirEx::FindOpenFavorite(BSTR type, BSTR name) {
  for (CActiveXControlContainerEx* c : m_openFavorites)
    if (c && !c->m_bClosed && SameText(c->m_bstrName, name) && SameText(c->m_bstrType, type)) return c;
  return nullptr;
}

// ---- opening ----

HRESULT CZadEzorirEx::OpenById(BSTR szType, BSTR szFavID) {
  // Over-long or null arguments come back as E_INVALIDARG without an event. Every later failure
  // goes out through OnOpenFailed while the method returns S_OK, so S_OK says only that the
  // request was accepted or its failure reported.
  return RunMethod(ZAD_FRAME("OpenById"), [&] {
    const char* where = "CZadEzorirEx::OpenById";
    if (TooLong(szType)) {
      Q9LOG_ERROR(where, "Invalid argument value: type");
      return E_INVALIDARG;
    }
    if (TooLong(szFavID)) {
      Q9LOG_ERROR(where, "Invalid argument value: ID");
      return E_INVALIDARG;
    }
    DropFinishedFavorites();
    // Only null is refused here. An empty but allocated BSTR goes on to the request.
    if (!szType || !szFavID) return E_INVALIDARG;
    if (!m_bstrSessionId.Length()) {
      Q9LOG_ERROR(where, "Failed to open favorite: session is not opened");
      Fire_OnOpenFailed(szType, szFavID, ApiText(103, "Not logged in"), kNotAuthenticated);
      return S_OK;
    }
    if (!m_pSecurityMgr) {
      Q9LOG_ERROR(where, "Internal error occurred: security manager not found");
      Fire_OnOpenFailed(szType, szFavID, ApiText(102, "Internal error occurred"), E_FAIL);
      return S_OK;
    }
    CComBSTR errorText;
    HRESULT hr = RequestFavoriteConnection(szType, szFavID, kCtxOpenByIdParams, errorText);
    if (FAILED(hr)) {
      Q9LOG_ERRORF(where, "Failed to open favorite: %1 (%2)", Narrow(errorText), Hex(hr));
      Fire_OnOpenFailed(szType, szFavID, errorText, hr);
    }
    return S_OK;
  });
}

// A name needs one step more than an id: this asks for the list of favourites,
// OnInternalRetrievingFavoritesListComplete looks the name up in it, and OpenById continues with
// the id found. Failure events raised here carry the name in the place where OpenById puts the id.
HRESULT CZadEzorirEx::OpenByName(BSTR szType, BSTR szName) {
  return RunMethod(ZAD_FRAME("OpenByName"), [&] {
    const char* where = "CZadEzorirEx::OpenByName";
    if (TooLong(szType)) {
      Q9LOG_ERROR(where, "Invalid argument value: type");
      return E_INVALIDARG;
    }
    if (TooLong(szName)) {
      Q9LOG_ERROR(where, "Invalid argument value: name");
      return E_INVALIDARG;
    }
    DropFinishedFavorites();
    if (!szType || !szName) return E_INVALIDARG;
    if (!m_bstrSessionId.Length()) {
      Q9LOG_ERROR(where, "Failed to open favorite: session is not opened");
      Fire_OnOpenFailed(szType, szName, ApiText(103, "Not logged in"), kNotAuthenticated);
      return S_OK;
    }
    if (!m_pSecurityMgr) {
      Q9LOG_ERROR(where, "Internal error occurred: security manager not found");
      Fire_OnOpenFailed(szType, szName, ApiText(102, "Internal error occurred"), E_FAIL);
      return S_OK;
    }
    CComBSTR errorText;
    HRESULT hr = RequestFavoritesList(szType, szName, kCtxOpenByNameList, errorText);
    if (FAILED(hr)) {
      Q9LOG_ERRORF(where, "Failed to open favorite: %1 (%2)", Narrow(errorText), Hex(hr));
      Fire_OnOpenFailed(szType, szName, errorText, hr);
    }
    return S_OK;
  });
}

HRESULT CZadEzorirEx::OpenByParam(BSTR szType, IDispatch* pParametersHandle) {
  return RunMethod(ZAD_FRAME("OpenByParam"), [&] {
    if (TooLong(szType)) {
      Q9LOG_ERROR("CZadEzorirEx::OpenByParam", "Invalid argument value: type");
      return E_INVALIDARG;
    }
    // The cast selects the four-argument overload. Without a parent and a rectangle, the control
    // goes into the security manager's owner window with a 1 by 1 place at the origin.
    return OpenByParam(szType, static_cast<IUnknown*>(pParametersHandle), nullptr, nullptr);
  });
}

HRESULT CZadEzorirEx::OpenByParam(BSTR szType, IUnknown* pParameters, HWND hParent, RECT* pRect) {
  // The failure events and the creation of the control run foreign code that may drop the last
  // outside reference. This one keeps the object alive until the method returns.
  CComPtr<IUnknown> self(static_cast<IZadEzorirExWithOAuthLogin*>(this));
  return RunMethod(ZAD_FRAME("OpenByParam"), [&] {
    const char* where = "CZadEzorirEx::OpenByParam";
    if (TooLong(szType)) {
      Q9LOG_ERROR(where, "Invalid argument value: type");
      return E_INVALIDARG;
    }
    DropFinishedFavorites();
    CComPtr<IPropertyBag> bag;
    // The parameters must offer a property bag. If the pointer is null or the query fails, bag
    // stays null and the check below reports invalid arguments.
    if (pParameters) pParameters->QueryInterface(IID_IPropertyBag, reinterpret_cast<void**>(&bag));
    CComVariant name;
    // The favourite's name comes from the "zr_name" entry. When the entry is not read, the variant
    // keeps its initial VT_EMPTY and fails the VT_BSTR check. An empty string passes.
    if (szType && bag) bag->Read(u"zr_name", &name, nullptr);
    if (!szType || !bag || name.vt != VT_BSTR || !name.bstrVal) {
      Q9LOG_ERROR(where, "Invalid argument arguments");
      Fire_OnOpenFailed(szType, CComBSTR(u""), ApiText(120, "Invalid arguments"), E_INVALIDARG);
      return S_OK;
    }
    // This pointer is borrowed from the variant above, which must stay unchanged as long as
    // favorite is in use.
    BSTR favorite = name.bstrVal;
    if (!m_bstrBaseUrl.Length() || !m_bstrSessionId.Length()) {
      Q9LOG_ERROR(where, "Failed to open favorite: session is not opened");
      Fire_OnOpenFailed(szType, favorite, ApiText(103, "Not logged in"), kNotConnected);
      return S_OK;
    }
    // The pair of type and name identifies an open favourite, so the same name under another type
    // may be opened beside it.
    if (FindOpenFavorite(szType, favorite)) {
      Q9LOG_WARNF(where, "Favorite (%1, %2) is already opened", Narrow(szType), Narrow(favorite));
      Fire_OnOpenFailed(szType, favorite, ApiText(111, "Already exists"), kAlreadyExists);
      return S_OK;
    }
    // For any proxy type other than 1 the location is written into the very bag the caller handed
    // in, not into a copy. It must be there before CreateControl receives the bag.
    if (m_dwProxyType != 1) {
      CComVariant location(u"registry");
      bag->Write(u"ProxySettingsLocation", &location);
    }
    CActiveXControlContainerEx* container = nullptr;
    HRESULT hr = CreateFavoriteContainer(&container);
    if (FAILED(hr) || !container) {
      // A creation that reports success but yields no container is turned into E_OUTOFMEMORY, so
      // that the event does not carry a success code.
      hr = FAILED(hr) ? hr : E_OUTOFMEMORY;
      Q9LOG_ERRORF(where, "Failed to open favorite (%1, %2): could not create ActiveX container", Narrow(szType),
                   Narrow(favorite));
      Fire_OnOpenFailed(szType, favorite, ApiText(102, "Internal error occurred"), hr);
      return S_OK;
    }
    CComPtr<IUnknown> hold;
    // Attach takes over the creation reference without adding one, so each return below releases
    // the container. The list needs a reference of its own, taken after CreateControl has
    // succeeded.
    hold.Attach(container->GetUnknown());
    // The place stays in the parent's client coordinates.
    RECT place{0, 0, 1, 1};
    HWND parent = hParent;
    // The caller's rectangle counts only together with a parent window that still exists. With a
    // destroyed or null parent the rectangle is ignored and the security manager's owner window is
    // used, which may itself be null.
    if (parent && IsWindow(parent)) {
      if (pRect) place = *pRect;
    } else {
      HWND owner = nullptr;
      if (m_pSecurityMgr) m_pSecurityMgr->GetOwnerWindow(&owner);
      parent = owner;
    }
    // This must come before CreateControl, which receives m_hWnd as an argument.
    EnsureWindow();
    IUnknown* manager = m_pSecurityMgr ? m_pSecurityMgr->GetUnknown() : nullptr;
    hr = container->CreateControl(static_cast<CEventDispatcherEx*>(this), manager, szType, favorite, m_bstrBaseUrl,
                                  parent, &place, bag, m_hWnd, 1);
    if (FAILED(hr)) {
      // The container may outlive this method if something else holds it, so its link to this
      // object is cut before anything is reported.
      container->m_pDispatcher = nullptr;
      Q9LOG_ERRORF(where, "Failed to open favorite (%1, %2): could not create object (%3)", Narrow(szType),
                   Narrow(favorite), Hex(hr));
      // A container that reported its own failure is closed already; one that
      // did not is still unreported.
      if (!container->m_bClosed) Fire_OnOpenFailed(szType, favorite, ApiText(102, "Internal error occurred"), hr);
      return S_OK;
    }
    // This is the list's own reference, given back by DropFinishedFavorites or ReleaseFavorites.
    // Without it the container would lose its creation reference when hold goes out of scope.
    container->GetUnknown()->AddRef();
    m_openFavorites.push_back(container);
    return S_OK;
  });
}

// Second half of OpenByName. The request's result is not used: the reply alone decides, by whether
// it is a usable parser and yields a list. Failures are both reported as an event and returned.
HRESULT CZadEzorirEx::OnInternalRetrievingFavoritesListComplete(IUnknown* parser, HRESULT) {
  const char* where = "CZadEzorirEx::OnInternalRetrievingFavoritesListComplete";
  CComPtr<IUXMLParser> xml = ReplyOf<IUXMLParser>(parser);
  if (!xml) {
    Q9LOG_ERROR(where, "Internal error occurred: no valid XML parser");
    Fire_OnOpenFailed(nullptr, nullptr, ApiText(102, "Internal error occurred"), E_POINTER);
    return E_POINTER;
  }
  // The two labels bring back the type and the name the request was made for. Until they are read
  // an event cannot name the favourite, which is why the failure above passes null for both.
  CComBSTR type, name;
  xml->GetFirstLabel(&type);
  xml->GetSecondLabel(&name);
  LONG limited = 1;
  CComPtr<UPropertyArray> list;
  HRESULT hr = xml->GetFavoritesList(&limited, &list);
  if (FAILED(hr) || !list) {
    hr = FAILED(hr) ? hr : E_FAIL;
    Q9LOG_ERRORF(where, "Could not retrieve favorites (%1)", Hex(hr));
    Fire_OnOpenFailed(type, name, ApiText(110, "Cannot obtain list of favorites"), hr);
    return hr;
  }
  CComPtr<IPropertyBag> bag;
  if (FAILED(list->QueryInterface(IID_IPropertyBag, reinterpret_cast<void**>(&bag))) || !bag) {
    Q9LOG_ERRORF(where, "Failed to obtain a list of favorites. Error quering IPropertyBag interface: (%1)", Hex(E_FAIL));
    Fire_OnOpenFailed(type, name, ApiText(110, "Cannot obtain list of favorites"), E_FAIL);
    return E_FAIL;
  }
  // The list is read as a bag keyed by favourite name, and the value must be a non-empty string,
  // which becomes the id. OpenById raises its own events, so no event is added here on that path.
  CComVariant params;
  if (name && SUCCEEDED(bag->Read(name, &params, nullptr)) && params.vt == VT_BSTR && SysStringLen(params.bstrVal))
    return OpenById(type, params.bstrVal);
  Q9LOG_ERRORF(where, "Favorite %1 was not found (%2)", Narrow(name), Hex(kNotFoundFavorite));
  Fire_OnOpenFailed(type, name, ApiText(104, "Cannot obtain parameters"), kNotFoundFavorite);
  return kNotFoundFavorite;
}

HRESULT CZadEzorirEx::OnInternalRetrievingFavoriteComplete(IUnknown* parser, HRESULT) {
  const char* where = "CZadEzorirEx::OnInternalRetrievingFavoriteComplete";
  CComPtr<IUXMLParser> xml = ReplyOf<IUXMLParser>(parser);
  if (!xml) {
    Q9LOG_ERROR(where, "Internal error occurred: no valid XML parser");
    Fire_OnOpenFailed(nullptr, nullptr, ApiText(102, "Internal error occurred"), E_POINTER);
    return E_POINTER;
  }
  CComBSTR type, id;
  xml->GetFirstLabel(&type);
  xml->GetSecondLabel(&id);
  CComPtr<UPropertyArray> attributes;
  CComPtr<IDispatch> parameters;
  HRESULT hr = xml->GetFavoriteParams(&attributes, &parameters, m_bstrBaseUrl, m_bstrSessionId);
  // Success without a parameter object counts as failure too and gets E_FAIL as its code, because
  // OpenByParam could not take a name from it.
  if (FAILED(hr) || !parameters) {
    hr = FAILED(hr) ? hr : E_FAIL;
    Q9LOG_ERRORF(where, "Could not retrieve favorites (%1)", Hex(hr));
    Fire_OnOpenFailed(type, id, ApiText(104, "Cannot obtain parameters"), hr);
    return hr;
  }
  // The reply's parameters go through the same public path as a caller's own, so the checks for
  // the name, the session and a duplicate apply here as well.
  return OpenByParam(type, parameters);
}

// ---- installation ----

void CZadEzorirEx::InstallComplete(int result, const char*, void* context) {
  // The context is the container itself. Only its address is posted, without a reference, so it
  // may be gone when the message arrives; OnInstallEvent therefore checks the address against the
  // list before using it.
  auto* container = static_cast<CActiveXControlContainerEx*>(context);
  if (!container) {
    Q9LOG_ERROR("CZadEzorirEx::InstallComplete", "Invalid parameter");
    return;
  }
  if (container->m_hSessionWnd)
    PostMessage(container->m_hSessionWnd, WM_ZADEZORIR_INSTALL_EVENT, static_cast<WPARAM>(result),
                reinterpret_cast<LPARAM>(container));
}

// The search compares addresses and does not read through the posted pointer, so an entry already
// removed from the list is ignored. The result code posted as WPARAM does not reach this method.
LRESULT CZadEzorirEx::OnInstallEvent(LPARAM lParam) {
  auto* posted = reinterpret_cast<CActiveXControlContainerEx*>(lParam);
  if (!posted) return 0;
  // Only a container of this session: it is kept while it installs.
  if (std::find(m_openFavorites.begin(), m_openFavorites.end(), posted) == m_openFavorites.end()) return 0;
  CComPtr<IUnknown> hold(posted->GetUnknown());
  const char* where = "CZadEzorirEx::OnInstallEvent";
  // A close asked for during the installation takes effect here: the favourite is marked closed
  // and the control is not created. A later sweep removes it.
  if (posted->m_bCloseRequested) {
    Q9LOG_WARN(where, "Close Requested");
    posted->m_bClosed = 1;
  } else if (posted->m_bClosed) {
    Q9LOG_WARN(where, "Already closed. Ignore event");
  } else {
    posted->OnObjectAvailable(nullptr, IID_NULL, nullptr);
  }
  // Cleared last, after OnObjectAvailable has returned, and on all three branches above.
  posted->m_bInstalling = 0;
  return 0;
}

// ---- closing ----

HRESULT CZadEzorirEx::Close(BSTR szType, BSTR szFavID) {
  // Despite its name, szFavID is compared with the container's stored name, not with the id given
  // to OpenById. A favourite that is not open gives an error event with code 0 and S_OK.
  CComPtr<IUnknown> self(static_cast<IZadEzorirExWithOAuthLogin*>(this));
  return RunMethod(ZAD_FRAME("Close"), [&] {
    const char* where = "CZadEzorirEx::Close";
    if (TooLong(szType)) {
      Q9LOG_ERROR(where, "Invalid argument value: type");
      return E_INVALIDARG;
    }
    if (TooLong(szFavID)) {
      Q9LOG_ERROR(where, "Invalid argument value: favorite ID");
      return E_INVALIDARG;
    }
    DropFinishedFavorites();
    CActiveXControlContainerEx* found = FindOpenFavorite(szType, szFavID);
    if (!found) {
      FireError(szType, szFavID, ApiText(108, "Not found"), 0);
      return S_OK;
    }
    // Disconnect may run event handlers that sweep or release the list. This reference keeps the
    // container valid until the method is done with it.
    CComPtr<IUnknown> hold(found->GetUnknown());
    HRESULT hr = found->Disconnect();
    // Normally the control's OnDisconnected event marks the favourite closed. After a failed
    // disconnect that event cannot be relied on, so the mark is set here.
    if (FAILED(hr)) {
      Q9LOG_ERRORF(where, "Closing favorite (%1, %2) failed with %3", Narrow(szType), Narrow(szFavID), Hex(hr));
      OnFavoriteClosed(szType, szFavID);
    }
    return S_OK;
  });
}

void CZadEzorirEx::CloseAll(BOOL sessionGone) {
  // A handler may open or drop favourites meanwhile: walk a held copy.
  std::vector<CComPtr<IUnknown>> held;
  // walk fixes which favourites are visited and held keeps each of them alive, even when a handler
  // removes it from m_openFavorites. Favourites opened meanwhile are not visited.
  std::vector<CActiveXControlContainerEx*> walk = m_openFavorites;
  for (CActiveXControlContainerEx* c : walk)
    if (c) held.emplace_back(c->GetUnknown());
  for (CActiveXControlContainerEx* c : walk) {
    // Tested anew on each round, since a handler that ran during an earlier disconnect may have
    // closed this one.
    if (!c || c->m_bClosed) continue;
    HRESULT hr = c->Disconnect();
    if (FAILED(hr)) {
      Q9LOG_ERRORF("CZadEzorirEx::CloseAll", "Failed to close favorite (%1, %2): %3", Narrow(c->m_bstrType),
                   Narrow(c->m_bstrName), SGetErrorText(static_cast<DWORD>(hr)));
      // Marked before the error event, so a handler that opens the same favourite again is not
      // refused as a duplicate.
      c->m_bClosed = 1;
      if (!sessionGone) FireError(c->m_bstrType, c->m_bstrName, ApiText(101, "Unknown error"), 0);
    } else if (sessionGone) {
      // When the session is gone the mark is set at once, without waiting for the control's own
      // report. Otherwise DispatchEvent sets it when OnDisconnected arrives.
      c->m_bClosed = 1;
    }
  }
  DropFinishedFavorites();
}

// Only marks the container and does not release it, because this is called while the control's own
// event is still being handled. If nothing matches, or the favourite is closed already, nothing
// changes.
void CZadEzorirEx::OnFavoriteClosed(BSTR type, BSTR name) {
  Q9LOG_DETAILF("CZadEzorirEx::OnFavoriteClosed", "Favorite (%1, %2) closed", Narrow(type), Narrow(name));
  if (CActiveXControlContainerEx* c = FindOpenFavorite(type, name)) c->m_bClosed = 1;
}

// ---- what the controls report ----

HRESULT CZadEzorirEx::DispatchEvent(BSTR sourceType, BSTR sourceName, DISPID, BSTR eventName, DISPPARAMS* args) {
  // Events are told apart by name; the dispatch id is ignored. Unknown names fall through the
  // chain and return S_OK, and so do known events with too few arguments.
  const char* where = "CZadEzorirEx::DispatchEvent";
  if (TooLong(sourceType)) {
    Q9LOG_ERROR(where, "Invalid argument value: source type");
    return E_INVALIDARG;
  }
  if (TooLong(sourceName)) {
    Q9LOG_ERROR(where, "Invalid argument value: source name");
    return E_INVALIDARG;
  }
  if (TooLong(eventName)) {
    Q9LOG_ERROR(where, "Invalid argument value: event name");
    return E_INVALIDARG;
  }
  CComPtr<IUnknown> self(static_cast<IZadEzorirExWithOAuthLogin*>(this));
  UINT count = args ? args->cArgs : 0;
  CString type = Narrow(sourceType), name = Narrow(sourceName), event = Narrow(eventName);
  if (IsEvent(eventName, u"OnStateChanged")) {
    BSTR state = count >= 1 ? TextArg(args, 0) : nullptr;
    Q9LOG_DETAILF(where, "Dispatch event: (%1, %2, %3) state: %4", type, name, event, Narrow(state));
    Fire_OnStateChanged(sourceType, sourceName, state);
  } else if (IsEvent(eventName, u"OnPolicyFallback")) {
    Q9LOG_DETAIL(where, "OnPolicyFallback event");
    // This event has no counterpart of its own for the caller and is passed on as a state change
    // with its name as the state.
    Fire_OnStateChanged(sourceType, sourceName, CComBSTR(u"OnPolicyFallback"));
  } else if (IsEvent(eventName, u"OnError")) {
    BSTR message = TextArg(args, 0);
    Q9LOG_DETAILF(where, "Dispatch event: (%1, %2, %3) message:%4)", type, name, event, Narrow(message));
    // The order matters: the message is copied out of the control's arguments, the favourite is
    // marked closed, and then the event is raised. A handler may thus reopen the same favourite at
    // once without being told it is already open.
    CComBSTR kept(message);
    OnFavoriteClosed(sourceType, sourceName);
    FireError(sourceType, sourceName, kept, 0);
  } else if (IsEvent(eventName, u"OnError2")) {
    BSTR message = count >= 2 ? TextArg(args, 1) : nullptr;
    // For OnError2(message, code) the code is the last argument and sits at index 0, the message
    // at index 1. With fewer than two arguments the event still goes out, with no text and code 0.
    ULONG code = count >= 2 ? UI4Arg(args, 0) : 0;
    Q9LOG_DETAILF(where, "Dispatch event: (%1, %2, %3) message:%4 errorCode:%5)", type, name, event, Narrow(message),
                  static_cast<unsigned long>(code));
    CComBSTR kept(message);
    OnFavoriteClosed(sourceType, sourceName);
    FireError(sourceType, sourceName, kept, static_cast<LONG>(code));
  } else if (IsEvent(eventName, u"OnConnected")) {
    Q9LOG_DETAILF(where, "Dispatch event: (%1, %2, %3)", type, name, event);
    Fire_OnConnected(sourceType, sourceName);
  } else if (IsEvent(eventName, u"OnDisconnected")) {
    Q9LOG_DETAILF(where, "Dispatch event (%1, %2, %3)", type, name, event);
    OnFavoriteClosed(sourceType, sourceName);
    Fire_OnDisconnected(sourceType, sourceName);
  } else if (IsEvent(eventName, u"OnOpen")) {
    Q9LOG_DETAILF(where, "Dispatch event (%1, %2, %3)", type, name, event);
    Fire_OnOpen(sourceType, sourceName);
  } else if (IsEvent(eventName, u"OnOpenFailed")) {
    BSTR message = count >= 2 ? TextArg(args, 1) : nullptr;
    // Here the code is read as a signed VT_I4, not as VT_UI4 as in OnError2. With fewer than two
    // arguments E_FAIL stands in, so the failure does not go out with a success code.
    LONG code = count >= 2 ? I4Arg(args, 0) : E_FAIL;
    Q9LOG_DETAILF(where, "Dispatch event (%1, %2, %3) message:%4)", type, name, event, Narrow(message));
    CComBSTR kept(message);
    OnFavoriteClosed(sourceType, sourceName);
    Fire_OnOpenFailed(sourceType, sourceName, kept, code);
  } else if (IsEvent(eventName, u"OnStartDownload")) {
    ULONG total = UI4Arg(args, 0);
    Q9LOG_DETAILF(where, "Dispatch event (%1, %2, %3) total: %4)", type, name, event, static_cast<unsigned long>(total));
    Fire_OnStartDownload(sourceType, sourceName, static_cast<LONG>(total));
  } else if (IsEvent(eventName, u"OnFinishDownload")) {
    Q9LOG_DETAILF(where, "Dispatch event (%1, %2, %3)", type, name, event);
    Fire_OnFinishDownload(sourceType, sourceName);
  } else if (IsEvent(eventName, u"OnDownloadProgress")) {
    ULONG progress = UI4Arg(args, 0);
    Q9LOG_DETAILF(where, "Dispatch event (%1, %2, %3) progress: %4)", type, name, event,
                  static_cast<unsigned long>(progress));
    Fire_OnDownloadProgress(sourceType, sourceName, static_cast<LONG>(progress));
  } else if (IsEvent(eventName, u"OnData")) {
    // In call order: the first argument is the last element.
    ULONG v[4] = {0, 0, 0, 0};
    // With four arguments, i = 0 reads index 3, the first one passed, and i = 3 reads index 0.
    // With fewer than four the event still goes out with zeros, while OnData2 below raises nothing
    // when arguments are short.
    if (count >= 4)
      for (UINT i = 0; i < 4; ++i) v[i] = UI4Arg(args, count - 1 - i);
    Fire_OnData(static_cast<LONG>(v[0]), static_cast<LONG>(v[1]), static_cast<LONG>(v[2]), static_cast<LONG>(v[3]));
  } else if (IsEvent(eventName, u"OnData2")) {
    if (count >= 6) {
      // Type and id come from the event's own arguments, not from sourceType and sourceName, and
      // stay borrowed for the length of the call.
      BSTR t = TextArg(args, count - 1), id = TextArg(args, count - 2);
      Fire_OnData2(t, id, UI4Arg(args, count - 3), UI4Arg(args, count - 4), UI4Arg(args, count - 5),
                   UI4Arg(args, count - 6));
    }
  } else if (IsEvent(eventName, u"OnReconnecting")) {
    Q9LOG_DETAILF(where, "Dispatch event (%1, %2, %3)", type, name, event);
    if (count >= 2)
      Fire_OnReconnecting(sourceType, sourceName, static_cast<LONG>(UI4Arg(args, 0)),
                          static_cast<LONG>(UI4Arg(args, 1)));
  } else if (IsEvent(eventName, u"OnEnterModalUI")) {
    Q9LOG_DETAILF(where, "Dispatch event (%1, %2, %3)", type, name, event);
    if (count >= 1 && args->rgvarg) {
      LONG value = args->rgvarg[0].lVal;
      // The value is inverted on its way to the owner window: 0 is posted as 1 and anything else
      // as 0. Posting lets the control's event return without waiting for the owner.
      if (m_hOwnerWnd) PostMessage(m_hOwnerWnd, WM_ENTER_MODAL_UI, value == 0 ? 1 : 0, 0);
    }
  }
  return S_OK;
}

// ---- open favourites' windows and information ----

namespace {

// The shape the four operations on an open favourite share.
template <class Op>
HRESULT OnOpenFavorite(CZadEzorirEx& self, const char* where, BSTR type, BSTR name, bool argsMissing,
                       const char* refusal, Op&& op) {
  // Checks run from the arguments to the session to the list, and op runs only when all pass, with
  // a reference held because it may lead to the container's removal. No event is raised on this
  // road; the caller learns everything from the result.
  if (TooLong(type)) {
    Q9LOG_ERROR(where, "Invalid argument value: type");
    return E_INVALIDARG;
  }
  if (TooLong(name)) {
    Q9LOG_ERROR(where, "Invalid argument value: name");
    return E_INVALIDARG;
  }
  if (!type || !name || argsMissing) {
    Q9LOG_ERROR(where, "Invalid arguments");
    return E_INVALIDARG;
  }
  if (!self.m_bstrSessionId.Length() || !self.m_bstrBaseUrl.Length()) {
    if (refusal) Q9LOG_ERROR(where, refusal);
    return kNotAuthenticated;
  }
  CActiveXControlContainerEx* found = self.FindOpenFavorite(type, name);
  // A favourite that was never opened and one already marked closed give the same E_FAIL.
  if (!found) return E_FAIL;
  CComPtr<IUnknown> hold(found->GetUnknown());
  return op(*found);
}

}  // namespace

HRESULT CZadEzorirEx::ShowFavWindow(BSTR szType, BSTR szName, BOOL bShow) {
  return RunMethod(ZAD_FRAME("ShowFavWindow"), [&] {
    return OnOpenFavorite(*this, "CZadEzorirEx::ShowFavWindow", szType, szName, false,
                          "Failed to show favorite window: session is not opened",
                          [&](CActiveXControlContainerEx& c) { return c.ShowControlWindow(bShow); });
  });
}

HRESULT CZadEzorirEx::UpdateFavWindow(BSTR szType, BSTR szName) {
  return RunMethod(ZAD_FRAME("UpdateFavWindow"), [&] {
    return OnOpenFavorite(*this, "CZadEzorirEx::UpdateFavWindow", szType, szName, false,
                          "Failed to update favorite window: session is not opened",
                          [&](CActiveXControlContainerEx& c) { return c.Redraw(); });
  });
}

HRESULT CZadEzorirEx::RelaunchApp(BSTR szType, BSTR szName) {
  return RunMethod(ZAD_FRAME("RelaunchApp"), [&] {
    // No refusal text is given, so a missing session is returned without a log entry, unlike in
    // the other three operations.
    return OnOpenFavorite(*this, "CZadEzorirEx::RelaunchApp", szType, szName, false, nullptr,
                          [&](CActiveXControlContainerEx& c) { return c.RelaunchApp(); });
  });
}

HRESULT CZadEzorirEx::GetFavoriteInfo(BSTR szType, BSTR szName, IUnknown** ppBindings, ULONG* pValue) {
  return RunMethod(ZAD_FRAME("GetFavoriteInfo"), [&] {
    return OnOpenFavorite(*this, "CZadEzorirEx::GetFavoriteInfo", szType, szName, ppBindings == nullptr,
                          "Failed to get favorite info: session is not opened", [&](CActiveXControlContainerEx& c) {
                            // The container writes an int while the caller's variable is a ULONG,
                            // hence the local. It starts at 0, so the caller gets 0 when the
                            // container sets nothing, even on failure. If a check in
                            // OnOpenFavorite refuses first, *pValue stays untouched.
                            int value = 0;
                            HRESULT hr = c.GetFavoriteBindings(ppBindings, pValue ? &value : nullptr);
                            if (pValue) *pValue = static_cast<ULONG>(value);
                            return hr;
                          });
  });
}

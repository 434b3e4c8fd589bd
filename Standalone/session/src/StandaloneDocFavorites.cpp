// The session document's favourites: the lists, their parameters, opening,
// closing and the favourite events.
#include <cstring>
#include <ctime>

#include "DocText.h"
#include "StandaloneDoc.h"
#include "com/propbag.h"
#include "m_log.h"
#include "msg/window.h"
#include "standalone_app_core.h"

using q9doc::Always;
using q9doc::Bstr;
using q9doc::Hex;
using q9doc::Text;

namespace {

// Both failure handlers compare hError with this value. The cast gives the literal the signed type
// of hError, so a matching code compares equal and is reported as error 12 instead of 13.
constexpr LONG kInetDownloadFailure = static_cast<LONG>(0x800C0008);
// Seven entries, so the index must lie in 0 to 6; OnGetFavoritesFailed checks the type range
// before it indexes. Index 5 gives the bit 2 that it tests.
constexpr DWORD kFailedListBits[] = {0, 0, 0, 0, 1, 2, 4};  // by type code

// The main window's session-check timer, and its display state without a usable network adapter.
constexpr UINT_PTR kTimerSessionChecks = 28;
// ReopenVPNResource compares the display state with the same number written out, so the two have
// to change together.
constexpr int kDisplayNoNetwork = 102;

// Decides who gets connect and disconnect messages. Reopening after a failure is narrower: that is
// limited to ITEM_TYPE_VPN.
bool IsTunnelType(int type) { return type == ITEM_TYPE_VPN || type == ITEM_TYPE_ZADEZORIR; }

}  // namespace

// ---- finding -------------------------------------------------------------------------

CItem* CStandaloneDoc::FindFavorite(int type, const char* text) {
  // The session is a single record, so text is ignored here and may even be null. The result then
  // is not an element of m_favorites, and a caller must rule that out before casting to
  // CFavoriteItem.
  if (type == ITEM_TYPE_SESSION) return &m_session;
  if (!text) return nullptr;
  // Either the name or the id may match, and the first hit in list order wins. The pointer refers
  // to the element itself, so code that waits or lets events run looks the favourite up again
  // instead of keeping it.
  for (auto& f : m_favorites)
    if (f.m_iType == type && (f.m_strName == text || f.m_strId == text)) return &f;
  return nullptr;
}

CItem* CStandaloneDoc::FindFavoriteByTypeName(const char* typeName, const char* text) {
  // An unknown type name yields 0 and ends the search here.
  int type = ItemTypeFromName(typeName);
  return type ? FindFavorite(type, text) : nullptr;
}

CItem* CStandaloneDoc::FindFavoriteFromEvent(BSTR type, BSTR id) {
  // An event without an id finds nothing, whatever its type. OnOpenFailed builds on this to
  // recognise a refusal that names no favourite.
  if (!type || !id) return nullptr;
  return FindFavoriteByTypeName(Text(type), Text(id));
}

// The first VPN marked for auto-start wins; without one, the first VPN in the list is taken. With
// A unmarked and B and C marked, the answer is B. Unless anyState is set, the session must be
// established.
CFavoriteItem* CStandaloneDoc::GetVPNFavorite(bool anyState) {
  if (!anyState && m_session.m_iState != SESSION_ESTABLISHED) return nullptr;
  CFavoriteItem* first = nullptr;
  for (auto& f : m_favorites) {
    if (f.m_iType != ITEM_TYPE_VPN) continue;
    if (f.m_iAutoStart) return &f;
    if (!first) first = &f;
  }
  return first;
}

bool CStandaloneDoc::HasEstablishedFavorite() {
  // A favourite's own state counts only while the session stands, so a connected state left from
  // before is ignored.
  if (m_session.m_iState != SESSION_ESTABLISHED) return false;
  for (const auto& f : m_favorites)
    if (f.m_iState == FAV_CONNECTED) return true;
  return false;
}

// ---- lists and parameters -------------------------------------------------------------

HRESULT CStandaloneDoc::OnGetFavorites(BSTR szType, LONG, UPropertyArray* pFavoritesBag) {
  static const char* kWhere = "CStandaloneDoc::OnGetFavorites";
  if (!szType || !pFavoritesBag) {
    Q9LOG_ERROR(kWhere, "Invalid arguments");
    // S_FALSE is a success code in COM, so a caller that tests with FAILED does not notice the
    // rejection.
    return S_FALSE;
  }
  CString typeName = Text(szType);
  int type = ItemTypeFromName(typeName);
  // The session is one record of the document and not a list, so its type is refused like an
  // unknown one.
  if (type == 0 || type == ITEM_TYPE_SESSION) {
    Q9LOG_ERRORF(kWhere, "Unknown favorite type (%1)", typeName);
    return S_FALSE;
  }
  CComPtr<UPropertyArray> bag;
  if (FAILED(pFavoritesBag->QueryInterface(IID_UPropertyArray, reinterpret_cast<void**>(&bag))) || !bag) {
    Q9LOG_ERROR(kWhere, "Interface not supported (UPropertyArray)");
    return S_FALSE;
  }
  // 2.
  bool hadSelection = m_pSelected != nullptr;
  // Type and name are copied before the loop adds to m_favorites, as m_pSelected may point into
  // that container. RequestFavoriteParams later finds the selection again from these copies and
  // sets the pointer anew.
  int selectedType = hadSelection ? m_pSelected->m_iType : 0;
  CString selectedName = hadSelection ? m_pSelected->m_strName : CString();
  // 3.
  LONG n = 0;
  // n stays 0 if the call fails, which leaves the loop without a pass.
  bag->get_Length(&n);
  for (LONG i = 0; i < n; ++i) {
    CComBSTR name;
    VARIANT value;
    VariantInit(&value);
    bag->get_Name(i, &name);
    // Entries whose value is not a string are skipped. The VARIANT is cleared on this path as well
    // as on the normal one, since get_Value may have filled it.
    if (FAILED(bag->get_Value(i, &value)) || value.vt != VT_BSTR) {
      VariantClear(&value);
      continue;
    }
    CFavoriteItem item;
    item.m_strName = Text(name);
    // The entry's value serves as the id and also carries options, such as the autolaunch mark
    // looked for below.
    item.m_strId = Text(value.bstrVal);
    VariantClear(&value);
    item.m_iType = type;
    item.m_strTypeName = typeName;
    item.m_iChanged = 1;
    int at = item.m_strId.Find("autolaunch=YES");
    // The mark must follow some other text: an id "x?autolaunch=YES" gives position 2 and turns
    // auto-start on, while position 0 or -1 (not found) leaves it off.
    item.m_iAutoStart = at > 0 ? 1 : 0;
    Q9LOG_DETAILF(kWhere, "Retrieved favorite (%1, %2). Autolaunch: %3", item.m_strName, item.m_strId,
                  item.m_iAutoStart);
    // Items are appended, so lists of several types gather in one container and lookups tell them
    // apart by m_iType.
    m_favorites.push_back(std::move(item));
  }
  // 4-5.
  m_session.m_iChanged = 1;
  m_iFavoritesRefreshed = 1;
  if (hadSelection && selectedType != ITEM_TYPE_SESSION) RequestFavoriteParams(selectedType, selectedName);
  // 6.
  if (m_iAttemptSnapshot != 0)
    Always(SFormat("[SESSION RECONNECT (Server: %s Attempt #%d)] - Attempting to start Network Access...",
                   m_session.m_strName.GetString(), m_iAttemptSnapshot - 1));
  // The choice is made over the whole of m_favorites and without asking for an established
  // session. The answer to the request below arrives in OnGetFavoriteParams, which opens the
  // favourite; this is how Network Access starts by itself.
  CFavoriteItem* vpn = GetVPNFavorite(true);
  if (!vpn) {
    Q9LOG_DETAIL(kWhere, "No Network Access Favorite Configured");
    return S_OK;
  }
  // Set before the call, so that RequestFavoriteParams sees a request under way and does not send
  // another.
  vpn->m_iState = FAV_PARAMS_REQUESTED;
  if (m_pObject) {
    CComBSTR id = Bstr(vpn->m_strId);
    m_pObject->GetFavoriteParams(szType, id);
  }
  return S_OK;
}

HRESULT CStandaloneDoc::OnGetFavoritesFailed(BSTR szType, BSTR szError, LONG hError) {
  int type = ItemTypeFromName(Text(szType));
  // The range check protects the table access, as an unknown type name gives 0. The bits add up
  // over calls, so the test below asks whether that list has failed so far, not just this time.
  if (type >= ITEM_TYPE_ZADEZORIR && type <= ITEM_TYPE_TERMINAL) m_dwFailedLists |= kFailedListBits[type];
  if ((m_dwFailedLists & 2) && m_session.m_iState != SESSION_CLOSING) {
    if (hError == kInetDownloadFailure)
      HandleError(12, Text(szError));
    else
      HandleError(13, DocString(IDS_DOC_FAVORITES_FAILED));
  }
  return S_OK;
}

// Makes the item the selected one and asks for its parameters if they are still needed. True means
// that the item was found, not that a request was sent.
bool CStandaloneDoc::RequestFavoriteParams(int type, const char* text) {
  CItem* item = FindFavorite(type, text);
  if (!item) return false;
  m_pSelected = item;
  item->m_iChanged = 1;
  // Only elements of m_favorites may be cast to CFavoriteItem; the address comparison keeps the
  // session record out.
  if (item != &m_session) {
    auto* fav = static_cast<CFavoriteItem*>(item);
    // A request that is running or has failed is not repeated from here, so selecting the same
    // favourite again and again causes no further traffic.
    if (!fav->m_pParameters && fav->m_iState != FAV_PARAMS_REQUESTED && fav->m_iState != FAV_PARAMS_FAILED) {
      fav->m_iState = FAV_PARAMS_REQUESTED;
      if (m_pObject) {
        CComBSTR t = Bstr(fav->m_strTypeName), id = Bstr(fav->m_strId);
        m_pObject->GetFavoriteParams(t, id);
      }
    }
  }
  m_host.UpdateStatus();
  return true;
}

HRESULT CStandaloneDoc::OnGetFavoriteParams(BSTR szType, BSTR szName, UPropertyArray* pAttributesBag,
                                            IDispatch* pParametersHandle) {
  if (!szType || !szName || !pAttributesBag || !pParametersHandle) return S_FALSE;
  CItem* item = FindFavoriteFromEvent(szType, szName);
  // The lines after the gate dereference item, so the gate has to answer false for a null item
  // too. The other event handlers depend on the same rule.
  if (!FavoriteEventGate(item)) {
    Q9LOG_ERRORF("CStandaloneDoc::OnGetFavoriteParams", "Can not find favorite (type: %1, ID: %2)", Text(szType),
                 Text(szName));
    return E_FAIL;
  }
  auto* fav = static_cast<CFavoriteItem*>(item);
  // The smart pointers are emptied first because QueryInterface writes straight through their
  // address; a pointer still held there would lose its reference count.
  fav->m_pParameters.Release();
  fav->m_pAttributes.Release();
  pParametersHandle->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&fav->m_pParameters));
  pAttributesBag->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&fav->m_pAttributes));
  CStandaloneAppCore::CloseWinlogonDialup();
  // The result is not passed on. If the open is refused, for instance because the session has
  // ended, the parameters stay stored and OpenFavoriteById can use them later.
  OpenFavorite(fav);
  return S_OK;
}

HRESULT CStandaloneDoc::OnGetFavoriteParamsFailed(BSTR szType, BSTR szName, BSTR szError, LONG hError) {
  CItem* item = FindFavoriteFromEvent(szType, szName);
  if (FavoriteEventGate(item)) SetFavoriteState(item, FAV_PARAMS_FAILED, Text(szError));
  // Tested on the event's type name, so a failed VPN request ends the connection even if the
  // favourite itself was not found. Other types only get the failed state.
  if (Text(szType) == "VPN" && m_session.m_iState != SESSION_CLOSING)
    HandleError(hError == kInetDownloadFailure ? 12 : 13, Text(szError));
  return S_OK;
}

// ---- opening and closing ---------------------------------------------------------------

bool CStandaloneDoc::OpenFavorite(CFavoriteItem* favorite) {
  static const char* kWhere = "CStandaloneDoc::OpenFavorite";
  // Opening needs an established session and parameters already fetched; a favourite without them
  // is refused here.
  if (m_session.m_iState != SESSION_ESTABLISHED || !favorite || !favorite->m_pParameters) return false;
  if (!m_pObject) {
    Q9LOG_ERROR(kWhere, "m_pObject is NULL");
    return false;
  }
  Q9LOG_DETAILF(kWhere, "Opening: %1", favorite->m_strName);
  // Set before the call because FindFavoriteBeingOpened recognises an open awaiting its answer by
  // this state. It is not taken back on failure; ReopenVPNResource does that for its own retries.
  favorite->m_iState = FAV_OPEN_SENT;
  CComBSTR type = Bstr(favorite->m_strTypeName);
  HRESULT hr = m_pObject->OpenByParam(type, favorite->m_pParameters);
  if (FAILED(hr)) {
    Q9LOG_ERRORF(kWhere, "Failed to open favorite by parameter (name: %1, error :%2)", favorite->m_strName, Hex(hr));
    return false;
  }
  return true;
}

bool CStandaloneDoc::OpenFavoriteById(int type, const char* text) {
  if (!m_pObject || m_session.m_iState != SESSION_ESTABLISHED) return false;
  CItem* item = FindFavorite(type, text);
  if (!FavoriteEventGate(item)) return false;
  auto* fav = static_cast<CFavoriteItem*>(item);
  // Asked for VPN favourites too, although those are then opened by id and do not pass the
  // parameters along.
  if (!fav->m_pParameters) return false;
  // A new open starts without the marks of the last one. ReopenDisconnectedVPN passes over a
  // favourite marked as closed by the user, and the fallback mark would make OnConnected pick the
  // fallback message.
  fav->m_dwFlags &= ~(ITEM_FLAG_FALLBACK | ITEM_FLAG_USER_CLOSED);
  fav->m_iState = FAV_OPEN_SENT;
  CComBSTR typeName = Bstr(fav->m_strTypeName);
  if (type == ITEM_TYPE_VPN) {
    CStandaloneAppCore::CloseWinlogonDialup();
    CComBSTR id = Bstr(fav->m_strId);
    return SUCCEEDED(m_pObject->OpenById(typeName, id));
  }
  // Types other than VPN are opened through the extended interface; a session object without it
  // cannot open them, and the answer is false.
  CComPtr<IZadEzorirEx2> ex2;
  if (FAILED(m_pObject.QueryInterface(&ex2)) || !ex2) return false;
  return SUCCEEDED(ex2->OpenByParam(typeName, fav->m_pParameters, nullptr, nullptr));
}

bool CStandaloneDoc::CloseFavorite(int type, const char* text) {
  if (!m_pObject || m_session.m_iState != SESSION_ESTABLISHED) return false;
  CItem* item = FindFavorite(type, text);
  if (!FavoriteEventGate(item)) return false;
  // Marked before Close is called, so that a disconnect event finds the mark and
  // ReopenDisconnectedVPN does not bring back what the user has just closed.
  item->m_dwFlags |= ITEM_FLAG_USER_CLOSED;
  item->m_iState = FAV_CLOSING;
  CComBSTR typeName = Bstr(item->m_strTypeName), name = Bstr(item->m_strName);
  return SUCCEEDED(m_pObject->Close(typeName, name));
}

// Works only for a connected favourite. The early returns leave out1 and out2 unwritten, so the
// caller has to initialise them.
bool CStandaloneDoc::GetFavoriteInfo(int type, const char* text, IUnknown** out1, ULONG* out2) {
  if (!m_pObject || m_session.m_iState != SESSION_ESTABLISHED) return false;
  CItem* item = FindFavorite(type, text);
  if (!FavoriteEventGate(item) || item->m_iState != FAV_CONNECTED) return false;
  CComPtr<IZadEzorirEx2> ex2;
  if (FAILED(m_pObject.QueryInterface(&ex2)) || !ex2) return false;
  CComBSTR typeName = Bstr(item->m_strTypeName), name = Bstr(item->m_strName);
  return SUCCEEDED(ex2->GetFavoriteInfo(typeName, name, out1, out2));
}

bool CStandaloneDoc::SetFavoriteState(CItem* favorite, int state, const char* text) {
  if (!favorite) return false;
  // This text is a signal and not a status. It only raises the fallback flag, which OnConnected
  // reads later; the state argument, the old status text and the display are left alone.
  if (text && std::strcmp(text, "OnPolicyFallback") == 0) {
    favorite->m_dwFlags |= ITEM_FLAG_FALLBACK;
    return true;
  }
  // OnStartDownload and others pass the item's own m_strStatusText to keep it, so SetStatusText
  // can receive a pointer into the string it replaces. A null text clears the status.
  favorite->SetStatusText(text ? text : "");
  favorite->m_iState = state;
  favorite->m_iChanged = 1;
  m_host.UpdateStatus();
  return true;
}

// ---- favourite events ------------------------------------------------------------------

HRESULT CStandaloneDoc::OnOpen(BSTR szType, BSTR szFavID) {
  CItem* item = FindFavoriteFromEvent(szType, szFavID);
  if (FavoriteEventGate(item)) SetFavoriteState(item, FAV_OPENED, nullptr);
  return S_OK;
}

// The end of a download counts as opened: the state moves from FAV_DOWNLOADING to FAV_OPENED and
// the status text is cleared.
HRESULT CStandaloneDoc::OnFinishDownload(BSTR szType, BSTR szFavID) { return OnOpen(szType, szFavID); }

HRESULT CStandaloneDoc::OnOpenFailed(BSTR szType, BSTR szFavID, BSTR szError, LONG hError) {
  CItem* item = FindFavoriteFromEvent(szType, szFavID);
  // The session object refuses parameters it cannot name before it knows the
  // favourite: the refusal is the open of that type still waiting for an answer.
  if (!item && szType && !SysStringLen(szFavID)) item = FindFavoriteBeingOpened(ItemTypeFromName(Text(szType)));
  if (!FavoriteEventGate(item)) return S_OK;
  CString error = Text(szError);
  SetFavoriteState(item, FAV_DISCONNECTED, error);
  // Refused parameters stay refused: reopening them would fail the same way for
  // ever, so they are reported as the favourite's configuration fault at once.
  bool refused = hError == E_INVALIDARG;
  if (!refused && ReopenLater(item)) return S_OK;
  // Reached when no retry was scheduled. Refused parameters give reason 13, which notifies the
  // user and asks for the lasting disconnect; a missing interface gives 5 and anything else 0,
  // which both ask for a plain one.
  if (item->m_iType == ITEM_TYPE_VPN && m_session.m_iState != SESSION_CLOSING)
    HandleError(refused ? 13 : hError == E_NOINTERFACE ? 5 : 0, error);
  return S_OK;
}

// Finds the favourite for a refusal that carries no id. One VPN in FAV_OPEN_SENT is the answer;
// with none or two of them the result is null and the event is dropped.
CItem* CStandaloneDoc::FindFavoriteBeingOpened(int type) {
  CItem* found = nullptr;
  for (auto& f : m_favorites) {
    if (f.m_iType != type || f.m_iState != FAV_OPEN_SENT) continue;
    if (found) return nullptr;  // two opens of the type: the refusal is nobody's for certain
    found = &f;
  }
  return found;
}

bool CStandaloneDoc::ReopenLater(CItem* item) {
  // A failure while the session stands is retried by the reconnect timer.
  return m_session.m_iState == SESSION_ESTABLISHED && ScheduleReopenVPNResource(static_cast<CFavoriteItem*>(item));
}

// The size is added to the total, so a favourite that downloads several pieces shows their sum.
HRESULT CStandaloneDoc::OnStartDownload(BSTR szType, BSTR szFavID, LONG cbTotalSize) {
  CItem* item = FindFavoriteFromEvent(szType, szFavID);
  if (!FavoriteEventGate(item)) return S_OK;
  static_cast<CFavoriteItem*>(item)->m_iDownloadTotal += cbTotalSize;
  SetFavoriteState(item, FAV_DOWNLOADING, item->m_strStatusText);
  return S_OK;
}

HRESULT CStandaloneDoc::OnDownloadProgress(BSTR szType, BSTR szFavID, LONG cbProgress) {
  CItem* item = FindFavoriteFromEvent(szType, szFavID);
  if (!FavoriteEventGate(item)) return S_OK;
  // Progress is added up as well, so an event must carry the bytes since the last one: 100 and
  // then 50 give 150.
  static_cast<CFavoriteItem*>(item)->m_iDownloadProgress += cbProgress;
  SetFavoriteState(item, FAV_DOWNLOADING, item->m_strStatusText);
  return S_OK;
}

HRESULT CStandaloneDoc::OnStateChanged(BSTR szType, BSTR szFavID, BSTR szState) {
  CString state = Text(szState);
  Q9LOG_DETAIL("CStandaloneDoc::OnStateChanged",
               SFormat("CStandaloneDoc::OnStateChanged(%s): %s", Text(szFavID).GetString(), state.GetString()));
  CItem* item = FindFavoriteFromEvent(szType, szFavID);
  if (!FavoriteEventGate(item)) return S_OK;
  // The state is passed back unchanged and only the text is new. A text of "OnPolicyFallback"
  // takes the special path in SetFavoriteState.
  SetFavoriteState(item, item->m_iState, state);
  return S_OK;
}

HRESULT CStandaloneDoc::OnWarning(BSTR szType, BSTR szFavID, BSTR szMsg) {
  CItem* item = FindFavoriteFromEvent(szType, szFavID);
  if (FavoriteEventGate(item)) SetFavoriteState(item, item->m_iState, Text(szMsg));
  return S_OK;
}

// Without a code the reason is 0, the first row of the error table: no notification and a plain
// disconnect with hang-up code 0.
HRESULT CStandaloneDoc::OnError(BSTR szType, BSTR szFavID, BSTR szError) { return OnError2(szType, szFavID, szError, 0); }

HRESULT CStandaloneDoc::OnError2(BSTR szType, BSTR szFavID, BSTR szError, LONG ulError) {
  CItem* item = FindFavoriteFromEvent(szType, szFavID);
  if (!FavoriteEventGate(item)) return S_OK;
  CString error = Text(szError);
  SetFavoriteState(item, FAV_DISCONNECTED, error);
  // A scheduled retry hides the error from HandleError, which would otherwise take the whole
  // session down. Without one, ulError is used as the row of the error table; a negative value
  // turns into a large DWORD and falls outside it.
  if (ReopenLater(item)) return S_OK;
  if (item->m_iType == ITEM_TYPE_VPN && m_session.m_iState != SESSION_CLOSING)
    HandleError(static_cast<DWORD>(ulError), error);
  return S_OK;
}

// Gives an empty string for null parameters, a missing key or a failed conversion, so callers
// cannot tell these from an empty value.
CString CStandaloneDoc::ReadBagText(IDispatch* parameters, const char* key) {
  if (!parameters) return CString();
  CComPtr<IPropertyBag> bag;
  if (FAILED(parameters->QueryInterface(IID_IPropertyBag, reinterpret_cast<void**>(&bag))) || !bag) return CString();
  VARIANT value;
  // VT_EMPTY on entry leaves the type of the answer to the bag, which is why the cases below have
  // to be told apart.
  VariantInit(&value);
  std::u16string name = Utf8ToWide(key);
  CString text;
  if (SUCCEEDED(bag->Read(name.c_str(), &value, nullptr))) {
    if (value.vt == VT_BSTR) {
      text = Text(value.bstrVal);
    } else if (value.vt != VT_EMPTY && value.vt != VT_NULL) {
      // Numbers and flags are turned into text in a second VARIANT, so that the original is still
      // cleared by its own type.
      VARIANT converted;
      VariantInit(&converted);
      if (SUCCEEDED(VariantChangeType(&converted, &value, 0, VT_BSTR))) text = Text(converted.bstrVal);
      VariantClear(&converted);
    }
  }
  VariantClear(&value);
  return text;
}

// The new state is written as the last step. The steps before it still see the old one, so the
// connect message appears on a real change to connected and not when the event repeats.
HRESULT CStandaloneDoc::OnConnected(BSTR szType, BSTR szFavID) {
  CItem* item = FindFavoriteFromEvent(szType, szFavID);
  if (!FavoriteEventGate(item)) return S_OK;
  auto* fav = static_cast<CFavoriteItem*>(item);
  // 2.
  CString message;
  bool minimize = false;
  if (IsTunnelType(fav->m_iType)) {
    if (m_iAttemptSnapshot != 0) {
      Always(SFormat("[SESSION RECONNECT (Server: %s Attempt #%d)] - ENDS (Network Access Restored)",
                     m_session.m_strName.GetString(), m_iAttemptSnapshot - 1));
      // Cleared so that the end of a session reconnect is logged once; a later connect in the same
      // session logs no further end.
      m_iAttemptSnapshot = 0;
    }
    if (fav->m_pParameters) {
      const char* key = "display_connect_fallback_msg_txt0";
      // After a policy fallback the window is not minimised and the fallback text is shown in
      // place of the usual one.
      if (!(fav->m_dwFlags & ITEM_FLAG_FALLBACK)) {
        minimize = ReadBagText(fav->m_pParameters, "minimize_after_connect0").CompareNoCase("YES") == 0;
        key = "display_connect_msg_txt0";
      }
      message = ReadBagText(fav->m_pParameters, key);
    }
  }
  // 3. A tunnel reconnect of this favourite is complete.
  if (fav->m_dwFlags & ITEM_FLAG_RECONNECTING) OnFavoriteReconnect(fav, 1, true);
  // 4.
  if (minimize) m_host.MinimizeToTray();
  // 5.
  if (m_host.GetMainWindow()) {
    // A tick count in milliseconds, not a time of day; it can only be compared with other tick
    // counts.
    m_session.m_llConnectedSince = static_cast<std::int64_t>(GetTickCount64());
    m_host.OnConnected();
  }
  // 6.
  if (fav->m_iState != FAV_CONNECTED && !message.IsEmpty()) AddNotification(0, DocString(IDS_DOC_INFORMATION), message);
  // UpdateSessionTimeLeft disarms itself after one warning, so a fresh connection has to arm it
  // again.
  m_bExpiryWarningArmed = 1;
  // 7.
  SetFavoriteState(fav, FAV_CONNECTED, fav->m_strStatusText);
  return S_OK;
}

// Acts only if the session still stands, the favourite is still disconnected and the user did not
// close it. If it can neither be opened now nor left to the reconnect timer, the session itself is
// started over.
void CStandaloneDoc::ReopenDisconnectedVPN(CFavoriteItem* fav) {
  if (m_session.m_iState != SESSION_ESTABLISHED || fav->m_iState != FAV_DISCONNECTED ||
      (fav->m_dwFlags & ITEM_FLAG_USER_CLOSED))
    return;
  CString name = fav->m_strName;
  CFavoriteItem* reopen = nullptr;
  for (auto& f : m_favorites) {
    if (f.m_iType == ITEM_TYPE_VPN && (f.m_strName == name || f.m_strId == name)) {
      reopen = &f;
      break;
    }
  }
  if (!reopen) return;
  // Without a usable network adapter the reconnect timer reopens it once one is back.
  if (m_host.GetDisplayState() != kDisplayNoNetwork)
    OpenFavorite(reopen);
  else if (!ScheduleReopenVPNResource(reopen))
    ResetSession();
}

HRESULT CStandaloneDoc::OnDisconnected(BSTR szType, BSTR szFavID) {
  static const char* kWhere = "CStandaloneDoc::OnDisconnected";
  // 1.
  m_session.ResetTimes();
  // Stopped before the favourite is looked up, so the checks end even when the event names an
  // unknown one.
  if (HWND main = m_host.GetMainWindow()) KillTimer(main, kTimerSessionChecks);
  CItem* item = FindFavoriteFromEvent(szType, szFavID);
  if (FavoriteEventGate(item)) {
    auto* fav = static_cast<CFavoriteItem*>(item);
    // 2. Closed so that the user can pass a captive portal: the portal is shown now.
    if (fav->m_iType == ITEM_TYPE_VPN && (fav->m_dwFlags & ITEM_FLAG_CAPTIVE_PORTAL)) {
      // The state was already set by CloseVPNFavorites, and the flag must stay:
      // OnCaptivePortalPassed finds the favourite to reopen by it. The early return also skips the
      // reconnect logic below.
      Always(SFormat("Resource %s disconnected, going to show captive portal page", fav->m_strName.GetString()));
      m_host.OnCaptivePortalDetected(true);
      return S_OK;
    }
    // 3.
    CString message;
    if (IsTunnelType(fav->m_iType)) message = ReadBagText(fav->m_pParameters, "display_disconnect_msg_txt0");
    // Kept because SetFavoriteState overwrites it, and the log has to tell an open that did not
    // succeed from a connection that dropped.
    int oldState = fav->m_iState;
    SetFavoriteState(fav, FAV_DISCONNECTED, message);
    // 4.
    if (fav->m_iType == ITEM_TYPE_VPN && m_session.m_iState != SESSION_CLOSING) {
      CString id = Text(szFavID);
      if (oldState == FAV_OPENED || oldState == 8)
        Always(SFormat("Failed to establish Network Access: \"%s\"", id.GetString()));
      else
        Always(SFormat("Network Access Disconnected: \"%s\"", id.GetString()));
      Q9LOG_DETAILF(kWhere, "A network error has happened (Session state: %1 Fav state: %2). Trying to reconnect VPN",
                    m_session.m_iState, fav->m_iState);
      // Reopening needs an established session, so after a logout only a new session helps.
      if (m_session.m_iState == SESSION_LOGGED_OUT) {
        ResetSession();
      } else {
        // The answer of the gateway address lookup decides; it acts only on
        // the session and the favourite as they were when it was asked.
        const int sessionState = m_session.m_iState, type = fav->m_iType;
        // The callback holds copies, not fav, since it may run after the list has changed. The
        // name stands in for an empty id because FindFavorite accepts either.
        const CString favId = fav->m_strId.IsEmpty() ? fav->m_strName : fav->m_strId;
        // The answer may come at once, inside this call, or later through the document's message
        // window; the callback has to work both ways.
        HasPrimaryIPAddressChanged([this, sessionState, type, favId](bool changed) {
          auto* again = static_cast<CFavoriteItem*>(FindFavorite(type, favId));
          if (!again || again->m_iState != FAV_DISCONNECTED || m_session.m_iState != sessionState) {
            Q9LOG_DETAIL("CStandaloneDoc::OnDisconnected",
                         "Session changed while the gateway address was checked. Exiting reconnect procedure");
            return;
          }
          if (changed)
            ResetSession();
          else
            ReopenDisconnectedVPN(again);
        });
      }
    }
  }
  // 5.
  if (m_bLeaveSecureDesktop) {
    // Cleared before the call so that a later disconnect does not leave the desktop a second time.
    m_bLeaveSecureDesktop = FALSE;
    ExitVWK();
  }
  return S_OK;
}

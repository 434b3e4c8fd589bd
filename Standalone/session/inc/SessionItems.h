// The records the session document keeps: one CSessionItem for the session,
// a CFavoriteItem per favourite the gateway granted, and NotificationInfo for
// the messages the main window shows. Only the document writes them, on the
// user-interface thread.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "com/dispatch.h"
#include "m_strings.h"

// Record types.
enum : int { ITEM_TYPE_SESSION = 3, ITEM_TYPE_ZADEZORIR = 4, ITEM_TYPE_VPN = 5, ITEM_TYPE_TERMINAL = 6 };

// Session states.
enum : int {
  SESSION_IDLE = 0,
  SESSION_WEBLOGON = 1,
  SESSION_ESTABLISHED = 2,
  SESSION_LOGGED_OUT = 3,
  SESSION_CLOSING = 5,
  SESSION_OAUTH = 8,
  SESSION_ACCESS_DENIED = 10,
  SESSION_POLICY_DENIED = 11,
  SESSION_PREPARING = 12,
};

// Favourite states.
enum : int {
  FAV_LISTED = 0,
  FAV_OPENED = 1,
  FAV_CONNECTED = 2,
  FAV_DISCONNECTED = 3,
  FAV_DOWNLOADING = 4,
  FAV_CLOSING = 5,
  FAV_PARAMS_REQUESTED = 6,
  FAV_PARAMS_FAILED = 7,
  FAV_OPEN_SENT = 9,
};

// Flags of a record.
enum : DWORD {
  ITEM_FLAG_FALLBACK = 0x02,        // favourite: the gateway's fallback policy
  ITEM_FLAG_RECONNECTING = 0x04,    // favourite: tunnel reconnect; session: reconnect scheduled
  ITEM_FLAG_USER_CLOSED = 0x08,     // favourite: closed by the user; session: the user logged off
  ITEM_FLAG_REOPEN = 0x10,          // favourite: reopen by timer; session: logon through the logon interface
  ITEM_FLAG_CHECK_FAILED = 0x20,    // session: the last session check failed
  ITEM_FLAG_USER_LOGOFF = 0x40,     // session: the user's desktop session is ending
  ITEM_FLAG_CAPTIVE_PORTAL = 0x80,  // favourite: closed for a captive portal
};

// "ZADEZORIR" 4, "VPN" 5, "TERMINAL" 6, "SESSION" 3 (letter case respected); 0 for anything else.
int ItemTypeFromName(const char* name);
// The type name of a favourite type (empty for any other type).
const char* ItemTypeName(int type);

class CItem {
 public:
  CItem() { CItem::Reset(); }
  virtual ~CItem() = default;
  CItem(const CItem&) = default;
  CItem& operator=(const CItem&) = default;

  virtual void Reset();
  virtual void SetStatusText(const char* text, DWORD value = 0);
  virtual void ClearStatusText();

  CString m_strName;
  CString m_strId;
  int m_iType = 0;
  CString m_strTypeName;
  int m_iState = 0;
  int m_iChanged = 0;
  CString m_strStatusText;
  DWORD m_dwStatusValue = 0;
  DWORD m_dwFlags = 0;
  int m_iAutoStart = 0;
  int m_iAttempt = 0;
  int m_iReconnectDelay = 0;
};

class CFavoriteItem : public CItem {
 public:
  CFavoriteItem() = default;
  void Reset() override;

  int m_iDownloadTotal = 0;
  int m_iDownloadProgress = 0;
  CComPtr<IDispatch> m_pParameters;
  CComPtr<IUnknown> m_pAttributes;
};

struct TrafficCounters {
  std::uint64_t sent = 0, received = 0, compressedSent = 0, compressedReceived = 0;
};

class CSessionItem : public CItem {
 public:
  CSessionItem() { CSessionItem::Reset(); }
  void Reset() override;
  virtual void ResetTimes();

  TrafficCounters m_session;
  TrafficCounters m_vpn;
  TrafficCounters m_dynamic;
  std::uint32_t m_shortCounters[4] = {};
  std::int64_t m_llLastResetTimeout = std::numeric_limits<std::int64_t>::max();
  std::int64_t m_llTimeoutLeft = std::numeric_limits<std::int64_t>::max();
  std::int64_t m_llInactivityTimeout = 0;
  std::int64_t m_llSessionStartTime = 0;
  std::int64_t m_llConnectedSince = 0;
  std::int64_t m_llMaxSessionTimeout = std::numeric_limits<std::int64_t>::max();
  CString m_strLogoffParams;
  int m_bLogoffStarted = 0;
  DWORD m_dwHangupCode = 0;
};

struct NotificationInfo {
  DWORD id = 0;
  DWORD type = 0;  // 0 information, 1 error
  CString title;
  CString text;
  std::int64_t displayTime = 0;
  DWORD flags = 0;

  // A record with the next number of the process-wide counter (the first is 1).
  static NotificationInfo Make(DWORD type, const char* title, const char* text, std::int64_t displayTime);
};

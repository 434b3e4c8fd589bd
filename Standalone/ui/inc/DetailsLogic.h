// What the details window shows, apart from its widgets: the session details
// page's texts (status, server, tunnel fields, idle times, the logging
// radio), the miscellaneous page's text, and the notifications page's rows,
// link markup and link schemes. All of it runs on the user-interface thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "SessionItems.h"
#include "m_strings.h"

class CStandaloneDoc;
class ULastInfoList;
struct IUnknown;

// Control and resource ids of the details window.
enum : int {
  IDD_DETAILS = 224,
  IDD_NOTIFICATIONS = 255,
  IDD_STATISTICS = 2358,
  IDD_TEXT_PAGE = 2239,
  IDR_COPY_MENU = 223,
  IDC_DETAILS_STATUS = 1126,
  IDC_DETAILS_SERVER = 1124,
  IDC_DETAILS_SESSION_ID = 65536,
  IDC_DETAILS_IPV4 = 1123,
  IDC_DETAILS_IPV6 = 1177,
  IDC_DETAILS_PROTOCOL_PORT_LABEL = 2253,
  IDC_DETAILS_PROTOCOL_PORT = 2254,
  IDC_DETAILS_PROTOCOL_VERSION = 2270,
  IDC_DETAILS_KEY_EXCHANGE = 2268,
  IDC_DETAILS_CIPHER = 2269,
  IDC_DETAILS_HASH = 2271,
  IDC_DETAILS_COMPRESSION = 2267,
  IDC_DETAILS_IDLE_TIMEOUT = 2415,
  IDC_DETAILS_IDLE = 2412,
  IDC_DETAILS_PROXY_LABEL = 1128,
  IDC_DETAILS_PROXY = 1129,
  IDC_STANDARD_LOGGING = 2252,
  IDC_EXTENDED_LOGGING = 1176,
  IDC_DIAGNOSTICS_REPORT = 2421,
  IDC_VIEW_LOGS = 1014,
  IDC_NETWORK_DIAGNOSTICS = 1016,
  IDC_PAGE_CLOSE = 1,
  IDC_PAGE_CANCEL = 2,
  IDC_TEXT_EDIT = 2229,
  IDC_TEXT_REFRESH = 2272,
  IDC_NOTIFICATION_LIST = 2342,
  IDC_NOTIFICATION_TEXT = 2343,
  IDC_NOTIFICATION_CLEAN = 2344,
  ID_COPY_COPY = 32806,
  ID_COPY_CLEAR_SELECTION = 32807,
  ID_COPY_SELECT_ALL = 32808,
};

// Timers of the pages: the session details page's refresh and the statistics page's.
constexpr unsigned kDetailsRefreshTimer = 4;
constexpr unsigned kDetailsRefreshPeriod = 2500;
constexpr unsigned kStatisticsTimer = 1;
constexpr unsigned kStatisticsPeriod = 3000;

// The strings of the details window's table.
const char* DetailsString(unsigned id);

// The "Connection" group: the status text and the session identifier shown for a session state.
struct SessionStatus {
  CString status;
  CString sessionId;
};
SessionStatus SessionStatusFor(int state, const char* identifier);
// The server's address, with " (" alias ")" when there is an alias.
CString ServerText(const char* address, const char* alias);

// The favourite's parameters by name, as the information object lists them.
using TunnelParams = std::map<std::string, std::string>;
// Reads every name and value of the object's UPropertyArray into the map (it
// is emptied first); stops at the first read that fails.
void CollectTunnelParams(IUnknown* info, TunnelParams& params);
// The first favourite's parameters through the document (empty when the
// document has none or cannot give its information).
void CollectFirstFavoriteParams(CStandaloneDoc* doc, TunnelParams& params);

// The tunnel fields the page shows.
struct TunnelFields {
  CString ipv4, ipv6, protocolPort, protocolVersion, keyExchange, cipher, hash, compression, proxy;
};
TunnelFields BuildTunnelDetails(const TunnelParams& params);

// The radio button checked for a log level: "Standard logging" up to 31.
int LoggingRadioForLevel(int level);
// The level a radio button writes.
constexpr unsigned kStandardLogLevel = 31;
constexpr unsigned kExtendedLogLevel = 63;

// "Idle:" and "Idle Session Timeout:". They are shown only while the session
// and its network-access tunnel are established: the time-out is the
// session's inactivity time-out when it is not 0; the idle time is that
// time-out less the time left the last session check reported (floored at
// 0), "N/A" with session checks off, nothing before a check reported.
struct IdleTexts {
  CString idle;
  CString timeout;
};
IdleTexts ComputeIdleTexts(CStandaloneDoc* doc, bool sessionChecksEnabled);

// The miscellaneous page's text: versions, the server list and the DNS
// suffixes of the internal network.
CString BuildMiscDetailsText(const char* buildVersion, const char* apiVersion, const ULastInfoList& servers,
                             const std::vector<CString>& dnsSuffixes);

// A link of a notification's text: its address and its range in the shown
// text, in characters (Unicode code points) from the start.
struct NotificationLink {
  CString address;
  long first = 0;
  long end = 0;
};
// The shown text of a notification: every complete
// <URL HREF="address">label</URL> becomes its label, recorded as a link;
// malformed tags lose their markup as far as it was read.
CString FormatNotificationText(const char* text, std::vector<NotificationLink>& links);
// Whether a link's address may be opened: http, https and ftp, in any case.
bool IsOpenableLink(const char* address);

// One row of the notifications list.
struct NotificationRow {
  CString time;   // the display time in local time, as the locale writes date and time
  int image = 2;  // 0 information, 1 warning, 2 none
  DWORD id = 0;
  CString title;
};
// The unread notifications in their order.
std::vector<NotificationRow> BuildNotificationRows(const std::vector<NotificationInfo>& list);
// The locale's date and time ("%c") of seconds since 1970 in local time; empty when it cannot be written.
CString FormatNotificationTime(std::int64_t seconds);

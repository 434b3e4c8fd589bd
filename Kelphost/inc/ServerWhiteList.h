// Server trust: before the host sends anything to a gateway it decides
// whether the user trusts it, from the gateway's zone (Trusted Sites), a
// per-session record an earlier launch left in the user's temporary folder,
// and finally the user's answer to the security alert.
//
// A record is the file "<prefix><key>" in the temporary folder, where the key
// is the MD5 (32 lower-case hexadecimal digits) of the server followed by the
// last eight characters of the session identifier, and the content is the key.
// It is honoured for 86,400 seconds after it was written; a modification time
// in the future counts as expired. Only a regular file of the user's own,
// opened without following a link, counts as a record.
#pragma once

#include "UTaskDialog.h"
#include "m_dlg.h"
#include "m_strings.h"

namespace q9 {
namespace security {

// The user's answer to the alert.
enum TrustChoice { kDeny = 0, kAllowForSession = 1, kAlwaysAllow = 2 };

class ServerWhiteList {
 public:
  static constexpr long long kRecordLifetimeSeconds = 86400;

  // The whole decision: zone, record, then the alert (recording or adding the
  // gateway as the user chooses). False: the user refused.
  static bool promptAddServerToWhiteList(const CStringW& server, const CStringW& sid, const CStringW& prefix);
  // Zone, then record, without asking.
  static bool isServerOnWhiteList(const CStringW& server, const CStringW& sid, const CStringW& prefix);
  static bool isInTrustedSitesZone(const CStringW& server);
  static bool isTrustedForSession(const CStringW& server, const CStringW& sid, const CStringW& prefix);
  // Writes the record; failures are logged, never thrown.
  static void setTrustedForSession(const CStringW& server, const CStringW& sid, const CStringW& prefix);
  static CStringW sessionTrustKey(const CStringW& server, const CStringW& sid);
  // The record's path in the user's temporary folder.
  static CStringW sessionRecordPath(const CStringW& server, const CStringW& sid, const CStringW& prefix);
  // "https://" + host in the user's Trusted Sites zone; false (logged) on failure.
  static bool AddToTrustedSitesList(const CStringW& server);
  // The security alert (the task dialog, or the classic one); a TrustChoice.
  static int showTrustDialog(const CStringW& server);
  // "https://" and the host, bracketed when it is an IPv6 address.
  static CStringW httpsPattern(const CStringW& server);
};

}  // namespace security

namespace ui {

// The alert as a task dialog: three command links (always allow, this
// session only, deny) and Cancel; the refusal is the default.
class TrustedSitesListDialog : public UTaskDialog {
 public:
  TrustedSitesListDialog(HINSTANCE module, const CStringW& server);
};

// The classic alert, where task dialogs are not available: three radio
// buttons (the refusal checked first), OK and Cancel.
class QNServerIsNotTrustedDlg : public UDlg {
 public:
  explicit QNServerIsNotTrustedDlg(const CStringW& server) : m_csServer(server) {}
  INT_PTR DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override;

  CStringW m_csServer;
  bool m_bAlwaysAllow = false;
};

}  // namespace ui
}  // namespace q9

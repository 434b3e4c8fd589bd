// The resources of the browser-launched host: its string table (English; the
// dialog layer falls back to it for the other languages), the fallback
// security alert, and a message box built on the dialog layer.
#pragma once

#include "dlg/dialog.h"
#include "m_strings.h"

namespace q9 {
namespace NAContainer {

enum : UINT {
  IDS_CAPTION = 100,
  IDS_PROJNAME = 103,
  IDS_SESSION_NOT_ESTABLISHED = 104,
  IDS_SESSION_CLOSED = 105,
  IDS_REQUEST_DENIED = 106,
  IDS_OTC_AFTER_UPGRADE_FAILED = 107,
  IDS_VPN_AFTER_UPGRADE_FAILED = 108,
  IDS_VPN_FAILED = 109,
  IDS_INSPECT_SITE_NOT_TRUSTED = 30216,
  IDS_RUN_SITE_NOT_TRUSTED = 30217,
  IDS_SECURITY_ALERT = 30218,
  IDS_ALWAYS_ALLOW = 30219,
  IDS_DENY = 30220,
  IDS_ALLOW_SESSION = 30221,
};

// Dialogs and their controls.
enum : int {
  IDI_HOST = 203,  // the browser window's icon, drawn by the window
  IDD_SERVER_NOT_TRUSTED = 30210,
  IDI_SECURITY_ALERT = 30204,
  IDC_ALERT_TEXT = 30207,
  IDC_RADIO_ALWAYS = 30206,
  IDC_RADIO_SESSION = 30209,
  IDC_RADIO_DENY = 30212,
  IDC_ALERT_CANCEL = 7,
  IDD_MESSAGE_BOX = 2000,
  IDC_MESSAGE_TEXT = 2001,
  IDD_CONFIRM_BOX = 2002,
  IDD_PROMPT_BOX = 2003,
  IDC_PROMPT_EDIT = 2004,
};

// The host's resource module.
HINSTANCE HostInstance();
// A string of the host in the user's language; empty when absent.
CStringW loadStringFromResources(UINT id);
// A modal box with the text, the caption and an OK button, without owner.
// IDOK, or -1 when no dialog can be shown.
INT_PTR HostMessageBox(const CStringW& text, const CStringW& caption);
// The same with OK and Cancel: IDOK or IDCANCEL (also for a box closed), -1 when none can be shown.
INT_PTR HostConfirmBox(const CStringW& text, const CStringW& caption);
// A box with the text, an edit holding the default and OK and Cancel: true
// with the edit's text on OK, false on Cancel or when none can be shown.
bool HostPromptBox(const CStringW& text, const CStringW& caption, const CStringW& defaultText, CStringW* answer);
// The text with line breaks put at blanks so that no line is longer than
// `width` characters (the dialogs' static texts and buttons do not wrap).
CString WrapText(const CString& text, int width);

}  // namespace NAContainer
}  // namespace q9

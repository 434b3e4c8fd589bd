/*
 * Builds the host's strings and dialog templates in memory and runs the message, confirm and
 * prompt boxes on them. The module is filled on first use, and string lookups and dialogs then
 * share it. Each box keeps its BoxTexts on the stack, passes the address as the dialog's start
 * parameter and waits for the dialog to end, so the procedures may use that pointer only while the
 * dialog runs. Confirm and prompt share one procedure, which tells them apart by whether the edit
 * control exists.
 */
#include "HostResources.h"

#include <string>

#include "m_wide.h"

namespace q9 {
namespace NAContainer {

namespace {

// Every text is entered under US English. Where a text holds %s, a rewording has to keep the
// number and order of the placeholders for the code that formats it.
void Fill(q9dlg::ResourceModule* m) {
    const LANGID en = LANG_ENGLISH_US;
    m->AddString(en, IDS_CAPTION, "%s - %s - %s");
    m->AddString(en, IDS_PROJNAME, "Q9 VPN");
    m->AddString(en, IDS_SESSION_NOT_ESTABLISHED, "Your session could not be established");
    m->AddString(en, IDS_SESSION_CLOSED,
                 "Your session could not be established.\nThe session reference number:  %s\n\nApplication will be "
                 "closed");
    m->AddString(en, IDS_REQUEST_DENIED,
                 "Your request is denied either because of an error encountered, or the previous request is still in "
                 "progress. Please relaunch from the browser");
    m->AddString(en, IDS_OTC_AFTER_UPGRADE_FAILED,
                 "Failed to get one-time passcode after the upgrade. Please relaunch from the browser");
    m->AddString(en, IDS_VPN_AFTER_UPGRADE_FAILED, "Failed to establish VPN connection after the upgrade");
    m->AddString(en, IDS_VPN_FAILED, "Failed to establish VPN connection");
    m->AddString(en, IDS_INSPECT_SITE_NOT_TRUSTED,
                 "The site '%s' is attempting to inspect your system configuration.\n\nThis site is not on your "
                 "Trusted Sites list.");
    m->AddString(en, IDS_RUN_SITE_NOT_TRUSTED,
                 "The site '%s' is attempting to run Network Access/Application Tunnels on your system.\n\nThis site "
                 "is not on your Trusted Sites list.");
    m->AddString(en, IDS_SECURITY_ALERT, "Security Alert");
    m->AddString(en, IDS_ALWAYS_ALLOW,
                 "Add this site to your Trusted Sites list, and always allow running Network Access/Application "
                 "Tunnels from this site.");
    m->AddString(en, IDS_DENY,
                 "Do not allow this site to run Network Access/Applications tunnels on your system, and do not "
                 "connect to this site.");
    m->AddString(en, IDS_ALLOW_SESSION,
                 "Allow this site to run Network Access/Application tunnels on your system for this session only.");

    // The fallback alert; its texts are put in when it starts.
    DlgTemplate alert;
    alert.title = "Security Alert";
    alert.cx = 300;
    alert.cy = 166;
    // WS_GROUP on the first radio button opens the group that the next two join by their order in
    // the list, so moving these items changes the group.
    alert.items = {
        {ControlKind::Icon, IDI_SECURITY_ALERT, "warning", 7, 7, 21, 20},
        {ControlKind::Static, IDC_ALERT_TEXT, "", 35, 7, 258, 52, SS_NOPREFIX},
        {ControlKind::RadioButton, IDC_RADIO_ALWAYS, "", 35, 62, 258, 28, WS_GROUP | WS_TABSTOP},
        {ControlKind::RadioButton, IDC_RADIO_SESSION, "", 35, 92, 258, 28},
        {ControlKind::RadioButton, IDC_RADIO_DENY, "", 35, 122, 258, 28},
        {ControlKind::Button, IDOK, "&OK", 168, 148, 60, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
        {ControlKind::Button, IDC_ALERT_CANCEL, "&Cancel", 233, 148, 60, 14, WS_TABSTOP},
    };
    m->AddDialog(en, IDD_SERVER_NOT_TRUSTED, alert);

    DlgTemplate box;
    box.cx = 260;
    box.cy = 88;
    // The positions keep a margin of 7 on the right: the text ends at 35 + 218 = 253 and the
    // button at 193 + 60 = 253, in a box 260 wide. The caption is set when the dialog starts.
    box.items = {
        {ControlKind::Icon, -1, "error", 7, 7, 21, 20},
        {ControlKind::Static, IDC_MESSAGE_TEXT, "", 35, 7, 218, 56, SS_NOPREFIX},
        {ControlKind::Button, IDOK, "OK", 193, 68, 60, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
    };
    m->AddDialog(en, IDD_MESSAGE_BOX, box);

    DlgTemplate confirm;
    confirm.cx = 260;
    confirm.cy = 88;
    // OK moves left to make room for Cancel: it ends at 128 + 60 = 188, 5 units before Cancel at
    // 193.
    confirm.items = {
        {ControlKind::Icon, -1, "question", 7, 7, 21, 20},
        {ControlKind::Static, IDC_MESSAGE_TEXT, "", 35, 7, 218, 56, SS_NOPREFIX},
        {ControlKind::Button, IDOK, "OK", 128, 68, 60, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
        {ControlKind::Button, IDCANCEL, "Cancel", 193, 68, 60, 14, WS_TABSTOP},
    };
    m->AddDialog(en, IDD_CONFIRM_BOX, confirm);

    DlgTemplate prompt;
    prompt.cx = 260;
    prompt.cy = 104;
    // Of the boxes that ChoiceBoxProc serves, only this one has IDC_PROMPT_EDIT, and the procedure
    // relies on that.
    prompt.items = {
        {ControlKind::Static, IDC_MESSAGE_TEXT, "", 7, 7, 246, 48, SS_NOPREFIX},
        {ControlKind::Edit, IDC_PROMPT_EDIT, "", 7, 60, 246, 14, WS_TABSTOP | ES_AUTOHSCROLL},
        {ControlKind::Button, IDOK, "OK", 128, 84, 60, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
        {ControlKind::Button, IDCANCEL, "Cancel", 193, 84, 60, 14, WS_TABSTOP},
    };
    m->AddDialog(en, IDD_PROMPT_BOX, prompt);
}

q9dlg::ResourceModule& Module() {
  static q9dlg::ResourceModule module("q9vpn");
  // As the initializer of a static, Fill runs once even when several threads arrive together. Fill
  // must not call Module() itself, since that would enter the same initialization again.
  static const bool filled = (Fill(&module), true);
  (void)filled;
  return module;
}

struct BoxTexts {
  CString text;
  CString caption;
  CString edit;  // the prompt's text: the default going in, the answer coming out
};

INT_PTR MessageBoxProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* texts = reinterpret_cast<BoxTexts*>(lParam);
    SetWindowTextA(hwnd, texts->caption.GetString());
    SetDlgItemTextA(hwnd, IDC_MESSAGE_TEXT, WrapText(texts->text, 52).GetString());
    SetForegroundWindow(hwnd);
    return TRUE;
  }
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    // The box offers no choice, so a cancel, such as Escape sends, ends it with IDOK as well.
    EndDialog(hwnd, IDOK);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

HINSTANCE HostInstance() { return Module().handle(); }

// An unknown id gives an empty string, not an error.
CStringW loadStringFromResources(UINT id) {
  const std::string* text = Module().FindString(id, GetUserDefaultUILanguage());
  return text ? FromUtf8String(*text) : CStringW();
}

// The confirm and prompt boxes: OK or Cancel, the prompt's edit read on OK.
INT_PTR ChoiceBoxProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* texts = reinterpret_cast<BoxTexts*>(lParam);
    // The pointer arrives only with WM_INITDIALOG, so it is kept in the window for the later
    // WM_COMMAND.
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, lParam);
    SetWindowTextA(hwnd, texts->caption.GetString());
    SetDlgItemTextA(hwnd, IDC_MESSAGE_TEXT, WrapText(texts->text, 52).GetString());
    SetDlgItemTextA(hwnd, IDC_PROMPT_EDIT, texts->edit.GetString());
    SetForegroundWindow(hwnd);
    return TRUE;
  }
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    auto* texts = reinterpret_cast<BoxTexts*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    // Cancel leaves the caller's text alone, and the confirm box has no edit to read.
    if (texts && LOWORD(wParam) == IDOK && GetDlgItem(hwnd, IDC_PROMPT_EDIT)) {
      char edit[4096] = {};
      // An answer longer than 4095 bytes is cut to fit the buffer with its NUL.
      GetDlgItemTextA(hwnd, IDC_PROMPT_EDIT, edit, sizeof edit);
      texts->edit = edit;
    }
    EndDialog(hwnd, LOWORD(wParam));
    return TRUE;
  }
  return FALSE;
}

INT_PTR HostMessageBox(const CStringW& text, const CStringW& caption) {
  BoxTexts texts{Narrow(text), Narrow(caption), CString()};
  return DialogBoxParamA(HostInstance(), MAKEINTRESOURCEA(IDD_MESSAGE_BOX), nullptr, MessageBoxProc,
                         reinterpret_cast<LPARAM>(&texts));
}

// Returns IDOK or IDCANCEL from the buttons, but a dialog that could not open gives another value,
// so callers should test for IDOK.
INT_PTR HostConfirmBox(const CStringW& text, const CStringW& caption) {
  BoxTexts texts{Narrow(text), Narrow(caption), CString()};
  return DialogBoxParamA(HostInstance(), MAKEINTRESOURCEA(IDD_CONFIRM_BOX), nullptr, ChoiceBoxProc,
                         reinterpret_cast<LPARAM>(&texts));
}

// On a cancel or a failed dialog the answer stays untouched. An empty text confirmed with OK still
// returns true, and a null answer is allowed.
bool HostPromptBox(const CStringW& text, const CStringW& caption, const CStringW& defaultText, CStringW* answer) {
  BoxTexts texts{Narrow(text), Narrow(caption), Narrow(defaultText)};
  if (DialogBoxParamA(HostInstance(), MAKEINTRESOURCEA(IDD_PROMPT_BOX), nullptr, ChoiceBoxProc,
                      reinterpret_cast<LPARAM>(&texts)) != IDOK)
    return false;
  if (answer) *answer = Widen(texts.edit);
  return true;
}

// Wraps by turning blanks into line breaks, so the length stays the same and a word longer than
// the width stays whole. With width 5, "aaa bbb ccc" passes the limit at "aaa bb", breaks at the
// blank before it, and ends as three lines.
CString WrapText(const CString& text, int width) {
  std::string in = text.GetString(), out;
  std::size_t lineStart = 0, lastBlank = std::string::npos;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    out += c;
    if (c == '\n') {
      lineStart = out.size();
      lastBlank = std::string::npos;
      continue;
    }
    // Noted before the count, so a line that exactly fills the width breaks at the blank right
    // after it.
    if (c == ' ') lastBlank = out.size() - 1;
    // Counted in bytes of UTF-8 continuation-free characters.
    std::size_t chars = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped, so a two-byte letter
    // counts as one.
    for (std::size_t k = lineStart; k < out.size(); ++k)
      if ((static_cast<unsigned char>(out[k]) & 0xC0) != 0x80) ++chars;
    if (static_cast<int>(chars) > width && lastBlank != std::string::npos) {
      out[lastBlank] = '\n';
      lineStart = lastBlank + 1;
      // A blank already used lies before the new line and must not serve again.
      lastBlank = std::string::npos;
    }
  }
  return CString(out);
}

}  // namespace NAContainer
}  // namespace q9

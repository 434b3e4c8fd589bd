// The proxy dialog on the dialog manager: the template, the controls seen
// through IProxyDlgControls, and the message box it shows.
#include <mutex>
#include <vector>

#include "proxy_settings.h"

namespace {

constexpr const char* kDefaultCaption = "Error";

// The dialog's controls through the dialog manager.
class WindowControls : public IProxyDlgControls {
 public:
  // Only borrows the window and the dialog. DialogProc makes a new object for each message, so
  // nothing may be stored here between messages.
  WindowControls(HWND hwnd, UDlg& dlg) : hwnd_(hwnd), dlg_(dlg) {}
  CString GetItemText(int id, int maxChars) override {
    // One byte more than maxChars for the terminator. The buffer starts zeroed, so a control that
    // yields nothing gives an empty text.
    std::vector<char> buffer(static_cast<std::size_t>(maxChars) + 1, 0);
    GetDlgItemTextA(hwnd_, id, buffer.data(), maxChars + 1);
    return CString(buffer.data());
  }
  void SetItemText(int id, const char* text) override { SetDlgItemTextA(hwnd_, id, text); }
  void CheckRadioButton(int first, int last, int checked) override {
    // Ids in the range that have no control in this dialog are skipped.
    for (int id = first; id <= last; ++id)
      if (GetDlgItem(hwnd_, id)) CheckDlgButton(hwnd_, id, id == checked ? BST_CHECKED : BST_UNCHECKED);
  }
  void EnableItem(int id, bool enable) override { EnableWindow(GetDlgItem(hwnd_, id), enable ? TRUE : FALSE); }
  void ShowMessage(const char* text, const char* caption) override;
  // A modal dialog has to be ended through the dialog manager, which makes the call that opened it
  // return result. A modeless one has no such waiting call, so its window is destroyed and result
  // is dropped. The leading :: picks the Win32 function instead of this method.
  void EndDialog(int result) override {
    if (dlg_.m_bModal)
      ::EndDialog(hwnd_, result);
    else if (dlg_.m_hWnd)
      DestroyWindow(dlg_.m_hWnd);
  }

 private:
  HWND hwnd_;
  UDlg& dlg_;
};

// Runs the message box. At start lParam points to two strings, the text and then the caption. They
// are read only during WM_INITDIALOG, so the array need not outlive the box.
INT_PTR MessageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* texts = reinterpret_cast<const char* const*>(lParam);
    SetDlgItemTextA(hwnd, IDC_PROXY_MESSAGE_TEXT, texts[0]);
    SetWindowTextA(hwnd, texts[1]);
    return TRUE;
  }
  // IDCANCEL, which the dialog manager also sends for the Escape key, closes the box just as OK
  // does.
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    ::EndDialog(hwnd, IDOK);
    return TRUE;
  }
  return FALSE;
}

void WindowControls::ShowMessage(const char* text, const char* caption) {
  // A message box without owner, with an OK button.
  const char* texts[2] = {text, caption ? caption : kDefaultCaption};
  // Returns only after the box is closed, which keeps the local texts array valid while
  // MessageProc uses it.
  DialogBoxParamA(LibraryInstance(), MAKEINTRESOURCEA(IDD_PROXY_MESSAGE), nullptr, MessageProc,
                  reinterpret_cast<LPARAM>(texts));
}

}  // namespace

void RegisterProxyDialogResources() {
  static std::once_flag once;
  // Every UProxyDlg constructor comes through here, but the templates are added once per process,
  // even when dialogs are created on several threads.
  std::call_once(once, [] {
    // Each row gives kind, id, text, x, y, width, height and style. Cancel starts at 200 and is 50
    // wide, so it ends at 250 inside the 260 of the dialog. Controls with id -1 are labels the
    // code never addresses.
    DlgTemplate settings{"Proxy settings", 260, 150, "MS Shell Dlg", 8,
                         {{ControlKind::RadioButton, IDC_PROXY_NONE, "No proxy", 10, 10, 240, 10, WS_GROUP},
                          {ControlKind::RadioButton, IDC_PROXY_SYSTEM, "Use the system proxy settings", 10, 24, 240, 10, 0},
                          {ControlKind::RadioButton, IDC_PROXY_MANUAL, "Use this proxy server:", 10, 38, 240, 10, 0},
                          {ControlKind::Static, -1, "Address:", 22, 54, 40, 8, 0},
                          {ControlKind::Edit, IDC_PROXY_HOST, "", 64, 52, 110, 14, WS_TABSTOP | ES_AUTOHSCROLL},
                          {ControlKind::Static, -1, "Port:", 180, 54, 20, 8, 0},
                          {ControlKind::Edit, IDC_PROXY_PORT, "", 202, 52, 48, 14, WS_TABSTOP},
                          {ControlKind::RadioButton, IDC_PROXY_PACURL_RADIO, "Use the automatic configuration script:",
                           10, 74, 240, 10, 0},
                          {ControlKind::Edit, IDC_PROXY_PACURL, "", 22, 88, 228, 14, WS_TABSTOP | ES_AUTOHSCROLL},
                          {ControlKind::Button, IDC_PROXY_APPLY, "Apply", 90, 128, 50, 14, WS_TABSTOP},
                          {ControlKind::Button, IDC_PROXY_OK, "OK", 145, 128, 50, 14, WS_TABSTOP | BS_DEFPUSHBUTTON},
                          {ControlKind::Button, IDC_PROXY_CANCEL, "Cancel", 200, 128, 50, 14, WS_TABSTOP}}};
    // The empty text and the default caption are replaced when the box opens. SS_NOPREFIX shows an
    // ampersand in a message as it is instead of underlining the next letter.
    DlgTemplate message{kDefaultCaption, 200, 60, "MS Shell Dlg", 8,
                        {{ControlKind::Icon, -1, "error", 10, 10, 20, 20, 0},
                         {ControlKind::Static, IDC_PROXY_MESSAGE_TEXT, "", 40, 12, 150, 20, SS_NOPREFIX},
                         {ControlKind::Button, IDOK, "OK", 75, 40, 50, 14, WS_TABSTOP | BS_DEFPUSHBUTTON}}};
    LibraryResources().AddDialog(LANG_ENGLISH_US, IDD_PROXY_SETTINGS, settings);
    LibraryResources().AddDialog(LANG_ENGLISH_US, IDD_PROXY_MESSAGE, message);
  });
}

UProxyDlg::UProxyDlg() { RegisterProxyDialogResources(); }

INT_PTR UProxyDlg::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  WindowControls controls(hwnd, *this);
  switch (message) {
    case WM_INITDIALOG:
      // The dialog manager shows a dialog without a show-window message: the
      // controls are filled here as they are when one arrives.
      OnShowWindow(controls);
      // The base class still gets the message, after the controls have been filled.
      return UDlg::DialogProc(hwnd, message, wParam, lParam);
    case WM_SHOWWINDOW:
      OnShowWindow(controls);
      return TRUE;
    case WM_COMMAND:
      // The low word is the control id, the high word its notification code. Commands that
      // OnCommand does not claim, such as Cancel, go on to the base class.
      if (OnCommand(controls, LOWORD(wParam), HIWORD(wParam))) return TRUE;
      break;
    default:
      break;
  }
  return UDlg::DialogProc(hwnd, message, wParam, lParam);
}

UProxyDlgEx::~UProxyDlgEx() {
  // The window may already be gone while the handle is still stored, so IsWindow is asked before
  // it is destroyed.
  if (m_hWndEx && IsWindow(m_hWndEx)) DestroyWindow(m_hWndEx);
}

// UTaskDialog: a small task dialog on the dialog layer: a title, a main icon,
// a main instruction, custom buttons (shown as command links when asked),
// radio buttons, a verification check box and the common Cancel button, with
// a virtual hook for each thing the user does. Derived dialogs override the
// hooks they need; the defaults do nothing, except that a button click closes
// the dialog.
//
// Task dialogs can be switched off with the DWORD "UseTaskDialogs" = 0 under
// the user's (then the machine's) SOFTWARE\Halbrook\RemoteAccess; Show then
// answers -1 without showing anything, and callers use their classic dialog.
#pragma once

#include <string>
#include <vector>

#include "dlg/dialog.h"
#include "m_strings.h"

class UTaskDialog {
 public:
  // Flags of the configuration.
  static constexpr DWORD TDF_USE_COMMAND_LINKS = 0x0010;
  static constexpr DWORD TDF_CALLBACK_TIMER = 0x0800;
  static constexpr DWORD TDF_POSITION_RELATIVE_TO_WINDOW = 0x1000;
  // Common buttons.
  static constexpr DWORD TDCBF_OK_BUTTON = 0x0001;
  static constexpr DWORD TDCBF_CANCEL_BUTTON = 0x0008;
  // Main icons.
  enum class Icon { None, Warning, Error, Information, Shield };
  // The template number a running task dialog has (for those who drive dialogs).
  static constexpr int kTemplateId = 32000;
  // Control identifiers of the dialog's own elements.
  static constexpr int kInstructionId = 32001;
  static constexpr int kVerificationId = 32002;
  static constexpr int kIconId = 32003;
  static constexpr UINT_PTR kTimerId = 32004;

  // The module whose string table holds the texts named by number.
  explicit UTaskDialog(HINSTANCE module);
  virtual ~UTaskDialog();
  UTaskDialog(const UTaskDialog&) = delete;
  UTaskDialog& operator=(const UTaskDialog&) = delete;

  virtual void OnDialogConstructed() {}
  virtual void OnHyperlinkClicked(const CStringW& link) {}
  virtual void OnButtonClicked(int buttonId, bool& allowClose) { allowClose = true; }
  virtual void OnRadioButtonClicked(int radioId) {}
  virtual void OnVerificationClicked(bool checked) {}
  virtual void OnHelp() {}
  virtual void OnExpandoButtonClicked(bool expanded) {}
  virtual void OnTimer(DWORD elapsedMs, bool& resetTimer) {}
  virtual void OnNavigated() {}

  // Shows the dialog modally: S_OK with the results below; -1 when task
  // dialogs are not available; a failure HRESULT when it could not run.
  HRESULT Show(HWND parent);

  // A custom button with the module's string of that number as its text; its index.
  int AddButton(UINT textId, int buttonId);
  int AddButton(const CStringW& text, int buttonId);
  int AddRadioButton(UINT textId, int radioId);
  // Setters work before and while the dialog is shown.
  void SetWindowTitle(const CStringW& title);
  void SetMainInstruction(const CStringW& text);
  void SetMainIcon(Icon icon);
  void SetVerificationText(const CStringW& text);
  void SetDefaultButton(int buttonId) { m_nDefaultButton = buttonId; }
  void SetDefaultRadioButton(int radioId) { m_nDefaultRadio = radioId; }
  void SetCommonButtons(DWORD buttons) { m_dwCommonButtons = buttons; }
  void SetFlags(DWORD flags) { m_dwFlags = flags; }
  DWORD Flags() const { return m_dwFlags; }
  bool Available() const { return m_bAvailable; }

  // The dialog while it is shown, else null.
  HWND m_hWnd = nullptr;
  // The results of the last run.
  int m_nButtonResult = 0;
  int m_nRadioResult = 0;
  BOOL m_bVerificationChecked = FALSE;

 protected:
  HINSTANCE m_hModule;

 private:
  struct Item {
    int id;
    std::string text;
  };
  DlgTemplate BuildTemplate() const;
  static INT_PTR StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  bool IsButton(int id) const;
  bool IsRadio(int id) const;

  bool m_bAvailable = false;
  DWORD m_dwFlags = TDF_POSITION_RELATIVE_TO_WINDOW;
  DWORD m_dwCommonButtons = 0;
  CString m_csTitle;
  CString m_csInstruction;
  CString m_csVerification;
  Icon m_eIcon = Icon::None;
  int m_nDefaultButton = 0;
  int m_nDefaultRadio = 0;
  std::vector<Item> m_buttons;
  std::vector<Item> m_radios;
  q9dlg::ResourceModule m_dialogs{"taskdialog"};
  DWORD m_dwTimerStart = 0;
};

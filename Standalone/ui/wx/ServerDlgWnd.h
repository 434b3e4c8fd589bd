// The server picker on wxWidgets: a modal dialog with the server box, the
// remove button, the progress bar, the answer's label and "Next"/"Cancel".
// It is the window side of CServerDlg; while a contact runs it keeps its own
// input going (a message-layer timer runs the window system's events, so that
// Cancel reaches the picker while the download waits).
#pragma once

#include <wx/dialog.h>

#include <functional>
#include <map>
#include <memory>

#include "ServerDlg.h"

class wxComboBox;
class CACEditWnd;
class wxGauge;

class CServerDlgWnd : public wxDialog, public IServerDlgView {
 public:
  // readOnly: the profile locks always-connected mode. yesNo: the
  // application's question dialog (null: a wx message box).
  CServerDlgWnd(wxWindow* parent, IServerDlgHost& host, bool readOnly, const wxString& title,
                std::function<bool(const char*)> yesNo = nullptr);
  ~CServerDlgWnd() override;

  CServerDlg& Logic() { return *m_logic; }
  // Runs the picker modally: IDOK_RESULT or IDCANCEL_RESULT.
  int RunModal();
  // Whether RunModal's loop runs; ends it with IDCANCEL_RESULT, nothing
  // accepted or restored (the program is ending).
  bool InModalLoop() const { return m_bInModal; }
  void EndForExit();
  wxWindow* Control(int id) const;
  CACEditWnd* AutoComplete() const { return m_autoComplete.get(); }

  // IServerDlgView
  void SetControlText(int id, const char* text) override;
  void ShowControl(int id, bool show) override;
  void EnableControl(int id, bool enable) override;
  void SetReadOnly(bool readOnly) override;
  void SetItems(const std::vector<CString>& items) override;
  std::vector<CString> GetItems() override;
  void DeleteItem(int index) override;
  int GetSelection() override;
  void SetSelection(int index) override;
  CString GetServerText() override;
  void SetServerText(const char* text) override;
  void SetProgress(int position) override;
  bool IsVisible() override { return IsShown(); }
  bool AskYesNo(const char* text) override;
  void AnimateClose() override {}
  void EndDialog(int result) override;
  void PumpInput() override;

 private:
  static LRESULT PumpProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  std::unique_ptr<CServerDlg> m_logic;
  std::function<bool(const char*)> m_yesNo;
  std::map<int, wxWindow*> m_controls;
  wxComboBox* m_box = nullptr;
  std::unique_ptr<CACEditWnd> m_autoComplete;
  wxGauge* m_progress = nullptr;
  HWND m_hPump = nullptr;
  int m_result = IDCANCEL_RESULT;
  bool m_bPumping = false;
  bool m_bInModal = false;
};

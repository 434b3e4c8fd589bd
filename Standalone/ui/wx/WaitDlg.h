// The wait box of a closing session: a modal dialog with a moving progress
// bar under "Processing... Please wait" that ends by itself (IDOK) once the
// watched value is no longer the one it waits on, looked at every 50 ms.
#pragma once

#include <wx/dialog.h>
#include <wx/timer.h>

#include <chrono>

class wxGauge;

enum : int { IDD_WAIT_DLG = 134, IDC_WAIT_PROGRESS = 1024 };

class CWaitDlg : public wxDialog {
 public:
  // value: the caller's 32-bit value (null: the box ends at its first look);
  // waitFor: the value it keeps waiting on (5, a closing session).
  CWaitDlg(const volatile int* value, wxWindow* parent, int waitFor = 5);
  ~CWaitDlg() override;
  // One look: the box ends when the value moved, else the bar steps. True when it ended.
  bool Tick();
  int Steps() const { return m_steps; }

 private:
  const volatile int* m_value;
  int m_waitFor;
  wxGauge* m_progress = nullptr;
  wxTimer m_timer;
  int m_steps = 0;
};

// Shows the box modally over the parent while *value is waitFor. A value that
// never moves ends it after the limit (wxID_CANCEL); otherwise wxID_OK.
int RunWaitBox(const volatile int* value, wxWindow* parent, std::chrono::milliseconds limit, int waitFor = 5);

// UDlg: the small base of the library's own dialogs. It runs a dialog
// template of a resource module modally or modeless, routes every message of
// the dialog to its virtual DialogProc, gives OK and Cancel their default
// meaning and can fade a modeless dialog in. Subclasses override DialogProc
// and pass what they do not handle to UDlg::DialogProc.
#pragma once

#include "dlg/dialog.h"
#include "m_object.h"
#include "m_strings.h"

class UDlg : public UObject {
 public:
  UDlg() = default;
  // Hides and destroys a modeless window that still exists, after cutting it
  // off from this object.
  ~UDlg() override;
  UDlg(const UDlg&) = delete;
  UDlg& operator=(const UDlg&) = delete;

  // The value given to EndDialog (1 OK, 0 Cancel by default), -1 when the
  // dialog cannot be made, and -1 at once when this object is in its modal loop.
  virtual INT_PTR DoModal(HINSTANCE instance, LPCSTR templateName, HWND owner);
  // True when the modeless dialog was made (not shown yet).
  virtual BOOL Create(HINSTANCE instance, LPCSTR templateName, HWND owner);
  virtual HWND GetHwnd();
  virtual void SetResult(int value);
  // Shows the modeless dialog fading in: 0 after the fade, -1 without a window.
  virtual int ShowFadeIn(void* unused);
  virtual INT_PTR DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  // The procedure of every UDlg: binds the object to its window at
  // WM_INITDIALOG through the window's user-data slot.
  static INT_PTR StaticDialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  HWND m_hWnd = nullptr;
  int m_iResult = 0;
  BOOL m_bInModalLoop = FALSE;
  LPCSTR m_lpTemplateName = nullptr;
  BOOL m_bModal = FALSE;
};

// Dispatches the pending messages of the calling thread (and of its user
// interface); returns 0 when none is left.
int PumpMessages();

// The resources of this library: its dialog templates and string tables, to
// which each part adds its own when it starts.
q9dlg::ResourceModule& LibraryResources();
inline HINSTANCE LibraryInstance() { return LibraryResources().handle(); }

// A text of the library's string table in the user's language (at most 1023
// characters); empty when the string does not exist.
CString LoadResourceString(UINT id);

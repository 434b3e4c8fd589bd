/*
 * Ties a dialog object to a Win32 dialog box, run modally by DoModal or modeless by Create. Both
 * pass the object as the init parameter, which StaticDialogProc stores in the window's user data
 * at WM_INITDIALOG, so that later messages reach DialogProc. m_bModal, set before the window
 * exists, decides how OK and Cancel close it.
 */
#include "m_dlg.h"

#include "dlg/backend.h"
#include "win/types.h"

UDlg::~UDlg() {
  if (m_hWnd && IsWindow(m_hWnd)) {
    HWND h = m_hWnd;
    ShowWindow(h, SW_HIDE);
    // No message may reach an object that is being destroyed.
    SetWindowLongPtrA(h, GWLP_USERDATA, 0);
    DestroyWindow(h);
  }
  // With the user data cleared, WM_DESTROY no longer reaches DialogProc, so the handle is reset
  // here.
  m_hWnd = nullptr;
}

INT_PTR UDlg::DoModal(HINSTANCE instance, LPCSTR templateName, HWND owner) {
  if (m_bInModalLoop) return -1;
  m_bInModalLoop = TRUE;
  m_bModal = TRUE;
  // Windows hides owned windows along with a minimized owner, so another owner is picked to keep
  // the dialog visible.
  if (owner && IsIconic(owner)) owner = GetForegroundWindow();
  INT_PTR r = DialogBoxParamA(instance, templateName, owner, StaticDialogProc, reinterpret_cast<LPARAM>(this));
  m_bInModalLoop = FALSE;
  return r;
}

BOOL UDlg::Create(HINSTANCE instance, LPCSTR templateName, HWND owner) {
  m_bModal = FALSE;
  m_lpTemplateName = templateName;
  m_hWnd = CreateDialogParamA(instance, templateName, owner, StaticDialogProc, reinterpret_cast<LPARAM>(this));
  return m_hWnd != nullptr;
}

HWND UDlg::GetHwnd() { return m_hWnd; }

void UDlg::SetResult(int value) { m_iResult = value; }

int UDlg::ShowFadeIn(void*) {
  if (!m_hWnd) return -1;
  HWND h = m_hWnd;
  SetWindowLongPtrA(h, GWL_EXSTYLE, GetWindowLongPtrA(h, GWL_EXSTYLE) | WS_EX_LAYERED);
  SetLayeredWindowAttributes(h, 0, 1, LWA_ALPHA);
  ShowWindow(h, SW_SHOW);
  // Pumping may destroy the window, and DialogProc then clears m_hWnd, so it is tested at each
  // step. Alpha runs 0, 6, ... 252; removing the layered style afterwards makes up the rest.
  for (int alpha = 0; alpha < 255 && m_hWnd; alpha += 6) {
    SetLayeredWindowAttributes(h, 0, static_cast<BYTE>(alpha), LWA_ALPHA);
    PumpMessages();
    Sleep(1);
  }
  // Fully opaque from here on.
  if (m_hWnd) SetWindowLongPtrA(h, GWL_EXSTYLE, GetWindowLongPtrA(h, GWL_EXSTYLE) & ~static_cast<LONG_PTR>(WS_EX_LAYERED));
  return 0;
}

INT_PTR UDlg::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_DESTROY:
      m_hWnd = nullptr;
      return FALSE;
    case WM_INITDIALOG:
      return TRUE;
    case WM_COMMAND: {
      int id = LOWORD(wParam);
      if (id != IDOK && id != IDCANCEL) return FALSE;
      int result = id == IDOK ? 1 : 0;
      // EndDialog ends the modal loop and makes result the return value of DoModal; a modeless
      // window has no such loop and is destroyed directly.
      if (m_bModal) EndDialog(hwnd, result);
      else if (m_hWnd) DestroyWindow(m_hWnd);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

INT_PTR UDlg::StaticDialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
    auto* dlg = reinterpret_cast<UDlg*>(lParam);
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(dlg));
    return dlg ? dlg->DialogProc(hwnd, message, wParam, lParam) : FALSE;
  }
  // Messages sent before WM_INITDIALOG, such as WM_SETFONT, find no object here and get the
  // default handling.
  auto* dlg = reinterpret_cast<UDlg*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  return dlg ? dlg->DialogProc(hwnd, message, wParam, lParam) : FALSE;
}

int PumpMessages() {
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (m.message == WM_QUIT) {
      // Left for the thread's own loop, which would otherwise never end.
      PostQuitMessage(static_cast<int>(m.wParam));
      break;
    }
    TranslateMessage(&m);
    DispatchMessage(&m);
  }
  if (auto backend = q9dlg::GetBackend()) backend->Pump();
  return 0;
}

q9dlg::ResourceModule& LibraryResources() {
  static q9dlg::ResourceModule module("Q9qnAPI");
  return module;
}

CString LoadResourceString(UINT id) {
  char buffer[1024] = {};
  // Text beyond 1023 characters is cut; a missing id yields an empty string.
  LoadStringA(LibraryInstance(), id, buffer, sizeof(buffer));
  return CString(buffer);
}

#include "main_frame.h"

#include <wx/app.h>

#include "client_resources.h"
#include "m_log.h"
#include "singletone_app.h"
#include "standalone_app.h"

CMainFrame::CMainFrame(const wxString& title)
    : wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, wxSize(420, 300)) {
  SetBackgroundColour(*wxWHITE);
  m_hWnd = CreateMessageWindow(WindowProc, this);
  // Closing the window ends the program: a live session is closed first.
  Bind(wxEVT_CLOSE_WINDOW, [](wxCloseEvent& event) {
    wxGetApp().CloseSessionBeforeExit();
    event.Skip();
  });
  if (!m_published.Publish(m_hWnd, title.utf8_str()))
    Q9LOG_ERRORF("CMainFrame::CMainFrame", "The main window cannot be reached by other processes (error: %1)",
                 static_cast<unsigned>(GetLastError()));
}

CMainFrame::~CMainFrame() {
  m_published.Unpublish();
  if (m_hWnd) DestroyWindow(m_hWnd);
  // The program ends with its main window, also while other top-level windows
  // (a favourite's or the logon's hidden host) are left.
  if (wxTheApp) wxTheApp->ExitMainLoop();
}

void CMainFrame::BringToTop() {
  if (IsIconized()) Iconize(false);
  Raise();
}

void CMainFrame::ToggleAppVisibility() {
  Show(true);
  BringToTop();
}

LRESULT CMainFrame::WindowProc(HWND hwnd, UINT message, WPARAM, LPARAM) {
  auto* frame = static_cast<CMainFrame*>(GetWindowUserData(hwnd));
  if (!frame) return 0;
  if (message != 0 && message == q9::system::g_uLocateFirstMessage) return static_cast<LRESULT>(message);
  if (message != 0 && message == q9::system::g_uMultipleInstanceMessage) {
    frame->ToggleAppVisibility();
    return 0;
  }
  switch (message) {
    case WM_QUERY_HIDDEN:
      return frame->IsShown() ? 0 : 1;
    case WM_REQUEST_EXIT:
      Q9LOG_DETAIL("CSimpleModeDlg::OnRequestExit", "enter");
      // Closed from the frame's own loop, not from inside this message; a
      // live session is closed first.
      frame->CallAfter([frame] {
        wxGetApp().CloseSessionBeforeExit();
        frame->Destroy();
      });
      Q9LOG_DETAIL("CSimpleModeDlg::OnRequestExit", "exit");
      return 0;
    default:
      return 0;
  }
}

// The client's main window as it stands for now: a plain frame with the
// outward interface of the main window. Its message-layer window is published
// to the user's other processes under the application title; it answers the
// locate-first message with its number, shows itself and comes forward on the
// multiple-instance message, answers WM_QUERY_HIDDEN and ends the program on
// WM_REQUEST_EXIT.
#pragma once

#include <wx/frame.h>

#include "msg/remote.h"

class CMainFrame : public wxFrame {
 public:
  explicit CMainFrame(const wxString& title);
  ~CMainFrame() override;

  // The window of the message layer that stands for this frame.
  HWND GetSafeHwnd() const { return m_hWnd; }
  // The id by which other processes reach it; 0 when it could not be published.
  DWORD PublishedId() const { return m_published.id(); }
  // Shows the window (also when minimised) and brings it forward; never hides it.
  void ToggleAppVisibility();
  void BringToTop();

 private:
  static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  HWND m_hWnd = nullptr;
  q9msg::PublishedWindow m_published;
};

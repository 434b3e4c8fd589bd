// CTrayHide: the hosting frame's minimise and restore become the control's
// hiding to the tray and showing again. It sees the frame's iconize events
// ahead of the frame's own handlers and passes them on.
#pragma once

#include <wx/event.h>

class CZRKelphost;
class wxTopLevelWindow;

class CTrayHide : public wxEvtHandler {
 public:
  // Bound to the frame for as long as both live: wx unbinds it when either goes.
  CTrayHide(CZRKelphost* control, wxTopLevelWindow* frame);

 private:
  void OnIconize(wxIconizeEvent& event);

  CZRKelphost* m_control;
};

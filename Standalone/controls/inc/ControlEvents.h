// What the controls tell their owners: command events in place of the window
// messages, with the control identifiers and notification codes as they were
// (BN_*, BCN_HOTITEMCHANGE, STN_CLICKED, 0x300), and the window classes
// creatable by name.
#pragma once

#include <wx/event.h>
#include <wx/window.h>

#include <cstdint>
#include <string>

// WM_COMMAND: GetId() the control identifier, GetInt() the notification code, the event object the control.
wxDECLARE_EVENT(Q9EVT_COMMAND, wxCommandEvent);
// WM_NOTIFY: GetInt() the code (BCN_HOTITEMCHANGE), GetExtraLong() the flags (HICF_ENTERING, HICF_LEAVING).
wxDECLARE_EVENT(Q9EVT_NOTIFY, wxCommandEvent);
// A registered application message: GetId() the message number, GetExtraLong() its wParam.
wxDECLARE_EVENT(Q9EVT_APP_COMMAND, wxCommandEvent);

namespace q9ctl {

// Sends (handled before the call returns) or posts a command event from a control to a handler.
void SendCommand(wxWindow* control, wxEvtHandler* target, int code, wxEventType type = Q9EVT_COMMAND, long extra = 0);
void PostCommand(wxWindow* control, wxEvtHandler* target, int code);

// The window classes "CButtonVE2", "CButtonVE2_BackgroundImage",
// "CButtonVE2_Image", "CButtonVE2_Menu", "CButtonVE2_Task" and
// "Tavrel_GifPlayerWindow": a window of the class, owned by its parent; null
// for a name that is not registered.
wxWindow* CreateControlByName(const std::string& className, wxWindow* parent, int id, const std::string& text,
                              const wxPoint& pos, const wxSize& size, std::uint32_t style);
// Registers the classes and the controls' pictures, and takes the system colours (once; at start-up).
void RegisterControlClasses();

}  // namespace q9ctl

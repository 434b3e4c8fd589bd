// A picture of a window as the screen shows it, for looking at a window a
// test drives: only with Q9_SCREENSHOT_DIR set, saved there as NAME.png.
#pragma once

#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/timer.h>
#include <wx/window.h>

#include <cstdlib>
#include <string>

namespace q9test {

inline void Screenshot(const wxRect& where, const std::string& name) {
  const char* dir = std::getenv("Q9_SCREENSHOT_DIR");
  if (!dir || !*dir) return;
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  wxScreenDC screen;
  wxBitmap shot(where.width, where.height);
  wxMemoryDC copy(shot);
  copy.Blit(0, 0, where.width, where.height, &screen, where.x, where.y);
  copy.SelectObject(wxNullBitmap);
  shot.SaveFile(std::string(dir) + "/" + name + ".png", wxBITMAP_TYPE_PNG);
}

inline void Screenshot(wxWindow* w, const std::string& name) {
  if (!std::getenv("Q9_SCREENSHOT_DIR")) return;
  w->Raise();
  w->Refresh();
  // A running loop for a moment: the toolkit paints at its frame clock's pace, which Yield does not drive.
  {
    wxEventLoop loop;
    wxTimer stop;
    stop.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { loop.Exit(); });
    stop.StartOnce(700);
    loop.Run();
  }
  Screenshot(w->GetScreenRect(), name);
}

}  // namespace q9test

#include "Grippie.h"

#include <gtk/gtk.h>
#include <wx/dcclient.h>
#include <wx/settings.h>
#include <wx/toplevel.h>
#include <wx/utils.h>

CGrippie::CGrippie(wxWindow* parent)
    : wxWindow(parent, wxID_ANY, wxDefaultPosition, wxSize(kSize, kSize), wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE) {
  SetCursor(wxCursor(wxCURSOR_SIZENWSE));
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Bind(wxEVT_PAINT, &CGrippie::OnPaint, this);
  Bind(wxEVT_LEFT_DOWN, &CGrippie::OnLeftDown, this);
  Place(parent->GetClientSize());
}

void CGrippie::Place(const wxSize& client) {
  SetSize(client.x - kSize, client.y - kSize, kSize, kSize);
  Show();
  Raise();
}

void CGrippie::OnPaint(wxPaintEvent&) {
  // Three ridges across the lower-right triangle, each a light line and two
  // shadow lines, as the system's classic size grip draws them.
  wxPaintDC dc(this);
  dc.SetBackground(wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE)));
  dc.Clear();
  const wxPen light(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNHIGHLIGHT));
  const wxPen shadow(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW));
  for (int ridge = 0; ridge < 3; ++ridge) {
    const int outer = kSize - 1 - 4 * ridge;
    for (int line = 0; line < 3; ++line) {
      const int d = outer - line;
      dc.SetPen(line == 0 ? light : shadow);
      // From the bottom edge to the right edge, d pixels from the corner.
      dc.DrawLine(kSize - d, kSize, kSize + 1, kSize - d - 1);
    }
  }
}

void CGrippie::OnLeftDown(wxMouseEvent&) {
  // The window manager resizes from the corner, as from its own frame.
  wxTopLevelWindow* top = dynamic_cast<wxTopLevelWindow*>(wxGetTopLevelParent(this));
  GtkWidget* widget = top ? top->GetHandle() : nullptr;
  if (!widget) return;
  const wxPoint at = wxGetMousePosition();
  gtk_window_begin_resize_drag(GTK_WINDOW(widget), GDK_WINDOW_EDGE_SOUTH_EAST, 1, at.x, at.y,
                               gtk_get_current_event_time());
}

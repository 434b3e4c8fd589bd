/*
 * Makes a child window that paints a bitmap owned by its caller, redrawing it first when the
 * caller's flag asks for it.
 */
#include "BackBufferedBody.h"

#include <wx/dcclient.h>

#include "m_log.h"

namespace q9ui {

wxWindow* MakeBackBufferedBody(wxWindow* parent, const wxSize& size, bool* dirty, const wxBitmap* back,
                               std::function<bool()> draw, const char* where) {
  auto* body = new wxWindow(parent, wxID_ANY, wxPoint(0, 0), size, wxBORDER_NONE);
  body->SetBackgroundStyle(wxBG_STYLE_PAINT);
  body->Bind(wxEVT_PAINT, [body, dirty, back, draw = std::move(draw), where](wxPaintEvent&) {
    wxPaintDC dc(body);
    // Cleared before drawing, so a failed draw is not repeated until the caller sets the flag
    // again.
    if (*dirty) {
      *dirty = false;
      if (!draw()) Q9LOG_ERROR(where, "Failed to draw background");
    }
    if (back->IsOk()) dc.DrawBitmap(*back, 0, 0);
  });
  return body;
}

}  // namespace q9ui

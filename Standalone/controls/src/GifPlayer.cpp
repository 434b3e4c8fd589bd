/*
 * Shows an animated GIF, taken by name from a resource module, in a borderless child window.
 * CGifDisplay holds the decoded canvas of palette indexes; this class passes it the bytes, timer
 * ticks and start and stop calls, and turns the canvas into a bitmap at each paint. Changing the
 * label loads another GIF.
 */
#include "GifPlayer.h"

#include <wx/dcclient.h>
#include <wx/image.h>

#include "ControlEvents.h"
#include "GdiHelper.h"

using namespace q9ctl;

CGifPlayerWindow::CGifPlayerWindow(wxWindow* parent, int id, const std::string& name, const wxPoint& pos,
                                   const wxSize& size, const ResourceModule* module) {
  Create(parent, id, name, pos, size, module);
}

CGifPlayerWindow::~CGifPlayerWindow() {
  // The timer stops before the display goes, so no tick is started for an object being torn down.
  m_timer.Stop();
  m_display.reset();
}

bool CGifPlayerWindow::Create(wxWindow* parent, int id, const std::string& name, const wxPoint& pos,
                              const wxSize& size, const ResourceModule* module) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  if (!wxWindow::Create(parent, id, pos, size, wxBORDER_NONE)) return false;
  m_module = module ? module : &ResourceModule::Program();
  m_timer.SetOwner(this, kTimerId);
  m_display = std::make_unique<CGifDisplay>(this, GetSysColor(COLOR_BTNFACE));
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
    if (m_display) m_display->OnTimer();
  });
  Bind(wxEVT_PAINT, [this](wxPaintEvent&) {
    wxPaintDC dc(this);
    PaintTo(dc);
  });
  Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& e) {
    SendCommand(this, GetParent(), GIF_CLICKED);
    e.Skip();
  });
  if (!name.empty()) {
    // The base version only stores the text. This class's own SetLabel would also rebuild the
    // display and load the GIF, which the next line does anyway.
    wxWindow::SetLabel(wxString::FromUTF8(name.c_str()));
    LoadFromResource(*m_module, name);
  }
  return true;
}

void CGifPlayerWindow::SetLabel(const wxString& name) {
  wxWindow::SetLabel(name);
  if (!m_module) return;
  m_timer.Stop();
  // A fresh display discards the previous animation even if the new name isn't found.
  m_display = std::make_unique<CGifDisplay>(this, GetSysColor(COLOR_BTNFACE));
  LoadFromResource(*m_module, name.ToStdString(wxConvUTF8));
  Refresh();
}

// Returns false for an unknown name and then leaves m_display alone. It needs m_display to exist
// already.
bool CGifPlayerWindow::LoadFromResource(const ResourceModule& module, const std::string& name) {
  const std::vector<std::uint8_t>* bytes = module.Find("GIF", name);
  if (!bytes) return false;
  m_display->LoadData(bytes->data(), bytes->size());
  return true;
}

void CGifPlayerWindow::Start() {
  if (m_display) m_display->Start();
}
void CGifPlayerWindow::Stop() {
  if (m_display) m_display->Stop();
}

void CGifPlayerWindow::GifResize(int width, int height) {
  SetSize(wxDefaultCoord, wxDefaultCoord, width, height, wxSIZE_USE_EXISTING);
  SetClientSize(width, height);
}

void CGifPlayerWindow::PaintTo(wxDC& dc) {
  if (!m_display || m_display->Canvas().empty()) return;
  const int w = m_display->Width(), h = m_display->Height();
  // The pixels start uninitialised because the loop writes every one of them. That holds as long
  // as the canvas has exactly w * h entries, row by row.
  wxImage img(w, h, false);
  unsigned char* p = img.GetData();
  for (std::uint8_t index : m_display->Canvas()) {
    COLORREF c = m_display->ColourOf(index);
    *p++ = static_cast<unsigned char>(GetRValue(c));
    *p++ = static_cast<unsigned char>(GetGValue(c));
    *p++ = static_cast<unsigned char>(GetBValue(c));
  }
  dc.DrawBitmap(wxBitmap(img), 0, 0, false);
}

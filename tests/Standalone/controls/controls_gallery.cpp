// The controls' gallery, for people: each control in a window of its own.
#include <wx/wx.h>

#include "ControlEvents.h"
#include "GdiHelper.h"
#include "gallery.h"

class GalleryApp : public wxApp {
 public:
  bool OnInit() override {
    q9ctl::RegisterControlClasses();
    CGdiHelper::InitGdiPlus();
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Controls", wxDefaultPosition, wxSize(420, 360));
    auto* panel = new wxPanel(frame);
    panel->SetBackgroundColour(*wxWHITE);
    q9test::BuildGallery(panel);
    frame->Show();
    return true;
  }
};
wxIMPLEMENT_APP(GalleryApp);

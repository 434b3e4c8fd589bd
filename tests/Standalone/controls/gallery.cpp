/*
 * Builds a fixed set of controls on one parent window and returns each with the name its
 * screenshot goes by. The pictures for the buttons are drawn in memory first, then the controls
 * are created at set positions with set fonts, colours and data, so that they start out the same
 * in each run. The parent window owns the controls and deletes them with itself; the returned
 * pointers are for finding and changing them while it lives.
 */
#include "gallery.h"

#include <wx/dcmemory.h>

#include "ButtonVE2.h"
#include "GdiHelper.h"
#include "GraphStatic.h"
#include "XColorStatic.h"
#include "XGroupBox.h"
#include "XHTMLStatic.h"

using namespace q9ctl;

namespace q9test {

// The order of the fills is the order in which BuildGallery hands the pictures to SetImages, so
// the two must change together.
std::vector<wxBitmap> FacePictures() {
  std::vector<wxBitmap> faces;
  const wxColour fills[] = {wxColour(70, 110, 160), wxColour(40, 70, 110), wxColour(100, 150, 210)};
  for (const wxColour& c : fills) {
    wxBitmap b(120, 32, 24);
    wxMemoryDC dc(b);
    dc.SetBackground(wxBrush(c));
    dc.Clear();
    dc.SetPen(wxPen(wxColour(20, 30, 50)));
    // Without a brush the rectangle draws only its border and leaves the fill colour in place.
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    dc.DrawRectangle(0, 0, 120, 32);
    // A bitmap has to be out of the device context before it is used elsewhere, so it is released
    // before being stored.
    dc.SelectObject(wxNullBitmap);
    faces.push_back(b);
  }
  return faces;
}

namespace {
wxBitmap ShieldImage() {
  // A 24 x 24 picture on white (its transparent colour): a filled square and a cross.
  wxImage img(24, 24);
  img.SetRGB(wxRect(0, 0, 24, 24), 255, 255, 255);
  img.SetRGB(wxRect(4, 4, 16, 16), 30, 120, 60);
  // Two bars, 2 pixels thick and 12 long, cross in the middle: each covers 11 and 12 on one axis
  // and 6 to 17 on the other.
  img.SetRGB(wxRect(11, 6, 2, 12), 250, 250, 200);
  img.SetRGB(wxRect(6, 11, 12, 2), 250, 250, 200);
  return wxBitmap(img);
}
}  // namespace

std::vector<GalleryItem> BuildGallery(wxWindow* parent) {
  std::vector<GalleryItem> items;
  HtmlFont text;
  text.face = "DejaVu Sans";
  text.height = -12;
  const wxFont font = MakeFont(text);
  const std::vector<wxBitmap> faces = FacePictures();
  const char* faceNames[] = {"face_normal", "face_hot", "face_pressed", "face_checked", "face_disabled"};
  // The five buttons are made alike, at tops 10, 50, 90, 130 and 170. A name only says which state
  // the caller is to put its button in.
  for (int i = 0; i < 5; ++i) {
    auto* b = new CButtonVE2_BackgroundImage(parent, 1000 + i, "Connect", wxPoint(10, 10 + 40 * i), wxSize(120, 32));
    b->SetImages(faces[0], faces[1], faces[2]);
    b->OnSetFont(&font);
    b->m_bUseNormalText = b->m_bUsePressedText = true;
    b->m_crNormalText = RGB(255, 255, 255);
    b->m_crPressedText = RGB(255, 230, 120);
    items.push_back({faceNames[i], b});
  }
  auto* group = new CXGroupBox(parent, 1100, "Connection mode", wxPoint(150, 10), wxSize(200, 80));
  group->OnSetFont(&font);
  group->m_crText = RGB(0, 70, 140);
  items.push_back({"groupbox", group});

  auto* html = new CXHTMLStatic(parent, 1200, "", wxPoint(150, 100), wxSize(240, 90));
  html->SetWindowFont(font);
  html->SetWindowText("<b>Session</b> ends in <font color=\"red\">5 min</font>.<HR SIZE=2>"
                      "<a href=\"http://gw.test/renew\">Renew now</a> or <i>sign out</i>.");
  html->SetBkColor(RGB(255, 255, 255));
  html->SetTextColor(RGB(0, 0, 0));
  items.push_back({"html", html});

  auto* graph = new CGraphStatic(parent, 1300, wxPoint(150, 200), wxSize(240, 110));
  HtmlFont small = text;
  small.height = -9;
  graph->m_labelFont = MakeFont(small);
  // Seven labels a factor of ten apart, from 100 to 100M, match the ends 100 and 1e8 given to
  // AddLine below.
  graph->m_labels = {"100", "1K", "10K", "100K", "1M", "10M", "100M"};
  graph->RecalcLayout();
  graph->AddLine(RGB(0, 102, 204), RGB(204, 229, 255), 100, 1e8);
  const double values[] = {200, 800, 5e3, 2e4, 9e4, 3e5, 1e6, 4e5, 2e5};
  for (double v : values) graph->AddValue(0, v);
  // The gap parts nine values from five later ones, so the picture covers an interrupted line too.
  graph->AddGap(0, 2);
  for (double v : {8e5, 3e6, 1e7, 2e6, 6e5}) graph->AddValue(0, v);
  items.push_back({"graph", graph});

  auto* image = new CButtonVE2_Image(parent, 1400, "Remove", wxPoint(10, 220), wxSize(120, 40));
  image->OnSetFont(&font);
  image->m_bmpNormal = ShieldImage();
  image->m_bDropShadow = true;
  image->m_nImageAlignment = 3072;
  image->m_bUseOwnBackground = true;
  image->m_crBackground = RGB(255, 255, 255);
  items.push_back({"image_shadow", image});

  // This control is made in two steps: the object first, then its window through Create.
  auto* link = new CXColorStaticLink(true);
  link->Create(parent, 1500, "Open the portal", wxPoint(10, 280), wxSize(120, 20));
  link->SetLogFont(font, false);
  link->m_address = "https://gw.test/portal?a=1&b=2";
  link->m_crBackground = RGB(255, 255, 255);
  link->m_pNotify = parent;
  items.push_back({"link", link});
  return items;
}

}  // namespace q9test

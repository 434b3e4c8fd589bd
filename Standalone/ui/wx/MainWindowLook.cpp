// The main window's look: the controls of dialog 230 at their places, drawn
// by the suite's own controls over one back buffer (a light gradient with the
// banner, its picture and the logo), the fonts and colours of each control,
// the mode buttons' faces, the two-button and three-button layouts, and the
// traffic part shown or hidden with the buttons under it moving.
#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/log.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/iconbndl.h>
#include <wx/menu.h>

#include <algorithm>
#include <memory>

#include "BackBufferedBody.h"
#include "BannerIcon.h"
#include "ButtonFaces.h"
#include "ButtonVE2.h"
#include "ControlEvents.h"
#include "GdiHelper.h"
#include "GraphStatic.h"
#include "SimpleModeFrame.h"
#include "XColorStatic.h"
#include "XGroupBox.h"
#include "ctl_fonts.h"
#include "m_log.h"

using q9ctl::FromWx;
using q9ctl::RGB;
using q9ctl::ToWx;

namespace {

// The template's geometry, in pixels.
constexpr int kWidth = 440;
// The separator takes row 104 itself, and the connection group starts 10 pixels lower at 114, so
// the banner can grow only if the rows below it move too.
constexpr int kBannerBottom = 104;               // top of the separator 2218
const wxRect kLogo(14, 16, 48, 48);              // static 2038
constexpr int kTextLeft = 74;
const wxRect kConnectionGroup(12, 114, kWidth - 24, 140);
// The group spans rows 262 to 592. OnShowGraph picks the controls to hide by their top lying
// between the bottoms of the two groups, so every control of the traffic part must start inside
// this range and the bottom buttons must start below it.
const wxRect kTrafficGroup(12, 262, kWidth - 24, 330);
constexpr int kButtonsTop = 602;                 // Change Server, Show Graph, View Details
constexpr int kFullHeight = kButtonsTop + 30 + 12;
// The three buttons cover 24 to 416 with gaps of 10 pixels. TwoButtonRect derives the wide layout
// from these rectangles, so both layouts keep the same outer edges and gap.
const wxRect kModeButtons[3] = {{24, 140, 124, 34}, {158, 140, 124, 34}, {292, 140, 124, 34}};

// Bitmaps and icons of the window, drawn here (their numbers are the window's resource numbers).
enum : int {
  IDB_FACE_AUTO = 2284, IDB_FACE_AUTO_PRESSED = 2285, IDB_FACE_CONNECT = 2286, IDB_FACE_CONNECT_PRESSED = 2287,
  IDB_FACE_DISCONNECT = 2288, IDB_FACE_DISCONNECT_PRESSED = 2289, IDB_WIDE_CONNECT = 2290,
  IDB_WIDE_CONNECT_PRESSED = 2291, IDB_WIDE_DISCONNECT = 2292, IDB_WIDE_DISCONNECT_PRESSED = 2293,
  IDB_BANNER_PICTURE = 2294, IDB_FACE_AUTO_HOT = 2303, IDB_FACE_CONNECT_HOT = 2304, IDB_FACE_DISCONNECT_HOT = 2305,
  IDB_WIDE_DISCONNECT_HOT = 2306, IDB_WIDE_CONNECT_HOT = 2307,
  IDI_DRAG = 128, IDI_DEFAULT_BANNER = 226, IDI_LEGEND_RECEIVE = 231, IDI_LEGEND_SEND = 232, IDI_NOTIFICATIONS = 256,
};

// The two-button rectangles: Connect from Auto-Connect's left over W, Disconnect W up to its right side.
wxRect TwoButtonRect(int which) {
  // The two buttons share the row less one gap: (124 + 416 - 158) / 2 = 191. Connect then covers
  // 24 to 215 and Disconnect 225 to 416, which leaves the same 10 pixels between them. GetRight()
  // is the last column inside the rectangle, hence the + 1.
  const int w = (kModeButtons[0].width + kModeButtons[2].GetRight() + 1 - kModeButtons[1].x) / 2;
  return which == 0 ? wxRect(kModeButtons[0].x, kModeButtons[1].y, w, kModeButtons[1].height)
                    : wxRect(kModeButtons[2].GetRight() + 1 - w, kModeButtons[2].y, w, kModeButtons[2].height);
}

// Only the state and the size are read from the number, so Connect and Disconnect get identical
// faces. The method relies on the numbering: normal and pressed faces alternate from 2284, and the
// hot faces form a block of their own from 2303.
wxBitmap FaceBitmap(int id) {
  const bool wide = id >= IDB_WIDE_CONNECT && id <= IDB_WIDE_DISCONNECT_PRESSED;
  // The wide hot faces lie outside the run 2290 to 2293 and need their own test. Without it they
  // would come out 124 pixels wide for a button of 191.
  const bool wideHot = id == IDB_WIDE_CONNECT_HOT || id == IDB_WIDE_DISCONNECT_HOT;
  const wxSize size = wide || wideHot ? TwoButtonRect(0).GetSize() : kModeButtons[0].GetSize();
  const bool hot = id >= IDB_FACE_AUTO_HOT;
  // An odd distance from 2284 means pressed, as 2287 - 2284 = 3 does. Hot faces must be ruled out
  // first, since 2303 is also an odd distance (19) away.
  const bool pressed = !hot && (id - IDB_FACE_AUTO) % 2 == 1;
  return ModeButtonFace(hot ? 2 : pressed ? 1 : 0, size);
}

// Bitmap 2294: soft light arcs across the banner's right part.
void DrawBannerPicture(wxGraphicsContext& gc, const wxRect& banner) {
  gc.SetPen(*wxTRANSPARENT_PEN);
  for (int i = 0; i < 3; ++i) {
    // The opacity falls from 14 to 10 to 6 of 255 while the circles grow from 260 to 350 to 440
    // pixels, so the overlapping edges read as soft steps. The alpha needs a graphics context; a
    // plain DC may not blend it.
    gc.SetBrush(wxBrush(wxColour(255, 255, 255, static_cast<unsigned char>(14 - 4 * i))));
    const double d = 260 + 90 * i;
    gc.DrawEllipse(banner.GetRight() - d * 0.55, banner.y - d * 0.62, d, d);
  }
}

// A small square icon in a colour (the graph legends), or the notifications mark.
wxBitmap LegendIcon(const wxColour& colour) {
  wxBitmap b(12, 12, 24);
  wxMemoryDC dc(b);
  dc.SetBackground(wxBrush(colour));
  dc.Clear();
  // A lightness of 70 is darker than the fill, which gives the square a visible edge even when its
  // colour is close to the background.
  dc.SetPen(wxPen(colour.ChangeLightness(70)));
  dc.SetBrush(*wxTRANSPARENT_BRUSH);
  dc.DrawRectangle(0, 0, 12, 12);
  // The bitmap has to leave the DC before it is handed out, as a bitmap still selected into a DC
  // must not be used elsewhere.
  dc.SelectObject(wxNullBitmap);
  return b;
}

// A red disc with a white exclamation mark: a bar over rows 3 to 10 and a dot from 11.5. The disc
// is inset by half a pixel so that its smoothed edge stays within the 16 pixels.
wxBitmap NotificationsIcon() {
  return q9ctl::DrawClearBitmap(16, 16, [](wxGraphicsContext& gc) {
    gc.SetPen(*wxTRANSPARENT_PEN);
    gc.SetBrush(wxBrush(wxColour(214, 48, 39)));
    gc.DrawEllipse(0.5, 0.5, 15, 15);
    gc.SetBrush(*wxWHITE_BRUSH);
    gc.DrawRectangle(7, 3, 2, 7);
    gc.DrawRectangle(7, 11.5, 2, 2);
  });
}

// Icon 128, the window's own (the window manager shows it for the minimised
// window): the banner icon's ring and keyhole on a rounded square of the
// default banner colour, at the sizes an icon file holds.
wxIconBundle DragIcon() {
  wxIconBundle bundle;
  for (int size : {16, 32, 48}) {
    const wxBitmap b = q9ctl::DrawClearBitmap(size, size, [size](wxGraphicsContext& gc) {
      const wxColour banner(115, 132, 149);
      gc.SetPen(*wxTRANSPARENT_PEN);
      gc.SetBrush(wxBrush(banner));
      // The square is drawn before the scaling and so in real pixels, with a corner radius of 3.2
      // at size 16 and 9.6 at 48. Moved below gc.Scale it would shrink a second time.
      gc.DrawRoundedRectangle(0, 0, size, size, size / 5.0);
      // The banner icon is drawn for 48 pixels; smaller sizes scale it.
      gc.Scale(size / 48.0, size / 48.0);
      // The rectangle is in the 48-pixel space, 2 pixels in from each side, so at size 16 the
      // ring's square covers about 14.7 real pixels.
      DrawDefaultBannerIcon(gc, wxRect(2, 2, 44, 44), *wxWHITE, banner);
    });
    wxIcon icon;
    icon.CopyFromBitmap(b);
    bundle.AddIcon(icon);
  }
  return bundle;
}

// One check decides the face and the point size together, because the two faces need different
// sizes to fill the same fixed rectangles; the body text, for example, is Calibri 10 or MS Shell
// Dlg 2 at 9. When no font can be made the toolkit's normal font stands in, so callers get a font
// either way.
wxFont Font(const char* calibri, int calibriPoints, const char* other, int otherPoints, int weight) {
  const bool installed = CGdiHelper::IsFontInstalled();
  auto font = CreateDialogFont(installed ? calibri : other, installed ? calibriPoints : otherPoints, weight);
  return font ? *font : *wxNORMAL_FONT;
}

}  // namespace

// The kind is 0 for normal, 1 for pressed and 2 for hot; it indexes the table directly, so no
// other value may be passed. The caption is not part of the face: the button draws its text over
// it in colours that BuildControls picks to suit.
wxBitmap ModeButtonFace(int kind, const wxSize& size) {
  struct Look {
    wxColour top, bottom, frame;
  } looks[] = {{wxColour(252, 252, 253), wxColour(224, 229, 236), wxColour(160, 170, 185)},
               {wxColour(86, 101, 118), wxColour(115, 132, 149), wxColour(66, 78, 92)},
               {wxColour(255, 255, 255), wxColour(205, 218, 235), wxColour(120, 150, 190)}};
  const Look& l = looks[kind];
  wxBitmap face(size.x, size.y, 24);
  wxMemoryDC dc(face);
  dc.GradientFillLinear(wxRect(size), l.top, l.bottom, wxSOUTH);
  dc.SetBrush(*wxTRANSPARENT_BRUSH);
  dc.SetPen(wxPen(l.frame));
  dc.DrawRectangle(0, 0, size.x, size.y);
  // A second line just inside the frame gives the relief: white at the top edge looks raised, and
  // the dark line of the pressed face looks sunken. DrawLine leaves out its end point, so the line
  // stops short of the right frame column.
  dc.SetPen(wxPen(kind == 1 ? wxColour(60, 72, 86) : *wxWHITE));
  dc.DrawLine(1, 1, size.x - 1, 1);
  dc.SelectObject(wxNullBitmap);
  return face;
}

// Mixes 70 parts of the text colour with 30 of the banner's, so the lesser lines recede on
// whatever banner colour is set. The cast cuts the fraction: white text over a green value of 132
// gives 178.5 + 39.6 = 218.1, stored as 218.
wxColour BannerSecondaryColour(const wxColour& text, const wxColour& banner) {
  auto mix = [](int t, int b) { return static_cast<unsigned char>(0.7 * t + 0.3 * b); };
  return wxColour(mix(text.Red(), banner.Red()), mix(text.Green(), banner.Green()), mix(text.Blue(), banner.Blue()));
}

// The keyhole's offsets are fixed and fit a rectangle of about 48 pixels; only the ring follows
// the size of r. For another size, scale the context and not the rectangle, as DragIcon and
// DefaultBannerIconBitmap do.
void DrawDefaultBannerIcon(wxGraphicsContext& gc, const wxRect& r, const wxColour& text, const wxColour& banner) {
  gc.SetPen(wxPen(text, 3));
  gc.SetBrush(wxBrush(banner.ChangeLightness(85)));
  // The inset of 2 pixels leaves room for the outer half of the 3-pixel pen, 1.5 pixels, so the
  // ring stays inside r.
  gc.DrawEllipse(r.x + 2, r.y + 2, r.width - 4, r.height - 4);
  gc.SetPen(*wxTRANSPARENT_PEN);
  gc.SetBrush(wxBrush(text));
  const double cx = r.x + r.width / 2.0, cy = r.y + r.height / 2.0;
  gc.DrawEllipse(cx - 7, cy - 12, 14, 14);
  wxGraphicsPath stem = gc.CreatePath();
  // The stem starts at cy - 2 while the round part reaches down to cy + 2. The overlap of 4 pixels
  // joins the two shapes without a seam, and the stem widens from 8 to 14 pixels at its foot.
  stem.MoveToPoint(cx - 4, cy - 2);
  stem.AddLineToPoint(cx + 4, cy - 2);
  stem.AddLineToPoint(cx + 7, cy + 13);
  stem.AddLineToPoint(cx - 7, cy + 13);
  stem.CloseSubpath();
  gc.FillPath(stem);
}

wxBitmap DefaultBannerIconBitmap(int size) {
  return q9ctl::DrawClearBitmap(size, size, [size](wxGraphicsContext& gc) {
    // Drawn for 48 pixels; other sizes scale it.
    gc.Scale(size / 48.0, size / 48.0);
    DrawDefaultBannerIcon(gc, wxRect(0, 0, 48, 48), kDefaultBannerText, kDefaultBanner);
  });
}

wxRect CSimpleModeFrame::BannerRect() const { return wxRect(0, 0, kWidth, kBannerBottom); }

// Builds every control in the full layout with three mode buttons and the graph visible, then
// folds the window. The order matters: m_body comes first as parent of all controls, m_home is
// filled while the places are still the original ones, and ApplyColours and OnShowGraph come after
// the controls they look up in m_controls.
void CSimpleModeFrame::BuildControls() {
  // The static initialiser runs a single time in the process, so building another window does not
  // register the classes or start the drawing library again.
  static bool once = [] {
    q9ctl::RegisterControlClasses();
    CGdiHelper::InitGdiPlus();
    return true;
  }();
  (void)once;
  // The body gets the addresses of the dirty flag and the picture, and DrawBackground as the way
  // to renew it. The controls below hold the same address, so m_back must be assigned in place and
  // must live as long as they do.
  m_body = q9ui::MakeBackBufferedBody(this, wxSize(kWidth, kFullHeight), &m_bBackDirty, &m_back,
                                      [this] { return DrawBackground(); }, "CSimpleModeDlg::BitBltBackground");
  // A menu asked for from the keyboard carries no position, so the menu then opens at the mouse
  // pointer.
  m_body->Bind(wxEVT_CONTEXT_MENU, [this](wxContextMenuEvent& e) {
    ShowPopupMenu(e.GetPosition() == wxDefaultPosition ? wxGetMousePosition() : e.GetPosition());
  });
  const wxFont body = Font("Calibri", 10, "MS Shell Dlg 2", 9, 400);
  const wxFont dialogBold = Font("Calibri", 11, "MS Shell Dlg 2", 9, 700);
  m_body->SetFont(body);

  // Group boxes first: the controls inside them lie above them.
  auto group = [this, &body](int id, const char* caption, const wxRect& r) {
    // The parent window owns the control and deletes it; m_controls holds plain pointers for
    // lookup by id and must not delete them.
    auto* g = new CXGroupBox(m_body, id, caption, r.GetPosition(), r.GetSize());
    g->OnSetFont(&body);
    g->m_pBackground = &m_back;
    m_controls[id] = g;
    return g;
  };
  group(IDC_CONNECTION_GROUP, "Connection", kConnectionGroup);
  group(IDC_TRAFFIC_GROUP, "Traffic", kTrafficGroup);

  auto text = [this](int id, const char* caption, const wxRect& r, const wxFont& font, std::uint32_t style = 0) {
    auto* t = new CXColorStatic(m_body, id, wxString::FromUTF8(caption), r.GetPosition(), r.GetSize(), style, true);
    t->SetLogFont(font, false);
    t->m_pBackground = &m_back;
    m_controls[id] = t;
    return t;
  };
  auto link = [this, &dialogBold](int id, const char* caption, const wxRect& r) {
    auto* l = new CXColorStaticLink();
    l->Create(m_body, id, wxString::FromUTF8(caption), r.GetPosition(), r.GetSize(), q9ctl::SS_CENTERIMAGE, true);
    l->SetLogFont(dialogBold, false);
    l->m_pBackground = &m_back;
    // The link reports to the frame, where the Bind calls below turn its events into commands.
    l->m_pNotify = this;
    m_controls[id] = l;
    return l;
  };
  // The banner: the logo's place, the status, server and clock lines, the links.
  text(IDC_BANNER_ICON, "", kLogo, body);
  // The text width is 440 - 74 - 12 = 354 pixels, so the right edge is at 428. DrawBackground
  // keeps that edge when a wide logo pushes the left side over.
  text(IDC_STATUS, "Not Connected", wxRect(kTextLeft, 8, kWidth - kTextLeft - 12, 34),
       Font("Calibri", 18, "Arial", 14, 400), q9ctl::SS_CENTERIMAGE | q9ctl::SS_ENDELLIPSIS);
  const int lineWidth = kWidth - kTextLeft - 12;
  text(IDC_SERVER, "Server:", wxRect(kTextLeft, 44, lineWidth, 18), dialogBold, q9ctl::SS_CENTERIMAGE | q9ctl::SS_ENDELLIPSIS);
  text(IDC_DURATION, "Connection duration", wxRect(kTextLeft, 64, lineWidth, 18), dialogBold, q9ctl::SS_CENTERIMAGE);
  // The mark and the Notifications link lie on the row of the duration line, from 64 to 82. Both
  // start hidden, and showing them together with the duration would draw one text over the other.
  CXColorStatic* mark = text(IDC_NOTIFICATIONS_ICON, "", wxRect(kTextLeft, 65, 16, 16), body);
  mark->m_icon = NotificationsIcon();
  link(IDC_NOTIFICATIONS, "Notifications", wxRect(kTextLeft + 18, 64, 160, 18));
  link(IDC_RETRY_AUTH, "Click here to retry authentication", wxRect(kTextLeft, 82, lineWidth, 18));
  text(IDC_SEPARATOR, "", wxRect(0, kBannerBottom, kWidth, 1), body);

  // The connection group: the mode buttons, or the enforced mode's label, and the description.
  const wxFont buttonFont = Font("Calibri", 11, "MS Shell Dlg 2", 9, 400);
  // The faces are listed as normal, pressed and hot, the order in which they are passed to
  // SetImages.
  const struct {
    int id;
    const char* caption;
    int faces[3];
  } modes[] = {{IDC_AUTO_CONNECT, "Auto-Connect", {IDB_FACE_AUTO, IDB_FACE_AUTO_PRESSED, IDB_FACE_AUTO_HOT}},
               {IDC_CONNECT, "Connect", {IDB_FACE_CONNECT, IDB_FACE_CONNECT_PRESSED, IDB_FACE_CONNECT_HOT}},
               {IDC_DISCONNECT, "Disconnect",
                {IDB_FACE_DISCONNECT, IDB_FACE_DISCONNECT_PRESSED, IDB_FACE_DISCONNECT_HOT}}};
  for (int i = 0; i < 3; ++i) {
    auto* b = new CButtonVE2_BackgroundImage(m_body, modes[i].id, modes[i].caption, kModeButtons[i].GetPosition(),
                                             kModeButtons[i].GetSize(), q9ctl::BS_PUSHLIKE);
    b->SetImages(FaceBitmap(modes[i].faces[0]), FaceBitmap(modes[i].faces[1]), FaceBitmap(modes[i].faces[2]));
    b->OnSetFont(&buttonFont);
    // The text colours follow the faces: black on the light normal face, white or amber on the
    // dark pressed one. A change to the table in ModeButtonFace has to be matched here.
    b->m_crNormalText = RGB(0, 0, 0);
    b->m_crPressedText = RGB(255, 255, 255);
    b->m_crFocusedNormalText = RGB(0, 0, 0);
    b->m_crFocusedPressedText = RGB(246, 175, 23);
    b->m_bUseNormalText = b->m_bUsePressedText = b->m_bUseFocusedColours = true;
    b->m_pParentBackground = &m_back;
    m_controls[modes[i].id] = b;
  }
  // The label lies in the same row as the mode buttons and takes their place when a mode is
  // enforced, so it starts hidden.
  text(IDC_ALWAYS_CONNECTED_LABEL, "Always connected mode", wxRect(24, 146, 392, 24), buttonFont,
       q9ctl::SS_CENTERIMAGE)->Hide();
  text(IDC_MODE_DESCRIPTION, "", wxRect(24, 182, 392, 64), body);

  // Has to come after m_body->SetFont, since the traffic texts take their font from the body, and
  // before ApplyColours and OnShowGraph, which work on the controls made there.
  BuildTrafficGroup();

  int x = 12;
  for (auto [id, caption] : {std::pair<int, const char*>{IDC_CHANGE_SERVER, "Change Server"},
                             {IDC_SHOW_GRAPH, "Show Graph"},
                             {IDC_VIEW_DETAILS, "View Details"}}) {
    auto* b = new wxButton(m_body, id, caption, wxPoint(x, kButtonsTop), wxSize(120, 30));
    b->SetFont(body);
    m_controls[id] = b;
    // Taken in the full layout, before OnShowGraph at the end moves the buttons up.
    m_home[id] = b->GetRect();
    x += 128;
  }
  m_controls[IDC_CHANGE_SERVER]->SetToolTip("Change server, disconnecting first if necessary");
  m_controls[IDC_RETRY_AUTH]->Hide();
  m_controls[IDC_NOTIFICATIONS]->Hide();
  m_controls[IDC_NOTIFICATIONS_ICON]->Hide();
  // These are the narrow places of the three-button layout; ShowAutoConnectButton returns the two
  // buttons to them after it has widened them.
  for (int id : {IDC_CONNECT, IDC_DISCONNECT}) m_home[id] = m_controls[id]->GetRect();
  ApplyColours();

  // The controls' clicks and hover changes come as their own command events.
  Bind(Q9EVT_COMMAND, [this](wxCommandEvent& e) {
    if (e.GetInt() == q9ctl::BN_CLICKED) OnCommand(e.GetId());
  });
  Bind(Q9EVT_NOTIFY, [this](wxCommandEvent& e) {
    if (e.GetInt() == q9ctl::BCN_HOTITEMCHANGE && m_logic)
      m_logic->OnButtonHotItemChange(e.GetId(), (e.GetExtraLong() & q9ctl::HICF_ENTERING) != 0);
  });
  // Menu items and buttons meet in OnCommand. The mode items of the popup carry the ids of their
  // buttons, so a choice in the menu runs the same command as a click.
  Bind(wxEVT_MENU, [this](wxCommandEvent& e) { OnCommand(e.GetId()); });
  SetClientSize(kWidth, kFullHeight);
  SetIcons(DragIcon());
  // The window starts compact, the graph hidden.
  OnShowGraph();
}

// Lays out two equal blocks, inbound above outbound, each with title, rate, graph and legend, and
// one time axis below that serves both. All tops lie within kTrafficGroup, which is what lets
// OnShowGraph fold the part away without a list of its controls.
void CSimpleModeFrame::BuildTrafficGroup() {
  const wxFont body = m_body->GetFont();
  const wxFont axis = Font("Calibri", 8, "MS Shell Dlg 2", 7, 700);
  const wxFont small = Font("Calibri", 7, "MS Shell Dlg 2", 6, 700);
  auto text = [this](int id, const char* caption, const wxRect& r, const wxFont& font, std::uint32_t style) {
    auto* t = new CXColorStatic(m_body, id, wxString::FromUTF8(caption), r.GetPosition(), r.GetSize(),
                                style | q9ctl::SS_CENTERIMAGE, true);
    t->SetLogFont(font, false);
    t->m_pBackground = &m_back;
    m_controls[id] = t;
    return t;
  };
  struct Side {
    int title, value, graph, legend, caption, throughput, legendIcon;
    const char *titleText, *captionText;
    COLORREF line, fill;
  };
  const Side sides[] = {
      {2045, IDC_INBOUND_VALUE, IDC_GRAPH_RECEIVE, 2054, IDC_INBOUND_TOTAL, IDC_INBOUND_THROUGHPUT, IDI_LEGEND_RECEIVE,
       "Inbound Traffic", "Inbound:", RGB(158, 177, 220), RGB(246, 247, 252)},
      {2043, IDC_OUTBOUND_VALUE, IDC_GRAPH_SEND, 2055, IDC_OUTBOUND_TOTAL, IDC_OUTBOUND_THROUGHPUT, IDI_LEGEND_SEND,
       "Outbound Traffic", "Outbound:", RGB(101, 188, 75), RGB(239, 246, 238)},
  };
  for (int i = 0; i < 2; ++i) {
    const Side& side = sides[i];
    // The blocks are 148 pixels apart: the first starts at 262 + 22 = 284 and the second at 432.
    // The other offsets in the loop count from here.
    const int top = kTrafficGroup.y + 22 + 148 * i;
    text(side.title, side.titleText, wxRect(24, top, 150, 16), body, 0);
    text(side.value, "0 b/s", wxRect(180, top, 236, 16), body, q9ctl::SS_RIGHT);
    auto* graph = new CGraphStatic(m_body, side.graph, wxPoint(24, top + 18), wxSize(392, 90));
    // One label for each power of ten from 100 to 100000000, the same limits that AddLine gets
    // below. Changing the range means changing both.
    graph->m_labels = {FormatCount(100).GetString(), FormatCount(1000).GetString(), FormatCount(10000).GetString(),
                       FormatCount(100000).GetString(), FormatCount(1000000).GetString(),
                       FormatCount(10000000).GetString(), FormatCount(100000000).GetString()};
    graph->m_labelFont = small;
    graph->m_crLabelText = RGB(166, 166, 166);
    graph->m_pBackground = &m_back;
    graph->RecalcLayout();
    graph->AddLine(side.line, side.fill, 100, 100000000);
    // Index 0 is the receiving graph and index 1 the sending one, following the order of sides.
    m_graphs[i] = graph;
    m_controls[side.graph] = graph;
    CXColorStatic* legend = text(side.legend, "", wxRect(24, top + 114, 12, 12), body, 0);
    // The legend takes the colour of the graph's line from the same entry, so the two cannot drift
    // apart.
    legend->m_icon = LegendIcon(ToWx(side.line));
    text(side.caption, side.captionText, wxRect(42, top + 111, 374, 16), body, 0);
    text(side.throughput, "Throughput:", wxRect(42, top + 127, 374, 16), body, 0);
  }
  const int axisTop = kTrafficGroup.y + 312;
  // The three labels divide the graphs' width of 392 pixels, from 24 to 416, and are aligned left,
  // centre and right so that the outer ones sit at the ends of the graph.
  text(2044, "1 minute ago", wxRect(24, axisTop, 130, 14), axis, 0);
  text(2050, "30 seconds ago", wxRect(155, axisTop, 130, 14), axis, q9ctl::SS_CENTER);
  text(2051, "Current", wxRect(286, axisTop, 130, 14), axis, q9ctl::SS_RIGHT);
}

// Derives all text colours from the two banner colours, so it has to run again whenever those
// change. It repaints nothing itself; SetBannerLook asks for the repaint afterwards.
void CSimpleModeFrame::ApplyColours() {
  const COLORREF bannerText = FromWx(m_bannerTextColour);
  const COLORREF secondary = FromWx(BannerSecondaryColour(m_bannerTextColour, m_bannerColour));
  // The traffic texts lie on the light gradient, where the banner's own colours would vanish.
  const COLORREF onLight = FromWx(m_bannerColour.ChangeLightness(70));
  auto colour = [this](int id, COLORREF c) {
    // The cast yields null for an id without a control as well as for a control of another class,
    // and such ids are passed over.
    if (auto* t = dynamic_cast<CXColorStatic*>(Control(id))) t->m_crText = c;
  };
  colour(IDC_STATUS, bannerText);
  for (int id : {IDC_SERVER, IDC_DURATION}) colour(id, secondary);
  // The casts give the braced list a single element type, without which the loop would not
  // compile.
  for (int id : {2045, 2043, int(IDC_INBOUND_VALUE), int(IDC_OUTBOUND_VALUE)}) colour(id, onLight);
  for (int id : {2044, 2050, 2051}) colour(id, RGB(153, 153, 153));
  for (int id : {IDC_NOTIFICATIONS, IDC_RETRY_AUTH}) {
    auto* l = dynamic_cast<CXColorStaticLink*>(Control(id));
    if (!l) continue;
    l->m_crText = l->m_crNormal = secondary;
    // The retry link changes to the full banner text colour under the mouse, while Notifications
    // keeps its colour.
    l->m_crHover = id == IDC_NOTIFICATIONS ? secondary : bannerText;
  }
}

// Paints from back to front: light gradient, banner, arcs, logo. The work is done on a local
// bitmap and m_back is replaced only at the end, so a failure returns false with the former
// picture untouched. With a picture logo it also moves the banner's controls, which therefore must
// exist by then.
bool CSimpleModeFrame::DrawBackground() {
  static const char* kWhere = "CSimpleModeDlg::DrawBackground";
  wxBitmap back(kWidth, kFullHeight, 24);
  if (!back.IsOk()) {
    Q9LOG_ERROR(kWhere, "Failed to draw bitmap object");
    return false;
  }
  wxMemoryDC dc(back);
  if (!dc.IsOk()) {
    Q9LOG_ERROR(kWhere, "Failed to create device context");
    return false;
  }
  FillVerticalGradient(dc, wxRect(0, 0, kWidth, kFullHeight), RGB(255, 255, 255), RGB(241, 243, 250));
  const wxRect banner = BannerRect();
  const q9ctl::HeaderBand band = q9ctl::HeaderBandFor(FromWx(m_bannerColour), GetComCtlVersion());
  if (band.gradient) {
    FillVerticalGradient(dc, banner, band.top, band.bottom);
  } else {
    dc.SetPen(*wxTRANSPARENT_PEN);
    // A flat band uses only its top colour.
    dc.SetBrush(wxBrush(ToWx(band.top)));
    dc.DrawRectangle(banner);
  }
  bool drawn = false;
  std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
  // The graphics context can be missing; the arcs are then left out and the rest is still drawn.
  if (gc && band.image) DrawBannerPicture(*gc, banner);
  if (m_logo.IsOk()) {
    if (m_bLogoIsIcon) {
      // An icon is stretched to the 48 by 48 square whatever its proportions, so the texts can
      // stay at their built places.
      dc.DrawBitmap(wxBitmap(m_logo.Scale(kLogo.width, kLogo.height, wxIMAGE_QUALITY_HIGH)), kLogo.x, kLogo.y, true);
      drawn = true;
    } else if (CGdiHelper::GdiPlusRunning()) {
      const wxRect target(kLogo.x, kLogo.y, 96, 48);
      // A picture is cropped to 96 by 48 from its top left corner and never scaled; a lower one is
      // centred in height. A logo of 120 by 30 shows 96 by 30 pixels, moved down by (48 - 30) / 2
      // = 9.
      const int w = std::min(m_logo.GetWidth(), target.width), h = std::min(m_logo.GetHeight(), target.height);
      const int dy = m_logo.GetHeight() < target.height ? (target.height - m_logo.GetHeight()) / 2 : 0;
      dc.DrawBitmap(wxBitmap(m_logo.GetSubImage(wxRect(0, 0, w, h))), target.x, target.y + dy, true);
      drawn = true;
      // The banner's texts start 10 pixels right of the picture.
      const int left = target.x + w + 10;
      for (int id : {IDC_STATUS, IDC_SERVER, IDC_DURATION, IDC_RETRY_AUTH}) {
        wxWindow* c = Control(id);
        const wxRect r = c->GetRect();
        // Only the left edge moves. With a logo 96 wide, left is 14 + 96 + 10 = 120 and the width
        // becomes 428 - 120 = 308. As the right edge is kept, drawing again with the same logo
        // gives the same places.
        c->SetSize(left, r.y, std::max(1, r.GetRight() + 1 - left), r.height);
      }
      wxWindow* mark = Control(IDC_NOTIFICATIONS_ICON);
      mark->Move(left, mark->GetPosition().y);
      wxWindow* notifications = Control(IDC_NOTIFICATIONS);
      // Restores the gap of 2 pixels that BuildControls leaves between the mark and its link.
      notifications->Move(mark->GetRect().GetRight() + 1 + 2, notifications->GetPosition().y);
    }
  }
  // Reached without a drawn logo when none is set, when its file could not be read, or when a
  // picture logo meets a drawing library that is not running. If the context is missing too, the
  // error is logged and the background is still used without an icon.
  if (!drawn && gc) {
    DrawDefaultBannerIcon(*gc, kLogo, m_bannerTextColour, m_bannerColour);
    drawn = true;
  } else if (!drawn) {
    Q9LOG_ERROR(kWhere, "Failed to load default banner icon");
  }
  // The graphics context draws through dc, so it has to go before the bitmap is taken out of dc.
  gc.reset();
  dc.SelectObject(wxNullBitmap);
  m_back = back;
  // Every control takes its background from the new picture.
  for (auto& [id, window] : m_controls) window->Refresh(false);
  return true;
}

void CSimpleModeFrame::SetBannerLook(const wxColour& back, const wxColour& text, const wxString& logoFile,
                                     const wxString& logoType) {
  m_bannerColour = back;
  m_bannerTextColour = text;
  // Cleared first, so that an empty name or a failed load leaves an invalid image, which
  // DrawBackground answers with the default icon instead of the former logo.
  m_logo = wxImage();
  if (!logoFile.empty()) {
    wxLogNull quiet;  // a file that is no image leaves the banner with the default icon
    // A registered PNG handler is taken as the sign that the image handlers are set up, which
    // avoids registering them again at each call.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
    m_logo.LoadFile(logoFile);
    // The given type decides between the stretched icon and the cropped picture, not the content
    // of the file. Upper and lower case are equal here.
    m_bLogoIsIcon = logoType.CmpNoCase("ico") == 0;
  }
  ApplyColours();
  // The flag is shared with the body, so the picture is redrawn at the next painting and not
  // inside this call.
  m_bBackDirty = true;
  Refresh(false);
}

// Switches between the three-button and the two-button layout. Place and faces change together,
// because the faces are bitmaps made for one size: 124 pixels wide in the one layout and 191 in
// the other.
void CSimpleModeFrame::ShowAutoConnectButton(bool shown) {
  if (shown == m_bAutoConnectShown) return;
  m_bAutoConnectShown = shown;
  // The static casts rely on BuildControls having made both buttons with this class.
  auto* connect = static_cast<CButtonVE2_BackgroundImage*>(Control(IDC_CONNECT));
  auto* disconnect = static_cast<CButtonVE2_BackgroundImage*>(Control(IDC_DISCONNECT));
  Control(IDC_AUTO_CONNECT)->Show(shown);
  Control(IDC_AUTO_CONNECT)->Enable(shown);
  if (shown) {
    connect->SetSize(m_home[IDC_CONNECT]);
    disconnect->SetSize(m_home[IDC_DISCONNECT]);
    connect->SetImages(FaceBitmap(IDB_FACE_CONNECT), FaceBitmap(IDB_FACE_CONNECT_PRESSED), FaceBitmap(IDB_FACE_CONNECT_HOT));
    disconnect->SetImages(FaceBitmap(IDB_FACE_DISCONNECT), FaceBitmap(IDB_FACE_DISCONNECT_PRESSED),
                          FaceBitmap(IDB_FACE_DISCONNECT_HOT));
  } else {
    connect->SetSize(TwoButtonRect(0));
    disconnect->SetSize(TwoButtonRect(1));
    connect->SetImages(FaceBitmap(IDB_WIDE_CONNECT), FaceBitmap(IDB_WIDE_CONNECT_PRESSED), FaceBitmap(IDB_WIDE_CONNECT_HOT));
    disconnect->SetImages(FaceBitmap(IDB_WIDE_DISCONNECT), FaceBitmap(IDB_WIDE_DISCONNECT_PRESSED),
                          FaceBitmap(IDB_WIDE_DISCONNECT_HOT));
  }
  connect->Refresh(false);
  disconnect->Refresh(false);
}

// Each call flips the state, so the first call from BuildControls hides the graph because
// m_bGraphShown is still true at that point. The buttons move by a relative distance, which stays
// right only while the flag matches their present place.
void CSimpleModeFrame::OnShowGraph() {
  const bool show = !m_bGraphShown;
  const int connectionBottom = kConnectionGroup.GetBottom() + 1, trafficBottom = kTrafficGroup.GetBottom() + 1;
  // The distance is 592 - 254 = 338 pixels: the buttons go from 602 to 264 and the client height
  // from 644 to 306.
  const int delta = trafficBottom - connectionBottom;
  for (auto& [id, window] : m_controls) {
    const int top = window->GetPosition().y;
    // Has to run before the buttons move. When hiding, they are still at 602 and outside the
    // range; moved up to 264 first, they would be hidden along with the graph. When showing, they
    // are inside the range, but are only shown again.
    if (top > connectionBottom && top < trafficBottom) window->Show(show);
  }
  for (int id : {IDC_CHANGE_SERVER, IDC_SHOW_GRAPH, IDC_VIEW_DETAILS}) {
    wxWindow* b = Control(id);
    b->Move(b->GetPosition().x, b->GetPosition().y + (show ? delta : -delta));
  }
  SetControlText(IDC_SHOW_GRAPH, show ? "Hide Graph" : "Show Graph");
  SetClientSize(kWidth, show ? kFullHeight : kFullHeight - delta);
  m_body->SetSize(kWidth, show ? kFullHeight : kFullHeight - delta);
  m_bGraphShown = show;
}

// Builds the menu afresh at each call from the state the logic reports, so nothing has to be kept
// in step between two openings. Without the logic no menu appears.
void CSimpleModeFrame::ShowPopupMenu(const wxPoint& screen) {
  if (!m_logic) return;
  const CSimpleModeDlg::MenuState state = m_logic->OnInitMenuPopup();
  // The toolkit takes item numbers below 32767: the mode items carry their buttons' commands.
  auto item = [](UINT command) {
    // Every command other than connect and disconnect maps to Auto-Connect, zero included, so only
    // the three mode commands may be passed.
    return command == ID_MENU_CONNECT ? IDC_CONNECT : command == ID_MENU_DISCONNECT ? IDC_DISCONNECT : IDC_AUTO_CONNECT;
  };
  wxMenu menu;
  menu.Append(ID_CHANGE_SERVER_MENU, "Change &Server");
  menu.AppendSeparator();
  // The item is offered only while the layout has the button and the button itself is visible.
  if (m_bAutoConnectShown && Control(IDC_AUTO_CONNECT)->IsShown())
    menu.AppendCheckItem(item(ID_MENU_AUTO_CONNECT), "&Auto-Connect");
  menu.AppendCheckItem(item(ID_MENU_CONNECT), "&Connect");
  menu.AppendCheckItem(item(ID_MENU_DISCONNECT), "&Disconnect");
  menu.Enable(ID_CHANGE_SERVER_MENU, state.changeServerEnabled);
  // A checked mode of zero means no mark and must be tested first, as item would turn it into
  // Auto-Connect. The search guards against marking the Auto-Connect item when it was left out
  // above.
  if (state.checkedMode && menu.FindItem(item(state.checkedMode))) menu.Check(item(state.checkedMode), true);
  // PopupMenu returns only once the menu is closed, so the menu can live on the stack. It expects
  // client coordinates of the frame, hence the conversion.
  PopupMenu(&menu, ScreenToClient(screen));
}

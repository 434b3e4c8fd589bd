/*
 * Draws a line graph with optional filled areas, grid lines and a column of labels. The add
 * methods change the series in m_lines and invalidate the plot, while RecalcLayout measures the
 * labels and stores the rectangles that PaintTo works from. Each series is stroked through a small
 * drawer interface, with a smooth version on a Cairo context and a plain version on the dc. The
 * plain one takes over whenever the smooth one can't be set up.
 */
#include "GraphStatic.h"

#include <wx/dcbuffer.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>

#include <memory>

#include "DCBitmap.h"
#include "GdiHelper.h"

using namespace q9ctl;

namespace {

constexpr COLORREF kGrid = RGB(235, 235, 235);
constexpr COLORREF kBorder = RGB(214, 213, 217);

// Draws one segment with its point marks.
class CGraphLineDrawerIf {
 public:
  virtual ~CGraphLineDrawerIf() = default;
  virtual void DrawLine(Point from, Point to, bool markStart, bool markEnd) = 0;
};

// Marks are two ellipses, a white-outlined one and a smaller one in the line colour on top. With
// w_ = 3 the first has a box of 6 pixels and the second a box of 4, both centred on the point.
class CGdiGraphLineDrawerImpl : public CGraphLineDrawerIf {
 public:
  CGdiGraphLineDrawerImpl(wxDC& dc, COLORREF c, int w) : dc_(dc), pen_(ToWx(c), w), white_(*wxWHITE, w), brush_(ToWx(c)), w_(w) {}
  void DrawLine(Point a, Point b, bool ms, bool me) override {
    dc_.SetPen(pen_);
    dc_.SetBrush(brush_);
    dc_.DrawLine(a.x, a.y, b.x, b.y);
    for (auto [p, mark] : {std::pair{a, ms}, std::pair{b, me}}) {
      if (!mark) continue;
      dc_.SetPen(white_);
      dc_.DrawEllipse(p.x - w_, p.y - w_, 2 * w_, 2 * w_);
      dc_.SetPen(pen_);
      dc_.DrawEllipse(p.x - (w_ - 1), p.y - (w_ - 1), 2 * (w_ - 1), 2 * (w_ - 1));
    }
  }

 private:
  wxDC& dc_;
  wxPen pen_, white_;
  wxBrush brush_;
  int w_;
};

class CGdiPlusGraphLineDrawerImpl : public CGraphLineDrawerIf {
 public:
  CGdiPlusGraphLineDrawerImpl(wxDC& dc, COLORREF c, float w, const Rect& clip) : w_(w) {
    // A Cairo context is made here only for a memory dc. For another kind g_ stays null and Ok()
    // returns false; DrawLine must not be called then, as it uses g_ unchecked.
    auto* m = dynamic_cast<wxMemoryDC*>(&dc);
    if (m) g_.reset(wxGraphicsRenderer::GetCairoRenderer()->CreateContext(*m));
    if (!g_) return;
    g_->SetAntialiasMode(wxANTIALIAS_DEFAULT);
    // The drawing keeps the context's origin: the memory context's device origin.
    wxPoint o = dc.GetDeviceOrigin();
    g_->Translate(o.x, o.y);
    // The context gets its own clip to the plot, set after the translation so that both use the
    // dc's logical coordinates.
    g_->Clip(clip.left, clip.top, clip.Width(), clip.Height());
    colour_ = wxColour(GetRValue(c), GetGValue(c), GetBValue(c), 255);
  }
  bool Ok() const { return g_ != nullptr; }
  void DrawLine(Point a, Point b, bool ms, bool me) override {
    g_->SetPen(g_->CreatePen(wxGraphicsPenInfo(colour_).Width(w_)));
    g_->StrokeLine(a.x, a.y, b.x, b.y);
    for (auto [p, mark] : {std::pair{a, ms}, std::pair{b, me}}) {
      if (!mark) continue;
      g_->SetPen(wxNullGraphicsPen);
      g_->SetBrush(wxBrush(colour_));
      // The dot is filled first and the white ring is drawn half a pixel outside it: with w_ = 2
      // the dot is 4 wide and the ring 5.
      g_->DrawEllipse(p.x - w_, p.y - w_, 2 * w_, 2 * w_);
      g_->SetBrush(wxNullGraphicsBrush);
      g_->SetPen(g_->CreatePen(wxGraphicsPenInfo(*wxWHITE).Width(1.0)));
      g_->DrawEllipse(p.x - (w_ + 0.5), p.y - (w_ + 0.5), 2 * (w_ + 0.5), 2 * (w_ + 0.5));
    }
  }

 private:
  std::unique_ptr<wxGraphicsContext> g_;
  wxColour colour_;
  float w_;
};

}  // namespace

CGraphStatic::CGraphStatic(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size) { Create(parent, id, pos, size); }

bool CGraphStatic::Create(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  if (!wxControl::Create(parent, id, pos, size, wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE)) return false;
  BindBufferedPaint(*this, [this](wxDC& dc) { PaintTo(dc); });
  return true;
}

// Values may arrive before the window exists, hence the handle test. Only the plot is invalidated,
// because new values don't alter the labels or margins.
void CGraphStatic::InvalidatePlot() {
  if (GetHandle()) RefreshRect(ToWx(m_layout.plot), false);
}

// Like the other add methods, this repaints even if m_lines refuses the change, and passes the
// verdict back to the caller.
bool CGraphStatic::AddLine(COLORREF line, COLORREF fill, double minimum, double maximum) {
  bool ok = m_lines.AddLine(line, fill, minimum, maximum);
  InvalidatePlot();
  return ok;
}
bool CGraphStatic::AddValue(std::size_t s, double v) {
  bool ok = m_lines.AddValue(s, v);
  InvalidatePlot();
  return ok;
}
bool CGraphStatic::AddValues(const std::vector<double>& v) {
  bool ok = m_lines.AddValues(v);
  InvalidatePlot();
  return ok;
}
bool CGraphStatic::AddGapToAll(int count) {
  bool ok = m_lines.AddGapToAll(count);
  InvalidatePlot();
  return ok;
}
bool CGraphStatic::AddGap(std::size_t s, int count) {
  bool ok = m_lines.AddGap(s, count);
  InvalidatePlot();
  return ok;
}

// PaintTo uses the stored layout as it is, so this has to run again after a change of size,
// margins, labels or label font. The one-pixel bitmap only provides a dc for measuring.
void CGraphStatic::RecalcLayout() {
  wxBitmap b(1, 1, 24);
  wxMemoryDC dc(b);
  if (m_labelFont.IsOk()) dc.SetFont(m_labelFont);
  int column = 0;
  for (const std::string& l : m_labels) {
    wxCoord w = 0, h = 0;
    dc.GetTextExtent(wxString::FromUTF8(l.c_str()), &w, &h);
    // The widest label sets the column: widths of 20, 34 and 28 give 34. With no labels it stays
    // 0.
    column = std::max(column, static_cast<int>(w));
  }
  const wxSize sz = GetClientSize();
  m_layout = LayoutGraph({0, 0, sz.x, sz.y}, column, m_nLeftMargin, m_nRightMargin, m_nTopMargin, m_nBottomMargin);
}

void CGraphStatic::PaintTo(wxDC& dc) {
  const wxSize sz = GetClientSize();
  // Background: the part of the parent's picture under the control, or the colour; then the plot.
  DrawBackground(dc, *this, m_pBackground, wxRect(0, 0, sz.x, sz.y), m_crBackground);
  const Rect& plot = m_layout.plot;
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(wxBrush(ToWx(m_crPlot)));
  dc.DrawRectangle(ToWx(plot));
  // Series and grid, clipped to the plot.
  {
    wxDCClipper clip(dc, ToWx(plot));
    const bool smooth = CGdiHelper::GdiPlusRunning();
    // Fills go down in a pass of their own before the grid and the lines. In a single pass, the
    // area of a later series would cover the line of an earlier one.
    for (std::size_t i = 0; i < m_lines.Count(); ++i) {
      const CGraphSeries& s = m_lines[i];
      if (!s.m_fillEnabled) continue;
      // The same width choice is used for the lines below, so the top of the fill and the line
      // over it are mapped to the same points.
      auto points = s.MapSamples(plot, smooth ? s.m_gdiPlusLineWidth : s.m_gdiLineWidth);
      dc.SetPen(*wxTRANSPARENT_PEN);
      dc.SetBrush(wxBrush(ToWx(s.m_fillColour)));
      for (const auto& poly : CGraphSeries::FillPolygons(points, plot.bottom)) {
        wxPoint pts[4];
        for (int k = 0; k < 4; ++k) pts[k] = wxPoint(poly[k].x, poly[k].y);
        dc.DrawPolygon(4, pts);
      }
    }
    dc.SetPen(wxPen(ToWx(kGrid)));
    for (int x : VerticalGridLines(plot, m_nVertGridLines)) dc.DrawLine(x, plot.top, x, plot.bottom);
    for (int y : HorizontalGridLines(m_layout.label, m_labels.size(), m_nHorzGridLines))
      dc.DrawLine(plot.left, y, plot.right, y);
    for (std::size_t i = 0; i < m_lines.Count(); ++i) {
      const CGraphSeries& s = m_lines[i];
      auto points = s.MapSamples(plot, smooth ? s.m_gdiPlusLineWidth : s.m_gdiLineWidth);
      std::unique_ptr<CGraphLineDrawerIf> drawer;
      if (smooth) {
        // Each series has its own context, which ends with the loop pass. Its drawing is therefore
        // complete before the next series or the border is drawn on the same dc.
        auto g = std::make_unique<CGdiPlusGraphLineDrawerImpl>(dc, s.m_lineColour, s.m_gdiPlusLineWidth, plot);
        if (g->Ok()) drawer = std::move(g);
      }
      if (!drawer) drawer = std::make_unique<CGdiGraphLineDrawerImpl>(dc, s.m_lineColour, s.m_gdiLineWidth);
      for (const GraphSegment& seg : CGraphSeries::Segments(points)) drawer->DrawLine(seg.from, seg.to, seg.markStart, seg.markEnd);
    }
  }
  // Border and labels.
  dc.SetPen(wxPen(ToWx(kBorder)));
  // An empty brush keeps the border rectangle from painting over the finished plot.
  dc.SetBrush(*wxTRANSPARENT_BRUSH);
  dc.DrawRectangle(ToWx(plot));
  // A single label is not drawn; the column needs at least two.
  if (m_labels.size() >= 2) {
    if (m_labelFont.IsOk()) dc.SetFont(m_labelFont);
    dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
    dc.SetTextForeground(ToWx(m_crLabelText));
    for (std::size_t i = 0; i < m_labels.size(); ++i) {
      wxString t = wxString::FromUTF8(m_labels[i].c_str());
      wxCoord w = 0, h = 0;
      dc.GetTextExtent(t, &w, &h);
      // Right-aligned in the column: with its right edge at 60, a text 25 wide starts at 35.
      dc.DrawText(t, m_layout.label.right - w, LabelTop(m_layout.label, i, m_labels.size(), h));
    }
  }
}

// A small scrolling chart of value series on a logarithmic scale, painted
// through an off-screen bitmap; lines anti-aliased through a Cairo graphics
// context when the smooth path runs, plain lines otherwise.
#pragma once

#include <wx/bitmap.h>
#include <wx/control.h>

#include <string>
#include <vector>

#include "ctl_graph_logic.h"

class CGraphStatic : public wxControl {
 public:
  CGraphStatic() = default;
  CGraphStatic(wxWindow* parent, int id, const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize);
  bool Create(wxWindow* parent, int id, const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize);

  bool AddLine(COLORREF line, COLORREF fill, double minimum, double maximum);
  virtual bool AddValue(std::size_t series, double value);
  virtual bool AddValues(const std::vector<double>& values);
  virtual bool AddGapToAll(int count);
  virtual bool AddGap(std::size_t series, int count);
  void RecalcLayout();
  // The whole chart into a device context of the client's size.
  void PaintTo(wxDC& dc);
  const q9ctl::GraphLayout& Layout() const { return m_layout; }
  CGraphLines& Lines() { return m_lines; }

  int m_nLeftMargin = 5, m_nRightMargin = 5, m_nTopMargin = 5, m_nBottomMargin = 5;
  wxFont m_labelFont;
  std::vector<std::string> m_labels;
  const wxBitmap* m_pBackground = nullptr;
  COLORREF m_crBackground = q9ctl::RGB(255, 255, 255), m_crPlot = q9ctl::RGB(255, 255, 255), m_crLabelText = 0;
  int m_nVertGridLines = 3, m_nHorzGridLines = 2;

 private:
  void InvalidatePlot();
  CGraphLines m_lines;
  q9ctl::GraphLayout m_layout;
};

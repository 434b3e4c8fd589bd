// The graph control's data and geometry: series of the last 20 samples on a
// logarithmic scale, where samples, segments, point marks, fill polygons, grid
// lines and labels go. No display needed.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "ctl_defs.h"

struct GraphSample {
  double value = 0;
  bool valid = false;
};

struct GraphPoint {
  int x = 0;
  double y = 0;
  bool valid = false;
};
struct GraphSegment {
  q9ctl::Point from, to;
  bool markStart = false, markEnd = false;
};

class CGraphSeries {
 public:
  CGraphSeries(COLORREF line, COLORREF fill, double minimum, double maximum)
      : m_minimum(minimum), m_maximum(maximum), m_lineColour(line), m_fillColour(fill) {}

  void AddSample(double value, bool valid);
  // The samples in pixels: y on the scale between the plot's edges inset by
  // the line width w, x from the right edge leftwards, a plot width / (capacity - 1) apart.
  std::vector<GraphPoint> MapSamples(const q9ctl::Rect& plot, double lineWidth) const;
  // Segments between neighbouring valid samples, with their point marks.
  static std::vector<GraphSegment> Segments(const std::vector<GraphPoint>& points);
  // The fill polygons (four corners each) between neighbouring valid samples.
  static std::vector<std::vector<q9ctl::Point>> FillPolygons(const std::vector<GraphPoint>& points, int plotBottom);

  const std::deque<GraphSample>& Samples() const { return m_samples; }

  double m_minimum, m_maximum;
  int m_capacity = 20;
  std::deque<GraphSample> m_samples;
  bool m_fillEnabled = true;
  COLORREF m_lineColour, m_fillColour;
  int m_gdiLineWidth = 3;
  float m_gdiPlusLineWidth = 2.5f;
};

class CGraphLines {
 public:
  virtual ~CGraphLines() = default;
  // Appends a series; minimum and maximum must be above 0 and differ.
  bool AddLine(COLORREF line, COLORREF fill, double minimum, double maximum);
  bool AddValue(std::size_t series, double value);
  bool AddValues(const std::vector<double>& values);
  bool AddGap(std::size_t series, int count);
  bool AddGapToAll(int count);
  std::size_t Count() const { return m_series.size(); }
  CGraphSeries& operator[](std::size_t i) { return *m_series[i]; }
  const CGraphSeries& operator[](std::size_t i) const { return *m_series[i]; }

 private:
  std::vector<std::unique_ptr<CGraphSeries>> m_series;
};

namespace q9ctl {

struct GraphLayout {
  Rect client, label, plot;
};
GraphLayout LayoutGraph(const Rect& client, int labelColumnWidth, int left = 5, int right = 5, int top = 5,
                        int bottom = 5);
// The x of each vertical grid line and the y of each horizontal one.
std::vector<int> VerticalGridLines(const Rect& plot, int count);
std::vector<int> HorizontalGridLines(const Rect& label, std::size_t labels, int count);
// The top of label i of n whose text is h high (nothing with fewer than two labels).
int LabelTop(const Rect& label, std::size_t i, std::size_t n, int h);

}  // namespace q9ctl

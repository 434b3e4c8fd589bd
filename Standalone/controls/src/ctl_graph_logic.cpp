/*
 * Keeps the samples of logarithmic graph lines and works out where lines, fills, grid lines and
 * labels go. CGraphLines checks its arguments and passes values or gaps on to its CGraphSeries
 * objects. MapSamples turns one series into points, and Segments and FillPolygons both work from
 * those points, joining neighbours only where both are valid.
 */
#include "ctl_graph_logic.h"

#include <cmath>

// Raises a value below m_minimum to it, so that log10 in MapSamples gets no zero or negative
// number. The oldest samples fall out once m_capacity is passed.
void CGraphSeries::AddSample(double value, bool valid) {
  m_samples.push_back(valid ? GraphSample{std::max(m_minimum, value), true} : GraphSample{0, false});
  while (m_samples.size() > static_cast<std::size_t>(m_capacity)) m_samples.pop_front();
}

std::vector<GraphPoint> CGraphSeries::MapSamples(const q9ctl::Rect& plot, double w) const {
  std::vector<GraphPoint> out;
  const double low = plot.bottom - w, high = plot.top + w;
  const double lmin = std::log10(m_minimum), lmax = std::log10(m_maximum);
  const double h = static_cast<double>(plot.right - plot.left) / (m_capacity - 1);
  const std::size_t m = m_samples.size();
  // The newest sample sits at plot.right and each older one a step h further left. An invalid
  // sample still gets a point, so a gap keeps its width.
  for (std::size_t i = 0; i < m; ++i) {
    GraphPoint p;
    p.x = static_cast<int>(plot.right - static_cast<double>(m - i - 1) * h);
    if (m_samples[i].valid) {
      p.valid = true;
      // Pixel y grows downward: with limits 1 and 100, low 100 and high 0, the value 10 gives 1 *
      // -100 / 2 + 100 = 50.
      p.y = (std::log10(m_samples[i].value) - lmin) * (high - low) / (lmax - lmin) + low;
    }
    out.push_back(p);
  }
  return out;
}

std::vector<GraphSegment> CGraphSeries::Segments(const std::vector<GraphPoint>& p) {
  std::vector<GraphSegment> out;
  const std::size_t m = p.size();
  for (std::size_t i = 0; i + 1 < m; ++i) {
    if (!p[i].valid || !p[i + 1].valid) continue;
    // The two flags tell whether a point comes before the segment's start and after its end.
    out.push_back({{p[i].x, static_cast<int>(p[i].y)}, {p[i + 1].x, static_cast<int>(p[i + 1].y)}, i > 0, i + 1 < m - 1});
  }
  return out;
}

std::vector<std::vector<q9ctl::Point>> CGraphSeries::FillPolygons(const std::vector<GraphPoint>& p, int bottom) {
  std::vector<std::vector<q9ctl::Point>> out;
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    if (!p[i].valid || !p[i + 1].valid) continue;
    out.push_back({{p[i].x, bottom},
                   {p[i].x, static_cast<int>(p[i].y)},
                   {p[i + 1].x, static_cast<int>(p[i + 1].y)},
                   {p[i + 1].x, bottom}});
  }
  return out;
}

bool CGraphLines::AddLine(COLORREF line, COLORREF fill, double minimum, double maximum) {
  // Written as !(x > 0) so that NaN is refused too; equal limits would make MapSamples divide by
  // zero.
  if (!(minimum > 0) || !(maximum > 0) || minimum == maximum) return false;
  m_series.push_back(std::make_unique<CGraphSeries>(line, fill, minimum, maximum));
  return true;
}

bool CGraphLines::AddValue(std::size_t series, double value) {
  if (series >= m_series.size()) return false;
  m_series[series]->AddSample(value, true);
  return true;
}

bool CGraphLines::AddValues(const std::vector<double>& values) {
  // Checked before anything is added, so a wrong count leaves the series unchanged and in step.
  if (values.size() != m_series.size()) return false;
  for (std::size_t i = 0; i < values.size(); ++i) m_series[i]->AddSample(values[i], true);
  return true;
}

bool CGraphLines::AddGap(std::size_t series, int count) {
  if (series >= m_series.size()) return false;
  CGraphSeries& s = *m_series[series];
  // More than m_capacity gaps would only push out other gaps.
  for (int i = 0; i < std::min(count, s.m_capacity); ++i) s.AddSample(0, false);
  return true;
}

bool CGraphLines::AddGapToAll(int count) {
  for (std::size_t i = 0; i < m_series.size(); ++i) AddGap(i, count);
  return true;
}

namespace q9ctl {

GraphLayout LayoutGraph(const Rect& client, int column, int left, int right, int top, int bottom) {
  GraphLayout l;
  l.client = client;
  l.label = {client.left + left, client.top + top, client.left + left + column, client.bottom - bottom};
  l.plot = {l.label.right + 5, l.label.top, client.right - right, l.label.bottom};
  return l;
}

std::vector<int> VerticalGridLines(const Rect& plot, int count) {
  std::vector<int> xs;
  const double step = static_cast<double>(plot.right - plot.left) / (count + 1);
  for (int i = 1; i <= count; ++i) xs.push_back(plot.left + static_cast<int>(i * step));
  return xs;
}

std::vector<int> HorizontalGridLines(const Rect& label, std::size_t labels, int count) {
  std::vector<int> ys;
  if (labels < 2) return ys;
  const int n = static_cast<int>(labels);
  // Lines fall on label positions: 11 labels and count 4 give step 2 and lines at labels 2, 4, 6
  // and 8.
  const int step = (n - 1) / (count + 1);
  for (int k = step, drawn = 0; k < n && drawn < count; k += step, ++drawn)
    ys.push_back(label.bottom - (label.bottom - label.top) * k / (n - 1));
  return ys;
}

int LabelTop(const Rect& label, std::size_t i, std::size_t n, int h) {
  // Label 0 is at the bottom, and n must be at least 2 because of the division. The end labels are
  // raised by other shares of h than the rest, which are centred on their position.
  const int y = label.bottom - (label.bottom - label.top) * static_cast<int>(i) / static_cast<int>(n - 1);
  if (i == 0) return y - 3 * h / 5;
  if (i == n - 1) return y - h / 3;
  return y - h / 2;
}

}  // namespace q9ctl

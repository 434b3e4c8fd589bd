// The graph control's series and geometry.
#include <gtest/gtest.h>

#include "ctl_graph_logic.h"

using namespace q9ctl;

namespace {

// Checks the graph's numbers without a window: which scales and values a series takes, where its
// samples land in a plot, how gaps split the line and its fill, and where grid lines and labels
// go. The series tests fill a CGraphLines, map one series into this plot and hand the points on to
// Segments and FillPolygons. The expected pixels are worked out from the 20 samples a series
// keeps.
const Rect kPlot{40, 5, 230, 105};  // 190 wide: h = 10

TEST(GraphSeries, AddLineRefusesScalesItCannotMap) {
  CGraphLines lines;
  // The scale is logarithmic, so the minimum must be above zero and the maximum above the minimum.
  // The final count shows that a refused line leaves nothing behind.
  EXPECT_FALSE(lines.AddLine(0, 0, 0, 100));
  EXPECT_FALSE(lines.AddLine(0, 0, -1, 100));
  EXPECT_FALSE(lines.AddLine(0, 0, 100, 100));
  EXPECT_FALSE(lines.AddLine(0, 0, 100, -5));
  EXPECT_TRUE(lines.AddLine(0, 0, 100, 100000000));
  EXPECT_EQ(lines.Count(), 1u);
}

TEST(GraphSeries, FiveSamplesLieAtTheRightEdge) {
  CGraphLines lines;
  lines.AddLine(0, 0, 100, 100000000);
  for (double v : {100.0, 1000.0, 10000.0, 1e8, 50.0}) lines.AddValue(0, v);
  auto points = lines[0].MapSamples(kPlot, 3.0);
  ASSERT_EQ(points.size(), 5u);
  // Twenty samples span 19 steps, and 190 / 19 is 10 pixels. The newest sits on the right edge,
  // 230, and older ones step left from it.
  const int xs[] = {190, 200, 210, 220, 230};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(points[i].x, xs[i]);
  // log scale: low edge 105 - 3 = 102, high edge 5 + 3 = 8, 6 decades.
  EXPECT_DOUBLE_EQ(points[0].y, 102.0);
  // 1000 is one decade above the minimum of 100, so it rises a sixth of the 94 usable pixels, to
  // about 86.3.
  EXPECT_NEAR(points[1].y, 102.0 - 94.0 / 6, 1e-9);
  EXPECT_NEAR(points[3].y, 8.0, 1e-9);
  EXPECT_DOUBLE_EQ(points[4].y, 102.0);  // below the minimum: on the bottom edge
  auto gdiPlus = lines[0].MapSamples(kPlot, 2.5);
  EXPECT_DOUBLE_EQ(gdiPlus[0].y, 102.5);
}

TEST(GraphSeries, TwentyOneSamplesDropTheOldest) {
  CGraphLines lines;
  lines.AddLine(0, 0, 1, 1000);
  for (int i = 1; i <= 21; ++i) lines.AddValue(0, i);
  const auto& samples = lines[0].Samples();
  ASSERT_EQ(samples.size(), 20u);
  EXPECT_EQ(samples.front().value, 2);
  auto points = lines[0].MapSamples(kPlot, 3.0);
  // The oldest of 20 samples is 19 steps of 10 left of 230, which is exactly the plot's left edge.
  EXPECT_EQ(points.front().x, 40);
  EXPECT_EQ(points.back().x, 230);
}

TEST(GraphSeries, GapsBreakSegmentsButMarksStay) {
  CGraphLines lines;
  lines.AddLine(0, 0, 1, 1000);
  lines.AddValue(0, 10);
  lines.AddValue(0, 20);
  lines.AddValue(0, 30);
  lines.AddGap(0, 1);
  lines.AddValue(0, 40);
  lines.AddValue(0, 50);
  lines.AddValue(0, 60);
  auto points = lines[0].MapSamples(kPlot, 3.0);
  auto segments = CGraphSeries::Segments(points);
  // The gap takes a place of its own at index 3, so the values after it start at index 4 and no
  // segment touches point 3.
  ASSERT_EQ(segments.size(), 4u);  // 0-1, 1-2, 4-5, 5-6
  EXPECT_FALSE(segments[0].markStart);  // the oldest sample
  EXPECT_TRUE(segments[0].markEnd);
  EXPECT_TRUE(segments[1].markEnd);  // the point before the gap keeps its mark
  EXPECT_TRUE(segments[2].markStart);  // and the one after it
  EXPECT_FALSE(segments[3].markEnd);  // the newest sample
  EXPECT_EQ(segments[1].to.x, points[2].x);
  EXPECT_EQ(segments[2].from.x, points[4].x);
  auto polygons = CGraphSeries::FillPolygons(points, kPlot.bottom);
  ASSERT_EQ(polygons.size(), 4u);
  EXPECT_EQ(polygons[0][0], (Point{points[0].x, 105}));
  // A polygon starts on the base line and goes up to the sample, whose height is cut to a whole
  // pixel.
  EXPECT_EQ(polygons[0][1], (Point{points[0].x, static_cast<int>(points[0].y)}));
  // Values and gaps for all series at once.
  EXPECT_FALSE(lines.AddValues({1, 2}));
  EXPECT_TRUE(lines.AddValues({7}));
  EXPECT_FALSE(lines.AddValue(1, 5));
  EXPECT_FALSE(lines.AddGap(1, 1));
  // Fifty gaps push out all the values, and the series still holds 20 samples but has nothing to
  // join.
  EXPECT_TRUE(lines.AddGapToAll(50));
  EXPECT_EQ(lines[0].Samples().size(), 20u);
  EXPECT_TRUE(CGraphSeries::Segments(lines[0].MapSamples(kPlot, 3.0)).empty());
}

TEST(GraphGeometry, LayoutGridAndLabels) {
  GraphLayout l = LayoutGraph({0, 0, 240, 110}, 30);
  EXPECT_EQ(l.label, (Rect{5, 5, 35, 105}));
  EXPECT_EQ(l.plot, (Rect{40, 5, 235, 105}));
  // Three lines cut the width of 200 into four parts of 50. One pixel more changes nothing,
  // because the division drops the remainder.
  EXPECT_EQ(VerticalGridLines({40, 5, 240, 105}, 3), (std::vector<int>{90, 140, 190}));
  EXPECT_EQ(VerticalGridLines({40, 5, 241, 105}, 3), (std::vector<int>{90, 140, 190}));
  // Seven labels and two lines: at the third and fifth label.
  EXPECT_EQ(HorizontalGridLines(l.label, 7, 2), (std::vector<int>{105 - 100 * 2 / 6, 105 - 100 * 4 / 6}));
  // A single label leaves no distance between labels to divide, so there are no lines.
  EXPECT_TRUE(HorizontalGridLines(l.label, 1, 2).empty());
  EXPECT_EQ(HorizontalGridLines(l.label, 2, 2), (std::vector<int>{105, 105}));
  EXPECT_EQ(LabelTop(l.label, 0, 7, 13), 105 - 7);
  EXPECT_EQ(LabelTop(l.label, 6, 7, 13), 5 - 4);
  EXPECT_EQ(LabelTop(l.label, 3, 7, 13), 55 - 6);
}

}  // namespace

#include "vision/clip_segment.h"

#include <gtest/gtest.h>

namespace {

TEST(ClipSegment, Cases) {
  struct Case {
    double x0, y0, x1, y1;
    bool inside;
    double cx0, cy0, cx1, cy1;  // expected end points (the input ones when outside)
  } cases[] = {
      {1, 1, 3, 2, true, 1, 1, 3, 2},                // wholly inside: unchanged
      {-5, 1, -1, 4, false, -5, 1, -1, 4},           // wholly left
      {10, -2, 10, 7, true, 10, 0, 10, 5},           // vertical on x = right
      {11, 1, 11, 3, false, 11, 1, 11, 3},           // vertical right of the rectangle
      {-2, 2, 12, 2, true, 0, 2, 10, 2},             // crosses the whole width
      {12, 2, -2, 2, true, 10, 2, 0, 2},             // same, reversed
      {-1, -1, 11, 5, true, 1, 0, 10, 4.5},          // enters on top, leaves on the right
      {-4, 3, 3, 10, false, -4, 3, 3, 10},           // passes the corner outside
      {4, 4, 4, 4, true, 4, 4, 4, 4},                // a point inside
  };
  for (const Case& c : cases) {
    TooN::Vector<2> p0 = TooN::makeVector(c.x0, c.y0), p1 = TooN::makeVector(c.x1, c.y1);
    EXPECT_EQ(vision::clip_segment(10, 5, p0, p1), c.inside) << c.x0 << "," << c.y0 << " " << c.x1 << "," << c.y1;
    EXPECT_NEAR(p0[0], c.cx0, 1e-12);
    EXPECT_NEAR(p0[1], c.cy0, 1e-12);
    EXPECT_NEAR(p1[0], c.cx1, 1e-12);
    EXPECT_NEAR(p1[1], c.cy1, 1e-12);
  }
}

}  // namespace

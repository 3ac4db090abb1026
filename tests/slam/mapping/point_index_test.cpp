/*
 * Checks that the index returns neighbours nearest first, with squared distances, and that an
 * index never built or built from no points finds nothing. The points lie on the x axis, so each
 * expected distance is a plain difference squared, and their shuffled order keeps an index from
 * matching its rank.
 */
#include "slam/mapping/point_index.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<slam::Point> points_at(const std::vector<double>& xs) {
  std::vector<slam::Point> points;
  for (double x : xs) points.push_back(slam::Point(TooN::makeVector(x, 0.0, 0.0)));
  return points;
}

TEST(PointIndex, NearestAndWithinUseSquaredDistances) {
  slam::PointIndex index(2);
  std::uint32_t indices[3];
  double distances[3];
  // Nothing built yet, then an empty vector.
  EXPECT_EQ(index.nearest(TooN::Zeros, 3, 0, indices, distances), 0u);
  const std::vector<slam::Point> none;
  index.rebuild(none);
  // Starts with a stale entry, so the empty result shows that within() clears its output.
  std::vector<slam::PointIndex::Neighbour> neighbours = {{1, 1.0}};
  index.within(TooN::Zeros, 10, neighbours);
  EXPECT_TRUE(neighbours.empty());

  const std::vector<slam::Point> points = points_at({5, 0.5, -2, 1, 3, 0.25, 8});
  index.rebuild(points);
  // From 0.2 the nearest are 0.25, 0.5 and 1, at squared distances 0.0025, 0.09 and 0.64.
  ASSERT_EQ(index.nearest(TooN::makeVector(0.2, 0.0, 0.0), 3, 0, indices, distances), 3u);
  EXPECT_EQ(indices[0], 5u);
  EXPECT_EQ(indices[1], 1u);
  EXPECT_EQ(indices[2], 3u);
  EXPECT_NEAR(distances[1], 0.09, 1e-12);
  // Squared radius 4: points within distance 2, sorted, the one at exactly 2 excluded.
  index.within(TooN::makeVector(1.0, 0.0, 0.0), 4.0, neighbours);
  ASSERT_EQ(neighbours.size(), 3u);
  EXPECT_EQ(neighbours[0].first, 3u);
  EXPECT_EQ(neighbours[1].first, 1u);
  EXPECT_EQ(neighbours[2].first, 5u);
  EXPECT_NEAR(neighbours[2].second, 0.5625, 1e-12);
}

}  // namespace

#include "targets/planar_object_finder.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "targets/planar_object_finder_impl.h"

namespace {

typedef slam::PlanarObjectFinder::BinPriorityQueue Queue;

std::vector<int> counts(const Queue& queue) {
  std::vector<int> out;
  for (const Queue::Bin& bin : queue.bins()) out.push_back(bin.count);
  return out;
}

TEST(BinPriorityQueue, KeepsTheHighestBins) {
  Queue queue;
  queue.reset(5, 2);
  for (int count = 1; count <= 6; ++count) queue.push(0, count, 0, count);
  EXPECT_EQ(counts(queue), (std::vector<int>{2, 3, 4, 5, 6}));
  // Below the lowest count held, with enough bins of its target: dropped.
  queue.push(0, 9, 0, 1);
  EXPECT_EQ(counts(queue), (std::vector<int>{2, 3, 4, 5, 6}));
}

TEST(BinPriorityQueue, EveryTargetKeepsItsShare) {
  Queue queue;
  queue.reset(3, 2);
  for (int count = 10; count < 16; ++count) queue.push(0, 0, count % 12, count);
  EXPECT_EQ(counts(queue), (std::vector<int>{13, 14, 15}));
  // Target 1's weak bins are far below the lowest count held, but it holds
  // fewer than two: they go in, and trimming takes from a target only while it
  // holds two or more.
  queue.push(1, 0, 0, 1);
  EXPECT_EQ(counts(queue), (std::vector<int>{1, 13, 14, 15}));
  queue.push(1, 0, 1, 2);
  EXPECT_EQ(counts(queue), (std::vector<int>{2, 13, 14, 15}));
  // Equal counts keep their order of arrival.
  Queue ties;
  ties.reset(5, 1);
  ties.push(0, 1, 0, 4);
  ties.push(0, 2, 0, 4);
  ties.push(0, 3, 0, 3);
  ASSERT_EQ(ties.bins().size(), 3u);
  EXPECT_EQ(ties.bins()[0].scale, 3);
  EXPECT_EQ(ties.bins()[1].scale, 1);
  EXPECT_EQ(ties.bins()[2].scale, 2);
}

TEST(PlanarObjectFinderPass, RotationBins) {
  typedef slam::PlanarObjectFinder::Impl Impl;
  EXPECT_EQ(Impl::rotation_bin(-1, 0), 0);   // atan2 = pi wraps to bin 0
  EXPECT_EQ(Impl::rotation_bin(-1, -0.0), 0);
  EXPECT_EQ(Impl::rotation_bin(1, 0), 6);
  EXPECT_EQ(Impl::rotation_bin(0, 1), 9);
  EXPECT_EQ(Impl::rotation_bin(0, -1), 3);
  EXPECT_EQ(Impl::rotation_bin(std::cos(-2.9), std::sin(-2.9)), 0);
  EXPECT_EQ(Impl::rotation_bin(std::nan(""), 0), -1);
}

TEST(PlanarObjectFinderPass, PlausibleHomographies) {
  typedef slam::PlanarObjectFinder::Impl Impl;
  TooN::Matrix<3> h = TooN::Identity;
  EXPECT_TRUE(Impl::homography_is_plausible(h));
  h(0, 0) = 3.9;
  EXPECT_TRUE(Impl::homography_is_plausible(h));
  h(0, 0) = 4.1;  // columns four times apart in length
  EXPECT_FALSE(Impl::homography_is_plausible(h));
  h = TooN::Identity;
  h(0, 1) = 2.5;  // columns nearly parallel: cos = 2.5 / sqrt(7.25) > 0.9
  EXPECT_FALSE(Impl::homography_is_plausible(h));
  h(0, 1) = 1.5;
  EXPECT_TRUE(Impl::homography_is_plausible(h));
  h(0, 0) = std::nan("");
  EXPECT_FALSE(Impl::homography_is_plausible(h));
}

}  // namespace

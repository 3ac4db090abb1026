#include "slam/tracking/sample_distinct.h"

#include <unordered_set>

#include <boost/random/mersenne_twister.hpp>
#include <gtest/gtest.h>

namespace {

TEST(SampleDistinct, DrawsKDistinctValuesInRange) {
  struct Case {
    int k, n, expected;
  } cases[] = {{0, 10, 0}, {-3, 10, 0}, {1, 1, 1}, {5, 10, 5}, {10, 10, 10}, {15, 10, 10}, {300, 2000, 300}};
  boost::mt11213b generator;
  for (const Case& c : cases) {
    std::unordered_set<int> set;
    slam::sample_distinct(c.k, c.n, set, generator);
    EXPECT_EQ(static_cast<int>(set.size()), c.expected) << c.k << " of " << c.n;
    for (int v : set) {
      EXPECT_GE(v, 0);
      EXPECT_LT(v, c.n);
    }
  }
}

// Every value is equally likely to be drawn: over many draws of 3 of 8, each
// value comes up about 3/8 of the time.
TEST(SampleDistinct, EveryValueIsEquallyLikely) {
  boost::mt11213b generator;
  int counts[8] = {0};
  const int draws = 8000;
  for (int i = 0; i < draws; ++i) {
    std::unordered_set<int> set;
    slam::sample_distinct(3, 8, set, generator);
    for (int v : set) ++counts[v];
  }
  for (int count : counts) EXPECT_NEAR(count, draws * 3 / 8, 150);
}

// The tracker's set gives the same draws as an unordered set from the same
// generator state, and resets cleanly between uses.
TEST(SampleDistinct, IndexSetMatchesAnUnorderedSet) {
  boost::mt11213b a, b;
  slam::IndexSet index_set;
  for (int round = 0; round < 20; ++round) {
    const int n = 5 + 13 * round;
    std::unordered_set<int> reference;
    slam::sample_distinct(n / 3, n, reference, a);
    index_set.reset(n);
    slam::sample_distinct(n / 3, n, index_set, b);
    ASSERT_EQ(index_set.values.size(), reference.size());
    for (int v : index_set.values) EXPECT_EQ(reference.count(v), 1u);
    for (int v = 0; v < n; ++v) EXPECT_EQ(index_set.count(v), static_cast<int>(reference.count(v)));
  }
}

}  // namespace

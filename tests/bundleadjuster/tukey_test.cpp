/*
 * Checks Tukey's robust weight and cost, and the threshold estimated from the errors. Errors and
 * thresholds are in squared units in the weight: it falls as 1 − e/s, so e = 1, s = 4 gives 0.75,
 * and is 0 from the threshold on, where the cost stays at s/6.
 */
#include "bundleadjuster/tukey.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace {

using bundleadjuster::Tukey;

TEST(Tukey, WeightAndCost) {
  struct Case {
    double e, s, weight, score;
  };
  const Case cases[] = {
      {1, 4, 0.75, 0.385417},                // c = 0.75: 4/6·(1 − 0.421875)
      {5, 4, 0, 0.666667},                   // beyond the threshold: s/6
      {4, 4, 0, 0.666667},                   // at the threshold
      {0, 4, 1, 0},           {3, 0, 1, 0},  // no threshold yet
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Tukey::square_root_weight(c.e, c.s), c.weight) << c.e << ", " << c.s;
    EXPECT_NEAR(Tukey::objective_score(c.e, c.s), c.score, 5e-7) << c.e << ", " << c.s;
  }
}

TEST(Tukey, SigmaFromTheMedian) {
  struct Case {
    std::vector<double> errors;
    double threshold;
  };
  // The threshold scales with the root of the median; an even count takes the upper middle value.
  // For {16, 1, 9, 4} that is 6.946·√9·3.5 ≈ 72.93.
  const Case cases[] = {
      {std::vector<double>(8, 1.0), 10.419194},     // 1 + 5/10
      {{16, 1, 9, 4}, 72.934357},                   // median 9, 1 + 5/2
      {{9, 3, 7, 1, 5, 0, 8, 2, 6, 4}, 21.079166},  // median 5, 1 + 5/14
  };
  for (Case c : cases) EXPECT_NEAR(Tukey::find_sigma_squared(c.errors), c.threshold, 5e-7);

  // Three errors: 2N − 6 = 0 gives an infinite threshold, not an integer division.
  std::vector<double> three = {1, 2, 3};
  EXPECT_TRUE(std::isinf(Tukey::find_sigma_squared(three)));
  std::vector<double> none;
  // An empty list has no median, and the result is NaN.
  EXPECT_TRUE(std::isnan(Tukey::find_sigma_squared(none)));
}

}  // namespace

#include "vision/preemptive_ransac.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vision/random.h"

namespace toy {

// A one-dimensional "model": a value; a correspondence is an inlier when it lies
// within the threshold of it.
struct Sample {
  double value;
  double weight;
};

int inlier_tests = 0;

bool is_inlier(double model, const Sample& c, double threshold) {
  ++inlier_tests;
  return std::fabs(model - c.value) <= threshold;
}

double sample_weight(const Sample& c) { return c.weight; }

// Hands out scripted hypotheses (NaN: generator failure) and records every sample.
struct Script {
  explicit Script(std::vector<double> scripted) : hypotheses(std::move(scripted)) {}
  std::vector<double> hypotheses;
  std::size_t next = 0;
  std::vector<std::vector<double>> samples;
};

bool scripted(double& slot, const std::vector<Sample>& sample, Script& script) {
  std::vector<double> values;
  for (const Sample& s : sample) values.push_back(s.value);
  script.samples.push_back(values);
  const double h = script.hypotheses[script.next++ % script.hypotheses.size()];
  if (std::isnan(h)) return false;
  slot = h;
  return true;
}

int run(const std::vector<Sample>& data, Script& script, unsigned hypotheses, unsigned block,
        double& model, std::vector<bool>& inliers, unsigned k = 2, bool* found = nullptr) {
  const double threshold = 0.5;
  return vision::preemptive_ransac<scripted>(data, sample_weight, threshold, hypotheses, block,
                                             model, inliers, script, k, found);
}

}  // namespace toy

namespace {

using toy::Sample;
using toy::Script;

std::vector<Sample> values(const std::vector<double>& v, double weight = 1.0) {
  std::vector<Sample> out;
  for (double x : v) out.push_back({x, weight});
  return out;
}

TEST(PreemptiveRansac, SingleBlockPicksBestScoreThenHighestIndex) {
  vision::seed_random(1);
  // Value 1 explains three points, value 5 two, value 9 one.
  const std::vector<Sample> data = values({1, 1.2, 0.9, 5, 5.1, 9});
  struct Case {
    std::vector<double> hypotheses;
    double expected;
    int inliers;
  } cases[] = {
      {{5, 1, 9}, 1, 3},
      {{1, 5, 9}, 1, 3},
      // Equal scores: the hypothesis generated later wins.
      {{5.05, 5.0, 1.0, 1.1}, 1.1, 3},
      {{1.1, 1.0, 9.0}, 1.0, 3},
  };
  for (const Case& c : cases) {
    Script script{c.hypotheses};
    double model = -100;
    std::vector<bool> inliers;
    bool found = false;
    const int count = toy::run(data, script, c.hypotheses.size(), 200, model, inliers, 2, &found);
    EXPECT_EQ(model, c.expected);
    EXPECT_EQ(count, c.inliers);
    EXPECT_TRUE(found);
    ASSERT_EQ(inliers.size(), data.size());
    for (std::size_t i = 0; i < data.size(); ++i)
      EXPECT_EQ(inliers[i], std::fabs(data[i].value - c.expected) <= 0.5) << i;
  }
}

TEST(PreemptiveRansac, SurvivorsShrinkGeometrically) {
  // Counting inlier tests exposes the schedule: with H = B = 200, 500 correspondences
  // are scored by 200, 24 and 2 hypotheses, 1000 by 200, 69, 23, 7 and 2; the final
  // flags cost one more test per correspondence.
  struct Case {
    std::size_t n;
    int tests;
  } cases[] = {
      {500, 200 * 200 + 24 * 200 + 2 * 100 + 500},
      {1000, 200 * 200 + 69 * 200 + 23 * 200 + 7 * 200 + 2 * 200 + 1000},
      {150, 200 * 150 + 150},
  };
  for (const Case& c : cases) {
    vision::seed_random(2);
    std::vector<Sample> data;
    for (std::size_t i = 0; i < c.n; ++i) data.push_back({double(i % 7), 1.0});
    Script script{{0, 1, 2, 3, 4, 5, 6}};
    double model = 0;
    std::vector<bool> inliers;
    toy::inlier_tests = 0;
    toy::run(data, script, 200, 200, model, inliers);
    EXPECT_EQ(toy::inlier_tests, c.tests) << c.n;
    EXPECT_EQ(script.next, 200u) << "every hypothesis is generated once";
  }
}

TEST(PreemptiveRansac, InvalidHypothesesAreNeverScoredOrChosen) {
  vision::seed_random(3);
  const std::vector<Sample> data = values({1, 1, 1, 5});
  const double nan = std::nan("");
  {
    // All generators fail: the starting model comes back with its own inliers.
    Script script{{nan}};
    double model = 5;
    std::vector<bool> inliers;
    bool found = true;
    toy::inlier_tests = 0;
    EXPECT_EQ(toy::run(data, script, 10, 200, model, inliers, 2, &found), 1);
    EXPECT_EQ(model, 5);
    EXPECT_FALSE(found);
    EXPECT_EQ(toy::inlier_tests, 4) << "only the final flags are tested";
  }
  {
    // A valid hypothesis with a score beats any invalid slot.
    Script script{{nan, 1, nan}};
    double model = 5;
    std::vector<bool> inliers;
    bool found = false;
    EXPECT_EQ(toy::run(data, script, 3, 200, model, inliers, 2, &found), 3);
    EXPECT_EQ(model, 1);
    EXPECT_TRUE(found);
  }
}

TEST(PreemptiveRansac, SingleHypothesisIsReturned) {
  vision::seed_random(4);
  std::vector<Sample> data;
  for (int i = 0; i < 300; ++i) data.push_back({double(i % 3), 1.0});
  Script script{{2}};
  double model = 0;
  std::vector<bool> inliers;
  EXPECT_EQ(toy::run(data, script, 1, 7, model, inliers), 100);
  EXPECT_EQ(model, 2);
}

TEST(PreemptiveRansac, DrawsAreDistinctAndProportionalToWeight) {
  vision::seed_random(5);
  // Weights 0, 1 and 2 for values 0, 1, 2 (ten of each).
  std::vector<Sample> data;
  for (int i = 0; i < 30; ++i) data.push_back({double(i % 3), double(i % 3)});
  Script script{{0}};
  double model = 0;
  std::vector<bool> inliers;
  toy::run(data, script, 4000, 200, model, inliers, 1);
  int drawn[3] = {};
  for (const auto& sample : script.samples) ++drawn[int(sample[0])];
  EXPECT_EQ(drawn[0], 0) << "a weight of 0 is never drawn";
  EXPECT_NEAR(double(drawn[2]) / drawn[1], 2.0, 0.15);

  // Every sample holds distinct correspondences: with three distinct values and
  // sample size 3, every value appears once.
  std::vector<Sample> three = values({0, 1, 2});
  Script record{{0}};
  toy::run(three, record, 50, 200, model, inliers, 3);
  for (const auto& sample : record.samples) {
    ASSERT_EQ(sample.size(), 3u);
    EXPECT_EQ(sample[0] + sample[1] + sample[2], 3.0);
    EXPECT_NE(sample[0], sample[1]);
    EXPECT_NE(sample[1], sample[2]);
    EXPECT_NE(sample[0], sample[2]);
  }
}

TEST(PreemptiveRansac, NothingToSampleReturnsStartingModelAtOnce) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<Sample> data;
    unsigned hypotheses, block, k;
  } cases[] = {
      {"no hypotheses", values({1, 2, 3}), 0, 10, 2},
      {"block size 0", values({1, 2, 3}), 10, 0, 2},
      {"sample size 0", values({1, 2, 3}), 10, 10, 0},
      {"fewer correspondences than k", values({1, 2}), 10, 10, 3},
      {"fewer positive weights than k", {{1, 1}, {2, 0}, {3, -1}, {4, 0}}, 10, 10, 2},
      {"NaN weights do not count", {{1, 1}, {2, std::nan("")}, {3, 0}}, 10, 10, 2},
      {"infinite total", {{1, 1}, {2, inf}, {3, 1}}, 10, 10, 2},
      {"weight lost to rounding", {{1, 1}, {2, 1e-30}, {3, 0}}, 10, 10, 2},
      {"no correspondences", {}, 10, 10, 1},
  };
  for (const Case& c : cases) {
    Script script{{3}};
    double model = 1;
    std::vector<bool> inliers(7, true);
    bool found = true;
    const int count = toy::run(c.data, script, c.hypotheses, c.block, model, inliers, c.k, &found);
    EXPECT_EQ(model, 1) << c.what;
    EXPECT_FALSE(found) << c.what;
    EXPECT_TRUE(script.samples.empty()) << c.what;
    ASSERT_EQ(inliers.size(), c.data.size()) << c.what;
    EXPECT_EQ(count, c.data.empty() ? 0 : 1) << c.what;
  }
}

TEST(PreemptiveRansac, DominantWeightsCannotStallTheDraw) {
  vision::seed_random(6);
  // One correspondence holds all but ~1e-12 of the weight: completing a sample of two
  // would take around 1e12 draws, so the samples are given up instead.
  const std::vector<Sample> data = {{0, 1e12}, {1, 1}, {2, 0}};
  Script script{{0}};
  double model = 7;
  std::vector<bool> inliers;
  bool found = true;
  toy::run(data, script, 20, 10, model, inliers, 2, &found);
  EXPECT_TRUE(script.samples.empty());
  EXPECT_EQ(model, 7);
  EXPECT_FALSE(found);
}

}  // namespace

#include "vision/homography_refiner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tools/scene/geometry_checks.h"
#include "tools/scene/synthetic_world.h"

namespace {

using vision::HomographyCorrespondence;

const double kInf = std::numeric_limits<double>::infinity();

const TooN::Matrix<3> kTruth = TooN::Data(1.05, 0.08, 12.0,   //
                                          -0.06, 0.97, -7.5,  //
                                          2e-4, -1e-4, 1.0);

HomographyCorrespondence make(const TooN::Vector<2>& a, const TooN::Vector<2>& b) {
  HomographyCorrespondence c;
  c.first = TooN::makeVector(a[0], a[1], 1.0);
  c.second = TooN::makeVector(b[0], b[1], 1.0);
  c.first_weight = c.second_weight = 1.0;
  c.error_scale = 1.0;
  c.cost = 0;
  return c;
}

// `count` correspondences over the image mapped by kTruth with `noise` px of
// Gaussian noise; the first `outlier_ratio`·count are moved 30-80 px away.
std::vector<bool> make_scene(std::vector<HomographyCorrespondence>& out, int count,
                             double outlier_ratio, double noise, support::Random& random) {
  std::uniform_real_distribution<double> x(0, 640), y(0, 480), angle(0, 2 * M_PI), far(30, 80);
  std::normal_distribution<double> jitter(0, noise);
  std::vector<bool> inlier;
  for (int i = 0; i < count; ++i) {
    const TooN::Vector<2> a = TooN::makeVector(x(random), y(random));
    TooN::Vector<2> b = support::apply_homography(kTruth, a) + TooN::makeVector(jitter(random), jitter(random));
    const bool outlier = i < outlier_ratio * count;
    if (outlier) {
      const double t = angle(random);
      b += far(random) * TooN::makeVector(std::cos(t), std::sin(t));
    }
    out.push_back(make(a, b));
    inlier.push_back(!outlier);
  }
  return inlier;
}

// The tracker's use: 40 silent steps, then one with every output.
struct Refined {
  TooN::Matrix<3> h;
  std::vector<bool> flags;
  double scale, condition;
};
Refined refine(const std::vector<HomographyCorrespondence>& list, const TooN::Matrix<3>& start) {
  Refined r{start, {}, -1, -1};
  vision::HomographyRefiner refiner(list);
  for (int i = 0; i < 40; ++i) refiner.iterate(r.h, nullptr, nullptr, nullptr, 0, kInf);
  refiner.iterate(r.h, &r.flags, &r.scale, &r.condition, 0, kInf);
  return r;
}

TooN::Matrix<3> perturbed_truth() {
  TooN::Matrix<3> h = kTruth;
  h(0, 2) += 6;
  h(1, 0) += 0.02;
  h(2, 1) += 3e-5;
  return h;
}

TEST(HomographyRefiner, RecoversHomographyWithOutliers) {
  support::Random random(1);
  std::vector<HomographyCorrespondence> list;
  const std::vector<bool> truth = make_scene(list, 200, 0.3, 0.5, random);
  ASSERT_GT(support::homography_mapping_distance(perturbed_truth(), kTruth), 5);

  const Refined r = refine(list, perturbed_truth());
  EXPECT_LT(support::homography_mapping_distance(r.h / r.h(2, 2), kTruth), 0.5);  // worst image corner
  ASSERT_EQ(r.flags.size(), list.size());
  int missed = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!truth[i]) {
      EXPECT_FALSE(r.flags[i]) << i;
    }
    missed += truth[i] && !r.flags[i];
  }
  EXPECT_LE(missed, 4);
  // The median error is the inliers' 0.5/0.7 quantile; for 0.5 px noise e is
  // exponential with mean 0.5, so σ² ≈ −0.5·ln(1 − 0.714)/0.455 ≈ 1.38.
  EXPECT_GT(r.scale, 0.9);
  EXPECT_LT(r.scale, 1.9);
  EXPECT_GT(r.condition, 1);
  EXPECT_TRUE(std::isfinite(r.condition));
}

TEST(HomographyRefiner, NoCorrespondences) {
  const std::vector<HomographyCorrespondence> list;
  Refined r = refine(list, kTruth);
  EXPECT_EQ(r.h, kTruth);
  EXPECT_TRUE(r.flags.empty());
  EXPECT_EQ(r.scale, 0);
}

// H exact for most correspondences: the median error, and with a lower bound of
// 0 also the scale, is 0. H stays finite (and here unchanged).
TEST(HomographyRefiner, CollapsedScaleKeepsHomographyFinite) {
  support::Random random(2);
  std::vector<HomographyCorrespondence> list;
  make_scene(list, 30, 0.0, 0.0, random);
  for (HomographyCorrespondence& c : list) {  // exact in floating point
    const TooN::Vector<2> b = support::apply_homography(kTruth, TooN::makeVector(c.first[0], c.first[1]));
    c.second = TooN::makeVector(b[0], b[1], 1.0);
  }
  list[0].second[0] += 50;  // one far outlier
  TooN::Matrix<3> h = kTruth;
  vision::HomographyRefiner refiner(list);
  std::vector<bool> flags;
  double scale = -1, condition = -1;
  refiner.iterate(h, &flags, &scale, &condition, 0, kInf);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_TRUE(std::isfinite(h(r, c)));
  EXPECT_LT(support::homography_mapping_distance(h, kTruth), 1e-9);
  EXPECT_EQ(scale, 0);
  EXPECT_TRUE(std::isfinite(condition));
  EXPECT_FALSE(flags[0]);
}

// With both bounds at 1 the threshold is c = 4: an error of exactly 4 has weight 0
// and no flag; just below the threshold it counts.
TEST(HomographyRefiner, ErrorAtThresholdHasNoWeight) {
  std::vector<HomographyCorrespondence> list = {
      make(TooN::makeVector(0.0, 0.0), TooN::makeVector(0.0, 0.0)),
      make(TooN::makeVector(100.0, 0.0), TooN::makeVector(100.0, 0.0)),
      make(TooN::makeVector(0.0, 100.0), TooN::makeVector(0.0, 100.0)),
      make(TooN::makeVector(100.0, 100.0), TooN::makeVector(102.0, 100.0)),  // e = 4
  };
  const TooN::Matrix<3> identity = TooN::Identity;
  struct Case {
    double bound;
    bool last_flag;
    bool changes;
  } cases[] = {{1.0, false, false}, {1.0001, true, true}};
  for (const Case& c : cases) {
    TooN::Matrix<3> h = identity;
    vision::HomographyRefiner refiner(list);
    std::vector<bool> flags;
    double scale = 0;
    refiner.iterate(h, &flags, &scale, nullptr, c.bound, c.bound);
    EXPECT_EQ(scale, c.bound);
    EXPECT_EQ(flags, std::vector<bool>({true, true, true, c.last_flag})) << c.bound;
    EXPECT_EQ(support::homography_mapping_distance(h, identity) > 0, c.changes) << c.bound;
  }
}

TEST(HomographyRefiner, ConditionGrowsForNearlyCollinearPoints) {
  support::Random random(3);
  std::vector<HomographyCorrespondence> spread, line;
  make_scene(spread, 40, 0.0, 0.3, random);
  std::uniform_real_distribution<double> x(0, 640), y(0, 0.5);
  std::normal_distribution<double> jitter(0, 0.3);
  for (int i = 0; i < 40; ++i) {
    const TooN::Vector<2> a = TooN::makeVector(x(random), 240 + y(random));
    line.push_back(make(a, support::apply_homography(kTruth, a) + TooN::makeVector(jitter(random), jitter(random))));
  }
  const double spread_condition = refine(spread, kTruth).condition;
  const double line_condition = refine(line, kTruth).condition;
  EXPECT_GT(line_condition, 100 * spread_condition);
}

// The buffers follow the list: a list that grew after construction is refined
// over all its entries (the sanitizer build catches any overrun).
TEST(HomographyRefiner, ListGrownAfterConstruction) {
  support::Random random(4);
  std::vector<HomographyCorrespondence> list;
  make_scene(list, 6, 0.0, 0.0, random);
  vision::HomographyRefiner refiner(list);
  const std::vector<bool> truth = make_scene(list, 100, 0.2, 0.3, random);
  TooN::Matrix<3> h = perturbed_truth();
  std::vector<bool> flags;
  for (int i = 0; i < 40; ++i) refiner.iterate(h, nullptr, nullptr, nullptr, 0, kInf);
  refiner.iterate(h, &flags, nullptr, nullptr, 0, kInf);
  EXPECT_EQ(flags.size(), 106u);
  EXPECT_LT(support::homography_mapping_distance(h / h(2, 2), kTruth), 0.3);
  list.resize(3);  // and shrank again
  refiner.iterate(h, &flags, nullptr, nullptr, 0, kInf);
  EXPECT_EQ(flags.size(), 3u);
}

// Correspondences whose residual, Jacobian or error scale is not finite take no
// part and are never inliers; the others still determine H.
TEST(HomographyRefiner, NonFiniteCorrespondencesAreSkipped) {
  support::Random random(5);
  std::vector<HomographyCorrespondence> list;
  make_scene(list, 60, 0.0, 0.3, random);
  list[3].second[2] = 0;                          // second point at infinity
  list[7].first = TooN::makeVector(0.0, 0.0, 0.0);  // o = 0
  list[11].error_scale = kInf;
  list[13].second[0] = std::nan("");
  const Refined r = refine(list, perturbed_truth());
  EXPECT_LT(support::homography_mapping_distance(r.h / r.h(2, 2), kTruth), 0.3);
  EXPECT_TRUE(std::isfinite(r.condition));
  for (int i : {3, 7, 11, 13}) EXPECT_FALSE(r.flags[i]) << i;
}

}  // namespace

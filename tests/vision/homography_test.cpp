#include "vision/homography.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "tools/scene/geometry_checks.h"
#include "tools/scene/synthetic_world.h"
#include "vision/random.h"

namespace {

using vision::HomographyCorrespondence;

using support::uniform_real;

// A plane seen from two views: a perspective warp of a 640x480 image.
const TooN::Matrix<3> kTruth = TooN::Data(1.05, 0.08, 12.0,   //
                                          -0.06, 0.97, -7.5,  //
                                          2e-4, -1e-4, 1.0);

HomographyCorrespondence make(const TooN::Vector<2>& a, const TooN::Vector<2>& b, int cost = 0) {
  HomographyCorrespondence c;
  c.first = TooN::makeVector(a[0], a[1], 1.0);
  c.second = TooN::makeVector(b[0], b[1], 1.0);
  c.first_weight = c.second_weight = 1.0;
  c.error_scale = 1.0 / std::sqrt(2.0);
  c.cost = cost;
  return c;
}

// One statement per draw: the order of a call's arguments is up to the compiler.
TooN::Vector<2> random_pixel(support::Random& random) {
  const double x = uniform_real(0, 640, random);
  const double y = uniform_real(0, 480, random);
  return TooN::makeVector(x, y);
}

// Inliers mapped through kTruth with Gaussian-like noise of about `noise` pixels;
// outliers at least 30 px away from their true match. Returns the truth flags.
std::vector<bool> make_scene(std::vector<HomographyCorrespondence>& out, int count,
                             double outlier_ratio, double noise, support::Random& random) {
  std::vector<bool> truth;
  out.clear();
  for (int i = 0; i < count; ++i) {
    const TooN::Vector<2> p = random_pixel(random);
    TooN::Vector<2> q = support::apply_homography(kTruth, p);
    const bool outlier = i < outlier_ratio * count;
    if (outlier) {
      TooN::Vector<2> wrong;
      do wrong = random_pixel(random);
      while (TooN::norm(wrong - q) < 30);
      q = wrong;
    } else {
      const double dx = uniform_real(-1, 1, random) + uniform_real(-1, 1, random);
      const double dy = uniform_real(-1, 1, random) + uniform_real(-1, 1, random);
      q += noise * TooN::makeVector(dx, dy);
    }
    out.push_back(make(p, q));
    truth.push_back(!outlier);
  }
  // Mix outliers and inliers so that every scoring block sees both.
  support::shuffle_together(out, truth, random);
  return truth;
}

TEST(Homography, FourPointsGiveTheGeneratingHomography) {
  support::Random random(31);
  std::vector<HomographyCorrespondence> four;
  for (int i = 0; i < 4; ++i) {
    const TooN::Vector<2> p = random_pixel(random);
    four.push_back(make(p, support::apply_homography(kTruth, p)));
  }
  TooN::Matrix<3> h;
  vision::homography_from_four_points(h, four);
  EXPECT_EQ(h[2][2], 1.0);
  for (int r = 0; r < 3; ++r) EXPECT_LT(TooN::norm_inf(h[r] - kTruth[r]), 1e-9 * (r == 2 ? 1e-3 : 1));

  TooN::Matrix<3> dlt;
  ASSERT_TRUE(vision::homography_dlt(dlt, four.begin(), four.end()));
  EXPECT_LT(support::homography_mapping_distance(dlt, kTruth), 1e-6);

  // Three collinear points on either side: no homography, every entry NaN.
  const TooN::Vector<2> line[4] = {TooN::makeVector(10, 10), TooN::makeVector(20, 20),
                                   TooN::makeVector(30, 30), TooN::makeVector(40, 15)};
  const TooN::Vector<2> good[4] = {TooN::makeVector(0, 0), TooN::makeVector(100, 0),
                                   TooN::makeVector(100, 100), TooN::makeVector(0, 100)};
  for (int side = 0; side < 2; ++side) {
    std::vector<HomographyCorrespondence> bad;
    for (int i = 0; i < 4; ++i) bad.push_back(side == 0 ? make(line[i], good[i]) : make(good[i], line[i]));
    vision::homography_from_four_points(h, bad);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) EXPECT_TRUE(std::isnan(h[r][c])) << side;
    for (const HomographyCorrespondence& c : bad) EXPECT_FALSE(vision::is_inlier(h, c, 1e300));
  }
}

TEST(Homography, TransferErrorAndWeights) {
  HomographyCorrespondence c = make(TooN::makeVector(10, 20), TooN::makeVector(13, 24));
  c.error_scale = 2.0;
  // The residual is (3, 4) under the identity, at any scale of H: 2²·25 = 100.
  const TooN::Matrix<3> identity = TooN::Identity;
  EXPECT_DOUBLE_EQ(vision::transfer_error(identity, c), 100.0);
  EXPECT_DOUBLE_EQ(vision::transfer_error(-3.0 * identity, c), 100.0);
  c.second = TooN::makeVector(26, 48, 2);  // homogeneous second point
  EXPECT_DOUBLE_EQ(vision::transfer_error(identity, c), 100.0);
  EXPECT_TRUE(vision::is_inlier(identity, c, 100.0));
  EXPECT_FALSE(vision::is_inlier(identity, c, 99.999));

  // An error of exactly the threshold counts as an inlier.
  c = make(TooN::makeVector(1, 2), TooN::makeVector(4.5, -1));
  const double error = vision::transfer_error(identity, c);
  EXPECT_TRUE(vision::is_inlier(identity, c, error));
  EXPECT_FALSE(vision::is_inlier(identity, c, std::nextafter(error, 0.0)));
  EXPECT_EQ(vision::kHomographyRansacThreshold, 23.96);

  c.cost = 3;
  EXPECT_DOUBLE_EQ(vision::correspondence_weight(c), std::exp(-3.0));
  HomographyCorrespondence d = c;
  d.cost = 4;
  EXPECT_NEAR(vision::correspondence_weight(c) / vision::correspondence_weight(d), std::exp(1.0), 1e-12);
}

TEST(Homography, RefitPassesConvergeOnAStableInlierSet) {
  support::Random random(32);
  std::vector<HomographyCorrespondence> data;
  const std::vector<bool> truth = make_scene(data, 60, 0.3, 0.3, random);
  TooN::Matrix<3> h = kTruth;
  std::vector<HomographyCorrespondence> inliers;
  std::vector<bool> flags;
  // The first pass changes the scale (DLT against H33 = 1); the second, over the same
  // inlier set, reproduces its own result.
  EXPECT_FALSE(vision::refine_homography(h, data, inliers, 23.96, &flags));
  EXPECT_TRUE(flags == truth);
  EXPECT_EQ(inliers.size(), 42u);
  EXPECT_TRUE(vision::refine_homography(h, data, inliers, 23.96, nullptr));

  // Fewer than four inliers: false, and H is left as it was.
  TooN::Matrix<3> far = kTruth;
  far[0][2] += 500;
  const TooN::Matrix<3> before = far;
  EXPECT_FALSE(vision::refine_homography(far, data, inliers, 23.96, &flags));
  EXPECT_LT(inliers.size(), 4u);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(TooN::norm_inf(far[r] - before[r]), 0.0);
  EXPECT_EQ(std::count(flags.begin(), flags.end(), true), int(inliers.size()));
}

TEST(Homography, DltRejectsDegenerateInput) {
  support::Random random(33);
  std::vector<HomographyCorrespondence> data;
  make_scene(data, 8, 0.0, 0.0, random);
  TooN::Matrix<3> h = kTruth;
  std::vector<HomographyCorrespondence> three(data.begin(), data.begin() + 3);
  EXPECT_FALSE(vision::homography_dlt(h, three.begin(), three.end()));
  std::vector<HomographyCorrespondence> zero_weights = data;
  for (HomographyCorrespondence& c : zero_weights) c.first_weight = 0;
  EXPECT_FALSE(vision::homography_dlt(h, zero_weights.begin(), zero_weights.end()));
  std::vector<HomographyCorrespondence> same_point(6, data[0]);
  EXPECT_FALSE(vision::homography_dlt(h, same_point.begin(), same_point.end()));
  std::vector<HomographyCorrespondence> nan_point = data;
  nan_point[3].second[0] = std::nan("");
  EXPECT_FALSE(vision::homography_dlt(h, nan_point.begin(), nan_point.end()));
  for (int r = 0; r < 3; ++r) EXPECT_EQ(TooN::norm_inf(h[r] - kTruth[r]), 0.0);
}

class FindHomography : public ::testing::Test {
 protected:
  void SetUp() override {
    vision::seed_random(1);
    slam::global_config.clear();
    slam::global_config.set_value("vision.find_homography_ransac.num_hypotheses", "500");
  }
  void TearDown() override { slam::global_config.clear(); }
};

TEST_F(FindHomography, RecoversTheHomographyWithFortyPercentOutliers) {
  support::Random random(34);
  std::vector<HomographyCorrespondence> data;
  const std::vector<bool> truth = make_scene(data, 300, 0.4, 0.5, random);
  TooN::Matrix<3> h;
  bool success = false;
  std::vector<bool> flags;
  vision::find_homography_ransac(h, data, success, flags);
  ASSERT_TRUE(success);
  EXPECT_LT(support::homography_mapping_distance(h, kTruth), 0.5);
  EXPECT_TRUE(flags == truth);
  // The flags describe the homography returned (not an earlier one).
  for (std::size_t i = 0; i < data.size(); ++i)
    EXPECT_EQ(flags[i], vision::transfer_error(h, data[i]) <= vision::kHomographyRansacThreshold);
}

// The final flags are those of the refitted homography, not of the RANSAC
// winner: with many correspondences whose errors lie a few pixels either side
// of the threshold, the two flag sets differ.
TEST_F(FindHomography, FlagsDescribeTheRefittedHomography) {
  support::Random random(37);
  std::vector<HomographyCorrespondence> data;
  make_scene(data, 150, 0.0, 0.5, random);
  // Residuals of 4 to 10 px around the 6.92 px that the threshold allows (the
  // error is |r|²/2 here).
  for (int i = 0; i < 150; ++i) {
    const TooN::Vector<2> p = random_pixel(random);
    const double angle = uniform_real(0, 2 * M_PI, random), length = uniform_real(4, 10, random);
    const TooN::Vector<2> r = length * TooN::makeVector(std::cos(angle), std::sin(angle));
    data.push_back(make(p, support::apply_homography(kTruth, p) + r));
  }
  // The RANSAC alone, from the same random stream as find_homography_ransac.
  vision::seed_random(1);
  TooN::Matrix<3> sampled;
  std::vector<bool> sampled_flags;
  vision::ransac_homography(data, vision::kHomographyRansacThreshold, 500, 1000, sampled, sampled_flags);

  vision::seed_random(1);
  TooN::Matrix<3> h;
  bool success = false;
  std::vector<bool> flags;
  vision::find_homography_ransac(h, data, success, flags);
  ASSERT_TRUE(success);
  ASSERT_NE(flags, sampled_flags);  // the scene tells the two homographies apart
  for (std::size_t i = 0; i < data.size(); ++i)
    EXPECT_EQ(flags[i], vision::transfer_error(h, data[i]) <= vision::kHomographyRansacThreshold) << i;
}

TEST_F(FindHomography, NeedsSixInliers) {
  for (int count : {5, 6}) {
    support::Random random(35);
    std::vector<HomographyCorrespondence> data;
    make_scene(data, count, 0.0, 0.0, random);
    TooN::Matrix<3> h;
    bool success = !(count == 6);
    std::vector<bool> flags;
    vision::find_homography_ransac(h, data, success, flags);
    EXPECT_EQ(success, count == 6) << count;
    EXPECT_LT(support::homography_mapping_distance(h, kTruth), 1e-6) << count;
    EXPECT_EQ(std::count(flags.begin(), flags.end(), true), count);
  }
}

TEST_F(FindHomography, FailsWithoutFourDrawableCorrespondences) {
  support::Random random(36);
  std::vector<HomographyCorrespondence> data;
  make_scene(data, 20, 0.0, 0.0, random);
  struct Case {
    const char* what;
    std::vector<HomographyCorrespondence> data;
  } cases[] = {
      {"none", {}},
      {"three", {data.begin(), data.begin() + 3}},
      {"three of positive weight", data},
  };
  // exp(−1000) is 0: those correspondences can never be drawn.
  for (std::size_t i = 3; i < cases[2].data.size(); ++i) cases[2].data[i].cost = 1000;
  for (const Case& c : cases) {
    TooN::Matrix<3> h = kTruth;
    bool success = true;
    std::vector<bool> flags(3, true);
    vision::find_homography_ransac(h, c.data, success, flags);
    EXPECT_FALSE(success) << c.what;
    EXPECT_TRUE(std::isnan(h[0][0])) << c.what;
    EXPECT_EQ(flags, std::vector<bool>(c.data.size(), false)) << c.what;
  }

  // A hypothesis count or block size of 0 (or negative) from the
  // configuration is outside the key's range: the reader's default applies.
  for (const char* key : {"vision.find_homography_ransac.num_hypotheses",
                          "vision.find_homography_ransac.block_size"}) {
    for (const char* value : {"0", "-5"}) {
      slam::global_config.clear();
      slam::global_config.set_value(key, value);
      TooN::Matrix<3> h;
      bool success = false;
      std::vector<bool> flags;
      testing::internal::CaptureStderr();
      vision::find_homography_ransac(h, data, success, flags);
      EXPECT_NE(testing::internal::GetCapturedStderr().find(key), std::string::npos) << key << "=" << value;
      EXPECT_TRUE(success) << key << "=" << value;
    }
  }
}

}  // namespace

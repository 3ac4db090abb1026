#include "slam/tracking/position_smoother.h"

#include <cmath>
#include <limits>
#include <random>

#include <TooN/so3.h>
#include <gtest/gtest.h>

namespace {

using TooN::makeVector;

const TooN::Matrix<3> kIdentity = TooN::Identity;

void add_line(slam::PositionSmoother& smoother, int count, const TooN::Matrix<3>& rotation = kIdentity) {
  for (int i = 0; i < count; ++i) smoother.add(makeVector(0.01 * i, 0.02 * i, -0.005 * i), rotation);
}

TEST(PositionSmoother, NothingIsFittedBefore28Positions) {
  slam::PositionSmoother smoother;
  add_line(smoother, 27);
  EXPECT_EQ(smoother.samples.size(), 27u);
  EXPECT_EQ(smoother.rms_xy, 0.0f);
  EXPECT_EQ(smoother.rms_z, 0.0f);
  EXPECT_TRUE(smoother.window_xy.empty());
  smoother.add(makeVector(1.0, 0.0, 0.0), kIdentity);
  EXPECT_EQ(smoother.samples.size(), 27u);  // fitted, oldest dropped
  EXPECT_EQ(smoother.window_xy.size(), 1u);
}

TEST(PositionSmoother, PositionsThatAreNotFiniteAreIgnored) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const TooN::Vector<3> bad[] = {makeVector(nan, 0.0, 0.0), makeVector(0.0, nan, 0.0),
                                 makeVector(0.0, 0.0, nan), makeVector(inf, 0.0, 0.0),
                                 makeVector(0.0, 0.0, -inf)};
  slam::PositionSmoother smoother;
  add_line(smoother, 27);
  for (const TooN::Vector<3>& p : bad) {
    smoother.add(p, kIdentity);
    EXPECT_EQ(smoother.samples.size(), 27u);
    EXPECT_TRUE(smoother.window_xy.empty());
    EXPECT_EQ(smoother.sum_xy, 0.0);
  }
}

// Positions on a quadratic in time are fitted exactly, in any axes.
TEST(PositionSmoother, QuadraticMotionHasNoResidual) {
  const TooN::Matrix<3> rotation = TooN::SO3<double>::exp(makeVector(0.3, -0.2, 0.5)).get_matrix();
  slam::PositionSmoother smoother;
  for (int i = 0; i < 60; ++i) {
    const double t = i;
    smoother.add(makeVector(0.5 + 0.01 * t - 0.001 * t * t, 0.002 * t * t, 1.0 - 0.03 * t), rotation);
  }
  EXPECT_NEAR(smoother.rms_xy, 0.0, 1e-6);
  EXPECT_NEAR(smoother.rms_z, 0.0, 1e-6);
}

// Worked example: seven samples on a line with the middle one (t = 3) moved by d.
// The quadratic fit over t = 0..6 has the hat-matrix column H_·3 = (…, 1/3, 2/7,
// 1/7, −2/21) at t = 3..6, so the residuals are e_3 = −2d/3 and e_4..6 = (2/7,
// 1/7, −2/21)·d; the first fit's rms is sqrt((e_3² + Σ e_t²)/(1 + 3)). The
// rotation decides which axes the step lands in.
TEST(PositionSmoother, OneDisplacedSampleGivesTheHatMatrixResiduals) {
  const double d = 0.03;
  const double expected =
      std::sqrt((4.0 / 9 + 4.0 / 49 + 1.0 / 49 + 4.0 / 441) * d * d / 4);
  // World z turned into camera x by the second rotation, world x into camera z.
  const TooN::Matrix<3> z_to_x = TooN::Data(0.0, 0.0, 1.0, 0.0, 1.0, 0.0, -1.0, 0.0, 0.0);
  struct Case {
    TooN::Vector<3> step;
    TooN::Matrix<3> rotation;
    bool lands_in_xy;
  } cases[] = {
      {makeVector(d, 0.0, 0.0), kIdentity, true},
      {makeVector(0.0, d, 0.0), kIdentity, true},
      {makeVector(0.0, 0.0, d), kIdentity, false},
      {makeVector(0.0, 0.0, d), z_to_x, true},
      {makeVector(d, 0.0, 0.0), z_to_x, false},
  };
  for (const Case& c : cases) {
    slam::PositionSmoother smoother;
    for (int i = 0; i < 28; ++i) {
      TooN::Vector<3> p = makeVector(0.1 * i, -0.05 * i, 0.02 * i);
      if (i == 3) p += c.step;
      smoother.add(p, c.rotation);
    }
    EXPECT_NEAR(smoother.rms_xy, c.lands_in_xy ? expected : 0.0, 1e-6);
    EXPECT_NEAR(smoother.rms_z, c.lands_in_xy ? 0.0 : expected, 1e-6);
  }
}

TEST(PositionSmoother, WindowsKeepAtMost44ValuesAfterTrimming) {
  slam::PositionSmoother smoother;
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0, 0.01);
  double max_rms = 0;
  for (int i = 0; i < 300; ++i) {
    smoother.add(makeVector(noise(random), noise(random), noise(random)), kIdentity);
    if (i == 27 + 43) {
      EXPECT_EQ(smoother.window_xy.size(), 44u);  // 44 fits, none trimmed yet
    }
    max_rms = std::max<double>(max_rms, smoother.rms_xy);
  }
  EXPECT_EQ(smoother.window_xy.size(), 44u);
  EXPECT_EQ(smoother.window_z.size(), 44u);
  EXPECT_EQ(smoother.samples.size(), 27u);
  EXPECT_GT(max_rms, 0.001);
  double held = 0;
  for (float v : smoother.window_xy) held += v;
  EXPECT_NEAR(smoother.sum_xy, held, 1e-9);
}

// A camera held still after moving: once the windows hold only zero residuals,
// the running sums are what rounding left, which may be slightly negative; the
// rms values must still be 0, never NaN.
TEST(PositionSmoother, HeldStillAfterMotionGivesZeroNotNaN) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    slam::PositionSmoother smoother;
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, 0.05);
    for (int i = 0; i < 80; ++i) smoother.add(makeVector(noise(random), noise(random), noise(random)), kIdentity);
    const TooN::Vector<3> still = makeVector(0.3, 0.2, 0.1);
    for (int i = 0; i < 200; ++i) smoother.add(still, kIdentity);
    EXPECT_FALSE(std::isnan(smoother.rms_xy)) << "seed " << seed << ", sum " << smoother.sum_xy;
    EXPECT_FALSE(std::isnan(smoother.rms_z)) << "seed " << seed << ", sum " << smoother.sum_z;
    EXPECT_LT(smoother.rms_xy, 1e-4f);
    EXPECT_LT(smoother.rms_z, 1e-4f);
  }
}

}  // namespace

/*
 * Checks running statistics, the clock, the best rigid pose between two point sets and the
 * cleaning of rotation matrices. For the pose, targets are made from the sources with a known
 * rotation and shift, so the right answer is known beforehand. Input without a valid answer has to
 * be marked with NaN, in the whole pose or in the first element of the matrix, and the tests look
 * for that mark.
 */
#include "vision/numeric.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <TooN/determinant.h>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(RunningStats, WelfordUpdate) {
  vision::RunningStats stats;
  // The sum is 40, so the mean is 5, and the squared deviations add up to 9 + 1 + 1 + 1 + 0 + 0 +
  // 4 + 16 = 32. The deviation is sqrt(32 / 8) = 2: it divides by the count, not by the count less
  // one.
  for (double x : {2, 4, 4, 4, 5, 5, 7, 9}) stats.add(x);
  EXPECT_EQ(stats.count, 8);
  EXPECT_EQ(stats.min, 2);
  EXPECT_EQ(stats.max, 9);
  EXPECT_DOUBLE_EQ(stats.mean, 5);
  EXPECT_DOUBLE_EQ(stats.m2, 32);
  EXPECT_DOUBLE_EQ(stats.stddev(), 2);

  vision::RunningStats single;
  single.add(-3.5);
  EXPECT_EQ(single.min, -3.5);
  EXPECT_EQ(single.max, -3.5);
  EXPECT_EQ(single.mean, -3.5);
  // Dividing by the count gives 0 / 1 here; count less one would give 0 / 0.
  EXPECT_EQ(single.stddev(), 0);
}

TEST(RunningStats, Empty) {
  const vision::RunningStats empty;
  EXPECT_EQ(empty.count, 0);
  EXPECT_EQ(empty.mean, 0);
  // The infinities are chosen so that the first finite value replaces both extremes.
  EXPECT_EQ(empty.min, std::numeric_limits<double>::infinity());
  EXPECT_EQ(empty.max, -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(empty.stddev()));
}

TEST(CurrentTime, IsMonotonicSeconds) {
  const double start = vision::current_time();
  double now = start;
  for (int i = 0; i < 1000; ++i) {
    const double next = vision::current_time();
    // Equal readings are allowed, since two calls may fall within one tick of the clock.
    ASSERT_GE(next, now);
    now = next;
  }
  EXPECT_GT(start, 0);
  EXPECT_LT(now - start, 10);  // seconds, not nanoseconds
}

// A fixed formula instead of random numbers. The third coordinate grows by 0.3 per row, so no two
// points coincide.
TooN::Matrix<TooN::Dynamic, 3> sample_points(int n) {
  TooN::Matrix<TooN::Dynamic, 3> points(n, 3);
  for (int i = 0; i < n; ++i)
    points[i] = TooN::makeVector(std::sin(1.3 * i) * 2, std::cos(0.7 * i + 1), 0.3 * i - 1.0);
  return points;
}

// Each row is one point p and becomes m * p + t, so row i of the result corresponds to row i of
// the input.
TooN::Matrix<TooN::Dynamic, 3> transformed(const TooN::Matrix<TooN::Dynamic, 3>& points,
                                           const TooN::Matrix<3, 3>& m,
                                           const TooN::Vector<3>& t) {
  TooN::Matrix<TooN::Dynamic, 3> out(points.num_rows(), 3);
  for (int i = 0; i < points.num_rows(); ++i) out[i] = m * points[i] + t;
  return out;
}

// True only if all 12 numbers, 3 of the translation and 9 of the rotation, are NaN; a pose marked
// in part does not pass.
bool all_nan(const TooN::SE3<double>& pose) {
  for (int r = 0; r < 3; ++r) {
    if (!std::isnan(pose.get_translation()[r])) return false;
    for (int c = 0; c < 3; ++c)
      if (!std::isnan(pose.get_rotation().get_matrix()[r][c])) return false;
  }
  return true;
}

TEST(EstimateRigidTransform, RecoversRotationAndTranslation) {
  // A quarter turn about z, which takes (1, 0, 0) to (0, 1, 0).
  const TooN::Matrix<3, 3> rz90 = TooN::Data(0, -1, 0,
                                             1, 0, 0,
                                             0, 0, 1);
  const TooN::Vector<3> shift = TooN::makeVector(1, 2, 3);
  const TooN::Matrix<TooN::Dynamic, 3> source = sample_points(7);
  TooN::SE3<double> pose;
  vision::estimate_rigid_transform(pose, source, transformed(source, rz90, shift));
  const TooN::Matrix<3, 3> r = pose.get_rotation().get_matrix();
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(pose.get_translation()[i], shift[i], 1e-12);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(r[i][j], rz90[i][j], 1e-12);
  }

  // A general rotation, with coplanar points (smallest singular value 0).
  const TooN::SO3<double> rotation = TooN::SO3<double>::exp(TooN::makeVector(0.3, -1.1, 0.6));
  TooN::Matrix<TooN::Dynamic, 3> planar = sample_points(6);
  for (int i = 0; i < 6; ++i) planar[i][2] = 0.5;
  vision::estimate_rigid_transform(pose, planar,
                                   transformed(planar, rotation.get_matrix(), shift));
  // The logarithm of the estimated rotation times the inverse of the true one is the remaining
  // turn as a vector, which is zero when they agree.
  EXPECT_LT(TooN::norm_inf((pose.get_rotation() * rotation.inverse()).ln()), 1e-12);
  EXPECT_LT(TooN::norm_inf(pose.get_translation() - shift), 1e-12);
}

// Mirror-image targets: the result is the best proper rotation, not the reflection.
TEST(EstimateRigidTransform, MirrorImageGivesProperRotation) {
  const TooN::Matrix<3, 3> mirror = TooN::Data(-1, 0, 0,
                                               0, 1, 0,
                                               0, 0, 1);
  // The corners of a flat box mirrored in x, its direction of least spread: the
  // best rotation is the identity, whose residual comes from the small x spread
  // only (flipping a fixed row of U·Vᵀ instead would give a half turn about y).
  TooN::Matrix<TooN::Dynamic, 3> source(8, 3);
  // The three low bits of i choose the signs: i = 5 is binary 101 and gives (0.1, -2, 1.5).
  for (int i = 0; i < 8; ++i)
    source[i] = TooN::makeVector(i & 1 ? 0.1 : -0.1, i & 2 ? 2.0 : -2.0, i & 4 ? 1.5 : -1.5);
  const TooN::Matrix<TooN::Dynamic, 3> target = transformed(source, mirror, TooN::Zeros);
  TooN::SE3<double> pose;
  vision::estimate_rigid_transform(pose, source, target);
  const TooN::Matrix<3, 3> r = pose.get_rotation().get_matrix();
  // A reflection would have determinant -1.
  EXPECT_NEAR(TooN::determinant(r), 1, 1e-12);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(r[i][j], i == j ? 1 : 0, 1e-9);
}

TEST(EstimateRigidTransform, DegenerateInputGivesNaNPose) {
  const TooN::Matrix<TooN::Dynamic, 3> five = sample_points(5);
  const TooN::Matrix<TooN::Dynamic, 3> six = sample_points(6);
  TooN::Matrix<TooN::Dynamic, 3> with_nan = sample_points(5);
  // A single bad coordinate must spoil the whole pose, not just one axis.
  with_nan[2][1] = kNaN;
  const TooN::Matrix<TooN::Dynamic, 3> empty(0, 3);
  struct Case {
    const char* name;
    // The cases refer to the matrices above and do not copy them, so those have to outlive the
    // loop.
    const TooN::Matrix<TooN::Dynamic, 3>& source;
    const TooN::Matrix<TooN::Dynamic, 3>& target;
  } cases[] = {
      {"more targets", five, six},
      {"more sources", six, five},
      {"empty", empty, empty},
      {"NaN point", five, with_nan},
  };
  for (const Case& c : cases) {
    // A fresh pose for each case, so NaN left by the previous one cannot pass for a result.
    TooN::SE3<double> pose;
    vision::estimate_rigid_transform(pose, c.source, c.target);
    EXPECT_TRUE(all_nan(pose)) << c.name;
  }
}

TEST(OrthonormalizeRotation, CleansRotations) {
  const TooN::Matrix<3, 3> exact =
      TooN::SO3<double>::exp(TooN::makeVector(0.4, 0.2, -0.9)).get_matrix();
  TooN::Matrix<3, 3> m = exact;
  vision::orthonormalize_rotation(m);
  EXPECT_LT(TooN::norm_fro(m - exact), 1e-14);

  // A perturbed rotation comes back orthonormal.
  m = exact;
  m[1][2] += 0.01;
  m[2][0] -= 0.02;
  vision::orthonormalize_rotation(m);
  const TooN::Matrix<3, 3> identity = TooN::Identity;
  // The product is the identity only if the rows have length 1 and are perpendicular; the
  // determinant then rules out a reflection.
  EXPECT_LT(TooN::norm_fro(m * m.T() - identity), 1e-14);
  EXPECT_NEAR(TooN::determinant(m), 1, 1e-14);
}

TEST(OrthonormalizeRotation, MarksNonRotations) {
  // Exchanges x and y: the rows are orthonormal, but the determinant is -1.
  TooN::Matrix<3, 3> reflection = TooN::Data(0, 1, 0,
                                             1, 0, 0,
                                             0, 0, 1);
  vision::orthonormalize_rotation(reflection);
  EXPECT_TRUE(std::isnan(reflection[0][0]));
  // The other rows are still orthonormal.
  EXPECT_NEAR(reflection[1] * reflection[1], 1, 1e-15);
  EXPECT_NEAR(reflection[1] * reflection[2], 0, 1e-15);

  // The second row is twice the first, so nothing is left of it once its part along the first is
  // removed.
  TooN::Matrix<3, 3> degenerate = TooN::Data(1, 0, 0,
                                             2, 0, 0,
                                             0, 0, 1);
  vision::orthonormalize_rotation(degenerate);
  EXPECT_TRUE(std::isnan(degenerate[0][0]));

  TooN::Matrix<3, 3> with_nan = TooN::Identity;
  // The NaN is put in the last row, yet the mark is expected at [0][0], so a caller can test that
  // one element.
  with_nan[2][1] = kNaN;
  vision::orthonormalize_rotation(with_nan);
  EXPECT_TRUE(std::isnan(with_nan[0][0]));
}

}  // namespace

/*
 * Checks triangulation of a point from two viewing rays and the score that compares the viewing
 * directions of two cameras. The triangulation tests make a point X in the first camera's frame,
 * carry it into the second with T and expect X back from the two rays. The score is 1 for equal
 * axes and falls to 0 at the camera's largest viewing angle, so its tests vary only the rotation.
 */
#include "vision/triangulation.h"

#include <cmath>

#include <gtest/gtest.h>

#include "tools/scene/synthetic_world.h"

namespace {

using TooN::makeVector;

TEST(Triangulate, ExactProjectionsGiveThePointBack) {
  support::Random random(1);
  std::uniform_real_distribution<double> scale(0.1, 10.0);
  for (int trial = 0; trial < 50; ++trial) {
    // The translation of about 0.3 keeps a baseline between the cameras, without which the depth
    // could not be recovered.
    const TooN::SE3<double> T = support::perturbed(
        TooN::SE3<double>(TooN::SO3<double>(), makeVector(0.3, 0.05, 0.02)), 0.1, 0.1, random);
    const TooN::Vector<3> X = support::random_points_in_box(
        1, makeVector(-1.0, -1.0, 2.0), makeVector(1.0, 1.0, 6.0), random)[0];
    // Rays count by direction only, so each gets its own random positive length.
    const TooN::Vector<3> r1 = scale(random) * X;
    const TooN::Vector<3> r2 = scale(random) * (T * X);
    TooN::Vector<3> point;
    slam::triangulate(point, r1, r2, T);
    // The tolerance grows with the coordinate: at a depth of 6 it is 7e-9.
    for (int i = 0; i < 3; ++i) ASSERT_NEAR(point[i], X[i], 1e-9 * (1 + std::fabs(X[i]))) << trial;
  }
}

TEST(Triangulate, DegenerateInputGivesNoFinitePointAndNoCrash) {
  const TooN::SE3<double> T(TooN::SO3<double>(), makeVector(0.5, 0.0, 0.0));
  TooN::Vector<3> point;
  // A ray with z = 0.
  slam::triangulate(point, makeVector(1.0, 0.0, 0.0), makeVector(0.0, 0.0, 1.0), T);
  EXPECT_FALSE(std::isfinite(point[0]) && std::isfinite(point[1]) && std::isfinite(point[2]));
  // Zero baseline: some point of the common ray, or one at infinity.
  const TooN::Vector<2> x = makeVector(0.1, -0.2);
  slam::triangulate_normalized(point, x, x, TooN::SE3<double>());
  // Without a baseline the depth is arbitrary, so only the ratios x/z and y/z are fixed. The guard
  // also keeps the divisions below away from z = 0.
  if (std::isfinite(point[2]) && point[2] != 0) {
    EXPECT_NEAR(point[0] / point[2], 0.1, 1e-9);
    EXPECT_NEAR(point[1] / point[2], -0.2, 1e-9);
  }
}

// Shared by the poses below, so that the scores differ through rotation alone.
const TooN::Vector<3> kOrigin = TooN::Zeros;

vision::CameraModel camera() { return vision::CameraModel(640, 480, 500.0, 500.0, 319.5, 239.5, 0.0); }

TEST(RayAngleOk, IdenticalAxesScoreExactlyOne) {
  // Rounding can push the cosine of identical directions above 1; the score must
  // still be exactly 1, never a not-a-number.
  support::Random random(7);
  std::uniform_real_distribution<double> angle(-M_PI, M_PI);
  const vision::CameraModel model = camera();
  for (int trial = 0; trial < 2000; ++trial) {
    const TooN::SE3<double> pose(
        TooN::SO3<double>::exp(makeVector(angle(random), angle(random), angle(random)) * 0.5), kOrigin);
    ASSERT_EQ(slam::ray_angle_ok(pose, pose, model), 1.0) << trial;
    const TooN::SE3<double> nudged(TooN::SO3<double>::exp(makeVector(1e-12, -1e-12, 0.0)) * pose.get_rotation(),
                                   kOrigin);
    // One rounding step below 1, about 1.1e-16, is already the cosine of an angle of 1.5e-8. The
    // score may therefore fall slightly short of 1, but must not exceed it.
    const double score = slam::ray_angle_ok(pose, nudged, model);
    ASSERT_TRUE(score > 0.999999 && score <= 1.0) << trial << " " << score;
  }
}

TEST(RayAngleOk, ScoreFallsWithTheAngleBetweenAxes) {
  const vision::CameraModel model = camera();
  // Turning about y swings the viewing axis sideways, against max_angle_x; turning about x swings
  // it up or down, against max_angle_y.
  const auto turned = [](double about_y, double about_x) {
    return TooN::SE3<double>(TooN::SO3<double>::exp(makeVector(about_x, 0.0, 0.0)) *
                                 TooN::SO3<double>::exp(makeVector(0.0, about_y, 0.0)),
                             kOrigin);
  };
  const TooN::SE3<double> a;
  EXPECT_NEAR(slam::ray_angle_ok(a, turned(model.max_angle_x, 0), model), 0.0, 1e-9);
  // Past the limit the tangent formula would turn negative, so the score is held at exactly 0.
  EXPECT_EQ(slam::ray_angle_ok(a, turned(model.max_angle_x + 0.01, 0), model), 0.0);
  EXPECT_EQ(slam::ray_angle_ok(a, turned(0, model.max_angle_y + 0.01), model), 0.0);
  // The score for a turn θ is tan(max - θ) / tan(max), which is 1 at θ = 0 and 0 at θ = max.
  // Swapping the poses must not change it.
  const double expected = std::tan(model.max_angle_x - 0.2) / std::tan(model.max_angle_x);
  EXPECT_NEAR(slam::ray_angle_ok(a, turned(0.2, 0), model), expected, 1e-12);
  EXPECT_NEAR(slam::ray_angle_ok(turned(0.2, 0), a, model), expected, 1e-12);
}

}  // namespace

#include "vision/three_point_pose.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tools/scene/geometry_checks.h"
#include "tools/scene/synthetic_world.h"
#include "vision/pose_matrix.h"

namespace {

using support::pose_distance;
using support::uniform_real;
using support::uniform_vector;

TEST(SolveQuartic, RootsComeInTheFactorOrder) {
  const double nan = std::nan("");
  struct Case {
    const char* what;
    double a, b, c, d;
    std::vector<double> roots;
  } cases[] = {
      {"(x-1)(x-2)(x-3)(x-4)", -10, 35, -50, 24, {1, 4, 2, 3}},
      {"x^4 - 5x^2 + 4 (biquadratic)", 0, -5, 0, 4, {-2, 2, -1, 1}},
      {"x^4 + 1", 0, 0, 0, 1, {}},
      {"x^4 + x^2 + 1", 0, 1, 0, 1, {}},
      {"x^4 - x^2 - 2 (biquadratic, one pair)", 0, -1, 0, -2, {-std::sqrt(2.0), std::sqrt(2.0)}},
      {"(x-1)(x+2)(x^2+1)", 1, -1, 1, -2, {nan, nan}},
  };
  for (const Case& c : cases) {
    double roots[4];
    const int n = vision::solve_quartic(c.a, c.b, c.c, c.d, roots);
    ASSERT_EQ(n, int(c.roots.size())) << c.what;
    for (int i = 0; i < n; ++i) {
      const double x = roots[i];
      EXPECT_NEAR((((x + c.a) * x + c.b) * x + c.c) * x + c.d, 0.0, 1e-9) << c.what;
      if (!std::isnan(c.roots[i])) {
        EXPECT_NEAR(x, c.roots[i], 1e-9) << c.what << " root " << i;
      }
    }
  }
}

TEST(ThreePointPose, RecoversTheGeneratingPose) {
  // Random triangles are sometimes close to a double root of the quartic, where the
  // root, and with it the pose, is ill-conditioned (an error of ~1e-6 for roots
  // 2e-4 to 3e-4 apart, in pose and in ray angle alike); most trials are exact to
  // rounding. The tolerances hold for both.
  support::Random random(11);
  const TooN::Vector<3> low = TooN::makeVector(-1, -1, -1), high = TooN::makeVector(1, 1, 1);
  const int trials = 50;
  int exact = 0;
  for (int trial = 0; trial < trials; ++trial) {
    // A camera at distance 4 looking at three random points around the origin.
    const TooN::Vector<3> eye = 4 * TooN::unit(uniform_vector(-1, 1, random));
    const TooN::Vector<3> target = uniform_vector(-0.3, 0.3, random);
    const TooN::Vector<3> up = eye ^ uniform_vector(-1, 1, random);
    const TooN::SE3<double> truth = support::look_at(eye, target, up);
    const std::vector<TooN::Vector<3>> world = support::random_points_in_box(3, low, high, random);
    TooN::Matrix<3> points, rays;
    for (int i = 0; i < 3; ++i) {
      points[i] = world[i];
      rays[i] = (truth * points[i]) * uniform_real(0.2, 3, random);  // any length
    }
    std::vector<TooN::SE3<double>> poses(1);  // appended to, not cleared
    const int n = vision::pose_from_three_points(points, rays, poses);
    ASSERT_GE(n, 1) << trial;
    ASSERT_EQ(poses.size(), 1u + n);
    double best = 1e9;
    for (int k = 1; k <= n; ++k) {
      best = std::min(best, pose_distance(poses[k], truth));
      // Every candidate puts the three points on their rays (sine of the angle).
      for (int i = 0; i < 3; ++i)
        EXPECT_LT(TooN::norm(TooN::unit(poses[k] * points[i]) ^ TooN::unit(TooN::Vector<3>(rays[i]))), 1e-5)
            << trial << " candidate " << k;
    }
    EXPECT_LT(best, 1e-5) << trial;
    exact += best < 1e-9;
  }
  EXPECT_GE(exact, trials * 9 / 10);
}

TEST(ThreePointPose, TrianglesGiveTheirRigidMotion) {
  support::Random random(12);
  const TooN::SO3<double> rotation = TooN::SO3<double>::exp(uniform_vector(-2, 2, random));
  const TooN::SE3<double> truth(rotation, uniform_vector(-5, 5, random));
  TooN::Matrix<3> points, camera_points;
  for (int i = 0; i < 3; ++i) {
    points[i] = uniform_vector(-1, 1, random);
    camera_points[i] = truth * points[i];
  }
  EXPECT_LT(pose_distance(vision::pose_from_triangles(points, camera_points), truth), 1e-12);

  // Collinear world points have no unique motion: the pose is all NaN, no assertion.
  points[2] = 2 * points[1] - points[0];
  EXPECT_FALSE(vision::is_finite(vision::pose_from_triangles(points, camera_points)));
}

TEST(ThreePointPose, DegenerateInputGivesNoFinitePose) {
  // Coincident rays and collinear points may yield candidates, but never finite ones
  // that claim to explain the data; they must not crash either.
  TooN::Matrix<3> points = TooN::Data(0, 0, 0, 1, 0, 0, 2, 0, 0);
  TooN::Matrix<3> rays = TooN::Data(0, 0, 1, 0, 0, 1, 0, 0, 1);
  std::vector<TooN::SE3<double>> poses;
  const int n = vision::pose_from_three_points(points, rays, poses);
  for (int k = 0; k < n; ++k) EXPECT_FALSE(vision::is_finite(poses[k]));
}

}  // namespace

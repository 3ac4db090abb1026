/*
 * Checks plane fitting and robust plane estimation on synthetic points whose true plane is known.
 * The fitting tests compare a result with that plane, while the estimator tests mix in clutter or
 * competing planes and look at which one wins. Scene points come from a local support::Random, but
 * the estimator draws from a shared stream, so tests that depend on its samples call
 * vision::seed_random first. Normals are mostly compared by absolute value, since a plane has two
 * opposite unit normals.
 */
#include "vision/plane.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tools/scene/synthetic_world.h"
#include "vision/random.h"

namespace {

using TooN::makeVector;

// Points on the plane through `origin` spanned by u and v (unit, orthogonal),
// spread over [-extent, extent]², with normal noise of `noise` off the plane.
std::vector<TooN::Vector<3> > plane_points(int count, const TooN::Vector<3>& origin, const TooN::Vector<3>& u,
                                           const TooN::Vector<3>& v, double extent, double noise,
                                           support::Random& random) {
  std::uniform_real_distribution<double> spread(-extent, extent);
  // A normal distribution needs a positive deviation, so zero noise builds it with 1.0 and the
  // loop then never draws from it. Such points lie on the plane up to rounding.
  std::normal_distribution<double> off(0.0, noise > 0 ? noise : 1.0);
  // u and v are unit and orthogonal, so n has unit length and the noise is a true distance from
  // the plane.
  const TooN::Vector<3> n = u ^ v;
  std::vector<TooN::Vector<3> > points;
  for (int i = 0; i < count; ++i)
    points.push_back(origin + spread(random) * u + spread(random) * v + (noise > 0 ? off(random) : 0.0) * n);
  return points;
}

TEST(Plane, LeastSquaresFitRecoversThePlane) {
  support::Random random(1);
  const TooN::Vector<3> u = TooN::unit(makeVector(1.0, 0.2, 0.0));
  // The cross product with z makes v orthogonal to u, as plane_points requires.
  const TooN::Vector<3> v = TooN::unit(u ^ makeVector(0.0, 0.0, 1.0));
  const TooN::Vector<3> n = u ^ v;
  const std::vector<TooN::Vector<3> > points = plane_points(200, makeVector(1.0, 2.0, 3.0), u, v, 2.0, 0.001, random);
  const vision::Plane plane(points);
  EXPECT_NEAR(plane.normal * plane.normal, 1.0, 1e-12);
  EXPECT_NEAR(std::fabs(plane.normal * n), 1.0, 1e-5);
  // A least-squares plane passes through the mean of its points, so the fitted point can be
  // compared with the centroid to rounding accuracy.
  TooN::Vector<3> centroid = TooN::Zeros;
  for (const TooN::Vector<3>& p : points) centroid += p / 200.0;
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(plane.point[i], centroid[i], 1e-12);

  vision::Plane fitted;
  ASSERT_TRUE(vision::Plane::fit(points, nullptr, fitted));
  // Exact equality: the constructor and fit() without an index list must agree to the last bit.
  EXPECT_EQ(fitted.normal, plane.normal);
  // Only four of the 200 points are used, so the noise averages out less and the tolerance is
  // wider.
  const std::vector<int> some = {0, 5, 9, 17};
  ASSERT_TRUE(vision::Plane::fit(points, &some, fitted));
  EXPECT_NEAR(std::fabs(fitted.normal * n), 1.0, 1e-2);
}

TEST(Plane, FitRefusesDegenerateInputWithoutThrowing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<TooN::Vector<3> > good = {makeVector(0.0, 0.0, 0.0), makeVector(1.0, 0.0, 0.0), makeVector(0.0, 1.0, 0.0)};
  const std::vector<TooN::Vector<3> > cases[] = {
      {},
      {makeVector(0.0, 0.0, 0.0), makeVector(1.0, 0.0, 0.0), makeVector(nan, 1.0, 0.0)},
      {makeVector(0.0, 0.0, 0.0), makeVector(inf, 0.0, 0.0), makeVector(0.0, 1.0, 0.0)},
  };
  for (const std::vector<TooN::Vector<3> >& points : cases) {
    // The recognisable starting point shows whether a refused fit has overwritten its output.
    vision::Plane plane(makeVector(7.0, 7.0, 7.0), makeVector(0.0, 1.0, 0.0));
    EXPECT_FALSE(vision::Plane::fit(points, nullptr, plane));
    EXPECT_EQ(plane.point, makeVector(7.0, 7.0, 7.0));
  }
  // An empty index list differs from a null one: null uses the whole vector, while this selects
  // nothing, so three good points are still refused.
  const std::vector<int> none;
  vision::Plane plane;
  EXPECT_FALSE(vision::Plane::fit(good, &none, plane));
}

// The other plane's normal is taken over, flipped if it opposes the current one. In the last case
// (0.6, -0.8, 0) · (0, 1, 0) = -0.8, so it becomes (-0.6, 0.8, 0). The offset to the other point,
// (4, 2, -4), measures -0.8 along that normal, which moves (1, 2, 3) to (1.48, 1.36, 3).
TEST(Plane, UpdateFromKeepsTheSideAndMovesAlongTheNormal) {
  struct Case {
    TooN::Vector<3> other_normal;
    TooN::Vector<3> expected_normal;
  } cases[] = {
      {makeVector(0.0, 1.0, 0.0), makeVector(0.0, 1.0, 0.0)},
      {makeVector(0.0, -1.0, 0.0), makeVector(0.0, 1.0, 0.0)},
      {makeVector(0.6, -0.8, 0.0), makeVector(-0.6, 0.8, 0.0)},
  };
  for (const Case& c : cases) {
    vision::Plane plane(makeVector(1.0, 2.0, 3.0), makeVector(0.0, 1.0, 0.0));
    plane.update_from(vision::Plane(makeVector(5.0, 4.0, -1.0), c.other_normal));
    EXPECT_EQ(plane.normal, c.expected_normal);
    // The point lies on the other plane and moved only along the new normal.
    EXPECT_NEAR(plane.signed_distance(makeVector(5.0, 4.0, -1.0)), 0.0, 1e-12);
    const TooN::Vector<3> moved = plane.point - makeVector(1.0, 2.0, 3.0);
    // The cross product vanishes when the displacement is parallel to the normal.
    EXPECT_NEAR(TooN::norm(moved ^ plane.normal), 0.0, 1e-12);
  }
}

TEST(PlaneEstimate, FindsTheDominantPlaneAmongOutliers) {
  support::Random random(2);
  const TooN::Vector<3> u = makeVector(1.0, 0.0, 0.0);
  const TooN::Vector<3> v = makeVector(0.0, 0.0, 1.0);
  std::vector<TooN::Vector<3> > points = plane_points(120, makeVector(0.0, 1.5, 4.0), u, v, 2.0, 0.005, random);
  // The clutter stops at y = 1, half a unit from the plane at y = 1.5 and far beyond the inlier
  // distance of 0.03, so it cannot support the true plane.
  const std::vector<TooN::Vector<3> > clutter =
      support::random_points_in_box(80, makeVector(-2.0, -1.0, 2.0), makeVector(2.0, 1.0, 6.0), random);
  points.insert(points.end(), clutter.begin(), clutter.end());
  vision::seed_random(5);
  const slam::PlaneEstimate estimate(points, makeVector(0.0, 2.0, 0.0), 0.03, 40);
  ASSERT_TRUE(estimate.valid);
  EXPECT_NEAR(std::fabs(estimate.plane.normal[1]), 1.0, 1e-3);
  EXPECT_NEAR(estimate.plane.point[1], 1.5, 0.01);
  // The direction was passed with length 2 and is kept as a unit vector.
  EXPECT_EQ(estimate.direction, makeVector(0.0, 1.0, 0.0));
}

TEST(PlaneEstimate, SupportMustExceedTheMinimum) {
  support::Random random(3);
  const std::vector<TooN::Vector<3> > points =
      plane_points(12, TooN::Zeros, makeVector(1.0, 0.0, 0.0), makeVector(0.0, 1.0, 0.0), 1.0, 0.0, random);
  // All 12 points lie on the plane, so the support is 12: a minimum of 12 fails and 11 passes.
  // Reseeding gives both runs the same samples, leaving the minimum as the sole difference.
  vision::seed_random(9);
  EXPECT_FALSE(slam::PlaneEstimate(points, makeVector(0.0, 0.0, 1.0), 0.01, 12).valid);
  vision::seed_random(9);
  EXPECT_TRUE(slam::PlaneEstimate(points, makeVector(0.0, 0.0, 1.0), 0.01, 11).valid);
}

// With a band around the direction, an estimate proposes only planes in the
// band, and its least-squares refinement does not leave it: a level plane's
// inliers here hold two rows of points just within the inlier distance, below
// it on one side and above it on the other, whose least-squares plane leans
// out of the band; and a plane tilted by 30 degrees holds the most
// points of all.
TEST(PlaneEstimate, ABandHoldsTheSamplesAndTheRefinement) {
  support::Random random(6);
  const TooN::Vector<3> up = makeVector(0.0, 0.0, 1.0);
  // The band is 6 degrees wide on either side, given as the cosine and sine of that angle.
  const slam::NormalBand band{std::cos(6 * M_PI / 180), std::sin(6 * M_PI / 180)};
  // The absolute value ignores which way the normal points, so the tilt lies between 0 and 90
  // degrees.
  const auto tilt = [&up](const vision::Plane& plane) { return std::acos(std::fabs(plane.normal * up)) * 180 / M_PI; };
  {
    SCOPED_TRACE("a level plane whose inliers lean");
    std::vector<TooN::Vector<3> > points =
        plane_points(30, TooN::Zeros, makeVector(1.0, 0.0, 0.0), makeVector(0.0, 1.0, 0.0), 0.5, 0.0, random);
    // The rows hold 60 points a side near x = ±0.15 at z = ±0.045, inside the inlier distance of
    // 0.05. Together with the 30 level points they give a slope of roughly 0.81 / 5.3 = 0.15, a
    // lean of about 9 degrees and so outside the band.
    std::uniform_real_distribution<double> along(-0.5, 0.5), across(0.1, 0.2);
    for (int i = 0; i < 120; ++i) {
      const double side = i % 2 ? 1.0 : -1.0, x = across(random), y = along(random);
      points.push_back(makeVector(side * x, y, side * 0.045));
    }
    // Several seeds keep the result from resting on one lucky sequence of samples.
    for (unsigned int seed = 1; seed <= 4; ++seed) {
      vision::seed_random(seed);
      const slam::PlaneEstimate free(points, up, 0.05, 20);
      ASSERT_TRUE(free.valid);
      EXPECT_GT(tilt(free.plane), 6.0);
      const slam::PlaneEstimate banded(points, up, 0.05, 20, &band);
      ASSERT_TRUE(banded.valid);
      EXPECT_LT(tilt(banded.plane), 6.0) << "seed " << seed;
    }
  }
  {
    SCOPED_TRACE("a tilted plane with the most points");
    const double a = 30 * M_PI / 180;
    std::vector<TooN::Vector<3> > points = plane_points(100, makeVector(0.0, 0.0, 2.0), makeVector(1.0, 0.0, 0.0),
                                                        makeVector(0.0, std::cos(a), std::sin(a)), 0.5, 0.002, random);
    // The level plane has 40 points against 100, yet exceeds the minimum of 20, so it can win once
    // the band rules out the tilted one.
    const std::vector<TooN::Vector<3> > level =
        plane_points(40, TooN::Zeros, makeVector(1.0, 0.0, 0.0), makeVector(0.0, 1.0, 0.0), 0.5, 0.002, random);
    points.insert(points.end(), level.begin(), level.end());
    vision::seed_random(3);
    const slam::PlaneEstimate free(points, up, 0.05, 20);
    ASSERT_TRUE(free.valid);
    EXPECT_NEAR(tilt(free.plane), 30, 0.5);
    const slam::PlaneEstimate banded(points, up, 0.05, 20, &band);
    ASSERT_TRUE(banded.valid);
    EXPECT_LT(tilt(banded.plane), 1.0);
    EXPECT_NEAR(banded.plane.point[2], 0.0, 0.002);
  }
}

// How many values of the rand() stream an estimation consumes.
int draws_consumed(const std::vector<TooN::Vector<3> >& points, unsigned int min_points) {
  // Runs an estimation, notes the next value of the stream, then replays the same seed until that
  // value appears. Its position is the number of draws used: 0 if the estimation drew nothing, -1
  // if there is no match within 5000 values.
  vision::seed_random(21);
  slam::PlaneEstimate(points, makeVector(0.0, 0.0, 1.0), 0.01, min_points);
  const int next = vision::random_int();
  vision::seed_random(21);
  for (int n = 0; n < 5000; ++n)
    if (vision::random_int() == next) return n;
  return -1;
}

TEST(PlaneEstimate, RandomDrawsPerIteration) {
  const std::vector<TooN::Vector<3> > one = {makeVector(1.0, 2.0, 3.0)};
  const std::vector<TooN::Vector<3> > collinear = {makeVector(0.0, 0.0, 0.0), makeVector(1.0, 0.0, 0.0),
                                                   makeVector(2.0, 0.0, 0.0), makeVector(3.0, 0.0, 0.0)};
  // Without points the estimation must return before its first draw.
  EXPECT_EQ(draws_consumed({}, 0), 0);
  EXPECT_EQ(draws_consumed(collinear, 5), 0);  // fewer points than the minimum support
  // Repeated indices and collinear samples still use three draws each.
  EXPECT_EQ(draws_consumed(one, 0), 1500);
  // 1500 draws are 500 iterations of three.
  EXPECT_EQ(draws_consumed(collinear, 0), 1500);
}

TEST(PlaneEstimate, VerboseAllPicksTheLowerOfTwoEquallyPopulatedHeights) {
  support::Random random(4);
  const TooN::Vector<3> u = makeVector(1.0, 0.0, 0.0);
  const TooN::Vector<3> v = makeVector(0.0, 0.0, 1.0);
  std::vector<TooN::Vector<3> > points = plane_points(30, makeVector(0.0, 2.0, 3.0), u, v, 1.0, 0.0, random);
  const std::vector<TooN::Vector<3> > upper = plane_points(30, makeVector(0.0, 1.0, 3.0), u, v, 1.0, 0.0, random);
  points.insert(points.end(), upper.begin(), upper.end());
  // A minimum of 100 exceeds the 60 points, so the constructor finds no plane. It is lowered to 10
  // below, which lets the 30 points at either height qualify.
  slam::PlaneEstimate estimate(points, makeVector(0.0, 1.0, 0.0), 0.05, 100);
  vision::Plane plane;
  double score = 0;
  testing::internal::CaptureStdout();
  estimate.min_points = 10;
  ASSERT_TRUE(estimate.fit_verbose_all(plane, score));
  testing::internal::GetCapturedStdout();
  EXPECT_NEAR(plane.point[1], 1.0, 1e-9);
  EXPECT_EQ(plane.normal, makeVector(0.0, 1.0, 0.0));
  EXPECT_EQ(score, 60.0);
}

TEST(PlaneEstimate, VerboseFindsAWallContainingTheDirection) {
  support::Random random(6);
  // A wall x = 1 (containing the vertical direction y) and scattered clutter.
  std::vector<TooN::Vector<3> > points =
      plane_points(60, makeVector(1.0, 0.0, 3.0), makeVector(0.0, 1.0, 0.0), makeVector(0.0, 0.0, 1.0), 1.0, 0.0, random);
  vision::seed_random(8);
  // The minimum of 1000 stops the constructor before it draws, so fit_verbose starts at the
  // beginning of the seeded stream. The minimum must then drop below the wall's 60 points.
  slam::PlaneEstimate estimate(points, makeVector(0.0, 1.0, 0.0), 0.02, 1000);
  estimate.min_points = 20;
  vision::Plane plane;
  double score = 0;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(estimate.fit_verbose(plane, score));
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("BEST: "), std::string::npos);
  // The wall is spanned by y and z, so its normal lies along x, perpendicular to the given
  // direction.
  EXPECT_NEAR(std::fabs(plane.normal[0]), 1.0, 1e-9);
  EXPECT_NEAR(plane.point[0], 1.0, 1e-9);
  EXPECT_EQ(score, 120.0);
}

}  // namespace

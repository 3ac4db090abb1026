/*
 * Checks the pose solver for two points with a known vertical, and the helpers that build a
 * rotation from a gravity direction. The solver gets a known rotation rc and returns candidates
 * that hold just a turn about y and a translation; the camera rotation is rc times that turn.
 * Samples are made from a known pose, and the candidates are judged by the projection equations
 * and by their distance to that pose. The gravity helpers are checked through the properties of a
 * rotation, since the matrix itself is not fixed when the directions are opposite.
 */
#include "vision/two_point_pose.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tools/scene/geometry_checks.h"
#include "tools/scene/synthetic_world.h"

namespace {

using support::uniform_real;
using support::uniform_vector;

const double kPi = 3.14159265358979323846;

// Data is read row by row, so a positive angle takes the z axis to (sin θ, 0, cos θ).
TooN::Matrix<3> turn_about_y(double theta) {
  const double c = std::cos(theta), s = std::sin(theta);
  return TooN::Data(c, 0, s, 0, 1, 0, -s, 0, c);
}

// Largest absolute difference of any entry.
double matrix_distance(const TooN::Matrix<3>& a, const TooN::Matrix<3>& b) {
  double d = 0;
  for (int r = 0; r < 3; ++r) d = std::max(d, TooN::norm_inf(a[r] - b[r]));
  return d;
}

// Needs a non-zero depth. The generated samples have one: t adds at least 3, and a rotated point
// of the unit box takes away at most sqrt(3), which leaves 1.27.
TooN::Vector<2> normalised(const TooN::Vector<3>& p) { return TooN::makeVector(p[0] / p[2], p[1] / p[2]); }

// Residual of the four projection equations for candidate (R_y, t).
double equation_residual(const TooN::SE3<double>& candidate, const TooN::Matrix<3>& rc,
                         const TooN::Vector<2> image[2], const TooN::Vector<3> world[2]) {
  double worst = 0;
  for (int i = 0; i < 2; ++i) {
    // The candidate's rotation is only the turn about y, so rc has to be applied after it and
    // before the translation.
    const TooN::Vector<3> p = rc * (candidate.get_rotation() * world[i]) + candidate.get_translation();
    // The equation u = x / z is multiplied out to u * z - x = 0, so a small depth does not inflate
    // the residual.
    worst = std::max(worst, std::fabs(image[i][0] * p[2] - p[0]));
    worst = std::max(worst, std::fabs(image[i][1] * p[2] - p[1]));
  }
  return worst;
}

TEST(TwoPointPose, OneCandidateIsTheGeneratingPose) {
  support::Random random(21);
  // Random poses, plus the turn angles that stress the parametrisation.
  std::vector<double> thetas;
  for (int i = 0; i < 40; ++i) thetas.push_back(uniform_real(-kPi, kPi, random));
  // The ends ±π describe the same rotation, and the nearly equal angles probe the solver just
  // beside the special values.
  thetas.insert(thetas.end(), {0.0, kPi, -kPi, kPi - 1e-9, 1e-12});
  for (double theta : thetas) {
    const TooN::Matrix<3> rc = TooN::SO3<double>::exp(uniform_vector(-1, 1, random)).get_matrix();
    const TooN::Vector<3> t =
        TooN::makeVector(uniform_real(-1, 1, random), uniform_real(-1, 1, random), uniform_real(3, 6, random));
    const TooN::Matrix<3> rotation = rc * turn_about_y(theta);
    TooN::Vector<3> world[2];
    TooN::Vector<2> image[2];
    for (int i = 0; i < 2; ++i) {
      world[i] = uniform_vector(-1, 1, random);
      image[i] = normalised(rotation * world[i] + t);
    }
    // Three stale entries go in; a size of 2 afterwards shows that they were dropped.
    std::vector<TooN::SE3<double>> candidates(3);  // cleared on entry
    vision::solve_pose_candidates(image[0], image[1], world[0], world[1], rc, candidates);
    ASSERT_EQ(candidates.size(), 2u) << theta;
    double best = 1e9;
    for (const TooN::SE3<double>& c : candidates) {
      EXPECT_LT(equation_residual(c, rc, image, world), 1e-9) << theta;
      // Rotation and translation errors are combined per candidate, so one candidate has to match
      // in both; two half-right ones do not pass.
      best = std::min(best, std::max(matrix_distance(c.get_rotation().get_matrix(), turn_about_y(theta)),
                                     TooN::norm_inf(c.get_translation() - t)));
    }
    EXPECT_LT(best, 1e-8) << theta;
  }
}

TEST(TwoPointPose, UnexplainableAndDegenerateSamplesGiveNoCandidates) {
  support::Random random(22);
  const TooN::Matrix<3> rc = TooN::SO3<double>::exp(TooN::makeVector(0.3, -0.2, 0.1)).get_matrix();
  // Random observations: some cannot come from any pose about the known vertical.
  int empty = 0, full = 0;
  for (int i = 0; i < 200; ++i) {
    std::vector<TooN::SE3<double>> candidates;
    const TooN::Vector<3> x1 = uniform_vector(-1, 1, random), x2 = uniform_vector(-1, 1, random);
    vision::solve_pose_candidates(x1.slice<0, 2>(), x2.slice<0, 2>(), uniform_vector(-1, 1, random),
                                  uniform_vector(-1, 1, random), rc, candidates);
    // Solutions come in pairs, so a single candidate is never returned.
    ASSERT_TRUE(candidates.empty() || candidates.size() == 2u);
    (candidates.empty() ? empty : full) += 1;
  }
  // Both outcomes have to occur, or the loop would have tested just one branch.
  EXPECT_GT(empty, 0);
  EXPECT_GT(full, 0);

  const double nan = std::nan("");
  // Each case removes something the solver needs: a difference in image height, a second distinct
  // world point, or finite input.
  struct Case {
    const char* what;
    TooN::Vector<2> x1, x2;
    TooN::Vector<3> p1, p2;
  } cases[] = {
      {"equal v", TooN::makeVector(0.1, 0.2), TooN::makeVector(-0.3, 0.2), TooN::makeVector(0, 0, 0),
       TooN::makeVector(1, 0, 0)},
      {"one world point twice", TooN::makeVector(0.1, 0.2), TooN::makeVector(0.1, -0.2),
       TooN::makeVector(0.5, 0.5, 0.5), TooN::makeVector(0.5, 0.5, 0.5)},
      {"NaN image point", TooN::makeVector(nan, 0.2), TooN::makeVector(0.1, -0.2), TooN::makeVector(0, 0, 0),
       TooN::makeVector(1, 0, 0)},
      {"infinite world point", TooN::makeVector(0.1, 0.2), TooN::makeVector(0.1, -0.2),
       TooN::makeVector(0, 0, 0), TooN::makeVector(HUGE_VAL, 0, 0)},
  };
  for (const Case& c : cases) {
    // Starts with a stale entry, so the list must be cleared even when the sample is refused.
    std::vector<TooN::SE3<double>> candidates(1);
    vision::solve_pose_candidates(c.x1, c.x2, c.p1, c.p2, rc, candidates);
    EXPECT_TRUE(candidates.empty()) << c.what;
  }
}

TEST(GravityRotations, TakeTheAxisOntoTheDirection) {
  support::Random random(23);
  struct Case {
    std::array<int, 3> axis;
    TooN::Vector<3> direction;
  };
  std::vector<Case> cases = {
      {{0, 1, 0}, TooN::makeVector(0.1, 9.8, 0.3)},
      {{0, 1, 0}, TooN::makeVector(0.3, -9.7, -0.2)},
      {{1, 0, 0}, TooN::makeVector(-0.2, 0.1, 0.0)},
      {{0, 0, -1}, TooN::makeVector(0.0, 0.5, 0.5)},
      {{0, 3, 0}, TooN::makeVector(1, 1, 1)},  // non-unit integer axis, normalised
      {{0, 1, 0}, TooN::makeVector(0, 2, 0)},  // parallel
      {{0, 1, 0}, TooN::makeVector(0, -9.81, 0)},  // exactly opposite
      {{0, 0, 1}, TooN::makeVector(0, 0, -1)},     // exactly opposite
  };
  for (int i = 0; i < 20; ++i) cases.push_back({{0, 1, 0}, uniform_vector(-10, 10, random)});
  for (const Case& c : cases) {
    const TooN::Vector<3> a = TooN::unit(TooN::makeVector(c.axis[0], c.axis[1], c.axis[2]));
    const TooN::Vector<3> d = TooN::unit(c.direction);
    TooN::Matrix<3> r, g;
    vision::rotation_between_directions(r, c.axis, c.direction);
    vision::frame_from_gravity(g, c.direction, c.axis);
    EXPECT_LT(matrix_distance(r * r.T(), TooN::Identity), 1e-12);
    // The triple product of the rows is the determinant. Orthogonality alone would also admit a
    // mirror image, with -1.
    EXPECT_NEAR(r[0] * (r[1] ^ r[2]), 1.0, 1e-12);
    EXPECT_LT(TooN::norm_inf(r * a - d), 1e-12) << c.direction;
    // frame_from_gravity goes the other way, from the direction back to the axis, and takes its
    // last two arguments in the opposite order.
    EXPECT_LT(TooN::norm_inf(g * d - a), 1e-12) << c.direction;
    // The rotation turns about a × d, which it keeps.
    const TooN::Vector<3> n = a ^ d;
    // Skips parallel and opposite directions, whose cross product is zero and gives no axis to
    // check.
    if (n * n > 0) {
      EXPECT_LT(TooN::norm_inf(r * n - n), 1e-12);
    }
  }

  // A parallel or zero direction gives the identity.
  for (const TooN::Vector<3>& d : std::vector<TooN::Vector<3>>{TooN::makeVector(0.0, 5.0, 0.0), TooN::makeVector(0.0, 0.0, 0.0)}) {
    TooN::Matrix<3> r;
    vision::rotation_between_directions(r, {0, 1, 0}, d);
    // Compared without tolerance: the result has to be the identity itself, not a rotation close
    // to it.
    EXPECT_EQ(matrix_distance(r, TooN::Identity), 0.0);
  }
}

}  // namespace

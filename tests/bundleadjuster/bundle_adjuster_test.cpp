#include "bundleadjuster/bundle_adjuster.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "tools/scene/bundle_problem.h"
#include "tools/scene/geometry_checks.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/synthetic_map.h"

namespace {

using bundleadjuster::BundleAdjuster;
using bundleadjuster::BundleAdjusterException;
using bundleadjuster::FocalBundleAdjuster;

// The built-in base configuration (lambda 0.001, factor 2, 20 iterations,
// thresholds 1e-6, 1e-6, 1e-7, 0.01), restored afterwards.
struct BaseConfig : support::ScopedConfig {
  BaseConfig() { slam::global_config.load_builtin("Orbweave"); }
  // Convergence is declared only on steps that are numerically nil, so that the
  // distance to the truth, not the stopping rule, is what a test measures.
  void tight_thresholds() {
    set("bundleadjuster.point_convergence_threshold", "1e-20");
    set("bundleadjuster.camera_pos_convergence_threshold", "1e-20");
    set("bundleadjuster.camera_rot_convergence_threshold", "1e-20");
  }
  // Every iteration runs: no step is small enough to converge.
  void no_convergence(int iterations) {
    set("bundleadjuster.max_iterations", std::to_string(iterations));
    set("bundleadjuster.point_convergence_threshold", "0");
    set("bundleadjuster.camera_pos_convergence_threshold", "0");
    set("bundleadjuster.camera_rot_convergence_threshold", "0");
  }
};

std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const BundleAdjusterException& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

bool same_pose(const TooN::SE3<double>& a, const TooN::SE3<double>& b) {
  return support::pose_distance(a, b) == 0;
}

bool same_position(const TooN::Vector<3>& a, const TooN::Vector<3>& b) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// The worst camera centre and rotation errors over the problem's cameras.
struct PoseErrors {
  double centre = 0;
  double rotation = 0;
  double largest_entry = 0;  // support::pose_distance
};

PoseErrors pose_errors(const support::BundleSolution& s, const support::BundleSolution& truth) {
  PoseErrors e;
  for (size_t i = 0; i < s.poses.size(); ++i) {
    e.centre = std::max(e.centre, support::centre_distance(s.poses[i], truth.poses[i]));
    e.rotation = std::max(e.rotation, support::rotation_angle(s.poses[i], truth.poses[i]));
    e.largest_entry = std::max(e.largest_entry, support::pose_distance(s.poses[i], truth.poses[i]));
  }
  return e;
}

double largest_coordinate_error(const std::vector<TooN::Vector<3> >& a,
                                const std::vector<TooN::Vector<3> >& b) {
  double largest = 0;
  for (size_t k = 0; k < a.size(); ++k)
    for (int c = 0; c < 3; ++c) largest = std::max(largest, std::fabs(a[k][c] - b[k][c]));
  return largest;
}

// ---- Building the problem ----

TEST(BundleAdjuster, ProblemErrorsCarryTheirMessages) {
  BaseConfig config;
  const vision::CameraModel model = support::test_camera_model();
  const auto three_points_two_cameras = [&model](BundleAdjuster& a) {
    for (int id = 0; id < 3; ++id) a.add_point(TooN::makeVector(0.0, 0.0, 5.0), id, false);
    a.add_camera(TooN::SE3<double>(), model, 0, false);
    a.add_camera(TooN::SE3<double>(), model, 1, false);
  };
  struct Case {
    const char* name;
    std::function<void(BundleAdjuster&)> action;
    const char* message;
  };
  const Case cases[] = {
      {"point id beyond the table", [](BundleAdjuster& a) { a.add_measurement(0, 7, 1, 1, 1); },
       "Invalid point index -1 for id 7 (point vector size is 3)"},
      {"camera id never added", [](BundleAdjuster& a) { a.add_measurement(9, 1, 1, 1, 1); },
       "Invalid camera index -1 (camera vector size is 2)"},
      {"both ids bad: the point wins", [](BundleAdjuster& a) { a.add_measurement(9, 7, 1, 1, 1); },
       "Invalid point index -1 for id 7 (point vector size is 3)"},
      {"negative point id", [](BundleAdjuster& a) { a.add_measurement(0, -2, 1, 1, 1); },
       "Invalid point index -1 for id -2 (point vector size is 3)"},
      {"get_point", [](BundleAdjuster& a) { a.get_point(5); }, "Invalid point id"},
      {"get_camera", [](BundleAdjuster& a) { a.get_camera(5); }, "Invalid camera id"},
      {"get_camera_model", [](BundleAdjuster& a) { a.get_camera_model(-1); }, "Invalid camera id"},
      {"add_point with a negative id", [](BundleAdjuster& a) { a.add_point(TooN::Zeros, -1, false); },
       "Invalid point id"},
      {"add_camera with a negative id",
       [&model](BundleAdjuster& a) { a.add_camera(TooN::SE3<double>(), model, -3, false); },
       "Invalid camera id"},
      // A failed add_measurement leaves the problem without measurements.
      {"run after failed additions",
       [](BundleAdjuster& a) {
         try {
           a.add_measurement(0, 7, 1, 1, 1);
         } catch (const BundleAdjusterException&) {
         }
         a.run();
       },
       "No measurements were added"},
  };
  for (const Case& c : cases) {
    BundleAdjuster adjuster(-1);
    three_points_two_cameras(adjuster);
    EXPECT_EQ(message_of([&] { c.action(adjuster); }), c.message) << c.name;
  }
}

TEST(BundleAdjuster, EmptyProblemsReportMissingMeasurementsFirst) {
  BaseConfig config;
  const vision::CameraModel model = support::test_camera_model();
  // Measurements need a point and a camera, so an empty measurement list is what
  // every incomplete problem reports: that check comes first.
  const std::function<void(BundleAdjuster&)> fills[] = {
      [](BundleAdjuster&) {},
      [](BundleAdjuster& a) { a.add_point(TooN::makeVector(0.0, 0.0, 5.0), 0, false); },
      [&model](BundleAdjuster& a) { a.add_camera(TooN::SE3<double>(), model, 0, false); },
  };
  for (const auto& fill : fills) {
    BundleAdjuster adjuster(-1);
    fill(adjuster);
    EXPECT_EQ(message_of([&] { adjuster.run(); }), "No measurements were added");
  }
}

TEST(BundleAdjuster, RepeatedIdsNameTheLaterBlock) {
  BaseConfig config;
  const vision::CameraModel model = support::test_camera_model();
  vision::CameraModel other = model;
  other.fx = 600;
  BundleAdjuster adjuster(-1);
  EXPECT_EQ(adjuster.add_point(TooN::makeVector(1.0, 2.0, 3.0), 4, false), 0);
  EXPECT_EQ(adjuster.add_point(TooN::makeVector(4.0, 5.0, 6.0), 4, true), 1);
  adjuster.add_camera(TooN::SE3<double>(TooN::makeVector(1.0, 0.0, 0.0, 0.0, 0.0, 0.0)), model, 2, false);
  adjuster.add_camera(TooN::SE3<double>(TooN::makeVector(2.0, 0.0, 0.0, 0.0, 0.0, 0.0)), other, 2, true);
  EXPECT_EQ(adjuster.get_point(4).position[0], 4.0);
  EXPECT_TRUE(adjuster.get_point(4).fixed);
  EXPECT_EQ(adjuster.get_camera(2).pose.get_translation()[0], 2.0);
  EXPECT_EQ(adjuster.get_camera_model(2).fx, 600.0);
  for (int id : {-1, 0, 3, 5, 1000}) {
    EXPECT_FALSE(adjuster.has_point(id)) << id;
    EXPECT_FALSE(adjuster.has_camera(id)) << id;
  }
  EXPECT_TRUE(adjuster.has_point(4));
  EXPECT_TRUE(adjuster.has_camera(2));
}

// ---- Tukey and convergence ----

TEST(BundleAdjuster, NoiseFreeProblemConvergesToTheTruth) {
  BaseConfig config;
  config.tight_thresholds();
  const support::BundleProblem problem;
  BundleAdjuster adjuster(-1);
  problem.fill(adjuster);
  EXPECT_EQ(adjuster.run(), 0);
  const support::BundleSolution s = problem.solution(adjuster);
  EXPECT_LT(pose_errors(s, problem.truth).largest_entry, 1e-6);
  EXPECT_LT(largest_coordinate_error(s.points, problem.truth.points), 1e-6);
  EXPECT_LT(problem.inlier_rms(s), 1e-4);
  // The fixed cameras have not moved at all.
  for (size_t i = 0; i < s.poses.size(); ++i) {
    if (problem.fixed_cameras[i]) {
      EXPECT_TRUE(same_pose(s.poses[i], problem.start.poses[i])) << i;
    }
  }
}

// The accuracy that 0.5 px of noise allows, with and without 5 % gross outliers.
// Seed 3 also shows the cost rule for measurements whose weight falls to 0: were
// they charged 1 instead of σ²/6, good steps would be rejected until the damping
// exploded and the run stopped short of the minimum.
TEST(BundleAdjuster, NoisyProblemReachesTheAccuracyOfItsData) {
  BaseConfig config;
  for (unsigned int seed : {3u, 4u, 5u})
    for (double outliers : {0.0, 0.05}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", outliers " << outliers);
      support::BundleProblemOptions options;
      options.seed = seed;
      options.pixel_noise = 0.5;
      options.outlier_fraction = outliers;
      const support::BundleProblem problem(options);
      BundleAdjuster adjuster(-1);
      problem.fill(adjuster);
      const int result = adjuster.run();
      EXPECT_TRUE(result == 0 || result == 2) << result;
      const support::BundleSolution s = problem.solution(adjuster);
      EXPECT_LE(problem.inlier_rms(s), problem.inlier_rms(problem.truth));
      const PoseErrors e = pose_errors(s, problem.truth);
      EXPECT_LT(e.centre, 0.01);
      EXPECT_LT(e.rotation, 0.05 * M_PI / 180);

      // Every injected outlier is removed, and fewer than 1 % of the inliers.
      std::map<std::pair<int, int>, bool> injected;
      int num_inliers = 0;
      for (const support::BundleObservation& o : problem.observations) {
        injected[std::make_pair(problem.camera_ids[o.camera], problem.point_ids[o.point])] = o.outlier;
        if (!o.outlier) ++num_inliers;
      }
      int removed_outliers = 0;
      int removed_inliers = 0;
      for (const std::pair<int, int>& r : adjuster.results())
        (injected.at(r) ? removed_outliers : removed_inliers)++;
      EXPECT_EQ(removed_outliers, static_cast<int>(problem.observations.size()) - num_inliers);
      EXPECT_LT(removed_inliers, 0.01 * num_inliers);
    }
}

// ---- Fixed parameters and degenerate cameras ----

TEST(BundleAdjuster, FixedCamerasAndPointsKeepTheirValues) {
  BaseConfig config;
  support::BundleProblemOptions options;
  options.pixel_noise = 0.5;
  support::BundleProblem problem(options);
  for (size_t j = 0; j < problem.fixed_points.size(); j += 7) problem.fixed_points[j] = true;
  BundleAdjuster adjuster(-1);
  problem.fill(adjuster);
  EXPECT_NE(adjuster.run(), 1);
  const support::BundleSolution s = problem.solution(adjuster);
  for (size_t i = 0; i < s.poses.size(); ++i)
    EXPECT_EQ(same_pose(s.poses[i], problem.start.poses[i]), static_cast<bool>(problem.fixed_cameras[i]))
        << i;
  for (size_t j = 0; j < s.points.size(); ++j)
    EXPECT_EQ(same_position(s.points[j], problem.start.points[j]), static_cast<bool>(problem.fixed_points[j]))
        << j;
}

// Known points constrain a camera fully, also those only it sees: fixed points
// are not eliminated into the camera system. (Every camera is free: the exact
// measurements of a fixed camera would pull the median error, and with it the
// robust threshold, to the floor at once.)
TEST(BundleAdjuster, PoseOnlyProblemBringsTheFreeCamerasToTheTruth) {
  BaseConfig config;
  config.tight_thresholds();
  config.set("bundleadjuster.max_iterations", "8");
  support::BundleProblemOptions options;
  options.num_cameras = 3;
  options.num_fixed_cameras = 0;
  options.num_points = 300;
  options.min_views = 1;
  options.max_views = 3;
  options.fixed_points = true;
  const support::BundleProblem problem(options);
  int seen_once = 0;
  for (size_t j = 0; j < problem.point_ids.size(); ++j) {
    int views = 0;
    for (const support::BundleObservation& o : problem.observations) views += o.point == static_cast<int>(j);
    seen_once += views == 1;
  }
  ASSERT_GT(seen_once, 30);
  BundleAdjuster adjuster(-1);
  problem.fill(adjuster);
  const int result = adjuster.run();
  EXPECT_TRUE(result == 0 || result == 2) << result;
  EXPECT_LT(pose_errors(problem.solution(adjuster), problem.truth).largest_entry, 1e-9);
  EXPECT_TRUE(adjuster.results().empty());
}

// A free camera without a usable measurement keeps its pose (its block of the
// camera system is the identity) while the others converge.
TEST(BundleAdjuster, CameraWithoutUsableMeasurementsKeepsItsPose) {
  for (bool gross_outliers : {false, true}) {
    SCOPED_TRACE(gross_outliers ? "all its measurements are gross outliers" : "no measurements");
    BaseConfig config;
    config.tight_thresholds();
    support::BundleProblem problem;
    const int lost = 1;  // a free camera
    ASSERT_FALSE(problem.fixed_cameras[lost]);
    if (gross_outliers) {
      // Far beyond the robust threshold of the first iteration.
      for (support::BundleObservation& o : problem.observations)
        if (o.camera == lost) {
          o.position += TooN::makeVector(150.0, -150.0) * static_cast<double>(1 << o.level);
          o.outlier = true;
        }
    } else {
      problem.observations.erase(
          std::remove_if(problem.observations.begin(), problem.observations.end(),
                         [](const support::BundleObservation& o) { return o.camera == lost; }),
          problem.observations.end());
    }
    BundleAdjuster adjuster(-1);
    problem.fill(adjuster);
    EXPECT_EQ(adjuster.run(), 0);
    const support::BundleSolution s = problem.solution(adjuster);
    EXPECT_TRUE(same_pose(s.poses[lost], problem.start.poses[lost]));
    support::BundleSolution others = s;
    others.poses[lost] = problem.truth.poses[lost];
    EXPECT_LT(pose_errors(others, problem.truth).largest_entry, 1e-6);
    int reported = 0;
    for (const std::pair<int, int>& r : adjuster.results()) reported += r.first == problem.camera_ids[lost];
    EXPECT_EQ(reported, gross_outliers ? problem.num_observations(lost) : 0);
  }
}

// ---- The iteration's edge cases ----

TEST(BundleAdjuster, IterationEdgeCases) {
  support::BundleProblemOptions at_truth;
  at_truth.rotation_perturbation = at_truth.translation_perturbation = at_truth.point_perturbation = 0;
  at_truth.num_points = 200;
  // A fixed point behind the first (fixed) camera, measured by it.
  const auto add_point_behind = [](BundleAdjuster& a, const support::BundleProblem& p) {
    a.add_point(p.truth.poses[0].inverse() * TooN::makeVector(0.1, 0.0, -1.0), 9000, true);
    a.add_measurement(p.camera_ids[0], 9000, 100, 100, 1);
  };
  {
    SCOPED_TRACE("exact fit: the sigma floor, and an equal cost is accepted");
    BaseConfig config;
    const support::BundleProblem problem(at_truth);
    BundleAdjuster adjuster(-1);
    problem.fill(adjuster);
    EXPECT_EQ(adjuster.run(), 0);
    EXPECT_EQ(adjuster.sigma_squared(), 0.2);
    EXPECT_EQ(adjuster.old_cost(), 0.0);
    EXPECT_EQ(adjuster.lambda(), 0.001 / 2);  // lowered: the nil step was accepted
  }
  {
    SCOPED_TRACE("a point behind its camera costs 1 and is removed");
    BaseConfig config;
    const support::BundleProblem problem(at_truth);
    BundleAdjuster adjuster(-1);
    problem.fill(adjuster);
    add_point_behind(adjuster, problem);
    EXPECT_EQ(adjuster.run(), 0);
    EXPECT_NEAR(adjuster.old_cost(), 1.0, 1e-12);
    ASSERT_EQ(adjuster.results().size(), 1u);
    EXPECT_EQ(adjuster.results()[0], std::make_pair(problem.camera_ids[0], 9000));
  }
  {
    SCOPED_TRACE("a zero on the diagonal of V: no step");
    BaseConfig config;
    const support::BundleProblem problem;
    BundleAdjuster adjuster(-1);
    problem.fill(adjuster);
    // On the optical axis of an axis-aligned fixed camera: moving the point along z
    // changes nothing in the image.
    const vision::CameraModel model = support::test_camera_model();
    adjuster.add_camera(TooN::SE3<double>(), model, 9001, true);
    adjuster.add_point(TooN::makeVector(0.0, 0.0, 5.0), 9002, false);
    adjuster.add_measurement(9001, 9002, model.cx + 3, model.cy - 2, 1);
    EXPECT_NE(adjuster.run(), 1);
    EXPECT_TRUE(same_position(adjuster.get_point(9002).position, TooN::makeVector(0.0, 0.0, 5.0)));
    EXPECT_LT(pose_errors(problem.solution(adjuster), problem.truth).centre, 1e-4);
  }
  {
    SCOPED_TRACE("every attempt rejected: outliers still leave, the counter still counts");
    BaseConfig config;
    // No damping at all, then negative damping: the camera system is never
    // positive definite, so every attempt is refused.
    config.set("bundleadjuster.lambda", "-1");
    config.set("bundleadjuster.max_iterations", "2");
    const support::BundleProblem problem;
    BundleAdjuster adjuster(-1);
    problem.fill(adjuster);
    add_point_behind(adjuster, problem);
    EXPECT_EQ(adjuster.run(), 1);
    EXPECT_EQ(adjuster.iterations(), 2);
    ASSERT_EQ(adjuster.results().size(), 1u);
    EXPECT_EQ(adjuster.results()[0], std::make_pair(problem.camera_ids[0], 9000));
    EXPECT_EQ(adjuster.lambda(), -1024.0);  // ×2, ×4, then ×8, ×16 in the second iteration
    EXPECT_EQ(adjuster.lambda_factor(), 32.0);
    const support::BundleSolution s = problem.solution(adjuster);
    for (size_t i = 0; i < s.poses.size(); ++i) EXPECT_TRUE(same_pose(s.poses[i], problem.start.poses[i]));
  }
  {
    SCOPED_TRACE("exactly three squared errors: infinite sigma, no attempt");
    BaseConfig config;
    support::BundleProblemOptions three;
    three.num_cameras = 1;
    three.num_fixed_cameras = 0;
    three.num_points = 3;
    three.min_views = three.max_views = 1;
    three.fixed_points = true;
    const support::BundleProblem problem(three);
    BundleAdjuster adjuster(-1);
    problem.fill(adjuster);
    EXPECT_EQ(adjuster.run(), 1);
    EXPECT_EQ(adjuster.iterations(), 20);
    EXPECT_TRUE(std::isinf(adjuster.sigma_squared()));
    EXPECT_TRUE(same_pose(adjuster.get_camera(problem.camera_ids[0]).pose, problem.start.poses[0]));
  }
}

// After every accepted step the damping falls by the configured factor, so a run of
// good steps keeps approaching Gauss-Newton.
TEST(BundleAdjuster, AcceptedStepsDivideTheDampingByTheConfiguredFactor) {
  BaseConfig config;
  config.no_convergence(3);
  const support::BundleProblem problem;
  BundleAdjuster adjuster(-1);
  problem.fill(adjuster);
  EXPECT_EQ(adjuster.run(), 2);
  EXPECT_EQ(adjuster.lambda(), 0.001 / 8);
  EXPECT_EQ(adjuster.lambda_factor(), 2.0);
}

// Rejected attempts raise the damping (λ ← λ·factor, factor ← 2·factor); the
// accepted step then divides it by the configured factor and resets the factor.
// The problem at its truth takes nil steps, beside one free point on the axis of
// two fixed cameras 2 mm apart (f = 500: their image positions differ by
// 1/Z pixels), seen at depth Z* = 0.9 and starting at Z0 = 2 (0.31 px off in
// each, inside the Tukey threshold σ² = 0.2). With V diagonal the point's step
// is exactly the Gauss-Newton step Z0 − Z0²/Z* = −2.44 divided by 1 + λ:
//   λ = 0.001, 0.002, 0.008, 0.064: Z = −0.44, −0.44, −0.43, −0.30, behind both
//   cameras (cost 1 each): rejected, the factor 2 → 4 → 8 → 16 → 32;
//   λ = 1.024: Z = 0.79, nearer the truth (cost falls once 1/Z < 1.72): accepted,
//   λ = 0.512 and the factor 2 again.
// The next four iterations close in on 0.9, each accepted at once: λ halves.
TEST(BundleAdjuster, RejectedAttemptsRaiseTheDampingAndAnAcceptedStepResetsTheFactor) {
  BaseConfig config;
  config.no_convergence(5);  // also five attempts per iteration
  support::BundleProblemOptions at_truth;
  at_truth.rotation_perturbation = at_truth.translation_perturbation = at_truth.point_perturbation = 0;
  at_truth.num_points = 50;
  const support::BundleProblem problem(at_truth);
  BundleAdjuster adjuster(-1);
  problem.fill(adjuster);
  const vision::CameraModel model = support::test_camera_model();
  const double half_baseline = 0.001, truth = 0.9;
  adjuster.add_point(TooN::makeVector(0.0, 0.0, 2.0), 9002, false);
  for (const int side : {-1, 1}) {
    const int id = 9000 + side;
    adjuster.add_camera(TooN::SE3<double>(TooN::SO3<double>(), TooN::makeVector(side * half_baseline, 0.0, 0.0)), model,
                        id, true);
    adjuster.add_measurement(id, 9002, model.cx + model.fx * side * half_baseline / truth, model.cy, 1);
  }
  EXPECT_EQ(adjuster.run(), 2);
  EXPECT_NEAR(adjuster.get_point(9002).position[2], truth, 1e-3);
  EXPECT_DOUBLE_EQ(adjuster.lambda(), 0.001 * 2 * 4 * 8 * 16 / 2 / 2 / 2 / 2 / 2);
  EXPECT_EQ(adjuster.lambda_factor(), 2.0);
  EXPECT_TRUE(adjuster.results().empty());
}

TEST(BundleAdjuster, RunsThatStopBeforeAnyStep) {
  struct Case {
    const char* name;
    const char* max_iterations;
    bool abort;
  };
  const Case cases[] = {{"max_iterations 0", "0", false}, {"abort set before run", "20", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseConfig config;
    config.set("bundleadjuster.max_iterations", c.max_iterations);
    const support::BundleProblem problem;
    BundleAdjuster adjuster(-1);
    problem.fill(adjuster);
    std::atomic<bool> abort(c.abort);
    EXPECT_EQ(adjuster.run(&abort), 1);
    EXPECT_EQ(adjuster.iterations(), 0);
    EXPECT_TRUE(adjuster.results().empty());
    const support::BundleSolution s = problem.solution(adjuster);
    for (size_t i = 0; i < s.poses.size(); ++i) EXPECT_TRUE(same_pose(s.poses[i], problem.start.poses[i]));
    for (size_t j = 0; j < s.points.size(); ++j)
      EXPECT_TRUE(same_position(s.points[j], problem.start.points[j]));
  }
}

// ---- Observation cap ----

TEST(BundleAdjuster, ObservationCapDropsTheLeastInformativeMeasurementsOnce) {
  BaseConfig config;
  support::BundleProblemOptions options;
  options.num_cameras = 3;
  options.num_fixed_cameras = 1;
  options.num_points = 100;
  options.min_views = options.max_views = 3;
  support::BundleProblem problem(options);
  // Camera 2 measures every point on level 2, the others on level 0: its
  // measurements carry a sixteenth of the information.
  for (support::BundleObservation& o : problem.observations) o.level = o.camera == 2 ? 2 : 0;
  BundleAdjuster adjuster(2);
  problem.fill(adjuster);
  adjuster.run();
  std::vector<std::pair<int, int> > expected;
  for (int id : problem.point_ids) expected.push_back(std::make_pair(problem.camera_ids[2], id));
  ASSERT_GE(adjuster.results().size(), expected.size());
  const std::vector<std::pair<int, int> > first(adjuster.results().begin(),
                                                adjuster.results().begin() + expected.size());
  EXPECT_EQ(first, expected);
  // Left without measurements, the camera is excluded and keeps its pose.
  EXPECT_EQ(adjuster.collect_flagged_cameras(), std::set<int>({problem.camera_ids[2]}));
  EXPECT_TRUE(same_pose(adjuster.get_camera(problem.camera_ids[2]).pose, problem.start.poses[2]));
  EXPECT_FALSE(same_pose(adjuster.get_camera(problem.camera_ids[1]).pose, problem.start.poses[1]));
}

TEST(BundleAdjuster, ObservationCapOfZeroOrLessNeverCaps) {
  BaseConfig config;
  const support::BundleProblem problem;
  for (int cap : {0, -1, 3}) {
    SCOPED_TRACE(cap);
    BundleAdjuster adjuster(cap);
    problem.fill(adjuster);
    adjuster.run();
    std::map<int, int> remaining;
    for (const support::BundleObservation& o : problem.observations) ++remaining[problem.point_ids[o.point]];
    for (const std::pair<int, int>& r : adjuster.results()) --remaining[r.second];
    int most = 0;
    for (const auto& entry : remaining) most = std::max(most, entry.second);
    if (cap > 0) {
      EXPECT_LE(most, cap);
    } else {
      EXPECT_TRUE(adjuster.results().empty());
      EXPECT_EQ(most, 10);
    }
  }
}

// ---- Both adjusters ----

template <class Adjuster>
class BothAdjusters : public testing::Test {};
typedef testing::Types<BundleAdjuster, FocalBundleAdjuster> AdjusterTypes;
TYPED_TEST_SUITE(BothAdjusters, AdjusterTypes);

TYPED_TEST(BothAdjusters, AllCamerasFixedFailsTheConvergenceCheck) {
  BaseConfig config;
  support::BundleProblemOptions options;
  options.num_fixed_cameras = options.num_cameras;
  const support::BundleProblem problem(options);
  TypeParam adjuster(-1);
  problem.fill(adjuster);
  EXPECT_EQ(adjuster.run(), 1);
  const support::BundleSolution s = problem.solution(adjuster);
  for (size_t j = 0; j < s.points.size(); ++j)
    EXPECT_TRUE(same_position(s.points[j], problem.start.points[j]));
}

// The six-parameter adjuster's focal measure is 0, so neither adjuster can pass
// a focal threshold of 0: an exact fit runs to the iteration limit.
TYPED_TEST(BothAdjusters, FocalThresholdOfZeroNeverConverges) {
  support::BundleProblemOptions at_truth;
  at_truth.rotation_perturbation = at_truth.translation_perturbation = at_truth.point_perturbation = 0;
  at_truth.num_points = 200;
  const support::BundleProblem problem(at_truth);
  for (const char* threshold : {"0.01", "0"}) {
    SCOPED_TRACE(threshold);
    BaseConfig config;
    config.set("bundleadjuster.max_iterations", "3");
    config.set("bundleadjuster.focal_convergence_threshold", threshold);
    TypeParam adjuster(-1);
    problem.fill(adjuster);
    EXPECT_EQ(adjuster.run(), std::string(threshold) == "0" ? 2 : 0);
  }
}

// The focal step moves both focal lengths along their common direction, and only
// within the model's bounds; fixed cameras keep their models.
TEST(FocalBundleAdjuster, FocalStepsFollowTheFocalDirectionWithinTheBounds) {
  for (bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "lower bound at the start value" : "no bounds");
    BaseConfig config;
    support::BundleProblem problem;
    vision::CameraModel start(640, 480, 505.0, 505.0, 319.5, 239.5, 0.0);
    start.has_focal_lower_bound = bounded;
    start.focal_lower_bound = 505;
    for (size_t i = 0; i < problem.start_models.size(); ++i)
      if (!problem.fixed_cameras[i]) problem.start_models[i] = start;
    FocalBundleAdjuster adjuster(-1);
    problem.fill(adjuster);
    EXPECT_NE(adjuster.run(), 1);
    for (size_t i = 0; i < problem.camera_ids.size(); ++i) {
      const vision::CameraModel m = adjuster.get_camera_model(problem.camera_ids[i]);
      if (problem.fixed_cameras[i]) {
        EXPECT_EQ(m.fx, 500.0);
        EXPECT_EQ(m.fy, 500.0);
        continue;
      }
      EXPECT_EQ(m.fy, m.fx);
      EXPECT_EQ(m.inv_fx, 1 / m.fx);
      EXPECT_EQ(m.inv_fy, 1 / m.fy);
      vision::CameraModel angles = m;
      angles.update_max_angles();
      EXPECT_EQ(m.max_angle_x, angles.max_angle_x);
      EXPECT_EQ(m.max_angle_y, angles.max_angle_y);
      // Towards the true 500, unless the bound holds the focal lengths at the start.
      if (bounded) {
        EXPECT_EQ(m.fx, 505.0);
      } else {
        EXPECT_LT(m.fx, 505.0);
      }
    }
  }
}

}  // namespace

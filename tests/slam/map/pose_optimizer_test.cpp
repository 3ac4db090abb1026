#include "slam/map/pose_optimizer.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tools/scene/geometry_checks.h"
#include "tools/scene/synthetic_map.h"
#include "tools/scene/synthetic_world.h"
#include "vision/pose_matrix.h"

namespace {

using TooN::makeVector;

const double kFocal = 500;  // of support::test_camera_model()

// Points seen by a camera 3-8 units from them and their measurements in pixel
// units (residual_scale = focal length); the first `outlier_fraction` of the
// measurements are moved 30-60 px off their true projection.
struct Scene {
  Scene(int count, double outlier_fraction, unsigned seed)
      : camera(support::test_camera_model()),
        truth(support::look_at(makeVector(0.5, -1.0, -5.0), makeVector(0.1, 0.2, 0.3),
                               makeVector(0.0, -1.0, 0.2))) {
    support::Random random(seed);
    for (const TooN::Vector<3>& p :
         support::random_points_in_view(count, truth, camera, 3.0, 8.0, random, 20))
      points.push_back(slam::Point(p));
    std::uniform_real_distribution<double> angle(0, 2 * M_PI), offset(30, 60);
    for (size_t i = 0; i < points.size(); ++i) {
      TooN::Vector<2> pixel = support::project(truth, camera, points[i].position).pixel;
      if (i < outlier_fraction * points.size()) {
        const double a = angle(random);
        pixel += offset(random) * makeVector(std::cos(a), std::sin(a));
      }
      optimizer.measurements.push_back({camera.unproject(pixel), kFocal, 1.0, &points[i]});
    }
  }

  vision::CameraModel camera;
  TooN::SE3<double> truth;
  std::vector<slam::Point> points;
  slam::PoseOptimizer optimizer;
};

// One build_system step with pixel-unit bounds 1..1e4 px² on σ².
struct Step {
  double run(const slam::PoseOptimizer& optimizer, TooN::SE3<double>& pose,
             const boost::optional<slam::PoseOptimizer::GravityPrior>& prior = boost::none) {
    return optimizer.build_system(0.001, 1.0, 1e4, prior, pose, residuals, jacobians, squared);
  }
  std::vector<TooN::Vector<2> > residuals;
  std::vector<double> jacobians;
  slam::SquaredResiduals squared;
};

TEST(PoseOptimizer, OptimizeRecoversPerturbedPose) {
  Scene scene(100, 0.0, 1);
  support::Random random(2);
  TooN::SE3<double> pose = support::perturbed(scene.truth, 0.05, 0.01, random);
  ASSERT_GT(support::pose_distance(pose, scene.truth), 0.01);
  scene.optimizer.optimize(pose, 0.001, 1e4);
  EXPECT_LT(support::pose_distance(pose, scene.truth), 1e-8);
}

TEST(PoseOptimizer, OptimizeIgnoresGrossOutliersBeyondThreshold) {
  Scene scene(150, 0.2, 3);
  support::Random random(4);
  TooN::SE3<double> pose = support::perturbed(scene.truth, 0.005, 0.001, random);
  scene.optimizer.optimize(pose, 0.001, 4 * 25.0);  // c = 10 px
  EXPECT_LT(support::pose_distance(pose, scene.truth), 1e-8);
}

TEST(PoseOptimizer, RobustStepsRecoverPoseWithGrossOutliers) {
  Scene scene(200, 0.2, 5);
  support::Random random(6);
  TooN::SE3<double> pose = support::perturbed(scene.truth, 0.03, 0.005, random);
  Step step;
  for (int i = 0; i < 15; ++i) step.run(scene.optimizer, pose);
  EXPECT_LT(support::pose_distance(pose, scene.truth), 1e-8);

  // At the truth the inliers have zero residual and the outliers lie beyond the
  // threshold, which sits at the lower bound: 4 px².
  const double mean = step.run(scene.optimizer, pose);
  EXPECT_EQ(step.squared.scale, 4.0);
  EXPECT_LT(mean, 1e-12);
  ASSERT_EQ(step.squared.values.size(), 200u);
  for (size_t i = 0; i < 200; ++i)
    EXPECT_EQ(step.squared.values[i] > step.squared.scale, i < 40) << i;
}

// A camera moved sideways by δ and turned back by δ/d, so that the points at
// the scene's middle depth d stay where they were in the image: the direction
// the measurements pin down most weakly.
TooN::SE3<double> shifted_and_turned(const TooN::SE3<double>& pose, double delta) {
  const double middle_depth = 5.5;
  return TooN::SE3<double>::exp(makeVector(delta, 0.0, 0.0, 0.0, -delta / middle_depth, 0.0)) * pose;
}

// The tracker's fixed damping (λ = 0.8, fifteen steps) leaves a pose that is
// off along the weak direction well short of the optimum; Levenberg-Marquardt
// from there reaches it, through gross outliers, and never raises the cost.
TEST(PoseOptimizer, RefineReachesTheOptimumAlongWeakDirections) {
  Scene scene(150, 0.2, 11);
  TooN::SE3<double> damped = shifted_and_turned(scene.truth, 0.3);
  Step step;
  double c2 = 0;
  for (int i = 0; i < 15; ++i) {
    scene.optimizer.build_system(0.8, 1.0, 1e4, boost::none, damped, step.residuals, step.jacobians, step.squared);
    c2 = step.squared.scale;
  }
  const double damped_error = support::pose_distance(damped, scene.truth);
  EXPECT_GT(damped_error, 0.03);

  TooN::SE3<double> refined = damped;
  const double before = scene.optimizer.robust_cost(refined, c2);
  EXPECT_GT(scene.optimizer.refine(refined, 0.8, c2, boost::none, 10), 0);
  EXPECT_LT(scene.optimizer.robust_cost(refined, c2), before);
  EXPECT_LT(support::pose_distance(refined, scene.truth), 1e-6);

  // Started at the optimum nothing is kept that would raise the cost.
  TooN::SE3<double> at_truth = scene.truth;
  const double at_truth_cost = scene.optimizer.robust_cost(at_truth, c2);
  scene.optimizer.refine(at_truth, 0.8, c2, boost::none, 10);
  EXPECT_LE(scene.optimizer.robust_cost(at_truth, c2), at_truth_cost);
  EXPECT_LT(support::pose_distance(at_truth, scene.truth), 1e-9);

  // Nothing to refine: no measurements, or no threshold.
  slam::PoseOptimizer empty;
  TooN::SE3<double> untouched = damped;
  EXPECT_EQ(empty.refine(untouched, 0.8, c2, boost::none, 10), 0);
  EXPECT_EQ(scene.optimizer.refine(untouched, 0.8, std::numeric_limits<double>::quiet_NaN(), boost::none, 10), 0);
  EXPECT_EQ(support::pose_distance(untouched, damped), 0.0);
}

// A start where the steps overshoot: the camera 2.5 units closer to the scene
// than the truth, so that the nearest points are half a unit away and the
// projection is far from linear there. With λ = 0.01 the first step raises
// the cost, and so would a step with less damping; ten times the damping
// gives a step that lowers it. refine must drop the first step, keeping the
// pose, and try again with ten times the damping: one attempt keeps nothing,
// two keep exactly that second step.
TEST(PoseOptimizer, RefineDropsAStepThatRaisesTheCostAndRaisesTheDamping) {
  Scene scene(150, 0.2, 11);
  const double lambda = 0.01, c2 = 1e6;  // c = 1000 px: nearly least squares
  const TooN::SE3<double> start = TooN::SE3<double>::exp(makeVector(0.0, 0.0, 2.5, 0.0, 0.0, 0.0)) * scene.truth;
  const auto stepped = [&](double damping) {
    return TooN::SE3<double>::exp(scene.optimizer.compute_update(start, damping, c2)) * start;
  };
  const double start_cost = scene.optimizer.robust_cost(start, c2);
  ASSERT_GT(scene.optimizer.robust_cost(stepped(lambda), c2), start_cost);
  ASSERT_GT(scene.optimizer.robust_cost(stepped(lambda / 10), c2), start_cost);
  ASSERT_LT(scene.optimizer.robust_cost(stepped(10 * lambda), c2), start_cost);

  TooN::SE3<double> pose = start;
  EXPECT_EQ(scene.optimizer.refine(pose, lambda, c2, boost::none, 1), 0);
  EXPECT_EQ(support::pose_distance(pose, start), 0.0) << "a step that raised the cost was kept";

  pose = start;
  EXPECT_EQ(scene.optimizer.refine(pose, lambda, c2, boost::none, 2), 1);
  EXPECT_EQ(support::pose_distance(pose, stepped(10 * lambda)), 0.0)
      << "the second attempt was not the step with ten times the damping";
  EXPECT_LT(scene.optimizer.robust_cost(pose, c2), start_cost);
}

TEST(PoseOptimizer, JacobianRowsMatchFiniteDifferences) {
  Scene scene(20, 0.0, 7);
  support::Random random(8);
  const TooN::SE3<double> pose = support::perturbed(scene.truth, 0.1, 0.05, random);
  scene.optimizer.measurements[3].residual_scale = 37.0;

  Step step;
  TooN::SE3<double> stepped = pose;
  step.run(scene.optimizer, stepped);
  ASSERT_EQ(step.jacobians.size(), 12u * 20);

  const double h = 1e-6;
  for (size_t i = 0; i < 20; ++i) {
    const slam::PoseOptimizer::Measurement& m = scene.optimizer.measurements[i];
    for (int k = 0; k < 6; ++k) {
      TooN::Vector<6> delta = TooN::Zeros;
      delta[k] = h;
      const TooN::Vector<3> plus = TooN::SE3<double>::exp(delta) * pose * m.point->position;
      const TooN::Vector<3> minus = TooN::SE3<double>::exp(-delta) * pose * m.point->position;
      const TooN::Vector<2> derivative =
          (TooN::project(plus) - TooN::project(minus)) * (m.residual_scale / (2 * h));
      EXPECT_NEAR(step.jacobians[12 * i + k], derivative[0], 1e-6 * m.residual_scale);
      EXPECT_NEAR(step.jacobians[12 * i + 6 + k], derivative[1], 1e-6 * m.residual_scale);
    }
    const TooN::Vector<2> r = (TooN::project(pose * m.point->position) - m.observed) * m.residual_scale;
    EXPECT_NEAR(step.residuals[i][0], r[0], 1e-9);
    EXPECT_NEAR(step.residuals[i][1], r[1], 1e-9);
  }
}

TEST(PoseOptimizer, WithoutMeasurementsNothingMoves) {
  slam::PoseOptimizer optimizer;
  const TooN::SE3<double> start = TooN::SE3<double>::exp(makeVector(0.1, 0.2, 0.3, 0.01, 0.02, 0.03));
  TooN::SE3<double> pose = start;
  optimizer.optimize(pose, 0.001, 100);
  EXPECT_EQ(support::pose_distance(pose, start), 0);

  Step step;
  step.jacobians.assign(5, 1.0);
  EXPECT_TRUE(std::isnan(step.run(optimizer, pose)));
  EXPECT_EQ(support::pose_distance(pose, start), 0);
  EXPECT_EQ(step.squared.scale, 0);
  EXPECT_TRUE(step.residuals.empty());
  EXPECT_TRUE(step.jacobians.empty());
}

TEST(PoseOptimizer, NoPositiveWeightLeavesPoseUnchanged) {
  // Every weight 0: the normal equations are all zero and the update is NaN.
  Scene scene(20, 0.0, 9);
  for (slam::PoseOptimizer::Measurement& m : scene.optimizer.measurements) m.weight = 0;
  support::Random random(10);
  const TooN::SE3<double> start = support::perturbed(scene.truth, 0.01, 0.01, random);
  TooN::SE3<double> pose = start;
  scene.optimizer.optimize(pose, 0.001, 1e6);
  EXPECT_EQ(support::pose_distance(pose, start), 0);
  Step step;
  EXPECT_TRUE(std::isnan(step.run(scene.optimizer, pose)));
  EXPECT_EQ(support::pose_distance(pose, start), 0);
  EXPECT_GT(step.squared.scale, 0);
}

TEST(PoseOptimizer, SizesItsOwnJacobianBuffer) {
  Scene scene(30, 0.0, 11);
  TooN::SE3<double> pose = scene.truth;
  Step step;  // empty buffer
  step.run(scene.optimizer, pose);
  EXPECT_EQ(step.jacobians.size(), 12u * 30);
  scene.optimizer.measurements.resize(10);
  step.run(scene.optimizer, pose);
  EXPECT_EQ(step.jacobians.size(), 12u * 10);
}

// The gravity prior at a camera whose pose is exactly the identity: the
// logarithm is zero, yet the prior's difference step stays usable, so the step
// is taken and lands on the truth.
TEST(PoseOptimizer, GravityPriorWorksAtIdentityPose) {
  const vision::CameraModel camera = support::test_camera_model();
  const TooN::SE3<double> truth = TooN::SE3<double>::exp(makeVector(0.002, -0.001, 0.003, 0.001, 0, 0));
  support::Random random(12);
  std::vector<slam::Point> points;
  for (const TooN::Vector<3>& p : support::random_points_in_view(60, truth, camera, 2.0, 6.0, random, 20))
    points.push_back(slam::Point(p));
  slam::PoseOptimizer optimizer;
  for (const slam::Point& p : points)
    optimizer.measurements.push_back(
        {camera.unproject(support::project(truth, camera, p.position).pixel), kFocal, 1.0, &p});
  // Gravity along world +y, as the truth's camera measures it.
  slam::PoseOptimizer::GravityPrior prior;
  prior.reference = makeVector(0.0, -1.0, 0.0);
  prior.gravity = truth.get_rotation() * makeVector(0.0, 9.81, 0.0);

  TooN::SE3<double> pose;
  Step step;
  const double mean = step.run(optimizer, pose, prior);
  EXPECT_TRUE(std::isfinite(mean));
  ASSERT_TRUE(vision::is_finite(pose));
  EXPECT_GT(support::pose_distance(pose, TooN::SE3<double>()), 1e-4);
  for (int i = 0; i < 10; ++i) step.run(optimizer, pose, prior);
  EXPECT_LT(support::pose_distance(pose, truth), 1e-8);
}

// Against weak image evidence (few points, all near the image centre, where roll
// about the optical axis is poorly fixed) a gravity reading that disagrees with
// the image pulls the world-frame gravity toward −reference.
TEST(PoseOptimizer, GravityPriorPullsTowardReference) {
  Scene scene(40, 0.0, 13);
  slam::PoseOptimizer::GravityPrior prior;
  prior.reference = makeVector(0.0, -1.0, 0.0);
  // The reading of a camera rolled by 0.2 rad from the truth.
  const TooN::SO3<double> roll = TooN::SO3<double>::exp(makeVector(0.0, 0.0, 0.2));
  prior.gravity = roll * scene.truth.get_rotation() * makeVector(0.0, 9.81, 0.0);
  for (slam::PoseOptimizer::Measurement& m : scene.optimizer.measurements) m.residual_scale = 0.01;

  TooN::SE3<double> pose = scene.truth;
  Step step;
  for (int i = 0; i < 5; ++i) step.run(scene.optimizer, pose, prior);
  ASSERT_TRUE(vision::is_finite(pose));
  const auto world_gravity = [&](const TooN::SE3<double>& p) {
    return TooN::unit(p.get_rotation().inverse() * prior.gravity);
  };
  EXPECT_LT(TooN::norm(world_gravity(pose) + prior.reference),
            0.5 * TooN::norm(world_gravity(scene.truth) + prior.reference));
}

TEST(RobustScale, MedianOfSquaredResidualsClamped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double v3 = 3 / 0.45495025;
  struct Case {
    std::vector<double> values;
    double lower, upper, scale;
  } cases[] = {
      {{}, 0, inf, 0},
      {{1, 2, 3, 4}, 0, inf, 4 * v3},  // upper median, index n/2
      {{4, 3, 2, 1}, 0, inf, 4 * v3},
      {{5, 1, 3}, 0, inf, 4 * v3},
      {{1, 2, 3, 4}, 10, inf, 40},  // raised to the lower bound
      {{1, 2, 3, 4}, 0, 2, 8},      // cut to the upper bound
      {{1, 2, 3, 4}, 10, 2, 8},     // the upper bound wins
      {{0, 0, 0, 7}, 0, inf, 0},
      // Non-finite values cannot be ordered and are left out.
      {{nan, 1, inf, 3, 2, nan}, 0, inf, 4 * (2 / 0.45495025)},
      {{nan, inf}, 0, inf, 0},
  };
  for (const Case& c : cases) {
    slam::SquaredResiduals residuals;
    residuals.values = c.values;
    residuals.scale = -1;
    slam::robust_scale_from_residuals(residuals, c.lower, c.upper);
    EXPECT_DOUBLE_EQ(residuals.scale, c.scale) << c.values.size() << " values, " << c.lower;
    EXPECT_EQ(residuals.values.size(), c.values.size());
  }
}

}  // namespace

// The synthetic bundle-adjustment problem keeps the promises its header makes.
#include "tools/scene/bundle_problem.h"

#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "tools/scene/geometry_checks.h"
#include "tools/scene/map_invariants.h"
#include "tools/scene/synthetic_world.h"
#include "vision/pyramid.h"

namespace {

// No noise is requested here, so observations and starting errors can be compared with exact
// values instead of statistical bounds.
TEST(BundleProblemFixture, ViewsLevelsAndStartingValues) {
  support::BundleProblemOptions options;
  options.num_points = 500;
  const support::BundleProblem problem(options);
  ASSERT_EQ(problem.truth.points.size(), 500u);
  std::map<int, int> views;
  for (const support::BundleObservation& o : problem.observations) {
    ++views[o.point];
    EXPECT_GE(o.level, 0);
    EXPECT_LE(o.level, 2);
    const support::Projection p =
        support::project(problem.truth.poses[o.camera], problem.camera_model, problem.truth.points[o.point]);
    EXPECT_TRUE(p.visible);
    EXPECT_EQ(o.position, p.pixel);  // no noise asked for
  }
  // The fixed_cameras check below shows ten cameras, so 10 views means a point seen from the whole
  // arc.
  for (const auto& v : views) {
    EXPECT_GE(v.second, 3);
    EXPECT_LE(v.second, 10);
  }
  // Holding both ends of the arc removes the freedom reprojection errors cannot see: one fixed
  // pose pins rotation and translation, the second pins scale.
  EXPECT_EQ(problem.fixed_cameras,
            std::vector<bool>({true, false, false, false, false, false, false, false, false, true}));
  // Fixed cameras must start exactly at the truth, since the adjuster cannot move them; the free
  // ones are turned by 0.01 rad.
  for (size_t i = 0; i < problem.truth.poses.size(); ++i) {
    const double angle = support::rotation_angle(problem.start.poses[i], problem.truth.poses[i]);
    EXPECT_NEAR(angle, problem.fixed_cameras[i] ? 0.0 : 0.01, 1e-12);
    // Poses map world to camera, so the camera centre is the translation of the inverse.
    const TooN::Vector<3> centre = problem.truth.poses[i].inverse().get_translation();
    EXPECT_NEAR(std::hypot(centre[0], centre[2]), 4.0, 1e-12);  // on the arc, half a metre up
  }
  // The start offset has a fixed length of 0.02, whatever its direction.
  for (size_t j = 0; j < problem.truth.points.size(); ++j)
    EXPECT_NEAR(TooN::norm(problem.start.points[j] - problem.truth.points[j]), 0.02, 1e-12);
  EXPECT_EQ(problem.inlier_rms(problem.truth), 0.0);
}

TEST(BundleProblemFixture, NoiseAndOutliers) {
  support::BundleProblemOptions options;
  options.pixel_noise = 0.5;
  options.outlier_fraction = 0.05;
  const support::BundleProblem problem(options);
  int outliers = 0;
  for (const support::BundleObservation& o : problem.observations) {
    if (!o.outlier) continue;
    ++outliers;
    const TooN::Vector<2> exact =
        problem.camera_model.project(problem.truth.poses[o.camera] * problem.truth.points[o.point]);
    const double distance = TooN::norm(o.position - exact);
    // The slack around the 30 to 60 px displacement grows with the level, as the noise does: 5 px
    // at level 0, but 20 px at level 2, giving bounds of 10 and 80.
    EXPECT_GT(distance, 30 - 5.0 * (1 << o.level));
    EXPECT_LT(distance, 60 + 5.0 * (1 << o.level));
  }
  // The fraction sets an exact, rounded count, not a chance per observation.
  EXPECT_EQ(outliers, std::lround(0.05 * problem.observations.size()));
  // 0.5 px per coordinate of the observation's level.
  EXPECT_NEAR(problem.inlier_rms(problem.truth), 0.5 * std::sqrt(2.0), 0.03);
}

TEST(BundleProblemFixture, FillsAMap) {
  support::BundleProblemOptions options;
  options.num_points = 300;
  options.pixel_noise = 0.5;
  const support::BundleProblem problem(options);
  const boost::shared_ptr<slam::Map> map = problem.make_map();
  EXPECT_EQ(support::map_invariant_violations(*map), "");
  ASSERT_EQ(map->cameras.size(), problem.camera_ids.size());
  size_t measurements = 0;
  // The map's measurements carry point ids, not indices, so the key uses point_ids. The pointers
  // refer into problem.observations, which stays unchanged for the whole test.
  std::map<std::pair<int, int>, const support::BundleObservation*> by_pair;
  for (const support::BundleObservation& o : problem.observations)
    by_pair[std::make_pair(o.camera, problem.point_ids[o.point])] = &o;
  for (const slam::Camera& keyframe : map->cameras) {
    EXPECT_EQ(keyframe.id, keyframe.index);
    EXPECT_EQ(keyframe.fixed, static_cast<bool>(problem.fixed_cameras[keyframe.index]));
    EXPECT_EQ(support::pose_distance(keyframe.pose, problem.start.poses[keyframe.index]), 0.0);
    for (const slam::Measurement& m : keyframe.measurements) {
      ++measurements;
      // at() throws for a measurement that has no observation; together with the equal totals
      // below, this catches extra and missing measurements.
      const support::BundleObservation& o = *by_pair.at(std::make_pair(keyframe.index, int(m.point_id)));
      EXPECT_EQ(m.level(), o.level);
      // Map positions are in pixels of their own level, observations in level 0 pixels, so the
      // former are converted first.
      for (int c = 0; c < 2; ++c)
        EXPECT_NEAR(SIFT::level_coordinate(m.image_position[c], m.level(), 0), o.position[c], 1e-3);
    }
  }
  EXPECT_EQ(measurements, problem.observations.size());
  for (size_t j = 0; j < problem.point_ids.size(); ++j)
    EXPECT_EQ(map->point_position(problem.point_ids[j]), problem.start.points[j]);
  // Passing true builds the map from the true poses instead of the perturbed start.
  EXPECT_EQ(support::pose_distance(problem.make_map(true)->cameras[1].pose, problem.truth.poses[1]), 0.0);
}

}  // namespace

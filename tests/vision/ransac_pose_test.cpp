#include "vision/ransac_pose.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "tools/scene/geometry_checks.h"
#include "tools/scene/synthetic_world.h"
#include "vision/random.h"
#include "vision/two_point_pose.h"

namespace {

using support::pose_distance;
using vision::PoseCorrespondence;

const vision::CameraModel kCamera(640, 480, 520.0, 515.0, 318.2, 241.7, 0.0);

TooN::Vector<3> ray_of(const TooN::Vector<2>& pixel) {
  const TooN::Vector<2> m = kCamera.unproject(pixel);
  return TooN::unit(TooN::makeVector(m[0], m[1], 1.0));
}

struct Scene {
  TooN::SE3<double> truth;
  std::vector<PoseCorrespondence> correspondences;
  std::vector<bool> inliers;
};

// `count` correspondences seen from a camera 3-6 units away, the first
// `outlier_ratio`·count of them paired with a ray at least 40 px off (then shuffled);
// inlier pixels carry `noise` pixels of Gaussian noise.
Scene make_scene(int count, double outlier_ratio, double noise, support::Random& random) {
  Scene scene;
  scene.truth = support::look_at(TooN::makeVector(1.0, -2.0, -4.0), TooN::makeVector(0.2, 0.1, 0.5),
                                 TooN::makeVector(0.1, -1.0, 0.0));
  const std::vector<TooN::Vector<3>> points =
      support::random_points_in_view(count, scene.truth, kCamera, 3.0, 6.0, random, 10);
  std::uniform_real_distribution<double> x(0, 639), y(0, 479);
  for (int i = 0; i < count; ++i) {
    const bool outlier = i < outlier_ratio * count;
    const TooN::Vector<2> true_pixel = support::project(scene.truth, kCamera, points[i]).pixel;
    TooN::Vector<2> pixel = support::project(scene.truth, kCamera, points[i], noise, random).pixel;
    if (outlier) {
      do pixel = TooN::makeVector(x(random), y(random));
      while (TooN::norm(pixel - true_pixel) < 40);
    }
    scene.correspondences.push_back({points[i], ray_of(pixel), 1.0, 1.0});
    scene.inliers.push_back(!outlier);
  }
  support::shuffle_together(scene.correspondences, scene.inliers, random);
  return scene;
}

bool is_identity(const TooN::SE3<double>& pose) { return pose_distance(pose, TooN::SE3<double>()) == 0; }

class RansacPose : public ::testing::Test {
 protected:
  void SetUp() override {
    slam::global_config.clear();
    vision::seed_random(1);
  }
  void TearDown() override { slam::global_config.clear(); }

  // The gravity reading of the scene's camera for a world gravity direction.
  static TooN::Vector<3> camera_gravity(const Scene& scene, const TooN::Vector<3>& world) {
    return 9.81 * (scene.truth.get_rotation() * TooN::unit(world));
  }
};

TEST_F(RansacPose, InlierTestComparesDirectionsOnly) {
  const TooN::SE3<double> identity;
  const double threshold = 4e-5;
  const double angle = std::acos(1 - threshold);  // about 0.0089 rad
  struct Case {
    const char* what;
    double angle, scale, depth, threshold;
    bool inlier;
  } cases[] = {
      {"exact direction, threshold 0", 0.0, 1.0, 5.0, 0.0, true},
      {"just inside the angle", 0.99 * angle, 1.0, 5.0, threshold, true},
      {"just outside the angle", 1.01 * angle, 1.0, 5.0, threshold, false},
      {"any depth along the ray", 0.5 * angle, 1.0, 1e6, threshold, true},
      {"scale 16 widens the angle about fourfold", 3.9 * angle, 16.0, 5.0, threshold, true},
      {"but not beyond", 4.1 * angle, 16.0, 5.0, threshold, false},
      {"at 90 degrees", M_PI / 2, 1.0, 5.0, threshold, false},
      {"at 90 degrees, huge scale", M_PI / 2, 0.99 / threshold, 5.0, threshold, false},
  };
  for (const Case& c : cases) {
    const TooN::Vector<3> ray = TooN::makeVector(0.0, 0.0, 1.0);
    const TooN::Vector<3> point = c.depth * TooN::makeVector(std::sin(c.angle), 0.0, std::cos(c.angle));
    PoseCorrespondence correspondence{point, ray, 1.0, c.scale};
    EXPECT_EQ(vision::is_inlier(identity, correspondence, c.threshold), c.inlier) << c.what;
  }
  // Non-finite poses and the camera centre itself are never inliers.
  PoseCorrespondence at_centre{TooN::Zeros, TooN::makeVector(0.0, 0.0, 1.0), 1.0, 1.0};
  EXPECT_FALSE(vision::is_inlier(identity, at_centre, 1.0));
}

TEST_F(RansacPose, PlainFindsThePoseAndInliersWithFortyPercentOutliers) {
  support::Random random(61);
  const Scene scene = make_scene(200, 0.4, 0.3, random);
  TooN::SE3<double> pose;
  bool success = false;
  std::vector<bool> inliers;
  vision::ransac_pose_estimate(pose, scene.correspondences, success, kCamera, inliers);
  ASSERT_TRUE(success);
  EXPECT_TRUE(inliers == scene.inliers);
  EXPECT_LT(pose_distance(pose, scene.truth), 0.01) << "EPnP refit over the inliers";
}

TEST_F(RansacPose, GravityFindsThePoseAndInliersWithFortyPercentOutliers) {
  struct Case {
    const char* what;
    TooN::Vector<3> world_gravity;
  } cases[] = {
      {"tilted world gravity", TooN::makeVector(0.2, -0.1, -1.0)},
      // Exactly opposite to +y: the frame change is a half turn, not the identity.
      {"world gravity along -y", TooN::makeVector(0.0, -9.81, 0.0)},
      {"world gravity along +y", TooN::makeVector(0.0, 9.81, 0.0)},
  };
  support::Random random(62);
  for (const Case& c : cases) {
    Scene scene = make_scene(200, 0.4, 0.3, random);
    const std::vector<PoseCorrespondence> original = scene.correspondences;
    TooN::SE3<double> pose;
    bool success = false;
    std::vector<bool> inliers;
    vision::ransac_pose_estimate_with_gravity(pose, scene.correspondences, success, kCamera, inliers,
                                              camera_gravity(scene, c.world_gravity), c.world_gravity);
    ASSERT_TRUE(success) << c.what;
    EXPECT_TRUE(inliers == scene.inliers) << c.what;
    // No refit by default: the pose of the best two-point sample.
    EXPECT_LT(pose_distance(pose, scene.truth), 0.05) << c.what;

    // The caller's points now live in the frame whose gravity is +y: a rotation of the
    // originals that takes the gravity direction onto +y.
    TooN::Matrix<3> rg;
    vision::frame_from_gravity(rg, c.world_gravity, {0, 1, 0});
    EXPECT_LT(TooN::norm_inf(rg * TooN::unit(c.world_gravity) - TooN::makeVector(0.0, 1.0, 0.0)), 1e-12)
        << c.what;
    for (std::size_t i = 0; i < original.size(); ++i)
      EXPECT_LT(TooN::norm_inf(scene.correspondences[i].point - rg * original[i].point), 1e-12) << c.what;
  }
}

TEST_F(RansacPose, FourCorrespondences) {
  support::Random random(64);
  Scene exact = make_scene(4, 0.0, 0.0, random);
  const TooN::Vector<3> world_gravity = TooN::makeVector(0.0, 0.0, -1.0);
  const TooN::Vector<3> gravity = camera_gravity(exact, world_gravity);

  // The plain variant fails at once: identity pose, flags untouched.
  TooN::SE3<double> pose = exact.truth;
  bool success = true;
  std::vector<bool> flags(2, true);
  vision::ransac_pose_estimate(pose, exact.correspondences, success, kCamera, flags);
  EXPECT_FALSE(success);
  EXPECT_TRUE(is_identity(pose));
  EXPECT_EQ(flags, std::vector<bool>(2, true));

  // The gravity-aided one succeeds when all four are inliers (with its own defaults:
  // no EPnP refit, which is rough on four points)...
  slam::global_config.clear();
  vision::ransac_pose_estimate_with_gravity(pose, exact.correspondences, success, kCamera, flags, gravity,
                                            world_gravity);
  EXPECT_TRUE(success);
  EXPECT_LT(pose_distance(pose, exact.truth), 1e-6);

  // With the refit switched on, four inliers are exactly where EPnP's linearised start
  // often misses; the refit must never trade the RANSAC pose for a worse one.
  slam::global_config.set_value("vision.ransac_pose_estimate.refine_pose", "1");
  for (int trial = 0; trial < 20; ++trial) {
    Scene scene = make_scene(4, 0.0, 0.0, random);
    const TooN::Vector<3> g = camera_gravity(scene, world_gravity);
    vision::ransac_pose_estimate_with_gravity(pose, scene.correspondences, success, kCamera, flags, g,
                                              world_gravity);
    ASSERT_TRUE(success) << trial;
    EXPECT_LT(pose_distance(pose, scene.truth), 1e-6) << trial;
  }
  slam::global_config.clear();

  // ...and fails when one is not.
  Scene one_wrong = make_scene(4, 0.25, 0.0, random);
  vision::ransac_pose_estimate_with_gravity(pose, one_wrong.correspondences, success, kCamera, flags,
                                            camera_gravity(one_wrong, world_gravity), world_gravity);
  EXPECT_FALSE(success);

  // Three: failure with the identity pose (points rotated all the same).
  std::vector<PoseCorrespondence> three(exact.correspondences.begin(), exact.correspondences.begin() + 3);
  vision::ransac_pose_estimate_with_gravity(pose, three, success, kCamera, flags, gravity, world_gravity);
  EXPECT_FALSE(success);
  EXPECT_TRUE(is_identity(pose));
}

TEST_F(RansacPose, NoValidHypothesisIsAFailureEvenIfTheIdentityFits) {
  // One world point seen straight ahead, eight times: no sample makes a pose, while
  // the identity starting pose explains every correspondence.
  std::vector<PoseCorrespondence> same(8, PoseCorrespondence{TooN::makeVector(0.0, 0.0, 5.0),
                                                             TooN::makeVector(0.0, 0.0, 1.0), 1.0, 1.0});
  TooN::SE3<double> pose;
  bool success = true;
  std::vector<bool> inliers;
  vision::ransac_pose_estimate(pose, same, success, kCamera, inliers);
  EXPECT_FALSE(success);
  EXPECT_TRUE(is_identity(pose));

  success = true;
  vision::ransac_pose_estimate_with_gravity(pose, same, success, kCamera, inliers,
                                            TooN::makeVector(0.0, 1.0, 0.0), TooN::makeVector(0.0, 1.0, 0.0));
  EXPECT_FALSE(success);
}

// Hypothesis counts and block sizes of 0 or below are outside their keys'
// ranges: they are not used, and the estimate runs with the defaults.
TEST_F(RansacPose, BadHypothesisCountsAreNotUsed) {
  support::Random random(65);
  Scene scene = make_scene(50, 0.0, 0.0, random);
  for (const char* key : {"vision.ransac_pose_estimate.hypotheses", "vision.ransac_pose_estimate.block_size"}) {
    for (const char* value : {"0", "-3"}) {
      slam::global_config.clear();
      slam::global_config.set_value(key, value);
      TooN::SE3<double> pose;
      bool success = false;
      std::vector<bool> inliers;
      testing::internal::CaptureStderr();
      vision::ransac_pose_estimate(pose, scene.correspondences, success, kCamera, inliers);
      EXPECT_NE(testing::internal::GetCapturedStderr().find(key), std::string::npos) << key << "=" << value;
      EXPECT_TRUE(success) << key << "=" << value;
      EXPECT_LT(pose_distance(pose, scene.truth), 0.01) << key << "=" << value;
    }
  }
}

TEST_F(RansacPose, FirstVariantCalledRecordsTheSharedDefaults) {
  std::vector<PoseCorrespondence> none;
  TooN::SE3<double> pose;
  bool success;
  std::vector<bool> inliers;
  vision::ransac_pose_estimate_with_gravity(pose, none, success, kCamera, inliers, TooN::makeVector(0.0, 1.0, 0.0),
                                            TooN::makeVector(0.0, 1.0, 0.0));
  EXPECT_EQ(slam::global_config.get_double("vision.ransac_pose_estimate.threshold", 1.0), 5e-05);
  EXPECT_FALSE(slam::global_config.get_bool("vision.ransac_pose_estimate.refine_pose", true));

  slam::global_config.clear();
  vision::ransac_pose_estimate(pose, none, success, kCamera, inliers);
  EXPECT_EQ(slam::global_config.get_double("vision.ransac_pose_estimate.threshold", 1.0), 4e-05);
  EXPECT_TRUE(slam::global_config.get_bool("vision.ransac_pose_estimate.refine_pose", false));
  EXPECT_EQ(slam::global_config.get_int("vision.ransac_pose_estimate.hypotheses", 0), 200);
  EXPECT_EQ(slam::global_config.get_int("vision.ransac_pose_estimate.block_size", 0), 200);
}

}  // namespace

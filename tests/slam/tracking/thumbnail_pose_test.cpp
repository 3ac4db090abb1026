#include "slam/tracking/thumbnail_pose.h"

#include <cmath>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "slam/map/map.h"
#include "tools/scene/geometry_checks.h"
#include "tools/scene/synthetic_world.h"
#include "tools/scene/texture.h"
#include "vision/pyramid.h"
#include "vision/relocalizer_template.h"

namespace {

using TooN::makeVector;
using support::to_level;

const TooN::Vector<6> kIdentity = makeVector(1.0, 0.0, 0.0, 1.0, 0.0, 0.0);

// A map with one 640x480 keyframe (pyramid and thumbnail) measuring `count`
// points 4.5-5.5 units in front of it at their exact projections, measurement i
// on level i % 5. The thumbnail follows the configuration in force.
struct Scene {
  Scene(int count, const vision::CameraModel& camera_model, unsigned seed = 1) {
    pose = support::look_at(makeVector(0.3, -0.2, -5.0), makeVector(0.1, 0.0, 0.0), makeVector(0.0, -1.0, 0.1));
    keyframe_id = map.add_camera(
        slam::Camera(pose, camera_model, support::textured_pyramid(640, 480, 5), false,
                     makeVector(0.0, 9.81, 0.0), 0.0));
    support::Random random(seed);
    for (const TooN::Vector<3>& p : support::random_points_in_view(count, pose, camera_model, 4.5, 5.5, random, 40)) {
      const int id = map.add_point(slam::Point(p), -1);
      const int level = static_cast<int>(map.points.size() - 1) % 5;
      const TooN::Vector<2> pixel = to_level(camera_model.project(pose * p), level);
      keyframe().add_measurement(
          slam::Measurement(static_cast<float>(pixel[0]), static_cast<float>(pixel[1]), level, id));
    }
  }
  slam::Camera& keyframe() { return map.camera(keyframe_id); }

  slam::Map map;
  int keyframe_id;
  TooN::SE3<double> pose;
};

class ThumbnailPose : public ::testing::Test {
 protected:
  void SetUp() override { slam::global_config.clear(); }
  void TearDown() override { slam::global_config.clear(); }
};

TEST_F(ThumbnailPose, IdentityAlignmentGivesKeyframePose) {
  for (const char* subsample : {"1", "0"}) {
    slam::global_config.set_value("slam.relocalizer.template_subsample", subsample);
    Scene scene(40, vision::CameraModel(640, 480, 500.0, 500.0, 319.5, 239.5, 0.0));
    // Measurements on every level, level 4 included, map back exactly.
    const boost::optional<TooN::SE3<double> > pose =
        slam::pose_from_thumbnail_alignment(kIdentity, scene.keyframe());
    ASSERT_TRUE(pose) << subsample;
    EXPECT_LT(support::pose_distance(*pose, scene.pose), 1e-6) << subsample;
  }
}

// A camera rolled about its optical axis sees the keyframe's image rotated about
// the principal point. With the principal point at the level-0 position of the
// half-sampled thumbnail's centre, the alignment of the two thumbnails is that
// rotation, and the pose follows exactly.
TEST_F(ThumbnailPose, RotationAboutThumbnailCentre) {
  // 640x480: level 4 is 40x30, the thumbnail 20x15 with centre (10, 7), which is
  // level-4 (20.5, 14.5) and level-0 (335.5, 239.5).
  const vision::CameraModel camera(640, 480, 500.0, 500.0, 335.5, 239.5, 0.0);
  Scene scene(60, camera);
  ASSERT_EQ(scene.keyframe().thumbnail->width, 20);
  ASSERT_EQ(scene.keyframe().thumbnail->height, 15);
  for (double roll : {0.05, -0.2}) {
    // Current camera = keyframe camera rolled: x_c' = Rz·x_c, so pixels turn by Rz.
    const TooN::SO3<double> rz = TooN::SO3<double>::exp(makeVector(0.0, 0.0, roll));
    const TooN::SE3<double> truth = TooN::SE3<double>(rz, makeVector(0.0, 0.0, 0.0)) * scene.pose;
    const TooN::Matrix<3> r = rz.get_matrix();
    const TooN::Vector<6> transform = makeVector(r(0, 0), r(0, 1), r(1, 0), r(1, 1), 0.0, 0.0);
    const boost::optional<TooN::SE3<double> > pose =
        slam::pose_from_thumbnail_alignment(transform, scene.keyframe());
    ASSERT_TRUE(pose);
    EXPECT_LT(support::pose_distance(*pose, truth), 1e-6) << roll;
  }
}

// The translation is in thumbnail pixels: one pixel of a half-sampled thumbnail
// is 2 level-4 pixels, 32 level-0 pixels; without half-sampling 16. The points'
// reprojections under the returned pose move by that much on average, within a
// quarter of the shift: a uniform image shift is no exact camera motion (the
// shift of a turning camera grows by up to (280/500)², about 30%, towards the
// image edges), and EPnP finds the nearest one, whose mean shift depends on where
// the points lie (up to 21% off over 300 random scenes). A wrong unit would be
// off by half or more.
TEST_F(ThumbnailPose, TranslationIsInThumbnailPixels) {
  struct Case {
    const char* subsample;
    double pixels_per_step;
  } cases[] = {{"1", 32.0}, {"0", 16.0}};
  for (const Case& c : cases) {
    slam::global_config.set_value("slam.relocalizer.template_subsample", c.subsample);
    const vision::CameraModel camera(640, 480, 500.0, 500.0, 319.5, 239.5, 0.0);
    Scene scene(60, camera);
    const TooN::Vector<2> step = makeVector(1.0, -0.5);
    const boost::optional<TooN::SE3<double> > pose = slam::pose_from_thumbnail_alignment(
        makeVector(1.0, 0.0, 0.0, 1.0, step[0], step[1]), scene.keyframe());
    ASSERT_TRUE(pose);
    TooN::Vector<2> mean_shift = TooN::Zeros;
    for (const slam::Point& p : scene.map.points)
      mean_shift += camera.project(*pose * p.position) - camera.project(scene.pose * p.position);
    mean_shift /= static_cast<double>(scene.map.points.size());
    const TooN::Vector<2> expected = step * c.pixels_per_step;
    EXPECT_LT(TooN::norm(mean_shift - expected), 0.25 * TooN::norm(expected))
        << c.subsample << ": " << mean_shift;
  }
}

// Fewer than 4 usable pairs give the keyframe's own pose: pairs leave when their
// point is gone from the map or their position leaves the image.
TEST_F(ThumbnailPose, TooFewPairsGiveKeyframePose) {
  const vision::CameraModel camera(640, 480, 500.0, 500.0, 319.5, 239.5, 0.0);
  {
    Scene scene(3, camera);
    EXPECT_EQ(support::pose_distance(*slam::pose_from_thumbnail_alignment(kIdentity, scene.keyframe()),
                                     scene.pose),
              0);
  }
  {
    Scene scene(5, camera);
    for (int i : {1, 3}) scene.map.points[i].mark_bad();
    scene.map.erase_bad_points();  // their measurements stay, naming retired ids
    ASSERT_EQ(scene.keyframe().measurements.size(), 5u);
    EXPECT_EQ(support::pose_distance(*slam::pose_from_thumbnail_alignment(kIdentity, scene.keyframe()),
                                     scene.pose),
              0);
  }
  {
    // Shifted by 20 thumbnail pixels (640 px), every position leaves the image.
    Scene scene(20, camera);
    EXPECT_EQ(support::pose_distance(*slam::pose_from_thumbnail_alignment(
                                         makeVector(1.0, 0.0, 0.0, 1.0, 20.0, 0.0), scene.keyframe()),
                                     scene.pose),
              0);
  }
}

TEST_F(ThumbnailPose, FailuresAreReported) {
  const vision::CameraModel camera(640, 480, 500.0, 500.0, 319.5, 239.5, 0.0);
  // All points at one position: EPnP has no pose to offer.
  Scene scene(8, camera);
  for (slam::Point& p : scene.map.points) p.position = scene.map.points[0].position;
  EXPECT_FALSE(slam::pose_from_thumbnail_alignment(kIdentity, scene.keyframe()));
  // A non-finite transform leaves no pair inside the image.
  Scene other(8, camera);
  const double nan = std::nan("");
  EXPECT_EQ(support::pose_distance(*slam::pose_from_thumbnail_alignment(
                                       makeVector(nan, 0.0, 0.0, 1.0, 0.0, 0.0), other.keyframe()),
                                   other.pose),
            0);
  // Without a pyramid there is no thumbnail the transform could refer to.
  slam::Camera bare(other.pose, camera, boost::shared_ptr<SIFT::Pyramid>(), false, TooN::Zeros, 0.0);
  EXPECT_FALSE(slam::pose_from_thumbnail_alignment(kIdentity, bare));
}

}  // namespace

// The ground-truth scene, its maps and sequences (tools/scene) agree with
// their own truth: the tracking tests measure against it.
#include <cmath>

#include <TooN/so3.h>
#include <gtest/gtest.h>

#include "tools/scene/map_invariants.h"
#include "tools/scene/scene.h"
#include "tools/scene/scene_map.h"
#include "tools/scene/sequence.h"

namespace {

using TooN::makeVector;

// Every measurement lies at its point's projection on its level, every point on
// the scene surface that its source keyframe sees, facing it with a unit normal.
TEST(SceneFixture, MapMeasurementsAndPointsMatchTheScene) {
  const slam::Map& map = support::smooth_sequence_map();
  EXPECT_EQ(support::map_invariant_violations(map), "");
  ASSERT_EQ(map.cameras.size(), 3u);
  EXPECT_GT(map.points.size(), 150u);

  int per_level[5] = {0, 0, 0, 0, 0};
  for (const slam::Camera& keyframe : map.cameras) {
    EXPECT_NEAR(TooN::norm(keyframe.gravity_acceleration - support::gravity_in_camera(keyframe.pose)), 0, 1e-12);
    ASSERT_TRUE(keyframe.pyramid);
    for (const slam::Measurement& m : keyframe.measurements) {
      const slam::Point& point = map.points[map.point_index(m.point_id)];
      const TooN::Vector<2> pixel = keyframe.camera_model.project(keyframe.pose * point.position);
      const int level = m.level();
      ++per_level[level];
      EXPECT_NEAR(SIFT::level_coordinate(m.image_position[0], level, 0), pixel[0], 2e-3 * (1 << level));
      EXPECT_NEAR(SIFT::level_coordinate(m.image_position[1], level, 0), pixel[1], 2e-3 * (1 << level));
      // The scene shows the point itself there (not something in front of it).
      TooN::Vector<3> seen, normal;
      int plane = -1;
      ASSERT_TRUE(support::standard_scene().point_at(keyframe.pose, keyframe.camera_model, pixel, seen, normal, plane));
      EXPECT_NEAR(TooN::norm(seen - point.position), 0, 1e-4);
      ASSERT_TRUE(point.normal);
      EXPECT_NEAR(TooN::norm(*point.normal - normal), 0, 1e-12);
      EXPECT_LE(*point.normal * keyframe.pose.get_rotation().get_matrix()[2], -0.18);
      // The neighbours are filled in: one level-0 pixel away on the surface.
      EXPECT_GT(TooN::norm(makeVector<double>(m.right_neighbour[0], m.right_neighbour[1], m.right_neighbour[2]) -
                           point.position),
                1e-4);
    }
  }
  for (int level = 0; level < 3; ++level) EXPECT_GT(per_level[level], 20) << "level " << level;
  // Points seen from several keyframes tie the keyframes together.
  EXPECT_GT(map.cameras[0].neighbours.size(), 0u);
  slam::Map copy = map;
  const TooN::Vector<3> up = copy.up_direction();
  EXPECT_NEAR(TooN::norm(up - support::world_up()), 0, 1e-9);
}

// Keyframes keep new corners inside the requested region.
TEST(SceneFixture, MapPointsComeFromTheRegion) {
  const support::Sequence& sequence = support::smooth_sequence();
  support::SceneMapOptions options;
  options.region = makeVector(100.0, 80.0, 200.0, 160.0);
  options.measure_in_other_keyframes = false;
  const boost::shared_ptr<slam::Map> map = support::build_scene_map(
      sequence.scene(), sequence.camera(), support::sequence_keyframes(sequence, {0}), options);
  ASSERT_GT(map->points.size(), 10u);
  for (const slam::Measurement& m : map->cameras[0].measurements) {
    const double x = SIFT::level_coordinate(m.image_position[0], m.level(), 0);
    const double y = SIFT::level_coordinate(m.image_position[1], m.level(), 0);
    EXPECT_TRUE(x >= 100 && x <= 200 && y >= 80 && y <= 160) << x << ", " << y;
  }
}

// Gyro readings carry each frame's rotation onto the next one through the
// tracker's motion model; gravity is the world's down direction in the camera.
TEST(SceneFixture, SequenceReadingsFollowTheMotion) {
  const support::Sequence* sequences[] = {&support::smooth_sequence(), &support::rotation_sequence()};
  double peak_rate = 0;
  for (const support::Sequence* sequence : sequences) {
    for (int k = 1; k < sequence->size(); ++k) {
      const support::SequenceFrame& f = sequence->frame(k);
      const support::SequenceFrame& previous = sequence->frame(k - 1);
      EXPECT_NEAR(f.time - previous.time, 1.0 / 30, 1e-12);
      const TooN::SO3<double> predicted =
          TooN::SO3<double>::exp(f.gyro * support::Sequence::kFrameInterval) * previous.pose.get_rotation();
      EXPECT_NEAR(TooN::norm((predicted * f.pose.get_rotation().inverse()).ln()), 0, 1e-9);
      EXPECT_NEAR(TooN::norm(f.gravity - f.pose.get_rotation() * makeVector(0.0, 0.0, -1.0)), 0, 1e-12);
    }
    EXPECT_NEAR(TooN::norm(sequence->frame(0).gyro - sequence->frame(1).gyro), 0, 1e-12);
  }
  const support::Sequence& rotation = support::rotation_sequence();
  for (int k = 0; k < rotation.size(); ++k) peak_rate = std::max(peak_rate, TooN::norm(rotation.frame(k).gyro));
  EXPECT_GT(peak_rate, 0.95);
  EXPECT_LE(peak_rate, 1.0);
  // Turning on the spot: the camera centre stays.
  const TooN::SE3<double>& first = rotation.frame(0).pose;
  const TooN::SE3<double>& last = rotation.frame(rotation.size() - 1).pose;
  EXPECT_NEAR(TooN::norm(first.inverse().get_translation() - last.inverse().get_translation()), 0, 1e-12);
}

TEST(SceneFixture, UniformPyramidIsUniformOnEveryLevel) {
  const boost::shared_ptr<SIFT::Pyramid> pyramid = support::uniform_pyramid(64, 48, 77);
  for (const SIFT::Pyramid::Level& level : pyramid->levels)
    for (int y = 0; y < level.image.height; ++y)
      for (int x = 0; x < level.image.width; ++x) ASSERT_EQ(level.image(x, y), 77);
}

}  // namespace

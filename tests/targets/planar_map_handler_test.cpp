#include "targets/planar_map_handler.h"

#include <cmath>
#include <random>
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "tools/scene/geometry_checks.h"
#include "tools/scene/map_invariants.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/texture.h"

namespace {

boost::shared_ptr<SIFT::Pyramid> target_pyramid(int width, int height, unsigned seed = 4) {
  return support::textured_pyramid(width, height, seed);
}

// Uniform noise: corners nearly everywhere, on every level.
boost::shared_ptr<SIFT::Pyramid> noise_pyramid(int width, int height) {
  vision::Image<unsigned char> image(width, height);
  std::mt19937 random(1);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image(x, y) = static_cast<unsigned char>(byte(random));
  boost::shared_ptr<SIFT::Pyramid> pyramid = boost::make_shared<SIFT::Pyramid>();
  pyramid->set_image(image);
  return pyramid;
}

// The level-0 pixel of a measurement.
TooN::Vector<2> level0(const slam::Measurement& m) {
  return TooN::makeVector(SIFT::level_coordinate(m.image_position[0], m.level(), 0),
                          SIFT::level_coordinate(m.image_position[1], m.level(), 0));
}

// Checks every point against the plane geometry: z = e, x and y from its
// measurement's pixel through focal length f and principal point (cx, cy).
void expect_on_plane(const slam::Map& map, double e, double f, double cx, double cy) {
  const slam::Camera& keyframe = map.cameras[0];
  ASSERT_EQ(keyframe.measurements.size(), map.points.size());
  for (const slam::Measurement& m : keyframe.measurements) {
    const TooN::Vector<3> p = map.point_position(m.point_id);
    const TooN::Vector<2> pixel = level0(m);
    ASSERT_NEAR(p[2], e, 1e-12);
    ASSERT_NEAR(p[0], e * (pixel[0] - cx) / f, 1e-12);
    ASSERT_NEAR(p[1], e * (pixel[1] - cy) / f, 1e-12);
  }
}

TEST(PlanarMapHandler, GeometryFollowsTheRegisteredSize) {
  support::ScopedConfig config;
  const struct {
    int width, height;
    double target_width, target_height;
    double depth;
  } cases[] = {
      {640, 480, 0.3, 0.0, 0.3},                 // the width spans 0.3: edges at x = +-0.15
      {480, 640, 0.3, 0.0, 640 * 0.3 / 480},     // 0.4: the width still spans 0.3
      {640, 480, -1.0, 0.2, 640 * 0.2 / 480},    // the height spans 0.2
      {640, 480, 0.0, -2.0, 1.0},                // the larger side spans 1
  };
  for (const auto& c : cases) {
    slam::PlanarMapHandler handler;
    const boost::shared_ptr<SIFT::Pyramid> target = target_pyramid(c.width, c.height);
    const boost::shared_ptr<slam::Map> map = handler.get_map(target, c.target_width, c.target_height);
    const double f = std::max(c.width, c.height);
    const vision::CameraModel model = handler.get_camera_model(target);
    EXPECT_EQ(model.fx, f);
    EXPECT_EQ(model.fy, f);
    EXPECT_EQ(model.cx, c.width / 2.0 - 0.5);
    EXPECT_EQ(model.cy, c.height / 2.0 - 0.5);
    EXPECT_EQ(model.omega, 0);
    ASSERT_EQ(map->cameras.size(), 1u);
    const slam::Camera& keyframe = map->cameras[0];
    EXPECT_TRUE(keyframe.fixed);
    EXPECT_TRUE(keyframe.is_virtual);
    EXPECT_EQ(keyframe.pyramid, target);
    EXPECT_TRUE(std::isnan(keyframe.gravity_acceleration[0]));
    EXPECT_EQ(support::pose_distance(keyframe.pose, TooN::SE3<double>()), 0);
    EXPECT_GT(map->points.size(), 100u);
    expect_on_plane(*map, c.depth, f, c.width / 2.0 - 0.5, c.height / 2.0 - 0.5);
    for (const slam::Point& point : map->points) {
      EXPECT_TRUE(point.keep);
      ASSERT_TRUE(point.normal);
      EXPECT_EQ(*point.normal, TooN::makeVector(0.0, 0.0, -1.0));
    }
    EXPECT_EQ(support::map_invariant_violations(*map), "");
  }
}

TEST(PlanarMapHandler, MapsAreFreshCopiesOfOneCachedMap) {
  support::ScopedConfig config;
  slam::PlanarMapHandler handler;
  const boost::shared_ptr<SIFT::Pyramid> target = target_pyramid(320, 240);
  const boost::shared_ptr<slam::Map> first = handler.get_map(target, 0.3, 0);
  first->points[0].position[2] = 99;
  // Later requests ignore their size until clear().
  const boost::shared_ptr<slam::Map> second = handler.get_map(target, 5.0, 0);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(second->points.size(), first->points.size());
  expect_on_plane(*second, 320 * 0.3 / 320, 320, 159.5, 119.5);
  handler.clear();
  expect_on_plane(*handler.get_map(target, 5.0, 0), 5.0, 320, 159.5, 119.5);
}

// Asking for the camera model first does not fix the target's scale at one
// unit: the first map request still decides it.
TEST(PlanarMapHandler, CameraModelFirstLeavesTheScaleOpen) {
  support::ScopedConfig config;
  slam::PlanarMapHandler handler;
  const boost::shared_ptr<SIFT::Pyramid> target = target_pyramid(320, 240);
  const vision::CameraModel model = handler.get_camera_model(target);
  EXPECT_EQ(model.fx, 320);
  expect_on_plane(*handler.get_map(target, 0.3, 0), 0.3, 320, 159.5, 119.5);
}

TEST(PlanarMapHandler, CornerBudgetAndThinning) {
  support::ScopedConfig config;
  const boost::shared_ptr<SIFT::Pyramid> target = noise_pyramid(640, 480);
  {
    slam::PlanarMapHandler handler;
    const boost::shared_ptr<slam::Map> map = handler.get_map(target, 1, 0);
    ASSERT_GT(target->corners.size(), 1000u);
    EXPECT_EQ(map->points.size(), 1000u);
    // Corners of levels 0..2 keep 8 pixels (of their level) from the better
    // ones (up to the 2-pixel cells).
    const std::vector<slam::Measurement>& ms = map->cameras[0].measurements;
    for (std::size_t a = 0; a < ms.size(); ++a) {
      for (std::size_t b = a + 1; b < ms.size(); ++b) {
        if (ms[a].level() != ms[b].level() || ms[a].level() > 2) continue;
        const double dx = std::fabs(ms[a].image_position[0] - ms[b].image_position[0]);
        const double dy = std::fabs(ms[a].image_position[1] - ms[b].image_position[1]);
        ASSERT_GE(std::max(dx, dy), 7) << "level " << ms[a].level();
      }
    }
  }
  // A budget of 0 still makes one point: the budget is checked after adding.
  // A negative one is outside the key's range: the default budget applies.
  const std::pair<const char*, std::size_t> budgets[] = {{"0", 1u}, {"-5", 1000u}};
  for (const auto& budget : budgets) {
    support::ScopedConfig low("slam.planar_map_handler.max_number_of_corners", budget.first);
    slam::PlanarMapHandler handler;
    testing::internal::CaptureStderr();
    EXPECT_EQ(handler.get_map(target, 1, 0)->points.size(), budget.second) << budget.first;
    testing::internal::GetCapturedStderr();
  }
}

// Point ids are 16 bits: a budget beyond them stops at the last id instead of
// failing the build (a 3000 x 3000 noise target has enough corners).
TEST(PlanarMapHandler, PointBudgetStopsAtTheIdLimit) {
  support::ScopedConfig config("slam.planar_map_handler.max_number_of_corners", "100000");
  slam::PlanarMapHandler handler;
  boost::shared_ptr<slam::Map> map;
  ASSERT_NO_THROW(map = handler.get_map(noise_pyramid(3000, 3000), 1, 0));
  EXPECT_EQ(map->points.size(), static_cast<std::size_t>(slam::Map::kMaxPointIds));
}

}  // namespace

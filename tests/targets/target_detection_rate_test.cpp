// The image-target finder's detection rate on targets trained from
// photographs by the model writer, rendered into 640x480 frames in front of a
// textured background with pixel noise. Each pass runs on the test's thread as
// the scanner thread runs it: the rate is a property of the pass, and the
// scanner thread's handling of passes is tested in
// planar_object_finder_threaded_test.cpp.
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "targets/planar_object_finder.h"
#include "targets/planar_object_finder_impl.h"
#include "tools/scene/geometry_checks.h"
#include "tools/scene/impl_access.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/target_scene.h"
#include "tools/scene/texture.h"
#include "vision/random.h"

namespace {

typedef slam::PlanarObjectFinder::Detection Detection;

const int kTargetWidth = 300;

// Whether one pass over the target at `scale` times its model's width, turned
// by `rotation` degrees in the image and tilted by `tilt`, finds it with at
// least 15 inliers and its corners within 2 pixels.
bool detect(slam::PlanarObjectFinder& finder, const char* photo_name, double scale, double rotation, double tilt) {
  const support::TexturePtr photo = support::target_photo(photo_name, kTargetWidth);
  support::TargetPlacement placement(photo, scale, rotation);
  placement.tilt = tilt;
  const support::TargetFrame frame = support::render_target_frame({placement}, "gravel.png");
  slam::PlanarObjectFinder::Impl& impl = *slam::impl_of(finder);
  impl.scan(frame.pyramid, boost::make_shared<vision::CameraModel>(frame.camera));
  const boost::optional<std::vector<Detection> > found = impl.take_results();
  if (!found || found->empty()) return false;
  const Detection& detection = found->front();
  EXPECT_EQ(detection.target_id, photo_name);
  EXPECT_EQ(detection.frame, frame.pyramid);
  EXPECT_EQ(detection.target_width, photo->width);
  return detection.inliers >= 15 &&
         support::target_corner_error(detection.homography, frame.homographies[0], photo->width, photo->height) <= 2.0;
}

// The share of scenes found over a grid of scales and rotations, printed per
// scale.
TEST(TargetDetection, DetectionRateOverScalesAndRotations) {
  support::ScopedBaseConfig config;
  vision::seed_random(5);
  const double scales[] = {0.5, 0.6, 0.7, 0.85, 1.0, 1.2, 1.5, 1.8};
  const double rotations[] = {-40, -20, 0, 20, 40};
  int found_total = 0, total = 0;
  for (const char* photo : {"astronaut.png", "coffee.png", "chelsea.png"}) {
    slam::PlanarObjectFinder finder;
    std::istringstream model(support::target_model_file(photo, kTargetWidth));
    std::string problem;
    ASSERT_TRUE(finder.add_target(photo, model, problem)) << problem;
    finder.activate_target(photo);
    std::printf("%-14s", photo);
    for (const double scale : scales) {
      int found = 0;
      for (const double rotation : rotations) {
        const bool hit = detect(finder, photo, scale, rotation, rotation > 0 ? 0.1 : -0.1);
        found += hit;
        ++total;
        found_total += hit;
      }
      std::printf(" %.2f:%d/5", scale, found);
    }
    std::printf("\n");
  }
  std::printf("found %d of %d scenes\n", found_total, total);
  EXPECT_GE(found_total, total / 2);
}

}  // namespace

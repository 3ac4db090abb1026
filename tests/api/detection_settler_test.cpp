#include "api/detection_settler.h"

#include <cmath>
#include <sstream>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "slam/tracking/tracker.h"
#include "targets/image_model.h"
#include "targets/planar_map_handler.h"
#include "targets/planar_object_finder_impl.h"
#include "tools/scene/impl_access.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/target_scene.h"

namespace {

// A target registered with the settler, as the frame analyzer registers it,
// and detections of it in rendered frames.
class SettlerFixture : public ::testing::Test {
 protected:
  SettlerFixture() : model_("astronaut") {
    config_.reset_to_base();
    std::istringstream file(support::target_model_file("astronaut.png", 300));
    model_.load(file);
    map_ = handler_.get_map(model_.image, 0.3, -1);
    slam::DetectionSettler::Target target;
    target.map = map_;
    target.model = handler_.get_camera_model(model_.image);
    settler_.add_target("astronaut", target);
    slam::DetectionSettler::Readings readings;
    readings.frame_interval = 1 / 30.0;
    readings.accelerometer = readings.previous_accelerometer = TooN::makeVector(0.0, 1.0, 0.0);
    settler_.set_readings(readings);
  }

  // The finder's detection of the target in `shown`, its pass run on this
  // thread.
  slam::PlanarObjectFinder::Detection found(const support::TargetFrame& shown) {
    slam::PlanarObjectFinder finder;
    std::istringstream file(support::target_model_file("astronaut.png", 300));
    std::string problem;
    finder.add_target("astronaut", file, problem);
    finder.activate_target("astronaut");
    slam::PlanarObjectFinder::Impl& impl = *slam::impl_of(finder);
    impl.scan(shown.pyramid, boost::make_shared<vision::CameraModel>(shown.camera));
    const boost::optional<std::vector<slam::PlanarObjectFinder::Detection> > results = impl.take_results();
    if (!results || results->empty()) return slam::PlanarObjectFinder::Detection();
    return detection(shown, results->front().homography);
  }

  // A detection of the target, the finder's homography `homography`, in `shown`.
  slam::PlanarObjectFinder::Detection detection(const support::TargetFrame& shown,
                                                const TooN::Matrix<3>& homography) const {
    slam::PlanarObjectFinder::Detection d;
    d.target_id = "astronaut";
    d.homography = homography;
    d.inliers = 100;
    d.target_image = model_.image;
    d.frame = shown.pyramid;
    d.camera_model = boost::make_shared<vision::CameraModel>(shown.camera);
    d.target_width = model_.image->levels[0].image.width;
    d.target_height = model_.image->levels[0].image.height;
    d.target_index = 0;
    return d;
  }

  // The largest distance (pixels) between where the tracker's pose puts the
  // target's corners and where `homography` shows them.
  double corner_error(const slam::Tracker& tracker, const vision::CameraModel& camera,
                      const TooN::Matrix<3>& homography) const {
    const vision::CameraModel target_model = handler_.get_camera_model(model_.image);
    const double w = model_.image->levels[0].image.width, h = model_.image->levels[0].image.height;
    const double z0 = map_->points[0].position[2];
    const double corners[4][2] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    double worst = 0;
    for (const auto& c : corners) {
      const TooN::Vector<2> ray = target_model.unproject(TooN::makeVector(c[0], c[1]));
      const TooN::Vector<2> seen = camera.project(tracker.pose() * TooN::makeVector(ray[0] * z0, ray[1] * z0, z0));
      const TooN::Vector<3> truth = homography * TooN::makeVector(c[0], c[1], 1.0);
      worst = std::max(worst, std::hypot(seen[0] - truth[0] / truth[2], seen[1] - truth[1] / truth[2]));
    }
    return worst;
  }

  support::ScopedConfig config_;  // the kit's base configuration, as a context has it
  ::ImageModel model_;
  mutable slam::PlanarMapHandler handler_;
  boost::shared_ptr<slam::Map> map_;
  slam::DetectionSettler settler_;
};

const std::function<bool()> never = [] { return false; };

// The settled detection carries a tracker of a map of its own that tracks the
// detection frame with a confirmed pose (the frame thread's next frame keeps
// it without a look of its own), where the frame shows the target.
TEST_F(SettlerFixture, ADetectionBecomesAConfirmedTrackerOnItsFrame) {
  support::TargetPlacement placement(support::target_photo("astronaut.png", 300), 1.0, 0);
  placement.tilt = 25 * M_PI / 180;
  const support::TargetFrame shown = support::render_target_frame({placement}, "gravel.png");
  slam::PlanarObjectFinder::Detection d = found(shown);
  ASSERT_FALSE(d.target_id.empty()) << "the finder did not find the target";
  ASSERT_TRUE(settler_.settle(d, never));
  ASSERT_TRUE(d.tracker);
  EXPECT_TRUE(d.tracker->is_tracking());
  EXPECT_GE(d.tracker->num_good_frames(), slam::Tracker::kConfirmedGoodFrames);
  EXPECT_NE(d.tracker->map(), map_);
  EXPECT_EQ(d.tracker->map()->points.size(), map_->points.size());
  EXPECT_LT(corner_error(*d.tracker, shown.camera, shown.homographies[0]), 1.5);
}

// Detections that cannot become a tracker are dropped on the scanner thread:
// a target removed since, a frame that does not show it (the tracker loses
// it), an aborted scan.
TEST_F(SettlerFixture, DetectionsTheTrackerCannotFollowAreDropped) {
  support::TargetPlacement placement(support::target_photo("astronaut.png", 300), 0.9, 0);
  const support::TargetFrame shown = support::render_target_frame({placement}, "gravel.png");
  const support::TargetFrame empty = support::render_target_frame({}, "gravel.png");

  slam::PlanarObjectFinder::Detection absent = detection(empty, shown.homographies[0]);
  EXPECT_FALSE(settler_.settle(absent, never));
  EXPECT_FALSE(absent.tracker);

  slam::PlanarObjectFinder::Detection aborted = detection(shown, shown.homographies[0]);
  EXPECT_FALSE(settler_.settle(aborted, [] { return true; }));

  settler_.remove_target("astronaut");
  slam::PlanarObjectFinder::Detection removed = detection(shown, shown.homographies[0]);
  EXPECT_FALSE(settler_.settle(removed, never));
}

}  // namespace

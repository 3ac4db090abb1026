// The frame analyzer's mechanics that need no worker thread: the motion
// decision, the frame pyramid, the state machine, requests, the thumbnail
// start angle, the arrival pose of a late first map and the camera model.
#include "api/video_frame_analyzer.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <TooN/so3.h>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "api/video_frame_analyzer_impl.h"
#include "slam/tracking/tracker.h"
#include "tools/scene/api_host.h"
#include "tools/scene/geometry_checks.h"
#include "tools/scene/impl_access.h"
#include "tools/scene/scene_map.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/sequence.h"
#include "tools/scene/synthetic_map.h"
#include "tools/scene/synthetic_world.h"

namespace {

using slam::VideoFrameAnalyzer;
typedef VideoFrameAnalyzer::Reading Reading;

Reading reading(float x, float y, float z) { return TooN::makeVector(x, y, z); }

class AnalyzerTest : public ::testing::Test {
 protected:
  AnalyzerTest() : pixels_(320 * 240, 100) { analyzer_.set_video_size(320, 240, 127); }

  void frame(const Reading& accelerometer = reading(0, 1, 0), const Reading& rotation = boost::none,
             const Reading& user = boost::none) {
    analyzer_.process_frame(pixels_.data(), 1.0 / 30, ORBWEAVE_GRAY_8, 320, 240, accelerometer, rotation, user,
                            boost::none, false, 0);
  }

  support::ScopedBaseConfig config_;
  VideoFrameAnalyzer analyzer_;
  std::vector<unsigned char> pixels_;
};

TEST_F(AnalyzerTest, StateBeforeAndAfterTheFirstFrame) {
  EXPECT_EQ(analyzer_.get_state(), ORBWEAVE_WAITING_FOR_CAMERA_FRAMES);
  EXPECT_STREQ(analyzer_.state_name(), "idle");
  frame();
  EXPECT_EQ(analyzer_.get_state(), ORBWEAVE_IDLE);
  // A camera model of width 0 also reads as waiting.
  slam::impl_of(analyzer_).camera_model.width = 0;
  EXPECT_EQ(analyzer_.get_state(), ORBWEAVE_WAITING_FOR_CAMERA_FRAMES);
}

TEST_F(AnalyzerTest, MotionDecisionIsDebounced) {
  VideoFrameAnalyzer::Impl& impl = slam::impl_of(analyzer_);
  EXPECT_TRUE(analyzer_.device_moving());
  // Device motion: five still samples in a row switch to still; one moving
  // sample restarts the count.
  const Reading still_user = reading(0.01f, -0.01f, 0.0f), still_rate = reading(0.1f, 0.0f, -0.1f);
  const Reading moving_rate = reading(0.25f, 0.0f, 0.0f);
  for (int k = 0; k < 4; ++k) impl.detect_motion(boost::none, still_rate, still_user);
  EXPECT_TRUE(impl.moving_state);
  impl.detect_motion(boost::none, moving_rate, still_user);
  for (int k = 0; k < 4; ++k) impl.detect_motion(boost::none, still_rate, still_user);
  EXPECT_TRUE(impl.moving_state);
  impl.detect_motion(boost::none, still_rate, still_user);
  EXPECT_FALSE(impl.moving_state);
  // A NaN counts as moving; the decision needs five of them.
  for (int k = 0; k < 4; ++k) impl.detect_motion(boost::none, reading(NAN, 0, 0), still_user);
  EXPECT_FALSE(impl.moving_state);
  impl.detect_motion(boost::none, reading(NAN, 0, 0), still_user);
  EXPECT_TRUE(impl.moving_state);
  // No reading: no sample.
  for (int k = 0; k < 10; ++k) impl.detect_motion(boost::none, boost::none, boost::none);
  EXPECT_TRUE(impl.moving_state);

  // Accelerometer only: the low-passed reading settles, three still samples
  // switch the decision.
  VideoFrameAnalyzer other;
  VideoFrameAnalyzer::Impl& o = slam::impl_of(other);
  std::vector<bool> decisions;
  for (int k = 0; k < 12; ++k) {
    o.detect_motion(reading(0, 1, 0), boost::none, boost::none);
    decisions.push_back(o.moving_state);
  }
  // f = 0.5, 0.75, 0.875, ... of the reading: |a − f| drops below 0.02 at the
  // sixth sample (1/64); still from the eighth on.
  for (int k = 0; k < 12; ++k) EXPECT_EQ(decisions[k], k < 7) << k;
}

TEST_F(AnalyzerTest, ThePyramidIsReusedOnlyWhileNobodyElseHoldsIt) {
  frame();
  const SIFT::Pyramid* first = analyzer_.frame_pyramid().get();
  frame();
  EXPECT_EQ(analyzer_.frame_pyramid().get(), first);
  boost::shared_ptr<SIFT::Pyramid> held = analyzer_.frame_pyramid();
  pixels_.assign(pixels_.size(), 200);
  frame();
  EXPECT_NE(analyzer_.frame_pyramid().get(), held.get());
  EXPECT_EQ(held->levels[0].image(10, 10), 100);  // the held frame is untouched
  EXPECT_EQ(analyzer_.frame_pyramid()->levels[0].image(10, 10), 200);
}

TEST_F(AnalyzerTest, StartAndResetRequests) {
  frame();
  analyzer_.request_start_slam();
  frame();
  EXPECT_STREQ(analyzer_.state_name(), "track_initial_features");
  EXPECT_EQ(analyzer_.get_state(), ORBWEAVE_INITIALIZING);
  EXPECT_TRUE(slam::impl_of(analyzer_).slam_started);
  // A start request outside idle only returns to idle; a second one starts.
  analyzer_.request_start_slam();
  frame();
  EXPECT_STREQ(analyzer_.state_name(), "idle");
  analyzer_.request_start_slam();
  frame();
  EXPECT_STREQ(analyzer_.state_name(), "track_initial_features");
  // Reset: idle at once, a pending start dropped.
  analyzer_.request_start_slam();
  analyzer_.reset();
  EXPECT_STREQ(analyzer_.state_name(), "idle");
  EXPECT_TRUE(slam::impl_of(analyzer_).reset_requested);
  frame();
  EXPECT_STREQ(analyzer_.state_name(), "idle");
  EXPECT_FALSE(slam::impl_of(analyzer_).reset_requested);
}

TEST_F(AnalyzerTest, SetStateUnwindsTheStack) {
  VideoFrameAnalyzer::Impl& impl = slam::impl_of(analyzer_);
  frame();
  impl.set_state("track_initial_features");
  impl.push_state("wait_for_mapper_initialization");
  EXPECT_STREQ(analyzer_.state_name(), "wait_for_mapper_initialization");
  ASSERT_EQ(impl.state_stack.size(), 1u);
  // To the current state: nothing, the stack stays.
  impl.set_state("wait_for_mapper_initialization");
  EXPECT_EQ(impl.state_stack.size(), 1u);
  EXPECT_EQ(analyzer_.get_state(), ORBWEAVE_INITIALIZING);
  // Leaving unwinds every stacked state.
  impl.set_state("idle");
  EXPECT_STREQ(analyzer_.state_name(), "idle");
  EXPECT_TRUE(impl.state_stack.empty());
  // Unknown names change nothing.
  impl.set_state("no_such_state");
  EXPECT_STREQ(analyzer_.state_name(), "idle");
  // The state codes of the table.
  const std::pair<const char*, orbweave_state> codes[] = {
      {"idle", ORBWEAVE_IDLE},
      {"track_planar_object_homography", ORBWEAVE_IDLE},
      {"validate_slam_map", ORBWEAVE_INITIALIZING},
      {"track_slam_map", ORBWEAVE_RELOCALIZING},  // no tracker
  };
  for (const auto& code : codes) {
    impl.current_state = impl.find_state(code.first);
    EXPECT_EQ(analyzer_.get_state(), code.second) << code.first;
  }
}

// A map of the smooth sequence validated from its first frame on, as a loaded
// map is (no mapper).
class AnalyzerValidation : public ::testing::Test {
 protected:
  AnalyzerValidation() {
    slam::global_config.set_value("vision.camera_parameters", support::camera_parameters_for(camera));
  }
  // The sequence's map with its planes detected.
  boost::shared_ptr<slam::Map> sequence_map() {
    const boost::shared_ptr<slam::Map> map = boost::make_shared<slam::Map>(support::smooth_sequence_map());
    map->update_planes(0);
    return map;
  }
  void start_validation(VideoFrameAnalyzer& analyzer, const boost::shared_ptr<slam::Map>& map) {
    analyzer.set_video_size(camera.width, camera.height, 127);
    VideoFrameAnalyzer::Impl& impl = slam::impl_of(analyzer);
    impl.map_loaded = true;
    impl.tracker = impl.make_tracker(map);
    impl.tracker->set_pose(map->cameras[0].id, sequence.frame(0).pose);
    impl.set_state("validate_slam_map");
  }
  void play(VideoFrameAnalyzer& analyzer, int k) {
    const std::vector<unsigned char> pixels = support::gray_frame(*sequence.pyramid(k));
    analyzer.process_frame(pixels.data(), 1.0 / 30, ORBWEAVE_GRAY_8, camera.width, camera.height,
                           reading(float(sequence.frame(k).gravity[0]), float(sequence.frame(k).gravity[1]),
                                   float(sequence.frame(k).gravity[2])),
                           boost::none, boost::none, boost::none, false, 0);
  }
  support::ScopedBaseConfig config;
  const support::Sequence& sequence = support::smooth_sequence();
  const vision::CameraModel& camera = sequence.camera();
};

// The validation's plane check at its thirtieth frame detects planes afresh,
// but on a copy: the tracked map keeps the planes it has, so the world frame
// a host sees (the first plane's) stays where it was instead of jumping to
// the check's detection and back when the mapper's next map arrives.
TEST_F(AnalyzerValidation, ThePlaneCheckLeavesTheTrackedMapsPlanes) {
  const boost::shared_ptr<slam::Map> map = sequence_map();
  ASSERT_TRUE(map->has_planes());
  // The first plane's point as an earlier detection left it: elsewhere on the
  // plane than where a detection on today's points would put it.
  slam::MapPlane& first = map->planes[0];
  first.plane.point += 0.2 * first.reference_axis;
  first.update_frame();
  map->base_reference_frame = first.frame;
  const boost::optional<TooN::SE3<double> > frame = map->plane_frame();
  ASSERT_TRUE(frame);
  VideoFrameAnalyzer analyzer;
  start_validation(analyzer, map);
  for (int k = 1; k <= 30; ++k) play(analyzer, k);
  EXPECT_STREQ(analyzer.state_name(), "track_slam_map");
  ASSERT_EQ(slam::impl_of(analyzer).tracker->map(), map);
  const boost::optional<TooN::SE3<double> > after = map->plane_frame();
  ASSERT_TRUE(after);
  EXPECT_EQ(support::pose_distance(*after, *frame), 0.0);
}

// The world frame is held on the first plane at the first tracked frame, for
// the session. While the first plane's points spread wider than their own
// noise about it (a young map's slab through a board and the floor beside
// it), the validation waits for the mapper's later maps to tell the surfaces
// apart: it ends on the frame the first plane fits its points, and at the
// sixtieth frame whatever the plane.
TEST_F(AnalyzerValidation, WaitsWhileTheFirstPlaneIsASlab) {
  struct Case {
    const char* name;
    double spread;
    int fits_from;  // the frame the first plane's spread drops to 0.4; 0: never
    int tracked_from;
  };
  const Case cases[] = {
      {"a surface", 0.6, 0, 30},
      {"a slab that the next map resolves", 1.3, 37, 37},
      {"a slab that stays", 1.3, 0, 60},
      {"a plane of unknown spread", std::numeric_limits<double>::quiet_NaN(), 0, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const boost::shared_ptr<slam::Map> map = sequence_map();
    ASSERT_TRUE(map->has_planes());
    map->planes[0].spread = c.spread;
    VideoFrameAnalyzer analyzer;
    start_validation(analyzer, map);
    int tracked_from = 0;
    for (int k = 1; k <= 62 && tracked_from == 0; ++k) {
      if (k == c.fits_from) map->planes[0].spread = 0.4;
      play(analyzer, k);
      if (std::strcmp(analyzer.state_name(), "track_slam_map") == 0) tracked_from = k;
    }
    EXPECT_EQ(tracked_from, c.tracked_from);
  }
}

TEST(AnalyzerStartAngle, FromTheGravityDirections) {
  typedef VideoFrameAnalyzer::Impl Impl;
  const TooN::Vector<3> down = TooN::makeVector(0.0, 1.0, 0.0);
  struct Case {
    TooN::Vector<3> frame, keyframe;
    double angle;
  };
  const double s = std::sqrt(0.5);
  const Case cases[] = {
      {down, down, 0},
      {TooN::makeVector(1.0, 0.0, 0.3), down, M_PI / 2},
      {TooN::makeVector(-1.0, 0.0, 0.0), down, -M_PI / 2},
      {TooN::makeVector(0.0, -2.0, 0.0), down, M_PI},  // opposite: pi − asin(0)
      {TooN::makeVector(s, s, 0.0), down, M_PI / 4},
      {TooN::makeVector(NAN, NAN, NAN), down, 0},        // no reading
      {down, TooN::makeVector(NAN, 0.0, 1.0), 0},        // keyframe without gravity
      {TooN::makeVector(0.0, 0.0, 1.0), down, 0},        // looking straight down
      {down, TooN::makeVector(1e-9, 0.0, 1.0), 0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(Impl::thumbnail_start_angle(c.frame, c.keyframe), c.angle, 1e-12)
        << c.frame << " / " << c.keyframe;
  }
  // Rounding can push the sine past 1: the argument is clamped.
  // (These two give u·gy − v·gx = 1 + 2^-52 before clamping.)
  const double a = Impl::thumbnail_start_angle(TooN::makeVector(-0.4898619485211566, -0.009129825816118098, 0.0),
                                               TooN::makeVector(0.010720575599193, -0.5752138275209694, 0.0));
  EXPECT_NEAR(a, M_PI / 2, 1e-6);
}

// The arrival pose of a first map that comes late: the initializer's tracks
// of the map's points, seen from where the camera is now (30 cm on from the
// accepted pair's pose, which the fit starts from). Wrong tracks are tracks
// that followed something else: a group that moved 40 pixels together (a
// hand, a second surface), or scattered ones. The fit takes the pose the
// right tracks agree on and falls back to the pair's pose when no pose
// gathers 12 tracks and half of them.
TEST(AnalyzerArrivalPose, FitsTheTracksThatAgreeAndOtherwiseKeepsTheStart) {
  typedef VideoFrameAnalyzer::Impl Impl;
  const vision::CameraModel camera = support::test_camera_model();
  const TooN::SE3<double> start(TooN::SO3<double>(TooN::makeVector(0.0, -0.02, 0.0)), TooN::makeVector(-0.1, 0.0, 0.0));
  const TooN::SE3<double> now(TooN::SO3<double>(TooN::makeVector(0.01, -0.06, 0.02)),
                              TooN::makeVector(-0.4, 0.02, 0.03));
  support::Random random(21);
  slam::Map map;
  const std::vector<int> ids =
      support::add_points(map, support::random_points_in_view(100, now, camera, 0.9, 1.4, random, 60));
  struct Case {
    const char* name;
    int right;      // tracks at the points' true projections
    int grouped;    // tracks moved 40 pixels together
    int scattered;  // tracks moved 20 to 80 pixels each its own way
    bool fitted;    // the pose now comes back (else the start)
  };
  const Case cases[] = {
      {"every track right", 60, 0, 0, true},
      {"40 % moved together", 60, 40, 0, true},
      {"a third scattered", 60, 0, 30, true},
      {"all scattered", 0, 0, 100, false},
      {"15 right among 85 scattered", 15, 0, 85, false},
      {"11 tracks", 11, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<slam::HomographyTracker::TrackedCorner> records;
    std::vector<bool> flags;
    std::vector<std::uint32_t> track_ids;
    const auto add = [&](int point, const TooN::Vector<2>& shift, bool flagged, int id) {
      const TooN::Vector<3> x = now * map.points[map.point_index(ids[point])].position;
      slam::HomographyTracker::TrackedCorner record = {};
      record.second = TooN::makeVector(x[0] / x[2] + shift[0] / camera.fx, x[1] / x[2] + shift[1] / camera.fy, 1.0);
      records.push_back(record);
      flags.push_back(flagged);
      track_ids.push_back(static_cast<std::uint32_t>(id));
    };
    int point = 0;
    for (int k = 0; k < c.right; ++k, ++point) add(point, TooN::Zeros, true, ids[point]);
    for (int k = 0; k < c.grouped; ++k, ++point) add(point, TooN::makeVector(40.0, 0.0), true, ids[point]);
    for (int k = 0; k < c.scattered; ++k, ++point) {
      const double angle = support::uniform_real(0, 2 * M_PI, random);
      const double length = support::uniform_real(20, 80, random);
      add(point, length * TooN::makeVector(std::cos(angle), std::sin(angle)), true, ids[point]);
    }
    // Tracks that are no map point's (too little parallax for the map, or an
    // id the map does not hold) and tracks the homography tracker did not
    // flag are left out, however wrong.
    add(0, TooN::makeVector(300.0, 0.0), false, ids[0]);
    add(1, TooN::makeVector(0.0, 300.0), true, 100000);
    const TooN::SE3<double> pose = Impl::arrival_pose(map, records, flags, track_ids, camera, start);
    EXPECT_LT(support::pose_distance(pose, c.fitted ? now : start), 1e-6) << "pose " << pose;
  }
}

TEST(AnalyzerGravity, RelocalizationGravityPrefersTheGravityReading) {
  VideoFrameAnalyzer analyzer;
  VideoFrameAnalyzer::Impl& impl = slam::impl_of(analyzer);
  impl.accelerometer = TooN::makeVector(0.0, 2.0, 0.0);
  EXPECT_NEAR(impl.relocalization_gravity()[1], 1.0, 1e-12);
  impl.gravity = TooN::makeVector(3.0, 0.0, 4.0);
  const TooN::Vector<3> g = impl.relocalization_gravity();
  EXPECT_NEAR(g[0], 0.6, 1e-12);
  EXPECT_NEAR(g[2], 0.8, 1e-12);
}

}  // namespace

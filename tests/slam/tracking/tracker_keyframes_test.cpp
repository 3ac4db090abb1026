// The tracker's mapper side: map adoption, the keyframe decision, new
// keyframes and the three reports, with a real mapper that is never started
// (its keyframe queue and report queues are inspected).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <TooN/so3.h>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "config/debug_settings.h"
#include "slam/mapping/mapper.h"
#include "slam/tracking/tracker.h"
#include "slam/tracking/tracker_impl.h"
#include "tools/scene/impl_access.h"
#include "tools/scene/scene_map.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/sequence.h"
#include "tests/support/mapper_test_access.h"

namespace {

using TooN::makeVector;
typedef boost::shared_ptr<slam::Map> MapPtr;
typedef slam::Tracker::KeyframeReason Reason;

const support::Sequence& walk() { return support::smooth_sequence(); }

double angle_degrees(const TooN::Vector<3>& a, const TooN::Vector<3>& b) {
  return std::acos(std::min(1.0, (a * b) / std::sqrt((a * a) * (b * b)))) * 180 / M_PI;
}

slam::Tracker::TrackResult track(slam::Tracker& tracker, int k, slam::Mapper* mapper) {
  const support::SequenceFrame& f = walk().frame(k);
  return tracker.track(walk().pyramid(k), f.gravity, boost::none, boost::none, boost::none, walk().camera(),
                       support::Sequence::kFrameInterval, false, mapper);
}

// Sets a diagnostic flag for the scope.
class Flag {
 public:
  explicit Flag(slam::DebugSettings::Flag& flag) : flag_(flag) { flag_ = true; }
  ~Flag() { flag_ = false; }

 private:
  slam::DebugSettings::Flag& flag_;
};

// A tracker on a copy of the walk's map at frame 0, a mapper never started.
struct Fixture {
  Fixture() : map(boost::make_shared<slam::Map>(support::smooth_sequence_map())), tracker(map) {
    tracker.set_pose(map->cameras[0].id, walk().frame(0).pose);
  }
  void mapper_from_config() { mapper.reset(new slam::Mapper); }
  support::ScopedBaseConfig config;
  MapPtr map;
  slam::Tracker tracker;
  std::unique_ptr<slam::Mapper> mapper{new slam::Mapper};
};

template <class Report>
std::vector<Report> drain(slam::ReportQueue<Report>& queue) {
  std::vector<Report> reports;
  Report report = Report();
  while (queue.pop(report)) reports.push_back(report);
  return reports;
}

TEST(TrackerKeyframes, TemporalLimit) {
  Fixture f;
  f.config.set("slam.keyframe_temporal_limit", "20");
  slam::Tracker tracker(f.map);
  tracker.set_pose(f.map->cameras[0].id, walk().frame(0).pose);
  for (int k = 1; k <= 21; ++k) {
    track(tracker, k, f.mapper.get());
    if (k <= 20) {
      EXPECT_EQ(tracker.keyframe_reason(), Reason::kTooSoon) << "frame " << k;
    } else {
      EXPECT_NE(tracker.keyframe_reason(), Reason::kTooSoon) << "frame " << k;
    }
  }
}

// The decision's tests in order, with the frame well tracked for long.
TEST(TrackerKeyframes, Decision) {
  Fixture f;
  slam::Tracker::Impl& impl = slam::impl_of(f.tracker);
  slam::Mapper& mapper = *f.mapper;
  const vision::CameraModel camera = walk().camera();
  const auto prepare = [&]() {
    impl.frame_count = 100;
    impl.last_keyframe_frame = 0;
    impl.num_good_frames = 20;
    impl.low_overlap_pending = false;
    impl.pending_keyframe_poses.clear();
  };
  const TooN::SE3<double> moved = walk().frame(30).pose;  // 0.2 m from keyframe 0
  // A mapper value the decision reads, as the configuration gives it.
  const auto configure = [&](const char* key, const char* value) {
    f.config.set(key, value);
    mapper.read_config();
  };
  const auto decide = [&](const TooN::SE3<double>& pose) {
    const bool yes = impl.needs_new_keyframe(*f.map, mapper, pose, camera);
    EXPECT_EQ(yes, impl.keyframe_reason >= Reason::kForced);  // the reasons that say yes
    return impl.keyframe_reason;
  };

  prepare();
  impl.num_good_frames = 9;
  EXPECT_EQ(decide(moved), Reason::kTooFewGoodFrames);
  prepare();
  configure("slam.mapper.max_keyframe_queue_size", "0");  // the getter's default
  EXPECT_EQ(decide(moved), Reason::kQueueFull);
  configure("slam.mapper.max_keyframe_queue_size", "3");
  {
    Flag forced(slam::debug_settings.force_keyframe);
    Flag disabled(slam::debug_settings.keyframes_disabled);
    EXPECT_EQ(decide(moved), Reason::kForced);
  }
  {
    Flag disabled(slam::debug_settings.keyframes_disabled);
    EXPECT_EQ(decide(moved), Reason::kKeyframesDisabled);
  }
  // Continuous mode: a budget of −1 never stops; 3 keyframes stop at 3.
  prepare();
  mapper.request_mode(slam::Mapper::kModeContinuous);
  configure("slam.mapper.stop_after_n_keyframes", "-1");
  EXPECT_EQ(decide(moved), Reason::kFarFromKeyframes);
  configure("slam.mapper.stop_after_n_keyframes", "3");
  EXPECT_EQ(decide(moved), Reason::kKeyframeBudgetReached);
  mapper.request_mode(slam::Mapper::kModeOneKeyframe);
  EXPECT_EQ(decide(moved), Reason::kOneKeyframeMapFull);
  mapper.request_mode(slam::Mapper::kModeNone);

  // The smoother not yet fitted (both spreads 0): any distance at all, with an
  // empty queue.
  prepare();
  ASSERT_EQ(impl.position_smoother.rms_xy, 0.0f);
  EXPECT_EQ(decide(f.map->cameras[0].pose * TooN::SE3<double>::exp(TooN::makeVector(1e-4, 0, 0, 0, 0, 0))),
            Reason::kFarFromKeyframes);
  // At a keyframe's very place nothing asks for one.
  EXPECT_EQ(decide(f.map->cameras[0].pose), Reason::kNotNeeded);
}

// The view-overlap test: turning on the spot at keyframe 0 (distance 0) asks
// for a keyframe once the overlap falls below new_keyframe_overlap_threshold t,
// and the next opportunity with a settled queue and a loose pose follows up.
// The keyframe is turned to look along the world's z axis with its x and y axes
// along the world's, so that a turn by θ about the camera's y (x) axis changes
// only the angle between the optical axes in the world's x-z (y-z) plane. The
// overlap is then tan(m − θ)/tan(m), m = 2·atan((W − cx)/fx) (2·atan((H −
// cy)/fy)), and falls to t at θ = m − atan(t·tan m): 41.8° and 37.4° here.
TEST(TrackerKeyframes, LowOverlapAndFollowUp) {
  Fixture f;
  slam::Tracker::Impl& impl = slam::impl_of(f.tracker);
  const vision::CameraModel camera = walk().camera();
  // A fitted smoother: turning on the spot moves the centre by rounding only.
  impl.position_smoother.rms_xy = impl.position_smoother.rms_z = 0.01f;
  const double t = f.mapper->new_keyframe_overlap_threshold();
  ASSERT_EQ(t, 0.2);
  slam::Camera& keyframe = f.map->cameras[0];
  keyframe.pose = TooN::SE3<double>(TooN::SO3<double>(), -keyframe.centre());
  const double m_x = 2 * std::atan((camera.width - camera.cx) / camera.fx);
  const double m_y = 2 * std::atan((camera.height - camera.cy) / camera.fy);
  struct Case {
    const char* name;
    TooN::Vector<3> axis;  // of the turn, in the camera
    double limit;          // radians
    double degrees;        // the same, as worked out for the walk's camera
  } cases[] = {
      {"turn about y", TooN::makeVector(0.0, 1.0, 0.0), m_x - std::atan(t * std::tan(m_x)), 41.8},
      {"turn about x", TooN::makeVector(1.0, 0.0, 0.0), m_y - std::atan(t * std::tan(m_y)), 37.4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(c.limit * 180 / M_PI, c.degrees, 0.05);
    const auto turned = [&](double angle) {
      return TooN::SE3<double>(TooN::SO3<double>(angle * c.axis), TooN::makeVector(0.0, 0.0, 0.0)) * keyframe.pose;
    };
    impl.frame_count = 100;
    impl.last_keyframe_frame = 0;
    impl.num_good_frames = 20;
    impl.low_overlap_pending = false;
    for (const double angle : {0.0, 0.5 * c.limit, c.limit - 0.002}) {
      EXPECT_FALSE(impl.needs_new_keyframe(*f.map, *f.mapper, turned(angle), camera)) << angle;
      EXPECT_EQ(impl.keyframe_reason, Reason::kNotNeeded) << angle;
    }
    EXPECT_TRUE(impl.needs_new_keyframe(*f.map, *f.mapper, turned(c.limit + 0.002), camera));
    EXPECT_EQ(impl.keyframe_reason, Reason::kLowOverlap);
    EXPECT_TRUE(impl.low_overlap_pending);
    impl.pose_variance = 4e-6;
    EXPECT_FALSE(impl.needs_new_keyframe(*f.map, *f.mapper, turned(0.01), camera));
    impl.pose_variance = 6e-6;
    EXPECT_TRUE(impl.needs_new_keyframe(*f.map, *f.mapper, turned(0.01), camera));
    EXPECT_EQ(impl.keyframe_reason, Reason::kLowOverlapFollowUp);
    EXPECT_FALSE(impl.low_overlap_pending);
  }
}

// Tracking the walk with a mapper: the first keyframe is the frame's accepted
// matches and pose; every accepted match is reported with the frame number
// (the frames before the pose is confirmed run two passes, and the second
// pass's reports follow the first's).
TEST(TrackerKeyframes, NewKeyframeAndObservationReports) {
  Fixture f;
  f.config.set("slam.keyframe_temporal_limit", "0");
  slam::Tracker tracker(f.map);
  tracker.set_pose(f.map->cameras[0].id, walk().frame(0).pose);
  slam::Mapper& mapper = *f.mapper;
  int keyframe_frame = -1;
  for (int k = 1; k <= 20 && keyframe_frame < 0; ++k) {
    const slam::Tracker::TrackResult result = track(tracker, k, &mapper);
    const std::vector<slam::ObservationReport> reports = drain(slam::MapperTestAccess(mapper).observation_queue);
    const std::vector<slam::Measurement>& measured = slam::impl_of(tracker).frame_measurements;
    EXPECT_EQ(slam::impl_of(tracker).passes, k <= slam::Tracker::kConfirmedGoodFrames ? 2 : 1) << "frame " << k;
    // One pending report per point, the newest: the last pass's match.
    std::map<int, slam::ObservationReport> by_point;
    for (const slam::ObservationReport& report : reports) {
      EXPECT_TRUE(by_point.emplace(report.point_id, report).second) << "point " << report.point_id;
      EXPECT_EQ(report.frame, tracker.frame_count());
    }
    ASSERT_GE(reports.size(), measured.size()) << "frame " << k;
    for (const slam::Measurement& m : measured) {
      const auto report = by_point.find(m.point_id);
      ASSERT_NE(report, by_point.end()) << "point " << m.point_id;
      EXPECT_EQ(report->second.level, m.level());
      EXPECT_EQ(report->second.x, m.image_position[0]);
    }
    EXPECT_EQ(mapper.last_frame(), tracker.frame_count());
    if (result.keyframe_added) keyframe_frame = k;
  }
  ASSERT_GE(keyframe_frame, 10);  // after ten good frames
  const std::deque<slam::KeyframeQueueEntry> queued = mapper.keyframe_queue().snapshot();
  ASSERT_EQ(queued.size(), 1u);
  const slam::KeyframeQueueEntry& entry = queued.front();
  const std::vector<slam::Measurement>& measured = slam::impl_of(tracker).frame_measurements;
  ASSERT_EQ(entry.measurements.size(), measured.size());
  for (size_t i = 0; i < measured.size(); ++i) EXPECT_EQ(entry.measurements[i].point_id, measured[i].point_id);
  EXPECT_TRUE(entry.matches.empty());  // no seeding by default
  EXPECT_LT(TooN::norm((entry.keyframe.pose * tracker.pose().inverse()).ln()), 1e-12);
  EXPECT_EQ(entry.keyframe.pyramid, walk().pyramid(keyframe_frame));
  EXPECT_EQ(slam::impl_of(tracker).last_keyframe_frame, tracker.frame_count());
  EXPECT_EQ(slam::impl_of(tracker).pending_keyframe_poses.size(), 1u);
  EXPECT_TRUE(tracker.simple_tracker().tracks().empty());
}

TEST(TrackerKeyframes, ForcedKeyframeGoesFirstAndMappingDisabledRecordsNothing) {
  Fixture f;
  for (int k = 1; k <= 3; ++k) track(f.tracker, k, f.mapper.get());
  slam::Mapper& mapper = *f.mapper;
  mapper.add_keyframe(f.map->cameras[2], {}, {}, false);
  {
    slam::debug_settings.force_keyframe = true;
    EXPECT_TRUE(track(f.tracker, 4, &mapper).keyframe_added);
    EXPECT_FALSE(slam::debug_settings.force_keyframe);
    EXPECT_EQ(f.tracker.keyframe_reason(), Reason::kForced);
    const std::deque<slam::KeyframeQueueEntry> queued = mapper.keyframe_queue().snapshot();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued.front().keyframe.pyramid, walk().pyramid(4));
  }
  {
    Flag disabled(slam::debug_settings.mapping_disabled);
    const int last = slam::impl_of(f.tracker).last_keyframe_frame;
    slam::debug_settings.force_keyframe = true;
    EXPECT_FALSE(track(f.tracker, 5, &mapper).keyframe_added);
    EXPECT_FALSE(slam::debug_settings.force_keyframe);
    EXPECT_EQ(mapper.keyframe_queue().size(), 2u);
    EXPECT_EQ(slam::impl_of(f.tracker).last_keyframe_frame, last);
    EXPECT_EQ(slam::impl_of(f.tracker).pending_keyframe_poses.size(), 1u);
  }
}

// A hand-held phone's accelerometer reads gravity and the hand's acceleration
// together: here a sway of 0.05 g turning about the vertical three times a
// second, which tilts every reading by about 2.9 degrees. A keyframe without
// the device's gravity takes the readings' mean in the map's frame, within
// half a degree of gravity; with the device's gravity it takes that.
TEST(TrackerKeyframes, KeyframeGravityIsTheReadingsMeanInTheMap) {
  for (const bool device_gravity : {false, true}) {
    SCOPED_TRACE(device_gravity ? "device gravity" : "accelerometer alone");
    Fixture f;
    // No keyframe but the forced one.
    f.config.set("slam.keyframe_temporal_limit", "100");
    slam::Tracker tracker(f.map);
    tracker.set_pose(f.map->cameras[0].id, walk().frame(0).pose);
    const TooN::Vector<3> down = f.map->cameras[0].pose.get_rotation().inverse() *
                                 support::gravity_in_camera(f.map->cameras[0].pose);
    const TooN::Vector<3> across = TooN::unit(down ^ makeVector(1.0, 0.0, 0.0));
    const TooN::Vector<3> along = TooN::unit(across ^ down);
    const int keyframe_frame = 25;
    double reading_tilt = 0;
    for (int k = 1; k <= keyframe_frame; ++k) {
      const support::SequenceFrame& frame = walk().frame(k);
      const double phase = 2 * M_PI * k / 10;
      const TooN::Vector<3> sway = 0.05 * (std::cos(phase) * across + std::sin(phase) * along);
      const TooN::Vector<3> reading = frame.gravity + frame.pose.get_rotation() * sway;
      reading_tilt = angle_degrees(reading, frame.gravity);
      boost::optional<TooN::Vector<3> > gravity;
      if (device_gravity) gravity = frame.gravity;
      if (k == keyframe_frame) slam::debug_settings.force_keyframe = true;
      const bool added = tracker
                             .track(walk().pyramid(k), reading, boost::none, boost::none, gravity, walk().camera(),
                                    support::Sequence::kFrameInterval, false, f.mapper.get())
                             .keyframe_added;
      ASSERT_TRUE(tracker.is_tracking()) << "frame " << k;
      ASSERT_EQ(added, k == keyframe_frame) << "frame " << k;
    }
    ASSERT_GT(reading_tilt, 2.5);
    const std::deque<slam::KeyframeQueueEntry> queued = f.mapper->keyframe_queue().snapshot();
    ASSERT_EQ(queued.size(), 1u);
    const TooN::Vector<3>& truth = walk().frame(keyframe_frame).gravity;
    EXPECT_LT(angle_degrees(queued.front().keyframe.gravity_acceleration, truth), device_gravity ? 1e-6 : 0.5);
  }
}

// With seeding, the simple tracker takes the keyframe's best corners away
// from the searched points, and its tracks become the next keyframe's matches.
TEST(TrackerKeyframes, SimpleTrackerSeeding) {
  Fixture f;
  Flag seeding(slam::debug_settings.seed_simple_tracker);
  for (int k = 1; k <= 3; ++k) track(f.tracker, k, f.mapper.get());
  slam::debug_settings.force_keyframe = true;
  ASSERT_TRUE(track(f.tracker, 4, f.mapper.get()).keyframe_added);
  const slam::SimpleTracker& simple = f.tracker.simple_tracker();
  EXPECT_EQ(simple.reference(), walk().pyramid(4));
  EXPECT_GT(simple.tracks().size(), 5u);
  EXPECT_LE(simple.tracks().size(), 20u);
  for (int k = 5; k <= 7; ++k) track(f.tracker, k, f.mapper.get());
  slam::debug_settings.force_keyframe = true;
  const std::vector<slam::SimpleTracker::Track> tracks = f.tracker.simple_tracker().tracks();
  ASSERT_TRUE(track(f.tracker, 8, f.mapper.get()).keyframe_added);
  const slam::KeyframeQueueEntry entry = f.mapper->keyframe_queue().snapshot().front();
  // The tracks that survived frame 8, start corners as seeded.
  EXPECT_GT(entry.matches.size(), 0u);
  EXPECT_LE(entry.matches.size(), tracks.size());
  for (const slam::CornerMatch& match : entry.matches) {
    bool seeded = false;
    for (const slam::SimpleTracker::Track& t : tracks)
      seeded = seeded || (t.first.x == match.first.x && t.first.y == match.first.y && t.first.level == match.first.level);
    EXPECT_TRUE(seeded);
  }
}

// A point whose alternative normal (plane_normals) explains the frame better
// than its own takes it, and the mapper hears of it.
TEST(TrackerKeyframes, NormalReTestAdoptsAndReports) {
  Fixture f;
  std::srand(1);
  slam::Map& map = *f.map;
  map.plane_normals.assign(map.points.size(), boost::none);
  for (size_t i = 0; i < map.points.size(); ++i) {
    slam::Point& point = map.points[i];
    if (!point.normal) continue;
    map.plane_normals[i] = point.normal;
    // Tilted by 35 degrees about a horizontal axis: still facing the camera.
    point.normal = TooN::SO3<double>(TooN::makeVector(0.6, 0.0, 0.0)) * *point.normal;
    point.reproject();
  }
  std::vector<slam::NormalReport> reports;
  for (int k = 1; k <= 15; ++k) {
    track(f.tracker, k, f.mapper.get());
    const std::vector<slam::NormalReport> frame_reports = drain(slam::MapperTestAccess(*f.mapper).normal_queue);
    reports.insert(reports.end(), frame_reports.begin(), frame_reports.end());
  }
  ASSERT_FALSE(reports.empty());
  for (const slam::NormalReport& report : reports) {
    const int index = map.point_index(report.point_id);
    ASSERT_GE(index, 0);
    const TooN::Vector<3> alternative = *map.plane_normals[index];
    EXPECT_EQ(report.x, alternative[0]);
    EXPECT_EQ(report.z, alternative[2]);
    EXPECT_EQ(TooN::norm(*map.points[index].normal - alternative), 0.0);
  }
  // Without a mapper nothing is re-tested.
  Fixture g;
  std::srand(1);
  g.map->plane_normals = map.plane_normals;
  const std::vector<boost::optional<TooN::Vector<3> > > normals_before = [&] {
    std::vector<boost::optional<TooN::Vector<3> > > n;
    for (const slam::Point& p : g.map->points) n.push_back(p.normal);
    return n;
  }();
  for (int k = 1; k <= 5; ++k) track(g.tracker, k, nullptr);
  for (size_t i = 0; i < g.map->points.size(); ++i)
    EXPECT_EQ(static_cast<bool>(g.map->points[i].normal), static_cast<bool>(normals_before[i]));
}

TEST(TrackerKeyframes, OutlierMarkedBadIsReported) {
  Fixture f;
  slam::Tracker::Impl& impl = slam::impl_of(f.tracker);
  impl.pose_variance = 1e-6;
  slam::Point& point = f.map->points[3];
  for (int i = 0; i < 11; ++i) impl.record_statistics(point, i < 5, TooN::makeVector(0.01, 0.0), f.mapper.get());
  EXPECT_TRUE(point.bad);
  const std::vector<slam::OutlierReport> reports = drain(slam::MapperTestAccess(*f.mapper).outlier_queue);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].point_id, point.id);
}

// A published map is adopted every frame; only a higher version empties the
// pending keyframe poses (and may search the closest keyframe again).
TEST(TrackerKeyframes, MapAdoption) {
  Fixture f;
  slam::Mapper& mapper = *f.mapper;
  mapper.set_map(boost::make_shared<slam::Map>(*f.map), false, false);
  mapper.publish_map();
  const MapPtr published = mapper.get_map();
  slam::Tracker tracker(published);
  tracker.set_pose(published->cameras[0].id, walk().frame(0).pose);
  slam::impl_of(tracker).pending_keyframe_poses.push_back(walk().frame(0).pose);
  testing::internal::CaptureStdout();
  track(tracker, 1, &mapper);
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("New closest"), std::string::npos);
  EXPECT_EQ(tracker.map(), published);
  EXPECT_EQ(slam::impl_of(tracker).pending_keyframe_poses.size(), 1u);

  ++slam::MapperTestAccess(mapper).working_map->version;
  mapper.publish_map();
  ASSERT_GT(mapper.get_map()->version, published->version);
  track(tracker, 2, &mapper);
  EXPECT_EQ(tracker.map(), mapper.get_map());
  EXPECT_TRUE(slam::impl_of(tracker).pending_keyframe_poses.empty());
  EXPECT_TRUE(tracker.is_tracking());
}

}  // namespace

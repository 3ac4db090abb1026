// Keyframe processing: adding a queued keyframe, scheduling its adjustment, and
// keeping or removing it.
#include <memory>
#include <set>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "slam/mapping/mapper.h"
#include "tests/support/bundle_problem.h"
#include "tests/support/map_invariants.h"
#include "tests/support/scoped_config.h"
#include "tests/support/synthetic_map.h"

namespace {

typedef boost::shared_ptr<slam::Map> MapPtr;

// Takes the newest keyframe out of the working map and queues it as the tracker
// would: a fresh record (not fixed) with its measurements.
int requeue_newest_keyframe(slam::Mapper& mapper) {
  slam::Map& map = *mapper.working_map;
  slam::Camera& newest = map.cameras.back();
  const slam::Camera fresh(newest.pose, newest.camera_model, newest.pyramid, false, newest.gravity_acceleration,
                           newest.time_stamp);
  const std::vector<slam::Measurement> measurements = newest.measurements;
  map.remove_camera(newest, nullptr);
  EXPECT_TRUE(mapper.add_keyframe(fresh, measurements, {}, false));
  return static_cast<int>(measurements.size());
}

struct ArcCase {
  int keyframes;  // in the map once the queued one is added
  bool force_local;
};

struct ArcMapper {
  explicit ArcMapper(const ArcCase& c) {
    config.reset_to_base();  // local_bundleadjustment_threshold 10
    config.set("slam.merge_points", "0");
    config.set("slam.mapper.force_local_ba_after_new_keyframe", c.force_local ? "1" : "0");
    support::BundleProblemOptions options;
    options.num_cameras = c.keyframes;
    options.num_points = 400;
    const support::BundleProblem problem(options);
    mapper.reset(new slam::Mapper);
    mapper->set_map(problem.make_map(true), false, false);
    mapper->last_frame = 23;
    requeue_newest_keyframe(*mapper);
  }
  support::ScopedConfig config;
  std::unique_ptr<slam::Mapper> mapper;
};

TEST(MapperKeyframe, SmallMapsGetTheGlobalAdjustmentLargerOnesTheLocal) {
  for (int keyframes : {10, 11}) {
    SCOPED_TRACE(keyframes);
    ArcMapper arc({keyframes, true});
    slam::Mapper& mapper = *arc.mapper;
    const slam::Map& map = *mapper.working_map;
    const int version = map.version;
    mapper.process_keyframe();
    const bool global = keyframes == 10;
    ASSERT_EQ(map.cameras.size(), static_cast<size_t>(keyframes));
    const int id = map.cameras.back().id;
    EXPECT_EQ(id, keyframes);  // ids are never reused
    EXPECT_EQ(mapper.status.load(), global ? 10 : 8);
    // A global run stamps every keyframe; a local one around the newest none.
    for (const slam::Camera& camera : map.cameras) EXPECT_EQ(camera.extra_2, global ? 23 : -1) << camera.id;
    EXPECT_EQ(mapper.relocalizer_backlog, std::vector<int>({id}));
    EXPECT_EQ(mapper.unadjusted_keyframes.count(id), 0u);  // adjusted
    EXPECT_GT(map.version, version + 1);                  // added, then adjusted
    EXPECT_FALSE(map.keyframe_added);
    EXPECT_FALSE(mapper.local_ba_pending || mapper.big_local_ba_pending || mapper.global_ba_pending);
    EXPECT_EQ(support::map_invariant_violations(map), "");
  }
}

TEST(MapperKeyframe, WithoutImmediateAdjustmentItIsMarkedPending) {
  for (int keyframes : {10, 11}) {
    SCOPED_TRACE(keyframes);
    ArcMapper arc({keyframes, false});
    slam::Mapper& mapper = *arc.mapper;
    const slam::Map& map = *mapper.working_map;
    mapper.process_keyframe();
    const int id = map.cameras.back().id;
    EXPECT_EQ(mapper.local_ba_pending, keyframes == 11);
    EXPECT_EQ(mapper.global_ba_pending, keyframes == 10);
    EXPECT_FALSE(mapper.big_local_ba_pending);  // not asked for in the base text
    EXPECT_EQ(mapper.relocalizer_backlog, std::vector<int>({id}));
    EXPECT_EQ(mapper.unadjusted_keyframes, std::set<int>({id}));
    EXPECT_TRUE(map.keyframe_added);
    EXPECT_EQ(mapper.status.load(), slam::Mapper::kStatusNewPoints);
  }
}

TEST(MapperKeyframe, FailedImmediateAdjustmentRemovesTheKeyframeUnlessRefused) {
  for (bool fixed : {false, true}) {
    SCOPED_TRACE(fixed);
    support::ScopedConfig config;
    config.reset_to_base();
    slam::Mapper mapper;
    // Keyframes without points: no adjustment can run (result 1).
    mapper.set_map(support::make_covisibility_map(4, {}), false, false);
    slam::Camera keyframe = support::make_keyframe(TooN::SE3<double>());
    keyframe.fixed = fixed;  // fixed keyframes are never removed
    mapper.add_keyframe(keyframe, {}, {}, false);
    mapper.process_keyframe();
    const slam::Map& map = *mapper.working_map;
    EXPECT_EQ(map.camera_index(4) >= 0, fixed);
    EXPECT_EQ(mapper.unadjusted_keyframes.count(4), fixed ? 1u : 0u);
    EXPECT_EQ(mapper.relocalizer_backlog, fixed ? std::vector<int>({4}) : std::vector<int>());
  }
}

TEST(MapperKeyframe, NothingQueuedNothingDone) {
  support::ScopedConfig config;
  config.reset_to_base();
  slam::Mapper mapper;
  mapper.set_map(support::make_ring_map(3, 30, 30, 1), false, false);
  const int version = mapper.working_map->version;
  mapper.process_keyframe();
  EXPECT_EQ(mapper.status.load(), slam::Mapper::kStatusIdle);
  EXPECT_EQ(mapper.working_map->version, version);
  EXPECT_EQ(mapper.working_map->cameras.size(), 3u);
}

TEST(MapperKeyframe, MeasurementsAreAddedAndNormalsEstimated) {
  support::ScopedConfig config;
  config.reset_to_base();
  config.set("slam.mapper.force_local_ba_after_new_keyframe", "0");
  // A 12 x 12 grid on the plane z = 0 seen by four keyframes 3 m away; the
  // fourth is queued again with one more measurement, of a point that is gone.
  slam::Mapper mapper;
  mapper.working_map = boost::make_shared<slam::Map>();
  slam::Map& map = *mapper.working_map;
  for (double x : {-0.4, 0.0, 0.4, 0.2}) {
    const TooN::Vector<3> eye = TooN::makeVector(x, 0.1, -3.0);
    support::add_keyframe(map, support::look_at(eye, TooN::Zeros, TooN::makeVector(0.0, -1.0, 0.0)));
  }
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j) {
      const int id = map.add_point(slam::Point(TooN::makeVector(0.02 * i - 0.11, 0.02 * j - 0.11, 0.0)), -1);
      for (int camera = 0; camera < 4; ++camera) support::measure(map, camera, id);
    }
  slam::Camera& newest = map.cameras.back();
  const slam::Camera fresh(newest.pose, newest.camera_model, newest.pyramid, false, newest.gravity_acceleration, 0);
  std::vector<slam::Measurement> measurements = newest.measurements;
  measurements.push_back(slam::Measurement(5, 5, 0, 9999));
  map.remove_camera(newest, nullptr);
  mapper.add_keyframe(fresh, measurements, {}, false);
  mapper.process_keyframe();
  ASSERT_EQ(map.cameras.size(), 4u);
  EXPECT_EQ(map.cameras.back().measurements.size(), 144u);
  EXPECT_EQ(support::map_invariant_violations(map), "");
  int with_normal = 0;
  for (const slam::Point& point : map.points) {
    if (!point.normal) continue;
    ++with_normal;
    EXPECT_GT(*point.normal * TooN::makeVector(0.0, 0.0, -1.0), 0.99);
  }
  EXPECT_GT(with_normal, 100);
}

}  // namespace

// The mapper's loop without its thread: the order of work, the reports and
// publishing.
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "config/debug_settings.h"
#include "slam/mapping/mapper.h"
#include "tools/scene/map_invariants.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/synthetic_map.h"
#include "tests/support/mapper_test_access.h"

namespace {

// Drives slam::Mapper step by step on the test's own thread, with MapperTestAccess reaching the
// flags, queues and working map that the loop would use. The first tests fix which work next_work
// picks and the order in which keyframes leave their queue. The next queues point reports and then
// applies them to the working map, where their effects are read back. The last publishes, then
// runs whole turns with run_once and checks by checksum that maps already handed out do not
// change. Each test resets the configuration before it builds a mapper.
typedef boost::shared_ptr<slam::Map> MapPtr;
typedef slam::Mapper::Work Work;

TEST(MapperLoop, OrderOfWork) {
  struct Case {
    const char* name;
    int keyframes;
    int big_local_threshold, global_threshold;
    bool big_local, global, local, queued, backlog, requested;
    Work expected;
  };
  // The rows step down the priorities. With 41 keyframes against a threshold of 40, a pending big
  // local adjustment beats a queued keyframe; with exactly 40 it does not, so the comparison is
  // strict. A threshold of -1 switches the rule off, although 41 is greater than -1. A requested
  // global adjustment needs no pending flag.
  const Case cases[] = {
      {"big local above its threshold first", 41, 40, 40, true, false, true, true, true, false,
       Work::kBigLocalAdjustment},
      {"big local at its threshold after the keyframe", 40, 40, 40, true, false, false, true, false, false,
       Work::kProcessKeyframe},
      {"requested global before keyframes", 5, 40, 40, true, false, true, true, false, true, Work::kGlobalAdjustment},
      {"global above its threshold before keyframes", 41, 50, 40, false, true, true, true, false, false,
       Work::kGlobalAdjustment},
      {"threshold -1 never fires", 41, -1, -1, true, true, false, true, false, false, Work::kProcessKeyframe},
      {"local before big local", 5, 40, 40, true, true, true, false, true, false, Work::kLocalAdjustment},
      {"big local before the backlog", 5, 40, 40, true, true, false, false, true, false, Work::kBigLocalAdjustment},
      {"the backlog before global", 5, 40, 40, false, true, false, false, true, false, Work::kRelocalizerBacklog},
      {"global last", 5, 40, 40, false, true, false, false, false, false, Work::kGlobalAdjustment},
      {"nothing to do", 5, 40, 40, false, false, false, false, false, false, Work::kWait},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedConfig config;
    config.reset_to_base();
    slam::Mapper mapper;
    slam::MapperTestAccess access(mapper);
    mapper.set_map(support::make_covisibility_map(c.keyframes, {}), false, false);
    // Thresholds and pending flags are written after set_map, so next_work sees exactly the row's
    // values.
    access.settings.force_big_local_bundleadjust_threshold = c.big_local_threshold;
    access.settings.force_global_bundleadjust_threshold = c.global_threshold;
    access.big_local_ba_pending = c.big_local;
    access.global_ba_pending = c.global;
    access.local_ba_pending = c.local;
    if (c.queued) mapper.add_keyframe(support::make_keyframe(TooN::SE3<double>()), {}, {}, false);
    if (c.backlog) access.relocalizer_backlog.push_back(0);
    slam::debug_settings.global_bundle_adjustment_requested = c.requested;
    EXPECT_EQ(mapper.next_work(), c.expected);
    // The request is a global that outlives this row's mapper, so it is cleared before the next
    // row.
    slam::debug_settings.global_bundle_adjustment_requested = false;
  }
}

TEST(MapperLoop, ForcedKeyframesGoFirst) {
  support::ScopedConfig config;
  config.reset_to_base();
  slam::Mapper mapper;
  for (int k = 0; k < 3; ++k) {
    slam::Camera keyframe = support::make_keyframe(TooN::SE3<double>());
    keyframe.time_stamp = k;
    EXPECT_TRUE(mapper.add_keyframe(keyframe, {}, {}, k == 2));
  }
  slam::MapperTestAccess access(mapper);
  EXPECT_TRUE(access.keyframe_added.load());
  // Only the keyframe stamped 2 was added with the last argument true. It overtakes the two
  // already waiting, which keep their order of arrival.
  for (double stamp : {2.0, 0.0, 1.0}) EXPECT_EQ(access.keyframe_queue.pop_front().keyframe.time_stamp, stamp);
}

// ---- Reports ----

TEST(MapperLoop, ReportsApplyToLivePoints) {
  support::ScopedConfig config;
  config.reset_to_base();
  slam::Mapper mapper;
  slam::MapperTestAccess access(mapper);
  mapper.set_map(support::make_ring_map(3, 40, 40, 2), false, false);
  // Nothing is published in this test, so this reference stays the map that the apply calls
  // change.
  slam::Map& map = *access.working_map;
  map.points[1].keep = true;
  const int kept = map.points[1].id;
  const int outlier = map.points[2].id;
  // Outliers: a kept point is left alone; unknown ids are dropped.
  mapper.queue_point_id(kept);
  mapper.queue_point_id(outlier);
  mapper.queue_point_id(70000);
  mapper.queue_point_id(-3);
  // Normals: the later wins and the measurements follow it.
  const int normal = map.points[0].id;
  mapper.queue_point_vector(normal, 1, 0, 0);
  mapper.queue_point_vector(normal, 0, 0, -1);
  // Observations: only the latest of each point stays pending.
  for (int k = 0; k < 10000; ++k) mapper.queue_observation(map.points[k % 30].id, k * 0.5f, 2, k % 5, k);
  // The unknown id may not become a 31st entry, but its frame number still counts as the last
  // frame.
  mapper.queue_observation(70000, 1, 1, 0, 10001);
  EXPECT_LE(access.observation_queue.size(), 30u);
  EXPECT_EQ(mapper.last_frame(), 10001);

  mapper.apply_pending_outliers();
  mapper.apply_pending_point_vectors();
  mapper.apply_pending_observations();
  EXPECT_FALSE(map.points[map.point_index(kept)].bad);
  EXPECT_TRUE(map.points[map.point_index(outlier)].bad);
  const slam::Point& with_normal = map.points[map.point_index(normal)];
  EXPECT_EQ(*with_normal.normal, TooN::makeVector(0.0, 0.0, -1.0));
  const slam::Camera& camera = map.camera_of(with_normal.observations[0]);
  // A copy is projected anew with the reported normal. The map's own measurement must already hold
  // the same right_neighbour, which shows that applying the normal also refreshed it.
  slam::Measurement expected = map.measurement(with_normal.observations[0]);
  slam::project_measurement(expected, camera.pose.inverse(), camera.pose, with_normal, camera.camera_model);
  EXPECT_EQ(map.measurement(with_normal.observations[0]).right_neighbour, expected.right_neighbour);
  // The outlier is marked bad but keeps its place, so index p is still the point that was
  // reported.
  for (int p = 0; p < 30; ++p) {
    const slam::Point& point = map.points[p];
    // For p = 7 this is 7 + 30 * 333 = 9997; for p = 29 it is 29 + 30 * 332 = 9989.
    const int k = p + 30 * ((9999 - p) / 30);  // the last k < 10000 with k % 30 == p
    EXPECT_EQ(point.reported_frame, k) << p;
    EXPECT_EQ(point.reported_u, k * 0.5f);
    EXPECT_EQ(point.reported_v, 2.0f);
    EXPECT_EQ(point.reported_value, k % 5);
  }
  EXPECT_EQ(access.outlier_queue.size() + access.normal_queue.size() + access.observation_queue.size(), 0u);
}

// ---- Publishing ----

// A checksum over the keyframe poses and point positions of a map.
std::uint64_t checksum(const slam::Map& map) {
  std::uint64_t sum = 1469598103934665603ULL;
  const auto add = [&sum](const double* values, int count) {
    for (int k = 0; k < count; ++k) {
      std::uint64_t bits;
      // Hashing the bit patterns makes the comparison exact: a difference in the last bit counts,
      // and so does the order of the values.
      std::memcpy(&bits, &values[k], sizeof bits);
      sum = (sum ^ bits) * 1099511628211ULL;
    }
  };
  for (const slam::Camera& camera : map.cameras) {
    const TooN::Matrix<3> r = camera.pose.get_rotation().get_matrix();
    add(&r(0, 0), 9);
    add(&camera.pose.get_translation()[0], 3);
  }
  for (const slam::Point& point : map.points) add(&point.position[0], 3);
  return sum;
}

size_t live_maps(slam::Mapper& mapper) {
  size_t live = 0;
  // The registry does not keep maps alive, so entries whose map has been freed are skipped.
  for (const slam::Mapper::RegisteredMap& entry : slam::MapperTestAccess(mapper).map_registry)
    live += !entry.map.expired();
  return live;
}

TEST(MapperLoop, PublishingHandsOutTheMapAndContinuesOnACopy) {
  support::ScopedConfig config;
  config.reset_to_base();
  slam::Mapper mapper;
  slam::MapperTestAccess access(mapper);
  const MapPtr installed = support::make_ring_map(8, 200, 80, 3);
  mapper.set_map(installed, false, false);
  mapper.publish_map();
  const MapPtr published = mapper.get_map();
  EXPECT_EQ(published, installed);
  // The published map is the installed object itself, and the mapper works on in a copy with equal
  // poses and positions.
  EXPECT_NE(access.working_map, published);
  EXPECT_EQ(checksum(*access.working_map), checksum(*published));
  // The caches its readers use are filled for its version.
  EXPECT_EQ(published->up_direction_version, published->version);
  for (const slam::Camera& camera : published->cameras) {
    EXPECT_EQ(camera.mean_depth_version, published->version);
    EXPECT_TRUE(camera.neighbour_list_valid);
  }
  const std::uint64_t sum = checksum(*published);

  // Turns that change the working map leave the published maps as they were;
  // each publication makes one copy.
  std::vector<MapPtr> held = {published};
  std::vector<std::uint64_t> sums = {sum};
  // Set by hand, since set_map was told not to start the loop.
  access.running = true;
  for (int turn = 0; turn < 3; ++turn) {
    const size_t before = live_maps(mapper);
    slam::Camera keyframe = support::make_keyframe(access.working_map->cameras[turn].pose);
    std::vector<slam::Measurement> measurements;
    // The new keyframe repeats the measurements of an existing one at the same pose, so it refers
    // to points the map already has.
    for (const slam::Measurement& m : access.working_map->cameras[turn].measurements)
      measurements.push_back(slam::Measurement(m.image_position[0], m.image_position[1], 0, m.point_id));
    mapper.add_keyframe(keyframe, measurements, {}, false);
    mapper.queue_point_id(access.working_map->points[turn].id);
    mapper.run_once();
    EXPECT_EQ(live_maps(mapper), before + 1);
    EXPECT_EQ(access.map_registry.back().map.lock(), access.working_map);
    held.push_back(mapper.get_map());
    sums.push_back(checksum(*held.back()));
    // Successive publications must differ; otherwise the final comparison would hold even if the
    // turns had changed nothing.
    EXPECT_NE(sums.back(), sums[sums.size() - 2]);
  }
  access.running = false;
  // Hashed again only after all turns, so a late write into an earlier map shows up too.
  for (size_t k = 0; k < held.size(); ++k) EXPECT_EQ(checksum(*held[k]), sums[k]) << k;
  EXPECT_EQ(support::map_invariant_violations(*mapper.get_map()), "");
}

}  // namespace

/*
 * Exercises slam::Mapper on the calling thread: its settings and modes, the adoption of a map, the
 * nearest-keyframe searches, and the choice of keyframes and points for bundle adjustment. The
 * tests give a mapper a small synthetic map, call one step directly and compare the result with
 * values worked out by hand. Where start is called, it is expected to refuse, so the loop does not
 * run beside the checks. MapperTestAccess reaches the mapper's internal state and refers to the
 * live members, so it sees later changes. Configuration has to be in place before the mapper is
 * constructed, and the map before a mode is applied.
 */
#include "slam/mapping/mapper.h"

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/debug_settings.h"
#include "slam/map/patch_search.h"
#include "tools/scene/bundle_problem.h"
#include "tools/scene/map_invariants.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/synthetic_map.h"
#include "tools/scene/synthetic_world.h"
#include "tests/support/mapper_test_access.h"

namespace {

typedef boost::shared_ptr<slam::Map> MapPtr;

// The mapper is const and its methods are not called, so the constructor alone must carry the four
// keys over. The settings are read without an object, so they are shared state and not part of
// this mapper.
TEST(Mapper, ConstructionSetsThePatchSearchSettings) {
  support::ScopedConfig config;
  config.set("slam.mapper.find_point_const_term_threshold", "1000");
  config.set("slam.mapper.find_point_relative_threshold", "0.8");
  config.set("slam.mapper.find_point_ssd_threshold", "15000");
  config.set("slam.mapper.remove_protected_points_with_low_contrast", "1");
  const slam::Mapper mapper;
  const slam::PatchSearch::Settings settings = slam::PatchSearch::settings();
  EXPECT_EQ(settings.const_term_threshold, 1000);
  // An exact comparison works here because the text 0.8 and the literal 0.8 convert to the same
  // double.
  EXPECT_EQ(settings.relative_threshold, 0.8);
  EXPECT_EQ(settings.ssd_threshold, 15000);
  EXPECT_TRUE(settings.remove_protected_low_contrast);
}

// ---- Configuration and modes ----

TEST(Mapper, ConfigurationAndModes) {
  typedef std::vector<std::pair<std::string, std::string> > Keys;
  // One row is a starting store, the keys laid over it, the modes applied in order and the check
  // run on the mapper that results.
  struct Case {
    const char* name;
    bool base;  // the base text, else an empty store
    Keys keys;
    std::vector<int> modes;  // requested and applied in turn
    std::function<void(slam::Mapper&)> check;
  };
  // Sizes are configured in KB and held in bytes: 40000 * 1024 = 40960000. The row with 3000000
  // gives 3072000000, above the int maximum of 2147483647, so the product has to be computed and
  // stored in a wider type.
  const Case cases[] = {
      {"base: 40000 KB", true, {}, {}, [](slam::Mapper& m) { EXPECT_EQ(m.settings().max_size, 40960000); }},
      {"negative size: no limit", true, {{"slam.mapper.max_size", "-5"}}, {},
       [](slam::Mapper& m) { EXPECT_EQ(m.settings().max_size, -1); }},
      {"size beyond int once in bytes", true, {{"slam.mapper.max_size", "3000000"}}, {},
       [](slam::Mapper& m) { EXPECT_EQ(m.settings().max_size, 3072000000LL); }},
      {"variance truncated, any nonzero forces", true,
       {{"slam.max_inlier_variance_px", "2.9"}, {"slam.mapper.force_local_ba_after_new_keyframe", "7"}}, {},
       [](slam::Mapper& m) {
         // 2.9 becomes 2 by dropping the fraction, where rounding would give 3, and the 7 shows
         // that the flag is not compared with 1.
         EXPECT_EQ(m.settings().max_inlier_variance_px, 2);
         EXPECT_TRUE(m.settings().force_local_ba_after_new_keyframe);
       }},
      {"absurd variance: outside the key's range, the default applies", true,
       {{"slam.max_inlier_variance_px", "1e300"}}, {},
       [](slam::Mapper& m) { EXPECT_EQ(m.settings().max_inlier_variance_px, 2); }},
      {"empty store: getter defaults", false, {}, {},
       [](slam::Mapper& m) {
         // With no keys at all, these values come from the defaults passed when reading. A
         // max_size of -1 stands for no limit, the same value a negative size is turned into.
         EXPECT_EQ(m.max_keyframe_queue_size(), 0);
         EXPECT_EQ(m.settings().keyframe_culling_threshold, 0);
         EXPECT_EQ(m.settings().max_size, -1);
         EXPECT_TRUE(m.settings().should_run_big_local_bundleadjustment);
         EXPECT_EQ(m.stop_after_n_keyframes(), -1);
         EXPECT_EQ(m.settings().num_keyframes_big_local_bundleadjust, 20);
         EXPECT_EQ(m.settings().max_inlier_variance_px, 2);
         EXPECT_FLOAT_EQ(m.settings().new_keyframe_potential_gain_threshold, 4.0f);
       }},
      {"tracker mode raises the limit", true, {{"slam.mapper.max_size", "-1"}}, {1},
       [](slam::Mapper& m) {
         // The configured -1 means no limit, yet tracker mode still ends with a finite one: 50000
         // * 1024 = 51200000 bytes.
         EXPECT_EQ(m.settings().max_size, 51200000);
         EXPECT_EQ(m.settings().num_keyframes_local_bundleadjust, 2);
         EXPECT_TRUE(m.settings().force_local_ba_after_new_keyframe);
         EXPECT_FALSE(m.settings().should_run_big_local_bundleadjustment);
         EXPECT_FALSE(m.settings().should_run_global_bundleadjustment);
         const slam::MapperTestAccess access(m);
         // The ring map brings 3 keyframes, with ids 0 to 2, so culling starts at 3 and leaves the
         // keyframes that were there when the mode began.
         EXPECT_EQ(access.culling_start, 3);
         EXPECT_EQ(access.culling_cursor, 3);
         EXPECT_EQ(access.tracker_mode_point_bound.load(), 30);
         // The bound is the 30 points of the map and the comparison is strict: 30 is no longer
         // below it, 29 is.
         EXPECT_FALSE(m.below_tracker_mode_bound(30));
         EXPECT_TRUE(m.below_tracker_mode_bound(29));
       }},
      {"tracker mode keeps a larger limit", true, {}, {1},
       [](slam::Mapper& m) { EXPECT_EQ(m.settings().max_size, 51200000); }},
      {"tracker mode without its size key", false, {}, {1},
       [](slam::Mapper& m) { EXPECT_EQ(m.settings().max_size, 0); }},
      {"continuous mode", true, {{"slam.mapper.force_local_ba_after_new_keyframe", "0"}}, {2},
       [](slam::Mapper& m) {
         // The row sets this key to 0, so a true value here can only come from the mode overriding
         // the configuration.
         EXPECT_TRUE(m.settings().force_local_ba_after_new_keyframe);
         EXPECT_EQ(m.settings().keyframe_culling_threshold, 5);
         EXPECT_EQ(m.settings().force_global_bundleadjust_threshold, 5);
         // The point bound belongs to tracker mode. In this mode even a million points count as
         // below it.
         EXPECT_TRUE(m.below_tracker_mode_bound(1000000));
       }},
      {"one-keyframe mode after tracker mode restores", true, {}, {1, 3},
       [](slam::Mapper& m) {
         // Mode 3 must undo what mode 1 changed: the size goes from 51200000 back to the
         // configured 40960000, the local window from 2 keyframes back to 4, and the point bound
         // is lifted.
         EXPECT_EQ(m.current_mode(), 3);
         EXPECT_EQ(m.settings().max_size, 40960000);
         EXPECT_EQ(m.settings().num_keyframes_local_bundleadjust, 4);
         EXPECT_TRUE(m.below_tracker_mode_bound(1000000));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::ScopedConfig config;
    // Either branch puts the store into a known state, so a row does not depend on the keys of the
    // row before it. The row's own keys go on top, and all of this precedes the mapper, whose
    // constructor reads the store.
    if (c.base) {
      config.reset_to_base();
    } else {
      config.clear();
    }
    for (const auto& key : c.keys) config.set(key.first, key.second);
    slam::Mapper mapper;
    // The map goes in before the modes because tracker mode takes its culling start and its point
    // bound from the map's contents.
    mapper.set_map(support::make_ring_map(3, 30, 30, 4), false, false);
    // Each mode is applied before the next is requested, so the row with modes 1 and 3 really
    // passes through tracker mode and does not jump straight to 3.
    for (int mode : c.modes) {
      mapper.request_mode(mode);
      mapper.update_mode();
    }
    c.check(mapper);
  }
}

TEST(Mapper, ModeChangesRereadTheConfigurationOnlyOnChange) {
  support::ScopedConfig config;
  config.reset_to_base();
  slam::Mapper mapper;
  slam::MapperTestAccess access(mapper);
  mapper.set_map(support::make_ring_map(3, 30, 30, 4), false, false);
  mapper.request_mode(1);
  mapper.update_mode();
  // The extra point and the changed key are there to be ignored: a recount would raise the bound
  // from 30 to 31, and a reread would turn the threshold into 77.
  access.working_map->add_point(slam::Point(TooN::Zeros), -1);
  config.set("slam.mapper.keyframe_culling_threshold", "77");
  // The same mode again: nothing is read or recounted.
  mapper.update_mode();
  EXPECT_EQ(mapper.settings().keyframe_culling_threshold, 40);
  EXPECT_EQ(access.tracker_mode_point_bound.load(), 30);
  // Only a request for a different mode makes update_mode read the store again, and then the 77
  // set earlier appears.
  mapper.request_mode(3);
  mapper.update_mode();
  EXPECT_EQ(mapper.settings().keyframe_culling_threshold, 77);
}

TEST(Mapper, NewMapperRecordsItsDefaultsAndStartsNoThread) {
  support::ScopedConfig config;
  // The store is emptied first, so the values found in it below must have been written by the
  // constructor.
  config.clear();
  {
    slam::Mapper mapper;
    slam::MapperTestAccess access(mapper);
    // Reading a missing key records its default in the global store as text, so the number 20 is
    // found again as the string "20".
    EXPECT_EQ(slam::global_config.get_values("slam.mapper.num_keyframes_big_local_bundleadjust"),
              slam::Config::ValueList({"20"}));
    EXPECT_EQ(slam::global_config.get_values("slam.mapper.stop_after_n_keyframes"),
              slam::Config::ValueList({"-1"}));
    EXPECT_EQ(slam::global_config.get_values("slam.knn_max_leaf"), slam::Config::ValueList({"10"}));
    EXPECT_FALSE(access.thread.joinable());
    EXPECT_EQ(mapper.status(), slam::Mapper::kStatusIdle);
    // -1 marks that there is no previous keyframe yet, since 0 is a valid id.
    EXPECT_EQ(access.previous_keyframe_id, -1);
    EXPECT_FALSE(mapper.get_map());
    mapper.start();  // no working map
    EXPECT_FALSE(access.thread.joinable());
    EXPECT_FALSE(mapper.running());
  }  // the destructor has nothing to wait for
}

TEST(Mapper, StartDoesNothingWithMappingDisabled) {
  support::ScopedConfig config;
  config.reset_to_base();
  slam::Mapper mapper;
  slam::MapperTestAccess access(mapper);
  mapper.set_map(support::make_ring_map(3, 20, 10, 1), false, false);
  // The flag is global, so it is raised only after the map is set and covers just the two calls
  // under test. With it up, start creates no thread and add_keyframe returns false.
  slam::debug_settings.mapping_disabled = true;
  mapper.start();
  EXPECT_FALSE(mapper.add_keyframe(support::make_keyframe(TooN::SE3<double>()), {}, {}, false));
  // The flag is lowered before the remaining checks. The check above is an EXPECT, which does not
  // return on failure, so a failing test still reaches this line and later tests do not inherit
  // the flag.
  slam::debug_settings.mapping_disabled = false;
  EXPECT_FALSE(access.thread.joinable());
  // A refused keyframe must leave no trace: it is not queued, and the signal that one was added
  // stays down.
  EXPECT_EQ(mapper.keyframe_queue().size(), 0);
  EXPECT_FALSE(access.keyframe_added.load());
}

TEST(Mapper, SetMapAdoptsTheMapItselfAndRegistersItsKeyframes) {
  support::ScopedConfig config;
  config.reset_to_base();
  slam::Mapper mapper;
  slam::MapperTestAccess access(mapper);
  EXPECT_FALSE(access.working_map);
  const MapPtr map = support::make_ring_map(3, 20, 10, 1);
  // The pyramids come first because each thumbnail below is built from level 4 of its camera's
  // pyramid.
  support::attach_textured_pyramids(*map, 3);
  for (slam::Camera& camera : map->cameras)
    camera.thumbnail = boost::make_shared<slam::RelocalizerTemplate>(camera.pyramid->levels[4].image, 2.8);
  // The flag is raised by hand, with no initialisation running, so that set_map can be seen to
  // clear it.
  access.stereo_initializing = true;
  mapper.set_map(map, false, false);
  // This compares pointers: the mapper works on the caller's own map and not on a copy, so later
  // changes by the caller reach the mapper too.
  EXPECT_EQ(access.working_map, map);
  EXPECT_FALSE(mapper.stereo_initializing());
  EXPECT_EQ(access.map_registry.size(), 1u);
  EXPECT_EQ(access.pyramid_registry.size(), 3u);
  EXPECT_EQ(access.histogram_registry.size(), 3u);
  EXPECT_FALSE(mapper.get_map());  // not published without `start`
  // A null map is ignored. The mapper keeps the working map it has and does not drop it.
  mapper.set_map(MapPtr(), false, false);
  EXPECT_EQ(access.working_map, map);
  mapper.set_map(map, false, false);  // registered once
  EXPECT_EQ(access.map_registry.size(), 1u);
  EXPECT_EQ(access.pyramid_registry.size(), 3u);
}

// ---- Nearest keyframes ----

// A keyframe at `centre` looking along `axis`, a unit vector not along y. The
// rotation's third row is `axis` itself, so that dot products with it come out
// exactly.
slam::Camera keyframe_at(const TooN::Vector<3>& centre, const TooN::Vector<3>& axis) {
  // The rows are the camera's axes in world coordinates. For an axis along z, row 0 is y ^ z = x
  // and row 1 is z ^ x = y, which gives the identity.
  TooN::Matrix<3> rows;
  rows[2] = axis;
  // The cross product with y is zero when the axis is parallel to y, and normalising it would then
  // divide by zero. This is why the axis must not lie along y.
  rows[0] = TooN::unit(TooN::makeVector(0.0, 1.0, 0.0) ^ axis);
  rows[1] = rows[2] ^ rows[0];
  const TooN::SO3<double> rotation(rows);
  // The pose maps world to camera as R * p + t, so t = -(R * centre) sends the camera centre to
  // the origin.
  return support::make_keyframe(TooN::SE3<double>(rotation, -(rotation * centre)));
}

TEST(Mapper, FindNearestKeyframe) {
  const TooN::Vector<3> z = TooN::makeVector(0.0, 0.0, 1.0);
  // Unit axes at dot products 0.5, 0.9 and 0.7 with z, tilted about y.
  const auto tilted = [](double dot) { return TooN::makeVector(std::sqrt(1 - dot * dot), 0.0, dot); };
  // TooN's SO3 constructor orthonormalises the matrix it is given, which could disturb the last
  // bits. The case at exactly 0.7 relies on a strict comparison, so this makes sure the value
  // comes through unchanged.
  ASSERT_EQ(keyframe_at(TooN::Zeros, tilted(0.7)).pose.get_rotation().get_matrix()(2, 2), 0.7);
  struct Keyframe {
    TooN::Vector<3> centre, axis;
    bool is_virtual;
  };
  // Ids equal positions in the list because the keyframes are added in order to an empty map. The
  // distance is squared, so a keyframe 3 away yields 9.
  struct Case {
    const char* name;
    std::vector<Keyframe> keyframes;  // keyframe 0 is the one asked about
    bool skip_virtual;
    int expected;  // id
    double distance_squared;
  };
  // When no keyframe qualifies, the search returns -1 and leaves the largest double as the
  // distance.
  const double none = std::numeric_limits<double>::max();
  // Alignment means a dot product of the viewing axes above 0.7, and it outranks distance. In the
  // second row keyframe 1 is 1 away with 0.5 and keyframe 2 is 3 away with 0.9, so 2 wins.
  // Distance decides among the aligned ones, or among all candidates if none is aligned.
  const Case cases[] = {
      {"one keyframe", {{TooN::Zeros, z, false}}, false, -1, none},
      {"aligned beats nearer", {{TooN::Zeros, z, false}, {TooN::makeVector(1.0, 0.0, 0.0), tilted(0.5), false},
                                {TooN::makeVector(3.0, 0.0, 0.0), tilted(0.9), false}}, false, 2, 9.0},
      {"exactly 0.7 is not aligned", {{TooN::Zeros, z, false}, {TooN::makeVector(1.0, 0.0, 0.0), tilted(0.5), false},
                                      {TooN::makeVector(0.0, 2.0, 0.0), tilted(0.7), false}}, false, 1, 1.0},
      {"none aligned: nearest", {{TooN::Zeros, z, false}, {TooN::makeVector(2.0, 0.0, 0.0), tilted(0.5), false},
                                 {TooN::makeVector(1.0, 0.0, 0.0), tilted(0.5), false}}, false, 2, 1.0},
      {"ties: lower index", {{TooN::Zeros, z, false}, {TooN::makeVector(1.0, 0.0, 0.0), z, false},
                             {TooN::makeVector(-1.0, 0.0, 0.0), z, false}}, false, 1, 1.0},
      {"virtual kept", {{TooN::Zeros, z, false}, {TooN::makeVector(1.0, 0.0, 0.0), z, true},
                        {TooN::makeVector(2.0, 0.0, 0.0), z, false}}, false, 1, 1.0},
      {"virtual skipped", {{TooN::Zeros, z, false}, {TooN::makeVector(1.0, 0.0, 0.0), z, true},
                           {TooN::makeVector(2.0, 0.0, 0.0), z, false}}, true, 2, 4.0},
      {"only virtual", {{TooN::Zeros, z, false}, {TooN::makeVector(1.0, 0.0, 0.0), z, true}}, true, -1, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slam::Mapper mapper;
    slam::MapperTestAccess access(mapper);
    // The map is assigned directly, which is enough for the search and skips the registration that
    // set_map does.
    access.working_map = boost::make_shared<slam::Map>();
    for (const Keyframe& k : c.keyframes) {
      slam::Camera camera = keyframe_at(k.centre, k.axis);
      camera.is_virtual = k.is_virtual;
      access.working_map->add_camera(camera);
    }
    double distance = 0;
    EXPECT_EQ(mapper.find_nearest_keyframe(0, &distance, c.skip_virtual), c.expected);
    // The tolerance scales with the expected value, so the same line also serves the rows that
    // expect the largest double.
    EXPECT_NEAR(distance, c.distance_squared, 1e-9 * c.distance_squared);
    // The distance is optional: a null pointer must give the same keyframe without a write.
    EXPECT_EQ(mapper.find_nearest_keyframe(0, nullptr, c.skip_virtual), c.expected);
    // The same question for keyframe 0's pose, which then competes with itself.
    EXPECT_EQ(mapper.nearest_keyframe_to_pose(access.working_map->cameras[0].pose, &distance, c.skip_virtual), 0);
    // Both centres come from the same pose, so the difference is exactly zero and needs no
    // tolerance. Keyframe 0 is not virtual in any row, so skipping virtual ones does not remove
    // it.
    EXPECT_EQ(distance, 0.0);
  }
}

TEST(Mapper, NearestQueuedKeyframe) {
  slam::Mapper mapper;
  const TooN::Vector<3> z = TooN::makeVector(0.0, 0.0, 1.0);
  const TooN::SE3<double> pose = keyframe_at(TooN::makeVector(0.0, 0.0, 0.0), z).pose;
  double distance = 0;
  // An empty queue answers as a map without candidates does: -1 and the largest double.
  EXPECT_EQ(mapper.nearest_queued_keyframe(pose, &distance), -1);
  EXPECT_EQ(distance, std::numeric_limits<double>::max());
  for (double x : {3.0, 1.0, -2.0})
    mapper.add_keyframe(keyframe_at(TooN::makeVector(x, 0.0, 0.0), z), {}, {}, false);
  // The keyframe at x = 1 was queued second and has index 1. The others lie 3 and 2 away, the last
  // on the negative side, so the sign of the offset must not matter.
  EXPECT_EQ(mapper.nearest_queued_keyframe(pose, &distance), 1);
  EXPECT_NEAR(distance, 1.0, 1e-12);
  // The search only looks at the queue. With no thread started, the three keyframes must still be
  // waiting.
  EXPECT_EQ(mapper.keyframe_queue().size(), 3);
}

TEST(Mapper, NeighbourWindowTakesUnadjustedNeighboursAndTheBestOthers) {
  // Keyframe 0 shares 5 points with 1, 3 with 2, 3 with 3, 1 with 4 and 2 with 5.
  typedef std::vector<std::pair<int, int> > Pairs;
  Pairs pairs;
  // Entry k is the number of points shared by keyframes 0 and k. Entry 0 is unused, and keyframe 6
  // has no entry because it shares nothing with 0.
  const int shared[] = {0, 5, 3, 3, 1, 2};
  for (int k = 1; k < 6; ++k)
    for (int n = 0; n < shared[k]; ++n) pairs.push_back(std::make_pair(0, k));
  slam::Mapper mapper;
  slam::MapperTestAccess access(mapper);
  mapper.set_map(support::make_covisibility_map(7, pairs), false, false);
  // Keyframe 6 is unadjusted too but is not a neighbour of 0, so it must stay out. Keyframe 4 gets
  // in with a single shared point and does not use up one of the 2 places for the others.
  access.unadjusted_keyframes = {4, 6};
  std::set<int> window;
  mapper.select_neighbour_window(access.working_map->camera(0), 2, window);
  // 4 is unadjusted; of the others 1 and then 2 (equal to 3, lower id) win.
  EXPECT_EQ(window, std::set<int>({1, 2, 4}));
  // The choice is also recorded in the map: adjusted_free is true exactly for the keyframes in the
  // window, and false for the rest, including the centre 0.
  for (const slam::Camera& camera : access.working_map->cameras)
    EXPECT_EQ(camera.adjusted_free, window.count(camera.id) == 1) << camera.id;
}

TEST(Mapper, MergedMeasurementAveragesTheFinestLevel) {
  slam::Mapper mapper;
  mapper.set_map(support::make_ring_map(2, 10, 10, 1), false, false);
  const slam::Map& map = *mapper.working_map();
  const slam::Point& point = map.points[0];
  const slam::Camera& keyframe = map.cameras[0];
  std::vector<slam::Measurement> none;
  EXPECT_FALSE(mapper.merged_measurement(none, point, keyframe));
  // The finest level present is 1, with two entries: (10 + 14) / 2 = 12 and (20 + 26) / 2 = 23.
  // The entries at levels 2 and 3 do not enter the average.
  std::vector<slam::Measurement> measurements = {slam::Measurement(50, 60, 2, 7), slam::Measurement(10, 20, 1, 7),
                                                 slam::Measurement(14, 26, 1, 7), slam::Measurement(1, 1, 3, 7)};
  const boost::optional<slam::Measurement> merged = mapper.merged_measurement(measurements, point, keyframe);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->level(), 1);
  EXPECT_EQ(merged->image_position, TooN::makeVector(12.0f, 23.0f));
  // The inputs carry point id 7. The merged measurement takes the id of the point passed in.
  EXPECT_EQ(merged->point_id, point.id);
  // The caller's vector is reordered by the call, so indices into it taken beforehand no longer
  // hold.
  EXPECT_EQ(measurements[0].level(), 1);  // sorted by level in place
  EXPECT_EQ(measurements[3].level(), 3);
  // The neighbour positions are not averaged. They must equal those obtained by projecting a
  // measurement at the merged position from the keyframe into itself.
  slam::Measurement expected(12, 23, 1, point.id);
  slam::project_measurement(expected, keyframe.pose.inverse(), keyframe.pose, point, keyframe.camera_model);
  EXPECT_EQ(merged->right_neighbour, expected.right_neighbour);
  EXPECT_EQ(merged->down_neighbour, expected.down_neighbour);
}

TEST(Mapper, NearestObservationsByKeyframeDistance) {
  slam::Mapper mapper;
  slam::MapperTestAccess access(mapper);
  access.working_map = boost::make_shared<slam::Map>();
  slam::Map& map = *access.working_map;
  const TooN::Vector<3> z = TooN::makeVector(0.0, 0.0, 1.0);
  // The cameras stand 5 units behind the point and look along z, so all four have it in front of
  // them.
  for (double x : {0.0, 3.0, 1.0, 2.0}) map.add_camera(keyframe_at(TooN::makeVector(x, 0.0, -5.0), z));
  const int point = map.add_point(slam::Point(TooN::makeVector(0.0, 0.0, 0.0)), -1);
  for (int id = 0; id < 4; ++id) support::measure(map, id, point);
  // From x = 2.9 the cameras at 0, 3, 1 and 2 are 2.9, 0.1, 1.9 and 0.9 away, which gives the
  // order 1, 3, 2 and leaves out camera 0.
  const TooN::SE3<double> pose = keyframe_at(TooN::makeVector(2.9, 0.0, -5.0), z).pose;
  const std::vector<slam::MeasurementRef> nearest = mapper.nearest_observations(point, pose, 3);
  ASSERT_EQ(nearest.size(), 3u);
  EXPECT_EQ(nearest[0].camera_index, 1);
  EXPECT_EQ(nearest[1].camera_index, 3);
  EXPECT_EQ(nearest[2].camera_index, 2);
  // Asking for more than exist returns the 4 there are, and an unknown point id gives an empty
  // result and no failure.
  EXPECT_EQ(mapper.nearest_observations(point, pose, 10).size(), 4u);
  EXPECT_TRUE(mapper.nearest_observations(99, pose, 3).empty());
}

TEST(Mapper, CountPointObservationsStopsAt255) {
  slam::Mapper mapper;
  mapper.set_map(support::make_covisibility_map(3, {{0, 1}, {0, 2}}), false, false);
  std::vector<std::uint8_t> counts(2, 0);
  // Point 0 is seen by keyframes 0 and 1, point 1 by 0 and 2, so both reach 2. The map has no
  // keyframe 9, and that id is skipped.
  mapper.count_point_observations({0, 1, 2, 9}, counts);
  EXPECT_EQ(counts, std::vector<std::uint8_t>({2, 2}));
  // Calls add to the counts already there. Point 0 gains 2 per call and would wrap from 254 to 2
  // in eight bits, so it has to stick at 255. Point 1 is seen only by keyframe 0 here and reaches
  // 2 after two calls.
  counts = {254, 0};
  mapper.count_point_observations({0, 1}, counts);
  mapper.count_point_observations({0, 1}, counts);
  EXPECT_EQ(counts, std::vector<std::uint8_t>({255, 2}));
}

// ---- Bundle-adjustment window ----

typedef std::vector<std::pair<int, int> > Pairs;

// The window around keyframe `centre` of a covisibility map.
std::set<int> window_of(const Pairs& pairs, int num_keyframes, int centre, unsigned int size,
                        const std::set<int>& fixed = std::set<int>()) {
  // A new mapper for each window starts its random generator from the same state, so the result
  // does not depend on the windows asked for before.
  slam::Mapper mapper;
  slam::MapperTestAccess access(mapper);
  mapper.set_map(support::make_covisibility_map(num_keyframes, pairs), false, false);
  for (int id : fixed) access.working_map->camera(id).fixed = true;
  std::set<int> window = {99};  // filled afresh
  mapper.select_window_keyframes(access.working_map->camera(centre), size, window);
  return window;
}

TEST(Mapper, WindowGrowsThroughTheCovisibilityGraph) {
  // Keyframes: 0 = c, 1 = a, 2 = b.
  const Pairs triangle = {{0, 1}, {0, 2}, {1, 2}};
  const Pairs path = {{0, 1}, {1, 2}};          // a–b–c with c = 2
  const Pairs star = {{0, 1}, {0, 2}, {0, 3}};  // hub 0
  const Pairs square = {{0, 1}, {1, 2}, {2, 3}, {3, 0}};
  // A pair is one point seen by both keyframes, so the pairs are the edges of the graph. The size
  // includes the centre and is an upper limit: the triangle with N = 4 gives 3 keyframes.
  struct Case {
    const char* name;
    Pairs pairs;
    int num_keyframes;
    int centre;
    unsigned int size;
    std::set<int> fixed;
    std::set<int> window;
  };
  // The centre is not returned alone when the search finds no free neighbour: with both neighbours
  // fixed, or none at all, the window is empty. Only N = 1 yields just the centre.
  const Case cases[] = {
      {"triangle, N = 4", triangle, 3, 0, 4, {}, {0, 1, 2}},
      {"N = 1: the centre alone", triangle, 3, 0, 1, {}, {0}},
      {"N = 0: nothing", triangle, 3, 0, 0, {}, {}},
      // Two rings reach everything; the third adds nothing and the loop ends below N.
      {"expansion that stops growing", square, 4, 0, 10, {}, {0, 1, 2, 3}},
      // Rings of unequal size alternated for ever when each replaced the last.
      {"path a-b-c around c", path, 3, 2, 4, {}, {0, 1, 2}},
      {"star around its hub", star, 4, 0, 6, {}, {0, 1, 2, 3}},
      {"star around a leaf", star, 4, 1, 6, {}, {0, 1, 2, 3}},
      {"every reached keyframe fixed", triangle, 3, 0, 2, {1, 2}, {}},
      {"fixed keyframes leave the window", square, 4, 0, 10, {2}, {0, 1, 3}},
      {"no neighbours", {{1, 2}}, 3, 0, 3, {}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(window_of(c.pairs, c.num_keyframes, c.centre, c.size, c.fixed), c.window) << c.name;
}

TEST(Mapper, LargeNeighbourhoodsAreSampledAroundTheCentre) {
  // Keyframe 0 sees keyframes 1-9; 4 and 7 are fixed, and so is the centre in the
  // second round.
  Pairs pairs;
  for (int k = 1; k < 10; ++k) pairs.push_back(std::make_pair(0, k));
  for (bool centre_fixed : {false, true}) {
    slam::Mapper mapper;
    slam::MapperTestAccess access(mapper);
    // The generator starts from a known seed, so the draws are the same on each run and the checks
    // below cannot fail by chance.
    EXPECT_TRUE(access.generator == boost::random::mt11213b(5489));
    mapper.set_map(support::make_covisibility_map(10, pairs), false, false);
    slam::Map& map = *access.working_map;
    map.camera(4).fixed = map.camera(7).fixed = true;
    map.camera(0).fixed = centre_fixed;
    std::set<int> seen;
    // Seven free neighbours, 1, 2, 3, 5, 6, 8 and 9, compete for the 3 places beside the centre.
    // The centre is present in each draw, even in the round where it is fixed itself.
    for (int draw = 0; draw < 20; ++draw) {
      std::set<int> window;
      mapper.select_window_keyframes(map.camera(0), 4, window);
      ASSERT_EQ(window.size(), 4u);
      EXPECT_EQ(window.count(0), 1u);
      for (int id : window) {
        EXPECT_TRUE(id != 4 && id != 7) << id;
        seen.insert(id);
      }
    }
    // The draws come from the mapper's generator, which moves on between calls.
    EXPECT_GT(seen.size(), 4u);
  }
}

TEST(Mapper, FixedKeyframesAreThoseSeeingMostWindowPoints) {
  // Keyframe 0 is the window; of its 9 points keyframe 7 sees 9, keyframe 3 sees 5
  // and keyframe 9 sees 1.
  Pairs pairs;
  // The same pair nine times makes nine separate points, 0 to 8, seen by both 0 and 7.
  for (int k = 0; k < 9; ++k) pairs.push_back(std::make_pair(0, 7));
  slam::Mapper mapper;
  mapper.set_map(support::make_covisibility_map(10, pairs), false, false);
  // The access object is a temporary, but the mapper owns the map, so the reference stays valid as
  // long as the mapper does.
  slam::Map& map = *slam::MapperTestAccess(mapper).working_map;
  for (int p = 0; p < 9; ++p) {
    if (p < 5) support::measure(map, 3, p);
    if (p == 0) support::measure(map, 9, p);
  }
  const std::set<int> window = {0};
  std::set<int> points = mapper.collect_window_points(window);
  EXPECT_EQ(points, std::set<int>({0, 1, 2, 3, 4, 5, 6, 7, 8}));
  points.insert(500);  // a point the map does not hold is skipped
  struct Case {
    int count;
    std::set<int> fixed;
  };
  // The expected sets follow the counts 9, 5 and 1 for keyframes 7, 3 and 9. A limit of 10 returns
  // all three, and 0 or -1 returns none. Keyframe 0 sees all nine points but is in the window, so
  // it is left out.
  const Case cases[] = {{2, {3, 7}}, {1, {7}}, {10, {3, 7, 9}}, {0, {}}, {-1, {}}};
  for (const Case& c : cases) {
    // The 42 put in beforehand must disappear, even when the limit is 0: the result replaces the
    // set and is not added to it.
    std::set<int> fixed = {42};
    mapper.select_fixed_keyframes(window, points, c.count, fixed);
    EXPECT_EQ(fixed, c.fixed) << c.count;
  }
}

TEST(Mapper, WindowPointsIncludeOutlierMeasurements) {
  const Pairs pairs = {{0, 1}, {0, 2}, {1, 2}};
  slam::Mapper mapper;
  mapper.set_map(support::make_covisibility_map(3, pairs), false, false);
  // The second measurement of keyframe 0 is marked as an outlier, and its point must still be
  // collected.
  slam::MapperTestAccess(mapper).working_map->camera(0).measurements[1].set_outlier();
  EXPECT_EQ(mapper.collect_window_points({0}), std::set<int>({0, 1}));
  // Point 0 is seen by both window keyframes and appears once. Keyframe 1 adds point 2, which it
  // shares with keyframe 2 outside the window.
  EXPECT_EQ(mapper.collect_window_points({0, 1}), std::set<int>({0, 1, 2}));
  EXPECT_EQ(mapper.collect_window_points({}), std::set<int>());
}

// The bundle-adjustment problem as a map: a window around the middle keyframe and
// the keyframes that hold it.
TEST(Mapper, WindowOverABundleProblemMap) {
  support::BundleProblemOptions options;
  options.num_points = 300;
  const support::BundleProblem problem(options);
  slam::Mapper mapper;
  mapper.set_map(problem.make_map(), false, false);
  slam::Map& map = *slam::MapperTestAccess(mapper).working_map;
  EXPECT_EQ(support::map_invariant_violations(map), "");
  std::set<int> window;
  mapper.select_window_keyframes(map.camera(5), 4, window);
  ASSERT_EQ(window.size(), 4u);
  EXPECT_EQ(window.count(5), 1u);
  EXPECT_EQ(window.count(0) + window.count(9), 0u);  // the fixed ends
  const std::set<int> points = mapper.collect_window_points(window);
  std::set<int> fixed;
  mapper.select_fixed_keyframes(window, points, 2, fixed);
  ASSERT_EQ(fixed.size(), 2u);
  // The two sets must not overlap, because a keyframe cannot be adjusted and held still in the
  // same problem.
  for (int id : fixed) EXPECT_EQ(window.count(id), 0u);
}

}  // namespace

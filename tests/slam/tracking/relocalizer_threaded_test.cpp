// The relocalizer on ground-truth maps of the standard scene (tools/scene):
// poses from new viewpoints on both estimator paths, synchronously and through
// the worker; the index it fills; recovery of a tracker after a blackout; and
// the lifetime of its worker when every map lets go.
#include "slam/tracking/relocalizer.h"

#include <dirent.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <TooN/so3.h>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "config/debug_settings.h"
#include "slam/map/map.h"
#include "slam/map/map_serialization.h"
#include "slam/mapping/map_loader.h"
#include "slam/tracking/relocalizer_impl.h"
#include "slam/tracking/tracker.h"
#include "tools/scene/impl_access.h"
#include "tools/scene/scene.h"
#include "tools/scene/scene_map.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/sequence.h"
#include "tools/scene/texture.h"
#include "tests/support/watchdog.h"
#include "vision/random.h"

namespace {

using TooN::makeVector;
typedef boost::shared_ptr<slam::Map> MapPtr;
typedef boost::optional<TooN::SE3<double> > MaybePose;
typedef slam::Relocalizer::Impl Impl;

// Threads of this process named "SingleTaskWorker" (as far as the platform's
// 15-byte thread names hold it).
int worker_threads() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == std::string("SingleTaskWorker").substr(0, 15)) ++count;
  }
  closedir(tasks);
  return count;
}

// The worker names itself once it runs, and a joined thread may linger in /proc
// for a moment; wait (without any deadline that matters) until the count settles.
int settled_worker_threads(int expected) {
  int count = worker_threads();
  for (int i = 0; i < 2000 && count != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = worker_threads();
  }
  return count;
}

double centre_error(const TooN::SE3<double>& a, const TooN::SE3<double>& b) {
  return TooN::norm(a.inverse().get_translation() - b.inverse().get_translation());
}

double angle_error_degrees(const TooN::SE3<double>& a, const TooN::SE3<double>& b) {
  return TooN::norm((a.get_rotation() * b.get_rotation().inverse()).ln()) * 180 / M_PI;
}

// The pose turned by `turn` (camera-frame rotation vector, radians) about the
// camera centre, with the centre moved by `travel` (world metres).
TooN::SE3<double> moved(const TooN::SE3<double>& pose, const TooN::Vector<3>& turn, const TooN::Vector<3>& travel) {
  const TooN::SO3<double> rotation = TooN::SO3<double>(turn) * pose.get_rotation();
  const TooN::Vector<3> centre = pose.inverse().get_translation() + travel;
  return TooN::SE3<double>(rotation, -(rotation * centre));
}

// The ground-truth map: three 640x480 keyframes about 1.5 m from the floor's
// centre, 20 degrees apart around it, every point measured in every keyframe
// that sees it, entered into the index by add_map. Built once.
struct World {
  World() : camera(support::scene_camera(640, 480)) {
    support::ScopedBaseConfig config;
    std::vector<support::SceneKeyframe> keyframes;
    for (int i = -1; i <= 1; ++i) {
      support::SceneKeyframe k;
      k.pose = keyframe_pose(i);
      keyframes.push_back(k);
    }
    support::SceneMapOptions options;
    options.points_per_keyframe = 1000;
    map = support::build_scene_map(support::standard_scene(), camera, keyframes, options);
    map->relocalizer->add_map(*map);
  }
  static TooN::SE3<double> keyframe_pose(int i) { return support::scene_view(0.6 + i * 0.35, 1.1, 1.05); }

  vision::CameraModel camera;
  MapPtr map;
};

const World& world() {
  static const World w;
  return w;
}

// A copy of the world's map with a relocalizer of its own, filled by add_map:
// a lineage for tests that change the index.
MapPtr own_lineage() {
  MapPtr map = boost::make_shared<slam::Map>(*world().map);
  map->relocalizer = boost::make_shared<slam::Relocalizer>();
  map->relocalizer->add_map(*map);
  return map;
}

// Views the map has not seen: between its keyframes, rolled, panned, closer,
// farther, raised, up to about 20 degrees and 0.3 m from the nearest keyframe.
std::vector<TooN::SE3<double> > new_views() {
  const TooN::SE3<double> middle = World::keyframe_pose(0);
  const TooN::Vector<3> ahead = middle.get_rotation().inverse() * makeVector(0.0, 0.0, 1.0);
  return {
      support::scene_view(0.6 + 0.175, 1.1, 1.05),                              // between two keyframes
      moved(middle, makeVector(0.0, 0.0, 0.35), TooN::Zeros),                  // rolled 20 degrees
      moved(middle, makeVector(0.0, 0.2, 0.0), makeVector(0.15, -0.2, 0.1)),    // panned and moved
      moved(middle, TooN::Zeros, 0.15 * ahead),                                // closer
      moved(middle, makeVector(0.1, 0.0, 0.0), -0.15 * ahead),                 // farther, tilted
      moved(World::keyframe_pose(1), makeVector(0.0, -0.2, 0.0), makeVector(0.0, 0.0, 0.25)),     // raised, panned
      moved(World::keyframe_pose(-1), makeVector(0.1, 0.15, 0.1), makeVector(0.0, -0.1, 0.25)),  // turned, moved
  };
}

boost::shared_ptr<SIFT::Pyramid> render(const TooN::SE3<double>& pose) {
  return support::render_pyramid(support::standard_scene(), pose, world().camera);
}

// Seeds the shared integer stream so that the next relocalization of a map
// that allows it takes the gravity-aided estimator (3 draws in 4 do).
void force_gravity_path() {
  for (unsigned seed = 1;; ++seed) {
    vision::seed_random(seed);
    if (vision::random_int() & 3) {
      vision::seed_random(seed);
      return;
    }
  }
}

MaybePose wait_for_result(slam::Relocalizer& relocalizer) {
  support::Watchdog watchdog("waiting for a relocalization result", 60);
  MaybePose result;
  while (!relocalizer.try_get_result(result)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return result;
}

struct PathCase {
  const char* name;
  bool gravity;
  bool async;
  double max_centre_error;  // metres
  double max_angle_error;   // degrees
};

// Every new view relocalizes close to the truth: within 3 cm and 1 degree with
// the plain estimator (which refits by EPnP), within 5 cm and 2 degrees with the
// gravity-aided one, on the calling thread and through the worker.
TEST(Relocalizer, NewViewsRelocalizeNearTheTruth) {
  const PathCase cases[] = {
      {"plain", false, false, 0.03, 1.0},
      {"plain, through the worker", false, true, 0.03, 1.0},
      {"gravity", true, false, 0.05, 2.0},
      {"gravity, through the worker", true, true, 0.05, 2.0},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The two estimators record different defaults for their shared keys;
    // each case starts from the base configuration.
    support::ScopedBaseConfig config;
    MapPtr map = boost::make_shared<slam::Map>(*world().map);  // shares the filled relocalizer
    map->relocalization_uses_gravity = c.gravity;
    const std::vector<TooN::SE3<double> > views = new_views();
    for (size_t v = 0; v < views.size(); ++v) {
      const boost::shared_ptr<SIFT::Pyramid> frame = render(views[v]);
      const TooN::Vector<3> gravity = support::gravity_in_camera(views[v]);
      if (c.gravity) force_gravity_path();
      MaybePose pose;
      if (c.async) {
        map->relocalizer->relocalize_async(map, frame, gravity, world().camera);
        pose = wait_for_result(*map->relocalizer);
      } else {
        pose = map->relocalizer->relocalize(*map, *frame, gravity, world().camera);
      }
      ASSERT_TRUE(pose) << "view " << v;
      EXPECT_LT(centre_error(*pose, views[v]), c.max_centre_error) << "view " << v;
      EXPECT_LT(angle_error_degrees(*pose, views[v]), c.max_angle_error) << "view " << v;
    }
    // The up direction was computed, not cached in the map (which the frame
    // thread may be reading meanwhile).
    EXPECT_EQ(map->up_direction_version, -1);
  }
}

// Configuration values the relocalizer cannot use (a neighbour count or a
// descriptor falloff below 1) are outside their keys' ranges and not used;
// relocalization still works.
TEST(Relocalizer, UnusableSearchKeysAreBounded) {
  const char* const settings[][2] = {
      {"slam.relocalizer.num_neighbors", "0"},
      {"slam.relocalizer.num_neighbors", "-3"},
      {"slam.relocalizer.descriptor_falloff", "0"},
      {"slam.relocalizer.descriptor_falloff", "-50"},
  };
  const TooN::SE3<double> view = new_views()[0];
  const boost::shared_ptr<SIFT::Pyramid> frame = render(view);
  for (const auto& setting : settings) {
    SCOPED_TRACE(testing::Message() << setting[0] << " = " << setting[1]);
    support::ScopedBaseConfig config;
    config.set(setting[0], setting[1]);
    MapPtr map = boost::make_shared<slam::Map>(*world().map);
    const MaybePose pose = map->relocalizer->relocalize(*map, *frame, support::gravity_in_camera(view), world().camera);
    ASSERT_TRUE(pose);
    EXPECT_LT(centre_error(*pose, view), 0.03);
  }
}

// Index keys outside what the index can hold at a sane size fall back to 16
// with a line on standard error naming the key.
TEST(Relocalizer, UnusableIndexKeysFallBack) {
  struct Case {
    const char* key;
    const char* value;
    int tables, bits;
    bool message;
  };
  const Case cases[] = {
      {"slam.relocalizer.lsh.table_key_bits", "8", 16, 8, false},
      {"slam.relocalizer.lsh.table_key_bits", "24", 16, 24, false},
      {"slam.relocalizer.lsh.table_key_bits", "25", 16, 16, true},
      {"slam.relocalizer.lsh.table_key_bits", "31", 16, 16, true},
      {"slam.relocalizer.lsh.table_key_bits", "0", 16, 16, true},
      {"slam.relocalizer.lsh.num_tables", "64", 64, 16, false},
      {"slam.relocalizer.lsh.num_tables", "65", 16, 16, true},
      {"slam.relocalizer.lsh.num_tables", "0", 16, 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << " = " << c.value);
    support::ScopedConfig config(c.key, c.value);
    testing::internal::CaptureStderr();
    const slam::Relocalizer relocalizer;
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(slam::impl_of(relocalizer).index.num_tables, c.tables);
    EXPECT_EQ(slam::impl_of(relocalizer).index.key_bits, c.bits);
    EXPECT_EQ(printed.find(c.key) != std::string::npos, c.message) << printed;
  }
}

// No pose from frames the map cannot explain: an unrelated textured floor, a
// blank frame, no frame or no map, and a frame of the scene from which fewer
// than 15 corners are described (the 5x3 grid's quota per cell is then 0).
TEST(Relocalizer, UnrelatedOrPoorFramesGiveNoPose) {
  support::ScopedBaseConfig config;
  MapPtr map = boost::make_shared<slam::Map>(*world().map);
  const TooN::SE3<double> view = support::scene_view(0.6, 1.1, 1.05);
  const TooN::Vector<3> gravity = support::gravity_in_camera(view);

  support::Scene unrelated;
  unrelated.add_floor_tile(support::make_texture(1024, 1024, 4242), 0, 0, 3.0);
  const boost::shared_ptr<SIFT::Pyramid> other = support::render_pyramid(unrelated, view, world().camera);
  EXPECT_FALSE(map->relocalizer->relocalize(*map, *other, gravity, world().camera));
  const boost::shared_ptr<SIFT::Pyramid> blank = support::uniform_pyramid(640, 480, 90);
  EXPECT_FALSE(map->relocalizer->relocalize(*map, *blank, gravity, world().camera));

  // Requests without a map or a frame fail like any other.
  map->relocalizer->relocalize_async(MapPtr(), blank, gravity, world().camera);
  EXPECT_FALSE(wait_for_result(*map->relocalizer));
  map->relocalizer->relocalize_async(map, boost::shared_ptr<SIFT::Pyramid>(), gravity, world().camera);
  EXPECT_FALSE(wait_for_result(*map->relocalizer));

  const boost::shared_ptr<SIFT::Pyramid> frame = render(view);
  {
    support::ScopedConfig few("slam.relocalizer.num_corners", "14");
    EXPECT_FALSE(map->relocalizer->relocalize(*map, *frame, gravity, world().camera));
  }
  EXPECT_TRUE(map->relocalizer->relocalize(*map, *frame, gravity, world().camera));
}

// add_map enters the descriptors of every keyframe and marks the measurements
// it entered; entering the map again adds nothing (the block distance finds the
// same points' entries at distance 0). The culling mark is the footprint.
TEST(Relocalizer, AddMapEntersEveryKeyframeOnce) {
  support::ScopedBaseConfig config;
  MapPtr map = boost::make_shared<slam::Map>(*world().map);
  map->relocalizer = boost::make_shared<slam::Relocalizer>();
  for (slam::Camera& keyframe : map->cameras)
    for (slam::Measurement& m : keyframe.measurements) m.flags &= ~slam::Measurement::kInRelocalizer;
  const Impl& impl = slam::impl_of(*map->relocalizer);
  EXPECT_EQ(impl.index.size(), 0u);
  EXPECT_EQ(map->relocalizer->memory_usage(), impl.index.memory_usage() + sizeof(Impl));

  map->relocalizer->add_map(*map);
  size_t entered = 0, measurements = 0;
  std::vector<int> per_keyframe;
  for (const slam::Camera& keyframe : map->cameras) {
    int count = 0;
    for (const slam::Measurement& m : keyframe.measurements) count += (m.flags & slam::Measurement::kInRelocalizer) != 0;
    per_keyframe.push_back(count);
    entered += count;
    measurements += keyframe.measurements.size();
  }
  EXPECT_EQ(impl.index.size(), entered);
  EXPECT_GT(entered, measurements / 2);
  for (int count : per_keyframe) EXPECT_GT(count, 100);
  EXPECT_EQ(impl.culling_mark, impl.index.memory_usage());

  map->relocalizer->add_map(*map);
  EXPECT_EQ(impl.index.size(), entered);
  map->relocalizer->add_keyframe(*map, 9999);  // no such keyframe
  map->relocalizer->add_keyframe(*map, -1);
  EXPECT_EQ(impl.index.size(), entered);
}

// slam.relocalizer.max_features_per_point caps the entries per point.
TEST(Relocalizer, MaxFeaturesPerPointCapsTheEntries) {
  support::ScopedBaseConfig config;
  support::ScopedConfig one("slam.relocalizer.max_features_per_point", "1");
  MapPtr map = boost::make_shared<slam::Map>(*world().map);
  map->relocalizer = boost::make_shared<slam::Relocalizer>();
  for (slam::Camera& keyframe : map->cameras)
    for (slam::Measurement& m : keyframe.measurements) m.flags &= ~slam::Measurement::kInRelocalizer;
  map->relocalizer->add_map(*map);
  const Impl& impl = slam::impl_of(*map->relocalizer);
  std::vector<int> entries_per_point(slam::Map::kMaxPointIds, 0);
  for (std::uint32_t id : impl.index.ids) ++entries_per_point[id];
  for (int count : entries_per_point) EXPECT_LE(count, 1);
  EXPECT_GT(impl.index.size(), map->points.size() / 2);
}

// The cull decision: above 1 MiB of index and above the factor times the mark,
// or on the one-shot debug request.
TEST(Relocalizer, CullDecisionBoundaries) {
  slam::Relocalizer relocalizer;
  Impl& impl = slam::impl_of(relocalizer);
  struct Case {
    size_t footprint;
    std::uint32_t mark;
    bool cull;
  };
  const Case cases[] = {
      {1048576, 0, false},       {1048577, 0, true},        {2000000, 1600000, false},
      {2000001, 1600000, true},  {1048577, 1048576, false}, {3000000, 1048576, true},
  };
  for (const Case& c : cases) {
    impl.culling_mark = c.mark;
    EXPECT_EQ(impl.should_cull(c.footprint, 1.25), c.cull) << c.footprint << " against mark " << c.mark;
  }
  impl.culling_mark = 0;
  slam::debug_settings.force_relocalizer_culling = true;
  EXPECT_TRUE(impl.should_cull(0, 1.25));
  slam::debug_settings.force_relocalizer_culling = false;
}

// Culling rebuilds the index without the entries of points the map removed and
// resets the mark; the debug request is used up.
TEST(Relocalizer, CullingDropsRemovedPoints) {
  support::ScopedBaseConfig config;
  MapPtr map = own_lineage();
  Impl& impl = slam::impl_of(*map->relocalizer);
  const size_t before = impl.index.size();
  // Remove every other point (bad points leave the map with erase_bad_points).
  for (size_t i = 0; i < map->points.size(); i += 2) map->points[i].mark_bad();
  map->remove_bad_measurements();
  map->erase_bad_points();
  size_t live = 0;
  for (std::uint32_t id : impl.index.ids) live += map->point_index(static_cast<int>(id)) >= 0;
  ASSERT_LT(live, before);

  slam::debug_settings.force_relocalizer_culling = true;
  map->relocalizer->add_keyframe(*map, map->cameras[0].id);
  EXPECT_FALSE(slam::debug_settings.force_relocalizer_culling);
  EXPECT_EQ(impl.index.size(), live);  // the keyframe's own entries are blocked as duplicates
  for (std::uint32_t id : impl.index.ids) EXPECT_GE(map->point_index(static_cast<int>(id)), 0);
  EXPECT_EQ(impl.culling_mark, impl.index.memory_usage());
}

// When every neighbour of a descriptor names a removed point, those entries
// leave the buckets the descriptor probes and the query runs once more; the
// entry arrays keep their length.
TEST(Relocalizer, NeighboursOfRemovedPointsAreClearedNearTheQuery) {
  support::ScopedBaseConfig config;
  MapPtr map = own_lineage();
  Impl& impl = slam::impl_of(*map->relocalizer);
  const size_t entries = impl.index.size();
  size_t filed_before = 0;
  for (const auto& table : impl.index.tables)
    table.buckets.for_each([&filed_before](const std::vector<std::uint32_t>& bucket) { filed_before += bucket.size(); });

  slam::Map emptied(*map);
  for (slam::Point& point : emptied.points) point.mark_bad();
  emptied.remove_bad_measurements();
  emptied.erase_bad_points();
  ASSERT_TRUE(emptied.points.empty());
  const TooN::SE3<double> view = World::keyframe_pose(0);
  const boost::shared_ptr<SIFT::Pyramid> frame = render(view);
  EXPECT_FALSE(map->relocalizer->relocalize(emptied, *frame, support::gravity_in_camera(view), world().camera));

  size_t filed_after = 0;
  for (const auto& table : impl.index.tables)
    table.buckets.for_each([&filed_after](const std::vector<std::uint32_t>& bucket) { filed_after += bucket.size(); });
  EXPECT_EQ(impl.index.size(), entries);
  EXPECT_LT(filed_after, filed_before);
}

// A map written by save_map and read back by load_map (which culls keyframes and
// ends with add_map) relocalizes a new view; loaded maps use the plain
// estimator.
TEST(Relocalizer, LoadedMapRelocalizes) {
  support::ScopedBaseConfig config;
  std::vector<unsigned char> bytes;
  slam::save_map(boost::make_shared<slam::Map>(*world().map), "relocalizer", bytes);
  const MapPtr loaded = slam::load_map(bytes.data(), static_cast<int>(bytes.size()));
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->relocalization_uses_gravity);
  EXPECT_GT(slam::impl_of(*loaded->relocalizer).index.size(), 200u);
  const TooN::SE3<double> view = new_views()[0];
  const MaybePose pose =
      loaded->relocalizer->relocalize(*loaded, *render(view), support::gravity_in_camera(view), world().camera);
  ASSERT_TRUE(pose);
  EXPECT_LT(centre_error(*pose, view), 0.03);
  EXPECT_LT(angle_error_degrees(*pose, view), 1.0);
}

// A rendered walk over a known map goes blank for 30 frames, while the camera
// moves on by 0.4 m (out of the tracker's own reach). Driven as the frame
// analyzer does (lost frames counted; from the fifth on, a finished result is
// collected and applied with reset_pose and cancel, then a new request is handed
// over), the tracker tracks again, at the true pose, within 5 frames of the
// scene's return. The worker is taken to answer within one frame: the driver
// waits for each request's result and hands it over on the next frame.
TEST(Relocalizer, TrackerRecoversAfterABlackout) {
  support::ScopedBaseConfig config;
  // The smooth walk's frames 0 to 59, then back from its end (frame 89).
  const support::Sequence& walk = support::smooth_sequence();
  std::vector<TooN::SE3<double> > poses;
  for (int k = 0; k < 60; ++k) poses.push_back(walk.frame(k).pose);
  for (int k = 89; k >= 60; --k) poses.push_back(walk.frame(k).pose);
  support::Sequence sequence(support::standard_scene(), walk.camera(), poses);
  const int blank_from = 30, blank_frames = 30;
  sequence.black_out(blank_from, blank_frames);
  MapPtr map = boost::make_shared<slam::Map>(support::smooth_sequence_map());
  map->relocalizer = boost::make_shared<slam::Relocalizer>();
  map->relocalizer->add_map(*map);
  slam::Tracker tracker(map);
  tracker.set_pose(map->cameras[0].id, sequence.frame(0).pose);

  int failure_count = 0;
  boost::optional<MaybePose> answered;  // the worker's answer, collected on the next frame
  int tracking_again = -1;
  for (int k = 1; k < sequence.size() && tracking_again < 0; ++k) {
    const support::SequenceFrame& f = sequence.frame(k);
    tracker.track(sequence.pyramid(k), TooN::Zeros, boost::none, boost::none, f.gravity, sequence.camera(),
                  support::Sequence::kFrameInterval, false, nullptr);
    if (tracker.is_tracking()) {
      failure_count = std::max(failure_count - 1, 0);
      if (k >= blank_from + blank_frames) tracking_again = k;
      continue;
    }
    ASSERT_GE(k, blank_from) << "lost before the blackout";
    if (++failure_count < 5) continue;
    failure_count = std::min(failure_count, 10);
    slam::Relocalizer& relocalizer = *tracker.map()->relocalizer;
    if (answered) {
      if (*answered) {
        tracker.reset_pose(0, **answered);
        failure_count = 2;
        relocalizer.cancel();
      }
      answered = boost::none;
    }
    relocalizer.relocalize_async(tracker.map(), sequence.pyramid(k), TooN::unit(f.gravity), sequence.camera());
    answered = wait_for_result(relocalizer);
  }
  ASSERT_GE(tracking_again, 0) << "never tracked again";
  EXPECT_LT(tracking_again, blank_from + blank_frames + 5);
  EXPECT_LT(centre_error(tracker.pose(), sequence.frame(tracking_again).pose), 0.02);
}

TEST(Relocalizer, EveryDefaultMapStartsOneWorkerAndCopiesShareIt) {
  const int before = worker_threads();
  ASSERT_GE(before, 0);
  boost::weak_ptr<slam::Relocalizer> watched;
  {
    boost::shared_ptr<slam::Map> first = boost::make_shared<slam::Map>();
    watched = first->relocalizer;
    EXPECT_EQ(settled_worker_threads(before + 1), before + 1);
    slam::Map copy(*first);
    slam::Map assigned;
    EXPECT_EQ(settled_worker_threads(before + 2), before + 2);
    assigned = *first;  // drops its own relocalizer, whose worker is joined
    EXPECT_EQ(settled_worker_threads(before + 1), before + 1);
    EXPECT_EQ(copy.relocalizer, first->relocalizer);
    EXPECT_EQ(assigned.relocalizer, first->relocalizer);
    first.reset();  // the copies keep the lineage's relocalizer alive
    EXPECT_FALSE(watched.expired());
    EXPECT_EQ(settled_worker_threads(before + 1), before + 1);
  }
  // The last map of the lineage is gone: the relocalizer is destroyed and its
  // worker joined.
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(settled_worker_threads(before), before);
}

// Requests in flight never keep a relocalizer alive: dropping every map of a
// lineage right after relocalize_async (with a second request waiting, or
// while one runs) destroys the relocalizer on the dropping thread at once,
// which joins its worker. Nothing crashes or hangs, and no worker is left.
TEST(Relocalizer, DroppingEveryMapWhileRequestsAreInFlight) {
  support::ScopedBaseConfig config;
  // Workers of maps that other tests of the program left running.
  const int before = worker_threads();
  ASSERT_GE(before, 0);
  // The requests need only run: the world's keyframe poses at 320x240 with
  // 300 points each keep every relocalization, and so every round, short.
  const vision::CameraModel camera = support::scene_camera(320, 240);
  const MapPtr base = [&camera]() {
    std::vector<support::SceneKeyframe> keyframes(3);
    for (int i = 0; i < 3; ++i) keyframes[i].pose = World::keyframe_pose(i - 1);
    support::SceneMapOptions options;
    options.points_per_keyframe = 300;
    return support::build_scene_map(support::standard_scene(), camera, keyframes, options);
  }();
  base->relocalizer.reset();  // each round's lineage gets its own
  const TooN::SE3<double> view = new_views()[0];
  const boost::shared_ptr<SIFT::Pyramid> frames[2] = {
      support::render_pyramid(support::standard_scene(), view, camera),
      support::render_pyramid(support::standard_scene(), new_views()[1], camera)};
  const TooN::Vector<3> gravity = support::gravity_in_camera(view);
  // The rounds' variations (the map with gravity or without, one request or a
  // second one waiting, the maps dropped at once or after a pause of a few ms)
  // repeat every twelve rounds: twelve take each once. Each round takes well
  // under a second; one that hangs in a join ends the program within a minute.
  support::Watchdog watchdog("round 0", 60);
  for (int round = 0; round < 12; ++round) {
    watchdog.rearm("round " + std::to_string(round));
    // The worker of the last round is joined: the pyramids are free to reset.
    for (const auto& frame : frames) frame->clear_corners();
    MapPtr map = boost::make_shared<slam::Map>(*base);
    map->relocalizer = boost::make_shared<slam::Relocalizer>();
    map->relocalizer->add_map(*map);
    map->relocalization_uses_gravity = round % 2;
    std::vector<MapPtr> lineage = {map, boost::make_shared<slam::Map>(*map), boost::make_shared<slam::Map>(*map)};
    boost::weak_ptr<slam::Relocalizer> watched = map->relocalizer;
    map->relocalizer->relocalize_async(lineage[1], frames[0], gravity, camera);
    if (round % 3 != 0) map->relocalizer->relocalize_async(lineage[2], frames[1], gravity, camera);
    if (round % 4 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
    map.reset();
    lineage.clear();
    EXPECT_TRUE(watched.expired()) << "round " << round;
  }
  EXPECT_EQ(settled_worker_threads(before), before);
}

}  // namespace

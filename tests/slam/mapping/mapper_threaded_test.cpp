// The mapper's thread with a frame thread beside it (run under ThreadSanitizer
// by scripts/test).
#include <dirent.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "config/debug_settings.h"

#include "slam/mapping/mapper.h"
#include "slam/tracking/relocalizer.h"
#include "tools/scene/bundle_problem.h"
#include "tools/scene/map_invariants.h"
#include "tools/scene/scene.h"
#include "tools/scene/scene_map.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/sequence.h"
#include "tools/scene/synthetic_map.h"
#include "tools/scene/texture.h"
#include "tests/support/mapper_test_access.h"
#include "tests/support/watchdog.h"

namespace {

typedef boost::shared_ptr<slam::Map> MapPtr;

// Starting, stopping, joining and destroying a mapper takes milliseconds when
// nothing is wrong; a watchdog ends a test whose thread hangs in one of them.
const int kWatchdogSeconds = 30;

// Waits (up to a minute: sanitizers are slow) until the condition holds.
template <class Condition>
bool eventually(Condition condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

MapPtr arc_map(int keyframes, int points) {
  support::BundleProblemOptions options;
  options.num_cameras = keyframes;
  options.num_points = points;
  const MapPtr map = support::BundleProblem(options).make_map();
  for (slam::Camera& camera : map->cameras) {
    camera.pyramid = support::textured_pyramid(160, 120, static_cast<unsigned int>(camera.id));
    camera.thumbnail = boost::make_shared<slam::RelocalizerTemplate>(camera.pyramid->levels[2].image, 2.8);
  }
  return map;
}

// A frame thread that behaves towards the mapper as the tracker does: it adopts
// each newly published map, writes the tracker's fields into its points, reads
// its up direction and keyframe depths, reports observations, normals and
// outliers, proposes keyframes and asks for modes, at about 30 frames a second.
TEST(MapperThreaded, FakeTrackerBesideTheLoop) {
  support::ScopedConfig config;
  config.reset_to_base();
  slam::Mapper mapper;
  mapper.set_map(arc_map(8, 300), false, true);
  ASSERT_TRUE(mapper.running());
  const int first_version = mapper.get_map()->version;

  std::atomic<int> adopted(0), proposed(0), reads(0);
  std::thread tracker([&] {
    MapPtr map;
    for (int frame = 1; frame <= 60; ++frame) {
      const MapPtr published = mapper.get_map();
      if (published != map) {
        map = published;
        ++adopted;
        // Its derived values were filled for this version before publication.
        EXPECT_EQ(map->up_direction_version, map->version);
        for (const slam::Camera& camera : map->cameras) EXPECT_EQ(camera.mean_depth_version, map->version);
      }
      double sink = map->up_direction()[2];
      for (slam::Camera& camera : map->cameras) sink += camera.mean_depth();
      reads += sink != 0;
      for (size_t i = frame % 3; i < map->points.size(); i += 3) {
        slam::Point& point = map->points[i];
        point.reported_u = static_cast<float>(frame);
        point.reported_v = 1.0f;
        point.reported_value = frame % 3;
        point.reported_frame = frame;
        point.extra_3 = frame;
        point.marks[0] = 1;
        point.marks[1] = static_cast<uint8_t>(frame & 1);
        mapper.queue_observation(point.id, point.reported_u, point.reported_v, point.reported_value, frame);
        mapper.below_tracker_mode_bound(point.id);
      }
      if (frame % 7 == 0) mapper.queue_point_vector(map->points[frame].id, 0, 0, -1);
      if (frame % 13 == 0) mapper.queue_point_id(map->points[2 * frame].id);
      if (frame % 10 == 0 && mapper.keyframe_queue().size() < mapper.max_keyframe_queue_size()) {
        // A keyframe beside one of the map's, measuring what that one measures.
        const slam::Camera& near = map->cameras[frame % map->cameras.size()];
        const TooN::SE3<double> pose = TooN::SE3<double>(TooN::makeVector(0.02, 0.0, 0.0, 0.0, 0.0, 0.0)) * near.pose;
        slam::Camera keyframe(pose, near.camera_model, support::textured_pyramid(160, 120, 100 + frame), false,
                              near.gravity_acceleration, frame);
        std::vector<slam::Measurement> measurements;
        for (const slam::Measurement& m : near.measurements)
          measurements.push_back(slam::Measurement(m.image_position[0], m.image_position[1], m.level(), m.point_id));
        if (mapper.add_keyframe(keyframe, measurements, {}, frame == 30)) ++proposed;
      }
      if (frame == 20) mapper.request_mode(slam::Mapper::kModeOneKeyframe);
      if (frame == 35) mapper.request_mode(slam::Mapper::kModeTracker);
      if (frame == 50) mapper.request_mode(slam::Mapper::kModeContinuous);
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  });
  tracker.join();
  EXPECT_TRUE(eventually([&] { return mapper.keyframe_queue().size() == 0; }));
  mapper.stop();
  mapper.join();
  EXPECT_GT(proposed.load(), 0);
  EXPECT_GT(adopted.load(), 1);
  const MapPtr last = mapper.get_map();
  EXPECT_GT(last->version, first_version);
  EXPECT_EQ(support::map_invariant_violations(*last), "");
}

// The mapper as the analyzer and the tracker use it, on a rendered sequence: a
// map of three keyframes is installed and started, and three more keyframes
// arrive as the tracker would propose them (its poses 2.4 mm off the truth, its
// measurements of the map's points). Every measurement carries 0.3 px of noise.
// Each keyframe is added and adjusted at once, and then entered into the map's
// relocalizer.
TEST(MapperThreaded, KeyframesOfARenderedSequence) {
  support::ScopedConfig config;
  config.reset_to_base();
  const support::Sequence& sequence = support::smooth_sequence();
  support::SceneMapOptions options;
  options.measure_in_other_keyframes = true;
  const std::vector<int> frames = {0, 9, 18, 27, 36, 45};
  const MapPtr map = support::build_scene_map(support::standard_scene(), support::scene_camera(),
                                              support::sequence_keyframes(sequence, frames), options);
  map->cameras[0].fixed = map->cameras[1].fixed = true;  // the gauge, scale included
  support::Random random(5);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  for (slam::Camera& camera : map->cameras)
    for (slam::Measurement& m : camera.measurements) m.image_position += TooN::makeVector(noise(random), noise(random));
  struct Proposal {
    slam::Camera keyframe;
    std::vector<slam::Measurement> measurements;
  };
  std::vector<Proposal> proposals;
  for (int k = 3; k < 6; ++k) {
    const slam::Camera& truth = map->cameras[k];
    const TooN::SE3<double> pose = TooN::SE3<double>(TooN::makeVector(0.002, -0.001, 0.001, 0.0, 0.0, 0.0)) * truth.pose;
    std::vector<slam::Measurement> measurements;
    for (const slam::Measurement& m : truth.measurements)
      measurements.push_back(slam::Measurement(m.image_position[0], m.image_position[1], m.level(), m.point_id));
    proposals.push_back(Proposal{slam::Camera(pose, truth.camera_model, truth.pyramid, false,
                                              truth.gravity_acceleration, k),
                                 measurements});
  }
  while (map->cameras.size() > 3) map->remove_camera(map->cameras.back(), nullptr);

  // The epipolar search's fresh points would need more than the base text's
  // 20 iterations to converge, and an unconverged immediate adjustment removes
  // its keyframe: this test is about the loop, not the search.
  slam::debug_settings.point_search_disabled = true;
  slam::Mapper mapper;
  mapper.set_map(map, false, true);
  for (const Proposal& p : proposals) ASSERT_TRUE(mapper.add_keyframe(p.keyframe, p.measurements, {}, false));
  // What a save waits for: once every queued keyframe is taken in, the
  // published map holds them.
  EXPECT_EQ(mapper.wait_for_queued_keyframes(30.0), 0u);
  EXPECT_EQ(mapper.get_map()->cameras.size(), 6u);
  EXPECT_TRUE(eventually([&] {
    return mapper.keyframe_queue().size() == 0 && mapper.status() == slam::Mapper::kStatusWaiting;
  }));
  mapper.stop();
  mapper.join();
  slam::debug_settings.point_search_disabled = false;
  const MapPtr published = mapper.get_map();
  ASSERT_EQ(published->cameras.size(), 6u);
  EXPECT_EQ(support::map_invariant_violations(*published), "");
  // The adjusted map agrees with its measurements to the noise, and every
  // keyframe stays near its true pose (the noise leaves about 1 mm of play).
  double sum = 0;
  int count = 0;
  for (size_t k = 0; k < 6; ++k) {
    const slam::Camera& camera = published->cameras[k];
    const TooN::SE3<double> error = camera.pose * sequence.frame(frames[k]).pose.inverse();
    EXPECT_LT(TooN::norm(error.ln()), k < 2 ? 1e-12 : 3e-3) << k;
    EXPECT_GT(camera.measurements.size(), 100u) << k;
    for (const slam::Measurement& m : camera.measurements) {
      const slam::Point& point = published->points[published->point_index(m.point_id)];
      const TooN::Vector<2> pixel = camera.camera_model.project(camera.pose * point.position);
      const double scale = 1 << m.level();
      const TooN::Vector<2> offset = (pixel - TooN::makeVector(SIFT::level_coordinate(m.image_position[0], m.level(), 0),
                                                               SIFT::level_coordinate(m.image_position[1], m.level(), 0))) /
                                     scale;
      sum += offset * offset;
      ++count;
    }
  }
  EXPECT_LT(std::sqrt(sum / (2 * count)), 0.3);
  // The new keyframes went on into the map's relocalizer, whose index marks
  // what it takes in.
  EXPECT_TRUE(slam::MapperTestAccess(mapper).relocalizer_backlog.empty());
  for (size_t k = 3; k < 6; ++k) {
    int entered = 0;
    for (const slam::Measurement& m : published->cameras[k].measurements)
      entered += (m.flags & slam::Measurement::kInRelocalizer) != 0;
    EXPECT_GT(entered, 0) << k;
  }
  EXPECT_GT(published->relocalizer->memory_usage(), 0u);
}

TEST(MapperThreaded, StatusGoesFromIdleThroughTheTurnToWaiting) {
  support::ScopedConfig config;
  config.reset_to_base();
  slam::Mapper mapper;
  slam::MapperTestAccess access(mapper);
  EXPECT_EQ(mapper.status(), slam::Mapper::kStatusIdle);
  mapper.set_map(support::make_ring_map(4, 40, 40, 1), false, false);
  {
    // The turn stops on the update mutex right after announcing itself.
    boost::mutex::scoped_lock hold(access.update_mutex);
    mapper.start();
    EXPECT_TRUE(eventually([&] { return mapper.status() == slam::Mapper::kStatusTurnStart; }));
  }
  EXPECT_TRUE(eventually([&] { return mapper.status() == slam::Mapper::kStatusWaiting; }));
  // A waiting loop wakes on stop and ends.
  support::Watchdog watchdog("stopping and joining the waiting loop", kWatchdogSeconds);
  mapper.stop();
  mapper.join();
  EXPECT_FALSE(access.thread.joinable());
  EXPECT_EQ(mapper.status(), slam::Mapper::kStatusWaiting);
}

std::set<std::string> thread_names() {
  std::set<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return names;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  closedir(tasks);
  return names;
}

TEST(MapperThreaded, LoopThreadIsNamed) {
  support::ScopedConfig config;
  config.reset_to_base();
  slam::Mapper mapper;
  mapper.set_map(support::make_ring_map(4, 40, 40, 1), false, true);
  EXPECT_TRUE(eventually([&] { return mapper.status() == slam::Mapper::kStatusWaiting; }));
  EXPECT_EQ(thread_names().count("MapperProcessQu"), 1u);
}

// Without a loop to take them, queued keyframes are not waited for: the wait
// returns at once with how many the published map lacks.
TEST(MapperThreaded, NoLoopNoWaitForQueuedKeyframes) {
  support::ScopedConfig config;
  config.reset_to_base();
  support::Watchdog watchdog("waiting for keyframes that no loop takes", 10);
  slam::Mapper mapper;
  const MapPtr map = support::make_ring_map(4, 40, 40, 1);
  mapper.set_map(map, false, false);
  EXPECT_EQ(mapper.wait_for_queued_keyframes(30.0), 0u);
  ASSERT_TRUE(mapper.add_keyframe(map->cameras[0], {}, {}, false));
  EXPECT_EQ(mapper.wait_for_queued_keyframes(30.0), 1u);
}

TEST(MapperThreaded, TheLoopRunsOnce) {
  support::ScopedConfig config;
  config.reset_to_base();
  // A second start must not join the running loop (which waits for keyframes).
  support::Watchdog watchdog("starting, stopping, joining and destroying the loop", kWatchdogSeconds);
  slam::Mapper mapper;
  slam::MapperTestAccess access(mapper);
  mapper.set_map(support::make_ring_map(4, 40, 40, 1), false, false);
  mapper.start();
  const boost::thread::id loop = access.thread.get_id();
  mapper.start();  // while it runs
  EXPECT_EQ(access.thread.get_id(), loop);
  mapper.stop();
  mapper.join();
  mapper.start();  // after it ran: its queue is released for good
  EXPECT_FALSE(access.thread.joinable());
  EXPECT_FALSE(mapper.running());
}

TEST(MapperThreaded, StartWaitsForTheStereoWorkerToFinish) {
  support::ScopedConfig config;
  config.reset_to_base();
  slam::Mapper mapper;
  slam::MapperTestAccess access(mapper);
  access.working_map = support::make_ring_map(4, 40, 40, 1);
  std::atomic<bool> finish(false);
  // A stand-in for the stereo-initialisation worker on the mapper's thread.
  access.stereo_initializing = true;
  access.thread = boost::thread([&] {
    while (!finish) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    access.stereo_initializing.store(false, std::memory_order_release);
  });
  const boost::thread::id worker = access.thread.get_id();
  {
    // The worker waits for `finish`, which comes after start: start must not
    // join it.
    support::Watchdog watchdog("start while the stereo worker runs", kWatchdogSeconds);
    mapper.start();
  }
  EXPECT_EQ(access.thread.get_id(), worker);
  EXPECT_FALSE(mapper.running());
  finish = true;
  EXPECT_TRUE(eventually([&] { return !mapper.stereo_initializing(); }));
  {
    support::Watchdog watchdog("start after the stereo worker finished", kWatchdogSeconds);
    mapper.start();  // joins the finished worker, then runs the loop
  }
  EXPECT_TRUE(mapper.running());
  EXPECT_TRUE(eventually([&] { return mapper.status() == slam::Mapper::kStatusWaiting; }));
  support::Watchdog watchdog("stopping and joining the loop", kWatchdogSeconds);
  mapper.stop();
  mapper.join();
}

TEST(MapperThreaded, DestructionDuringAnAdjustmentReturns) {
  support::ScopedConfig config;
  config.reset_to_base();
  std::unique_ptr<slam::Mapper> mapper(new slam::Mapper);
  slam::MapperTestAccess(*mapper).global_ba_pending = true;
  mapper->set_map(arc_map(10, 400), false, true);
  EXPECT_TRUE(eventually([&] { return mapper->status() == slam::Mapper::kStatusGlobalAdjustment; }));
  support::Watchdog watchdog("destroying the mapper during an adjustment", kWatchdogSeconds);
  mapper.reset();
}

// The one key that only the bundle adjuster reads. Left out of the store, it
// is recorded with its default (0, which also keeps the adjustment from ever
// converging) when the mapper builds its adjuster, after the mapper has armed
// the adjustment's abort: its appearance in the store says that the adjustment
// is under way, and it stays there, so a test cannot miss it.
const char* const kAdjusterStartKey = "bundleadjuster.focal_convergence_threshold";

// Seconds a requested global adjustment of a 10-keyframe map, capped at
// `iterations`, runs on after its adjuster is built: until it ends by itself,
// or, with `stop`, until the mapper is stopped and joined. A stop that takes
// longer than `bound` seconds ends the adjustment through the abort flag
// itself, so that the test ends. `store`: the configuration to run with,
// without kAdjusterStartKey.
double adjustment_seconds(const slam::Config& store, int iterations, bool stop, double bound) {
  slam::global_config.clear();
  for (const auto& entry : store) slam::global_config.set_values(entry.first, entry.second);
  slam::global_config.set_value("bundleadjuster.max_iterations", std::to_string(iterations));
  // A requested global adjustment is an abortable one.
  slam::debug_settings.global_bundle_adjustment_requested = true;
  slam::Mapper mapper;
  mapper.set_map(arc_map(10, 400), false, true);
  EXPECT_TRUE(eventually([] { return !slam::global_config.get_values(kAdjusterStartKey).empty(); }))
      << "the adjustment never started";
  const auto start = std::chrono::steady_clock::now();
  const auto seconds_since_start = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double seconds = 0;
  if (stop) {
    std::atomic<bool> joined(false);
    std::thread stopper([&] {
      mapper.stop();
      mapper.join();
      joined = true;
    });
    while (!joined.load() && seconds_since_start() < bound) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seconds = seconds_since_start();
    if (!joined.load()) slam::MapperTestAccess(mapper).keyframe_added = true;
    stopper.join();
  } else {
    EXPECT_TRUE(eventually([&] { return mapper.status() != slam::Mapper::kStatusGlobalAdjustment; }));
    seconds = seconds_since_start();
    mapper.stop();
    mapper.join();
  }
  slam::debug_settings.global_bundle_adjustment_requested = false;
  return seconds;
}

// An adjustment that would run on (no convergence, the most iterations the
// range allows) ends when the mapper is stopped, so that whoever stops it (the
// destruction of the kit, also at process exit) does not wait for it. The
// same adjustment with a tenth of the iterations, run to its end first, sets
// the measure on the machine as loaded as it is: stopping must take less
// than twice that, a fifth of the whole adjustment (it took a hundredth of
// the whole, also beside a busy loop on every core).
TEST(MapperThreaded, StopAbortsAnAdjustmentInProgress) {
  support::ScopedConfig config;
  config.reset_to_base();
  for (const char* key : {"bundleadjuster.point_convergence_threshold", "bundleadjuster.camera_pos_convergence_threshold",
                          "bundleadjuster.camera_rot_convergence_threshold"}) {
    config.set(key, "0");
  }
  slam::Config store;
  for (const auto& entry : slam::global_config)
    if (entry.first != kAdjusterStartKey) store.set_values(entry.first, entry.second);

  const double tenth = adjustment_seconds(store, 100, false, 0);
  const double bound = 2 * tenth;
  const double stopped = adjustment_seconds(store, 1000, true, bound);
  std::printf("a tenth of the adjustment %.3f s; stopped after its start in %.3f s\n", tenth, stopped);
  EXPECT_LT(stopped, bound) << std::fixed << std::setprecision(3) << "stopping the mapper took " << stopped
                            << " s, twice a tenth of the adjustment " << bound
                            << " s: the stop did not end the adjustment in progress";
}

}  // namespace

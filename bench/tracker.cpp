// Tracking 640x480 frames against a map of about 2000 points in 40 keyframes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include <boost/make_shared.hpp>
#include <benchmark/benchmark.h>

#include "config/builtin_config.h"
#include "config/config.h"
#include "slam/mapping/mapper.h"
#include "slam/tracking/tracker.h"
#include "tools/scene/scene.h"
#include "tools/scene/scene_map.h"
#include "tools/scene/sequence.h"

namespace {

const double kRadius = 1.8;
const double kHeight = 1.4;

TooN::SE3<double> circle_view(double azimuth) { return support::scene_view(azimuth, kHeight, kRadius); }

// 40 keyframes around the standard scene (9 degrees apart) with up to 70 new points
// each, every point measured in all keyframes that see it; 150 frames walking a
// third of the circle between them, rendered before any timing.
struct Workload {
  Workload() : camera(support::scene_camera(640, 480)) {
    slam::global_config.load_text(slam::builtin_config_texts.at("Orbweave"), "");
    map = boost::make_shared<slam::Map>(support::circle_map());
    std::vector<TooN::SE3<double> > poses;
    for (int k = 0; k < 150; ++k) poses.push_back(circle_view(0.2 + 0.014 * k));
    sequence.reset(new support::Sequence(support::standard_scene(), camera, poses));
    for (int k = 0; k < sequence->size(); ++k) sequence->pyramid(k);
  }

  vision::CameraModel camera;
  boost::shared_ptr<slam::Map> map;
  boost::shared_ptr<support::Sequence> sequence;
};

const Workload& workload() {
  static const Workload w;
  return w;
}

// One call of Tracker::track per iteration, through the frames in order (the
// tracker restarts at the first frame's pose after the last). The median time
// of the tracked frames is the figure to watch.
void BM_TrackerTrackFrame(benchmark::State& state) {
  const Workload& w = workload();
  const boost::shared_ptr<slam::Map> map = boost::make_shared<slam::Map>(*w.map);
  slam::Tracker tracker(map);
  const support::Sequence& sequence = *w.sequence;
  tracker.set_pose(map->cameras[0].id, sequence.frame(0).pose);
  std::vector<double> tracked_times;
  int k = 1, frames = 0;
  for (auto _ : state) {
    const support::SequenceFrame& f = sequence.frame(k);
    const auto start = std::chrono::steady_clock::now();
    const slam::Tracker::TrackResult result =
        tracker.track(sequence.pyramid(k), TooN::Zeros, f.gyro, boost::none, f.gravity, w.camera,
                      support::Sequence::kFrameInterval, false, nullptr);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    benchmark::DoNotOptimize(result.num_inliers);
    ++frames;
    if (tracker.is_tracking()) tracked_times.push_back(seconds);
    if (++k == sequence.size()) {
      k = 1;
      tracker.set_pose(map->cameras[0].id, sequence.frame(0).pose);
    }
  }
  std::sort(tracked_times.begin(), tracked_times.end());
  state.counters["points"] = static_cast<double>(map->points.size());
  state.counters["keyframes"] = static_cast<double>(map->cameras.size());
  state.counters["tracked"] = frames ? static_cast<double>(tracked_times.size()) / frames : 0.0;
  state.counters["median_ms"] = tracked_times.empty() ? 0.0 : 1e3 * tracked_times[tracked_times.size() / 2];
}
BENCHMARK(BM_TrackerTrackFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The same with a running mapper attached: published maps adopted every frame,
// observation reports, keyframe decisions and keyframes queued (the mapper's
// thread works beside the frame thread on another core).
void BM_TrackerTrackFrameWithMapper(benchmark::State& state) {
  const Workload& w = workload();
  slam::Mapper mapper;
  mapper.set_map(boost::make_shared<slam::Map>(*w.map), false, true);
  slam::Tracker tracker(mapper.get_map());
  const support::Sequence& sequence = *w.sequence;
  tracker.set_pose(tracker.map()->cameras[0].id, sequence.frame(0).pose);
  std::vector<double> tracked_times;
  int k = 1, frames = 0, keyframes = 0;
  for (auto _ : state) {
    const support::SequenceFrame& f = sequence.frame(k);
    const auto start = std::chrono::steady_clock::now();
    const slam::Tracker::TrackResult result =
        tracker.track(sequence.pyramid(k), TooN::Zeros, f.gyro, boost::none, f.gravity, w.camera,
                      support::Sequence::kFrameInterval, false, &mapper);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    keyframes += result.keyframe_added;
    ++frames;
    if (tracker.is_tracking()) tracked_times.push_back(seconds);
    if (++k == sequence.size()) {
      k = 1;
      tracker.reset_pose(tracker.map()->cameras[0].id, sequence.frame(0).pose);
    }
  }
  mapper.stop();
  mapper.join();
  std::sort(tracked_times.begin(), tracked_times.end());
  state.counters["keyframes_added"] = keyframes;
  state.counters["tracked"] = frames ? static_cast<double>(tracked_times.size()) / frames : 0.0;
  state.counters["median_ms"] = tracked_times.empty() ? 0.0 : 1e3 * tracked_times[tracked_times.size() / 2];
}
BENCHMARK(BM_TrackerTrackFrameWithMapper)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

// Relocalization against a map of 40 keyframes around the standard scene with its
// descriptor index filled, and the entry of one keyframe into an index.
#include <chrono>
#include <cmath>
#include <vector>

#include <boost/make_shared.hpp>
#include <benchmark/benchmark.h>

#include "config/builtin_config.h"
#include "config/config.h"
#include "slam/map/map.h"
#include "slam/tracking/relocalizer.h"
#include "slam/tracking/relocalizer_impl.h"
#include "tools/scene/impl_access.h"
#include "tools/scene/scene.h"
#include "tools/scene/scene_map.h"

namespace {

TooN::SE3<double> circle_view(double azimuth) { return support::scene_view(azimuth, 1.4, 1.8); }

// The 40-keyframe map around the standard scene (support::circle_map) with its
// own index, filled by add_map; 640x480 frames rendered between the keyframes,
// before any timing.
struct Workload {
  Workload() : camera(support::scene_camera(640, 480)) {
    slam::global_config.load_text(slam::builtin_config_texts.at("Orbweave"), "");
    map = boost::make_shared<slam::Map>(support::circle_map());
    map->relocalizer = boost::make_shared<slam::Relocalizer>();
    map->relocalizer->add_map(*map);
    for (int i = 0; i < 8; ++i) {
      poses.push_back(circle_view(2 * M_PI * (5 * i + 0.5) / 40));
      frames.push_back(support::render_pyramid(support::standard_scene(), poses.back(), camera));
    }
  }

  vision::CameraModel camera;
  boost::shared_ptr<slam::Map> map;
  std::vector<TooN::SE3<double> > poses;
  std::vector<boost::shared_ptr<SIFT::Pyramid> > frames;
};

const Workload& workload() {
  static const Workload w;
  return w;
}

// One synchronous relocalization of a 640x480 frame whose corners are not yet
// detected: detection, descriptors, matching and the pose estimation.
void BM_RelocalizeFrame(benchmark::State& state) {
  const Workload& w = workload();
  size_t k = 0, found = 0, attempts = 0;
  for (auto _ : state) {
    SIFT::Pyramid& frame = *w.frames[k];
    frame.clear_corners();
    const auto start = std::chrono::steady_clock::now();
    const boost::optional<TooN::SE3<double> > pose =
        w.map->relocalizer->relocalize(*w.map, frame, support::gravity_in_camera(w.poses[k]), w.camera);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    found += pose ? 1 : 0;
    ++attempts;
    k = (k + 1) % w.frames.size();
  }
  state.counters["found"] = attempts ? static_cast<double>(found) / attempts : 0.0;
  state.counters["entries"] = static_cast<double>(slam::impl_of(*w.map->relocalizer).index.size());
}
BENCHMARK(BM_RelocalizeFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// add_keyframe of the last keyframe into an index that holds the other 39, as
// the mapper enters each new keyframe.
void BM_RelocalizerAddKeyframe(benchmark::State& state) {
  const Workload& w = workload();
  size_t entered = 0;
  for (auto _ : state) {
    slam::Map map(*w.map);
    map.relocalizer = boost::make_shared<slam::Relocalizer>();
    for (size_t i = 0; i + 1 < map.cameras.size(); ++i) map.relocalizer->add_keyframe(map, map.cameras[i].id);
    const size_t before = slam::impl_of(*map.relocalizer).index.size();
    const auto start = std::chrono::steady_clock::now();
    map.relocalizer->add_keyframe(map, map.cameras.back().id);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    entered = slam::impl_of(*map.relocalizer).index.size() - before;
  }
  state.counters["measurements"] = static_cast<double>(w.map->cameras.back().measurements.size());
  state.counters["entered"] = static_cast<double>(entered);
}
BENCHMARK(BM_RelocalizerAddKeyframe)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

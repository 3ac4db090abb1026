// Map initialisation and growth at 640x480: one basic-initializer step with
// its 150 tracked corners (goal 2 ms), the epipolar search for new points
// between two keyframes (goal 10 ms), and keyframe processing without its
// adjustment on the 40-keyframe circle map (goal 30 ms).
#include <boost/make_shared.hpp>
#include <benchmark/benchmark.h>

#include "config/builtin_config.h"
#include "config/config.h"
#include "slam/mapping/basic_initializer.h"
#include "slam/mapping/mapper.h"
#include "tools/scene/scene.h"
#include "tools/scene/scene_map.h"
#include "tools/scene/sequence.h"

namespace {

void load_base_config() { slam::global_config.load_text(slam::builtin_config_texts.at("Orbweave"), ""); }

// Steps over frames 5-14 of the sideways walk (the frames before acceptance,
// every one evaluated); the four warm-up steps after each restart are not timed.
void BM_BasicInitializerStep(benchmark::State& state) {
  load_base_config();
  const support::Sequence& sequence = support::sideways_sequence();
  for (int k = 0; k < 15; ++k) sequence.pyramid(k);
  slam::BasicInitializer initializer;
  const auto step = [&](int k) {
    const support::SequenceFrame& f = sequence.frame(k);
    return initializer.process(sequence.pyramid(k), sequence.camera(), f.gravity, f.gyro,
                               support::Sequence::kFrameInterval);
  };
  int k = 15;
  for (auto _ : state) {
    if (k == 15) {
      state.PauseTiming();
      initializer.reset();
      for (k = 0; k < 5; ++k) step(k);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(step(k++));
  }
  state.counters["tracked"] = static_cast<double>(initializer.tracked_corners().size());
}
BENCHMARK(BM_BasicInitializerStep)->Unit(benchmark::kMillisecond);

// Keyframes at frames 0 and 10 of the sideways walk (10 cm apart) with the
// points the scene-map builder takes; each run searches a fresh copy (the
// corners of both pyramids stay detected, as for the mapper's recent keyframes).
void BM_SearchNewPoints(benchmark::State& state) {
  load_base_config();
  const support::Sequence& sequence = support::sideways_sequence();
  const boost::shared_ptr<slam::Map> source =
      support::build_scene_map(sequence.scene(), sequence.camera(), support::sequence_keyframes(sequence, {0, 10}));
  slam::Mapper mapper;
  size_t added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    slam::Map map(*source);
    const size_t before = map.points.size();
    state.ResumeTiming();
    mapper.search_new_points(mapper.settings().epipolar, map, map.cameras[0], map.cameras[1].id, 0, true, nullptr);
    added = map.points.size() - before;
  }
  state.counters["new_points"] = static_cast<double>(added);
}
BENCHMARK(BM_SearchNewPoints)->Unit(benchmark::kMillisecond);

// A keyframe between two of the circle map's keyframes, processed with the
// adjustment only marked pending.
void BM_ProcessKeyframeWithoutAdjustment(benchmark::State& state) {
  load_base_config();
  slam::global_config.set_value("slam.mapper.force_local_ba_after_new_keyframe", "0");
  slam::global_config.set_value("slam.merge_points", "0");
  const vision::CameraModel camera = support::scene_camera(640, 480);
  const slam::Map& circle = support::circle_map();
  const TooN::SE3<double> pose = support::scene_view(0.5 * 2 * M_PI / 40, 1.4, 1.8);
  const boost::shared_ptr<SIFT::Pyramid> pyramid = support::render_pyramid(support::standard_scene(), pose, camera);
  const slam::Camera keyframe(pose, camera, pyramid, false, support::gravity_in_camera(pose), 0);
  size_t points = 0;
  for (auto _ : state) {
    state.PauseTiming();
    slam::Mapper mapper;
    mapper.set_map(boost::make_shared<slam::Map>(circle), false, false);
    mapper.add_keyframe(keyframe, {}, {}, false);
    // The worst case: no corners detected yet on the nearest keyframe nor grids
    // on the new one.
    for (const slam::Camera& camera : mapper.working_map()->cameras) camera.pyramid->clear_corners();
    pyramid->clear_corners();
    state.ResumeTiming();
    mapper.process_keyframe();
    points = mapper.working_map()->points.size();
  }
  state.counters["keyframes"] = static_cast<double>(circle.cameras.size());
  state.counters["points_before"] = static_cast<double>(circle.points.size());
  state.counters["points_after"] = static_cast<double>(points);
}
BENCHMARK(BM_ProcessKeyframeWithoutAdjustment)->Unit(benchmark::kMillisecond);

}  // namespace

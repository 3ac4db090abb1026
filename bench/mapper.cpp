// The mapper's recurring work on a map of 40 keyframes and 2000 points (the
// bundle-adjustment problem as a map, 0.5 px noise). Goals on one core: an idle
// loop turn (reports, publish with its map copy, mode) 1 ms; one frame's 300
// observation reports 30 µs on the frame thread; culling 45 keyframes 5 ms;
// point merging and the normal step 5 ms each; a local adjustment of a
// 10-keyframe window 35 ms, problem building included (five iterations, as in
// BM_BundleAdjustLocal10Keyframes2000Points).
#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include "slam/mapping/mapper.h"
#include "tools/scene/bundle_problem.h"
#include "tools/scene/scoped_config.h"

namespace {

typedef boost::shared_ptr<slam::Map> MapPtr;

MapPtr bench_map(int keyframes) {
  support::BundleProblemOptions options;
  options.num_cameras = keyframes;
  options.num_fixed_cameras = 2;
  options.num_points = 2000;
  options.pixel_noise = 0.5;
  return support::BundleProblem(options).make_map();
}

void BM_MapperIdleTurn(benchmark::State& state) {
  support::ScopedConfig config;
  config.reset_to_base();
  slam::Mapper mapper;
  mapper.set_map(bench_map(40), false, false);
  for (auto _ : state) {
    mapper.apply_pending_reports();
    mapper.publish_map();
    mapper.update_mode();
  }
  state.counters["points"] = static_cast<double>(mapper.working_map()->points.size());
}
BENCHMARK(BM_MapperIdleTurn)->Unit(benchmark::kMicrosecond);

void BM_MapperObservationReports300(benchmark::State& state) {
  support::ScopedConfig config;
  config.reset_to_base();
  slam::Mapper mapper;
  mapper.set_map(bench_map(40), false, false);
  int frame = 0;
  for (auto _ : state) {
    ++frame;
    for (int k = 0; k < 300; ++k) mapper.queue_observation(1 + 2 * k, 10.5f, 20.5f, k % 3, frame);
    // The mapper's drain, between frames.
    state.PauseTiming();
    mapper.apply_pending_observations();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MapperObservationReports300)->Unit(benchmark::kMicrosecond)->Iterations(200);

// Runs `work` on a fresh mapper over a copy of `map` per iteration; neither the
// copy nor the mapper's construction and destruction is timed.
template <class Work>
void on_fresh_copies(benchmark::State& state, const MapPtr& map, Work work) {
  boost::optional<slam::Mapper> mapper;
  for (auto _ : state) {
    state.PauseTiming();
    mapper.emplace();
    mapper->set_map(boost::make_shared<slam::Map>(*map), false, false);
    state.ResumeTiming();
    work(*mapper);
    state.PauseTiming();
    mapper.reset();
    state.ResumeTiming();
  }
}

void BM_MapperCull45Keyframes(benchmark::State& state) {
  support::ScopedConfig config;
  config.reset_to_base();
  const MapPtr map = bench_map(45);
  on_fresh_copies(state, map, [](slam::Mapper& mapper) { mapper.cull_keyframes(); });
}
BENCHMARK(BM_MapperCull45Keyframes)->Unit(benchmark::kMillisecond);

void BM_MapperMergePoints(benchmark::State& state) {
  support::ScopedConfig config;
  config.reset_to_base();
  const MapPtr map = bench_map(40);
  on_fresh_copies(state, map, [](slam::Mapper& mapper) { benchmark::DoNotOptimize(mapper.merge_points()); });
}
BENCHMARK(BM_MapperMergePoints)->Unit(benchmark::kMillisecond);

void BM_MapperNormals(benchmark::State& state) {
  support::ScopedConfig config;
  config.reset_to_base();
  const MapPtr map = bench_map(40);
  on_fresh_copies(state, map, [](slam::Mapper& mapper) { mapper.estimate_normals(); });
}
BENCHMARK(BM_MapperNormals)->Unit(benchmark::kMillisecond);

void BM_MapperLocalAdjustment10Keyframes(benchmark::State& state) {
  support::ScopedConfig config;
  config.reset_to_base();
  config.set("slam.mapper.num_keyframes_local_bundleadjust", "10");
  // Thresholds of 0 never pass, so all five iterations run.
  config.set("bundleadjuster.max_iterations", "5");
  config.set("bundleadjuster.point_convergence_threshold", "0");
  config.set("bundleadjuster.camera_pos_convergence_threshold", "0");
  config.set("bundleadjuster.camera_rot_convergence_threshold", "0");
  const MapPtr map = bench_map(40);
  on_fresh_copies(state, map, [](slam::Mapper& mapper) { benchmark::DoNotOptimize(mapper.local_bundle_adjust()); });
}
BENCHMARK(BM_MapperLocalAdjustment10Keyframes)->Unit(benchmark::kMillisecond);

}  // namespace

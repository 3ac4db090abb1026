// Bundle adjustment of the synthetic problem (0.5 px noise) for exactly five
// Levenberg-Marquardt iterations: a local window and a global adjustment, filling
// included. Goals on one core: 30 ms local, 150 ms global.
#include <string>

#include <benchmark/benchmark.h>

#include "bundleadjuster/bundle_adjuster.h"
#include "config/config.h"
#include "tools/scene/bundle_problem.h"
#include "tools/scene/scoped_config.h"

namespace {

void run_adjustment(benchmark::State& state, int num_cameras, int num_fixed) {
  support::ScopedConfig config;
  slam::global_config.load_builtin("Orbweave");
  // Thresholds of 0 never pass, so all five iterations run.
  config.set("bundleadjuster.max_iterations", "5");
  config.set("bundleadjuster.point_convergence_threshold", "0");
  config.set("bundleadjuster.camera_pos_convergence_threshold", "0");
  config.set("bundleadjuster.camera_rot_convergence_threshold", "0");
  support::BundleProblemOptions options;
  options.num_cameras = num_cameras;
  options.num_fixed_cameras = num_fixed;
  options.num_points = 2000;
  options.pixel_noise = 0.5;
  const support::BundleProblem problem(options);
  int iterations = 0;
  for (auto _ : state) {
    bundleadjuster::BundleAdjuster adjuster(-1);
    problem.fill(adjuster);
    benchmark::DoNotOptimize(adjuster.run());
    iterations = adjuster.iterations();
  }
  state.counters["lm_iterations"] = iterations;
  state.counters["measurements"] = static_cast<double>(problem.observations.size());
}

void BM_BundleAdjustLocal10Keyframes2000Points(benchmark::State& state) { run_adjustment(state, 10, 2); }
BENCHMARK(BM_BundleAdjustLocal10Keyframes2000Points)->Unit(benchmark::kMillisecond);

void BM_BundleAdjustGlobal40Keyframes2000Points(benchmark::State& state) { run_adjustment(state, 40, 1); }
BENCHMARK(BM_BundleAdjustGlobal40Keyframes2000Points)->Unit(benchmark::kMillisecond);

}  // namespace

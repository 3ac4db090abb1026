#include "bundleadjuster/bundle_adjuster.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "tools/scene/bundle_problem.h"
#include "tools/scene/geometry_checks.h"
#include "tools/scene/scoped_config.h"

namespace {

using bundleadjuster::BundleAdjuster;

// An abort set by another thread while the run is under way stops it after the
// attempt in progress, keeping the steps accepted so far (result 2).
TEST(BundleAdjusterThreaded, AbortFromAnotherThreadStopsALongRun) {
  support::ScopedConfig config;
  slam::global_config.load_builtin("Orbweave");
  support::BundleProblemOptions options;
  options.num_points = 500;
  options.pixel_noise = 0.5;
  const support::BundleProblem problem(options);

  // How long two iterations take here (sanitizers and load change it a lot); the
  // abort comes after ten times that, so steps have been accepted by then.
  config.set("bundleadjuster.max_iterations", "2");
  const auto begin = std::chrono::steady_clock::now();
  {
    BundleAdjuster probe(-1);
    problem.fill(probe);
    probe.run();
  }
  const auto two_iterations = std::chrono::steady_clock::now() - begin;

  // A run that outlasts the abort: nothing converges, and the iteration limit
  // is the largest the key takes.
  config.set("bundleadjuster.max_iterations", "1000");
  config.set("bundleadjuster.point_convergence_threshold", "0");
  config.set("bundleadjuster.camera_pos_convergence_threshold", "0");
  config.set("bundleadjuster.camera_rot_convergence_threshold", "0");
  BundleAdjuster adjuster(-1);
  problem.fill(adjuster);
  std::atomic<bool> abort(false);
  std::thread setter([&abort, two_iterations] {
    std::this_thread::sleep_for(10 * two_iterations);
    abort = true;
  });
  const int result = adjuster.run(&abort);
  setter.join();
  EXPECT_EQ(result, 2);
  EXPECT_GE(adjuster.iterations(), 1);
  EXPECT_LT(support::centre_distance(adjuster.get_camera(problem.camera_ids[1]).pose, problem.truth.poses[1]),
            support::centre_distance(problem.start.poses[1], problem.truth.poses[1]));
}

}  // namespace

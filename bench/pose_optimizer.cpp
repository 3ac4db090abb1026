// One robust pose step over a tracker-sized measurement list.
#include <vector>

#include <benchmark/benchmark.h>

#include "slam/map/pose_optimizer.h"
#include "tools/scene/synthetic_map.h"
#include "tools/scene/synthetic_world.h"

namespace {

// 300 points in view with 1 px noise and 10% gross outliers, and a start pose a
// little off, as the tracker's pose loop sees them.
struct Problem {
  Problem() {
    const vision::CameraModel camera = support::test_camera_model();
    const TooN::SE3<double> truth = support::look_at(TooN::makeVector(0.5, -1.0, -5.0), TooN::Zeros,
                                                     TooN::makeVector(0.0, -1.0, 0.0));
    support::Random random(3);
    for (const TooN::Vector<3>& p : support::random_points_in_view(300, truth, camera, 3.0, 8.0, random, 20))
      points.push_back(slam::Point(p));
    std::uniform_real_distribution<double> far(-40, 40);
    for (size_t i = 0; i < points.size(); ++i) {
      TooN::Vector<2> pixel = support::project(truth, camera, points[i].position, 1.0, random).pixel;
      if (i % 10 == 0) pixel += TooN::makeVector(far(random), far(random));
      optimizer.measurements.push_back({camera.unproject(pixel), 500.0, 1.0, &points[i]});
    }
    start = support::perturbed(truth, 0.01, 0.003, random);
  }
  std::vector<slam::Point> points;
  slam::PoseOptimizer optimizer;
  TooN::SE3<double> start;
};

// One build_system step from the start pose, with or without the gravity prior.
void run_build_system(benchmark::State& state, bool with_gravity) {
  Problem problem;
  boost::optional<slam::PoseOptimizer::GravityPrior> gravity;
  if (with_gravity) {
    slam::PoseOptimizer::GravityPrior prior;
    prior.gravity = problem.start.get_rotation() * TooN::makeVector(0.0, 9.81, 0.0);
    prior.reference = TooN::makeVector(0.0, -1.0, 0.0);
    gravity = prior;
  }
  std::vector<TooN::Vector<2> > residuals;
  std::vector<double> jacobians;
  slam::SquaredResiduals squared;
  double total = 0;
  for (auto _ : state) {
    TooN::SE3<double> pose = problem.start;
    total += problem.optimizer.build_system(0.001, 1.0, 1e4, gravity, pose, residuals, jacobians, squared);
  }
  benchmark::DoNotOptimize(total);
}

void BM_PoseOptimizerBuildSystem300(benchmark::State& state) { run_build_system(state, false); }
BENCHMARK(BM_PoseOptimizerBuildSystem300);

void BM_PoseOptimizerBuildSystemWithGravity300(benchmark::State& state) { run_build_system(state, true); }
BENCHMARK(BM_PoseOptimizerBuildSystemWithGravity300);

// One Gauss-Newton update with a fixed threshold (an iteration of optimize).
void BM_PoseOptimizerComputeUpdate300(benchmark::State& state) {
  Problem problem;
  TooN::Vector<6> sum = TooN::Zeros;
  for (auto _ : state) sum += problem.optimizer.compute_update(problem.start, 0.001, 100.0);
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_PoseOptimizerComputeUpdate300);

}  // namespace

// Robust homography refinement steps.
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "tools/scene/synthetic_world.h"
#include "vision/homography_refiner.h"

namespace {

using TooN::makeVector;

// One refinement step over the homography tracker's correspondences.
void BM_HomographyRefinerIterate(benchmark::State& state) {
  support::Random random(7);
  std::uniform_real_distribution<double> x(0, 640), y(0, 480), noise(-0.5, 0.5);
  // The last row makes the divisor q[2] vary over the image, from 0.952 at (0, 480) to 1.128 at
  // (640, 0), so the points below need the perspective division.
  const TooN::Matrix<3> truth = TooN::Data(1.05, 0.08, 12.0, -0.06, 0.97, -7.5, 2e-4, -1e-4, 1.0);
  std::vector<vision::HomographyCorrespondence> list;
  for (int i = 0; i < state.range(0); ++i) {
    vision::HomographyCorrespondence c;
    c.first = makeVector(x(random), y(random), 1.0);
    TooN::Vector<3> q = truth * c.first;
    c.second = makeVector(q[0] / q[2] + noise(random), q[1] / q[2] + noise(random), 1.0);
    c.first_weight = c.second_weight = c.error_scale = 1.0;
    c.cost = 0;
    list.push_back(c);
  }
  vision::HomographyRefiner refiner(list);
  TooN::Matrix<3> h = truth;
  // h lives outside the loop, so each step starts from what the previous one left in it, beginning
  // at the true homography.
  for (auto _ : state) refiner.iterate(h, nullptr, nullptr, nullptr, 0, INFINITY);
  benchmark::DoNotOptimize(h);
}
BENCHMARK(BM_HomographyRefinerIterate)->Arg(100);

}  // namespace

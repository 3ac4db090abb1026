// Patch resampling, SSD and sub-pixel refinement.
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "tools/scene/texture.h"
#include "vision/warped_patch.h"

namespace {

const int kWidth = 640, kHeight = 480;

// Filled on the first call and shared by the benchmarks here, which call it before their timed
// loops.
vision::Image<unsigned char>& frame() {
  static vision::Image<unsigned char> image(kWidth, kHeight);
  static bool filled = false;
  if (!filled) {
    support::fill_texture(image, 17);
    filled = true;
  }
  return image;
}

// A rotation by angle in radians multiplied by scale. For example, warp(0.1, 1.0) has the rows
// (0.995, -0.0998) and (0.0998, 0.995), and warp(0, 1.0) is the identity.
TooN::Matrix<2> warp(double angle, double scale) {
  TooN::Matrix<2> A;
  A[0] = TooN::makeVector(scale * std::cos(angle), -scale * std::sin(angle));
  A[1] = TooN::makeVector(scale * std::sin(angle), scale * std::cos(angle));
  return A;
}

// The function under test is a template argument, so the vector and scalar versions run through
// the same loop without a run-time choice between them.
template <int (*Ssd)(const vision::WarpedPatch&, const vision::ImageSlice<unsigned char>&, int, int)>
void BM_PatchSsd8x8(benchmark::State& state) {
  const vision::Image<unsigned char>& image = frame();
  vision::WarpedPatch patch;
  patch.sample(image, TooN::makeVector(100.0, 100.0), warp(0.1, 1.0));
  // The position walks along rows from 4 to 636 and down from 4 to 476, then starts again. This
  // leaves half a patch of margin at the borders.
  int x = 4, y = 4, total = 0;
  for (auto _ : state) {
    total += Ssd(patch, image, x, y);
    if (++x > kWidth - 4) {
      x = 4;
      if (++y > kHeight - 4) y = 4;
    }
  }
  benchmark::DoNotOptimize(total);
}
BENCHMARK_TEMPLATE(BM_PatchSsd8x8, vision::patch_ssd_8x8);
BENCHMARK_TEMPLATE(BM_PatchSsd8x8, vision::patch_ssd_8x8_scalar);

// One point: resample the patch under a small rotation, make the template and
// refine a whole-pixel match a fraction of a pixel away. The points are
// corner-like (large smaller eigenvalue), as the trackers' points are.
void BM_WarpedPatchSampleAndRefine(benchmark::State& state) {
  const vision::Image<unsigned char>& image = frame();
  std::vector<TooN::Vector<2>> points;
  vision::WarpedPatch probe;
  for (int y = 40; y < kHeight - 40; y += 3) {
    for (int x = 40; x < kWidth - 40; x += 3) {
      probe.sample(image, TooN::makeVector(double(x), double(y)), warp(0, 1.0));
      // The fractions set how far refinement must move. A corner at (100, 100) becomes (100.3,
      // 99.6), which the casts below truncate to the start (100, 99), so the answer lies 0.3 px
      // right and 0.6 px down.
      if (vision::patch_min_eigenvalue(probe.image) > 200) points.push_back(TooN::makeVector(x + 0.3, y - 0.4));
    }
  }
  size_t k = 0;
  int converged = 0;
  for (auto _ : state) {
    const TooN::Vector<2>& p = points[k];
    k = (k + 1) % points.size();
    vision::WarpedPatch patch;
    patch.sample(image, p, warp(0.05, 1.0));
    vision::RefinementPatch refinement;
    refinement.make_template(patch);
    const TooN::Vector<2> refined = refinement.refine_position(image, static_cast<int>(p[0]), static_cast<int>(p[1]));
    // A NaN differs from itself, so this counts the refinements whose x is a number.
    converged += refined[0] == refined[0];
  }
  state.counters["points"] = static_cast<double>(points.size());
  state.counters["converged"] = benchmark::Counter(converged, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WarpedPatchSampleAndRefine);

}  // namespace

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "tools/scene/texture.h"
#include "vision/fast_hessian.h"
#include "vision/image.h"

namespace {

// A 640x480 textured frame as 32-bit pixels (grey in all three colour bytes).
std::vector<std::uint32_t> textured_frame() {
  vision::Image<unsigned char> grey(640, 480);
  support::fill_texture(grey, 11);
  std::vector<std::uint32_t> pixels(640 * 480);
  for (int y = 0; y < grey.height; ++y)
    for (int x = 0; x < grey.width; ++x) {
      const std::uint32_t g = grey(x, y);
      pixels[y * 640 + x] = g | (g << 8) | (g << 16) | 0xff000000u;
    }
  return pixels;
}

// Integral image, all sixteen response layers and the octave detector, optionally
// followed by coarse-to-fine refinement down to layer 0.
void run_detection(benchmark::State& state, bool refine) {
  const std::vector<std::uint32_t> pixels = textured_frame();
  vision::FastHessian detector(640, 480);
  for (auto _ : state) {
    detector.build_integral_image(pixels.data(), pixels.size());
    detector.detect(4);
    if (refine) detector.filter_points(0, 0);
    benchmark::DoNotOptimize(detector.point_count());
  }
  state.counters["points"] = detector.point_count();
}

void BM_FastHessianDetect(benchmark::State& state) { run_detection(state, false); }
BENCHMARK(BM_FastHessianDetect)->Unit(benchmark::kMillisecond);

void BM_FastHessianDetectAndRefine(benchmark::State& state) { run_detection(state, true); }
BENCHMARK(BM_FastHessianDetectAndRefine)->Unit(benchmark::kMillisecond);

}  // namespace

// A 640x480 BGRA frame of the procedural texture into a five-level corner
// pyramid, stage by stage and as a whole (the tracker's setting: default
// thresholds, structure-tensor filter on).
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/support/texture.h"
#include "vision/pyramid.h"

namespace {

const int kWidth = 640, kHeight = 480;

std::vector<unsigned char> bgra_frame() {
  vision::Image<unsigned char> grey(kWidth, kHeight);
  support::fill_texture(grey, 42);
  std::vector<unsigned char> frame;
  frame.reserve(static_cast<size_t>(kWidth) * kHeight * 4);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const unsigned char g = grey(x, y);
      frame.insert(frame.end(), {g, g, g, 255});
    }
  return frame;
}

template <typename Stage>
double seconds(Stage stage) {
  const auto start = std::chrono::steady_clock::now();
  stage();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report_counts(benchmark::State& state, const SIFT::Pyramid& pyramid) {
  state.counters["candidates"] = static_cast<double>(pyramid.fast_corners.size());
  state.counters["corners"] = static_cast<double>(pyramid.corners.size());
}

// Conversion to grey and the four half-samplings.
void BM_PyramidConvertAndHalfSample(benchmark::State& state) {
  const std::vector<unsigned char> frame = bgra_frame();
  SIFT::Pyramid pyramid;
  pyramid.resize(kWidth, kHeight, false);
  for (auto _ : state) {
    pyramid.set_image_32bit(frame.data());
    benchmark::DoNotOptimize(pyramid.levels[4].image.data[0]);
  }
}
BENCHMARK(BM_PyramidConvertAndHalfSample)->Unit(benchmark::kMicrosecond);

// The segment test on all five levels.
void BM_PyramidFastAllLevels(benchmark::State& state) {
  const std::vector<unsigned char> frame = bgra_frame();
  SIFT::Pyramid pyramid;
  pyramid.resize(kWidth, kHeight, false);
  pyramid.set_image_32bit(frame.data());
  for (auto _ : state) {
    pyramid.clear_corners();
    state.SetIterationTime(seconds([&] { pyramid.detect_fast(SIFT::default_fast_thresholds); }));
  }
  report_counts(state, pyramid);
}
BENCHMARK(BM_PyramidFastAllLevels)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Scoring, suppression, structure-tensor filtering and ranking of the candidates.
void BM_PyramidScoreFilterRank(benchmark::State& state) {
  const std::vector<unsigned char> frame = bgra_frame();
  SIFT::Pyramid pyramid;
  pyramid.resize(kWidth, kHeight, false);
  pyramid.set_image_32bit(frame.data());
  for (auto _ : state) {
    pyramid.clear_corners();
    pyramid.detect_fast(SIFT::default_fast_thresholds);
    state.SetIterationTime(seconds([&] { pyramid.detect_corners(SIFT::default_fast_thresholds, true); }));
  }
  report_counts(state, pyramid);
}
BENCHMARK(BM_PyramidScoreFilterRank)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The whole frame-to-ranked-corners path.
void BM_PyramidFrameTotal(benchmark::State& state) {
  const std::vector<unsigned char> frame = bgra_frame();
  SIFT::Pyramid pyramid;
  pyramid.resize(kWidth, kHeight, false);
  for (auto _ : state) {
    pyramid.set_image_32bit(frame.data());
    pyramid.detect_corners(SIFT::default_fast_thresholds, true);
    benchmark::DoNotOptimize(pyramid.corners.data());
  }
  report_counts(state, pyramid);
}
BENCHMARK(BM_PyramidFrameTotal)->Unit(benchmark::kMicrosecond);

}  // namespace

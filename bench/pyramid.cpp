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

// The frame and a pyramid sized for it, filled once.
struct FramePyramid {
  FramePyramid() : frame(bgra_frame()) {
    pyramid.resize(kWidth, kHeight, false);
    pyramid.set_image_32bit(frame.data());
  }
  const std::vector<unsigned char> frame;
  SIFT::Pyramid pyramid;
};

void report_counts(benchmark::State& state, const SIFT::Pyramid& pyramid) {
  state.counters["candidates"] = static_cast<double>(pyramid.fast_corners.size());
  state.counters["corners"] = static_cast<double>(pyramid.corners.size());
}

// Times `stage` alone on every iteration; `prepare` brings the pyramid into the
// stage's starting state untimed.
template <typename Prepare, typename Stage>
void time_stage(benchmark::State& state, Prepare prepare, Stage stage) {
  FramePyramid f;
  for (auto _ : state) {
    prepare(f.pyramid);
    const auto start = std::chrono::steady_clock::now();
    stage(f.pyramid);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  report_counts(state, f.pyramid);
}

// Conversion to grey and the four half-samplings.
void BM_PyramidConvertAndHalfSample(benchmark::State& state) {
  FramePyramid f;
  SIFT::Pyramid& pyramid = f.pyramid;
  for (auto _ : state) {
    pyramid.set_image_32bit(f.frame.data());
    benchmark::DoNotOptimize(pyramid.levels[4].image.data[0]);
  }
}
BENCHMARK(BM_PyramidConvertAndHalfSample)->Unit(benchmark::kMicrosecond);

// The segment test on all five levels.
void BM_PyramidFastAllLevels(benchmark::State& state) {
  time_stage(
      state, [](SIFT::Pyramid& pyramid) { pyramid.clear_corners(); },
      [](SIFT::Pyramid& pyramid) { pyramid.detect_fast(SIFT::default_fast_thresholds); });
}
BENCHMARK(BM_PyramidFastAllLevels)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Scoring, suppression, structure-tensor filtering and ranking of the candidates.
void BM_PyramidScoreFilterRank(benchmark::State& state) {
  time_stage(
      state,
      [](SIFT::Pyramid& pyramid) {
        pyramid.clear_corners();
        pyramid.detect_fast(SIFT::default_fast_thresholds);
      },
      [](SIFT::Pyramid& pyramid) { pyramid.detect_corners(SIFT::default_fast_thresholds, true); });
}
BENCHMARK(BM_PyramidScoreFilterRank)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The whole frame-to-ranked-corners path.
void BM_PyramidFrameTotal(benchmark::State& state) {
  FramePyramid f;
  SIFT::Pyramid& pyramid = f.pyramid;
  for (auto _ : state) {
    pyramid.set_image_32bit(f.frame.data());
    pyramid.detect_corners(SIFT::default_fast_thresholds, true);
    benchmark::DoNotOptimize(pyramid.corners.data());
  }
  report_counts(state, pyramid);
}
BENCHMARK(BM_PyramidFrameTotal)->Unit(benchmark::kMicrosecond);

}  // namespace

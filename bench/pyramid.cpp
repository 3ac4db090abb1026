// The frame -> ranked corners path of the corner pyramid, step by step and as a
// whole, on the benchmark frame set (bench/frames.h) in the tracker's setting:
// default thresholds, structure-tensor filter on.
//
// Each step benchmark times one step over all five levels, with the pyramid
// brought into the step's starting state untimed. Counters: raw candidates per
// level (fast0..fast4), survivors of suppression (suppressed) and ranked corners
// (ranked), all per frame.
#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/frames.h"
#include "tools/scene/texture.h"
#include "vision/corner_measures.h"
#include "vision/fast.h"
#include "vision/pyramid.h"

namespace {

using SIFT::DetectedCorner;
using SIFT::Pyramid;

const vision::CornerFilter kDefaultFilter = {3, static_cast<float>(100.0 / 65025.0), true, false};

// A pyramid of one frame of the set with its raw candidates, their scores, the
// survivors of suppression and the filtered corners of every level, computed
// with the steps benchmarked below.
struct Stages {
  explicit Stages(const bench::FrameFormat& format) : frame(bench::frame(format)) {
    pyramid.set_image(frame);
    pyramid.detect_fast(SIFT::default_fast_thresholds);
    for (int i = 0; i < Pyramid::kNumLevels; ++i) {
      const Pyramid::Level& level = pyramid.levels[i];
      vision::fast9_score_corners(level.image, candidates(i), candidates(i) + count(i), scores[i], level.threshold);
      vision::fast_nonmax_suppression(level.image, candidates(i), candidates(i) + count(i), scores[i], suppressed[i],
                                      nonmax);
      filtered[i] = suppressed[i];
      filtered[i].resize(vision::filter_corners(level.image, filtered[i].data(), filtered[i].size(), kDefaultFilter));
    }
  }

  const DetectedCorner* candidates(int i) const { return pyramid.fast_corners.data() + pyramid.levels[i].fast_begin; }
  int count(int i) const { return pyramid.levels[i].fast_end - pyramid.levels[i].fast_begin; }

  void report(benchmark::State& state) const {
    size_t survivors = 0, ranked = 0;
    for (int i = 0; i < Pyramid::kNumLevels; ++i) {
      state.counters["fast" + std::to_string(i)] = count(i);
      survivors += suppressed[i].size();
      ranked += filtered[i].size();
    }
    state.counters["suppressed"] = static_cast<double>(survivors);
    state.counters["ranked"] = static_cast<double>(ranked);
  }

  const vision::Image<unsigned char>& frame;
  Pyramid pyramid;
  std::vector<int> scores[Pyramid::kNumLevels];
  std::vector<DetectedCorner> suppressed[Pyramid::kNumLevels];
  std::vector<DetectedCorner> filtered[Pyramid::kNumLevels];
  vision::NonmaxScratch nonmax;
  vision::RankScratch rank;
};

// Times `step` alone on every iteration; `prepare` brings the stages into the
// step's starting state untimed.
template <typename Prepare, typename Step>
void time_step(benchmark::State& state, const bench::FrameFormat& format, Prepare prepare, Step step) {
  Stages stages(format);
  for (auto _ : state) {
    prepare(stages);
    const auto start = std::chrono::steady_clock::now();
    step(stages);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  stages.report(state);
}

void nothing(Stages&) {}

// Copy of the grey frame into level 0 and the four half-samplings.
void BM_CornerPyramid(benchmark::State& state, bench::FrameFormat format) {
  time_step(state, format, nothing, [](Stages& s) {
    s.pyramid.set_image(s.frame);
    benchmark::DoNotOptimize(s.pyramid.levels[4].image.data[0]);
  });
}

// The segment test on all five levels.
void BM_CornerSegmentTest(benchmark::State& state, bench::FrameFormat format) {
  time_step(
      state, format, [](Stages& s) { s.pyramid.set_image(s.frame); },
      [](Stages& s) { s.pyramid.detect_fast(SIFT::default_fast_thresholds); });
}

void BM_CornerScore(benchmark::State& state, bench::FrameFormat format) {
  time_step(state, format, nothing, [](Stages& s) {
    for (int i = 0; i < Pyramid::kNumLevels; ++i)
      vision::fast9_score_corners(s.pyramid.levels[i].image, s.candidates(i), s.candidates(i) + s.count(i),
                                  s.scores[i], s.pyramid.levels[i].threshold);
  });
}

void BM_CornerSuppression(benchmark::State& state, bench::FrameFormat format) {
  time_step(
      state, format,
      [](Stages& s) {
        for (std::vector<DetectedCorner>& list : s.suppressed) list.clear();
      },
      [](Stages& s) {
        for (int i = 0; i < Pyramid::kNumLevels; ++i)
          vision::fast_nonmax_suppression(s.pyramid.levels[i].image, s.candidates(i), s.candidates(i) + s.count(i),
                                          s.scores[i], s.suppressed[i], s.nonmax);
      });
}

void BM_CornerFilter(benchmark::State& state, bench::FrameFormat format) {
  time_step(
      state, format,
      [](Stages& s) {
        for (int i = 0; i < Pyramid::kNumLevels; ++i) s.filtered[i] = s.suppressed[i];
      },
      [](Stages& s) {
        for (int i = 0; i < Pyramid::kNumLevels; ++i)
          s.filtered[i].resize(vision::filter_corners(s.pyramid.levels[i].image, s.filtered[i].data(),
                                                      s.filtered[i].size(), kDefaultFilter));
      });
}

// Ranking: every level's filtered corners in descending score.
void BM_CornerSort(benchmark::State& state, bench::FrameFormat format) {
  std::vector<DetectedCorner> unsorted[Pyramid::kNumLevels];
  time_step(
      state, format,
      [&](Stages& s) {
        for (int i = 0; i < Pyramid::kNumLevels; ++i) {
          if (unsorted[i].empty()) unsorted[i] = s.filtered[i];
          s.filtered[i] = unsorted[i];
        }
      },
      [](Stages& s) {
        for (std::vector<DetectedCorner>& list : s.filtered)
          vision::rank_corners(list.data(), list.data() + list.size(), s.rank);
      });
}

// The whole path: grey frame -> pyramid -> ranked corners of every level.
void BM_CornerFrame(benchmark::State& state, bench::FrameFormat format) {
  time_step(state, format, nothing, [](Stages& s) {
    s.pyramid.set_image(s.frame);
    s.pyramid.detect_corners(SIFT::default_fast_thresholds, true);
    benchmark::DoNotOptimize(s.pyramid.corners.data());
  });
}

struct Registration {
  Registration() {
    typedef void (*Benchmark)(benchmark::State&, bench::FrameFormat);
    const std::pair<const char*, Benchmark> steps[] = {
        {"BM_CornerPyramid", BM_CornerPyramid}, {"BM_CornerSegmentTest", BM_CornerSegmentTest},
        {"BM_CornerScore", BM_CornerScore},     {"BM_CornerSuppression", BM_CornerSuppression},
        {"BM_CornerFilter", BM_CornerFilter},   {"BM_CornerSort", BM_CornerSort},
        {"BM_CornerFrame", BM_CornerFrame}};
    for (const bench::FrameFormat& format : bench::frame_set())
      for (const auto& step : steps)
        benchmark::RegisterBenchmark((std::string(step.first) + "/" + format.name()).c_str(), step.second, format)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
  }
} registration;

// The 32-bit colour conversion of a procedural 640x480 BGRA frame and the
// half-samplings.
void BM_PyramidConvertAndHalfSample(benchmark::State& state) {
  const int width = 640, height = 480;
  vision::Image<unsigned char> grey(width, height);
  support::fill_texture(grey, 42);
  std::vector<unsigned char> frame;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const unsigned char g = grey(x, y);
      frame.insert(frame.end(), {g, g, g, 255});
    }
  Pyramid pyramid;
  pyramid.resize(width, height, false);
  for (auto _ : state) {
    pyramid.set_image_32bit(frame.data());
    benchmark::DoNotOptimize(pyramid.levels[4].image.data[0]);
  }
}
BENCHMARK(BM_PyramidConvertAndHalfSample)->Unit(benchmark::kMicrosecond);

}  // namespace

// Saving and loading a map of 30 keyframes of 640x480 with 5000 points, as the
// C interface does with a map file (without the file itself).
#include <vector>

#include <benchmark/benchmark.h>

#include "slam/map/map_serialization.h"
#include "slam/mapping/map_loader.h"
#include "tools/scene/synthetic_map.h"

namespace {

constexpr int kKeyframes = 30;
constexpr int kPoints = 5000;
// With 30 keyframes this asks for 15000 measurements, an average of three for each of the 5000
// points.
constexpr int kMeasurementsPerKeyframe = 500;

// Builds the map on the first call and shares it between the saving and loading benchmarks. Both
// call it before their loops, so neither the ring map nor its textured pyramids are timed.
const boost::shared_ptr<slam::Map>& benchmark_map() {
  static const boost::shared_ptr<slam::Map> map = [] {
    boost::shared_ptr<slam::Map> m = support::make_ring_map(kKeyframes, kPoints, kMeasurementsPerKeyframe, 17);
    support::attach_textured_pyramids(*m, 3);
    return m;
  }();
  return map;
}

void BM_SaveMap30Keyframes640x480(benchmark::State& state) {
  const boost::shared_ptr<slam::Map>& map = benchmark_map();
  std::vector<unsigned char> bytes;
  for (auto _ : state) {
    slam::save_map(map, "benchmark.map", bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
  state.counters["points"] = static_cast<double>(map->points.size());
}
BENCHMARK(BM_SaveMap30Keyframes640x480)->Unit(benchmark::kMillisecond);

void BM_LoadMap30Keyframes640x480(benchmark::State& state) {
  std::vector<unsigned char> bytes;
  // Loading needs a saved image of the map, made once here; every iteration then reads the same
  // bytes.
  slam::save_map(benchmark_map(), "benchmark.map", bytes);
  for (auto _ : state) {
    // The loaded map is released at the end of each iteration, so its destruction counts towards
    // the time.
    boost::shared_ptr<slam::Map> map = slam::load_map(bytes.data(), static_cast<int>(bytes.size()));
    if (!map) state.SkipWithError("the map did not load");
    benchmark::DoNotOptimize(map.get());
  }
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_LoadMap30Keyframes640x480)->Unit(benchmark::kMillisecond);

}  // namespace

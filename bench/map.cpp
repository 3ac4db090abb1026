#include <boost/shared_ptr.hpp>
#include <benchmark/benchmark.h>

#include "slam/map/map.h"
#include "tools/scene/synthetic_map.h"

namespace {

// The mapper copies its working map after every turn: a map of 50 keyframes with
// 300 measurements each over 5000 points.
void BM_MapCopy(benchmark::State& state) {
  const boost::shared_ptr<slam::Map> map = support::make_ring_map(50, 5000, 300, 1);
  size_t measurements = 0;
  for (const slam::Camera& camera : map->cameras) measurements += camera.measurements.size();
  for (auto _ : state) {
    slam::Map copy(*map);
    benchmark::DoNotOptimize(copy.points.data());
  }
  state.counters["keyframes"] = map->cameras.size();
  state.counters["points"] = map->points.size();
  state.counters["measurements"] = measurements;
}
BENCHMARK(BM_MapCopy)->Unit(benchmark::kMillisecond);

}  // namespace

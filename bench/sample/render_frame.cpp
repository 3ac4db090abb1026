// The sample renderer's cost per camera frame, without the kit: TestApp's
// render_frame on the stub C interface (tracking, 500 points), 640 x 480 BGRA
// video on a 320 x 480 point viewport at scale 2, in the headless GL context,
// finished with glFinish as a presented frame would be. The goal is a median of
// at most 16 ms, half of a 30 Hz frame, leaving the other half to the kit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

#include "sample/gl_view.h"
#include "sample/test_app.h"
#include "sample/texture_utilities.h"
#include "tools/stub/orbweave_stub.h"

namespace {

void RenderFrame(benchmark::State& state) {
  stub::reset();
  stub::kit().state = ORBWEAVE_TRACKING_SLAM_MAP;
  stub::kit().has_points = true;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> across(-1, 1);
  std::uniform_real_distribution<float> depth(0, 0.9f);
  for (int i = 0; i < 500; ++i) {
    const float x = across(random);
    const float y = across(random);
    const float z = depth(random);
    stub::kit().points.push_back({x, y, z});
  }
  std::unique_ptr<GLView> view = GLView::create(320, 480, 2);
  if (view == nullptr) {
    state.SkipWithError("no headless OpenGL ES 1.1 context");
    return;
  }
  view->layoutSubviews();
  set_resource_directory(ORBWEAVE_SAMPLE_RESOURCE_DIR);
  const std::string resource_path = std::string(ORBWEAVE_SAMPLE_RESOURCE_DIR) + "/";
  TestApp app(320, 480, 640, 480, ORBWEAVE_BGRA_8888, resource_path.c_str(), "/tmp", "x86_64", 2);
  std::vector<char> frame(640 * 480 * 4);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>((i * 7) & 255);

  std::vector<double> milliseconds;
  double timestamp = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    app.render_frame(frame.data(), static_cast<int>(frame.size()), timestamp);
    glFinish();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count());
    milliseconds.push_back(1000 * elapsed.count());
    timestamp += 1.0 / 30;
    stub::clear_calls();
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
  state.counters["p90_ms"] = milliseconds[milliseconds.size() * 9 / 10];
}
BENCHMARK(RenderFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

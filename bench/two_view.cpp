// The two-view start, which runs on every frame while the kit initialises: the
// robust relative pose of 100 tracks (seven starts of the baseline's direction
// and the previous step's pose), and a whole step of the basic initializer
// (homography track of 150 corners and the pose) on a 640x480 walk around a
// table.
#include <chrono>

#include <benchmark/benchmark.h>

#include "config/builtin_config.h"
#include "config/config.h"
#include "slam/mapping/basic_initializer.h"
#include "tools/scene/scene.h"
#include "tools/scene/sequence.h"
#include "tools/scene/two_view.h"

namespace {

void BM_TwoViewPose(benchmark::State& state) {
  const support::TwoViewRays pair = support::fixating_two_view(1);
  const boost::optional<TooN::SE3<double> > previous = pair.truth;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        slam::BasicInitializer::estimate_pose(pair.rays, TooN::SO3<double>(), 1.0 / 500, previous));
  }
}
BENCHMARK(BM_TwoViewPose)->Unit(benchmark::kMicrosecond);

void BM_BasicInitializerStepAroundATable(benchmark::State& state) {
  slam::global_config.load_text(slam::builtin_config_texts.at("Orbweave"), "");
  const vision::CameraModel camera = support::scene_camera(640, 480);
  // 1.5 m from the table's middle, 1.45 m high, 12.6 degrees per second.
  const TooN::Vector<3> table = TooN::makeVector(0.0, 0.0, 0.75);
  const support::Sequence walk =
      support::Sequence::from_trajectory(support::table_scene(), camera, 20, [&table](double t) {
        const double azimuth = 12.6 * M_PI / 180 * t;
        return support::scene_look_at(
            table + TooN::makeVector(1.5 * std::sin(azimuth), -1.5 * std::cos(azimuth), 0.7), table);
      });
  // The frames are rendered before the clock runs.
  for (int k = 0; k < walk.size(); ++k) walk.pyramid(k);
  slam::BasicInitializer initializer;
  int k = 0;
  for (auto _ : state) {
    // The first frames after a restart only track: every pass starts over.
    if (k == walk.size()) {
      initializer.reset();
      k = 0;
    }
    const boost::shared_ptr<SIFT::Pyramid>& pyramid = walk.pyramid(k);
    const auto begin = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(initializer.process(pyramid, camera, walk.frame(k).gravity, boost::none,
                                                 support::Sequence::kFrameInterval));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    ++k;
  }
}
BENCHMARK(BM_BasicInitializerStepAroundATable)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

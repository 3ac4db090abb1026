// One homography track of 150 start corners: a textured plane 1 m away seen in
// two 640x480 frames a centimetre apart.
#include <chrono>

#include <benchmark/benchmark.h>

#include "config/builtin_config.h"
#include "config/config.h"
#include "slam/tracking/homography_tracker.h"
#include "tools/scene/photo.h"
#include "tools/scene/scene.h"

namespace {

void BM_HomographyTrack(benchmark::State& state) {
  slam::global_config.load_text(slam::builtin_config_texts.at("Orbweave"), "");
  const vision::CameraModel camera = support::scene_camera(640, 480);
  support::Scene plane;
  plane.add_floor_tile(support::load_photo("coffee.png"), 0, 0, 1.6);
  const TooN::SE3<double> reference_pose = support::scene_look_at(TooN::makeVector(0.0, -0.3, 0.95), TooN::Zeros);
  // The eye moves by (0.01, 0.005, 0), about 1.1 cm, and the point looked at by 0.5 cm, so the
  // view both shifts and turns slightly.
  const TooN::SE3<double> frame_pose =
      support::scene_look_at(TooN::makeVector(0.01, -0.295, 0.95), TooN::makeVector(0.005, 0.0, 0.0));
  const boost::shared_ptr<SIFT::Pyramid> reference = support::render_pyramid(plane, reference_pose, camera);
  const boost::shared_ptr<SIFT::Pyramid> frame = support::render_pyramid(plane, frame_pose, camera);
  slam::HomographyTracker tracker;
  // The homography held after this first call on the reference frame is read once and serves as
  // the start of each timed run.
  tracker.track(reference, camera);
  const TooN::Matrix<3> start = tracker.homography();
  int tracked = 0;
  for (auto _ : state) {
    // Restarting puts the same reference and start homography back, so that an iteration does not
    // begin from the previous result. It stays outside the two clock readings: with manual time,
    // only the seconds given to SetIterationTime count.
    tracker.start(reference, camera, start);
    const auto begin = std::chrono::steady_clock::now();
    tracker.track(frame, camera);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    tracked = tracker.num_tracked();
  }
  state.counters["tracked"] = tracked;
}
BENCHMARK(BM_HomographyTrack)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

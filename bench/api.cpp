// The sample host's per-frame calls through the C interface, in tracking state:
// an accelerometer reading, orbweave_on_camera_frame, the state, the camera
// matrix, the frustum, the points and their release. The map is the tests'
// ground-truth map (about 2000 points in 40 keyframes) saved to a file and
// loaded with orbweave_load_map; the frames walk a third of the circle of its
// keyframes and back, rendered before any timing.
#include <orbweave/orbweave.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <benchmark/benchmark.h>

#include "slam/map/map_serialization.h"
#include "tools/scene/api_host.h"
#include "tools/scene/scene.h"
#include "tools/scene/scene_map.h"
#include "vision/file_io.h"

namespace {

// Everything the timed loop reads, prepared once: the map file on disk and 150 rendered views.
// Index k means the same view in gray, bgra and gravity, so the three vectors must grow together.
struct HostWorkload {
  HostWorkload() : camera(support::scene_camera(640, 480)) {
    // The process id keeps two benchmark processes running at once from writing over each other's
    // map.
    map_path = "/tmp/orbweave-bench-" + std::to_string(getpid()) + ".map";
    std::vector<unsigned char> bytes;
    slam::save_map(boost::make_shared<slam::Map>(support::circle_map()), map_path, bytes);
    save_buffer_to_file(map_path, bytes);
    for (int k = 0; k < 150; ++k) {
      // The angle runs from 0.2 at k = 0 to 0.2 + 0.014 * 149 = 2.286 at the last view.
      const TooN::SE3<double> pose = support::scene_view(0.2 + 0.014 * k, 1.4, 1.8);
      const boost::shared_ptr<SIFT::Pyramid> pyramid = support::render_pyramid(support::standard_scene(), pose, camera);
      gray.push_back(support::frame_in_format(*pyramid, ORBWEAVE_GRAY_8));
      bgra.push_back(support::frame_in_format(*pyramid, ORBWEAVE_BGRA_8888));
      gravity.push_back(support::gravity_in_camera(pose));
    }
  }
  ~HostWorkload() { std::remove(map_path.c_str()); }

  vision::CameraModel camera;
  std::string map_path;
  std::vector<std::vector<unsigned char> > gray, bgra;
  std::vector<TooN::Vector<3> > gravity;
};

// Built at the first call and shared by both formats, so rendering happens once per process,
// outside the manually timed span. The map file lasts until static destruction at exit, after
// every run has loaded it.
const HostWorkload& host_workload() {
  static const HostWorkload w;
  return w;
}

// The library may call this several times with different iteration counts. Each call makes its own
// context, loads the map again and starts the walk and the clock at 0.
void run_host(benchmark::State& state, orbweave_video_format format) {
  const HostWorkload& w = host_workload();
  const std::vector<std::vector<unsigned char> >& frames = format == ORBWEAVE_GRAY_8 ? w.gray : w.bgra;
  support::create_for_camera(w.camera, format);
  orbweave_load_map(w.map_path.c_str());
  // Copied before the loop as char, so the copying enters no frame's time.
  std::vector<std::vector<char> > buffers;
  for (const auto& frame : frames) buffers.emplace_back(frame.begin(), frame.end());
  std::vector<double> tracked_times;
  int step = 0, frames_fed = 0, points = 0;
  const int n = static_cast<int>(buffers.size());
  for (auto _ : state) {
    // Back and forth along the walk, so that the motion stays smooth.
    const int period = 2 * (n - 1);
    // With n = 150 the period is 298: phase 149 gives k = 149, phase 150 gives 148, phase 297
    // gives 1, and phase 298 wraps to 0. Neither end view is shown twice in a row. At least two
    // frames are needed, or the period would be 0.
    const int phase = step % period;
    const int k = phase < n ? phase : period - phase;
    ++step;
    const TooN::Vector<3>& g = w.gravity[k];
    // Stamps follow the count of frames fed, not k, so they keep rising by 1/30 s while the walk
    // goes back.
    const double stamp = frames_fed / 30.0;
    const auto start = std::chrono::steady_clock::now();
    orbweave_on_accelerometer_update(float(g[0]), float(g[1]), float(g[2]), stamp);
    orbweave_on_camera_frame(buffers[k].data(), stamp);
    const orbweave_state s = orbweave_get_state();
    const orbweave_matrix_4x4 matrix = orbweave_get_camera_matrix();
    const orbweave_matrix_4x4 frustum = orbweave_get_frustum(0.1f, 100.0f);
    orbweave_point_cloud* cloud = orbweave_get_points();
    // The size is read before the cloud is released; the counter ends up with that of the last
    // cloud received.
    if (cloud != nullptr) points = static_cast<int>(cloud->size);
    orbweave_destroy_point_cloud(cloud);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    benchmark::DoNotOptimize(matrix.data[0] + frustum.data[0]);
    ++frames_fed;
    // Frames in other states count in frames_fed alone, so they lower "tracked" without shifting
    // the median or the 90th percentile.
    if (s == ORBWEAVE_TRACKING_SLAM_MAP) tracked_times.push_back(seconds);
  }
  orbweave_destroy();
  std::sort(tracked_times.begin(), tracked_times.end());
  const std::size_t m = tracked_times.size();
  state.counters["tracked"] = frames_fed ? static_cast<double>(m) / frames_fed : 0.0;
  // Sorted seconds become milliseconds; an even count takes the upper middle, index 2 of 4.
  // Without a tracked frame the result is 0.
  state.counters["median_ms"] = m ? 1e3 * tracked_times[m / 2] : 0.0;
  state.counters["p90_ms"] = m ? 1e3 * tracked_times[std::min(m - 1, m * 9 / 10)] : 0.0;
  state.counters["points"] = points;
}

void BM_HostFrameBgra(benchmark::State& state) { run_host(state, ORBWEAVE_BGRA_8888); }
void BM_HostFrameGray(benchmark::State& state) { run_host(state, ORBWEAVE_GRAY_8); }
// Manual time makes the library use the seconds passed to SetIterationTime, which leave out
// choosing the frame and the bookkeeping.
BENCHMARK(BM_HostFrameBgra)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_HostFrameGray)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

// What image targets cost the threads of a host that plays a still camera at
// 30 Hz of wall time through the C interface, as the frame thread's own CPU
// time (CLOCK_THREAD_CPUTIME_ID around orbweave_on_camera_frame) and the
// scanner thread's (its run time from /proc):
//
//   TargetDetection/<scene>/<width>: the call that first reports
//     ORBWEAVE_TRACKING_IMAGES against the median call of the 30 tracked
//     frames after it (detect_ms, tracked_ms, ratio; medians over 5 runs).
//   TargetDropped/street/<width>: a street front one of whose facades the
//     finder takes for the model now and then, which the tracker then drops:
//     the frame thread's median and largest call over 90 frames (medians over
//     3 runs), and the frames reported tracked.
//   TargetUnseen/<width>: an active target that is not in view: the scanner
//     thread's CPU per frame and the frame thread's median call over 90
//     frames.
//
// The frames are OpenCV's photographs (Debian's opencv-doc): graf3.png
// showing graf1.png ("graffiti"), box_in_scene.png showing box.png ("box"),
// leuvenB.jpg with a model of leuvenA.jpg ("street"), each resampled to the
// video's width and cut to its height about the centre, with the sensor's
// noise (+-2 grey levels) of each frame; the models are trained as
// make_target_model trains them, at the width the print shows in the frame;
// the camera is the evaluation's pinhole for the pair.
// Wall times are not reported: a busy machine slows them, not the CPU counts.
#include <orbweave/orbweave.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <jpeglib.h>

#include "tools/scene/api_host.h"
#include "tools/scene/photo.h"
#include "tools/scene/photo_pairs.h"
#include "tools/scene/scene.h"
#include "tools/target_model_writer.h"
#include "tools/thread_cpu_time.h"
#include "tools/target_trainer.h"

namespace {

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// A colour or grey JPEG as grey.
support::TexturePtr load_jpeg_gray(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw std::runtime_error("cannot open " + path);
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&info);
  support::TexturePtr image = boost::make_shared<vision::Image<unsigned char> >(
      static_cast<int>(info.output_width), static_cast<int>(info.output_height));
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = image->row(static_cast<int>(info.output_scanline));
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  std::fclose(file);
  return image;
}

// `photo` resampled to `width` and cut (or padded with grey) to `height` rows
// about its centre.
std::vector<unsigned char> video_frame(const support::TexturePtr& photo, int width, int height) {
  const support::TexturePtr scaled = tools::resample_to_width(photo, width);
  std::vector<unsigned char> frame(static_cast<std::size_t>(width) * height, 128);
  const int offset = (scaled->height - height) / 2;
  for (int y = 0; y < height; ++y) {
    const int source = y + offset;
    if (source < 0 || source >= scaled->height) continue;
    std::copy(scaled->row(source), scaled->row(source) + width, frame.begin() + static_cast<std::size_t>(y) * width);
  }
  return frame;
}

std::string model_file(const support::TexturePtr& photo, int width) {
  const support::TexturePtr image = tools::resample_to_width(photo, width);
  tools::ModelContents contents = tools::train_target(image->slice());
  tools::set_image(contents, image->slice(), tools::ImageKind::kJpeg);
  std::ostringstream bytes;
  tools::write_model(bytes, contents);
  const std::string path = "/tmp/orbweave-bench-target-" + std::to_string(getpid()) + "-" + std::to_string(width) +
                           "-" + std::to_string(photo->width) + ".model";
  std::ofstream(path, std::ios::binary) << bytes.str();
  return path;
}

struct TargetScene {
  std::vector<unsigned char> frame;
  std::string model_path;
  int width = 0, height = 0, model_width = 0;
  double focal = 0;  // pixels, of a pinhole at the frame's centre
};

// name: graffiti, box, street, or unseen (the graffiti's model over the box's
// scene).
TargetScene make_scene(const std::string& name, int width, int height) {
  const std::string data = support::opencv_sample_directory() + "/";
  TargetScene scene;
  scene.width = width;
  scene.height = height;
  support::TexturePtr scene_photo, print_photo;
  double shown = 0;  // the print's width in the scene photograph
  if (name == "graffiti" || name == "unseen") {
    print_photo = support::load_photo(data + "graf1.png");
    scene_photo = support::load_photo(data + "graf3.png");
    shown = 602;
  } else if (name == "box") {
    print_photo = support::load_photo(data + "box.png");
    scene_photo = support::load_photo(data + "box_in_scene.png");
    shown = 173;
  } else {
    print_photo = load_jpeg_gray(data + "leuvenA.jpg");
    scene_photo = load_jpeg_gray(data + "leuvenB.jpg");
    shown = 0.8 * scene_photo->width;
  }
  scene.model_width = static_cast<int>(std::lround(shown * width / scene_photo->width));
  // The evaluation's cameras: the graffiti through a long lens (2140 pixels
  // at 640 across), the others 1.2 frame widths.
  scene.focal = name == "graffiti" || name == "unseen" ? 2140.0 * width / 640 : 1.2 * width;
  if (name == "unseen") scene_photo = support::load_photo(data + "box_in_scene.png");
  scene.frame = video_frame(scene_photo, width, height);
  scene.model_path = model_file(print_photo, scene.model_width);
  return scene;
}

// Plays the scene's still camera through a new context: `frames` calls at
// 30 Hz of wall time (or until `stop` says so); returns each call's frame
// thread CPU (ms) and state.
struct Call {
  double cpu_ms;
  orbweave_state state;
};
class Host {
 public:
  explicit Host(const TargetScene& scene) : scene_(scene), noisy_(scene.frame.size()), random_(7) {
    const double w = scene.width, h = scene.height;
    support::create_for_camera(vision::CameraModel(w, h, scene.focal / w, scene.focal / h, 0.5, 0.5, 0),
                               ORBWEAVE_GRAY_8);
    orbweave_add_image_target("target", scene.model_path.c_str(), 1.0f, -1.0f);
    orbweave_activate_image_target("target");
    start_ = std::chrono::steady_clock::now();
  }
  ~Host() { orbweave_destroy(); }

  Call frame() {
    std::uniform_int_distribution<int> noise(-2, 2);
    for (std::size_t i = 0; i < noisy_.size(); ++i)
      noisy_[i] = static_cast<char>(std::max(0, std::min(255, scene_.frame[i] + noise(random_))));
    std::this_thread::sleep_until(start_ + std::chrono::microseconds(33333) * count_);
    orbweave_on_accelerometer_update(0, 1, 0, count_ / 30.0);
    const double before = tools::thread_cpu_ms();
    orbweave_on_camera_frame(noisy_.data(), count_ / 30.0);
    const double cpu = tools::thread_cpu_ms() - before;
    ++count_;
    return {cpu, orbweave_get_state()};
  }

 private:
  const TargetScene& scene_;
  std::vector<char> noisy_;
  std::mt19937 random_;
  std::chrono::steady_clock::time_point start_;
  int count_ = 0;
};

void BM_TargetDetection(benchmark::State& state, const char* name) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const TargetScene scene = make_scene(name, width, height);
  std::vector<double> detect, tracked, ratio;
  int missed = 0;
  for (auto _ : state) {
    for (int run = 0; run < 5; ++run) {
      Host host(scene);
      double detection = -1;
      std::vector<double> after;
      for (int k = 0; k < 300 && after.size() < 30; ++k) {
        const Call call = host.frame();
        if (call.state != ORBWEAVE_TRACKING_IMAGES) {
          if (detection >= 0) break;  // lost again
          continue;
        }
        if (detection < 0) {
          detection = call.cpu_ms;
        } else {
          after.push_back(call.cpu_ms);
        }
      }
      if (detection < 0 || after.empty()) {
        ++missed;
        continue;
      }
      detect.push_back(detection);
      tracked.push_back(median(after));
      ratio.push_back(detection / median(after));
    }
  }
  state.counters["model_px"] = scene.model_width;
  state.counters["detect_ms"] = median(detect);
  state.counters["detect_max_ms"] = detect.empty() ? 0 : *std::max_element(detect.begin(), detect.end());
  state.counters["tracked_ms"] = median(tracked);
  state.counters["ratio"] = median(ratio);
  state.counters["missed"] = missed;
}
BENCHMARK_CAPTURE(BM_TargetDetection, graffiti, "graffiti")
    ->Args({640, 480})->Args({1280, 720})->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TargetDetection, box, "box")
    ->Args({640, 480})->Args({1280, 720})->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TargetDropped(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const TargetScene scene = make_scene("street", width, height);
  std::vector<double> medians, largest;
  int reported = 0;
  for (auto _ : state) {
    for (int run = 0; run < 3; ++run) {
      Host host(scene);
      std::vector<double> calls;
      for (int k = 0; k < 90; ++k) {
        const Call call = host.frame();
        calls.push_back(call.cpu_ms);
        reported += call.state == ORBWEAVE_TRACKING_IMAGES;
      }
      medians.push_back(median(calls));
      largest.push_back(*std::max_element(calls.begin(), calls.end()));
    }
  }
  state.counters["frame_ms"] = median(medians);
  state.counters["frame_max_ms"] = median(largest);
  state.counters["tracked_frames"] = reported;
}
BENCHMARK(BM_TargetDropped)->Name("TargetDropped/street")
    ->Args({640, 480})->Args({1280, 720})->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TargetUnseen(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const TargetScene scene = make_scene("unseen", width, height);
  std::vector<double> scanner, frame;
  for (auto _ : state) {
    for (int run = 0; run < 3; ++run) {
      Host host(scene);
      host.frame();  // the finder and its scanner thread start
      const double before = tools::named_threads_cpu_ms("GenericScanner");
      std::vector<double> calls;
      const int frames = 90;
      for (int k = 0; k < frames; ++k) calls.push_back(host.frame().cpu_ms);
      scanner.push_back((tools::named_threads_cpu_ms("GenericScanner") - before) / frames);
      frame.push_back(median(calls));
    }
  }
  state.counters["scanner_ms_per_frame"] = median(scanner);
  state.counters["frame_ms"] = median(frame);
}
BENCHMARK(BM_TargetUnseen)->Name("TargetUnseen")
    ->Args({640, 480})->Args({1280, 720})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

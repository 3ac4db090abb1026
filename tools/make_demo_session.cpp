// make_demo_session OUT_DIR [--device NAME] [--seconds S]
//
// Renders the sample's default session into OUT_DIR: a camera 1.3 m above a
// floor papered with photographs (support::floor_scene), filmed at 30 Hz in
// 640x480 grey through the kit's camera model for the session's device (this
// machine's name unless --device names another), with one accelerometer
// reading per frame and the touches of a demo run. --seconds keeps the
// session's first S seconds (12 in all).
//
// The camera stands still for the first 1.4 s; the start touch comes at 1 s,
// before a sideways translation of 0.45 m along the camera's x axis (the
// two-view initialisation looks for exactly that motion). The camera then
// moves forward, turns a little and comes back while the map is tracked; an
// anchor is picked at 5 s. At 8.4, 8.8 and 9.2 s the map is saved, the kit
// reset and the map loaded, while the camera stands still; afterwards it
// returns to its first view, where the map began, and moves sideways again.
//
// Files: frame_NNNNN.png, session.txt (written last, so that a session with
// a session.txt is whole) and truth.txt, the true poses in the trajectory
// format (state code 4, "tracked", and no label).
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sample/hardware_controller.h"
#include "sample/png_file.h"
#include "sample/trajectory.h"
#include "tools/scene/parallel.h"
#include "tools/scene/scene.h"
#include "tools/scene/sequence.h"

namespace {

constexpr int kVideoWidth = 640;
constexpr int kVideoHeight = 480;
constexpr double kDuration = 12.0;

// A point the camera passes at rest: eye position and heading (radians, turned
// from the +y axis towards +x). The camera looks 47 degrees below the horizon
// without roll.
struct Waypoint {
  double time;
  double x, y, z;
  double heading;
};

const Waypoint kWaypoints[] = {
    {0.0, -0.30, -1.20, 1.30, 0.00},   // still; the start touch comes at 1 s
    {1.4, -0.30, -1.20, 1.30, 0.00},   // sideways along the camera's x axis
    {3.4, 0.15, -1.20, 1.30, 0.00},    // forward, up, turning right
    {5.2, 0.30, -0.95, 1.35, 0.15},    // back, down, turning left
    {6.8, 0.05, -1.10, 1.25, -0.05},
    {8.2, -0.20, -1.25, 1.30, -0.12},  // still: save, reset, load
    {9.4, -0.20, -1.25, 1.30, -0.12},  // back to the first view
    {10.6, -0.30, -1.20, 1.30, 0.00},  // sideways once more
    {12.0, -0.05, -1.20, 1.30, 0.00},
};

constexpr double kPitch = 47 * M_PI / 180;

// Eases from one waypoint to the next with zero speed at both (smoothstep).
TooN::SE3<double> demo_pose(double t) {
  const int count = sizeof kWaypoints / sizeof kWaypoints[0];
  int k = 0;
  while (k + 2 < count && t >= kWaypoints[k + 1].time) ++k;
  const Waypoint& a = kWaypoints[k];
  const Waypoint& b = kWaypoints[k + 1];
  const double s = std::clamp((t - a.time) / (b.time - a.time), 0.0, 1.0);
  const double w = s * s * (3 - 2 * s);
  auto mix = [w](double p, double q) { return p + w * (q - p); };
  const TooN::Vector<3> eye = TooN::makeVector(mix(a.x, b.x), mix(a.y, b.y), mix(a.z, b.z));
  const double heading = mix(a.heading, b.heading);
  const TooN::Vector<3> gaze = TooN::makeVector(std::sin(heading) * std::cos(kPitch),
                                                std::cos(heading) * std::cos(kPitch), -std::sin(kPitch));
  return support::scene_look_at(eye, eye + gaze);
}

struct Touch {
  double time;
  double x, y;  // viewport points of a 320 x 480 viewport
  const char* what;
};

// Buttons along the bottom 112 points: start below x 106, reset below 213,
// save from 214 to 265, load from 267.
const Touch kTouches[] = {
    {1.0, 50, 420, "start"},
    {5.0, 160, 200, "anchor"},
    {8.4, 240, 420, "save"},
    {8.8, 160, 420, "reset"},
    {9.2, 300, 420, "load"},
};

// A touch lasts this long.
constexpr double kTouchLength = 0.1;

std::string frame_name(int number) {
  char name[32];
  std::snprintf(name, sizeof name, "frame_%05d.png", number);
  return name;
}

// The camera pose (camera to world) as the C interface reports it.
orbweave_matrix_4x4 camera_to_world(const TooN::SE3<double>& pose) {
  const TooN::SE3<double> inverse = pose.inverse();
  const TooN::Matrix<3> r = inverse.get_rotation().get_matrix();
  orbweave_matrix_4x4 m = {};
  for (int c = 0; c < 3; ++c)
    for (int row = 0; row < 3; ++row) m.data[4 * c + row] = static_cast<float>(r(row, c));
  for (int row = 0; row < 3; ++row) m.data[12 + row] = static_cast<float>(inverse.get_translation()[row]);
  m.data[15] = 1;
  return m;
}

bool render_frames(const support::Sequence& sequence, const std::string& folder) {
  std::atomic<int> done(0);
  std::atomic<bool> failed(false);
  support::for_each_in_parallel(sequence.size(), [&](int k) {
    if (failed) return;
    vision::Image<unsigned char> image(kVideoWidth, kVideoHeight);
    sequence.scene().render(sequence.frame(k).pose, sequence.camera(), image);
    std::string error;
    if (!write_grey_png(folder + "/" + frame_name(k + 1), image.width, image.height, image.data, image.stride,
                        error)) {
      std::fprintf(stderr, "make_demo_session: %s\n", error.c_str());
      failed = true;
    }
    const int finished = ++done;
    if (finished % 30 == 0 || finished == sequence.size())
      std::printf("  rendered %d of %d frames\n", finished, sequence.size()), std::fflush(stdout);
  });
  return !failed;
}

bool write_texts(const support::Sequence& sequence, const std::string& folder, const std::string& device,
                 double seconds) {
  const std::string truth_path = folder + "/truth.txt";
  std::FILE* truth = std::fopen(truth_path.c_str(), "w");
  if (truth == nullptr) return false;
  write_trajectory_header(truth);
  for (int k = 0; k < sequence.size(); ++k) {
    const support::SequenceFrame& frame = sequence.frame(k);
    write_trajectory_row(truth, trajectory_row(k + 1, frame.time, ORBWEAVE_TRACKING_SLAM_MAP,
                                               camera_to_world(frame.pose), -1, -1));
  }
  bool ok = std::fclose(truth) == 0;

  // Written to a temporary name and renamed, so that session.txt appears whole.
  const std::string session_path = folder + "/session.txt";
  const std::string partial_path = session_path + ".partial";
  std::FILE* session = std::fopen(partial_path.c_str(), "w");
  if (session == nullptr) return false;
  std::fprintf(session,
               "# The sample's default session (make_demo_session): a floor of photographs filmed\n"
               "# from 1.3 m, %.1f s at 30 Hz, with the touches of a demo run.\n"
               "device %s\n",
               seconds, device.c_str());
  struct Line {
    double time;
    int order;  // at equal times: readings, then the frame, then touches
    std::string text;
  };
  std::vector<Line> lines;
  char text[160];
  for (int k = 0; k < sequence.size(); ++k) {
    const support::SequenceFrame& frame = sequence.frame(k);
    // The session's device axes (an Android phone's, sample/session.h) have x
    // and y swapped against the camera's, and the accelerometer gives the
    // force that holds the phone up: the kit's gravity, swapped.
    std::snprintf(text, sizeof text, "accel %.6f %.6f %.6f %.6f", frame.time, frame.gravity[1], frame.gravity[0],
                  frame.gravity[2]);
    lines.push_back({frame.time, 0, text});
    std::snprintf(text, sizeof text, "frame %.6f %s", frame.time, frame_name(k + 1).c_str());
    lines.push_back({frame.time, 1, text});
  }
  for (const Touch& touch : kTouches) {
    if (touch.time + kTouchLength >= seconds) continue;
    std::snprintf(text, sizeof text, "# %s\ntouch_started %.6f %g %g", touch.what, touch.time, touch.x, touch.y);
    lines.push_back({touch.time, 2, text});
    std::snprintf(text, sizeof text, "touch_ended %.6f %g %g", touch.time + kTouchLength, touch.x, touch.y);
    lines.push_back({touch.time + kTouchLength, 2, text});
  }
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    return a.time != b.time ? a.time < b.time : a.order < b.order;
  });
  for (const Line& line : lines) std::fprintf(session, "%s\n", line.text.c_str());
  ok = std::fclose(session) == 0 && ok;
  return ok && std::rename(partial_path.c_str(), session_path.c_str()) == 0;
}

int usage() {
  std::fprintf(stderr, "usage: make_demo_session OUT_DIR [--device NAME] [--seconds S]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string folder = argv[1];
  std::string device = machine_name();
  double seconds = kDuration;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--device" && i + 1 < argc) {
      device = argv[++i];
      if (device.empty() || device.find_first_of(" \t\r\n#") != std::string::npos) {
        std::fprintf(stderr, "make_demo_session: --device takes one word\n");
        return 2;
      }
    } else if (option == "--seconds" && i + 1 < argc) {
      char* end = nullptr;
      seconds = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(seconds >= 0.2 && seconds <= kDuration)) {
        std::fprintf(stderr, "make_demo_session: --seconds takes a duration from 0.2 to %g\n", kDuration);
        return 2;
      }
    } else {
      return usage();
    }
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    std::fprintf(stderr, "make_demo_session: cannot create %s: %s\n", folder.c_str(), error.message().c_str());
    return 1;
  }
  const int frames = static_cast<int>(std::lround(seconds * 30));
  try {
    const vision::CameraModel camera = support::device_camera(device, kVideoWidth, kVideoHeight);
    const support::Sequence sequence =
        support::Sequence::from_trajectory(support::floor_scene(), camera, frames, demo_pose);
    std::printf("Rendering the default session (%d frames, device %s) into %s\n", frames, device.c_str(),
                folder.c_str());
    std::fflush(stdout);
    if (!render_frames(sequence, folder)) return 1;
    if (!write_texts(sequence, folder, device, seconds)) {
      std::fprintf(stderr, "make_demo_session: cannot write the session's texts in %s\n", folder.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_demo_session: %s\n", e.what());
    return 1;
  }
  return 0;
}

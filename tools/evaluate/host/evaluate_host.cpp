// evaluate_host SEQUENCE_DIR OUT.run [--busy] [--pace FACTOR] [--motion] [--start K] [--device NAME]
//
// A host application of the kit, as small as one can be: it plays one
// evaluation sequence (a folder written by `evaluate render`: sequence.txt and
// frames.raw; see tools/evaluate/evaluation_files.h) through the C interface
// and writes what it saw of every frame.
//
// The host gives the kit its own camera (vision.camera_parameters, between
// orbweave_init_config and orbweave_create), hands it one motion reading
// before every frame (the accelerometer, or with --motion a device-motion
// reading with the rotation rate), and asks for a start (orbweave_reset, then
// orbweave_start_slam) where the sequence says, as the sample's start button
// does, or before frame K with --start K (a user who presses start at
// another moment of the same recording). A sequence with an image target
// (its "target" records) has the host register the target's model with its
// width and height in metres and activate it before the first frame, and ask
// for no start unless --start says so. Frames arrive at 30 Hz of wall time
// as a camera delivers them;
// --pace 2 plays twice as fast and --pace 0 as fast as the calls return (a
// recording fed faster than real time). --busy keeps every core of the
// machine busy with threads of its own for the length of the run, as other
// applications on a phone would.
//
// The output has one line per frame: "frame K STATE MS REVISION CX CY CZ QX QY
// QZ QW TARGET": the state after the frame, the wall time of the frame call in
// milliseconds, the point-cloud revision, the camera pose the kit reports
// (camera centre and orientation, camera to world; identity while it is not
// tracking) and the tracked image target's name ("-" for none). Before a
// frame, "event K WHAT [ARGUMENT]" lines name the calls the host made that
// change what the kit tracks: reset, start_slam, add_image_target NAME,
// activate_image_target NAME.
#include <orbweave/orbweave.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sample/trajectory.h"

namespace {

struct Frame {
  double time = 0;
  float gravity[3] = {0, 0, 0};
  float user[3] = {0, 0, 0};
  float rate[3] = {0, 0, 0};
};

struct Target {
  std::string name, model;  // the model's path
  float width = 0, height = 0;
};

struct Sequence {
  int width = 0, height = 0;
  std::string camera_parameters;
  int start = 0;
  bool has_target = false;
  Target target;
  std::vector<Frame> frames;
  std::vector<unsigned char> pixels;
};

bool read_sequence(const std::string& folder, Sequence& sequence) {
  std::ifstream text(folder + "/sequence.txt");
  if (!text) {
    std::cerr << "evaluate_host: cannot read " << folder << "/sequence.txt" << std::endl;
    return false;
  }
  std::string line;
  while (std::getline(text, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "size") {
      fields >> sequence.width >> sequence.height;
    } else if (kind == "camera_parameters") {
      fields >> sequence.camera_parameters;
    } else if (kind == "start") {
      fields >> sequence.start;
    } else if (kind == "target") {
      sequence.has_target = true;
      fields >> sequence.target.name >> sequence.target.width >> sequence.target.height;
    } else if (kind == "target_model") {
      std::string file;
      fields >> file;
      sequence.target.model = folder + "/" + file;
    } else if (kind == "frame") {
      Frame frame;
      int k, blank;
      fields >> k >> frame.time >> blank >> frame.gravity[0] >> frame.gravity[1] >> frame.gravity[2] >>
          frame.user[0] >> frame.user[1] >> frame.user[2] >> frame.rate[0] >> frame.rate[1] >> frame.rate[2];
      sequence.frames.push_back(frame);
    }
  }
  if (sequence.width <= 0 || sequence.height <= 0 || sequence.frames.empty()) {
    std::cerr << "evaluate_host: " << folder << "/sequence.txt holds no frames" << std::endl;
    return false;
  }
  const std::size_t bytes = std::size_t(sequence.width) * sequence.height * sequence.frames.size();
  sequence.pixels.resize(bytes);
  std::ifstream raw(folder + "/frames.raw", std::ios::binary);
  raw.read(reinterpret_cast<char*>(sequence.pixels.data()), static_cast<std::streamsize>(bytes));
  if (!raw) {
    std::cerr << "evaluate_host: " << folder << "/frames.raw is shorter than its frames" << std::endl;
    return false;
  }
  return true;
}

// Camera centre and orientation (x y z w, as the sample's trajectory rows
// give it) of a camera-to-world matrix (column-major, as the kit returns it).
void write_pose(std::ostream& out, const orbweave_matrix_4x4& m) {
  double q[4];
  rotation_quaternion(m, q);
  out << m.data[12] << " " << m.data[13] << " " << m.data[14] << " " << q[0] << " " << q[1]
      << " " << q[2] << " " << q[3];
}

// The tracked image target's name, or "-".
std::string tracked_target() {
  const orbweave_tracked_images images = orbweave_get_tracked_images();
  return images.count > 0 && images.images[0].name ? images.images[0].name : "-";
}

// Threads that keep every core busy until stopped.
class BusyCores {
 public:
  void start() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      threads_.emplace_back([this]() {
        volatile double sink = 1;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 100000; ++k) sink = sink * 1.0000001 + 1e-9;
        }
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: evaluate_host SEQUENCE_DIR OUT.run [--busy] [--pace FACTOR] [--motion] [--start K] "
                 "[--device NAME]"
              << std::endl;
    return 2;
  }
  const std::string folder = argv[1], out_path = argv[2];
  bool busy = false, motion = false;
  double pace = 1;
  int start = -1;
  std::string device = "x86_64";
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--busy") {
      busy = true;
    } else if (option == "--motion") {
      motion = true;
    } else if (option == "--pace" && i + 1 < argc) {
      pace = std::atof(argv[++i]);
    } else if (option == "--start" && i + 1 < argc) {
      start = std::atoi(argv[++i]);
    } else if (option == "--device" && i + 1 < argc) {
      device = argv[++i];
    } else {
      std::cerr << "evaluate_host: unknown option " << option << std::endl;
      return 2;
    }
  }
  Sequence sequence;
  if (!read_sequence(folder, sequence)) return 1;
  if (start >= 0) sequence.start = start;

  std::ostringstream mode;
  mode << (busy ? "busy" : "idle") << (pace == 1 ? "" : pace == 0 ? " unpaced" : " pace " + std::to_string(pace))
       << (motion ? " motion" : " accel");
  std::ofstream out(out_path);
  // Nine digits: the pose's floats as the kit returned them.
  out << std::setprecision(9);
  std::string name = folder;
  while (!name.empty() && name.back() == '/') name.pop_back();
  name = name.substr(name.find_last_of('/') + 1);
  out << "# sequence " << name << "\n# mode " << mode.str() << "\n# start " << sequence.start << "\n";

  // The kit's camera: configuration first, then the context.
  orbweave_init_config(device.c_str());
  orbweave_set_config_value("vision.camera_parameters", sequence.camera_parameters.c_str());
  orbweave_create(sequence.height, sequence.width, sequence.width, sequence.height, ORBWEAVE_GRAY_8, device.c_str());

  BusyCores cores;
  if (busy) cores.start();

  if (sequence.has_target) {
    const Target& target = sequence.target;
    orbweave_add_image_target(target.name.c_str(), target.model.c_str(), target.width, target.height);
    out << "event 0 add_image_target " << target.name << "\n";
    orbweave_activate_image_target(target.name.c_str());
    out << "event 0 activate_image_target " << target.name << "\n";
  }

  const std::size_t frame_bytes = std::size_t(sequence.width) * sequence.height;
  const auto begin = std::chrono::steady_clock::now();
  for (std::size_t k = 0; k < sequence.frames.size(); ++k) {
    const Frame& frame = sequence.frames[k];
    if (pace > 0) std::this_thread::sleep_until(begin + std::chrono::duration<double>(frame.time / pace));
    if (static_cast<int>(k) == sequence.start) {
      orbweave_reset();
      orbweave_start_slam();
      out << "event " << k << " reset\nevent " << k << " start_slam\n";
    }
    if (motion) {
      orbweave_on_device_motion_update(frame.user[0], frame.user[1], frame.user[2], frame.rate[0], frame.rate[1],
                                       frame.rate[2], frame.gravity[0], frame.gravity[1], frame.gravity[2],
                                       frame.time);
    } else {
      // The accelerometer reads gravity and the hand's acceleration together.
      orbweave_on_accelerometer_update(frame.gravity[0] + frame.user[0], frame.gravity[1] + frame.user[1],
                                       frame.gravity[2] + frame.user[2], frame.time);
    }
    const auto before = std::chrono::steady_clock::now();
    orbweave_on_camera_frame(reinterpret_cast<char*>(&sequence.pixels[frame_bytes * k]), frame.time);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
    out << "frame " << k << " " << orbweave_get_state() << " " << ms << " " << orbweave_get_point_cloud_revision()
        << " ";
    write_pose(out, orbweave_get_camera_pose());
    out << " " << tracked_target() << "\n";
  }
  orbweave_destroy();
  out.close();
  if (!out) {
    std::cerr << "evaluate_host: cannot write " << out_path << std::endl;
    return 1;
  }
  return 0;
}

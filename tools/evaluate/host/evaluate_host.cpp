// evaluate_host SEQUENCE_DIR OUT.run [--busy] [--pace FACTOR] [--motion] [--start K] [--device NAME]
//               [--model FILE] [--focal-scale F]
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
// for no start unless --start says so (a sequence marked slam_started_before
// has it ask for a start before the first frame, and reset the kit and
// register the target before the second); --model FILE registers that model
// file instead of the sequence's (a model trained from another photograph of
// the same target). --focal-scale F gives the kit the sequence's camera with
// its focal length F times the true one (a host whose calibration is off),
// while the frames stay those of the true camera. Frames arrive at 30 Hz of
// wall time as a camera delivers them;
// --pace 2 plays twice as fast and --pace 0 as fast as the calls return (a
// recording fed faster than real time). --busy keeps every core of the
// machine busy with threads of its own for the length of the run, as other
// applications on a phone would.
//
// The output has one line per frame: "frame K STATE MS REVISION CX CY CZ QX QY
// QZ QW TARGET": the state after the frame, the wall time of the frame call in
// milliseconds, the point-cloud revision, the camera pose the kit reports
// (camera centre and orientation, camera to world; identity while it is not
// tracking) and the tracked image target's name ("-" for none); in a
// sequence with a target also "POINTS OUTSIDE": the number of map points
// (orbweave_get_points, in the world frame) and how many of them lie further
// than 2 % of the target's registered width from the target's rectangle in
// the target's frame, which is the world frame while the target's map is
// tracked (-1 -1 without a map). Before a frame, "event K WHAT [ARGUMENT]"
// lines name the calls the host made that change what the kit tracks: reset,
// start_slam, add_image_target NAME, activate_image_target NAME. The header
// names the sequence, the mode, the start frame, the camera parameters the
// host gave the kit and, with a target, the model's name.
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
#include "tools/thread_cpu_time.h"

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
  bool slam_started_before = false;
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
    } else if (kind == "slam_started_before") {
      fields >> sequence.slam_started_before;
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

// The camera parameters text with its focal length (the first two numbers,
// focal length and its change per unit of focus) times `scale`.
std::string scaled_focal(const std::string& parameters, double scale) {
  std::vector<std::string> numbers;
  std::stringstream in(parameters);
  std::string number;
  while (std::getline(in, number, ';')) numbers.push_back(number);
  std::ostringstream out;
  out << std::setprecision(17);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) out << ";";
    if (i < 2) {
      out << std::atof(numbers[i].c_str()) * scale;
    } else {
      out << numbers[i];
    }
  }
  return out.str();
}

// The map's points and how many lie off the target: further than `margin`
// from the rectangle of width x height (x along the width, z along the
// height, y its normal) in the world frame. Both -1 without a map.
void count_points(float width, float height, float margin, int& points, int& outside) {
  points = outside = -1;
  orbweave_point_cloud* cloud = orbweave_get_points();
  if (cloud == nullptr) return;
  // While initialising the cloud holds the followed features' rays (no ids),
  // not a map's points.
  if (cloud->point_ids != nullptr) {
    points = static_cast<int>(cloud->size);
    outside = 0;
    for (unsigned i = 0; i < cloud->size; ++i) {
      const orbweave_vector_3& p = cloud->points[i];
      if (std::abs(p.x) > width / 2 + margin || std::abs(p.z) > height / 2 + margin || std::abs(p.y) > margin)
        ++outside;
    }
  }
  orbweave_destroy_point_cloud(cloud);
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
                 "[--device NAME] [--model FILE] [--focal-scale F]"
              << std::endl;
    return 2;
  }
  const std::string folder = argv[1], out_path = argv[2];
  bool busy = false, motion = false;
  double pace = 1, focal_scale = 1;
  int start = -1;
  std::string device = "x86_64", model;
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
    } else if (option == "--model" && i + 1 < argc) {
      model = argv[++i];
    } else if (option == "--focal-scale" && i + 1 < argc) {
      focal_scale = std::atof(argv[++i]);
      if (!(focal_scale > 0)) {
        std::cerr << "evaluate_host: --focal-scale needs a number above 0" << std::endl;
        return 2;
      }
    } else {
      std::cerr << "evaluate_host: unknown option " << option << std::endl;
      return 2;
    }
  }
  Sequence sequence;
  if (!read_sequence(folder, sequence)) return 1;
  if (start >= 0) sequence.start = start;
  if (!model.empty()) sequence.target.model = model;
  const std::string camera_parameters =
      focal_scale == 1 ? sequence.camera_parameters : scaled_focal(sequence.camera_parameters, focal_scale);

  std::ostringstream mode;
  mode << (busy ? "busy" : "idle") << (pace == 1 ? "" : pace == 0 ? " unpaced" : " pace " + std::to_string(pace))
       << (motion ? " motion" : " accel");
  if (focal_scale != 1) mode << " focal " << focal_scale;
  std::ofstream out(out_path);
  // Nine digits: the pose's floats as the kit returned them.
  out << std::setprecision(9);
  std::string name = folder;
  while (!name.empty() && name.back() == '/') name.pop_back();
  name = name.substr(name.find_last_of('/') + 1);
  out << "# sequence " << name << "\n# mode " << mode.str() << "\n# start " << sequence.start << "\n";
  out << "# camera_parameters " << camera_parameters << "\n";
  if (sequence.has_target) {
    std::string stem = sequence.target.model.substr(sequence.target.model.find_last_of('/') + 1);
    out << "# model " << stem.substr(0, stem.rfind('.')) << "\n";
  }

  // The kit's camera: configuration first, then the context.
  orbweave_init_config(device.c_str());
  orbweave_set_config_value("vision.camera_parameters", camera_parameters.c_str());
  orbweave_create(sequence.height, sequence.width, sequence.width, sequence.height, ORBWEAVE_GRAY_8, device.c_str());

  BusyCores cores;
  if (busy) cores.start();

  // A host that has run SLAM before registers the target after a frame of
  // initialisation and a reset.
  const std::size_t target_frame = sequence.slam_started_before ? 1 : 0;
  if (sequence.slam_started_before) {
    orbweave_start_slam();
    out << "event 0 start_slam\n";
  }

  const std::size_t frame_bytes = std::size_t(sequence.width) * sequence.height;
  // The points are counted again only when the map changes.
  int counted_revision = -2, points = -1, outside = -1;
  const auto begin = std::chrono::steady_clock::now();
  for (std::size_t k = 0; k < sequence.frames.size(); ++k) {
    const Frame& frame = sequence.frames[k];
    if (pace > 0) std::this_thread::sleep_until(begin + std::chrono::duration<double>(frame.time / pace));
    if (static_cast<int>(k) == sequence.start) {
      orbweave_reset();
      orbweave_start_slam();
      out << "event " << k << " reset\nevent " << k << " start_slam\n";
    }
    if (sequence.has_target && k == target_frame) {
      const Target& target = sequence.target;
      if (sequence.slam_started_before) {
        orbweave_reset();
        out << "event " << k << " reset\n";
      }
      orbweave_add_image_target(target.name.c_str(), target.model.c_str(), target.width, target.height);
      out << "event " << k << " add_image_target " << target.name << "\n";
      orbweave_activate_image_target(target.name.c_str());
      out << "event " << k << " activate_image_target " << target.name << "\n";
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
    const double cpu_before = tools::thread_cpu_ms();
    orbweave_on_camera_frame(reinterpret_cast<char*>(&sequence.pixels[frame_bytes * k]), frame.time);
    const double cpu = tools::thread_cpu_ms() - cpu_before;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count();
    // The call's CPU time on this thread, and the scanner thread's so far.
    out << "cpu " << k << " " << cpu << " " << tools::named_threads_cpu_ms("GenericScanner") << "\n";
    out << "frame " << k << " " << orbweave_get_state() << " " << ms << " " << orbweave_get_point_cloud_revision()
        << " ";
    write_pose(out, orbweave_get_camera_pose());
    out << " " << tracked_target();
    if (sequence.has_target) {
      const int revision = orbweave_get_point_cloud_revision();
      if (revision != counted_revision) {
        const Target& target = sequence.target;
        count_points(target.width, target.height, 0.02f * target.width, points, outside);
        counted_revision = revision;
      }
      out << " " << points << " " << outside;
    }
    out << "\n";
  }
  orbweave_destroy();
  out.close();
  if (!out) {
    std::cerr << "evaluate_host: cannot write " << out_path << std::endl;
    return 1;
  }
  return 0;
}

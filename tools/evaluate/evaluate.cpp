// evaluate render OUT_DIR [--seeds N] [--sequences a,b,...]
// evaluate report SEQUENCE_DIR RUN_DIR [--plots DIR] [--details]
//
// The tracking evaluation's two halves around the host program
// (tools/evaluate/host): `render` films the evaluation sequences
// (evaluation_sequences.h) through a pinhole camera and writes, per sequence
// and seed, a folder NAME-SEED with sequence.txt and frames.raw (below);
// `report` reads those and the host's runs, prints the table of scripts/evaluate
// and draws one PNG plot per run.
//
// sequence.txt, one record per line:
//   size W H
//   camera_parameters TEXT        the value of vision.camera_parameters
//   start K                       the host asks for a start before frame K
//   blackout FIRST END            covered frames FIRST .. END - 1 (optional)
//   frame K T BLANK GX GY GZ UX UY UZ WX WY WZ CX CY CZ QX QY QZ QW
// with the time T in seconds; gravity G and the user acceleration U (camera
// axes, g; a phone's accelerometer reads their sum G + U, where U is the
// negated acceleration of the camera: moving the phone up makes the reading
// point further down); the rotation rate W (camera axes, rad/s) as the kit
// takes it; and the true camera centre C and orientation Q (camera to world,
// x y z w) in the scene's world (metres, z up). frames.raw holds the frames,
// W·H grey bytes each, in order.
//
// A run file (written by the host) has "frame K STATE MS REVISION CX CY CZ QX
// QY QZ QW" lines: the state after the frame, the frame call's wall time in
// milliseconds, the map revision and the reported camera pose (camera to
// world); "#" lines are comments, the first of which names the run's options.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <TooN/so3.h>

#include <orbweave/orbweave.h>

#include "config/config.h"
#include "sample/png_file.h"
#include "sample/trajectory.h"
#include "tools/scene/geometry_checks.h"
#include "tools/scene/scene.h"
#include "tools/evaluate/evaluation_sequences.h"

namespace {

namespace fs = std::filesystem;

constexpr int kStateTracking = 4;  // ORBWEAVE_TRACKING_SLAM_MAP

// The camera of the sequences: the kit's own default phone camera (its
// "vision.camera_parameters" on a machine without a device section), so that
// the host hands the kit exactly the camera that filmed the frames.
struct FilmCamera {
  std::string parameters;
  vision::CameraModel model;
};

FilmCamera film_camera() {
  orbweave_init_config("x86_64");
  FilmCamera camera;
  camera.parameters = slam::global_config.get_string("vision.camera_parameters", "");
  camera.model = vision::CameraModelFactory(evaluation::kVideoWidth, evaluation::kVideoHeight).get_model(0);
  return camera;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, separator))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// ---------------------------------------------------------------------------
// render

void write_sequence(const evaluation::EvaluationSequence& sequence, const FilmCamera& film, const fs::path& folder) {
  const vision::CameraModel& camera = film.model;
  fs::create_directories(folder);
  const int width = evaluation::kVideoWidth, height = evaluation::kVideoHeight;
  const std::size_t frame_bytes = std::size_t(width) * height;
  const int count = static_cast<int>(sequence.poses.size());
  const unsigned char background = support::Scene::kBackground;
  std::vector<unsigned char> frames(frame_bytes * count, background);
  // Frames are independent: render them on every core.
  std::atomic<int> next(0);
  std::vector<std::thread> workers;
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned w = 0; w < threads; ++w) {
    workers.emplace_back([&]() {
      for (int k = next++; k < count; k = next++) {
        unsigned char* pixels = &frames[frame_bytes * k];
        if (sequence.blank[k]) {
          std::memset(pixels, 90, frame_bytes);
          continue;
        }
        vision::ImageSlice<unsigned char> image(width, height, width, pixels);
        support::standard_scene().render(sequence.poses[k], camera, image);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();

  std::ofstream raw(folder / "frames.raw", std::ios::binary);
  raw.write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size()));
  if (!raw) throw std::runtime_error("cannot write " + (folder / "frames.raw").string());

  // sequence.txt last, so that a folder holding one is whole.
  std::ofstream text(folder / "sequence.txt.part");
  text << std::setprecision(10);
  text << "# orbweave evaluation sequence " << sequence.name << "\n";
  text << "size " << width << " " << height << "\n";
  text << "camera_parameters " << film.parameters << "\n";
  text << "start " << sequence.start_frame << "\n";
  if (sequence.blackout_begin >= 0) text << "blackout " << sequence.blackout_begin << " " << sequence.blackout_end << "\n";
  for (int k = 0; k < count; ++k) {
    const TooN::SE3<double>& pose = sequence.poses[k];
    const TooN::Vector<3> gravity = support::gravity_in_camera(pose);
    // The rotation rate that carries frame k − 1 onto frame k in the kit's
    // motion model, pose_k = exp(v·dt)·pose_{k−1} (frame 0 repeats frame 1's).
    const int from = k == 0 ? 0 : k - 1, to = k == 0 ? 1 : k;
    const TooN::Vector<3> rate =
        (sequence.poses[to] * sequence.poses[from].inverse()).ln().slice<3, 3>() * evaluation::kFrameRate;
    // The camera centre's acceleration by second differences (those of the
    // nearest inner frame at the ends), in g.
    const auto centre = [&](int i) { return sequence.poses[i].inverse().get_translation(); };
    const int middle = std::clamp(k, 1, count - 2);
    const TooN::Vector<3> acceleration = (centre(middle + 1) - 2 * centre(middle) + centre(middle - 1)) *
                                         (evaluation::kFrameRate * evaluation::kFrameRate) / 9.81;
    const TooN::Vector<3> user = -(pose.get_rotation() * acceleration);
    const TooN::SE3<double> camera_to_world = pose.inverse();
    orbweave_matrix_4x4 matrix = {};
    const TooN::Matrix<3> r = camera_to_world.get_rotation().get_matrix();
    for (int column = 0; column < 3; ++column)
      for (int row = 0; row < 3; ++row) matrix.data[4 * column + row] = static_cast<float>(r(row, column));
    double q[4];
    rotation_quaternion(matrix, q);
    const TooN::Vector<3> c = camera_to_world.get_translation();
    text << "frame " << k << " " << k / evaluation::kFrameRate << " " << (sequence.blank[k] ? 1 : 0) << " "
         << gravity[0] << " " << gravity[1] << " " << gravity[2] << " " << user[0] << " " << user[1] << " " << user[2]
         << " " << rate[0] << " " << rate[1] << " "
         << rate[2] << " " << c[0] << " " << c[1] << " " << c[2] << " " << q[0] << " " << q[1] << " " << q[2]
         << " " << q[3] << "\n";
  }
  text.close();
  if (!text) throw std::runtime_error("cannot write " + (folder / "sequence.txt.part").string());
  fs::rename(folder / "sequence.txt.part", folder / "sequence.txt");
}

int render(int argc, char** argv) {
  if (argc < 1) throw std::invalid_argument("render needs an output folder");
  const fs::path out = argv[0];
  int seeds = 5;
  std::vector<std::string> names = evaluation::evaluation_sequence_names();
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--seeds" && i + 1 < argc) {
      seeds = std::stoi(argv[++i]);
    } else if (option == "--sequences" && i + 1 < argc) {
      names = split(argv[++i], ',');
    } else {
      throw std::invalid_argument("unknown render option " + option);
    }
  }
  const FilmCamera camera = film_camera();
  for (const std::string& name : names) {
    for (int seed = 1; seed <= seeds; ++seed) {
      const fs::path folder = out / (name + "-" + std::to_string(seed));
      if (fs::exists(folder / "sequence.txt")) continue;
      std::cout << "rendering " << folder.string() << std::endl;
      write_sequence(evaluation::evaluation_sequence(name, static_cast<unsigned>(seed)), camera, folder);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// report

struct TruthFrame {
  bool blank = false;
  TooN::Vector<3> centre = TooN::Zeros;
};

struct Truth {
  int start = 0;
  int blackout_begin = -1, blackout_end = -1;
  std::vector<TruthFrame> frames;
};

Truth read_truth(const fs::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  Truth truth;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "start") {
      fields >> truth.start;
    } else if (kind == "blackout") {
      fields >> truth.blackout_begin >> truth.blackout_end;
    } else if (kind == "frame") {
      int k, blank;
      double t, g[3], u[3], w[3];
      TruthFrame frame;
      fields >> k >> t >> blank >> g[0] >> g[1] >> g[2] >> u[0] >> u[1] >> u[2] >> w[0] >> w[1] >> w[2] >> frame.centre[0] >>
          frame.centre[1] >> frame.centre[2];
      frame.blank = blank != 0;
      truth.frames.push_back(frame);
    }
  }
  return truth;
}

struct RunFrame {
  int state = 0;
  double ms = 0;
  int revision = -1;
  TooN::Vector<3> centre = TooN::Zeros;
};

struct Run {
  std::string sequence;  // NAME-SEED
  std::string mode;      // the host's options line
  int start = -1;        // the frame before which the host asked for a start
  std::vector<RunFrame> frames;
};

bool read_run(const fs::path& file, Run& run) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# mode ", 0) == 0) run.mode = line.substr(7);
    if (line.rfind("# sequence ", 0) == 0) run.sequence = line.substr(11);
    if (line.rfind("# start ", 0) == 0) run.start = std::atoi(line.c_str() + 8);
    if (line.rfind("frame ", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    int k;
    RunFrame frame;
    double q[4];
    fields >> k >> frame.state >> frame.ms >> frame.revision >> frame.centre[0] >> frame.centre[1] >>
        frame.centre[2] >> q[0] >> q[1] >> q[2] >> q[3];
    if (!fields) return false;
    run.frames.push_back(frame);
  }
  return !run.frames.empty();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const std::size_t i = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[i];
}

// One run's figures.
struct RunFigures {
  int first_pose = -1;        // frames from the start request to the first tracked pose
  double tracked_percent = NAN;
  double rms_mm = NAN;        // camera centres after one similarity fit
  double rms_percent = NAN;   // of the true path length over the tracked frames
  double max_step_mm = NAN;   // largest error of one frame-to-frame step
  double max_error_mm = NAN;  // largest centre error after the fit
  int back_after_blackout = -1;
  bool same_map = false;      // poses after the blackout agree with the truth under the fit
  double after_blackout_mm = NAN;
  double ms_median = NAN, ms_p99 = NAN;
  std::vector<double> errors_mm;  // per frame, NaN where not tracked
  std::vector<TooN::Vector<3> > fitted;  // per frame: the estimate in the truth's world
  support::SimilarityFit fit;
};

bool tracked(const RunFrame& frame) { return frame.state == kStateTracking; }

RunFigures figures(const Truth& truth, const Run& run) {
  RunFigures f;
  const int start = run.start >= 0 ? run.start : truth.start;
  const int n = static_cast<int>(std::min(truth.frames.size(), run.frames.size()));
  std::vector<double> ms;
  for (int k = 0; k < n; ++k) ms.push_back(run.frames[k].ms);
  f.ms_median = percentile(ms, 0.5);
  f.ms_p99 = percentile(ms, 0.99);
  for (int k = start; k < n; ++k) {
    if (tracked(run.frames[k])) {
      f.first_pose = k - start;
      break;
    }
  }
  f.errors_mm.assign(n, NAN);
  f.fitted.assign(n, TooN::Vector<3>(TooN::Zeros));
  if (f.first_pose < 0) return f;
  const int first = start + f.first_pose;
  int counted = 0, tracked_frames = 0;
  std::vector<TooN::Vector<3> > estimated, true_centres;
  for (int k = first; k < n; ++k) {
    if (truth.frames[k].blank) continue;
    ++counted;
    if (!tracked(run.frames[k])) continue;
    ++tracked_frames;
    estimated.push_back(run.frames[k].centre);
    true_centres.push_back(truth.frames[k].centre);
  }
  f.tracked_percent = 100.0 * tracked_frames / std::max(1, counted);
  if (estimated.size() < 3) return f;
  f.fit = support::fit_similarity(estimated, true_centres);
  f.rms_mm = 1000 * f.fit.rms;
  double path = 0;
  int previous = -1;
  for (int k = first; k < n; ++k) {
    if (!tracked(run.frames[k])) continue;
    f.fitted[k] = f.fit.apply(run.frames[k].centre);
    const TooN::Vector<3> error = f.fitted[k] - truth.frames[k].centre;
    f.errors_mm[k] = 1000 * std::sqrt(error * error);
    f.max_error_mm = std::isnan(f.max_error_mm) ? f.errors_mm[k] : std::max(f.max_error_mm, f.errors_mm[k]);
    if (previous >= 0) {
      const TooN::Vector<3> d = truth.frames[k].centre - truth.frames[previous].centre;
      path += std::sqrt(d * d);
      if (previous == k - 1) {
        const TooN::Vector<3> step = (f.fitted[k] - f.fitted[previous]) - d;
        const double step_mm = 1000 * std::sqrt(step * step);
        f.max_step_mm = std::isnan(f.max_step_mm) ? step_mm : std::max(f.max_step_mm, step_mm);
      }
    }
    previous = k;
  }
  f.rms_percent = path > 0 ? 100 * f.fit.rms / path : NAN;

  if (truth.blackout_begin >= 0 && truth.blackout_end < n) {
    for (int k = truth.blackout_end; k < n; ++k) {
      if (tracked(run.frames[k])) {
        f.back_after_blackout = k - truth.blackout_end;
        break;
      }
    }
    // Under the one fit of the whole run, the frames after the cover sit
    // where they truly are when the kit found the camera again in the same
    // map (a wrong place or scale shows as errors of centimetres and more).
    double sum = 0;
    int count = 0;
    for (int k = truth.blackout_end; k < n; ++k) {
      if (std::isnan(f.errors_mm[k])) continue;
      sum += f.errors_mm[k] * f.errors_mm[k];
      ++count;
    }
    if (count > 0) {
      f.after_blackout_mm = std::sqrt(sum / count);
      // Within 2 % of the 1.44 m viewing distance.
      f.same_map = f.after_blackout_mm < 30;
    }
  }
  return f;
}

// ---------------------------------------------------------------------------
// plots

class Canvas {
 public:
  Canvas(int width, int height) : width_(width), height_(height), rgba_(std::size_t(width) * height * 4, 255) {}
  void pixel(int x, int y, const unsigned char* colour) {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    unsigned char* p = &rgba_[(std::size_t(y) * width_ + x) * 4];
    std::memcpy(p, colour, 3);
    p[3] = 255;
  }
  void dot(int x, int y, int radius, const unsigned char* colour) {
    for (int dy = -radius; dy <= radius; ++dy)
      for (int dx = -radius; dx <= radius; ++dx) pixel(x + dx, y + dy, colour);
  }
  void line(double x0, double y0, double x1, double y1, const unsigned char* colour) {
    const int steps = static_cast<int>(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0))) + 1;
    for (int i = 0; i <= steps; ++i) {
      const double s = static_cast<double>(i) / steps;
      pixel(static_cast<int>(std::lround(x0 + s * (x1 - x0))), static_cast<int>(std::lround(y0 + s * (y1 - y0))),
            colour);
    }
  }
  bool write(const fs::path& file) const {
    std::string error;
    return write_png(file.string(), width_, height_, rgba_.data(), error);
  }

 private:
  int width_, height_;
  std::vector<unsigned char> rgba_;
};

const unsigned char kTruthColour[] = {0, 150, 0};
const unsigned char kEstimateColour[] = {220, 0, 0};
const unsigned char kLostColour[] = {150, 150, 150};
const unsigned char kGridColour[] = {225, 225, 225};
const unsigned char kAxisColour[] = {0, 0, 0};

// Above: the path from above (x right, y up), the truth in green, the
// reported centres after the fit in red, where the truth was while the kit
// was not tracking in grey; a grid line every 10 cm. Below: the centre error
// per frame (red; grid every 10 mm up to 100 mm; errors beyond are drawn at
// the top), the frames not tracked grey along the bottom.
void plot(const Truth& truth, const Run& run, const RunFigures& f, const fs::path& file) {
  const int size = 800, strip = 300;
  Canvas canvas(size, size + strip);
  const int n = static_cast<int>(f.errors_mm.size());
  double lo[2] = {1e9, 1e9}, hi[2] = {-1e9, -1e9};
  for (int k = 0; k < n; ++k) {
    for (int a = 0; a < 2; ++a) {
      lo[a] = std::min(lo[a], truth.frames[k].centre[a]);
      hi[a] = std::max(hi[a], truth.frames[k].centre[a]);
    }
  }
  const double span = std::max(hi[0] - lo[0], hi[1] - lo[1]) * 1.3 + 0.05;
  const double mid[2] = {(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2};
  auto to_x = [&](double x) { return (x - mid[0]) / span * size + size / 2.0; };
  auto to_y = [&](double y) { return size / 2.0 - (y - mid[1]) / span * size; };
  for (double g = std::floor((mid[0] - span / 2) * 10) / 10; g < mid[0] + span / 2; g += 0.1)
    canvas.line(to_x(g), 0, to_x(g), size - 1, kGridColour);
  for (double g = std::floor((mid[1] - span / 2) * 10) / 10; g < mid[1] + span / 2; g += 0.1)
    canvas.line(0, to_y(g), size - 1, to_y(g), kGridColour);
  for (int k = 1; k < n; ++k) {
    const TooN::Vector<3>& a = truth.frames[k - 1].centre;
    const TooN::Vector<3>& b = truth.frames[k].centre;
    canvas.line(to_x(a[0]), to_y(a[1]), to_x(b[0]), to_y(b[1]), kTruthColour);
  }
  for (int k = 0; k < n; ++k) {
    const TooN::Vector<3>& c = truth.frames[k].centre;
    if (std::isnan(f.errors_mm[k])) {
      if (k >= truth.start) canvas.dot(static_cast<int>(to_x(c[0])), static_cast<int>(to_y(c[1])), 1, kLostColour);
      continue;
    }
    canvas.dot(static_cast<int>(to_x(f.fitted[k][0])), static_cast<int>(to_y(f.fitted[k][1])), 1, kEstimateColour);
  }
  // The error strip.
  const int top = size + 10, bottom = size + strip - 10;
  canvas.line(0, size, size - 1, size, kAxisColour);
  for (int mm = 0; mm <= 100; mm += 10) {
    const double y = bottom - mm / 100.0 * (bottom - top);
    canvas.line(0, y, size - 1, y, mm == 0 ? kAxisColour : kGridColour);
  }
  auto frame_x = [&](int k) { return static_cast<double>(k) / std::max(1, n - 1) * (size - 1); };
  for (int k = 0; k < n; ++k) {
    if (std::isnan(f.errors_mm[k])) {
      if (k >= truth.start) canvas.dot(static_cast<int>(frame_x(k)), bottom + 5, 1, kLostColour);
      continue;
    }
    const double e = std::min(f.errors_mm[k], 100.0);
    canvas.dot(static_cast<int>(frame_x(k)), static_cast<int>(bottom - e / 100.0 * (bottom - top)), 1,
               kEstimateColour);
  }
  (void)run;
  if (!canvas.write(file)) std::cerr << "evaluate: cannot write " << file.string() << std::endl;
}

// ---------------------------------------------------------------------------
// the table

std::string format(double value, int decimals) {
  if (std::isnan(value)) return "-";
  std::ostringstream out;
  out << std::fixed << std::setprecision(decimals) << value;
  return out.str();
}

// "median (worst)" over the runs of one row; `worst_is_high` picks the end.
std::string summary(std::vector<double> values, int decimals, bool worst_is_high) {
  std::vector<double> present;
  int missing = 0;
  for (double v : values) {
    if (std::isnan(v)) {
      ++missing;
    } else {
      present.push_back(v);
    }
  }
  if (present.empty()) return "-";
  const double worst = worst_is_high ? *std::max_element(present.begin(), present.end())
                                     : *std::min_element(present.begin(), present.end());
  std::string text = format(percentile(present, 0.5), decimals) + " (" + format(worst, decimals) + ")";
  if (missing > 0) text += " " + std::to_string(missing) + " none";
  return text;
}

// The goals a run is judged by: the first pose within 60 frames of the start
// request, at least 99 % of the frames after it tracked, no step of the
// reported centre more than 10 mm off the true step, no reported centre more
// than 20 mm from the truth, and after a blackout back within 8 frames in the
// same map.
bool meets_goals(const RunFigures& f, bool blackout) {
  if (f.first_pose < 0 || f.first_pose > 60) return false;
  if (!(f.tracked_percent >= 99) || !(f.max_step_mm <= 10) || !(f.max_error_mm <= 20)) return false;
  if (blackout && (f.back_after_blackout < 0 || f.back_after_blackout > 8 || !f.same_map)) return false;
  return true;
}

double first_pose_value(const RunFigures& f) { return f.first_pose < 0 ? NAN : static_cast<double>(f.first_pose); }
double back_value(const RunFigures& f) {
  return f.back_after_blackout < 0 ? NAN : static_cast<double>(f.back_after_blackout);
}

struct Row {
  std::vector<RunFigures> runs;
  bool blackout = false;
};

template <class Field>
std::vector<double> collect(const Row& row, Field field) {
  std::vector<double> values;
  for (const RunFigures& f : row.runs) values.push_back(field(f));
  return values;
}

// The median over a row's runs, with a run that has no value (no pose at
// all) counting as the worst.
template <class Field>
double row_median(const Row& row, Field field, bool worst_is_high) {
  std::vector<double> values = collect(row, field);
  for (double& v : values)
    if (std::isnan(v)) v = worst_is_high ? INFINITY : -INFINITY;
  return percentile(values, 0.5);
}

void print_row(const std::string& label, const Row& row) {
  int same = 0, good = 0;
  for (const RunFigures& f : row.runs) {
    same += f.same_map ? 1 : 0;
    good += meets_goals(f, row.blackout) ? 1 : 0;
  }
  std::cout << label << " | " << row.runs.size() << " | " << good << " | "
            << summary(collect(row, first_pose_value), 0, true) << " | "
            << summary(collect(row, [](const RunFigures& f) { return f.tracked_percent; }), 1, false) << " | "
            << summary(collect(row, [](const RunFigures& f) { return f.rms_mm; }), 1, true) << " | "
            << summary(collect(row, [](const RunFigures& f) { return f.rms_percent; }), 2, true) << " | "
            << summary(collect(row, [](const RunFigures& f) { return f.max_step_mm; }), 1, true) << " | "
            << summary(collect(row, [](const RunFigures& f) { return f.max_error_mm; }), 1, true) << " | ";
  if (row.blackout) {
    std::cout << summary(collect(row, back_value), 0, true) << " | " << same << " of " << row.runs.size() << " | ";
  } else {
    std::cout << "| | ";
  }
  std::cout << summary(collect(row, [](const RunFigures& f) { return f.ms_median; }), 2, true) << " | "
            << summary(collect(row, [](const RunFigures& f) { return f.ms_p99; }), 2, true) << " |\n";
}

int report(int argc, char** argv) {
  if (argc < 2) throw std::invalid_argument("report needs the sequence folder and the run folder");
  const fs::path sequences = argv[0], runs = argv[1];
  fs::path plots = runs / "plots";
  bool details = false;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--plots" && i + 1 < argc) {
      plots = argv[++i];
    } else if (option == "--details") {
      details = true;
    } else {
      throw std::invalid_argument("unknown report option " + option);
    }
  }
  fs::create_directories(plots);
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(runs))
    if (entry.path().extension() == ".run") files.push_back(entry.path());
  std::sort(files.begin(), files.end());

  // Rows: sequence name, mode and start moment; each collects its runs'
  // figures.
  using Key = std::tuple<std::string, std::string, int>;
  std::map<Key, Row> rows;
  std::map<std::string, Truth> truths;
  for (const fs::path& file : files) {
    Run run;
    if (!read_run(file, run) || run.sequence.empty()) {
      std::cerr << "evaluate: skipping unreadable run " << file.string() << std::endl;
      continue;
    }
    if (!truths.count(run.sequence)) truths[run.sequence] = read_truth(sequences / run.sequence / "sequence.txt");
    const Truth& truth = truths[run.sequence];
    if (run.start < 0) run.start = truth.start;
    const RunFigures f = figures(truth, run);
    plot(truth, run, f, plots / (file.stem().string() + ".png"));
    if (details) {
      std::cout << file.stem().string() << " [" << run.mode << ", start " << run.start << "]: first pose "
                << f.first_pose << ", tracked " << format(f.tracked_percent, 1) << " %, RMS " << format(f.rms_mm, 1)
                << " mm (" << format(f.rms_percent, 2) << " %), largest step " << format(f.max_step_mm, 1)
                << " mm, largest error " << format(f.max_error_mm, 1) << " mm, scale "
                << format(std::isnan(f.rms_mm) ? NAN : f.fit.scale, 3);
      if (truth.blackout_begin >= 0)
        std::cout << ", back after " << f.back_after_blackout << ", after the blackout "
                  << format(f.after_blackout_mm, 1) << " mm";
      std::cout << ", ms " << format(f.ms_median, 2) << " / " << format(f.ms_p99, 2) << "\n";
    }
    const std::string name = run.sequence.substr(0, run.sequence.rfind('-'));
    Row& row = rows[Key(name, run.mode, run.start)];
    row.runs.push_back(f);
    row.blackout = truth.blackout_begin >= 0;
  }

  const char* columns =
      " runs | meet the goals | first pose (frames) | tracked % | RMS (mm) | RMS % of path | "
      "largest step error (mm) | largest error (mm) | back after blackout (frames) | same map | "
      "ms per frame median | ms p99 |\n";
  std::cout << "Each cell: median over the runs (worst run in brackets). A run meets the goals with its first\n"
               "pose within 60 frames of the start, >= 99 % tracked after it, every step within 10 mm of the\n"
               "true step, every centre within 20 mm of the truth (one similarity fit per run) and, after a\n"
               "blackout, back within 8 frames in the same map.\n\n";
  std::cout << "| sequence | mode | start (frame) |" << columns;
  std::cout << "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (const auto& entry : rows) {
    print_row("| " + std::get<0>(entry.first) + " | " + std::get<1>(entry.first) + " | " +
                  std::to_string(std::get<2>(entry.first)),
              entry.second);
  }

  // Per sequence and mode, the start moment whose runs did worst: the most
  // runs that miss the goals, then the largest median error.
  std::map<std::pair<std::string, std::string>, std::vector<const std::pair<const Key, Row>*> > groups;
  for (const auto& entry : rows) groups[{std::get<0>(entry.first), std::get<1>(entry.first)}].push_back(&entry);
  bool several = false;
  for (const auto& group : groups) several = several || group.second.size() > 1;
  if (several) {
    std::cout << "\nThe worst start moment of each sequence (fewest runs that meet the goals, then the largest "
                 "median error):\n\n";
    std::cout << "| sequence | mode | starts | worst start (frame) |" << columns;
    std::cout << "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    for (const auto& group : groups) {
      const std::pair<const Key, Row>* worst = nullptr;
      int worst_good = 0;
      double worst_error = 0;
      for (const auto* entry : group.second) {
        int good = 0;
        for (const RunFigures& f : entry->second.runs) good += meets_goals(f, entry->second.blackout) ? 1 : 0;
        const double error =
            row_median(entry->second, [](const RunFigures& f) { return f.max_error_mm; }, true);
        const double share = static_cast<double>(good) / entry->second.runs.size();
        const double worst_share = worst ? static_cast<double>(worst_good) / worst->second.runs.size() : 2;
        if (!worst || share < worst_share || (share == worst_share && error > worst_error)) {
          worst = entry;
          worst_good = good;
          worst_error = error;
        }
      }
      print_row("| " + group.first.first + " | " + group.first.second + " | " +
                    std::to_string(group.second.size()) + " | " + std::to_string(std::get<2>(worst->first)),
                worst->second);
    }
  }
  std::cout << "\nPlots: " << plots.string() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "render") return render(argc - 2, argv + 2);
    if (command == "report") return report(argc - 2, argv + 2);
    std::cerr << "usage: evaluate render OUT_DIR [--seeds N] [--sequences a,b]\n"
                 "       evaluate report SEQUENCE_DIR RUN_DIR [--plots DIR] [--details]\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "evaluate: " << error.what() << std::endl;
    return 1;
  }
}

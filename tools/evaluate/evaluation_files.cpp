/*
 * Parses the text records of a sequence's truth and of a run, one keyword-led line at a time, and
 * turns their numbers into poses, target geometry and a camera model. Bad input ends differently
 * in the two readers: the truth's throws, the run's returns false. Both keep a camera pose as a
 * centre and a quaternion in x, y, z, w order, made into a transform when camera_to_world() is
 * called. tum_pose() goes the other way, and write_tum() prints its results one pose a line.
 */
#include "tools/evaluate/evaluation_files.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <stdexcept>

#include <TooN/so3.h>

#include <orbweave/orbweave.h>

#include "config/key_ranges.h"
#include "sample/trajectory.h"

namespace evaluation {

namespace fs = std::filesystem;

// Normalises first, so rounded digits from a file still give a rotation: (0, 0, 1, 1) becomes c =
// d = 0.7071 and the matrix turns x onto y, a quarter turn about z. An all-zero quaternion divides
// by zero and yields NaN.
TooN::SO3<double> quaternion_rotation(const double q[4]) {
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  const double n = std::sqrt(x * x + y * y + z * z + w * w);
  const double a = x / n, b = y / n, c = z / n, d = w / n;
  TooN::Matrix<3> r;
  r[0] = TooN::makeVector(1 - 2 * (b * b + c * c), 2 * (a * b - c * d), 2 * (a * c + b * d));
  r[1] = TooN::makeVector(2 * (a * b + c * d), 1 - 2 * (a * a + c * c), 2 * (b * c - a * d));
  r[2] = TooN::makeVector(2 * (a * c - b * d), 2 * (b * c + a * d), 1 - 2 * (a * a + b * b));
  return TooN::SO3<double>(r);
}

// The centre is already the camera's place in the world, so it serves as the translation
// unchanged.
TooN::SE3<double> TruthFrame::camera_to_world() const {
  return TooN::SE3<double>(quaternion_rotation(quaternion), centre);
}

TooN::SE3<double> RunFrame::camera_to_world() const {
  return TooN::SE3<double>(quaternion_rotation(quaternion), centre);
}

TooN::SE3<double> TargetTruth::world_to_target() const {
  // The rows of the rotation are the target's axes in the world.
  TooN::Matrix<3> axes;
  axes[0] = x_axis;
  axes[1] = normal;
  // x cross y gives z in a right-handed frame. With x_axis (1, 0, 0) and normal (0, 0, 1) this row
  // is (0, -1, 0).
  axes[2] = x_axis ^ normal;
  const TooN::SO3<double> rotation(axes);
  // This translation sends the target's centre to the origin.
  return TooN::SE3<double>(rotation, -(rotation * centre));
}

std::array<TooN::Vector<3>, 4> TargetTruth::corners_in_target() const {
  // x along the width, z down the image, on the surface (y = 0).
  const double x = width / 2, z = height / 2;
  // Clockwise from the image's top left, since z grows downwards.
  return {TooN::makeVector(-x, 0.0, -z), TooN::makeVector(x, 0.0, -z), TooN::makeVector(x, 0.0, z),
          TooN::makeVector(-x, 0.0, z)};
}

vision::CameraModel camera_from_parameters(const std::string& text, int width, int height) {
  slam::CameraParameters p;
  std::string problem;
  if (!slam::read_camera_parameters(text, p, problem))
    throw std::runtime_error("camera parameters \"" + text + "\": " + problem);
  // The aspect scales the vertical focal length only.
  return vision::CameraModel(static_cast<double>(width), static_cast<double>(height), p.focal, p.focal * p.aspect,
                             p.principal_x, p.principal_y, p.omega);
}

Truth read_truth(const fs::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  Truth truth;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "size") {
      fields >> truth.width >> truth.height;
    } else if (kind == "camera_parameters") {
      // Extraction stops at white space, so the parameters must be written without blanks.
      fields >> truth.camera_parameters;
    } else if (kind == "start") {
      fields >> truth.start;
    } else if (kind == "blackout") {
      fields >> truth.blackout_begin >> truth.blackout_end;
    } else if (kind == "goals") {
      fields >> truth.first_pose_goal >> truth.largest_error_goal_mm;
    } else if (kind == "target") {
      truth.has_target = true;
      fields >> truth.target.name >> truth.target.width >> truth.target.height;
    } else if (kind == "target_model") {
      // A photograph path holding a blank would split here, and its second half would then fail to
      // read as model_pixels.
      fields >> truth.target.model >> truth.target.photo >> truth.target.model_pixels;
    } else if (kind == "target_pose") {
      TargetTruth& t = truth.target;
      t.placed = true;
      fields >> t.centre[0] >> t.centre[1] >> t.centre[2] >> t.x_axis[0] >> t.x_axis[1] >> t.x_axis[2] >>
          t.normal[0] >> t.normal[1] >> t.normal[2];
    } else if (kind == "target_corners") {
      TargetTruth& t = truth.target;
      t.has_corners = true;
      for (TooN::Vector<2>& corner : t.corners) fields >> corner[0] >> corner[1];
    } else if (kind == "surface_normal") {
      truth.has_surface = true;
      fields >> truth.surface_normal[0] >> truth.surface_normal[1] >> truth.surface_normal[2];
    } else if (kind == "surface_point") {
      truth.surface_placed = true;
      fields >> truth.surface_point[0] >> truth.surface_point[1] >> truth.surface_point[2];
    } else if (kind == "description") {
      // Takes the rest of the line, blanks included, unlike the other fields.
      std::getline(fields >> std::ws, truth.description);
    } else if (kind == "surface_option") {
      Truth::SurfaceOption option;
      fields >> option.name >> option.normal[0] >> option.normal[1] >> option.normal[2] >> option.point[0] >>
          option.point[1] >> option.point[2];
      truth.surface_options.push_back(option);
    } else if (kind == "frame") {
      // The index and these vectors are read only to step past them; frames are kept in file
      // order.
      int k, blank;
      double g[3], u[3], w[3];
      TruthFrame frame;
      fields >> k >> frame.time >> blank >> g[0] >> g[1] >> g[2] >> u[0] >> u[1] >> u[2] >> w[0] >> w[1] >> w[2] >>
          frame.centre[0] >> frame.centre[1] >> frame.centre[2] >> frame.quaternion[0] >> frame.quaternion[1] >>
          frame.quaternion[2] >> frame.quaternion[3];
      frame.blank = blank != 0;
      truth.frames.push_back(frame);
    } else {
      // Skips the check below, which an empty line would fail because no keyword could be read
      // from it. Comments and keywords not handled above pass the same way.
      continue;
    }
    // A failed stream stays failed, so one test covers every field of the branch taken.
    if (!fields) throw std::runtime_error(file.string() + ":" + std::to_string(number) + ": malformed " + kind);
  }
  return truth;
}

// False means unreadable, malformed or without frames; run may be partly filled by then.
bool read_run(const fs::path& file, Run& run) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  std::map<std::size_t, std::pair<double, double> > cpu_lines;
  while (std::getline(in, line)) {
    if (line.rfind("# mode ", 0) == 0) run.mode = line.substr(7);
    if (line.rfind("# sequence ", 0) == 0) run.sequence = line.substr(11);
    if (line.rfind("# start ", 0) == 0) run.start = std::atoi(line.c_str() + 8);
    if (line.rfind("# camera_parameters ", 0) == 0) run.camera_parameters = line.substr(20);
    if (line.rfind("# model ", 0) == 0) run.model = line.substr(8);
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "event") {
      RunEvent event;
      fields >> event.frame >> event.what;
      if (!fields) return false;
      // Read after the test, so an event without an argument is still accepted.
      fields >> event.argument;
      run.events.push_back(event);
    } else if (kind == "frame") {
      int k;
      RunFrame frame;
      fields >> k >> frame.state >> frame.ms >> frame.revision >> frame.centre[0] >> frame.centre[1] >>
          frame.centre[2] >> frame.quaternion[0] >> frame.quaternion[1] >> frame.quaternion[2] >> frame.quaternion[3];
      if (!fields) return false;
      fields >> frame.target;
      if (frame.target == "-") frame.target.clear();
      int points = 0, outside = 0;
      // Both counts or neither: they go through locals, so a line with just one leaves the frame's
      // defaults.
      if (fields >> points >> outside) {
        frame.points = points;
        frame.outside = outside;
      }
      run.frames.push_back(frame);
    } else if (kind == "cpu") {
      // Comes before its frame's line.
      std::size_t k;
      double cpu = NAN, scanner = NAN;
      fields >> k >> cpu >> scanner;
      // A malformed timing line is dropped without failing the run.
      if (fields) cpu_lines[k] = {cpu, scanner};
    }
  }
  // Timings are matched by position in run.frames, not by the number on the frame line, so frames
  // must be listed from 0 without gaps. A timing whose frame never followed is passed over.
  for (const auto& [k, times] : cpu_lines) {
    if (k >= run.frames.size()) continue;
    run.frames[k].cpu_ms = times.first;
    run.frames[k].scanner_ms = times.second;
  }
  return !run.frames.empty();
}

TumPose tum_pose(double time, const TooN::SE3<double>& camera_to_world) {
  TumPose pose;
  pose.time = time;
  pose.centre = camera_to_world.get_translation();
  orbweave_matrix_4x4 matrix = {};
  const TooN::Matrix<3> r = camera_to_world.get_rotation().get_matrix();
  // Column-major: r(0, 1) lands in data[4].
  for (int column = 0; column < 3; ++column)
    for (int row = 0; row < 3; ++row) matrix.data[4 * column + row] = static_cast<float>(r(row, column));
  rotation_quaternion(matrix, pose.quaternion);
  return pose;
}

void write_tum(const fs::path& file, const std::vector<TumPose>& poses) {
  std::ofstream out(file);
  out << "# timestamp tx ty tz qx qy qz qw\n" << std::setprecision(9);
  for (const TumPose& pose : poses) {
    // Fixed notation would persist into the coordinates and cost small values their digits, hence
    // the switch back after the time.
    out << std::fixed << std::setprecision(6) << pose.time << std::defaultfloat << std::setprecision(9);
    for (int i = 0; i < 3; ++i) out << " " << pose.centre[i];
    for (int i = 0; i < 4; ++i) out << " " << pose.quaternion[i];
    out << "\n";
  }
  // Closing flushes the buffer, so a late write failure shows in the test.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace evaluation

/*
 * Turns camera poses into rows of numbers, writes the rows as space-separated text and reads such
 * text back. The header line, the row writer and the reader share one fixed order of twelve
 * fields, so a change to one has to be made in all three.
 */
#include "trajectory.h"

#include <cmath>
#include <fstream>
#include <sstream>

// Each branch computes one component from the diagonal as s / 4 and divides by s for the others;
// the choice of branch keeps s well away from zero for a rotation. A half turn about x has
// diagonal (1, -1, -1) and trace -1, so the second branch gives s = 4 and q = (1, 0, 0, 0).
void rotation_quaternion(const orbweave_matrix_4x4& pose, double q[4]) {
  // Storage is column by column, so r(2, 1) reads data[6].
  auto r = [&pose](int row, int column) { return static_cast<double>(pose.data[4 * column + row]); };
  const double trace = r(0, 0) + r(1, 1) + r(2, 2);
  if (trace > 0) {
    const double s = 2 * std::sqrt(1 + trace);
    q[3] = s / 4;
    q[0] = (r(2, 1) - r(1, 2)) / s;
    q[1] = (r(0, 2) - r(2, 0)) / s;
    q[2] = (r(1, 0) - r(0, 1)) / s;
  } else if (r(0, 0) > r(1, 1) && r(0, 0) > r(2, 2)) {
    const double s = 2 * std::sqrt(1 + r(0, 0) - r(1, 1) - r(2, 2));
    q[3] = (r(2, 1) - r(1, 2)) / s;
    q[0] = s / 4;
    q[1] = (r(0, 1) + r(1, 0)) / s;
    q[2] = (r(0, 2) + r(2, 0)) / s;
  } else if (r(1, 1) > r(2, 2)) {
    const double s = 2 * std::sqrt(1 + r(1, 1) - r(0, 0) - r(2, 2));
    q[3] = (r(0, 2) - r(2, 0)) / s;
    q[0] = (r(0, 1) + r(1, 0)) / s;
    q[1] = s / 4;
    q[2] = (r(1, 2) + r(2, 1)) / s;
  } else {
    const double s = 2 * std::sqrt(1 + r(2, 2) - r(0, 0) - r(1, 1));
    q[3] = (r(1, 0) - r(0, 1)) / s;
    q[0] = (r(0, 2) + r(2, 0)) / s;
    q[1] = (r(1, 2) + r(2, 1)) / s;
    q[2] = s / 4;
  }
  // q and -q describe the same rotation, so negating all four components changes only the
  // representation.
  if (q[3] < 0)
    for (int i = 0; i < 4; ++i) q[i] = -q[i];
}

TrajectoryRow trajectory_row(int frame, double time, int state, const orbweave_matrix_4x4& pose,
                             double label_x, double label_y) {
  TrajectoryRow row;
  row.frame = frame;
  row.time = time;
  row.state = state;
  // Elements 12 to 14 are the translation column, which in a camera-to-world pose is the camera
  // centre.
  for (int i = 0; i < 3; ++i) row.centre[i] = pose.data[12 + i];
  rotation_quaternion(pose, row.rotation);
  row.label_x = label_x;
  row.label_y = label_y;
  return row;
}

void write_trajectory_header(std::FILE* file) {
  std::fprintf(file, "# frame time state cx cy cz qx qy qz qw label_x label_y\n");
}

void write_trajectory_row(std::FILE* file, const TrajectoryRow& row) {
  // Nine significant digits are enough to restore a float exactly, which covers the centre copied
  // from the pose.
  std::fprintf(file, "%d %.6f %d %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", row.frame, row.time,
               row.state, row.centre[0], row.centre[1], row.centre[2], row.rotation[0], row.rotation[1],
               row.rotation[2], row.rotation[3], row.label_x, row.label_y);
}

namespace {

// A number as printf writes it; strtod also takes "nan" and "inf".
bool parse_number(const std::string& text, double& value) {
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // The whole text must be consumed, so "1.5x" fails. Empty text needs its own test because strtod
  // would stop at its end too.
  return !text.empty() && end == text.c_str() + text.size();
}

bool parse_int(const std::string& text, int& value) {
  double number = 0;
  // The range test is phrased so that NaN fails, and it comes before the cast because converting
  // an out-of-range double is undefined. "3.0" passes and "3.5" does not.
  if (!parse_number(text, number) || !(number >= -1e9 && number <= 1e9) || number != std::floor(number))
    return false;
  value = static_cast<int>(number);
  return true;
}

}  // namespace

bool read_trajectory(const std::string& path, std::vector<TrajectoryRow>& rows, std::string& error) {
  std::ifstream file(path);
  if (!file) {
    error = "cannot read " + path;
    return false;
  }
  // Old rows survive a file that cannot be opened; after a bad line, the rows read before it
  // remain.
  rows.clear();
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    TrajectoryRow row;
    double* numbers[] = {&row.time,        &row.centre[0],   &row.centre[1],   &row.centre[2],
                         &row.rotation[0], &row.rotation[1], &row.rotation[2], &row.rotation[3],
                         &row.label_x,     &row.label_y};
    bool ok = words.size() == 12 && parse_int(words[0], row.frame) && parse_int(words[2], row.state);
    // Word 2, the state, is already parsed, so the index skips it: i = 0 takes word 1, i = 1 word
    // 3 and i = 9 word 11.
    for (int i = 0; ok && i < 10; ++i) ok = parse_number(words[i == 0 ? 1 : i + 2], *numbers[i]);
    ok = ok && std::isfinite(row.time) && std::isfinite(row.label_x) && std::isfinite(row.label_y);
    if (!ok) {
      error = path + " line " + std::to_string(number) + ": not a trajectory row";
      return false;
    }
    rows.push_back(row);
  }
  return true;
}

// The sample's trajectory file, "trajectory.txt": one row per frame handed to
// the kit, as the host writes it and the demo's checks read it (the default
// session's "truth.txt" has the same rows, from the true poses):
//   frame time state cx cy cz qx qy qz qw label_x label_y
// frame is the frame's position among the session's frame lines (from 1), time
// its session time, state the kit's state code afterwards; (cx, cy, cz) the
// camera centre and (qx, qy, qz, qw) the rotation camera to world as a unit
// quaternion with qw >= 0, both from orbweave_get_camera_pose; the label's
// position in viewport points, or -1 -1 when no label is shown. A first line
// starting with '#' names the columns.
#ifndef ORBWEAVE_SAMPLE_TRAJECTORY_H
#define ORBWEAVE_SAMPLE_TRAJECTORY_H

#include <cstdio>
#include <string>
#include <vector>

#include <orbweave/orbweave.h>

struct TrajectoryRow {
  int frame = 0;
  double time = 0;
  int state = 0;
  double centre[3] = {};
  double rotation[4] = {0, 0, 0, 1};  // x, y, z, w
  double label_x = -1;
  double label_y = -1;

  bool labelled() const { return label_x != -1; }
};

// The rotation part of a column-major pose as a unit quaternion (x, y, z, w)
// with w >= 0.
void rotation_quaternion(const orbweave_matrix_4x4& pose, double q[4]);

// The row of a frame whose camera pose (camera to world) is `pose`.
TrajectoryRow trajectory_row(int frame, double time, int state, const orbweave_matrix_4x4& pose,
                             double label_x, double label_y);

// Writes the column line; then rows one by one.
void write_trajectory_header(std::FILE* file);
void write_trajectory_row(std::FILE* file, const TrajectoryRow& row);

// Reads a whole file. False with a message naming the line for a row with the
// wrong number of fields, a field that is no number or a non-finite time or
// label; pose fields may be anything a printf of a float gives (nan, inf).
bool read_trajectory(const std::string& path, std::vector<TrajectoryRow>& rows, std::string& error);

#endif  // ORBWEAVE_SAMPLE_TRAJECTORY_H

/*
 * Checks trajectory rows end to end: pose matrices become quaternions, and rows written to a
 * temporary file are read back and compared. The malformed cases then overwrite that same file, so
 * they have to follow the round trip.
 */
#include "sample/trajectory.h"

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sample/sample_fixtures.h"

namespace {

using sample_test::TempFolder;

// A column-major pose with rotation rows r and centre c.
orbweave_matrix_4x4 pose(const float r[3][3], float cx, float cy, float cz) {
  orbweave_matrix_4x4 m = {};
  for (int row = 0; row < 3; ++row)
    for (int column = 0; column < 3; ++column) m.data[4 * column + row] = r[row][column];
  m.data[12] = cx;
  m.data[13] = cy;
  m.data[14] = cz;
  m.data[15] = 1;
  return m;
}

TEST(Trajectory, QuaternionsOfTurnsWithEveryLargestTerm) {
  const float identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const float quarter_z[3][3] = {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}};
  // The diagonal of each half turn sums to -1, so w is 0 and the largest term is x, y or z in
  // turn; a formula that divided by w would fail here.
  const float half_x[3][3] = {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
  const float half_y[3][3] = {{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}};
  const float half_z[3][3] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}};
  // A quarter turn has a half angle of 45 degrees, whose sine and cosine are both sqrt(0.5).
  const double h = std::sqrt(0.5);
  const struct {
    const float (*r)[3];
    double q[4];
  } cases[] = {{identity, {0, 0, 0, 1}},
               {quarter_z, {0, 0, h, h}},
               {half_x, {1, 0, 0, 0}},
               {half_y, {0, 1, 0, 0}},
               {half_z, {0, 0, 1, 0}}};
  for (const auto& c : cases) {
    double q[4];
    rotation_quaternion(pose(c.r, 0, 0, 0), q);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(q[i], c.q[i], 1e-7) << i;
  }
}

TEST(Trajectory, RowsRoundTripAndMalformedRowsAreNamed) {
  TempFolder folder;
  const std::string path = folder / "trajectory.txt";
  const float quarter_z[3][3] = {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}};
  std::FILE* file = std::fopen(path.c_str(), "w");
  write_trajectory_header(file);
  write_trajectory_row(file, trajectory_row(7, 0.2333333, 4, pose(quarter_z, 1.5f, -2, 0.25f), 160.5, 200));
  write_trajectory_row(file, trajectory_row(8, 0.2666667, 2, pose(quarter_z, NAN, 0, 0), -1, -1));
  std::fclose(file);
  std::vector<TrajectoryRow> rows;
  std::string error;
  ASSERT_TRUE(read_trajectory(path, rows, error)) << error;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].frame, 7);
  // 0.2333333 went in, so passing at 1e-9 means the time was rounded to six decimals.
  EXPECT_NEAR(rows[0].time, 0.233333, 1e-9);
  EXPECT_EQ(rows[0].state, 4);
  EXPECT_EQ(rows[0].centre[0], 1.5);
  EXPECT_EQ(rows[0].centre[1], -2);
  EXPECT_NEAR(rows[0].rotation[2], std::sqrt(0.5), 1e-7);
  EXPECT_TRUE(rows[0].labelled());
  EXPECT_EQ(rows[0].label_x, 160.5);
  EXPECT_TRUE(std::isnan(rows[1].centre[0]));  // a lost pose is a value, not an error
  EXPECT_FALSE(rows[1].labelled());

  // A valid row has twelve columns. These have eleven, thirteen, or twelve with one value that
  // does not parse or is not finite.
  const char* malformed[] = {"1 0.0 4 0 0 0 0 0 0 1 -1",         "1 0.0 4 0 0 0 0 0 0 1 -1 -1 5",
                             "x 0.0 4 0 0 0 0 0 0 1 -1 -1",       "1 0.0 4.5 0 0 0 0 0 0 1 -1 -1",
                             "1 nan 4 0 0 0 0 0 0 1 -1 -1",       "1 0.0 4 0 0 0 0 0 0 1 inf -1",
                             "1 0.0 4 0 0 0 0 0 0 1 -1 -1x"};
  for (const char* row : malformed) {
    // The temporary stream closes at the end of the statement, so the row can be read back at
    // once.
    std::ofstream(path) << "# columns\n" << row << "\n";
    EXPECT_FALSE(read_trajectory(path, rows, error)) << row;
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
  }
  EXPECT_FALSE(read_trajectory(folder / "missing.txt", rows, error));
}

}  // namespace

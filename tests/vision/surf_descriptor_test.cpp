#include "vision/surf_descriptor.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(SurfPattern, StartsAndEndsWithThePublishedTests) {
  const int first[12][4] = {{8, -3, 9, 5},     {4, 2, 7, -12},    {-11, 9, -8, 2},  {7, -12, 12, -13},
                            {2, -13, 2, 12},   {1, -7, 1, 6},     {-2, -10, -2, -4}, {-13, -13, -11, -8},
                            {-13, -3, -12, -9}, {10, 4, 11, 9},   {-13, -8, -8, -9}, {-11, 7, -9, 12}};
  const int last[6][4] = {{7, -4, 8, -12}, {-10, 4, -10, 9}, {7, 3, 12, 4},
                          {9, -7, 10, -2}, {7, 0, 12, -2},   {-1, -6, 0, -11}};
  for (int k = 0; k < 12; ++k)
    for (int i = 0; i < 4; ++i) EXPECT_EQ(vision::SURF::pattern[k][i], first[k][i]) << k;
  for (int k = 0; k < 6; ++k)
    for (int i = 0; i < 4; ++i) EXPECT_EQ(vision::SURF::pattern[250 + k][i], last[k][i]) << 250 + k;
  for (int k = 0; k < 256; ++k)
    for (int i = 0; i < 4; ++i) {
      EXPECT_GE(vision::SURF::pattern[k][i], -13);
      EXPECT_LE(vision::SURF::pattern[k][i], 12);
    }
}

TEST(SurfPattern, EqualsTheDataFile) {
  std::ifstream file(ORBWEAVE_SHARED_DATA_DIR "/rotated-binary-pattern.txt");
  ASSERT_TRUE(file.good());
  std::string line;
  int k = 0;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    ASSERT_LT(k, 256);
    std::istringstream values(line);
    for (int i = 0; i < 4; ++i) {
      int v;
      ASSERT_TRUE(values >> v);
      EXPECT_EQ(vision::SURF::pattern[k][i], v) << "test " << k;
    }
    ++k;
  }
  EXPECT_EQ(k, 256);
}

}  // namespace

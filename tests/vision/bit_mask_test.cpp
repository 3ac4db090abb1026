#include "vision/bit_mask.h"

#include <climits>
#include <string>

#include <gtest/gtest.h>

namespace {

// The set cells as rows of '.' and '#', for readable comparisons.
std::string picture(const vision::BitMask& mask) {
  std::string s;
  for (int r = 0; r < mask.rows(); ++r) {
    for (int c = 0; c < mask.columns(); ++c) s += mask.cell(c, r) ? '#' : '.';
    s += '\n';
  }
  return s;
}

int count_set(const vision::BitMask& mask) {
  int n = 0;
  for (int r = 0; r < mask.rows(); ++r)
    for (int c = 0; c < mask.columns(); ++c) n += mask.cell(c, r);
  return n;
}

TEST(BitMask, SizeInCells) {
  struct Case {
    int width, height, cell_size, columns, rows;
  } cases[] = {
      {640, 480, 2, 320, 240}, {41, 31, 2, 21, 16}, {1, 1, 2, 1, 1}, {0, 5, 2, 0, 3},
      {-4, 5, 2, 0, 3},        {641, 480, 8, 81, 60}, {7, 9, 0, 7, 9},
  };
  for (const Case& c : cases) {
    const vision::BitMask mask(c.width, c.height, c.cell_size);
    EXPECT_EQ(mask.columns(), c.columns) << c.width << "x" << c.height << " / " << c.cell_size;
    EXPECT_EQ(mask.rows(), c.rows) << c.width << "x" << c.height << " / " << c.cell_size;
    EXPECT_EQ(count_set(mask), 0);
  }
}

// mark_neighbourhood sets the 2-pixel cells from (x − 8)/2 to (x + 8)/2 in each
// direction, truncating toward zero and clipped to the mask.
TEST(BitMask, MarkNeighbourhoodCellRanges) {
  struct Case {
    int x, y;
    int first_column, last_column, first_row, last_row;  // expected, inclusive
  } cases[] = {
      {20, 16, 6, 14, 4, 12},    // interior: (12/2 .. 28/2, 8/2 .. 24/2)
      {21, 17, 6, 14, 4, 12},    // odd positions truncate to the same cells
      {3, 0, 0, 5, 0, 4},        // (−5)/2 = −2 truncates toward zero, clipped to 0
      {-1, -9, 0, 3, 0, 0},      // (−9)/2 = −4 .. 7/2 = 3; rows (−17)/2 .. (−1)/2 = 0
      {38, 30, 15, 19, 11, 14},  // clipped on the right and bottom (20 x 15 cells)
  };
  for (const Case& c : cases) {
    vision::BitMask mask(40, 30);
    mask.mark_neighbourhood(c.x, c.y);
    for (int r = 0; r < mask.rows(); ++r)
      for (int col = 0; col < mask.columns(); ++col) {
        const bool expected =
            col >= c.first_column && col <= c.last_column && r >= c.first_row && r <= c.last_row;
        ASSERT_EQ(mask.cell(col, r), expected)
            << "mark at (" << c.x << ", " << c.y << "), cell (" << col << ", " << r << ")\n"
            << picture(mask);
      }
  }
}

TEST(BitMask, MarksFarOutsideOrAtExtremesChangeNothing) {
  vision::BitMask mask(40, 30);
  mask.mark_neighbourhood(-100, 10);
  mask.mark_neighbourhood(10, 1000);
  mask.mark_neighbourhood(INT_MAX, INT_MAX);
  mask.mark_neighbourhood(INT_MIN, INT_MIN);
  EXPECT_EQ(count_set(mask), 0);
  mask.set_cell(-1, 0);
  mask.set_cell(20, 0);
  EXPECT_EQ(count_set(mask), 0);
  EXPECT_FALSE(mask.cell(20, 0));
  EXPECT_FALSE(mask.is_set(40, 0));
}

// A corner selection's pattern: a candidate is skipped when its own cell is set.
TEST(BitMask, IsSetReadsThePixelsCell) {
  vision::BitMask mask(40, 30);
  mask.mark_neighbourhood(20, 20);  // columns and rows 6 .. 14
  EXPECT_TRUE(mask.is_set(12, 12));
  EXPECT_TRUE(mask.is_set(29, 29));
  EXPECT_FALSE(mask.is_set(11, 20));  // cell 5
  EXPECT_FALSE(mask.is_set(30, 20));  // cell 15
  EXPECT_FALSE(mask.is_set(20, 11));
}

TEST(BitMask, ClearAndResizeEmptyTheMask) {
  vision::BitMask mask(40, 30);
  mask.mark_neighbourhood(10, 10);
  EXPECT_GT(count_set(mask), 0);
  mask.clear();
  EXPECT_EQ(count_set(mask), 0);
  mask.mark_neighbourhood(10, 10);
  mask.resize(20, 10);
  EXPECT_EQ(mask.columns(), 10);
  EXPECT_EQ(mask.rows(), 5);
  EXPECT_EQ(count_set(mask), 0);
}

// Other cell sizes share the rule: 8-pixel cells marked within 16 pixels cover
// (x − 16)/8 .. (x + 16)/8.
TEST(BitMask, CoarseCellsWithAWiderRadius) {
  vision::BitMask mask(640, 480, 8);
  mask.mark_within(100, 7, 16);
  int n = 0;
  for (int r = 0; r < mask.rows(); ++r)
    for (int c = 0; c < mask.columns(); ++c) {
      const bool expected = c >= 10 && c <= 14 && r >= 0 && r <= 2;  // 84/8 .. 116/8, (−9)/8 .. 23/8
      EXPECT_EQ(mask.cell(c, r), expected) << c << ", " << r;
      n += mask.cell(c, r);
    }
  EXPECT_EQ(n, 15);
}

}  // namespace

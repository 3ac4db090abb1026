// Corner selection and the per-level candidate grids of SIFT::Pyramid.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "tests/support/allocation_watch.h"
#include "tools/scene/texture.h"
#include "vision/pyramid.h"

namespace {

using SIFT::DetectedCorner;
using SIFT::Pyramid;

// A 640x480 pyramid whose scored (unfiltered) corner list is `corners`: with a
// raw candidate list present and the filter setting matching, no detection runs.
boost::shared_ptr<Pyramid> pyramid_with_corners(const std::vector<DetectedCorner>& corners) {
  boost::shared_ptr<Pyramid> pyramid = boost::make_shared<Pyramid>();
  pyramid->resize(640, 480, false);
  pyramid->fast_corners.assign(1, DetectedCorner());
  pyramid->corners = corners;
  pyramid->filtered = false;
  return pyramid;
}

bool descending(const std::vector<DetectedCorner>& list) {
  return std::is_sorted(list.begin(), list.end(), SIFT::DescendingScore());
}

TEST(PyramidSelection, BestCorners) {
  boost::shared_ptr<Pyramid> pyramid = support::textured_pyramid(320, 240, 1);
  std::vector<DetectedCorner> all, best, none;
  pyramid->best_corners(all, 1u << 30, SIFT::default_fast_thresholds, true);
  ASSERT_EQ(all.size(), pyramid->corners.size());
  EXPECT_TRUE(descending(all));
  pyramid->best_corners(best, 25, SIFT::default_fast_thresholds, true);
  ASSERT_EQ(best.size(), 25u);
  for (size_t i = 0; i < best.size(); ++i) EXPECT_EQ(best[i].score, all[i].score);
  pyramid->best_corners(none, 0, SIFT::default_fast_thresholds, true);
  EXPECT_TRUE(none.empty());
}

// Expected selection: the grid admits corners in score order up to each cell's
// limit; the remaining places take the best of the others.
std::vector<DetectedCorner> expected_selection(const std::vector<DetectedCorner>& sorted, int columns, int rows,
                                               size_t border_limit, size_t inner_limit, size_t total,
                                               float width = 640, float height = 480) {
  std::vector<size_t> admitted(columns * rows, 0);
  std::vector<DetectedCorner> chosen, others;
  for (const DetectedCorner& c : sorted) {
    const int col = static_cast<int>(std::floor(c.x * columns / width));
    const int row = static_cast<int>(std::floor(c.y * rows / height));
    const bool border = col == 0 || row == 0 || col == columns - 1 || row == rows - 1;
    size_t& count = admitted[row * columns + col];
    if (count < (border ? border_limit : inner_limit)) {
      chosen.push_back(c);
      ++count;
    } else {
      others.push_back(c);
    }
  }
  for (size_t i = 0; chosen.size() < total; ++i) chosen.push_back(others[i]);
  return chosen;
}

void expect_same(const std::vector<DetectedCorner>& got, const std::vector<DetectedCorner>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_TRUE(got[i].x == expected[i].x && got[i].y == expected[i].y && got[i].score == expected[i].score &&
                got[i].level == expected[i].level)
        << i;
}

std::vector<DetectedCorner> random_corners(size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<DetectedCorner> corners;
  for (size_t i = 0; i < count; ++i)
    corners.emplace_back(rng() % 634 + 3, rng() % 474 + 3, 0, static_cast<float>(i) + 0.5f);
  // Coarser levels are binned by their own coordinates, so they land top left.
  corners.emplace_back(150, 100, 2, 1e6f);
  std::shuffle(corners.begin(), corners.end(), rng);
  return corners;
}

TEST(PyramidSelection, BucketedCornersSpreadOverGrid) {
  // Every cell full: border cells of a 6x4 grid with quota 10 and divisor 8
  // admit 1 corner, the 8 inner cells 3*10 - 2*(10/8) = 28.
  std::vector<DetectedCorner> dense;
  for (int cell = 0; cell < 24; ++cell)
    for (int k = 0; k < 40; ++k)
      dense.emplace_back((cell % 6) * 106.0f + 10 + k, (cell / 6) * 120.0f + 10 + k, 0, 1000.0f - cell - 24.0f * k);
  boost::shared_ptr<Pyramid> full = pyramid_with_corners(dense);
  std::vector<DetectedCorner> sorted, selected;
  full->bucketed_corners(sorted, selected, 6, 4, 10, 8, SIFT::default_fast_thresholds, false);
  EXPECT_EQ(sorted.size(), dense.size());
  EXPECT_TRUE(descending(sorted));
  ASSERT_EQ(selected.size(), 240u);
  std::vector<int> per_cell(24, 0);
  for (const DetectedCorner& c : selected) ++per_cell[static_cast<int>(c.y / 120) * 6 + static_cast<int>(c.x / 106)];
  for (int cell = 0; cell < 24; ++cell) {
    const int col = cell % 6, row = cell / 6;
    const bool border = col == 0 || row == 0 || col == 5 || row == 3;
    EXPECT_EQ(per_cell[cell], border ? 1 : 28) << cell;
  }

  // 500 scattered corners: 240 places, filled up with the best of the others.
  std::vector<DetectedCorner> scattered = random_corners(500, 2);
  boost::shared_ptr<Pyramid> pyramid = pyramid_with_corners(scattered);
  pyramid->bucketed_corners(sorted, selected, 6, 4, 10, 8, SIFT::default_fast_thresholds, false);
  expect_same(selected, expected_selection(sorted, 6, 4, 1, 28, 240));

  // The relocalizer's 5x3 grid with divisor 1: every cell takes the quota.
  pyramid->bucketed_corners(sorted, selected, 5, 3, 12, 1, SIFT::default_fast_thresholds, false);
  expect_same(selected, expected_selection(sorted, 5, 3, 12, 12, 180));

  // Fewer corners than 24 cells x 10: quota 50/24 = 2, so border cells take
  // 2/8 = 0 and inner cells 50/8 = 6; every corner comes back once.
  std::vector<DetectedCorner> few = random_corners(49, 3);
  boost::shared_ptr<Pyramid> sparse = pyramid_with_corners(few);
  sparse->bucketed_corners(sorted, selected, 6, 4, 10, 8, SIFT::default_fast_thresholds, false);
  expect_same(selected, expected_selection(sorted, 6, 4, 0, 6, 50));
}

TEST(PyramidSelection, BucketedCornersDetectsFirstAndRefusesEmptyGrids) {
  boost::shared_ptr<Pyramid> pyramid = support::textured_pyramid(320, 240, 4);
  std::vector<DetectedCorner> sorted, selected;
  pyramid->bucketed_corners(sorted, selected, 5, 3, 8, 1, SIFT::default_fast_thresholds, true);
  ASSERT_GT(pyramid->corners.size(), 120u);
  EXPECT_EQ(selected.size(), 120u);
  EXPECT_EQ(sorted.size(), pyramid->corners.size());
  EXPECT_THROW(pyramid->bucketed_corners(sorted, selected, 0, 3, 20, 1, SIFT::default_fast_thresholds, true),
               std::invalid_argument);
  EXPECT_THROW(pyramid->bucketed_corners(sorted, selected, 5, 0, 20, 1, SIFT::default_fast_thresholds, true),
               std::invalid_argument);
  EXPECT_THROW(pyramid->bucketed_corners(sorted, selected, 5, 3, 20, 0, SIFT::default_fast_thresholds, true),
               std::invalid_argument);
}

// One level's corners spread over the grid of that level's own image: level-1
// corners of the lower right quarter of a 640x480 frame fill the lower right
// cells of the 320x240 level (bucketed_corners would put them all top left),
// appended after what the list holds.
TEST(PyramidSelection, BucketedLevelCornersSpreadOverTheLevelsOwnGrid) {
  std::mt19937 rng(5);
  std::vector<DetectedCorner> level0, level1;
  for (int i = 0; i < 300; ++i) level0.emplace_back(rng() % 634 + 3, rng() % 474 + 3, 0, 0.0f);
  for (int i = 0; i < 400; ++i) level1.emplace_back(rng() % 157 + 160, rng() % 117 + 120, 1, 0.0f);
  // Each level's range in descending score, as detection leaves it.
  for (size_t i = 0; i < level0.size(); ++i) level0[i].score = 1000.0f - i;
  for (size_t i = 0; i < level1.size(); ++i) level1[i].score = 2000.0f - i;
  std::vector<DetectedCorner> all = level0;
  all.insert(all.end(), level1.begin(), level1.end());
  boost::shared_ptr<Pyramid> pyramid = pyramid_with_corners(all);
  pyramid->levels[0].corners_begin = 0;
  pyramid->levels[0].corners_end = 300;
  pyramid->levels[1].corners_begin = 300;
  pyramid->levels[1].corners_end = 700;

  std::vector<DetectedCorner> selected(1, DetectedCorner(1, 2, 3, 4.0f));
  pyramid->bucketed_level_corners(1, selected, 6, 4, 10, 8);
  ASSERT_EQ(selected.size(), 241u);
  EXPECT_EQ(selected[0].level, 3);
  expect_same(std::vector<DetectedCorner>(selected.begin() + 1, selected.end()),
              expected_selection(level1, 6, 4, 1, 28, 240, 320, 240));
  std::set<int> cells;
  for (size_t i = 1; i < selected.size(); ++i)
    cells.insert(static_cast<int>(selected[i].y / 60) * 6 + static_cast<int>(selected[i].x / (320.0f / 6)));
  EXPECT_EQ(cells, (std::set<int>{15, 16, 17, 21, 22, 23}));

  // Level 0 alone, and a level without corners adds nothing.
  selected.clear();
  pyramid->bucketed_level_corners(0, selected, 6, 4, 10, 8);
  expect_same(selected, expected_selection(level0, 6, 4, 1, 28, 240));
  pyramid->bucketed_level_corners(2, selected, 6, 4, 10, 8);
  EXPECT_EQ(selected.size(), 240u);
  for (const int level : {-1, Pyramid::kNumLevels})
    EXPECT_THROW(pyramid->bucketed_level_corners(level, selected, 6, 4, 10, 8), std::invalid_argument) << level;
  EXPECT_THROW(pyramid->bucketed_level_corners(0, selected, 0, 4, 10, 8), std::invalid_argument);
}

// Grids are bounded by the largest frame, and even the largest allocates in
// proportion to the corners, not to its cells.
TEST(PyramidSelection, BucketedCornersBoundTheGrid) {
  boost::shared_ptr<Pyramid> pyramid = support::textured_pyramid(320, 240, 4);
  std::vector<DetectedCorner> sorted, selected;
  const unsigned max_side = vision::kMaxFrameSide;
  const struct {
    unsigned columns;
    int rows;
  } refused[] = {{max_side + 1, 3}, {std::numeric_limits<unsigned>::max(), 3}, {5, vision::kMaxFrameSide + 1},
                 {5, std::numeric_limits<int>::max()}};
  for (const auto& grid : refused) {
    EXPECT_THROW(pyramid->bucketed_corners(sorted, selected, grid.columns, grid.rows, 1, 1,
                                           SIFT::default_fast_thresholds, true),
                 std::invalid_argument)
        << grid.columns << " x " << grid.rows;
  }

  // More cells than corners: no cell admits one, and every corner comes back in
  // score order.
  pyramid->detect_corners(SIFT::default_fast_thresholds, true);
  const std::size_t count = pyramid->corners.size();
  ASSERT_GT(count, 100u);
  support::AllocationWatch watch;
  pyramid->bucketed_corners(sorted, selected, max_side, vision::kMaxFrameSide, 10, 1,
                            SIFT::default_fast_thresholds, true);
  EXPECT_LT(watch.peak_bytes(), 64 * count * sizeof(DetectedCorner) + (std::size_t(64) << 10));
  EXPECT_EQ(selected.size(), count);
  expect_same(selected, sorted);
}

TEST(PyramidGrid, CellSizes) {
  struct Case {
    int width, height, level;
    int grid_width, grid_height;
    float cell_width, cell_height;
  } cases[] = {{640, 480, 0, 20, 20, 32, 24},  {640, 480, 1, 20, 20, 16, 12}, {641, 481, 0, 20, 20, 33, 25},
               {640, 480, 4, 20, 15, 2, 2},    {641, 481, 3, 20, 20, 4, 3}};
  for (const Case& c : cases) {
    Pyramid pyramid;
    pyramid.resize(c.width, c.height, false);
    pyramid.fast_corners.assign(1, DetectedCorner());  // no detection on the blank levels
    pyramid.build_grids();
    const Pyramid::Level& level = pyramid.levels[c.level];
    EXPECT_EQ(level.grid_width, c.grid_width) << c.width << " level " << c.level;
    EXPECT_EQ(level.grid_height, c.grid_height) << c.width << " level " << c.level;
    EXPECT_EQ(level.inv_cell_width, 1.0f / c.cell_width);
    EXPECT_EQ(level.inv_cell_height, 1.0f / c.cell_height);
    EXPECT_EQ(level.grid.size(), static_cast<size_t>(c.grid_width * c.grid_height));
  }
}

std::vector<int> cell_contents(const Pyramid::GridCell& cell) {
  std::vector<int> indices;
  for (const Pyramid::GridChunk* chunk = cell.head; chunk != nullptr; chunk = chunk->next)
    for (int slot = chunk == cell.head ? cell.free : 0; slot < 32; ++slot) indices.push_back(chunk->slots[slot]);
  return indices;
}

TEST(PyramidGrid, EveryCandidateInItsCell) {
  boost::shared_ptr<Pyramid> pyramid = support::textured_pyramid(320, 240, 5);
  pyramid->build_grids();
  size_t chunks = 0;
  for (const Pyramid::Level& level : pyramid->levels) {
    std::vector<int> seen;
    for (int row = 0; row < level.grid_height; ++row)
      for (int col = 0; col < level.grid_width; ++col) {
        const Pyramid::GridCell& cell = level.grid[row * level.grid_width + col];
        for (const Pyramid::GridChunk* chunk = cell.head; chunk != nullptr; chunk = chunk->next) ++chunks;
        for (int i : cell_contents(cell)) {
          const DetectedCorner& c = pyramid->fast_corners[i];
          EXPECT_EQ(static_cast<int>(c.x * level.inv_cell_width), col);
          EXPECT_EQ(static_cast<int>(c.y * level.inv_cell_height), row);
          seen.push_back(i);
        }
      }
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(static_cast<int>(seen.size()), level.fast_end - level.fast_begin);
    for (size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], level.fast_begin + static_cast<int>(k));
  }
  EXPECT_GT(chunks, 100u);
  EXPECT_GE(pyramid->pool.usedMemory, chunks * sizeof(Pyramid::GridChunk));
  pyramid->clear_corners();
  EXPECT_EQ(pyramid->pool.usedMemory, 0u);
  for (const Pyramid::Level& level : pyramid->levels) EXPECT_TRUE(level.grid.empty());
}

TEST(PyramidGrid, CellReturnsNewestFirst) {
  Pyramid pyramid;
  pyramid.resize(640, 480, false);
  for (int k = 0; k < 40; ++k) pyramid.fast_corners.emplace_back(40 + k % 20, 30 + k / 20, 0, 0.0f);
  pyramid.levels[0].fast_end = 40;
  pyramid.build_grids();
  std::vector<int> found;
  // Cell (1, 1) spans x 32..63, y 24..47 at level 0.
  pyramid.levels[0].corners_on_segment(40, 30, 50, 30, found);
  std::vector<int> expected;
  for (int i = 39; i >= 0; --i) expected.push_back(i);
  EXPECT_EQ(found, expected);
}

TEST(PyramidGrid, CornersOnSegment) {
  boost::shared_ptr<Pyramid> pyramid = support::textured_pyramid(640, 480, 6);
  pyramid->build_grids();
  const Pyramid::Level& level = pyramid->levels[1];  // 320x240, cells 16x12
  // Level-1 row 100 is level-0 y = 100 * 2 + 0.5; from level-1 x 40 (cell 2) to 250 (cell 15).
  std::vector<int> forward, backward, expected;
  level.corners_on_segment(40 * 2 + 0.5, 200.5, 250 * 2 + 0.5, 200.5, forward);
  for (int col = 2; col <= 15; ++col) {
    const std::vector<int> cell = cell_contents(level.grid[(100 / 12) * level.grid_width + col]);
    expected.insert(expected.end(), cell.begin(), cell.end());
  }
  EXPECT_EQ(forward, expected);
  EXPECT_GT(forward.size(), 20u);
  level.corners_on_segment(250 * 2 + 0.5, 200.5, 40 * 2 + 0.5, 200.5, backward);
  EXPECT_EQ(std::set<int>(backward.begin(), backward.end()), std::set<int>(forward.begin(), forward.end()));
  EXPECT_EQ(backward.size(), forward.size());

  // A diagonal through the whole level meets every cell at most once.
  std::vector<int> diagonal;
  level.corners_on_segment(-100, -75, 800, 600, diagonal);
  EXPECT_EQ(std::set<int>(diagonal.begin(), diagonal.end()).size(), diagonal.size());
  EXPECT_FALSE(diagonal.empty());

  std::vector<int> none = {7};
  level.corners_on_segment(-50, -10, -5, 400, none);  // wholly left of the level
  EXPECT_TRUE(none.empty());
  none = {7};
  level.corners_on_segment(300, 200, 300, 200, none);  // a point
  EXPECT_TRUE(none.empty());
  none = {7};
  level.corners_on_segment(NAN, 200, 300, 200, none);
  EXPECT_TRUE(none.empty());

  Pyramid unbuilt;
  unbuilt.resize(64, 48, false);
  none = {7};
  unbuilt.levels[0].corners_on_segment(0, 0, 60, 40, none);
  EXPECT_TRUE(none.empty());
}

}  // namespace

/*
 * Tests an image pyramid whose five levels each halve the one above, and the corner detection that
 * runs on it. A test usually fills a pyramid from a procedural texture or rendered frame, detects
 * corners, then checks the result against plain scalar functions or values worked out by hand.
 * Detection goes in stages: raw FAST candidates per level, scores and non-maximum suppression, an
 * optional structure tensor filter, then a sort by score. Candidates and corners each sit in one
 * flat list, and every level holds a begin and end index into both. Results are kept between
 * calls, so several tests depend on when a list is reused, recomputed or cleared.
 */
#include "vision/pyramid.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "tests/support/allocation_watch.h"
#include "tools/scene/photo_room.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/texture.h"
#include "vision/corner_measures.h"
#include "vision/fast.h"
#include "vision/image_ops.h"

namespace {

// Gathers the sizes with the finest level first, so that one EXPECT_EQ can compare a whole pyramid
// and print all of it on failure.
std::vector<std::pair<int, int>> level_sizes(const SIFT::Pyramid& pyramid) {
  std::vector<std::pair<int, int>> sizes;
  for (const SIFT::Pyramid::Level& level : pyramid.levels) sizes.emplace_back(level.image.width, level.image.height);
  return sizes;
}

// Recomputes every level from the one above it, so it holds for any source format once level 0
// itself has been checked. An odd last row or column above is never read: a level 320 wide under
// one 641 wide reads columns 0 to 639. Levels without pixels pass trivially. A failed ASSERT
// leaves only this helper, and the calling test goes on.
void expect_half_sampled_levels(const SIFT::Pyramid& pyramid) {
  for (int i = 1; i < SIFT::Pyramid::kNumLevels; ++i) {
    const vision::ImageSlice<unsigned char>& above = pyramid.levels[i - 1].image;
    const vision::ImageSlice<unsigned char>& level = pyramid.levels[i].image;
    for (int y = 0; y < level.height; ++y)
      for (int x = 0; x < level.width; ++x) {
        const int sum = above(2 * x, 2 * y) + above(2 * x + 1, 2 * y) + above(2 * x, 2 * y + 1) +
                        above(2 * x + 1, 2 * y + 1);
        // The mean of the four pixels is truncated, not rounded: 1, 2, 2, 2 sum to 7 and give 1.
        // Any faster way of halving has to truncate the same way.
        ASSERT_EQ(level(x, y), sum >> 2) << "level " << i << " at " << x << "," << y;
      }
  }
}

// Pixel centres are what map between levels: the level coordinate is (x0 + 0.5) / 2^level - 0.5.
// So 10.0 on level 1 is 10.5 / 2 - 0.5 = 4.75, which rounds to 5. The value 1e9 is refused on
// level 0 although a 32-bit int could hold it, so the accepted range is narrower than int; on
// level 4 it shrinks to about 62499999.53 and is accepted.
TEST(LevelCoordinate, NearestLevelPixelRoundsHalvesAwayFromZeroAndRefusesTheUnrepresentable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double x0;
    int level;
    bool ok;
    int expected;  // -7: untouched
  } cases[] = {
      {2.5, 0, true, 3},   {-2.5, 0, true, -3}, {10.0, 1, true, 5},  // 4.75 on level 1
      {5.5, 1, true, 3},   // 2.5 on level 1
      {1.5, 2, true, 0},   // the centre of level 2's first pixel
      {nan, 0, false, -7}, {inf, 1, false, -7}, {-inf, 1, false, -7}, {1e9, 0, false, -7}, {1e9, 4, true, 62500000},
  };
  for (const auto& c : cases) {
    // Set again for each case, so that a refused call that still writes its output shows up.
    int x = -7;
    EXPECT_EQ(SIFT::nearest_level_pixel(c.x0, c.level, x), c.ok) << c.x0 << " on " << c.level;
    EXPECT_EQ(x, c.expected) << c.x0 << " on " << c.level;
  }
}

TEST(Pyramid, LevelSizes) {
  SIFT::Pyramid pyramid;
  pyramid.resize(640, 480, false);
  EXPECT_EQ(level_sizes(pyramid), (std::vector<std::pair<int, int>>{{640, 480}, {320, 240}, {160, 120}, {80, 60}, {40, 30}}));
  // Halving rounds down, so 641 x 481 differs from 640 x 480 on level 0 only: 641 / 2 is 320 and
  // 481 / 2 is 240.
  pyramid.resize(641, 481, false);
  EXPECT_EQ(level_sizes(pyramid), (std::vector<std::pair<int, int>>{{641, 481}, {320, 240}, {160, 120}, {80, 60}, {40, 30}}));
  for (int i = 0; i < SIFT::Pyramid::kNumLevels; ++i) {
    EXPECT_EQ(pyramid.levels[i].index, i);
    // Each level points back at its pyramid, so the address must be that of this very object after
    // a resize.
    EXPECT_EQ(pyramid.levels[i].owner, &pyramid);
  }
  EXPECT_THROW(pyramid.resize(-1, 10, false), std::invalid_argument);
}

// With a border, level 0 is a view into a larger buffer, so stride and width differ and code has
// to step rows by the stride. A frame of the same size keeps that layout, while a frame of another
// size goes back to a packed level 0.
TEST(Pyramid, BorderKeptForSameSizeOnly) {
  vision::Image<unsigned char> frame(64, 48);
  support::fill_texture(frame, 1);
  SIFT::Pyramid pyramid;
  pyramid.resize(64, 48, true);
  const SIFT::Pyramid::Level& level0 = pyramid.levels[0];
  // Two extra pixels on either side make 64 + 2 + 2 = 68. The view then starts two rows down and
  // two columns in, at offset 2 * 68 + 2 = 138.
  EXPECT_EQ(level0.buffer.width, 68);
  EXPECT_EQ(level0.image.stride, 68);
  EXPECT_EQ(level0.image.data, level0.buffer.data + 2 * 68 + 2);

  pyramid.set_image(frame);
  EXPECT_TRUE(pyramid.border);
  EXPECT_EQ(level0.image.stride, 68);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_EQ(level0.image(x, y), frame(x, y));
  expect_half_sampled_levels(pyramid);

  vision::Image<unsigned char> other(50, 40);
  support::fill_texture(other, 2);
  pyramid.set_image(other);
  EXPECT_FALSE(pyramid.border);
  // Without a border the stride equals the width again and the view starts at the first byte of
  // the buffer.
  EXPECT_EQ(level0.image.stride, 50);
  EXPECT_EQ(level0.image.data, level0.buffer.data);
  expect_half_sampled_levels(pyramid);
}

// Every setter must replace level 0 and rebuild the coarser levels too, which is why the
// half-sampling check follows the conversions. The colour results are compared with the scalar
// converters rather than with the grey source, because a conversion need not give back the exact
// grey value.
TEST(Pyramid, FormatSettersFillAllLevels) {
  const int w = 97, h = 61;
  vision::Image<unsigned char> grey(w, h);
  support::fill_texture(grey, 3);
  std::vector<unsigned char> bgra;
  std::vector<uint16_t> rgb565;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const unsigned char g = grey(x, y);
      bgra.insert(bgra.end(), {g, g, g, 255});
      // Packs one grey value as 5, 6 and 5 bits. For g = 200 the fields are 25, 50 and 25, giving
      // 51200 + 1600 + 25 = 52825. The low bits of g are lost here.
      rgb565.push_back(static_cast<uint16_t>(((g >> 3) << 11) | ((g >> 2) << 5) | (g >> 3)));
    }
  SIFT::Pyramid pyramid;
  // The setters that take a bare pointer carry no dimensions, so the pyramid must have its size
  // before they are called.
  pyramid.resize(w, h, false);

  pyramid.set_image_gray(grey.data);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(pyramid.levels[0].image(x, y), grey(x, y));
  expect_half_sampled_levels(pyramid);

  vision::Image<unsigned char> expected(w, h);
  pyramid.set_image_32bit(bgra.data());
  vision::rgba32_to_gray_scalar(bgra.data(), expected);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(pyramid.levels[0].image(x, y), expected(x, y));
  expect_half_sampled_levels(pyramid);

  pyramid.set_image_rgb565(rgb565.data());
  vision::rgb565_to_gray(rgb565.data(), expected);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(pyramid.levels[0].image(x, y), expected(x, y));
  expect_half_sampled_levels(pyramid);

  // A strided source is copied row by row; grey bytes of level-0 size through set_image_data.
  vision::Image<unsigned char> wide(w + 9, h);
  support::fill_texture(wide, 4);
  // The view shows the first 97 of 106 columns. A copy that took the source as packed would slip
  // by at least 9 pixels on each further row.
  pyramid.set_image(vision::ImageSlice<unsigned char>(w, h, wide.stride, wide.data));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(pyramid.levels[0].image(x, y), wide(x, y));
  pyramid.set_image_data(grey.data);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(pyramid.levels[0].image(x, y), grey(x, y));
  expect_half_sampled_levels(pyramid);
}

// Sets the corner-filter keys for one scope of a test.
struct FilterSettings : support::ScopedConfig {
  // std::to_string writes six decimals, so 5.0 is stored as "5.000000" and a value below half a
  // millionth would become zero.
  FilterSettings(const std::string& threshold_measure, const std::string& ranking_measure, double value) {
    set("vision.fast.threshold_measure", threshold_measure);
    set("vision.fast.ranking_measure", ranking_measure);
    set("vision.fast.threshold_value", std::to_string(value));
  }
};

// A view of the pyramid's own pixels (a coarser level, or part of level 0) is a
// valid source although resizing frees those pixels and filling rebuilds them.
TEST(Pyramid, SetImageFromItsOwnLevels) {
  // Each rectangle lies inside its level of a 64 x 48 pyramid. Level 3 is 8 x 6, so the 6 x 5 view
  // at (1, 1) ends at column 6 and row 5, the last row. The 4 x 3 source leaves the coarsest
  // levels of the new pyramid without pixels.
  struct Case {
    int level;
    int x, y, width, height;
  } cases[] = {{1, 0, 0, 32, 24}, {2, 0, 0, 16, 12}, {4, 0, 0, 4, 3}, {0, 5, 3, 20, 10}, {3, 1, 1, 6, 5}};
  for (const Case& c : cases) {
    // A new pyramid for each case, because set_image gives the pyramid the size of the view and
    // the next rectangle would no longer fit.
    boost::shared_ptr<SIFT::Pyramid> pyramid = support::textured_pyramid(64, 48, 12);
    const vision::ImageSlice<unsigned char>& source_level = pyramid->levels[c.level].image;
    const vision::ImageSlice<unsigned char> view(c.width, c.height, source_level.stride,
                                                 &source_level(c.x, c.y));
    // The pixels are copied out before set_image, since the view points into storage that the call
    // releases. Neither the view nor source_level describes the old pixels afterwards.
    std::vector<unsigned char> expected;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) expected.push_back(view(x, y));
    pyramid->set_image(view);
    const vision::ImageSlice<unsigned char>& level0 = pyramid->levels[0].image;
    ASSERT_EQ(level0.width, c.width) << c.level;
    ASSERT_EQ(level0.height, c.height) << c.level;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) ASSERT_EQ(level0(x, y), expected[y * c.width + x]) << c.level;
    expect_half_sampled_levels(*pyramid);
  }
}

// A pyramid that was never sized has a 0 x 0 level 0: the pixels have nowhere to go.
TEST(Pyramid, SetImageDataOnAnUnsizedPyramidTakesNothing) {
  const std::vector<unsigned char> pixels(64, 7);
  SIFT::Pyramid pyramid;
  pyramid.set_image_data(pixels.data());
  // The parentheses select the count constructor: kNumLevels copies of the pair (0, 0).
  EXPECT_EQ(level_sizes(pyramid), (std::vector<std::pair<int, int>>(SIFT::Pyramid::kNumLevels, {0, 0})));
  // Detection on levels without pixels has to end normally with an empty list.
  pyramid.detect_corners(SIFT::default_fast_thresholds, true);
  EXPECT_TRUE(pyramid.corners.empty());
}

// A level takes the list entry with its own index. A short list repeats its last entry, an empty
// one gives 10 everywhere and surplus entries are ignored. In the last case 300 becomes 255, -4
// becomes 0, and 256 becomes 255 for level 2 and for levels 3 and 4 after it.
TEST(PyramidDetection, PerLevelThresholds) {
  struct Case {
    std::vector<int> list;
    std::vector<int> expected;
  } cases[] = {{{20, 15, 10}, {20, 15, 10, 10, 10}},
               {{}, {10, 10, 10, 10, 10}},
               {{7}, {7, 7, 7, 7, 7}},
               {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5}},
               // Out-of-range thresholds are clamped; 256 and more would stall scoring.
               {{300, -4, 256}, {255, 0, 255, 255, 255}}};
  for (const Case& c : cases) {
    // A new pyramid is needed for each list, because thresholds stay as they are once candidates
    // have been found.
    boost::shared_ptr<SIFT::Pyramid> pyramid = support::textured_pyramid(160, 120, 5);
    pyramid->detect_corners(c.list, false);
    for (int i = 0; i < SIFT::Pyramid::kNumLevels; ++i) EXPECT_EQ(pyramid->levels[i].threshold, c.expected[i]) << i;
  }
}

// The candidates of all levels share one list, in level order and without gaps. Here level 0 uses
// threshold 25 and the other levels repeat 12. Each range must hold what the scalar detector
// finds, in the same order.
TEST(PyramidDetection, RawCandidatesPerLevel) {
  boost::shared_ptr<SIFT::Pyramid> pyramid = support::textured_pyramid(321, 243, 6);
  pyramid->detect_fast({25, 12});
  int begin = 0;
  for (const SIFT::Pyramid::Level& level : pyramid->levels) {
    std::vector<SIFT::DetectedCorner> expected;
    vision::fast_corners_scalar(level.image, expected, level.threshold, level.index);
    EXPECT_EQ(level.fast_begin, begin);
    // An ASSERT, because the loop below indexes the shared list by the size of the expected one.
    ASSERT_EQ(level.fast_end - level.fast_begin, static_cast<int>(expected.size())) << level.index;
    for (size_t i = 0; i < expected.size(); ++i) {
      const SIFT::DetectedCorner& got = pyramid->fast_corners[level.fast_begin + i];
      // Raw candidates carry a score of 0, as scoring belongs to the later corner stage.
      ASSERT_TRUE(got.x == expected[i].x && got.y == expected[i].y && got.level == level.index && got.score == 0);
    }
    begin = level.fast_end;
  }
  // The end of the last range must be the end of the list, so no candidate falls outside every
  // level.
  EXPECT_EQ(begin, static_cast<int>(pyramid->fast_corners.size()));
  EXPECT_GT(pyramid->levels[0].fast_end, 100);
  // Candidates, once there, stay whatever thresholds later callers pass.
  pyramid->detect_fast({200});
  EXPECT_EQ(pyramid->levels[0].threshold, 25);
  EXPECT_EQ(begin, static_cast<int>(pyramid->fast_corners.size()));
}

// The corner list remembers which filter setting it was made for. Asking again with the same
// setting leaves it alone; asking with the other one rebuilds it.
TEST(PyramidDetection, CornersComputedOncePerFilterSetting) {
  boost::shared_ptr<SIFT::Pyramid> pyramid = support::textured_pyramid(160, 120, 7);
  pyramid->detect_corners(SIFT::default_fast_thresholds, false);
  ASSERT_FALSE(pyramid->corners.empty());
  const float original = pyramid->corners[0].score;
  pyramid->corners[0].score = -1;  // marks the list: a recomputation would overwrite it
  pyramid->detect_corners(SIFT::default_fast_thresholds, false);
  EXPECT_EQ(pyramid->corners[0].score, -1);
  pyramid->detect_corners(SIFT::default_fast_thresholds, true);
  EXPECT_TRUE(pyramid->filtered);
  pyramid->detect_corners(SIFT::default_fast_thresholds, false);
  // Going to filtered and back brings the first score back, which shows that the marked list was
  // rebuilt rather than kept aside and returned.
  EXPECT_EQ(pyramid->corners[0].score, original);
  pyramid->corners[0].score = -1;
  // Drops the raw candidates as well as the corners, so the next call has to start again from the
  // pixels.
  pyramid->clear_corners();
  EXPECT_TRUE(pyramid->corners.empty() && pyramid->fast_corners.empty());
  pyramid->detect_corners(SIFT::default_fast_thresholds, false);
  EXPECT_EQ(pyramid->corners[0].score, original);
}

// The unfiltered corners are the suppression survivors of the raw candidates with
// their FAST scores; the filtered ones are those of them that pass the structure
// tensor test, scored by the ranking measure. Both sorted per level.
TEST(PyramidDetection, ScoredFilteredAndRanked) {
  boost::shared_ptr<SIFT::Pyramid> pyramid = support::textured_pyramid(320, 240, 8);
  pyramid->detect_corners(SIFT::default_fast_thresholds, false);
  // A copy, because the filtered detection below replaces the list in place. The level starts are
  // saved for the same reason.
  const std::vector<SIFT::DetectedCorner> unfiltered = pyramid->corners;
  std::vector<int> level_begin;
  for (const SIFT::Pyramid::Level& level : pyramid->levels) level_begin.push_back(level.corners_begin);

  pyramid->detect_corners(SIFT::default_fast_thresholds, true);
  const int radius = 3;
  // The measures are compared with the configured value divided by 65025, so a setting of 100
  // means about 0.00154.
  const float min_measure = static_cast<float>(100.0 / 65025.0);
  int previous_end = 0;
  for (const SIFT::Pyramid::Level& level : pyramid->levels) {
    std::vector<SIFT::DetectedCorner> expected;
    // The saved starts are enough to find each range: a level ends where the next one begins, and
    // the last ends with the list.
    const int end = level.index + 1 < SIFT::Pyramid::kNumLevels ? level_begin[level.index + 1]
                                                                 : static_cast<int>(unfiltered.size());
    int offsets[16];
    // The circle offsets are steps in memory that depend on the stride, so they are worked out
    // anew for each level.
    vision::fast_circle_offsets(level.image.stride, offsets);
    for (int k = level_begin[level.index]; k < end; ++k) {
      SIFT::DetectedCorner c = unfiltered[k];
      const int x = static_cast<int>(c.x), y = static_cast<int>(c.y);
      EXPECT_EQ(c.score, vision::fast9_corner_score(&level.image(x, y), offsets, 10));
      // A corner is kept only if radius + 1 pixels exist on every side of it. With radius 3 and
      // width 320, x may run from 4 to 315.
      if (x < radius + 1 || x >= level.image.width - radius - 1 || y < radius + 1 ||
          y >= level.image.height - radius - 1)
        continue;
      const vision::StructureTensor tensor = vision::structure_tensor(level.image, x, y, radius);
      // Written as a negated "greater than" so that a NaN measure is dropped too; a plain "less or
      // equal" test would let it through.
      if (!(vision::shi_tomasi_measure(tensor) > min_measure)) continue;
      c.score = vision::harris_measure(tensor);
      expected.push_back(c);
    }
    EXPECT_EQ(level.corners_begin, previous_end);
    ASSERT_EQ(level.corners_end - level.corners_begin, static_cast<int>(expected.size())) << level.index;
    auto begin = pyramid->corners.begin() + level.corners_begin, finish = pyramid->corners.begin() + level.corners_end;
    EXPECT_TRUE(std::is_sorted(begin, finish, SIFT::DescendingScore()));
    // The expected corners are still in order of their FAST score, not of the new ranking, so each
    // is searched for in the range instead of compared by position. With the equal counts checked
    // above, nothing may be missing.
    for (const SIFT::DetectedCorner& c : expected)
      EXPECT_TRUE(std::any_of(begin, finish, [&](const SIFT::DetectedCorner& g) {
        return g.x == c.x && g.y == c.y && g.score == c.score && g.level == level.index;
      })) << c.x << "," << c.y;
    previous_end = level.corners_end;
  }
  EXPECT_EQ(previous_end, static_cast<int>(pyramid->corners.size()));
  EXPECT_GT(pyramid->levels[0].corners_end, 50);
}

// The 9 x 9 image is the smallest that fits radius 3 plus one pixel around its centre. With no
// gradient both measures must be exactly 0, not NaN or a small rounding residue.
TEST(PyramidDetection, ConstantPatchMeasuresZero) {
  vision::Image<unsigned char> flat(9, 9);
  std::fill(flat.data, flat.data + 81, 90);
  const vision::StructureTensor tensor = vision::structure_tensor(flat, 4, 4, 3);
  EXPECT_EQ(vision::harris_measure(tensor), 0.0f);
  EXPECT_EQ(vision::shi_tomasi_measure(tensor), 0.0f);
}

// A nearly isotropic tensor (support::nan_shi_tomasi_image): a dark pixel on
// grey, with three faint pixels just outside the window's right edge that raise
// Sxx by 6. Rounding then makes the Shi-Tomasi discriminant negative (NaN) while
// the Harris value passes. A NaN measure drops the corner in either role,
// threshold or ranking.
TEST(PyramidDetection, NanMeasureDropsCorner) {
  const auto nan_patch = support::nan_shi_tomasi_image();
  const vision::Image<unsigned char>& image = *nan_patch;
  const vision::StructureTensor tensor = vision::structure_tensor(image, 8, 8, 3);
  // Checks the premise of the cases below: without a NaN here and a passing Harris value, the
  // expected results would not show why the corner was dropped.
  ASSERT_TRUE(std::isnan(vision::shi_tomasi_measure(tensor)));
  ASSERT_GT(vision::harris_measure(tensor), 5.0f / 65025);

  auto corner_at_centre = [](const SIFT::Pyramid& pyramid) {
    return std::any_of(pyramid.corners.begin(), pyramid.corners.end(),
                       [](const SIFT::DetectedCorner& c) { return c.level == 0 && c.x == 8 && c.y == 8; });
  };
  SIFT::Pyramid pyramid;
  pyramid.set_image(image);
  const struct {
    const char* threshold;
    const char* ranking;
    bool kept;
  } cases[] = {
      {"harris", "harris", true},
      {"harris", "shi-tomasi", false},
      {"shi-tomasi", "harris", false},  // the default pairing
      {"shi-tomasi", "shi-tomasi", false},
  };
  for (const auto& c : cases) {
    FilterSettings settings(c.threshold, c.ranking, 5.0);
    // The filter flag is the same in every case, so without this the list from the preceding
    // pairing could be returned again.
    pyramid.clear_corners();
    pyramid.detect_corners(SIFT::default_fast_thresholds, true);
    EXPECT_EQ(corner_at_centre(pyramid), c.kept) << c.threshold << " / " << c.ranking;
    // No NaN may reach the sort either: it compares false with everything, which breaks the
    // ordering that std::sort requires.
    for (const SIFT::DetectedCorner& corner : pyramid.corners) EXPECT_FALSE(std::isnan(corner.score));
  }
}

// A pyramid that was never given a size accepts every query and yields empty results, while an
// excessive size is refused with an exception.
TEST(PyramidDetection, EmptyAndHostileInput) {
  SIFT::Pyramid blank;
  std::vector<SIFT::DetectedCorner> sorted, selected;
  blank.detect_corners(SIFT::default_fast_thresholds, true);
  blank.best_corners(sorted, 10, SIFT::default_fast_thresholds, true);
  blank.bucketed_corners(sorted, selected, 6, 4, 10, 8, SIFT::default_fast_thresholds, false);
  blank.build_grids();
  EXPECT_TRUE(blank.corners.empty() && sorted.empty() && selected.empty());
  // Starts with an entry in it, to show that the output list is emptied and not merely left
  // without additions.
  std::vector<int> found = {1};
  blank.levels[2].corners_on_segment(0, 0, 10, 10, found);
  EXPECT_TRUE(found.empty());

  EXPECT_THROW(blank.resize(1 << 20, 10, false), std::invalid_argument);
}

TEST(PyramidDetection, NullFramesChangeNothing) {
  boost::shared_ptr<SIFT::Pyramid> pyramid = support::textured_pyramid(64, 48, 9);
  const unsigned char before = pyramid->levels[0].image(10, 10);
  // Candidates are found first, so that a null frame that threw them away would be noticed as well
  // as one that changed pixels.
  pyramid->detect_fast(SIFT::default_fast_thresholds);
  const size_t candidates = pyramid->fast_corners.size();
  pyramid->set_image_32bit(nullptr);
  pyramid->set_image_rgb565(nullptr);
  pyramid->set_image_gray(nullptr);
  pyramid->set_image_data(nullptr);
  pyramid->set_image(vision::ImageSlice<unsigned char>());
  EXPECT_EQ(pyramid->levels[0].image(10, 10), before);
  EXPECT_EQ(pyramid->fast_corners.size(), candidates);
}

// An absurd filter radius from the configuration is outside the key's range
// and not used (the default radius applies); given to the filter directly it
// is harmless: empty windows measure 0, huge ones never fit.
TEST(PyramidDetection, AbsurdFilterRadiusIsHarmless) {
  // Fixes the reference at radius 3, the default that the rejected values below must fall back to.
  // Equal corner counts then show that the fallback took place.
  slam::global_config.set_value("vision.fast.st_radius", "3");
  boost::shared_ptr<SIFT::Pyramid> reference = support::textured_pyramid(64, 48, 10);
  reference->detect_corners(SIFT::default_fast_thresholds, true);
  ASSERT_FALSE(reference->corners.empty());
  for (int radius : {std::numeric_limits<int>::min(), -5, 1000000}) {
    slam::global_config.set_value("vision.fast.st_radius", std::to_string(radius));
    boost::shared_ptr<SIFT::Pyramid> pyramid = support::textured_pyramid(64, 48, 10);
    // The rejected value has to be reported on stderr under its key. Each capture must be ended by
    // GetCapturedStderr before the next pass starts another.
    testing::internal::CaptureStderr();
    pyramid->detect_corners(SIFT::default_fast_thresholds, true);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("vision.fast.st_radius"), std::string::npos) << radius;
    EXPECT_EQ(pyramid->corners.size(), reference->corners.size()) << radius;

    // Only level 0 corners are gathered, because their coordinates are read against the level 0
    // image. They are copied because the filter is given a mutable array.
    std::vector<SIFT::DetectedCorner> corners;
    for (const SIFT::DetectedCorner& corner : reference->corners)
      if (corner.level == 0) corners.push_back(corner);
    ASSERT_FALSE(corners.empty());
    // The minimum is above zero, so the 0 measured on an empty window fails the threshold and no
    // corner is left.
    const vision::CornerFilter filter = {radius, static_cast<float>(100.0 / 65025.0), true, true};
    EXPECT_EQ(vision::filter_corners(reference->levels[0].image, corners.data(), corners.size(), filter), 0u)
        << radius;
  }
  slam::global_config.set_value("vision.fast.st_radius", "3");
}

// The ranked corners of one level from the scalar twins alone: the result that
// the pyramid's vector paths must give bit for bit.
std::vector<SIFT::DetectedCorner> scalar_ranked_corners(const SIFT::Pyramid::Level& level, bool filter,
                                                        const vision::CornerFilter& settings) {
  // Runs the stages in the pyramid's order: detect, score, suppress, filter, sort. Suppression
  // must come before the filter, since it compares FAST scores, which the filter replaces with the
  // ranking measure.
  std::vector<SIFT::DetectedCorner> candidates, corners;
  vision::fast_corners_scalar(level.image, candidates, level.threshold, level.index);
  std::vector<int> scores;
  // The scalar path is named outright so that no vector version is chosen. The threshold must be
  // the one the candidates were found with.
  vision::fast9_score_corners_on_path(vision::VectorPath::scalar, level.image, candidates.data(),
                                      candidates.data() + candidates.size(), scores, level.threshold);
  vision::fast_nonmax_suppression(candidates.data(), candidates.data() + candidates.size(), scores, corners);
  if (filter) {
    const int r = settings.radius;
    std::vector<SIFT::DetectedCorner> kept;
    for (SIFT::DetectedCorner c : corners) {
      const int x = static_cast<int>(c.x), y = static_cast<int>(c.y);
      if (x < r + 1 || x >= level.image.width - r - 1 || y < r + 1 || y >= level.image.height - r - 1) continue;
      const vision::StructureTensor tensor = vision::structure_tensor_scalar(level.image, x, y, r);
      const float shi_tomasi = vision::shi_tomasi_measure(tensor), harris = vision::harris_measure(tensor);
      // The threshold and the ranking may use different measures. The negated test drops a NaN
      // threshold measure, and the isnan check below drops a NaN ranking value before it reaches
      // the sort.
      if (!((settings.threshold_shi_tomasi ? shi_tomasi : harris) > settings.min_measure)) continue;
      c.score = settings.ranking_shi_tomasi ? shi_tomasi : harris;
      if (!std::isnan(c.score)) kept.push_back(c);
    }
    corners = kept;
  }
  // std::sort promises nothing about the order of equal elements, so a change of sort or
  // comparator on one side only could upset the comparison rank by rank.
  std::sort(corners.begin(), corners.end(), SIFT::DescendingScore());
  return corners;
}

// The scores are compared as bytes, so 0.0 and -0.0 count as different and a last-bit rounding
// difference is caught. Coordinates are compared by value.
bool same_corner(const SIFT::DetectedCorner& a, const SIFT::DetectedCorner& b) {
  return a.x == b.x && a.y == b.y && a.level == b.level && std::memcmp(&a.score, &b.score, sizeof a.score) == 0;
}

// Frames of the photo room and of the procedural texture, odd sizes among them,
// through one pyramid in turn: every level's ranked corners (and raw candidates)
// equal the scalar twins' bit for bit, in the same order, for both filter
// settings and several filter configurations.
TEST(PyramidDetection, RankedCornersMatchScalarPath) {
  std::vector<support::TexturePtr> frames = {support::render_photo_room(640, 480, 0),
                                             support::render_photo_room(321, 239, 1)};
  frames.push_back(support::make_texture(333, 251, 12));
  // The empty list stands for threshold 10 on every level, and the second one for 20, 15, 5, 5, 5.
  // The two filters also use opposite measures for threshold and ranking.
  struct Setting {
    std::vector<int> thresholds;
    vision::CornerFilter filter;
  } settings[] = {{{}, {3, static_cast<float>(100.0 / 65025.0), true, false}},
                  {{20, 15, 5}, {2, static_cast<float>(30.0 / 65025.0), false, true}}};
  // One pyramid takes all the frames, so anything left over from a frame of another size would
  // show up as a mismatch.
  SIFT::Pyramid pyramid;
  size_t ranked = 0;
  for (const Setting& setting : settings) {
    support::ScopedConfig config;
    config.set("vision.fast.st_radius", std::to_string(setting.filter.radius));
    // The text has to agree with min_measure above: "100" goes with 100 / 65025 and "30" with 30 /
    // 65025. It is picked by radius, so a further setting with another minimum needs this line
    // changed too.
    config.set("vision.fast.threshold_value", setting.filter.radius == 3 ? "100" : "30");
    config.set("vision.fast.threshold_measure", setting.filter.threshold_shi_tomasi ? "shi-tomasi" : "harris");
    config.set("vision.fast.ranking_measure", setting.filter.ranking_shi_tomasi ? "shi-tomasi" : "harris");
    for (const support::TexturePtr& frame : frames)
      for (bool filter : {true, false}) {
        // The frame is set again for each filter value, so both passes begin at the pixels and not
        // from stored candidates.
        pyramid.set_image(*frame);
        pyramid.detect_corners(setting.thresholds, filter);
        for (const SIFT::Pyramid::Level& level : pyramid.levels) {
          std::vector<SIFT::DetectedCorner> candidates;
          vision::fast_corners_scalar(level.image, candidates, level.threshold, level.index);
          ASSERT_EQ(level.fast_end - level.fast_begin, static_cast<int>(candidates.size()));
          for (size_t i = 0; i < candidates.size(); ++i)
            ASSERT_TRUE(same_corner(pyramid.fast_corners[level.fast_begin + i], candidates[i]));

          const std::vector<SIFT::DetectedCorner> expected = scalar_ranked_corners(level, filter, setting.filter);
          ASSERT_EQ(level.corners_end - level.corners_begin, static_cast<int>(expected.size()))
              << frame->width << "x" << frame->height << " level " << level.index << " filter " << filter;
          for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_TRUE(same_corner(pyramid.corners[level.corners_begin + i], expected[i]))
                << frame->width << "x" << frame->height << " level " << level.index << " filter " << filter
                << " rank " << i;
          ranked += expected.size();
        }
      }
  }
  // Guards against a run in which both sides agree because they found next to nothing.
  EXPECT_GT(ranked, 20000u);
}

// Once a pyramid has seen frames of a size, filling it with another frame of
// that size and ranking its corners (filtered or not) allocates nothing.
TEST(PyramidDetection, NoAllocationPerFrame) {
  // Both frames are rendered before the watch begins, so their own memory is not counted.
  const support::TexturePtr first = support::render_photo_room(320, 240, 0);
  const support::TexturePtr second = support::render_photo_room(320, 240, 2);
  SIFT::Pyramid pyramid;
  // The warm-up covers both frames and both filter settings, because the lists must have grown to
  // the largest number of corners that the measured loop will need.
  for (const support::TexturePtr& frame : {first, second}) {
    pyramid.set_image(*frame);
    pyramid.detect_corners(SIFT::default_fast_thresholds, true);
    pyramid.detect_corners(SIFT::default_fast_thresholds, false);
  }
  long long allocations = 0;
  {
    support::AllocationWatch watch;
    for (const support::TexturePtr& frame : {second, first, second}) {
      pyramid.set_image(*frame);
      pyramid.detect_corners(SIFT::default_fast_thresholds, true);
      pyramid.detect_corners(SIFT::default_fast_thresholds, false);
    }
    pyramid.set_image_gray(first->data);  // the format setters keep the storage too
    pyramid.detect_corners(SIFT::default_fast_thresholds, true);
    // Read while the watch is still alive and checked only after its scope, so that anything the
    // test framework allocates is not counted.
    allocations = watch.allocations();
  }
  EXPECT_EQ(allocations, 0);
  // Shows that detection did real work, as an idle pyramid would allocate nothing either.
  EXPECT_GT(pyramid.corners.size(), 300u);
  // clear_corners gives the storage back.
  pyramid.clear_corners();
  // Capacity is checked, not size: a plain vector clear would empty the list yet keep its memory.
  // The next detection after this has to allocate again.
  EXPECT_EQ(pyramid.corners.capacity(), 0u);
  EXPECT_EQ(pyramid.fast_corners.capacity(), 0u);
}

}  // namespace

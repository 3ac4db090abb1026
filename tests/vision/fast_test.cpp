#include "vision/fast.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/strided_image.h"
#include "tools/scene/texture.h"

namespace {

const int kDx[16] = {0, 1, 2, 3, 3, 3, 2, 1, 0, -1, -2, -3, -3, -3, -2, -1};
const int kDy[16] = {3, 3, 2, 1, 0, -1, -2, -3, -3, -3, -2, -1, 0, 1, 2, 3};

// Literal segment test: some 9 consecutive circle pixels all > c + t or all < c - t.
bool reference_is_corner(const vision::ImageSlice<unsigned char>& image, int x, int y, int t) {
  const int c = image(x, y);
  for (int sign : {1, -1})
    for (int start = 0; start < 16; ++start) {
      bool all = true;
      for (int k = 0; k < 9 && all; ++k) {
        const int n = (start + k) % 16;
        const int p = image(x + kDx[n], y + kDy[n]);
        all = sign > 0 ? p > c + t : p < c - t;
      }
      if (all) return true;
    }
  return false;
}

// The binary search over thresholds, as the score is defined.
int reference_score(const vision::ImageSlice<unsigned char>& image, int x, int y, int start) {
  int bmin = start, bmax = 255, b = (bmin + bmax) / 2;
  for (;;) {
    if (reference_is_corner(image, x, y, b))
      bmin = b;
    else
      bmax = b;
    if (bmin == bmax - 1 || bmin == bmax) return bmin;
    b = (bmin + bmax) / 2;
  }
}

// The vector paths this machine runs, each to be checked against the scalar twin.
std::vector<vision::VectorPath> vector_paths() {
  std::vector<vision::VectorPath> paths;
  for (vision::VectorPath path : {vision::VectorPath::sse2, vision::VectorPath::avx2})
    if (vision::vector_path_supported(path)) paths.push_back(path);
  return paths;
}

const char* path_name(vision::VectorPath path) {
  return path == vision::VectorPath::avx2 ? "avx2" : path == vision::VectorPath::sse2 ? "sse2" : "scalar";
}

bool same_corner(const SIFT::DetectedCorner& a, const SIFT::DetectedCorner& b) {
  return a.x == b.x && a.y == b.y && a.level == b.level && a.score == b.score;
}

std::vector<SIFT::DetectedCorner> detect(const vision::ImageSlice<unsigned char>& image, int t) {
  std::vector<SIFT::DetectedCorner> corners;
  vision::fast_corners_neon(image, corners, t, 2);
  return corners;
}

bool has_corner_at(const std::vector<SIFT::DetectedCorner>& corners, int x, int y) {
  return std::any_of(corners.begin(), corners.end(),
                     [&](const SIFT::DetectedCorner& c) { return c.x == x && c.y == y; });
}

// A 9x9 image of value 100 whose circle around (4, 4) gets `value` on the circle
// pixels start, start+1, ..., start+count-1 (wrapping).
std::unique_ptr<vision::Image<unsigned char>> arc_image(int start, int count, int value) {
  std::unique_ptr<vision::Image<unsigned char>> image(new vision::Image<unsigned char>(9, 9));
  std::fill(image->data, image->data + 81, 100);
  for (int k = 0; k < count; ++k) {
    const int n = (start + k) % 16;
    (*image)(4 + kDx[n], 4 + kDy[n]) = static_cast<unsigned char>(value);
  }
  return image;
}

TEST(FastSegmentTest, ArcCases) {
  struct Case {
    int start, count, value, threshold;
    bool corner;
  } cases[] = {
      {0, 8, 150, 10, false},   // 8 brighter: too short
      {0, 9, 150, 10, true},    // 9 brighter
      {12, 9, 150, 10, true},   // arc wrapping from 15 to 0
      {9, 9, 40, 10, true},     // 9 darker
      {5, 16, 110, 10, false},  // equal to c + t is not brighter
      {5, 16, 111, 10, true},
      {3, 16, 90, 10, false},   // equal to c - t is not darker
      {0, 16, 101, 0, true},    // threshold 0: one grey level suffices
      {0, 16, 99, 0, true},
      {0, 16, 255, 255, false},  // nothing exceeds c + 255
  };
  for (const Case& c : cases) {
    const auto image = arc_image(c.start, c.count, c.value);
    EXPECT_EQ(has_corner_at(detect(*image, c.threshold), 4, 4), c.corner)
        << "arc " << c.start << "+" << c.count << " value " << c.value << " t " << c.threshold;
  }
}

TEST(FastSegmentTest, UniformImagesAndBorders) {
  vision::Image<unsigned char> image(40, 20);
  std::fill(image.data, image.data + 800, 128);
  for (int t : {0, 10, 255}) EXPECT_TRUE(detect(image, t).empty());

  // A single darker pixel is a corner at threshold 0 only inside the 3-pixel margin.
  for (int x : {2, 3, 36, 37}) {
    std::fill(image.data, image.data + 800, 128);
    image(x, 10) = 127;
    EXPECT_EQ(has_corner_at(detect(image, 0), x, 10), x == 3 || x == 36) << x;
  }

  vision::Image<unsigned char> small(6, 9);
  std::fill(small.data, small.data + 54, 128);
  small(3, 4) = 0;
  EXPECT_TRUE(detect(small, 0).empty());
}

// Every vector path against the scalar twin, and that against the literal test,
// on random and textured images of odd sizes and strides, in buffers without
// slack (the sanitizer reports any read past the last row).
TEST(FastSegmentTest, VectorPathsMatchScalarTwin) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 60; ++trial) {
    support::StridedImage buffer = support::random_strided_image(rng, 7, 90, 7, 20, 12, trial % 2 == 0);
    const vision::ImageSlice<unsigned char> image = buffer.view();
    const int width = image.width, height = image.height;
    const int t = trial % 5 == 0 ? 0 : rng() % 60;
    std::vector<SIFT::DetectedCorner> slow;
    vision::fast_corners_scalar(image, slow, t, 3);
    for (vision::VectorPath path : vector_paths()) {
      std::vector<SIFT::DetectedCorner> fast;
      vision::fast_corners_on_path(path, image, fast, t, 3);
      ASSERT_EQ(fast.size(), slow.size()) << path_name(path) << " " << width << "x" << height << " t " << t;
      for (size_t i = 0; i < fast.size(); ++i) EXPECT_TRUE(same_corner(fast[i], slow[i])) << path_name(path) << " " << i;
    }
    size_t next = 0;
    for (int y = 3; y <= height - 4; ++y)
      for (int x = 3; x <= width - 4; ++x)
        if (reference_is_corner(image, x, y, t)) {
          ASSERT_LT(next, slow.size());
          EXPECT_TRUE(slow[next].x == x && slow[next].y == y && slow[next].level == 3 && slow[next].score == 0)
              << x << "," << y;
          ++next;
        }
    EXPECT_EQ(next, slow.size());
  }
  std::vector<SIFT::DetectedCorner> corners;
  vision::fast_corners_neon(vision::ImageSlice<unsigned char>(), corners, 10, 0);
  EXPECT_TRUE(corners.empty());
}

TEST(FastScore, BothVersionsEqualBinarySearch) {
  std::mt19937 rng(5);
  vision::Image<unsigned char> image(7, 7);
  int offsets[16];
  vision::fast_circle_offsets(image.stride, offsets);
  for (int trial = 0; trial < 3000; ++trial) {
    // Mixtures of dark, bright and random circles make every kind of arc.
    const int centre = rng() % 256;
    for (int i = 0; i < 49; ++i) {
      const int kind = rng() % 4;
      image.data[i] = static_cast<unsigned char>(kind == 0 ? centre + (rng() % 256 - centre) / 2 : rng() % 256);
    }
    image(3, 3) = static_cast<unsigned char>(centre);
    const int start = trial % 3 == 0 ? 0 : rng() % 60;
    const int expected = reference_score(image, 3, 3, start);
    ASSERT_EQ(vision::fast9_corner_score(&image(3, 3), offsets, start), expected) << "trial " << trial;
    ASSERT_EQ(vision::fast9_corner_score_scalar(&image(3, 3), offsets, start), expected) << "trial " << trial;
  }

  // A corner that passes at every threshold scores 254; out-of-range start
  // thresholds are clamped to 0..255 (255 would never pass: score 255).
  vision::Image<unsigned char> dark(7, 7);
  std::fill(dark.data, dark.data + 49, 255);
  dark(3, 3) = 0;
  EXPECT_EQ(vision::fast9_corner_score(&dark(3, 3), offsets, 10), 254);
  EXPECT_EQ(vision::fast9_corner_score(&dark(3, 3), offsets, -7), 254);
  EXPECT_EQ(vision::fast9_corner_score(&dark(3, 3), offsets, 255), 255);
  EXPECT_EQ(vision::fast9_corner_score(&dark(3, 3), offsets, 300), 255);
  EXPECT_EQ(vision::fast9_corner_score_scalar(&dark(3, 3), offsets, 10), 254);
  EXPECT_EQ(vision::fast9_corner_score_scalar(&dark(3, 3), offsets, 300), 255);
}

TEST(FastScore, CandidatesOutsideTheWindowScoreTheStart) {
  vision::Image<unsigned char> image(40, 20);
  std::fill(image.data, image.data + 800, 200);
  image(10, 10) = 0;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<SIFT::DetectedCorner> candidates = {
      {10, 10, 0, 0}, {2, 10, 0, 0}, {10, 17, 0, 0}, {-5, 4, 0, 0}, {1e9f, 4, 0, 0}, {nan, 10, 0, 0}, {10.5f, 10, 0, 0}};
  const std::vector<int> expected = {199, 10, 10, 10, 10, 10, 199};
  for (vision::VectorPath path : {vision::VectorPath::scalar, vision::VectorPath::sse2, vision::VectorPath::avx2}) {
    if (!vision::vector_path_supported(path)) continue;
    std::vector<int> scores;
    vision::fast9_score_corners_on_path(path, image, candidates.data(), candidates.data() + candidates.size(), scores,
                                        10);
    EXPECT_EQ(scores, expected) << path_name(path);
  }
}

// Scores of whole lists on every vector path against the scalar path: the
// segment test's candidates (dense stretches, ends of rows, the window's
// borders), then random positions in any order, some outside the window, on
// images of odd sizes and strides without slack.
TEST(FastScore, BlockScoresMatchScalarPath) {
  std::mt19937 rng(17);
  for (int trial = 0; trial < 60; ++trial) {
    support::StridedImage buffer = support::random_strided_image(rng, 7, 90, 7, 20, 12, trial % 3 == 0);
    const vision::ImageSlice<unsigned char> image = buffer.view();
    const int width = image.width, height = image.height;
    const int start = trial % 4 == 0 ? 0 : rng() % 40;
    std::vector<SIFT::DetectedCorner> candidates;
    vision::fast_corners_scalar(image, candidates, start, 0);
    for (int k = 0; k < 200; ++k)
      candidates.emplace_back(static_cast<float>(static_cast<int>(rng() % (width + 6)) - 3),
                              static_cast<float>(static_cast<int>(rng() % (height + 6)) - 3), 0, 0.0f);
    std::vector<int> expected;
    vision::fast9_score_corners_on_path(vision::VectorPath::scalar, image, candidates.data(),
                                        candidates.data() + candidates.size(), expected, start);
    for (vision::VectorPath path : vector_paths()) {
      std::vector<int> scores;
      vision::fast9_score_corners_on_path(path, image, candidates.data(), candidates.data() + candidates.size(),
                                          scores, start);
      ASSERT_EQ(scores, expected) << path_name(path) << " " << width << "x" << height << " start " << start;
    }
  }
}

// Survivors of suppression are the candidates without an 8-neighbour candidate of
// equal or higher score.
std::vector<SIFT::DetectedCorner> reference_nonmax(const std::vector<SIFT::DetectedCorner>& candidates,
                                                   const std::vector<int>& scores) {
  std::vector<SIFT::DetectedCorner> kept;
  for (size_t i = 0; i < candidates.size(); ++i) {
    bool beaten = false;
    for (size_t j = 0; j < candidates.size() && !beaten; ++j)
      beaten = j != i && std::abs(candidates[j].x - candidates[i].x) <= 1 &&
               std::abs(candidates[j].y - candidates[i].y) <= 1 && scores[j] >= scores[i];
    if (!beaten) kept.emplace_back(candidates[i].x, candidates[i].y, candidates[i].level, float(scores[i]));
  }
  return kept;
}

TEST(FastNonmax, KeepsStrictLocalMaxima) {
  // Two equal horizontal neighbours drop each other; of 20 and 21 only 21 stays.
  std::vector<SIFT::DetectedCorner> pair = {{5, 4, 1, 0}, {6, 4, 1, 0}};
  std::vector<SIFT::DetectedCorner> out;
  vision::fast_nonmax_suppression(pair.data(), pair.data() + 2, {30, 30}, out);
  EXPECT_TRUE(out.empty());
  vision::fast_nonmax_suppression(pair.data(), pair.data() + 2, {20, 21}, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].x, 6);
  EXPECT_EQ(out[0].score, 21.0f);
  EXPECT_EQ(out[0].level, 1);

  // Random candidate sets in raster order, dense enough to touch diagonally.
  std::mt19937 rng(3);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<SIFT::DetectedCorner> candidates;
    std::vector<int> scores;
    const int density = 1 + rng() % 4;
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 12; ++x)
        if (static_cast<int>(rng() % 8) < density) {
          candidates.emplace_back(x, y, 0, 0.0f);
          scores.push_back(10 + rng() % 6);
        }
    std::vector<SIFT::DetectedCorner> got;
    vision::fast_nonmax_suppression(candidates.data(), candidates.data() + candidates.size(), scores, got);
    const std::vector<SIFT::DetectedCorner> expected = reference_nonmax(candidates, scores);
    ASSERT_EQ(got.size(), expected.size()) << "trial " << trial;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].x, expected[i].x);
      EXPECT_EQ(got[i].y, expected[i].y);
      EXPECT_EQ(got[i].score, expected[i].score);
    }
  }
}

TEST(FastNonmax, RejectsMismatchedInput) {
  vision::NonmaxScratch scratch;
  for (bool with_scratch : {false, true}) {
    auto suppress = [&](const std::vector<SIFT::DetectedCorner>& candidates, size_t count,
                        const std::vector<int>& scores, std::vector<SIFT::DetectedCorner>& out) {
      const vision::ImageSlice<unsigned char> image(20, 10, 20, nullptr);
      if (with_scratch)
        vision::fast_nonmax_suppression(image, candidates.data(), candidates.data() + count, scores, out, scratch);
      else
        vision::fast_nonmax_suppression(candidates.data(), candidates.data() + count, scores, out);
    };
    std::vector<SIFT::DetectedCorner> candidates = {{5, 4, 0, 0}, {9, 4, 0, 0}};
    std::vector<SIFT::DetectedCorner> out;
    EXPECT_THROW(suppress(candidates, 2, {1}, out), std::invalid_argument);
    candidates[1].y = -3;
    EXPECT_THROW(suppress(candidates, 2, {1, 2}, out), std::invalid_argument);
    suppress(candidates, 0, {}, out);
    EXPECT_TRUE(out.empty());
  }
}

// Random candidate lists, with one scratch reused throughout (its map must be
// left all zero after every call): the score map's survivors against the list
// walk's. Lists as the segment test gives them take the map; ties, the image
// borders and rows without candidates are among them. Lists the map cannot take
// (out-of-range scores, fractions, candidates outside the image, lists out of
// raster order or with duplicates) must come out as the list walk gives them too.
TEST(FastNonmax, ScoreMapMatchesListWalk) {
  std::mt19937 rng(23);
  vision::NonmaxScratch scratch;
  for (int trial = 0; trial < 400; ++trial) {
    std::vector<SIFT::DetectedCorner> candidates;
    std::vector<int> scores;
    const int width = 1 + rng() % 60, height = 1 + rng() % 30, density = 1 + rng() % 8;
    const int low = trial % 7 == 0 ? 250 : rng() % 20, range = 1 + rng() % (trial % 2 ? 3 : 60);
    for (int y = 0; y < height; ++y) {
      if (rng() % 5 == 0) continue;
      for (int x = 0; x < width; ++x)
        if (static_cast<int>(rng() % 8) < density) {
          candidates.emplace_back(x, y, trial % 5, 0.0f);
          scores.push_back(std::min(254, low + static_cast<int>(rng() % range)));
        }
    }
    if (candidates.empty()) continue;
    const size_t some = rng() % candidates.size();
    switch (trial % 10) {
      case 1:
        scores[some] = trial % 20 == 1 ? 255 : -1;
        break;
      case 3:
        candidates[some].x += 0.5f;
        break;
      case 5:
        if (candidates.size() > 2) std::swap(candidates[some / 2], candidates[some / 2 + 1]);
        break;
      case 7:
        candidates.insert(candidates.begin() + some, candidates[some]);
        scores.insert(scores.begin() + some, scores[some]);
        break;
      case 9:
        candidates[some].x = trial % 20 == 9 ? static_cast<float>(width) : -1.0f;
        break;
    }
    const vision::ImageSlice<unsigned char> image(width, height, width, nullptr);
    std::vector<SIFT::DetectedCorner> expected(3, SIFT::DetectedCorner(1, 1, 9, 9)), got = expected;
    vision::fast_nonmax_suppression(candidates.data(), candidates.data() + candidates.size(), scores, expected);
    vision::fast_nonmax_suppression(image, candidates.data(), candidates.data() + candidates.size(), scores, got,
                                    scratch);
    ASSERT_EQ(got.size(), expected.size()) << "trial " << trial;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same_corner(got[i], expected[i])) << "trial " << trial;
    ASSERT_TRUE(std::all_of(scratch.cells.begin(), scratch.cells.end(), [](unsigned char c) { return c == 0; }));
  }
  EXPECT_FALSE(scratch.cells.empty());  // the map was used
}
}  // namespace

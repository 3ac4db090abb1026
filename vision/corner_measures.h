// Structure-tensor corner measures of the pyramid's corner filter.
//
// At (x, y) with radius r, over every pixel (u, v) of the (2r+1)^2 window:
//   gx = I(u+1, v) - I(u-1, v),  gy = I(u, v+1) - I(u, v-1)   (not halved),
//   a = s * sum gx^2,  b = s * sum gx*gy,  c = s * sum gy^2,
//   s = 1 / ((2r+1)^2 * 2 * 255^2), rounded to float,
// the sums exact integers and the products in float. From (a, b, c):
//   Harris      det - k*trace^2 with k = 0.04,
//   Shi-Tomasi  the smaller eigenvalue (trace - sqrt(trace^2 - 4 det)) / 2,
// with float intermediates as in the code below. Rounding can make the
// Shi-Tomasi discriminant slightly negative, which gives NaN.
#ifndef ORBWEAVE_VISION_CORNER_MEASURES_H
#define ORBWEAVE_VISION_CORNER_MEASURES_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "vision/detected_corner.h"
#include "vision/image.h"

namespace vision {

struct StructureTensor {
  float a;  // gx^2 term
  float b;  // gx*gy term
  float c;  // gy^2 term
};

// The caller keeps the window and its one-pixel rim inside the image:
// r + 1 <= x < width - r - 1 and likewise for y. Radii up to 3 are summed with
// SSE2 where the loads of 8 pixels from x - r - 1 stay within the row
// (BM_CornerFilter); the sums are exact, so the result is the scalar twin's.
StructureTensor structure_tensor(const ImageSlice<unsigned char>& image, int x, int y, int radius);
// The scalar twin that defines structure_tensor's result.
StructureTensor structure_tensor_scalar(const ImageSlice<unsigned char>& image, int x, int y, int radius);

float harris_measure(const StructureTensor& tensor);
float shi_tomasi_measure(const StructureTensor& tensor);

// The settings of the pyramid's corner filter.
struct CornerFilter {
  int radius;                 // window radius r; a negative radius is an empty window
  float min_measure;          // a corner is kept when its threshold measure is greater
  bool threshold_shi_tomasi;  // threshold measure: Shi-Tomasi, else Harris
  bool ranking_shi_tomasi;    // ranking measure (the kept corner's score): Shi-Tomasi, else Harris
};

// Keeps, in order, the corners at (x, y) = ((int)x, (int)y) whose window and rim
// fit the image (r + 1 <= x < width - r - 1, likewise y) and whose threshold
// measure is greater than min_measure (a NaN measure fails), with `score` set to
// the ranking measure; a NaN ranking measure drops the corner too. The kept
// corners are moved to the front of the range; returns their number.
size_t filter_corners(const ImageSlice<unsigned char>& image, SIFT::DetectedCorner* corners, size_t count,
                      const CornerFilter& filter);

// Working memory of rank_corners, kept by the caller between calls.
struct RankScratch {
  std::vector<uint64_t> keys, sorted_keys;
  std::vector<std::pair<float, uint32_t>> scores;  // (score, index) of every corner
  std::vector<SIFT::DetectedCorner> corners;
};

// Sorts the range by descending score into exactly the order that std::sort with
// SIFT::DescendingScore gives (BM_CornerSort). When the scores are distinct
// numbers that order is the only one, and a radix sort finds it. Otherwise
// std::sort orders (score, index) pairs by score: its steps depend on nothing but
// the outcomes of the comparisons, so it moves the pairs exactly as it would move
// the corners, and half as many bytes.
void rank_corners(SIFT::DetectedCorner* first, SIFT::DetectedCorner* last, RankScratch& scratch);

}  // namespace vision

#endif  // ORBWEAVE_VISION_CORNER_MEASURES_H

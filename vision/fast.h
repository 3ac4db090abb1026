// FAST-9 corner detection on one grey image: the segment test that proposes
// candidates, the corner score and the non-maximum suppression.
//
// The circle is the 16 pixels at distance 3 around a centre, numbered from
// (0, 3) clockwise on screen (y grows downwards):
//   n : 0 1 2 3 4 5  6  7  8  9 10 11 12 13 14 15
//   dx: 0 1 2 3 3 3  2  1  0 -1 -2 -3 -3 -3 -2 -1
//   dy: 3 3 2 1 0 -1 -2 -3 -3 -3 -2 -1  0  1  2  3
// A centre of value c is a corner at threshold t when at least 9 circle pixels
// that are consecutive in this order (wrapping from 15 to 0) are all brighter,
// p > c + t, or all darker, p < c - t.
//
// Thresholds are clamped to 0..255 by every function here. All functions are
// stateless and only append to or resize the lists they are given (and use the
// working memory their caller lends them). Each vector path gives exactly the
// scalar twin's result.
#ifndef ORBWEAVE_VISION_FAST_H
#define ORBWEAVE_VISION_FAST_H

#include <vector>

#include "vision/detected_corner.h"
#include "vision/image.h"
#include "vision/vector_path.h"

namespace vision {

// Circle offsets dx + dy * stride in circle order, for an image of this stride.
void fast_circle_offsets(int stride, int offsets[16]);

// Segment test on every centre with 3 <= x <= width-4 and 3 <= y <= height-4;
// appends (x, y, level, score 0) for every corner, in raster order. Images
// smaller than 7x7 yield nothing. Vectorised on the widest vector path; only
// pixels of the image are read.
void fast_corners_neon(const ImageSlice<unsigned char>& image, std::vector<SIFT::DetectedCorner>& corners,
                       int threshold, int level);
// The scalar twin that defines fast_corners_neon's result.
void fast_corners_scalar(const ImageSlice<unsigned char>& image, std::vector<SIFT::DetectedCorner>& corners,
                         int threshold, int level);
// The segment test on a chosen path, which must be supported
// (vector_path_supported); for comparing the paths.
void fast_corners_on_path(VectorPath path, const ImageSlice<unsigned char>& image,
                          std::vector<SIFT::DetectedCorner>& corners, int threshold, int level);

// The largest threshold b in [start, 254] at which the centre passes the segment
// test, or start when it does not pass at start (the result of a binary search
// between start and 255).
int fast9_corner_score(const unsigned char* centre, const int offsets[16], int start_threshold);
// The scalar twin that defines fast9_corner_score's result.
int fast9_corner_score_scalar(const unsigned char* centre, const int offsets[16], int start_threshold);

// scores[i] = score of candidate first + i, its centre at ((int)x, (int)y). A
// candidate whose circle would leave the image cannot be tested and scores the
// start threshold. The vector paths score the 16 or 32 centres from a candidate
// onwards at once and reuse them for the candidates that follow on that stretch
// of the row (BM_CornerScore).
void fast9_score_corners(const ImageSlice<unsigned char>& image, const SIFT::DetectedCorner* first,
                         const SIFT::DetectedCorner* last, std::vector<int>& scores, int start_threshold);
// The same on a chosen supported path; the scalar path scores every candidate
// with fast9_corner_score_scalar and defines the result.
void fast9_score_corners_on_path(VectorPath path, const ImageSlice<unsigned char>& image,
                                 const SIFT::DetectedCorner* first, const SIFT::DetectedCorner* last,
                                 std::vector<int>& scores, int start_threshold);

// Drops every candidate that has an 8-neighbour with a score >= its own (so two
// equal neighbours drop each other) and appends the others with their score.
// The candidates must be in raster order, as the segment test gives them, and
// `scores` must hold one score per candidate (std::invalid_argument otherwise).
void fast_nonmax_suppression(const SIFT::DetectedCorner* first, const SIFT::DetectedCorner* last,
                             const std::vector<int>& scores, std::vector<SIFT::DetectedCorner>& output);

// Working memory of the suppression below, kept by the caller between calls so
// that suppression allocates nothing once it has seen an image of a size.
struct NonmaxScratch {
  // One byte per pixel of the image with a one-pixel margin: score + 1 at
  // candidates, 0 elsewhere; all zero between calls.
  std::vector<unsigned char> cells;
  std::vector<unsigned> offsets;         // each candidate's cell
  std::vector<unsigned char> survivors;  // one row: nonzero where a cell beats its neighbours
  std::vector<SIFT::DetectedCorner> kept;  // the survivors before they are appended
};

// The same survivors in the same order as the function above, for candidates of
// `image` (only its size is read). Candidates as the segment test gives them
// (whole-number coordinates inside the image in strict raster order, scores 0 to
// 254) are suppressed on a map of their scores, 16 cells of a row at a time
// against their eight neighbours (BM_CornerSuppression); any other list goes
// through the function above.
void fast_nonmax_suppression(const ImageSlice<unsigned char>& image, const SIFT::DetectedCorner* first,
                             const SIFT::DetectedCorner* last, const std::vector<int>& scores,
                             std::vector<SIFT::DetectedCorner>& output, NonmaxScratch& scratch);

}  // namespace vision

#endif  // ORBWEAVE_VISION_FAST_H

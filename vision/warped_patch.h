// Affinely resampled 8x8 patches and their sub-pixel refinement.
//
// Every patch search of the system follows one pattern: resample a WarpedPatch
// from a source image around a source position under a 2x2 warp A, compare it
// with a target image at whole-pixel candidates by patch_ssd_8x8, then make a
// RefinementPatch template from the same WarpedPatch and move the best candidate
// to a sub-pixel position.
//
// Objects of this header are built on the caller's stack for one search; they
// are neither copied nor shared, and any thread may use its own.
#ifndef ORBWEAVE_VISION_WARPED_PATCH_H
#define ORBWEAVE_VISION_WARPED_PATCH_H

#include <array>

#include <TooN/TooN.h>
#include <boost/noncopyable.hpp>

#include "vision/image.h"

namespace vision {

// The value sample_affine writes for an outside sample of a double image: any
// valid sample of a grey-level thumbnail lies far above it.
constexpr double kInvalidSample = -1.0e6;

// Bilinear affine resampling. Destination pixel (u, v) takes the source at
//   s = position + A * ((u, v) - centre),
// stepped incrementally (+A column 0 per column, +A column 1 per row). A sample
// is inside when 0 <= s_x < width - 1 and 0 <= s_y < height - 1 (a NaN or
// infinite position is outside); inside samples interpolate the four pixels
// around s as
//   p00 + f ((p01 - p00) + g (p00 - p01 - p10 + p11)) + g (p10 - p00)
// with f, g the fractional parts. Byte images truncate the value toward zero and
// write 0 for outside samples; double images keep the value and write
// kInvalidSample. Returns the number of outside samples.
int sample_affine(const ImageSlice<unsigned char>& source, const TooN::Vector<2>& position,
                  ImageSlice<unsigned char>& destination, const TooN::Vector<2>& centre,
                  const TooN::Matrix<2>& A);
int sample_affine(const ImageSlice<double>& source, const TooN::Vector<2>& position,
                  ImageSlice<double>& destination, const TooN::Vector<2>& centre,
                  const TooN::Matrix<2>& A);

// The inverse of a 2x2 warp by its adjugate, [d −b; −c a] / (ad − bc): the
// inverse of a target-to-source warp is what a search resamples its source
// patch under. A singular warp gives infinite or NaN entries.
inline TooN::Matrix<2> inverse_warp(const TooN::Matrix<2>& A) {
  const double det = A(0, 0) * A(1, 1) - A(0, 1) * A(1, 0);
  return TooN::Data(A(1, 1) / det, -A(0, 1) / det, -A(1, 0) / det, A(0, 0) / det);
}

// An 8x8 patch resampled around a source position, with the two sums that the
// mean-removed SSD needs. Patch pixel (4, 4) lies on the sample position; the
// patch covers offsets -4..+3 in both directions. The pixels live inside the
// object (a search makes one per map point, so no heap allocation per patch);
// `image` views them, which is why the patch is not copyable.
class WarpedPatch : private boost::noncopyable {
 public:
  static constexpr int kSize = 8;

  WarpedPatch();

  // The patch coordinates of the sample position, (4, 4).
  static TooN::Vector<2> centre() { return TooN::makeVector(4.0, 4.0); }

  // Resamples `image` from `source` around `position` under A and computes the
  // sums. True when fewer than 4 of the 64 samples fell outside the source.
  bool sample(const ImageSlice<unsigned char>& source, const TooN::Vector<2>& position,
              const TooN::Matrix<2>& A);

  ImageSlice<unsigned char> image;  // 8x8, stride 8, viewing `pixels`
  int twice_sum;               // 2 * sum p; valid after sample()
  int const_term;              // sum p^2 - (sum p)^2 / 64 (truncated); valid after sample()

 private:
  unsigned char pixels[kSize * kSize];
};

// Mean-removed SSD between the patch and the 8x8 window of `image` whose pixel
// (4, 4) is (x, y): with I = sum i, Q = sum i^2 and C = sum p i,
//   Q + const_term + ((twice_sum - I) I) / 64 - 2 C
// in 32-bit integers, the division truncated toward zero. The caller keeps
// 4 <= x <= width - 4 and 4 <= y <= height - 4; nothing is checked.
int patch_ssd_8x8(const WarpedPatch& patch, const ImageSlice<unsigned char>& image, int x, int y);
// The plain twin that defines patch_ssd_8x8's result.
int patch_ssd_8x8_scalar(const WarpedPatch& patch, const ImageSlice<unsigned char>& image, int x, int y);

// Sub-pixel refinement template (inverse compositional Gauss-Newton with a
// brightness offset). For the template T and image I, each step solves
//   H (dx, dy, dc) = sum_{inner 6x6} e * (gx, gy, 2),
//   e = I(p - 4 + (c, r)) - T(c, r) + o,
//   H = 1/2 sum j^T j,  j = (gx, gy, 2),
// with gx, gy the template's undivided central differences, then moves
// p -= (dx, dy) and the offset o -= dc until |(dx, dy, dc)|^2 < 0.04.
class RefinementPatch {
 public:
  RefinementPatch();

  // Keeps a pointer to `patch` (which must outlive the refinements), computes
  // the gradients of its inner 6x6 and the inverse normal matrix. A flat patch
  // gives a non-finite inverse, and every refinement then fails.
  void make_template(const WarpedPatch& patch);

  // Refines the whole-pixel match (x, y) of the template's pixel (4, 4) in
  // `image`. Returns the refined position, or (NaN, NaN) when a position comes
  // closer than the border rule allows (rounded position outside 5..width-7,
  // 5..height-7) or 10 steps do not converge.
  TooN::Vector<2> refine_position(const ImageSlice<unsigned char>& image, int x, int y) const;

  // (gx, gy) of template pixel (c, r), c and r = 1..6, at index (r-1)*6 + (c-1).
  std::array<TooN::Vector<2, float>, 36> gradients;
  const WarpedPatch* patch;
  TooN::Matrix<3> inverse;
};

// Smaller eigenvalue of the gradient structure tensor of an 8x8 patch's inner
// 6x6 (undivided central differences, each sum divided by 72). Only the image's
// stride and pixels are read.
float patch_min_eigenvalue(const ImageSlice<unsigned char>& image);

}  // namespace vision

#endif  // ORBWEAVE_VISION_WARPED_PATCH_H

// The 40-byte binary patch descriptor of image targets, the oriented-patch
// extraction that describes corners with it, the disc orientation of the
// rotated binary descriptor, and the 5-tap Gaussian kernel.
//
// A descriptor reduces an 8x8 grey patch to one of five intensity bins per
// pixel, stored one-hot: five 64-bit masks, mask m at bytes 8m..8m+7 (least
// significant byte first), byte j of every mask belonging to patch column j. Read
// the five bytes of column j from mask 0 to mask 4 as one 40-bit number
//   S_j = sum_{r=0..7} 2^(5 (7 - r) + b(r, j)),
// b the bin of pixel (column j, row r); byte j of mask m holds bits
// 8 (4 - m) + 7 .. 8 (4 - m) of S_j. Two descriptors of patches share one set bit
// per pixel whose bins agree, so the AND of their masks counts agreeing pixels.
// This layout is part of the model-file format.
//
// Descriptors are plain values; every function here is pure apart from the
// disc table's one-time construction, which is thread-safe.
#ifndef ORBWEAVE_VISION_SIFT_DESCRIPTOR_H
#define ORBWEAVE_VISION_SIFT_DESCRIPTOR_H

#include <cstdint>

#include <boost/archive/archive_exception.hpp>
#include <boost/serialization/binary_object.hpp>
#include <boost/serialization/split_member.hpp>
#include <boost/serialization/throw_exception.hpp>
#include <boost/serialization/version.hpp>
#include <TooN/TooN.h>

#include "vision/image.h"
#include "vision/pyramid.h"

namespace vision {

class SIFTDescriptor {
 public:
  static constexpr int kBytes = 40;

  // Fills the masks from an 8x8 patch (any stride) and sets `index`: bit k when
  // the k-th of the patch pixels (1,1), (3,1), (4,3), (4,4), (1,6), (3,6) is
  // brighter than the rounded patch mean.
  //
  // Bins: m = (sum + 32) >> 6; the spread is the rounding-halving tree average of
  // each column's squared deviations |p - m|^2, var = (sum of the 8 column
  // values + 4) >> 3, d = round(sqrt(2.25 var)) in single precision (about 1.5
  // standard deviations); with q = (2 + 2d) / 5 and e = (2 + 2d) / 10 the
  // thresholds m - e - q, m - e, m - e + q, m - e + 2q (clamped to 0..255)
  // separate bins 0..4.
  void compute(const ImageSlice<unsigned char>& patch, int& index);

  void clear();
  // Set bits of (this AND other), 0..320.
  int count_common_bits(const SIFTDescriptor& other) const;
  // this = this AND other.
  void intersect(const SIFTDescriptor& other);
  // this = NOT this.
  void invert();

  // The 40 file bytes: mask m at 8m..8m+7, each least significant byte first.
  void to_bytes(unsigned char bytes[kBytes]) const;
  void from_bytes(const unsigned char bytes[kBytes]);

  // Archive form, class version 1: the 40 bytes. Version 0 stored a count (an
  // archive integer, at most 40) and that many bytes, which fill the descriptor
  // from its first byte; the rest is cleared. A count outside 0..40 throws the
  // archive exception "array size too short".
  template <class Archive>
  void save(Archive& ar, const unsigned int /*version*/) const {
    unsigned char bytes[kBytes];
    to_bytes(bytes);
    ar << boost::serialization::make_binary_object(bytes, kBytes);
  }
  template <class Archive>
  void load(Archive& ar, const unsigned int version) {
    unsigned char bytes[kBytes] = {};
    if (version == 0) {
      int count = 0;
      ar >> count;
      if (count < 0 || count > kBytes) {
        boost::serialization::throw_exception(
            boost::archive::archive_exception(boost::archive::archive_exception::array_size_too_short));
      }
      ar >> boost::serialization::make_binary_object(bytes, static_cast<std::size_t>(count));
    } else {
      ar >> boost::serialization::make_binary_object(bytes, kBytes);
    }
    from_bytes(bytes);
  }
  BOOST_SERIALIZATION_SPLIT_MEMBER()

  std::uint64_t masks[5] = {};
};

// Orientation and descriptor of a corner at (x, y) of a level image. The
// orientation (c, s) is the direction of the weighted sum of the 16-pixel ring
// of radius 3; the 8x8 patch is sampled at twice the pixel spacing along it,
// patch pixel (u, v) from (x, y) + (u - 3.5)(2c, 2s) + (v - 3.5)(2s, -2c).
// Fails (outputs untouched) when the rounded position is closer than 3 pixels
// to the border (beyond x in 3..width-4, y in 3..height-4), the ring is flat, or
// more than 3 samples fall outside the level.
bool extract_oriented_patch(const ImageSlice<unsigned char>& level, float x, float y,
                            SIFTDescriptor& descriptor, int& index, TooN::Vector<2>& direction);
// The same on level `level` (0..4) of a pyramid, (x, y) in that level's pixels;
// false for a level outside the pyramid.
bool extract_oriented_patch(const SIFT::Pyramid& pyramid, float x, float y, int level,
                            SIFTDescriptor& descriptor, int& index, TooN::Vector<2>& direction);

// Unit vector of the intensity centroid of the disc of radius 15 around (x, y):
// (m10, m01) / |(m10, m01)| with m10 = sum u I(x+u, y+v), m01 = sum v I(x+u, y+v).
// The caller keeps (x, y) at least 15 pixels inside the image. A disc whose
// moments are both zero (a flat disc) gives (NaN, NaN).
TooN::Vector<2> intensity_centroid_direction(const ImageSlice<unsigned char>& image, int x, int y);

// Row half-widths of the radius-15 disc for row offsets 0..15:
// 15 15 15 15 14 14 14 13 13 12 11 10 9 8 6 3 (symmetric in u and v).
void circular_patch_extents(int extents[16]);

// 5-tap Gaussian (g2, g1, 1, g1, g2) * 256 / (sum), g1 = e^(-0.5/sigma^2),
// g2 = e^(-2/sigma^2), each tap rounded (halves away from zero) and capped at 255,
// all in single precision. sigma = 0 (and a NaN sigma) give (0, 0, 255, 0, 0).
void gaussian_kernel_5(unsigned char kernel[5], float sigma);

}  // namespace vision

BOOST_CLASS_VERSION(vision::SIFTDescriptor, 1)

#endif  // ORBWEAVE_VISION_SIFT_DESCRIPTOR_H

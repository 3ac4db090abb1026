// The feature and size records of an image target: where each target feature
// lies, how it is oriented and at which pyramid level it was found
// (vision::SIFTFeature), and the target image's size with the scales of its
// pyramid levels (vision::SIFTData, vision::SIFTPyramidLevel).
//
// Plain values, filled once when a model file is read (see image_model.h) and
// never changed afterwards. Their archive forms are part of the model-file
// format; the layouts are given beside each load function.
#ifndef ORBWEAVE_TARGETS_SIFT_DATA_H
#define ORBWEAVE_TARGETS_SIFT_DATA_H

#include <cmath>
#include <cstdint>
#include <vector>

#include <boost/serialization/binary_object.hpp>
#include <boost/serialization/split_member.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>
#include <TooN/TooN.h>

#include "targets/model_format_error.h"
#include "targets/toon_serialization.h"

namespace vision {

// One target feature.
struct SIFTFeature {
  // Largest feature level a model may hold: a level is one byte in the current
  // record form, and the scan's vote grids are sized by the largest level.
  static constexpr int kMaxLevel = 255;
  // The current record stores 16 · x and 16 · y as signed 16-bit integers and
  // the angle as a 16-bit fraction of a turn.
  static constexpr double kPositionSteps = 16.0;
  static constexpr double kAngleSteps = 65536.0;

  SIFTFeature() : level(0), position(TooN::Zeros), direction(TooN::makeVector(1.0, 0.0)), extra(0) {}

  // Class version 0: int level, position and direction as 2-vector objects, one
  // raw double. Version 1 and later: 7 raw bytes: level (unsigned), x · 16 and
  // y · 16 as signed 16-bit integers and the angle a as an unsigned 16-bit
  // integer (most significant byte first each); position (x, y) / 16, angle
  // a / 65536 · 2π, direction (cos, sin) of the angle; `extra` is left alone.
  // A level outside 0..kMaxLevel throws ModelFormatError.
  template <class Archive>
  void load(Archive& ar, const unsigned int version);
  BOOST_SERIALIZATION_SPLIT_MEMBER()

  int level;                    // pyramid level of the target at which it was found
  TooN::Vector<2> position;     // target-image pixels
  TooN::Vector<2> direction;    // unit (cos, sin) of the orientation
  double extra;                 // read from version-0 records only; unused
};

// Scales of one pyramid level of the target.
struct SIFTPyramidLevel {
  SIFTPyramidLevel() : first(TooN::Zeros), second(TooN::Zeros), first_scale(0), second_scale(0) {}

  // The level's scale: the mean of its two scales.
  double scale() const { return (first_scale + second_scale) / 2; }

  // Class version 0: two 2-vector<double> objects and two raw doubles. Version
  // 1 and later: two 2-vector<float> objects and two raw floats, widened.
  template <class Archive>
  void save(Archive& ar, const unsigned int version) const;
  template <class Archive>
  void load(Archive& ar, const unsigned int version);
  BOOST_SERIALIZATION_SPLIT_MEMBER()

  TooN::Vector<2> first;   // kept, read by nothing
  TooN::Vector<2> second;  // kept, read by nothing
  double first_scale;
  double second_scale;
};

// The target image's size in pixels and its pyramid levels.
struct SIFTData {
  SIFTData() : size(TooN::Zeros) {}

  // Body: the size as a 2-vector<double> object; from class version 1 on, the
  // level list as a std::vector<SIFTPyramidLevel> object.
  template <class Archive>
  void load(Archive& ar, const unsigned int version) {
    ar >> size;
    levels.clear();
    if (version >= 1) ar >> levels;
  }
  BOOST_SERIALIZATION_SPLIT_MEMBER()

  TooN::Vector<2> size;  // width, height
  std::vector<SIFTPyramidLevel> levels;
};

}  // namespace vision

BOOST_CLASS_VERSION(vision::SIFTFeature, 1)
BOOST_CLASS_VERSION(vision::SIFTPyramidLevel, 1)
BOOST_CLASS_VERSION(vision::SIFTData, 1)

// ---------------------------------------------------------------------------
// Implementation of the templates.

namespace vision {

template <class Archive>
void SIFTFeature::load(Archive& ar, const unsigned int version) {
  if (version == 0) {
    ar >> level;
    if (level < 0 || level > kMaxLevel) throw ModelFormatError("feature level out of range");
    ar >> position >> direction >> extra;
    return;
  }
  unsigned char bytes[7];
  ar >> boost::serialization::make_binary_object(bytes, sizeof bytes);
  level = bytes[0];
  const std::int16_t x = static_cast<std::int16_t>((bytes[1] << 8) | bytes[2]);
  const std::int16_t y = static_cast<std::int16_t>((bytes[3] << 8) | bytes[4]);
  const unsigned a = (static_cast<unsigned>(bytes[5]) << 8) | bytes[6];
  position = TooN::makeVector(x / kPositionSteps, y / kPositionSteps);
  const double angle = a / kAngleSteps * 2 * M_PI;
  direction = TooN::makeVector(std::cos(angle), std::sin(angle));
}

template <class Archive>
void SIFTPyramidLevel::save(Archive& ar, const unsigned int /*version*/) const {
  TooN::Vector<2, float> first_f = first, second_f = second;
  const float first_scale_f = static_cast<float>(first_scale);
  const float second_scale_f = static_cast<float>(second_scale);
  ar << first_f << second_f << first_scale_f << second_scale_f;
}

template <class Archive>
void SIFTPyramidLevel::load(Archive& ar, const unsigned int version) {
  if (version == 0) {
    ar >> first >> second >> first_scale >> second_scale;
    return;
  }
  TooN::Vector<2, float> first_f, second_f;
  float first_scale_f, second_scale_f;
  ar >> first_f >> second_f >> first_scale_f >> second_scale_f;
  first = first_f;
  second = second_f;
  first_scale = first_scale_f;
  second_scale = second_scale_f;
}

}  // namespace vision

#endif  // ORBWEAVE_TARGETS_SIFT_DATA_H

// Archive form of the 2-vectors in image-target model files.
//
// A TooN::Vector<2, double> is stored as its two doubles and a
// TooN::Vector<2, float> as its two floats, raw, x first: the archive does not
// encode floating-point values. Both are objects of class version 0, so the
// archive frames them with a class preamble the first time it meets each type.
#ifndef ORBWEAVE_TARGETS_TOON_SERIALIZATION_H
#define ORBWEAVE_TARGETS_TOON_SERIALIZATION_H

#include <TooN/TooN.h>

namespace boost {
namespace serialization {

template <class Archive>
void serialize(Archive& ar, TooN::Vector<2, double>& v, const unsigned int /*version*/) {
  ar & v[0];
  ar & v[1];
}

template <class Archive>
void serialize(Archive& ar, TooN::Vector<2, float>& v, const unsigned int /*version*/) {
  ar & v[0];
  ar & v[1];
}

}  // namespace serialization
}  // namespace boost

#endif  // ORBWEAVE_TARGETS_TOON_SERIALIZATION_H

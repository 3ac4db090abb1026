// Writer of image-target model files, for tests, benchmarks and the sample
// application (the kit itself only reads them; see targets/image_model.h for
// the layout).
//
// ModelContents holds everything a file carries, record by record, and
// write_model writes it with the current record versions: features of class
// version 1 (7 bytes each), descriptors of version 1, pools of version 3 (root
// index and node list) and target data of version 1; every list carries the
// item version 0. The record types below
// also frame the older versions, so that tests can compose files of any form,
// including files that break the format's rules, with a portable_binary_oarchive.
#ifndef ORBWEAVE_TOOLS_TARGET_MODEL_WRITER_H
#define ORBWEAVE_TOOLS_TARGET_MODEL_WRITER_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include <TooN/TooN.h>
#include <boost/mpl/int.hpp>
#include <boost/serialization/binary_object.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/level.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>

#include "targets/sift_data.h"
#include "targets/sift_pool.h"
#include "targets/toon_serialization.h"
#include "vision/image.h"
#include "vision/sift_descriptor.h"

namespace tools {

// One pool in the list form: a root index (-1 unless the pool is the single
// leaf of that descriptor) and the inner nodes, the root last.
struct PoolContents {
  PoolContents() : root_index(-1) {}
  int root_index;
  std::vector<SerializedNode> nodes;
};

// How the target image is stored: the image kind byte of the file.
enum class ImageKind : unsigned char { kRaw = 0, kJpeg = 1, kNone = 2 };

struct ModelContents {
  ModelContents()
      : format_version(1), size(TooN::Zeros), image_kind(ImageKind::kNone), image_width(0), image_height(0) {}

  int format_version;
  std::vector<vision::SIFTFeature> features;
  // The shared descriptors (format version 1 and later): descriptor i for feature i.
  std::vector<vision::SIFTDescriptor> descriptors;
  std::vector<PoolContents> pools;
  TooN::Vector<2> size;  // target image width and height in pixels
  std::vector<vision::SIFTPyramidLevel> levels;
  ImageKind image_kind;
  // kRaw: the width · height pixels written as the image record; kJpeg: the
  // JPEG stream written after its length (the size comes from `size`).
  int image_width;
  int image_height;
  std::vector<unsigned char> image_bytes;
};

// Stores `image` in the contents as raw pixels or as a JPEG of the given quality
// (greyscale) and sets `size` to its size. Throws std::runtime_error when the
// JPEG cannot be made.
void set_image(ModelContents& contents, const vision::ImageSlice<unsigned char>& image, ImageKind kind,
               int jpeg_quality = 90);

// Writes a whole model file (flags byte 0). Format versions below 1 write the
// first pool (or an empty one) as the single pool.
void write_model(std::ostream& out, const ModelContents& contents);

// ---------------------------------------------------------------------------
// The records, framed like the kit's classes of the same class version (the
// file stores no class names). Each refers to the data it writes.

// A std::vector<T> of the records `items`: the element count, the item version
// 0 (which readers ignore), then the elements (the first with its class
// preamble). Class version 0, like a vector.
template <class T>
struct ListRecord {
  explicit ListRecord(const std::vector<T>& items_) : items(&items_) {}

  template <class Archive>
  void serialize(Archive& ar, const unsigned int /*version*/) {
    const boost::serialization::collection_size_type count(items->size());
    const boost::serialization::item_version_type item_version(0);
    ar << count << item_version;
    for (const T& item : *items) ar << item;
  }

  const std::vector<T>* items;
};

template <class T>
ListRecord<T> list(const std::vector<T>& items) {
  return ListRecord<T>(items);
}

// vision::SIFTFeature. Version 1: 7 raw bytes, the position rounded to 1/16
// pixel and clamped to the 16-bit range, the angle (from the direction) rounded
// to 1/65536 of a turn, the level clamped to 0..255. Version 0: int level, the
// position and direction as 2-vector objects, one raw double (0).
template <int Version>
struct FeatureRecord {
  explicit FeatureRecord(const vision::SIFTFeature& feature_) : feature(&feature_) {}

  template <class Archive>
  void serialize(Archive& ar, const unsigned int /*version*/) {
    if (Version == 0) {
      const double extra = 0;
      ar << feature->level << feature->position << feature->direction << extra;
      return;
    }
    unsigned char bytes[7];
    encode(*feature, bytes);
    ar << boost::serialization::make_binary_object(bytes, sizeof bytes);
  }

  static void encode(const vision::SIFTFeature& feature, unsigned char bytes[7]);

  const vision::SIFTFeature* feature;
};

// vision::SIFTPool. Version 0: the root as a pointer to a node; 1: the pool's
// own descriptors, then the node list; 2: the node list; 3: the int16 root
// index, then the node list.
template <int Version>
struct PoolRecord {
  PoolRecord(const PoolContents* pool_, const std::vector<vision::SIFTDescriptor>* own_descriptors_ = nullptr,
             const vision::SIFTPool::Node* root_ = nullptr)
      : pool(pool_), own_descriptors(own_descriptors_), root(root_) {}

  template <class Archive>
  void serialize(Archive& ar, const unsigned int /*version*/) {
    if (Version == 0) {
      ar << root;
      return;
    }
    if (Version == 1) ar << list(*own_descriptors);
    if (Version >= 3) {
      const std::int16_t root_index = static_cast<std::int16_t>(pool->root_index);
      ar << root_index;
    }
    ar << list(pool->nodes);
  }

  const PoolContents* pool;
  const std::vector<vision::SIFTDescriptor>* own_descriptors;
  const vision::SIFTPool::Node* root;
};

// vision::SIFTData. Version 0: the size; 1: the size, then the level list.
template <int Version>
struct DataRecord {
  DataRecord(const TooN::Vector<2>& size_, const std::vector<vision::SIFTPyramidLevel>& levels_)
      : size(&size_), levels(&levels_) {}

  template <class Archive>
  void serialize(Archive& ar, const unsigned int /*version*/) {
    ar << *size;
    if (Version >= 1) ar << list(*levels);
  }

  const TooN::Vector<2>* size;
  const std::vector<vision::SIFTPyramidLevel>* levels;
};

// vision::Image<unsigned char>, version 0: int width, int height, the pixels.
struct ImageRecord {
  ImageRecord(int width_, int height_, const std::vector<unsigned char>& pixels_)
      : width(width_), height(height_), pixels(&pixels_) {}

  template <class Archive>
  void serialize(Archive& ar, const unsigned int /*version*/) {
    ar << width << height;
    if (!pixels->empty()) ar.save_binary(pixels->data(), pixels->size());
  }

  int width;
  int height;
  const std::vector<unsigned char>* pixels;
};

template <int Version>
void FeatureRecord<Version>::encode(const vision::SIFTFeature& feature, unsigned char bytes[7]) {
  const auto quantise = [](double v) {
    const double rounded = std::round(v * vision::SIFTFeature::kPositionSteps);
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(std::max(-32768.0, std::min(32767.0, rounded))));
  };
  const std::uint16_t x = quantise(feature.position[0]);
  const std::uint16_t y = quantise(feature.position[1]);
  double turns = std::atan2(feature.direction[1], feature.direction[0]) / (2 * M_PI);
  if (turns < 0) turns += 1;
  const unsigned angle = static_cast<unsigned>(std::lround(turns * vision::SIFTFeature::kAngleSteps)) & 0xffff;
  bytes[0] = static_cast<unsigned char>(std::max(0, std::min(255, feature.level)));
  bytes[1] = static_cast<unsigned char>(x >> 8);
  bytes[2] = static_cast<unsigned char>(x & 0xff);
  bytes[3] = static_cast<unsigned char>(y >> 8);
  bytes[4] = static_cast<unsigned char>(y & 0xff);
  bytes[5] = static_cast<unsigned char>(angle >> 8);
  bytes[6] = static_cast<unsigned char>(angle & 0xff);
}

}  // namespace tools

namespace boost {
namespace serialization {

// The class versions of the record templates.
template <int Version>
struct version<tools::FeatureRecord<Version> > : boost::mpl::int_<Version> {};
template <int Version>
struct version<tools::PoolRecord<Version> > : boost::mpl::int_<Version> {};
template <int Version>
struct version<tools::DataRecord<Version> > : boost::mpl::int_<Version> {};

}  // namespace serialization
}  // namespace boost

#endif  // ORBWEAVE_TOOLS_TARGET_MODEL_WRITER_H

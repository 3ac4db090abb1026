#include "tools/target_model_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>

#include "targets/portable_binary_archive.h"
#include "targets/toon_serialization.h"
#include "vision/jpeg.h"

namespace tools {

namespace {

// The records the kit reads, in the form this writer produces. The file stores
// no class names, so these records frame exactly like the kit's own classes of
// the same class versions.

// vision::SIFTFeature, class version 1: 7 raw bytes.
struct FeatureRecord {
  unsigned char bytes[7];

  explicit FeatureRecord(const vision::SIFTFeature& feature) {
    const auto clamp16 = [](double v) {
      const double rounded = std::round(v * vision::SIFTFeature::kPositionSteps);
      return static_cast<std::int16_t>(std::max(-32768.0, std::min(32767.0, rounded)));
    };
    const std::int16_t x = clamp16(feature.position[0]);
    const std::int16_t y = clamp16(feature.position[1]);
    double turns = std::atan2(feature.direction[1], feature.direction[0]) / (2 * M_PI);
    if (turns < 0) turns += 1;
    const unsigned angle = static_cast<unsigned>(std::lround(turns * vision::SIFTFeature::kAngleSteps)) & 0xffff;
    bytes[0] = static_cast<unsigned char>(std::max(0, std::min(255, feature.level)));
    bytes[1] = static_cast<unsigned char>((static_cast<std::uint16_t>(x) >> 8) & 0xff);
    bytes[2] = static_cast<unsigned char>(static_cast<std::uint16_t>(x) & 0xff);
    bytes[3] = static_cast<unsigned char>((static_cast<std::uint16_t>(y) >> 8) & 0xff);
    bytes[4] = static_cast<unsigned char>(static_cast<std::uint16_t>(y) & 0xff);
    bytes[5] = static_cast<unsigned char>(angle >> 8);
    bytes[6] = static_cast<unsigned char>(angle & 0xff);
  }

  template <class Archive>
  void serialize(Archive& ar, const unsigned int /*version*/) {
    ar << boost::serialization::make_binary_object(bytes, sizeof bytes);
  }
};

// vision::SIFTPool, class version 3: int16 root index, then the node list.
struct PoolRecord {
  const PoolContents* pool;

  template <class Archive>
  void serialize(Archive& ar, const unsigned int /*version*/) {
    const std::int16_t root = static_cast<std::int16_t>(pool->root_index);
    ar << root << pool->nodes;
  }
};

// vision::SIFTData, class version 1: the size, then the level list.
struct DataRecord {
  const ModelContents* contents;

  template <class Archive>
  void serialize(Archive& ar, const unsigned int /*version*/) {
    ar << contents->size << contents->levels;
  }
};

// vision::Image<unsigned char>, class version 0: int width, int height, the pixels.
struct ImageRecord {
  const ModelContents* contents;

  template <class Archive>
  void serialize(Archive& ar, const unsigned int /*version*/) {
    ar << contents->image_width << contents->image_height;
    if (!contents->image_bytes.empty()) ar.save_binary(contents->image_bytes.data(), contents->image_bytes.size());
  }
};

struct FreeDeleter {
  void operator()(unsigned char* p) const { std::free(p); }
};

}  // namespace

}  // namespace tools

BOOST_CLASS_VERSION(tools::FeatureRecord, 1)
BOOST_CLASS_VERSION(tools::PoolRecord, 3)
BOOST_CLASS_VERSION(tools::DataRecord, 1)

namespace tools {

void set_image(ModelContents& contents, const vision::ImageSlice<unsigned char>& image, ImageKind kind,
               int jpeg_quality) {
  contents.image_kind = kind;
  contents.image_width = image.width;
  contents.image_height = image.height;
  contents.size = TooN::makeVector(image.width, image.height);
  std::vector<unsigned char> pixels(static_cast<std::size_t>(image.width) * image.height);
  for (int y = 0; y < image.height; ++y) std::copy(image.row(y), image.row(y) + image.width, &pixels[y * image.width]);
  if (kind == ImageKind::kJpeg) {
    int length = 0;
    std::unique_ptr<unsigned char, FreeDeleter> jpeg(vision::encode_jpeg_to_memory(
        image.width, static_cast<unsigned>(image.height), pixels.data(), &length, jpeg_quality, 1, 0));
    if (!jpeg) throw std::runtime_error("cannot encode the target image as JPEG");
    contents.image_bytes.assign(jpeg.get(), jpeg.get() + length);
  } else if (kind == ImageKind::kRaw) {
    contents.image_bytes.swap(pixels);
  } else {
    contents.image_bytes.clear();
  }
}

void write_model(std::ostream& out, const ModelContents& contents) {
  portable_binary_oarchive ar(out);
  ar << contents.format_version;

  std::vector<FeatureRecord> features;
  features.reserve(contents.features.size());
  for (const vision::SIFTFeature& feature : contents.features) features.emplace_back(feature);
  ar << const_cast<const std::vector<FeatureRecord>&>(features);

  static const PoolContents empty_pool;
  if (contents.format_version >= 1) {
    ar << contents.descriptors;
    const int count = static_cast<int>(contents.pools.size());
    ar << count;
    for (const PoolContents& pool : contents.pools) {
      const PoolRecord record{&pool};
      ar << record;
    }
  } else {
    const PoolRecord record{contents.pools.empty() ? &empty_pool : &contents.pools.front()};
    ar << record;
  }

  const DataRecord data{&contents};
  ar << data;

  const unsigned char kind = static_cast<unsigned char>(contents.image_kind);
  ar << kind;
  if (contents.image_kind == ImageKind::kRaw) {
    const ImageRecord image{&contents};
    ar << image;
  } else if (contents.image_kind == ImageKind::kJpeg) {
    const int length = static_cast<int>(contents.image_bytes.size());
    ar << length;
    if (length > 0) ar.save_binary(contents.image_bytes.data(), contents.image_bytes.size());
  }
}

}  // namespace tools

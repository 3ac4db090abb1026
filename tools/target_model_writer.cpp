/*
 * Turns a target image and trained model data into a byte stream. set_image packs the pixels, raw
 * or JPEG, into a ModelContents, and write_model then streams that struct through one archive. The
 * write order is the file layout: format version, features, descriptors and pools, target data,
 * image. The records only point into the contents, which must stay unchanged while writing.
 */
#include "tools/target_model_writer.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "targets/portable_binary_archive.h"
#include "vision/jpeg.h"

namespace tools {

namespace {

// Pairs the encoder's buffer with std::free, on the throwing path too; the default deleter would
// use delete.
struct FreeDeleter {
  void operator()(unsigned char* p) const { std::free(p); }
};

}  // namespace

void set_image(ModelContents& contents, const vision::ImageSlice<unsigned char>& image, ImageKind kind,
               int jpeg_quality) {
  contents.image_kind = kind;
  contents.image_width = image.width;
  contents.image_height = image.height;
  contents.size = TooN::makeVector(image.width, image.height);
  std::vector<unsigned char> pixels(static_cast<std::size_t>(image.width) * image.height);
  for (int y = 0; y < image.height; ++y) {
    // Copying by row packs the pixels without gaps: at width 4, row 2 starts at offset 8.
    std::copy(image.row(y), image.row(y) + image.width, pixels.begin() + static_cast<std::ptrdiff_t>(y) * image.width);
  }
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

  std::vector<FeatureRecord<1> > features;
  features.reserve(contents.features.size());
  for (const vision::SIFTFeature& feature : contents.features) features.emplace_back(feature);
  ar << list(features);

  // Declared out here because PoolRecord keeps a pointer to it until the record is written.
  const PoolContents empty_pool;
  if (contents.format_version >= 1) {
    ar << list(contents.descriptors);
    const int count = static_cast<int>(contents.pools.size());
    // The pools go out as a plain int count and bare records, without the item version that list()
    // adds.
    ar << count;
    for (const PoolContents& pool : contents.pools) {
      const PoolRecord<3> record(&pool);
      ar << record;
    }
  } else {
    // This form holds one pool and no shared descriptors, so contents.descriptors is not written.
    const PoolRecord<3> record(contents.pools.empty() ? &empty_pool : &contents.pools.front());
    ar << record;
  }

  const DataRecord<1> data(contents.size, contents.levels);
  ar << data;

  const unsigned char kind = static_cast<unsigned char>(contents.image_kind);
  ar << kind;
  if (contents.image_kind == ImageKind::kRaw) {
    // The record writes image_bytes whole, so its size must equal width times height.
    const ImageRecord image(contents.image_width, contents.image_height, contents.image_bytes);
    ar << image;
  } else if (contents.image_kind == ImageKind::kJpeg) {
    const int length = static_cast<int>(contents.image_bytes.size());
    ar << length;
    if (length > 0) ar.save_binary(contents.image_bytes.data(), contents.image_bytes.size());
  }
}

}  // namespace tools

// Writer of image-target model files, for tests, benchmarks and the sample
// application (the kit itself only reads them; see targets/image_model.h for
// the layout).
//
// ModelContents holds everything a file carries, record by record, so that
// tests can also write files that break the format's rules. write_model writes
// the current record versions: features of class version 1 (7 bytes each),
// descriptors of version 1, pools of version 3 (root index and node list) and
// target data of version 1.
#ifndef ORBWEAVE_TOOLS_TARGET_MODEL_WRITER_H
#define ORBWEAVE_TOOLS_TARGET_MODEL_WRITER_H

#include <ostream>
#include <vector>

#include <TooN/TooN.h>

#include "targets/sift_data.h"
#include "targets/sift_pool.h"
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
  ModelContents() : format_version(1), size(TooN::Zeros), image_kind(ImageKind::kNone), image_width(0), image_height(0) {}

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

// Writes a whole model file (flags byte 0). A feature's position is rounded to
// 1/16 pixel and clamped to the 16-bit range, its angle (from its direction)
// rounded to 1/65536 of a turn, its level clamped to 0..255. Format versions
// below 1 write the first pool as the single pool of version 3 (not a format
// the reader accepts from a real writer; for tests).
void write_model(std::ostream& out, const ModelContents& contents);

}  // namespace tools

#endif  // ORBWEAVE_TOOLS_TARGET_MODEL_WRITER_H

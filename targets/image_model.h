// One image target as loaded from its model file: the target's features
// (position, orientation and pyramid level of each), their binary descriptors
// in descriptor pools for fast search, the target's size and level scales, and
// the target image itself as a corner pyramid.
//
// Model file, in reading order (portable binary archive, see
// portable_binary_archive.h; "int" an integer field of 4 bytes, "int16" of 2):
//   1. archive header and flags byte;
//   2. int model format version V;
//   3. the features: std::vector<vision::SIFTFeature> (sift_data.h);
//   4. V >= 1: the shared descriptors (std::vector<vision::SIFTDescriptor>),
//      int pool count N (0..kMaxPools), then N vision::SIFTPool objects whose
//      leaves name shared descriptors (sift_pool.h); V < 1: one vision::SIFTPool;
//   5. the target data: vision::SIFTData (size in pixels, level scales);
//   6. one raw byte, the image kind: 0 = a vision::Image<unsigned char> object
//      (int width, int height, then the rows of raw bytes), 1 = int length L and
//      L bytes of a JPEG of the size in the target data, anything else = no
//      image;
// then the scale table is built. Trailing bytes are ignored.
//
// A model file is at most kMaxFileBytes long: the most that records within the
// format's limits take (see there). A larger file, and one that does not begin
// with a model file's header, is refused before the rest of it is read
// (file_format).
//
// Descriptor number i of any pool describes feature i. Models of format version
// 1 or more keep one pool per 6-bit descriptor index; a frame corner is looked up
// in the pool of its own index only.
//
// Ownership and threads: built and loaded on the thread that adds the target,
// then shared through boost::shared_ptr<ImageModel> and never changed again,
// except `active` (changed by the finder under its target mutex) and the search
// scratch and `num_levels`, which only the scanner thread touches: a model is
// searched by one thread at a time. The image pyramid is shared with detections
// and the planar map handler and may outlive the model.
#ifndef ORBWEAVE_TARGETS_IMAGE_MODEL_H
#define ORBWEAVE_TARGETS_IMAGE_MODEL_H

#include <cstddef>
#include <istream>
#include <string>
#include <utility>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "targets/model_format_error.h"
#include "targets/sift_data.h"
#include "targets/sift_pool.h"
#include "vision/file_io.h"
#include "vision/pyramid.h"
#include "vision/sift_descriptor.h"

class ImageModel : public boost::noncopyable {
 public:
  // Most pools a model may hold: one per 6-bit descriptor index.
  static constexpr int kMaxPools = 64;
  // Largest side of a target image, in pixels.
  static constexpr int kMaxImageSide = 4096;
  // Largest levels-per-octave a scale table may have; a table holds 5 octaves
  // of scale bins below the model's own levels.
  static constexpr int kMaxLevelsPerOctave = 64;
  // A frame descriptor matches a feature when at most this many of its bits are
  // set in the feature's mask.
  static constexpr int kMatchLimit = 3;

  // The largest model file. Pool trees name descriptors and nodes by 16-bit
  // numbers, so the shared descriptors and each pool's nodes are at most
  // kMaxNamedRecords, and so are the features, feature i being found only
  // through descriptor i; a feature level is one byte, so the target data need
  // at most 256 levels. With the archive's widest framing of
  // each record (integers of one size byte and up to four bytes, class
  // preambles, object ids), a feature takes at most 64 bytes, a descriptor 64,
  // a node of a pool's list 16 and a level 64; the header, the format version,
  // the counts and the preambles of the lists together stay under 4 KiB. The
  // image is a 4096 x 4096 raw image, or a baseline JPEG of it, whose
  // entropy-coded data take at most 512 bytes per 8x8 block (8 bytes a pixel,
  // byte stuffing included) and whose tables and markers stay under 64 KiB.
  static constexpr std::size_t kMaxNamedRecords = 32768;
  static constexpr std::size_t kMaxLevels = 256;
  static constexpr std::size_t kMaxImageBytes =
      std::size_t(8) * kMaxImageSide * kMaxImageSide + (std::size_t(64) << 10);
  static constexpr std::size_t kMaxFileBytes = (std::size_t(4) << 10) + kMaxNamedRecords * 64 +
                                               kMaxNamedRecords * 64 + kMaxPools * kMaxNamedRecords * 16 +
                                               kMaxLevels * 64 + kMaxImageBytes;
  // The header's length at most: its signature string (a length of up to five
  // bytes and 22 characters), the archive library version (up to three bytes)
  // and the flags byte.
  static constexpr std::size_t kMaxHeaderBytes = 31;

  // One candidate correspondence between a frame corner and a target feature.
  struct Match {
    int target;           // the caller's number for the target
    int distance;         // common-bit count of the two descriptors, 0..kMatchLimit
    int scale;            // feature level - levels_per_octave * frame level
    int feature;          // the feature's number
    double target_x, target_y;  // the feature's position
    double rotation_cos, rotation_sin;  // signed angle from the feature's to the corner's direction
    double frame_x, frame_y;    // level-0 pixels of the frame
    double level_factor;        // 2^frame level
    int frame_level;
  };

  // Empty lists and pools, zero data, a new empty pyramid, inactive, num_levels -1.
  explicit ImageModel(const std::string& target_id);

  // Reads a model file (see above) and builds the scale table. Throws
  // ModelHeaderError when the header is not one this kit reads, naming why:
  // NotAModelFileError when the stream does not begin with a model file's
  // header, and its base for a stream that is empty, that ends inside the
  // header, or whose archive version is newer than the reader's; the archive's
  // exceptions after the header (truncation, integers wider than
  // their field, a version-0 descriptor longer than 40 bytes) and ModelFormatError for
  // records the model cannot hold: a pool tree that is not a tree or is deeper
  // than vision::SIFTPool::kMaxDepth, an inner node without two children, a leaf
  // or root naming no descriptor or no feature, more than kMaxPools pools, a
  // feature level outside 0..255, an image side outside 1..kMaxImageSide or
  // pixels the file does not hold, a JPEG that is not a complete one-component
  // image of the recorded size, or a scale table whose levels per octave come out
  // outside 1..kMaxLevelsPerOctave or above the number of levels. Counts are never trusted beyond the bytes
  // left in the stream. After a throw the model is incomplete: discard it.
  void load(std::istream& in);

  // Reads the header at the start of `length` bytes at `data` (the first
  // kMaxHeaderBytes of a file are enough) and throws as load does for a header
  // this kit does not read: NotAModelFileError, or ModelHeaderError for bytes
  // that end inside the header or come from a newer archive library.
  static void check_header(const unsigned char* data, std::size_t length);

  // Model files for load_file_to_buffer (vision/file_io.h): at most
  // kMaxFileBytes, refused unread beyond; the first kMaxHeaderBytes checked
  // (check_header) before the rest is read.
  static FileFormat file_format();

  // The scale of every scale bin: entry 5 · levels_per_octave + j is the mean
  // scale of level j of the data, each entry below is half the one an octave
  // above. With n levels, levels_per_octave = lround(-1 / log2((last / first) /
  // (n - 1))); without levels, 3 and the scales (b^j + b^(j+1)) / 2, b = 2^(1/3),
  // for j = 0..8. A levels-per-octave of 0 keeps just the n level scales; one
  // below 0, above kMaxLevelsPerOctave or above n (the levels do not span the
  // octave that the entries below them are halved from) leaves the table empty.
  void build_scale_table();

  // Looks a frame corner up: its position (level-0 pixels), pyramid level,
  // direction (cos, sin), descriptor and descriptor index select the pool (the
  // single pool of a version-0 model, else the pool of that index; an index with
  // no pool finds nothing), and every feature within kMatchLimit bits is
  // appended to `out` as a Match numbered `target`. Scanner thread only.
  void find_matches(double x, double y, int level, double direction_cos, double direction_sin,
                    const vision::SIFTDescriptor& descriptor, int descriptor_index, int target,
                    std::vector<Match>& out);

  // One more than the largest feature level, computed on first use and cached in
  // num_levels (0 for a model without features). Scanner thread only.
  int level_count();

  int num_levels;
  std::vector<vision::SIFTFeature> features;
  std::vector<vision::SIFTPool> pools;
  vision::SIFTPool pool;
  vision::SIFTData data;
  int index;  // position in the finder's target list
  std::string target_id;
  bool active;
  std::vector<std::pair<int, int> > match_scratch;
  boost::shared_ptr<SIFT::Pyramid> image;
  std::vector<double> scale_table;
  int levels_per_octave;
};

#endif  // ORBWEAVE_TARGETS_IMAGE_MODEL_H

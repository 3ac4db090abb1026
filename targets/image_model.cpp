/*
 * Reads one image target from a model stream and looks frame descriptors up in it. Reading is
 * strictly sequential, and later steps lean on earlier ones: leaf numbers are checked against the
 * features, a JPEG is decoded at the size held in the target data, and the scale table is built
 * from that data's levels. The header check that load_file_to_buffer can apply early and the full
 * load share one routine, so both refuse the same headers. Lookups use the pools, the features and
 * the levels per octave together, so they need a load that has finished without throwing.
 */
#include "targets/image_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include <boost/make_shared.hpp>
#include <boost/serialization/string.hpp>

#include "targets/portable_binary_archive.h"
#include "vision/image.h"
#include "vision/jpeg.h"
#include "vision/malloc_buffer.h"
#include "vision/memory_stream.h"

namespace vision {

// The raw target image of image kind 0 (class version 0): int width, int height,
// then width · height bytes, row after row. Found by argument-dependent lookup
// from the archive's engine.
static void serialize(portable_binary_iarchive& ar, Image<unsigned char>& image, const unsigned int /*version*/) {
  int width = 0, height = 0;
  ar >> width >> height;
  if (width < 1 || width > ImageModel::kMaxImageSide || height < 1 || height > ImageModel::kMaxImageSide) {
    throw ModelFormatError("target image size out of range");
  }
  const std::uint64_t bytes = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  // Must come before the resize: a short file that claims 4096 x 4096 pixels then fails here
  // instead of first causing a 16 MiB allocation.
  ar.require_available(bytes);
  image.resize(width, height);
  ar.load_binary(image.data, static_cast<std::size_t>(bytes));
}

}  // namespace vision

namespace {

// A side of the JPEG image from the target data: truncated, 1..kMaxImageSide.
int jpeg_side(double side) {
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too. 0.5
  // is refused, while 4096.9 passes and truncates to 4096.
  if (!(side >= 1 && side < ImageModel::kMaxImageSide + 1)) {
    throw ModelFormatError("target image size out of range");
  }
  return static_cast<int>(side);
}

// The archive over `in`, its header read; throws ModelHeaderError (see load)
// for a header this kit does not read.
std::unique_ptr<portable_binary_iarchive> open_archive(std::istream& in) {
  // sgetc peeks without consuming, so the archive still sees the first byte. This has to be found
  // out before the archive reads, because afterwards an empty stream and a cut header raise the
  // same exception code.
  const bool empty = in.rdbuf() == nullptr || in.rdbuf()->sgetc() == std::istream::traits_type::eof();
  try {
    return std::unique_ptr<portable_binary_iarchive>(new portable_binary_iarchive(in, 0));
  } catch (const boost::archive::archive_exception& e) {
    switch (e.code) {
      case boost::archive::archive_exception::unsupported_version:
        throw ModelHeaderError(
            "the model file was written in a newer version of the model file format than this kit reads (make the "
            "model again with this kit's make_target_model)");
      case boost::archive::archive_exception::input_stream_error:
        throw ModelHeaderError(empty ? "the file is empty"
                                     : "the file ends inside the model file's header: it was cut short");
      default:
        // A different signature, or a first integer too wide to be one.
        throw NotAModelFileError();
    }
  }
}

}  // namespace

void ImageModel::check_header(const unsigned char* data, std::size_t length) {
  vision::MemoryStreamBuffer buffer(data, length);
  std::istream in(&buffer);
  // The archive is dropped at once; only whether opening it throws matters here.
  open_archive(in);
}

FileFormat ImageModel::file_format() {
  FileFormat format;
  format.name = "model file";
  format.max_size = kMaxFileBytes;
  format.start_length = kMaxHeaderBytes;
  format.start_is_sound = [](const unsigned char* start, std::size_t length, std::string* problem) {
    // Only header errors become a false result with a message; any other exception passes through
    // to the caller.
    try {
      check_header(start, length);
      return true;
    } catch (const ModelHeaderError& e) {
      *problem = e.what();
      return false;
    }
  };
  return format;
}

ImageModel::ImageModel(const std::string& target_id_)
    : num_levels(-1),
      index(0),
      target_id(target_id_),
      active(false),
      image(boost::make_shared<SIFT::Pyramid>()),
      levels_per_octave(0) {}

void ImageModel::load(std::istream& in) {
  // Makes level_count compute again from the new features instead of returning the count of an
  // earlier load.
  num_levels = -1;
  features.clear();
  pools.clear();
  pool.clear();
  data = vision::SIFTData();
  scale_table.clear();

  const std::unique_ptr<portable_binary_iarchive> archive = open_archive(in);
  portable_binary_iarchive& ar = *archive;
  int version = 0;
  ar >> version;
  ar >> features;

  if (version >= 1) {
    std::vector<vision::SIFTDescriptor> shared;
    ar >> shared;
    int count = 0;
    ar >> count;
    // Tested before the cast to size_t, where a negative count would turn into a huge one.
    if (count < 0 || count > kMaxPools) throw ModelFormatError("pool count out of range");
    pools.resize(static_cast<std::size_t>(count));
    for (vision::SIFTPool& p : pools) {
      // The pool borrows the list only while it is being read. The list is local to this block, so
      // the pointer is cleared on both the normal and the throwing path; otherwise it would
      // dangle.
      p.shared_descriptors = &shared;
      try {
        ar >> p;
      } catch (...) {
        p.shared_descriptors = nullptr;
        throw;
      }
      p.shared_descriptors = nullptr;
    }
  } else {
    ar >> pool;
  }
  // Descriptor number i describes feature i.
  const int feature_count = static_cast<int>(features.size());
  // With 100 features, a largest index of 99 passes and 100 is refused.
  if (pool.largest_index() >= feature_count) throw ModelFormatError("a leaf names a feature that does not exist");
  for (const vision::SIFTPool& p : pools) {
    if (p.largest_index() >= feature_count) throw ModelFormatError("a leaf names a feature that does not exist");
  }

  ar >> data;

  unsigned char kind = 0;
  ar >> kind;
  if (kind == 0) {
    vision::Image<unsigned char> pixels;
    ar >> pixels;
    image->set_image(pixels);
  } else if (kind == 1) {
    const int width = jpeg_side(data.size[0]);
    const int height = jpeg_side(data.size[1]);
    // The JPEG's int length and bytes have the wire form of a string, whose
    // reader never allocates much beyond the bytes the stream holds.
    std::string jpeg;
    ar >> jpeg;
    const vision::MallocBuffer pixels(vision::decode_jpeg_from_memory(
        width, height, reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<int>(jpeg.size()),
        vision::JpegDamage::kFail));
    if (!pixels) throw ModelFormatError("the target image is not a whole one-component JPEG of the recorded size");
    image->set_image(vision::ImageSlice<unsigned char>(width, height, width, pixels.get()));
  }

  build_scale_table();
  // Both tests are needed: 0 levels per octave still leaves a filled table, and a positive number
  // above the level count leaves an empty one.
  if (levels_per_octave < 1 || scale_table.empty()) {
    throw ModelFormatError("the scale table's levels per octave are out of range");
  }
}

void ImageModel::build_scale_table() {
  scale_table.clear();
  const std::size_t n = data.levels.size();
  if (n == 0) {
    levels_per_octave = 3;
    scale_table.resize(24);
    const double b = std::pow(2.0, 1.0 / 3.0);
    // Fills entries 15 to 23; entry 15 is (1 + 1.26) / 2, about 1.13. The next loop runs downwards
    // because each entry needs the one three above it: entry 14 is half of entry 17, about 0.90.
    for (int j = 0; j <= 8; ++j) scale_table[15 + j] = (std::pow(b, j) + std::pow(b, j + 1)) / 2;
    for (int i = 14; i >= 0; --i) scale_table[i] = scale_table[i + 3] * 0.5;
    return;
  }
  const double first = data.levels[0].scale();
  const double last = data.levels[n - 1].scale();
  // Exactly this form: the quotient by n - 1 inside the logarithm (a single
  // level divides by zero, and -1 over an infinite logarithm rounds to 0).
  const double per_octave = -1.0 / std::log2((last / first) / static_cast<double>(n - 1));
  if (!std::isfinite(per_octave)) {
    // A quotient of exactly 1 has logarithm 0 and ends up here, as does a negative one, whose
    // logarithm is NaN.
    levels_per_octave = 0;
  } else if (std::fabs(per_octave) > kMaxLevelsPerOctave + 1) {
    // Far outside what a table may hold, and possibly beyond a long.
    levels_per_octave = per_octave > 0 ? kMaxLevelsPerOctave + 1 : -1;
  } else {
    levels_per_octave = static_cast<int>(std::lround(per_octave));
  }
  // Each entry below the levels is half the entry an octave above, which must
  // exist: the levels must span an octave.
  if (levels_per_octave < 0 || levels_per_octave > kMaxLevelsPerOctave ||
      static_cast<std::size_t>(levels_per_octave) > n) {
    return;
  }

  // Nine levels at 3 per octave give 15 + 9 = 24 entries, with level 0 at entry 15. At 0 per
  // octave nothing is added below and the halving loop does not run.
  const int octaves_below = 5 * levels_per_octave;
  scale_table.resize(n + static_cast<std::size_t>(octaves_below));
  for (std::size_t j = 0; j < n; ++j) scale_table[octaves_below + j] = data.levels[j].scale();
  for (int i = octaves_below - 1; i >= 0; --i) scale_table[i] = scale_table[i + levels_per_octave] * 0.5;
}

void ImageModel::find_matches(double x, double y, int level, double direction_cos, double direction_sin,
                              const vision::SIFTDescriptor& descriptor, int descriptor_index, int target,
                              std::vector<Match>& out) {
  match_scratch.clear();
  vision::SIFTPool* chosen = &pool;
  // Without a pool list the single pool serves every corner and descriptor_index is ignored.
  if (!pools.empty()) {
    if (descriptor_index < 0 || static_cast<std::size_t>(descriptor_index) >= pools.size()) return;
    chosen = &pools[descriptor_index];
  }
  chosen->find_within(descriptor, kMatchLimit, match_scratch);

  const double level_factor = std::ldexp(1.0, level);
  for (const std::pair<int, int>& found : match_scratch) {
    if (found.first < 0 || static_cast<std::size_t>(found.first) >= features.size()) continue;
    const vision::SIFTFeature& feature = features[found.first];
    // For unit directions these are the cosine and sine of the corner's angle minus the feature's.
    // Feature (1, 0) and corner (0, 1) give dot 0 and cross 1, hence +90 degrees; swapped, cross
    // is -1 and the angle -90.
    const double dot = feature.direction[0] * direction_cos + feature.direction[1] * direction_sin;
    const double cross = feature.direction[0] * direction_sin - feature.direction[1] * direction_cos;
    // Rounding can push the dot product of two unit vectors slightly past 1, where acos returns
    // NaN; the clamp prevents that.
    double angle = std::acos(std::max(-1.0, std::min(1.0, dot)));
    if (cross < 0) angle = -angle;
    Match match;
    match.target = target;
    match.distance = found.second;
    // Can be negative: at 3 levels per octave, feature level 7 seen at frame level 2 gives 1, and
    // feature level 2 at frame level 3 gives -7.
    match.scale = feature.level - levels_per_octave * level;
    match.feature = found.first;
    match.target_x = feature.position[0];
    match.target_y = feature.position[1];
    match.rotation_cos = std::cos(angle);
    match.rotation_sin = std::sin(angle);
    match.frame_x = x;
    match.frame_y = y;
    match.level_factor = level_factor;
    match.frame_level = level;
    out.push_back(match);
  }
}

int ImageModel::level_count() {
  // A negative value means not yet computed. A model without features caches 0, so it is not
  // scanned again; features changed after the first call go unnoticed until the next load.
  if (num_levels < 0) {
    int largest = -1;
    for (const vision::SIFTFeature& feature : features) largest = std::max(largest, feature.level);
    num_levels = largest + 1;
  }
  return num_levels;
}

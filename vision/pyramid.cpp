/*
 * Fills the base level of an image pyramid, halves it down through the other levels and detects
 * corners on them on request. The corners of all levels share two vectors in the pyramid, one for
 * raw candidates and one for final corners, and a level holds only index ranges into them, so
 * levels must append in order and the ranges must be reset whenever the vectors are cleared.
 * Detection first collects candidates, then scores, suppresses, optionally filters and ranks them;
 * non-empty results are reused until a new image arrives. Setters taking a bare pointer rely on an
 * earlier resize(), because level 0 supplies the dimensions.
 */
#include "vision/pyramid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "vision/corner_measures.h"
#include "vision/fast.h"
#include "vision/image_ops.h"

namespace SIFT {

// Deliberately never deleted (see pyramid.h).
const std::vector<int>& default_fast_thresholds = *new const std::vector<int>();

namespace {

// Runs before its callers change anything, so a rejected size leaves the pyramid as it was. Zero
// is allowed.
void check_frame_size(int width, int height) {
  if (width < 0 || height < 0 || width > vision::kMaxFrameSide || height > vision::kMaxFrameSide)
    throw std::invalid_argument("SIFT::Pyramid: frame size out of range");
}

// The corner filter's settings, read from the configuration on every use (the
// number getters allocate nothing).
vision::CornerFilter corner_filter_settings() {
  slam::Config& config = slam::global_config;
  vision::CornerFilter filter;
  filter.radius = config.get_int("vision.fast.st_radius", 3);
  // The division by 65025 (255²) turns the default of 100 into about 0.00154.
  filter.min_measure = static_cast<float>(config.get_double("vision.fast.threshold_value", 100.0) / 65025.0);
  // Any string other than "shi-tomasi" clears the flag, here and on the next line, so a misspelt
  // setting raises no error.
  filter.threshold_shi_tomasi = config.get_string("vision.fast.threshold_measure", "shi-tomasi") == "shi-tomasi";
  filter.ranking_shi_tomasi = config.get_string("vision.fast.ranking_measure", "harris") == "shi-tomasi";
  return filter;
}

// Working memory of Level::detect_corners, one per thread that detects corners:
// it grows to the largest level a thread has seen and is then reused by every
// pyramid, so that detection allocates nothing per frame.
struct DetectionScratch {
  std::vector<int> scores;
  vision::NonmaxScratch nonmax;
  vision::RankScratch rank;
};
thread_local DetectionScratch detection_scratch;

size_t pixel_count(const vision::ImageSlice<unsigned char>& image) {
  return static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
}

}  // namespace

Pyramid::Level::Level()
    : index(0),
      owner(nullptr),
      threshold(0),
      fast_begin(0),
      fast_end(0),
      corners_begin(0),
      corners_end(0),
      grid_width(0),
      grid_height(0),
      inv_cell_width(0),
      inv_cell_height(0) {}

void Pyramid::Level::resize(int width, int height, int index_, Pyramid* owner_, bool border) {
  check_frame_size(width, height);
  if (border) {
    // A bordered level has two spare pixels on each side: 640 x 480 is stored as 644 x 484, and
    // the image view starts two rows down and two columns in. The view points into the buffer, so
    // it has to be made again after each buffer resize.
    buffer.resize(width + 4, height + 4);
    image = vision::ImageSlice<unsigned char>(width, height, buffer.stride, buffer.data + 2 * buffer.stride + 2);
  } else {
    buffer.resize(width, height);
    image = buffer.slice();
  }
  index = index_;
  owner = owner_;
}

void Pyramid::Level::detect_corners(bool filter) {
  Pyramid& pyramid = *owner;
  std::vector<DetectedCorner>& corners = pyramid.corners;
  // This level's corners start at the current end of the shared vector. That keeps them at its
  // tail, where the filter step can shorten the vector without touching earlier levels.
  corners_begin = static_cast<int>(corners.size());
  // These pointers stay valid throughout, since only the corners vector grows here and not the
  // candidates.
  const DetectedCorner* first = pyramid.fast_corners.data() + fast_begin;
  const DetectedCorner* last = pyramid.fast_corners.data() + fast_end;
  DetectionScratch& scratch = detection_scratch;
  vision::fast9_score_corners(image, first, last, scratch.scores, threshold);
  vision::fast_nonmax_suppression(image, first, last, scratch.scores, corners, scratch.nonmax);

  if (filter) {
    const vision::CornerFilter settings = corner_filter_settings();
    corners.resize(corners_begin + vision::filter_corners(image, corners.data() + corners_begin,
                                                          corners.size() - corners_begin, settings));
  }

  // The end is taken after filtering, so the range and the ranking cover only the corners that
  // were kept.
  corners_end = static_cast<int>(corners.size());
  vision::rank_corners(corners.data() + corners_begin, corners.data() + corners_end, scratch.rank);
}

Pyramid::Pyramid() : border(false), filtered(false) {
  for (int i = 0; i < kNumLevels; ++i) {
    levels[i].index = i;
    levels[i].owner = this;
  }
}

void Pyramid::resize(int width, int height, bool border_) {
  check_frame_size(width, height);
  border = border_;
  for (int i = 0; i < kNumLevels; ++i) {
    levels[i].resize(width, height, i, this, border);
    // Integer halving rounds down, so a side of 75 becomes 37 on the next level.
    width /= 2;
    height /= 2;
  }
}

void Pyramid::build_levels() {
  // Each level is sampled from the one above it, so the order must run from large to small.
  for (int i = 1; i < kNumLevels; ++i) vision::half_sample(levels[i - 1].image, levels[i].image);
}

void Pyramid::set_image_rgb565(const uint16_t* pixels) {
  if (pixels == nullptr) return;
  vision::rgb565_to_gray(pixels, levels[0].image);
  build_levels();
  forget_corners();
}

void Pyramid::set_image_gray(const unsigned char* pixels) {
  if (pixels == nullptr) return;
  vision::copy_gray(pixels, levels[0].image);
  build_levels();
  forget_corners();
}

void Pyramid::set_image_32bit(const unsigned char* pixels) {
  if (pixels == nullptr) return;
  vision::rgba32_to_gray(pixels, levels[0].image);
  build_levels();
  forget_corners();
}

void Pyramid::set_image(const vision::ImageSlice<unsigned char>& source) {
  if (source.data == nullptr) return;
  vision::ImageSlice<unsigned char>& level0 = levels[0].image;
  if (source.data != level0.data && holds_pixel(source.data)) {
    // A view into this pyramid's own levels: resizing would free its pixels and
    // filling level 0 rebuilds the others, so the view is copied out first.
    check_frame_size(source.width, source.height);
    vision::Image<unsigned char> copy(source.width, source.height);
    for (int y = 0; y < source.height; ++y) std::memcpy(copy.row(y), source.row(y), source.width);
    // The copy has its own memory outside every level, so the nested call does not come back into
    // this branch.
    set_image(copy);
    return;
  }
  // A change of size also drops any border; with equal size the existing layout stays.
  if (source.width != level0.width || source.height != level0.height) resize(source.width, source.height, false);
  forget_corners();
  // An empty level 0 (a pyramid never sized) has no pixels to fill.
  if (source.data != level0.data && pixel_count(level0) > 0) {
    // One block copy works only if neither side has gaps between rows. A bordered level 0 has a
    // stride wider than its image, so it is filled row by row.
    if (!border && source.stride == source.width) {
      std::memcpy(level0.data, source.data, pixel_count(level0));
    } else {
      for (int y = 0; y < level0.height; ++y) std::memcpy(level0.row(y), source.row(y), level0.width);
    }
  }
  // Also runs when the source is level 0 itself, so that pixels written there in place reach the
  // smaller levels.
  build_levels();
}

bool Pyramid::holds_pixel(const unsigned char* pixel) const {
  // std::less orders pointers into different buffers too.
  const std::less<const unsigned char*> before;
  for (const Level& level : levels) {
    const vision::Image<unsigned char>& buffer = level.buffer;
    if (buffer.data == nullptr) continue;
    const unsigned char* end = buffer.data + static_cast<size_t>(buffer.width) * static_cast<size_t>(buffer.height);
    if (!before(pixel, buffer.data) && before(pixel, end)) return true;
  }
  return false;
}

void Pyramid::set_image_data(const unsigned char* pixels) {
  if (pixels == nullptr) return;
  const vision::ImageSlice<unsigned char>& level0 = levels[0].image;
  // The pixels are taken as tightly packed rows of level 0's width. The cast only satisfies the
  // slice type; set_image reads from its source and does not write to it.
  set_image(vision::ImageSlice<unsigned char>(level0.width, level0.height, level0.width,
                                              const_cast<unsigned char*>(pixels)));
}

void Pyramid::clear_corners() {
  forget_corners();
  // Swapping with an empty vector releases the memory, whereas the clear() calls in
  // forget_corners() keep the capacity for the next frame.
  std::vector<DetectedCorner>().swap(corners);
  std::vector<DetectedCorner>().swap(fast_corners);
}

void Pyramid::forget_corners() {
  corners.clear();
  fast_corners.clear();
  for (Level& level : levels) {
    level.fast_begin = level.fast_end = 0;
    level.corners_begin = level.corners_end = 0;
    std::vector<GridCell>().swap(level.grid);
    level.grid_width = level.grid_height = 0;
  }
  pool.free_all();
}

void Pyramid::detect_fast(const std::vector<int>& thresholds) {
  // Existing candidates are kept even if the thresholds differ; new thresholds take effect only
  // after the corners have been forgotten.
  if (!fast_corners.empty()) return;
  size_t expected = 0;
  // Reserves room for one candidate per 100 pixels, for example 3072 for a 640 x 480 level. It is
  // only an estimate, and the vector can still grow past it.
  for (const Level& level : levels) expected += pixel_count(level.image) / 100;
  fast_corners.reserve(expected);
  for (int i = 0; i < kNumLevels; ++i) {
    Level& level = levels[i];
    int threshold = 10;
    // Levels beyond the end of the list reuse its last entry: {20, 15} gives 20 to level 0 and 15
    // to all the others. An empty list means 10 everywhere.
    if (!thresholds.empty()) threshold = thresholds[std::min<size_t>(i, thresholds.size() - 1)];
    // Scores search upwards from the threshold to 255; anything outside 0..255
    // would make no sense to the segment test and stall that search.
    level.threshold = std::min(255, std::max(0, threshold));
    level.fast_begin = static_cast<int>(fast_corners.size());
    fast_corners.reserve(fast_corners.size() + pixel_count(level.image) / 100);
    vision::fast_corners_neon(level.image, fast_corners, level.threshold, i);
    level.fast_end = static_cast<int>(fast_corners.size());
  }
}

void Pyramid::detect_corners(const std::vector<int>& thresholds, bool filter) {
  detect_fast(thresholds);
  // Corners are reused only when they were made with the same filter flag. A changed flag rebuilds
  // them from the same candidates without repeating the segment test, and an empty result is
  // computed again on each call.
  if (corners.empty()) {
    filtered = filter;
  } else if (filtered == filter) {
    return;
  } else {
    filtered = filter;
    corners.clear();
  }
  // Suppression keeps at most every candidate; one reservation avoids regrowth.
  corners.reserve(fast_corners.size());
  for (Level& level : levels) level.detect_corners(filter);
}

}  // namespace SIFT

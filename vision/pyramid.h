// The corner pyramid: five grey levels of one image, each half the size of the
// one above, and the FAST corners of every level, found lazily on first demand.
//
// Level 0 is the full W x H image; level i+1 is (width_i / 2) x (height_i / 2).
// Corner state goes: none -> raw segment-test candidates (`fast_corners`,
// detect_fast) -> scored corners for one filter setting (`corners`,
// detect_corners) -> per-level grids of candidates (build_grids), and back to
// none with clear_corners or any image setter. Raw candidates are
// kept until cleared, so later callers cannot change the thresholds of a frame
// that has been detected already.
//
// Ownership and threads: always held through boost::shared_ptr and never copied.
// A pyramid has no lock; the lazy operations write to it, so only one thread at a
// time may fill it or compute, select or clear its corners. Once its corners are
// computed, any number of threads may read its levels and corner lists.
// Scoring, suppression and ranking borrow working memory that each thread keeps
// for all pyramids, so that a thread that has detected corners on a frame of a
// size allocates nothing for the next one.
#ifndef ORBWEAVE_VISION_PYRAMID_H
#define ORBWEAVE_VISION_PYRAMID_H

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <boost/noncopyable.hpp>
#include <nanoflann.hpp>

#include "vision/detected_corner.h"
#include "vision/image.h"

namespace SIFT {

// The empty threshold list: threshold 10 on every level. Never destroyed, since
// worker threads may still build corners while the process exits.
extern const std::vector<int>& default_fast_thresholds;

// A pixel coordinate of level `from_level` in the pixel grid of level `to_level`.
// Pixel centres line up across levels: x_0 = x_L·2^L + (2^L − 1)/2, so with
// s = 2^(from − to) the coordinate becomes x·s + (s − 1)/2 (s a fraction when going
// to a coarser level). Scaling by powers of two is exact.
inline double level_coordinate(double x, int from_level, int to_level) {
  const double s = std::ldexp(1.0, from_level - to_level);
  return x * s + (s - 1) / 2;
}

// A level-0 coordinate rounded to the nearest whole pixel of `level` (halves
// away from zero). False, `x` untouched, when the coordinate is not finite or
// too far outside any image to be an int.
inline bool nearest_level_pixel(double x0, int level, int& x) {
  const double xl = std::round(level_coordinate(x0, 0, level));
  if (!(std::abs(xl) < 1e8)) return false;
  x = static_cast<int>(xl);
  return true;
}

class Pyramid : public boost::noncopyable {
 public:
  static constexpr int kNumLevels = 5;

  // A grid chunk: 32 indices into `fast_corners`, filled from slot 31 down, and
  // the next (older) chunk of the same cell. Chunks live in the pyramid's pool.
  struct GridChunk {
    int slots[32];
    GridChunk* next;
  };
  // A grid cell: its newest chunk (null when empty) and the free slots left in it.
  struct GridCell {
    GridChunk* head;
    int free;
  };

  struct Level {
    Level();

    // Sizes `buffer` (width x height, or (width+4) x (height+4) with a 2-pixel
    // border whose bytes are never initialised) and points `image` at the pixels
    // inside the border.
    void resize(int width, int height, int index, Pyramid* owner, bool border);

    // Scores and suppresses this level's raw candidates, appending the survivors
    // to the owner's `corners`; with `filter` keeps only those whose threshold
    // measure passes (structure tensor, see vision/corner_measures.h) and scores
    // them by the ranking measure; sorts the level's range by descending score.
    void detect_corners(bool filter);

    // Grid of the level's raw candidates in cells of about 5% of the level size;
    // does nothing when the grid exists.
    void build_grid();

    // Indices into the owner's `fast_corners` of the candidates in the grid cells
    // that the segment (x1, y1)-(x2, y2) crosses, in walking order from the first
    // end point; the end points are in level-0 pixels. Within a cell, indices come
    // out in descending order. `output` is emptied first; it stays empty when the
    // grid has not been built, the segment misses the grid or is degenerate.
    void corners_on_segment(double x1, double y1, double x2, double y2, std::vector<int>& output) const;

    int index;
    vision::Image<unsigned char> buffer;
    vision::ImageSlice<unsigned char> image;
    Pyramid* owner;
    int threshold;
    int fast_begin, fast_end;
    int corners_begin, corners_end;
    int grid_width, grid_height;
    float inv_cell_width, inv_cell_height;
    std::vector<GridCell> grid;  // cell (col, row) at row * grid_width + col
  };

  Pyramid();

  // Sizes the five levels for a W x H level 0.
  void resize(int width, int height, bool border);

  // Fill level 0 from a contiguous frame of level 0's size, build levels 1 to 4
  // and clear the corners. The pyramid must have been resized to the frame size;
  // a null pointer changes nothing.
  void set_image_rgb565(const uint16_t* pixels);
  void set_image_gray(const unsigned char* pixels);  // NV21: its leading luma plane
  void set_image_32bit(const unsigned char* pixels);  // BGRA 8888 and other 4-byte pixels
  // Copies a grey image (any stride) into level 0, resizing without border when
  // its size differs from level 0's, then builds levels 1 to 4 and clears the
  // corners. A view without pixels changes nothing; a view of this pyramid's own
  // levels (such as level 2, to make a pyramid of a smaller image) is copied
  // before anything is resized.
  void set_image(const vision::ImageSlice<unsigned char>& source);
  // set_image with contiguous grey pixels of the current level-0 size; a
  // pyramid that was never sized takes no pixels.
  void set_image_data(const unsigned char* pixels);

  // Forgets all corners and grids, freeing their storage and every pool block.
  // The image setters forget the corners too but keep the lists' storage, so
  // that a pyramid fed frame after frame of one size allocates nothing on the
  // way to its ranked corners (once its lists have grown to the frames' counts).
  void clear_corners();

  // Fills `fast_corners` when it is empty. Level i's threshold is 10 for an
  // empty list, entry i when the list has one, else the last entry; thresholds
  // are clamped to 0..255.
  void detect_fast(const std::vector<int>& thresholds);

  // detect_fast, then the scored corners of every level, computed at most once
  // per filter setting until clear_corners.
  void detect_corners(const std::vector<int>& thresholds, bool filter);

  // The min(n, corner count) best-scored corners of all levels, in descending score.
  void best_corners(std::vector<DetectedCorner>& output, unsigned n, const std::vector<int>& thresholds,
                    bool filter);

  // Corners spread over a columns x rows grid of the level-0 image, each corner
  // binned by its own level coordinates. Border cells admit quota / border_divisor
  // corners, inner cells share the rest of columns * rows * quota equally; the
  // places left are filled with the best of the corners not admitted. `sorted`
  // receives every corner in descending score, `selected` exactly
  // min(columns * rows * quota, corner count) corners (fewer corners than that
  // lower the quota to count / cells first). Throws std::invalid_argument for an
  // empty grid, more columns or rows than vision::kMaxFrameSide, or a border
  // divisor below 1. What it allocates grows with the corner count only.
  void bucketed_corners(std::vector<DetectedCorner>& sorted, std::vector<DetectedCorner>& selected,
                        unsigned columns, int rows, unsigned quota, int border_divisor,
                        const std::vector<int>& thresholds, bool filter);

  // The corners of one level spread over a columns x rows grid of that level's
  // own image, by the cell rule of bucketed_corners: min(columns * rows * quota,
  // the level's corner count) of them, appended to `selected` (those the grid
  // admits first, in descending score, then the best of the others). Reads the
  // scored corners as detect_corners left them (none before). Throws
  // std::invalid_argument as bucketed_corners does, and for a level outside
  // 0..kNumLevels - 1.
  void bucketed_level_corners(int level, std::vector<DetectedCorner>& selected, unsigned columns, int rows,
                              unsigned quota, int border_divisor) const;

  // Raw candidates with the default thresholds (nothing when they exist) and the
  // grid of every level.
  void build_grids();

  nanoflann::PooledAllocator pool;
  std::array<Level, kNumLevels> levels;
  bool border;
  // The filter setting with which `corners` was computed.
  bool filtered;
  // Scored corners of all levels, level 0's range first; each level's range
  // sorted by descending score.
  std::vector<DetectedCorner> corners;
  // Raw candidates of all levels in level order, each level in raster order.
  std::vector<DetectedCorner> fast_corners;

 private:
  void build_levels();
  // Whether `pixel` points into the buffer of one of the levels.
  bool holds_pixel(const unsigned char* pixel) const;
  // clear_corners without freeing the corner lists.
  void forget_corners();
};

}  // namespace SIFT

#endif  // ORBWEAVE_VISION_PYRAMID_H

// Occupancy of an image in square cells of pixels, one bit per cell.
//
// The corner selections of the homography tracker, the mapper and the image
// targets keep new features apart by marking the cells around every feature they
// take and skipping candidates whose cell is already marked. A mask of a
// width x height image with cells of s x s pixels has (width + s − 1)/s columns
// and (height + s − 1)/s rows (integer division); pixel (x, y) lies in cell
// (x/s, y/s), divisions truncating toward zero. The usual cell is 2 x 2 pixels,
// marked within 8 pixels of a feature.
//
// A plain value owned by its user; no locks.
#ifndef ORBWEAVE_VISION_BIT_MASK_H
#define ORBWEAVE_VISION_BIT_MASK_H

#include <cstdint>
#include <vector>

namespace vision {

class BitMask {
 public:
  static constexpr int kDefaultCellSize = 2;
  // mark_neighbourhood marks the cells within this many pixels of a position.
  static constexpr int kNeighbourhoodRadius = 8;

  // An empty mask (no cells).
  BitMask();
  // A clear mask of a width x height image; see resize.
  BitMask(int width, int height, int cell_size = kDefaultCellSize);

  // Sizes the mask for a width x height image in cells of cell_size pixels and
  // clears every cell. Negative sizes count as 0; a cell size below 1 as 1.
  void resize(int width, int height, int cell_size = kDefaultCellSize);
  // Clears every cell.
  void clear();

  int columns() const { return columns_; }
  int rows() const { return rows_; }
  int cell_size() const { return cell_size_; }

  // The cell (column, row); false outside the mask.
  bool cell(int column, int row) const;
  // Sets the cell (column, row); nothing outside the mask.
  void set_cell(int column, int row);

  // The cell of pixel (x, y): (x/s, y/s) truncating; false when that cell is
  // outside the mask.
  bool is_set(int x, int y) const { return cell(x / cell_size_, y / cell_size_); }

  // Sets every cell with column (x − r)/s .. (x + r)/s and row (y − r)/s ..
  // (y + r)/s (divisions truncating), clipped to the mask; r = radius.
  void mark_within(int x, int y, int radius);
  // mark_within with r = kNeighbourhoodRadius.
  void mark_neighbourhood(int x, int y) { mark_within(x, y, kNeighbourhoodRadius); }

 private:
  int columns_;
  int rows_;
  int cell_size_;
  std::vector<uint64_t> words_;  // cell (c, r) is bit r·columns + c
};

}  // namespace vision

#endif  // ORBWEAVE_VISION_BIT_MASK_H

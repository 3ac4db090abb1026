/*
 * Stores the cells row after row in 64-bit words, one bit each. resize fixes the geometry from
 * which cell and set_cell compute a bit's position, so changing it also discards all marks.
 * mark_within clips its block to that geometry and then sets the cells one by one.
 */
#include "vision/bit_mask.h"

#include <algorithm>

namespace vision {

namespace {

const int kWordBits = 64;

}  // namespace

BitMask::BitMask() : columns_(0), rows_(0), cell_size_(kDefaultCellSize) {}

BitMask::BitMask(int width, int height, int cell_size) : BitMask() { resize(width, height, cell_size); }

void BitMask::resize(int width, int height, int cell_size) {
  cell_size_ = std::max(1, cell_size);
  // In 64 bits: width + cell_size − 1 may pass the int range.
  const long long s = cell_size_;
  // Rounds up so that a partial cell at the border counts: width 5 with s = 2 gives (5 + 1) / 2 =
  // 3 columns.
  columns_ = static_cast<int>((std::max(0, width) + s - 1) / s);
  rows_ = static_cast<int>((std::max(0, height) + s - 1) / s);
  const long long cells = static_cast<long long>(columns_) * rows_;
  words_.assign(static_cast<size_t>((cells + kWordBits - 1) / kWordBits), 0);
}

void BitMask::clear() { std::fill(words_.begin(), words_.end(), 0); }

bool BitMask::cell(int column, int row) const {
  if (column < 0 || row < 0 || column >= columns_ || row >= rows_) return false;
  const size_t bit = static_cast<size_t>(row) * columns_ + column;
  return (words_[bit / kWordBits] >> (bit % kWordBits)) & 1;
}

void BitMask::set_cell(int column, int row) {
  if (column < 0 || row < 0 || column >= columns_ || row >= rows_) return;
  const size_t bit = static_cast<size_t>(row) * columns_ + column;
  words_[bit / kWordBits] |= uint64_t(1) << (bit % kWordBits);
}

void BitMask::mark_within(int x, int y, int radius) {
  // In 64 bits, so that positions near the int limits cannot overflow; the
  // divisions truncate toward zero as the cell rule says.
  const long long s = cell_size_;
  const long long first_column = std::max(0LL, (static_cast<long long>(x) - radius) / s);
  // Truncation lets a position just outside still mark the border: x = -9 with radius 8 and s = 2
  // gives -1 / 2 = 0, so column 0 is set. With no columns the bound is -1 and nothing is marked.
  const long long last_column = std::min(columns_ - 1LL, (static_cast<long long>(x) + radius) / s);
  const long long first_row = std::max(0LL, (static_cast<long long>(y) - radius) / s);
  const long long last_row = std::min(rows_ - 1LL, (static_cast<long long>(y) + radius) / s);
  for (long long row = first_row; row <= last_row; ++row)
    for (long long column = first_column; column <= last_column; ++column)
      set_cell(static_cast<int>(column), static_cast<int>(row));
}

}  // namespace vision

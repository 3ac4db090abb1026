// Corner selection (best N, spread over a grid) and the per-level grids of raw
// candidates with their segment queries.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <TooN/TooN.h>

#include "vision/clip_segment.h"
#include "vision/pyramid.h"

namespace SIFT {

namespace {

// floor(value) as a cell index in [0, cells - 1]; values outside (NaN included)
// only come from corners outside the image and go to the nearest edge cell.
int cell_index(double value, int cells) {
  if (!(value >= 0)) return 0;
  if (value >= cells) return cells - 1;
  return std::min(cells - 1, static_cast<int>(value));
}

}  // namespace

void Pyramid::best_corners(std::vector<DetectedCorner>& output, unsigned n, const std::vector<int>& thresholds,
                           bool filter) {
  detect_corners(thresholds, filter);
  output.assign(corners.begin(), corners.end());
  const size_t keep = std::min<size_t>(n, output.size());
  std::partial_sort(output.begin(), output.begin() + keep, output.end(), DescendingScore());
  output.resize(keep);
}

namespace {

void check_selection_grid(const char* caller, unsigned columns, int rows, int border_divisor) {
  if (columns == 0 || rows <= 0) throw std::invalid_argument(std::string(caller) + ": empty grid");
  // More cells along a side than the largest frame has pixels is no grid of a
  // frame; the bound also keeps the cell arithmetic below from overflowing.
  if (columns > static_cast<unsigned>(vision::kMaxFrameSide) || rows > vision::kMaxFrameSide) {
    throw std::invalid_argument(std::string(caller) + ": grid larger than a frame");
  }
  if (border_divisor < 1) throw std::invalid_argument(std::string(caller) + ": border divisor below 1");
}

// Appends min(columns · rows · quota, count) of the `count` corners at `sorted`
// (descending score) to `selected`, binned by their coordinates over a
// columns x rows grid of a width x height image: border cells (first and last
// column and row) admit quota / border_divisor corners, the inner cells share
// the rest equally, and the places left go to the best of the corners not
// admitted. Grids narrower than 3 cells are all border.
void spread_over_grid(const DetectedCorner* sorted, size_t count, float width, float height, unsigned columns,
                      int rows, unsigned quota, int border_divisor, std::vector<DetectedCorner>& selected) {
  const size_t cells = static_cast<size_t>(columns) * static_cast<size_t>(rows);
  size_t cell_quota = quota;
  size_t total;
  if (cell_quota > count / cells) {  // cells * quota > count, without overflow
    cell_quota = count / cells;
    total = count;
  } else {
    total = cells * cell_quota;
  }
  const size_t border_limit = cell_quota / static_cast<size_t>(border_divisor);
  const bool has_inner = columns >= 3 && rows >= 3;
  const size_t border_cells = has_inner ? 2 * static_cast<size_t>(columns) + 2 * rows - 4 : cells;
  const size_t inner_limit = has_inner ? (total - border_limit * border_cells) / (cells - border_cells) : 0;

  // Counts per cell are needed only when a cell can admit a corner; the grid
  // then has at most about three cells per corner (border limit > 0 means cells
  // <= count, inner limit > 0 means inner cells <= count), so the counts never
  // outgrow the corner list, however many cells were asked for.
  const bool admits = border_limit > 0 || inner_limit > 0;
  std::vector<size_t> admitted(admits ? cells : 0, 0);
  std::vector<size_t> passed_over;
  const size_t first = selected.size();
  selected.resize(first + total);
  size_t next = first;
  const size_t end = first + total;
  for (size_t k = 0; k < count; ++k) {
    const DetectedCorner& corner = sorted[k];
    const int col = cell_index(std::floor(corner.x * static_cast<float>(columns) / width), static_cast<int>(columns));
    const int row = cell_index(std::floor(corner.y * static_cast<float>(rows) / height), rows);
    const bool is_border = col == 0 || row == 0 || col == static_cast<int>(columns) - 1 || row == rows - 1;
    const size_t cell = static_cast<size_t>(row) * columns + col;
    const size_t limit = is_border || !has_inner ? border_limit : inner_limit;
    if (next < end && limit > 0 && admitted[cell] < limit) {
      selected[next++] = corner;
      ++admitted[cell];
    } else {
      passed_over.push_back(k);
    }
  }
  for (size_t k = 0; k < passed_over.size() && next < end; ++k) selected[next++] = sorted[passed_over[k]];
}

}  // namespace

void Pyramid::bucketed_corners(std::vector<DetectedCorner>& sorted, std::vector<DetectedCorner>& selected,
                               unsigned columns, int rows, unsigned quota, int border_divisor,
                               const std::vector<int>& thresholds, bool filter) {
  check_selection_grid("SIFT::Pyramid::bucketed_corners", columns, rows, border_divisor);
  // The corner count must be that of the list the selection walks.
  detect_corners(thresholds, filter);
  const size_t count = corners.size();
  best_corners(sorted, static_cast<unsigned>(count), thresholds, filter);
  selected.clear();
  // Coordinates of every level are binned as if they were level-0 pixels.
  spread_over_grid(sorted.data(), sorted.size(), static_cast<float>(levels[0].image.width),
                   static_cast<float>(levels[0].image.height), columns, rows, quota, border_divisor, selected);
}

void Pyramid::bucketed_level_corners(int level, std::vector<DetectedCorner>& selected, unsigned columns, int rows,
                                     unsigned quota, int border_divisor) const {
  check_selection_grid("SIFT::Pyramid::bucketed_level_corners", columns, rows, border_divisor);
  if (level < 0 || level >= kNumLevels) throw std::invalid_argument("SIFT::Pyramid::bucketed_level_corners: no such level");
  const Level& l = levels[level];
  const int begin = std::max(0, std::min(l.corners_begin, static_cast<int>(corners.size())));
  const int end = std::max(begin, std::min(l.corners_end, static_cast<int>(corners.size())));
  if (end == begin || l.image.width <= 0 || l.image.height <= 0) return;
  spread_over_grid(corners.data() + begin, static_cast<size_t>(end - begin), static_cast<float>(l.image.width),
                   static_cast<float>(l.image.height), columns, rows, quota, border_divisor, selected);
}

void Pyramid::build_grids() {
  detect_fast(default_fast_thresholds);
  for (Level& level : levels) level.build_grid();
}

void Pyramid::Level::build_grid() {
  if (!grid.empty() || image.width <= 0 || image.height <= 0) return;
  // Cells of about 5% of the level, sized in single precision (640 -> 32).
  const int cell_width = static_cast<int>(std::ceil(static_cast<float>(image.width) * 0.05f));
  const int cell_height = static_cast<int>(std::ceil(static_cast<float>(image.height) * 0.05f));
  grid_width = static_cast<int>(std::ceil(static_cast<double>(image.width) / cell_width));
  grid_height = static_cast<int>(std::ceil(static_cast<double>(image.height) / cell_height));
  inv_cell_width = 1.0f / static_cast<float>(cell_width);
  inv_cell_height = 1.0f / static_cast<float>(cell_height);

  try {
    grid.assign(static_cast<size_t>(grid_width) * grid_height, GridCell{nullptr, 0});
    const std::vector<DetectedCorner>& candidates = owner->fast_corners;
    for (int i = fast_begin; i < fast_end; ++i) {
      const int col = cell_index(candidates[i].x * inv_cell_width, grid_width);
      const int row = cell_index(candidates[i].y * inv_cell_height, grid_height);
      GridCell& cell = grid[static_cast<size_t>(row) * grid_width + col];
      if (cell.free == 0) {
        // Prints "Failed to allocate memory." and throws std::bad_alloc when no
        // block can be had.
        GridChunk* chunk = owner->pool.allocate<GridChunk>();
        chunk->next = cell.head;
        cell.head = chunk;
        cell.free = 32;
      }
      cell.head->slots[--cell.free] = i;
    }
  } catch (...) {
    // No half-built grid stays behind: the next build starts afresh.
    std::vector<GridCell>().swap(grid);
    throw;
  }
}

void Pyramid::Level::corners_on_segment(double x1, double y1, double x2, double y2,
                                        std::vector<int>& output) const {
  output.clear();
  if (grid.empty()) return;
  // Level-0 pixels to level pixels, then to cells.
  TooN::Vector<2> p0 = TooN::makeVector(level_coordinate(x1, 0, index) * inv_cell_width,
                                        level_coordinate(y1, 0, index) * inv_cell_height);
  TooN::Vector<2> p1 = TooN::makeVector(level_coordinate(x2, 0, index) * inv_cell_width,
                                        level_coordinate(y2, 0, index) * inv_cell_height);
  if (!vision::clip_segment(grid_width - 1, grid_height - 1, p0, p1)) return;
  const TooN::Vector<2> d = p1 - p0;
  const double length = std::sqrt(d * d);
  if (!(length > 0)) return;
  const TooN::Vector<2> direction = d / length;

  // Samples every eighth of a cell from p0, p1 itself excluded; each cell met
  // contributes its candidates once, newest chunk first.
  int previous = -1;
  for (int step = 0;; ++step) {
    const double t = step / 8.0;
    if (!(t < length)) break;
    const TooN::Vector<2> p = p0 + direction * t;
    const int cell_id = cell_index(p[1], grid_height) * grid_width + cell_index(p[0], grid_width);
    if (cell_id == previous) continue;
    previous = cell_id;
    const GridCell& cell = grid[cell_id];
    for (const GridChunk* chunk = cell.head; chunk != nullptr; chunk = chunk->next) {
      const int first_slot = chunk == cell.head ? cell.free : 0;
      output.insert(output.end(), chunk->slots + first_slot, chunk->slots + 32);
    }
  }
}

}  // namespace SIFT

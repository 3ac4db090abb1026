#include "slam/tracking/simple_tracker.h"

#include <cstdlib>
#include <limits>

namespace slam {

namespace {

// A patch's block at (x, y) lies inside a level w pixels wide when
// 4 ≤ x ≤ w − 4; the searches keep one pixel more on the far side.
const int kHalfPatch = 4;

bool search_position_ok(int x, int y, const vision::ImageSlice<unsigned char>& image) {
  return x >= kHalfPatch && x < image.width - kHalfPatch && y >= kHalfPatch && y < image.height - kHalfPatch;
}

void copy_block(const vision::ImageSlice<unsigned char>& image, int x, int y, SimpleTracker::Patch& patch) {
  for (int r = 0; r < 8; ++r) {
    const unsigned char* in = image.row(y - kHalfPatch + r) + (x - kHalfPatch);
    for (int c = 0; c < 8; ++c) patch[8 * r + c] = in[c];
  }
}

// The lowest SSD of `patch` over the offsets −radius..radius around (x, y) that
// pass search_position_ok (rows outer, columns inner, the first of equal values
// kept), as its offset; (0, 0) and the largest int when no position qualifies.
int best_offset(const SimpleTracker::Patch& patch, const vision::ImageSlice<unsigned char>& image, int x,
                int y, int radius, int& best_dx, int& best_dy) {
  int best = std::numeric_limits<int>::max();
  best_dx = best_dy = 0;
  for (int dy = -radius; dy <= radius; ++dy)
    for (int dx = -radius; dx <= radius; ++dx) {
      if (!search_position_ok(x + dx, y + dy, image)) continue;
      const int ssd = SimpleTracker::patch_ssd(patch, image, x + dx, y + dy);
      if (ssd < best) {
        best = ssd;
        best_dx = dx;
        best_dy = dy;
      }
    }
  return best;
}

}  // namespace

void SimpleTracker::reset(const boost::shared_ptr<SIFT::Pyramid>& reference) {
  reference_ = reference;
  tracks_.clear();
  patches_.clear();
}

void SimpleTracker::add_patch(const SIFT::DetectedCorner& corner) {
  if (!reference_ || corner.level < 0 || corner.level >= SIFT::Pyramid::kNumLevels) return;
  const vision::ImageSlice<unsigned char>& image = reference_->levels[corner.level].image;
  // Compared as floats before the conversion, which would be undefined far
  // outside the int range.
  if (!(corner.x >= kHalfPatch && corner.x < image.width - kHalfPatch + 1 && corner.y >= kHalfPatch &&
        corner.y < image.height - kHalfPatch + 1))
    return;
  const int x = static_cast<int>(corner.x), y = static_cast<int>(corner.y);
  Patch patch;
  copy_block(image, x, y, patch);
  patches_.push_back(patch);
  tracks_.push_back(Track(corner, corner));
}

int SimpleTracker::patch_ssd(const Patch& patch, const vision::ImageSlice<unsigned char>& image, int x, int y) {
  int sum = 0;
  for (int r = 0; r < 8; ++r) {
    const unsigned char* in = image.row(y - kHalfPatch + r) + (x - kHalfPatch);
    const unsigned char* p = &patch[8 * r];
    for (int c = 0; c < 8; ++c) {
      const int d = in[c] - p[c];
      sum += d * d;
    }
  }
  return sum;
}

bool SimpleTracker::track_one(Track& track, const Patch& patch, const SIFT::Pyramid& frame) const {
  SIFT::DetectedCorner& current = track.second;
  const vision::ImageSlice<unsigned char>& image = frame.levels[current.level].image;
  int dx, dy;
  const int best = best_offset(patch, image, static_cast<int>(current.x), static_cast<int>(current.y),
                               kSearchRadius, dx, dy);
  if (std::abs(dx) == kSearchRadius || std::abs(dy) == kSearchRadius || best > kMaxSsd) return false;
  current.x += dx;
  current.y += dy;

  // Backward check: the frame's block, searched near the start on the reference.
  const SIFT::DetectedCorner& start = track.first;
  Patch found;
  copy_block(image, static_cast<int>(current.x), static_cast<int>(current.y), found);
  int back_dx, back_dy;
  best_offset(found, reference_->levels[start.level].image, static_cast<int>(start.x),
              static_cast<int>(start.y), kCheckRadius, back_dx, back_dy);
  return std::abs(back_dx) <= kMaxCheckOffset && std::abs(back_dy) <= kMaxCheckOffset;
}

bool SimpleTracker::track(const SIFT::Pyramid& frame) {
  bool kept = false;
  size_t i = 0;
  while (i < tracks_.size()) {
    if (track_one(tracks_[i], patches_[i], frame)) {
      kept = true;
      ++i;
      continue;
    }
    tracks_[i] = tracks_.back();
    patches_[i] = patches_.back();
    tracks_.pop_back();
    patches_.pop_back();
  }
  return kept;
}

}  // namespace slam

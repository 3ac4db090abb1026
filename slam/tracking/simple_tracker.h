// A handful of image patches followed from one reference frame through later
// frames.
//
// Every patch is the 8x8 block of a reference pyramid level around a corner,
// covering rows Y−4..Y+3 and columns X−4..X+3 of its integer position (X, Y)
// (float positions truncate toward zero). Each frame, a track's patch is compared
// by plain sum of squared differences (no mean removal) with every position
// within ±8 pixels of where it was last found on the same level; the best one
// moves the track unless it lies on the window's edge or scores above 119999, and
// only when the frame's block there, searched back within ±2 pixels of the start
// on the reference level, comes out within one pixel of the start. Patches are
// never replaced: every frame is compared with what was captured at seeding.
//
// A member of the map tracker, which seeds it at keyframes and tracks it every
// frame; frame thread only.
#ifndef ORBWEAVE_SLAM_TRACKING_SIMPLE_TRACKER_H
#define ORBWEAVE_SLAM_TRACKING_SIMPLE_TRACKER_H

#include <array>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "vision/detected_corner.h"
#include "vision/image.h"
#include "vision/pyramid.h"

namespace slam {

class SimpleTracker {
 public:
  typedef std::array<unsigned char, 64> Patch;
  // (start, current): where the patch was captured and where it was last found,
  // on the corner's level.
  typedef std::pair<SIFT::DetectedCorner, SIFT::DetectedCorner> Track;

  // Half size of the forward search window; a minimum at this offset is rejected.
  static const int kSearchRadius = 8;
  // Half size of the backward check window and the largest accepted back offset.
  static const int kCheckRadius = 2;
  static const int kMaxCheckOffset = 1;
  // Largest accepted forward SSD.
  static const int kMaxSsd = 119999;

  // Drops every track and takes a new reference pyramid for add_patch.
  void reset(const boost::shared_ptr<SIFT::Pyramid>& reference);

  // Captures the patch at the corner's position on its level of the reference
  // pyramid and appends the track (corner, corner). Ignored when there is no
  // reference, the level is outside 0..4, or the patch would leave the level:
  // the truncated position must satisfy 4 ≤ X ≤ width − 4 and 4 ≤ Y ≤ height − 4.
  void add_patch(const SIFT::DetectedCorner& corner);

  // Tracks every patch into the frame; rejected tracks are removed (the last
  // track takes the slot). True when at least one track was kept.
  bool track(const SIFT::Pyramid& frame);

  // Σ (image − patch)² over the 64 pixels of the block at (x, y); the caller
  // keeps the block inside the image.
  static int patch_ssd(const Patch& patch, const vision::ImageSlice<unsigned char>& image, int x, int y);

  const std::vector<Track>& tracks() const { return tracks_; }
  const std::vector<Patch>& patches() const { return patches_; }
  const boost::shared_ptr<SIFT::Pyramid>& reference() const { return reference_; }

 private:
  // Whether the track moved into the frame (its current corner updated).
  bool track_one(Track& track, const Patch& patch, const SIFT::Pyramid& frame) const;

  std::vector<Track> tracks_;
  std::vector<Patch> patches_;
  boost::shared_ptr<SIFT::Pyramid> reference_;
};

}  // namespace slam

#endif  // ORBWEAVE_SLAM_TRACKING_SIMPLE_TRACKER_H

// Follows well-spread corners of a reference frame into later frames under one
// homography, for scenes that are (close to) a plane.
//
// start chooses up to slam.homography_tracker.number_of_start_corners (150)
// corners of the reference pyramid, best score first, at least about 8 level
// pixels apart on each level (a vision::BitMask per level). The homography H
// maps undistorted normalised coordinates (u, v, 1) of the reference camera to
// those of the current frame. Every track predicts each start corner through H,
// moved by the corner's own deviation from H in the last frame that found it:
// a scene is rarely one plane, and while the camera moves a corner off the
// plane that H follows drifts away from H's prediction (parallax) a little
// more in every frame, soon beyond the search window, while its deviation from
// one frame to the next stays small. A corner whose deviation puts it more
// than half a window from H's prediction is searched in a window there too,
// and the better of the two matches is taken: a deviation taken from a false
// match cannot lead the window away from the corner for good. The search
// picks a search level c and a template level i from the area ratio of the
// local warp, resamples an 8x8 template from reference level i, searches it
// in a window of ±slam.homography_tracker.search_distance (7) pixels on frame
// level c by mean-removed SSD (accepted up to
// slam.homography_tracker.ssd_threshold, 25000, and only at a true minimum of
// the window), refines the match to sub-pixel precision, and then refines H
// robustly over all matches (40 steps of vision::HomographyRefiner, and a last
// one that yields the inlier flags and the residual scale).
//
// A tracked corner is a vision::HomographyCorrespondence: first = the start
// corner's reference ray, first_weight = 1/2^i, second = the ray of the found
// position, second_weight = 1/2^c, error_scale = 1/sqrt(4^c + 4^i), cost = 0.
// A frame with fewer than 4 tracked corners leaves H as it was, clears the flags
// and sets the residual scale to 0, which callers read as a failed frame.
//
// Used by the basic initializer and by planar target tracking, on the frame
// thread only; no locks. A facade over a shared implementation: copies share
// the state. The reference pyramid is shared with the caller (start detects its
// corners, which writes to it).
#ifndef ORBWEAVE_SLAM_TRACKING_HOMOGRAPHY_TRACKER_H
#define ORBWEAVE_SLAM_TRACKING_HOMOGRAPHY_TRACKER_H

#include <cstdint>
#include <utility>
#include <vector>

#include <TooN/TooN.h>
#include <boost/shared_ptr.hpp>

#include "vision/camera_model.h"
#include "vision/detected_corner.h"
#include "vision/homography.h"
#include "vision/pyramid.h"

namespace slam {

class HomographyTracker {
 public:
  typedef vision::HomographyCorrespondence TrackedCorner;
  typedef std::pair<SIFT::DetectedCorner, SIFT::DetectedCorner> CornerPair;

  // No reference, identity homography.
  HomographyTracker();

  // Takes `reference` as the reference frame, chooses its start corners and sets
  // the homography to `homography`. A null reference leaves the tracker without
  // one (as after reset), with that homography.
  void start(const boost::shared_ptr<SIFT::Pyramid>& reference, const vision::CameraModel& camera,
             const TooN::Matrix<3, 3>& homography);

  // Tracks the start corners into `frame` and refines the homography. Without a
  // reference, starts on this frame (identity homography). The reference frame
  // itself tracks every start corner in place, all flagged, H untouched. A null
  // frame tracks nothing (a failed frame).
  void track(const boost::shared_ptr<SIFT::Pyramid>& frame, const vision::CameraModel& camera);

  // Back to no reference: identity homography, everything emptied.
  void reset();

  int num_tracked() const;
  const TooN::Matrix<3, 3>& homography() const;
  const std::vector<TrackedCorner>& tracked_corners() const;
  // One flag per tracked corner: an inlier of the last refinement.
  const std::vector<bool>& tracked_flags() const;
  // The start-corner index of each tracked corner.
  const std::vector<std::uint32_t>& tracked_indices() const;
  // A quarter of the robust cut-off of the last refinement (0 after start,
  // reset, or a frame with fewer than 4 tracked corners).
  double residual_scale() const;
  boost::shared_ptr<SIFT::Pyramid> get_reference_image() const;
  // (start corner, found corner) of every flagged tracked corner, in order: the
  // start corner in its level's pixels, the found corner at its search level
  // with score 0. Refilled on every call.
  const std::vector<CornerPair>& correspondences() const;

  struct Impl;

 private:
  boost::shared_ptr<Impl> impl_;
};

}  // namespace slam

#endif  // ORBWEAVE_SLAM_TRACKING_HOMOGRAPHY_TRACKER_H

// Decides, frame by frame after SLAM is started, when two views are good enough
// to build the first map.
//
// The start corners of a reference frame are followed into every later frame by
// a slam::HomographyTracker. From the flagged (inlier) tracks, each a pair of
// unit rays (x1 in the reference camera, x2 in the current one, taken onto
// their image planes z = 1), the relative pose X_current = R·X_reference + t
// with |t| = 1 is the robust minimum of the tracks' Sampson residuals
//
//   s = x2ᵀ E x1 / √((E x1)₀² + (E x1)₁² + (Eᵀx2)₀² + (Eᵀx2)₁²),   E = [t]× R,
//
// the first-order distance (in normalised image units) by which the two
// observations must move to meet the epipolar constraint, under Cauchy's cost
// c²·log(1 + s²/c²) with c = 2 pixels: a few wrong tracks pull no more than a
// residual of a couple of pixels does. With t = Q·e1 the parameters are
// δ = (δ0..δ2: R ← exp(δ0..2)·R, δ3, δ4: Q ← Q·exp(0, δ3, δ4)); the
// minimisation is Levenberg-Marquardt on the weighted normal equations
// (JᵀWJ + λ·diag)·δ = −JᵀWs, keeping a step only when the cost falls, at most
// 30 steps. The cost has more than one valley: a camera that moves sideways
// while it turns to keep the scene in view also fits a baseline along the
// optical axis, towards the tracked points, fairly well. So the minimisation
// starts from the prior rotation with seven directions of the baseline (the
// three axes and the four diagonals of the x-z and y-z planes) and from the
// previous step's pose, and the start that ends with the lowest cost wins.
// The pair is accepted when at least 8 tracks moved more than 8 pixels of the
// frame (each corner's position taken from its own pyramid level to level 0),
// the points lie in front of the reference camera (at most a quarter of them
// behind), the median depth of the first three is at most 40 baselines
// and at least 10 points see the two centres under an angle in (0.055, 2.0)
// rad. (About 3 degrees: a first map from all the tracks needs no more, and
// the 0.08 rad the initialisation once waited for held a slow walk's start for
// more than a second, 5 cm more of sideways motion, with no gain in accuracy.)
//
// A step (process):
//   1. restart (prior identity, counter 0, reference cleared, tracker reset)
//      unless the tracker holds ≥ 10 records, a residual scale ≤ 1e-4 and ≥ 6
//      flagged records;
//   2. without a reference, the gravity argument becomes the start gravity;
//   3. the homography tracker tracks the frame (starting on it when it has no
//      reference);
//   4. the first four steps after a restart return nothing;
//   5. the flagged tracks become pairs of unit rays; nothing while fewer than
//      8 tracks moved more than 8 level-0 pixels;
//   6. the rotation rate over dt turns the prior's rotation;
//   7. the relative pose is estimated from the prior rotation and the previous
//      step's pose (above), and sought again with the start gravity and this
//      frame's gravity as a measurement of its tilt when it disagrees with
//      them (estimate_pose);
//   8. the depth and parallax tests judge it: the sign of the translation that
//      puts most of the first three points in front, their median depth, the
//      points behind and the points of good parallax; it is returned when it
//      passes and, with usable readings, agrees with them (its rotation
//      turns the start gravity within kMaxGravityTilt of this frame's).
// A pose the readings refute after step 7 is one the tracks prefer to the
// levelled pose by more than their noise explains: then the tracks or a
// reading are wrong, and either makes a first map that is no surface. A
// dozen frames into a start without a gyro, 37 tracks fitted a pose 7
// degrees from the true turn, its baseline 85 degrees off, better than the
// true pose by 1.7 times the cost; the map built on it lost most of its
// points at its next keyframe and put the world frame 100 degrees off the
// floor. A hand's jolt tilts a reading for a frame or two. The pair is not
// accepted on such a step, and the next steps decide: the frame after that
// one fitted the true pose within a degree.
// The good list holds positions in the list of flagged records of the last step
// that reached the depth tests. An accepting step also lists the tracks it
// hands to the map: every flagged track whose point lies in front of both
// cameras and sees them under at least 0.02 rad. The pose is measured from all
// flagged tracks, and the map keeps them all: built from only the points of
// good parallax (ten or a few more, often close together), the first map's
// adjustment is free to turn the pose tens of degrees away. corner_ids and
// correspondences read that list.
//
// Frame thread only; no locks. A facade over a shared implementation: copies
// share the state. The list accessors return copies, so that the stereo
// initialisation's thread owns its data.
#ifndef ORBWEAVE_SLAM_MAPPING_BASIC_INITIALIZER_H
#define ORBWEAVE_SLAM_MAPPING_BASIC_INITIALIZER_H

#include <cstdint>
#include <utility>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <TooN/so3.h>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "slam/tracking/homography_tracker.h"
#include "vision/camera_model.h"
#include "vision/detected_corner.h"
#include "vision/pyramid.h"

namespace slam {

class BasicInitializer {
 public:
  // A pair of unit rays: (reference, current).
  typedef std::pair<TooN::Vector<3>, TooN::Vector<3> > RayPair;

  BasicInitializer();

  // Prior pose to identity, step counter to 0, reference cleared and the
  // homography tracker reset; the good list stays.
  void reset();

  // One step with the current frame; the relative pose from the reference frame
  // to this frame when the pair of views is accepted.
  boost::optional<TooN::SE3<double> > process(const boost::shared_ptr<SIFT::Pyramid>& frame,
                                              const vision::CameraModel& camera,
                                              const TooN::Vector<3>& gravity,
                                              const boost::optional<TooN::Vector<3> >& rotation_rate,
                                              double dt);

  // The gravity vector passed with the reference frame.
  TooN::Vector<3> start_gravity() const;
  // Per map track of the accepting step: the index of its start corner in the homography
  // tracker's start-corner list.
  std::vector<int> corner_ids() const;
  // Per map track of the accepting step: its (start corner, current corner) pair.
  std::vector<std::pair<SIFT::DetectedCorner, SIFT::DetectedCorner> > correspondences() const;
  boost::shared_ptr<SIFT::Pyramid> reference_image() const;
  const std::vector<HomographyTracker::TrackedCorner>& tracked_corners() const;
  const std::vector<bool>& tracked_flags() const;
  // The start-corner index of each tracked corner: the id its point has in a
  // map built from the accepted pair.
  const std::vector<std::uint32_t>& tracked_indices() const;

  // The robust width of the two-view cost, in pixels.
  static constexpr double kRobustWidthPixels = 2;
  // Gravity readings (reference, current), each in its camera's frame.
  typedef std::pair<TooN::Vector<3>, TooN::Vector<3> > GravityPair;
  // The largest angle between the current gravity and the reference gravity
  // turned by a relative rotation that counts as agreeing: a hand's
  // acceleration tilts an accelerometer's reading by a few degrees.
  static constexpr double kMaxGravityTilt = 5 * 3.14159265358979323846 / 180;
  // The noise of a gravity reading's direction (radians) when the two
  // readings join the tracks as a measurement of the tilt.
  static constexpr double kGravityNoise = 2 * 3.14159265358979323846 / 180;
  // A fit of the tracks within their noise: the F statistic of the cost's rise
  // from the lowest minimum (2 and n − 5 degrees of freedom) at most this.
  static constexpr double kGravityFitF = 4.0;

  // The relative pose of a step, (R, Q·e1): the lowest of the minima of the
  // robust Sampson cost of the unit ray pairs reached from `prior` with each
  // start direction of the baseline, and from `previous` when given. `pixel`
  // is the size of a pixel on the image plane z = 1 (1 / focal length).
  //
  // With `gravity` (the readings of the reference and the current frame, each
  // in its camera's frame): when that pose turns the reference gravity more
  // than kMaxGravityTilt away from the current one, the pose is refined again
  // with the readings as a measurement of the tilt (kGravityNoise), from the
  // prior turned to carry the one onto the other and each start direction,
  // and the lowest of those minima replaces it when it fits the tracks within
  // their noise (kGravityFitF).
  static TooN::SE3<double> estimate_pose(const std::vector<RayPair>& rays, const TooN::SO3<double>& prior,
                                         double pixel, const boost::optional<TooN::SE3<double> >& previous,
                                         const boost::optional<GravityPair>& gravity = boost::none);
  // Whether two gravity readings can tell a rotation's tilt: both finite and
  // non-zero, and less than 90 degrees apart.
  static bool usable_gravity(const TooN::Vector<3>& reference, const TooN::Vector<3>& current);
  // Whether rotation R turns the reference reading within kMaxGravityTilt of
  // the current one (usable readings, of any length).
  static bool agrees_with_gravity(const TooN::SO3<double>& R, const GravityPair& gravity);

  struct Impl;

 private:
  boost::shared_ptr<Impl> impl_;
};

}  // namespace slam

#endif  // ORBWEAVE_SLAM_MAPPING_BASIC_INITIALIZER_H

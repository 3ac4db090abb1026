// The basic initializer's state and its steps (see basic_initializer.h for the
// contract). Exposed so that tests can drive the gates and the depth tests with
// chosen data; other code goes through slam::BasicInitializer.
#ifndef ORBWEAVE_SLAM_MAPPING_BASIC_INITIALIZER_IMPL_H
#define ORBWEAVE_SLAM_MAPPING_BASIC_INITIALIZER_IMPL_H

#include <utility>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <boost/optional.hpp>

#include "slam/mapping/basic_initializer.h"
#include "slam/tracking/homography_tracker.h"

namespace slam {

struct BasicInitializer::Impl {
  // Tracks needed to go on, and the largest residual scale that still counts as
  // tracking.
  static constexpr int kMinTracked = 10;
  static constexpr int kMinFlagged = 6;
  static constexpr double kMaxResidualScale = 1e-4;
  // Steps after a restart that only track.
  static constexpr int kWarmUpSteps = 4;
  // Movement gate: at least this many flagged tracks moved by more than 8
  // pixels of the frame (level 0).
  static constexpr int kMinMoved = 8;
  static constexpr double kMinMovedSquared = 64;
  // Depth tests.
  static constexpr double kMaxMedianDepth = 40;
  static constexpr double kMinParallax = 0.055;
  static constexpr double kMaxParallax = 2.0;
  static constexpr int kMinGood = 10;
  // The tracks an accepted pose hands to the map: every point in front of
  // both cameras seen under at least this angle (the depth of a point seen
  // under less is no more than a guess).
  static constexpr double kMinMapParallax = 0.02;

  Impl();

  // Whether the current initialisation goes on (step 1).
  static bool keeps_going(int records, double residual_scale, int flagged);
  // The number of pairs whose corners lie more than 8 level-0 pixels apart
  // (each corner's position taken from its own level to level 0).
  static int count_moved(const std::vector<HomographyTracker::CornerPair>& pairs);
  // Step 8 for the candidate pose and the flagged ray pairs: fills `good`
  // (emptied first) and returns the candidate (its translation possibly
  // negated) when at least 10 points are good.
  static boost::optional<TooN::SE3<double> > evaluate(const std::vector<RayPair>& rays,
                                                      TooN::SE3<double> candidate, std::vector<int>& good);
  // Whether point P (reference frame) sees the reference centre and the
  // current centre C under an angle strictly inside (0.055, 2.0) rad.
  static bool good_parallax(const TooN::Vector<3>& P, const TooN::Vector<3>& C);
  // The positions of the tracks that an accepted pose hands to the map: each
  // triangulated point lies in front of both cameras and sees the two centres
  // under an angle in [kMinMapParallax, 2.0) rad. The pose is measured from
  // all flagged tracks, and a first map of only the few points of good
  // parallax (often ten or so, close together) leaves its adjustment free to
  // turn the pose far from it.
  static void select_map_tracks(const std::vector<RayPair>& rays, const TooN::SE3<double>& pose,
                                std::vector<int>& positions);

  // The Sampson residual of one pair of rays under `pose` (its translation
  // taken as a direction) and, when J is given, its derivative by the
  // refinement's parameters (see basic_initializer.h).
  static double sampson_residual(const TooN::Vector<3>& x1, const TooN::Vector<3>& x2, const TooN::SE3<double>& pose,
                                 TooN::Vector<5>* J);
  // The tilt residual of two gravity directions (unit, each in its camera's
  // frame) under rotation R: R·from × to, whose length is the sine of the
  // angle between them, and, when J is given, its derivative by the
  // refinement's parameters (R ← exp(δ0..δ2)·R: column k is (e_k × R·from) ×
  // to; the baseline's δ3, δ4 do not enter).
  static TooN::Vector<3> gravity_residual(const TooN::SO3<double>& R, const TooN::Vector<3>& from,
                                          const TooN::Vector<3>& to, TooN::Matrix<3, 5>* J);

  void restart();

  HomographyTracker tracker;
  std::vector<int> good;
  // The positions of the last accepted step's map tracks (select_map_tracks);
  // emptied by a step that is judged and not accepted.
  std::vector<int> map_tracks;
  bool reference_set;
  int frames_since_restart;
  TooN::SE3<double> prior;
  // The previous step's refined pose: one more start for this step's search,
  // since the pose changes little from frame to frame.
  boost::optional<TooN::SE3<double> > last_candidate;
  TooN::Vector<3> start_gravity;
  // Scratch of the steps, kept to spare allocations.
  std::vector<RayPair> rays;
};

}  // namespace slam

#endif  // ORBWEAVE_SLAM_MAPPING_BASIC_INITIALIZER_IMPL_H

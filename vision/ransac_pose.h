// Robust camera pose from 2-D/3-D correspondences of which many may be wrong.
//
// Both entry points run the preemptive RANSAC of preemptive_ransac.h with a pose as
// the model: the plain one draws samples of three correspondences for the three-point
// solver, the gravity-aided one samples of two for the two-point solver with known
// vertical direction. The best survivor gives the inlier flags, and an EPnP refit over
// the inliers can follow.
//
// A correspondence is an inlier of a pose (R, t) when the predicted direction
// P = R·point + t is within the angular threshold of the observed ray:
//
//     1 − (P·ray)/|P| ≤ threshold·threshold_scale
//
// (only directions are compared; the depth of P is not tested).
//
// Configuration, read at the start of every call through the global store's getters;
// the two variants share the keys but not their defaults, so whichever runs first in
// a process records its defaults for both:
//
//   key                                        plain    gravity
//   vision.ransac_pose_estimate.threshold      4e-05    5e-05   (on 1 − cos)
//   vision.ransac_pose_estimate.hypotheses     200      200
//   vision.ransac_pose_estimate.block_size     200      200
//   vision.ransac_pose_estimate.refine_pose    true     false
//
// Reentrant apart from the shared random streams (samples from random_double(), the
// pick among a solver's candidates from random_int()) and the configuration lock.
// Nothing is thrown; a failure shows as success == false.
#ifndef ORBWEAVE_VISION_RANSAC_POSE_H
#define ORBWEAVE_VISION_RANSAC_POSE_H

#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include "vision/camera_model.h"

namespace vision {

// One 2-D/3-D correspondence.
struct PoseCorrespondence {
  TooN::Vector<3> point;   // world coordinates
  TooN::Vector<3> ray;     // unit viewing ray of the observation, camera frame, z > 0
  double weight;           // sampling weight, > 0
  double threshold_scale;  // factor on the inlier threshold (4^level for pyramid level)
};

// The inlier test described above (false for non-finite values).
bool is_inlier(const TooN::SE3<double>& pose, const PoseCorrespondence& c, double threshold);

// The sampling weight of a correspondence: its `weight`.
double pose_correspondence_weight(const PoseCorrespondence& c);

// Three-point generator: runs pose_from_three_points on the sample's points and rays
// into `candidates` (cleared first) and copies candidate random_int() % n into the
// slot. Fails when there is no candidate.
bool three_point_hypothesis(TooN::SE3<double>& slot, const std::vector<PoseCorrespondence>& sample,
                            std::vector<TooN::SE3<double>>& candidates);

// State of the two-point generator: R_c, which takes +y onto the camera's gravity
// direction, and room for the solver's candidates.
struct TwoPointVerticalState {
  TooN::Matrix<3> rc;
  std::vector<TooN::SE3<double>> candidates;
};

// Two-point generator: solves for the two candidates (R_y(θ), t) from the normalised
// image points (ray.x/ray.z, ray.y/ray.z) and the points (already in a frame whose
// gravity is +y), and stores candidate random_int() % 2 as the pose (R_c·R_y(θ), t).
// Fails when the solver finds none.
bool two_point_vertical_hypothesis(TooN::SE3<double>& slot,
                                   const std::vector<PoseCorrespondence>& sample,
                                   TwoPointVerticalState& state);

// The preemptive RANSAC with the two-point generator (sample size 2).
int preemptive_ransac_with_gravity(const std::vector<PoseCorrespondence>& correspondences,
                                   const double& threshold, unsigned num_hypotheses,
                                   unsigned block_size, TooN::SE3<double>& pose,
                                   std::vector<bool>& inliers, TwoPointVerticalState& state,
                                   bool* hypothesis_found = nullptr);

// Plain variant. With fewer than 5 correspondences: failure and the identity pose,
// without sampling (the inlier flags are left as they were). Otherwise success when
// the best hypothesis has at least 5 inliers; with `refine_pose` set the pose of a
// success is refitted by EPnP over the inliers (their points and the pixels of their
// rays), which keeps the RANSAC pose when EPnP finds none. The flags and the success
// flag are those of the RANSAC result. When no sample produced a hypothesis the
// result is failure, whatever the identity pose might explain.
void ransac_pose_estimate(TooN::SE3<double>& pose,
                          const std::vector<PoseCorrespondence>& correspondences, bool& success,
                          const CameraModel& camera, std::vector<bool>& inliers);

// Gravity-aided variant. `gravity_in_camera` and `gravity_in_world` need no unit
// length. The correspondences' points are first rotated in place by R_g =
// frame_from_gravity(gravity_in_world, +y), so that the world's gravity points along
// +y; the pose found in that frame is returned composed with R_g, (R·R_g, t), so that
// it maps the caller's original world coordinates to the camera. With fewer than 4
// correspondences: failure and the identity pose. Otherwise as the plain variant,
// with 4 inliers needed; an EPnP refit does not keep the rotation consistent with
// gravity.
void ransac_pose_estimate_with_gravity(TooN::SE3<double>& pose,
                                       std::vector<PoseCorrespondence>& correspondences,
                                       bool& success, const CameraModel& camera,
                                       std::vector<bool>& inliers, TooN::Vector<3> gravity_in_camera,
                                       TooN::Vector<3> gravity_in_world);

}  // namespace vision

#endif  // ORBWEAVE_VISION_RANSAC_POSE_H

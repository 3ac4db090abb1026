// Camera pose from n ≥ 4 correspondences between world points and pixels (EPnP).
//
// Every world point is written as a weighted sum of four control points,
// p_i = Σ_j α_ij·c_j with Σ_j α_ij = 1 (c_0 the centroid, c_1..c_3 along the principal
// axes of the point cloud). The projection equations are linear in the control
// points' camera coordinates x (a 12-vector): for pixel (u_i, v_i)
//
//     Σ_j α_ij·(fx·x_j − (u_i − cx)·z_j) = 0,   Σ_j α_ij·(fy·y_j − (v_i − cy)·z_j) = 0,
//
// the 2n x 12 system M·x = 0. x lies near the span of the four singular vectors
// v_0..v_3 of MᵀM with the smallest singular values, x = Σ_a β_a·v_a, and the β follow
// from requiring the six control-point distances to equal the world ones:
// L·(β0², β0β1, β1², ..., β3²) = ρ with L (6 x 10) built from the v_a. Three linearised
// solutions of that system are refined by five Gauss-Newton steps each; each gives
// camera-frame points, a rigid alignment to the world points, and a mean squared
// reprojection error, and the best one wins.
//
// Only the pinhole part of the camera enters M; the reprojection error, and so the
// choice, uses the full camera model with its distortion. Reentrant; allocates the
// per-point arrays once per call.
#ifndef ORBWEAVE_VISION_EPNP_H
#define ORBWEAVE_VISION_EPNP_H

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include "vision/camera_model.h"

namespace vision {

// Estimates the world-to-camera pose from world points (n rows of x, y, z) and their
// level-0 pixels (n rows of u, v, distorted positions as CameraModel::project gives
// them). Returns the mean squared reprojection error of the chosen candidate in
// squared pixels and writes its pose. Returns +∞ and leaves `pose` untouched when no
// candidate had a finite error, for fewer than four correspondences, row counts that
// differ, non-finite input, or a decomposition that fails. Nothing is thrown.
double estimate_pose_epnp(const TooN::Matrix<TooN::Dynamic, 3>& world_points,
                          const TooN::Matrix<TooN::Dynamic, 2>& image_points,
                          const CameraModel& camera, TooN::SE3<double>& pose);

// Mean squared distance, in squared pixels, between the pixels and the projections of
// the world points through `pose` and the full camera model (distortion included).
double mean_squared_reprojection_error(const TooN::Matrix<TooN::Dynamic, 3>& world_points,
                                       const TooN::Matrix<TooN::Dynamic, 2>& image_points,
                                       const CameraModel& camera, const TooN::SE3<double>& pose);

// Least-squares solution of the 6x4 system A·x ≈ b by Householder QR; A and b are
// overwritten. Column k's reflection is built from the column scaled by its largest
// magnitude η (A1_k = σ·(new diagonal), A2_k = −η·σ = R_kk); x follows by
// back-substitution through R. Returns true when a column was zero from its diagonal
// down; its terms are then 0 and x is not finite.
bool epnp_qr_solve(TooN::Matrix<6, 4>& a, TooN::Vector<6>& b, TooN::Vector<4>& x);

}  // namespace vision

#endif  // ORBWEAVE_VISION_EPNP_H

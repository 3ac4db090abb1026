// Robust Gauss-Newton refinement of a homography over a fixed list of
// correspondences.
//
// For a correspondence with first point p, second point q (homogeneous) and error
// scale s, under H with rows h1, h2, h3:
//   o = h3·p,  prediction (px, py) = (h1·p, h2·p)/o
//   r = s·((px, py) − (q.x, q.y)/q.w),  e = |r|²
//   J_x = (s/o)·(pᵀ, 0, 0, 0, −px·pᵀ),  J_y = (s/o)·(0, 0, 0, pᵀ, −py·pᵀ)
// (derivatives with respect to the nine entries of H, row-major). Each iterate()
// weighs the correspondences with Tukey's biweight against c = 4·σ², σ² from the
// median e (robust_scale_from_residuals), and solves
//   (0.005·I + Σ w·(J_xᵀJ_x + J_yᵀJ_y))·δ = −Σ w·(r_x·J_x + r_y·J_y)
// by Cholesky, H += δ (H is not rescaled). Correspondences whose residual,
// Jacobian or weight is not finite (o = 0 under a degenerate H) take no part in
// the step and are never inliers.
//
// The refiner keeps a reference to the list, which must outlive it; its buffers
// follow the list's length at every call. One thread at a time; it lives for one
// tracking step.
#ifndef ORBWEAVE_VISION_HOMOGRAPHY_REFINER_H
#define ORBWEAVE_VISION_HOMOGRAPHY_REFINER_H

#include <vector>

#include <TooN/Cholesky.h>
#include <TooN/TooN.h>

#include "vision/homography.h"
#include "vision/robust_scale.h"

namespace vision {

class HomographyRefiner {
 public:
  // Damping added to the diagonal of every step's normal matrix.
  static constexpr double kDamping = 0.005;

  // Binds the list (not copied) and sizes the buffers for its current length.
  explicit HomographyRefiner(const std::vector<HomographyCorrespondence>& correspondences);
  // A temporary list would be gone before the first iterate().
  explicit HomographyRefiner(std::vector<HomographyCorrespondence>&& correspondences) = delete;

  // One robust step on `homography`. Optional outputs: `inliers` (resized to the
  // list; true where e < c), `scale` (c/4, that is σ², 0 without
  // correspondences) and `condition` (largest over eighth-largest singular value
  // of Σ w²·(J_xᵀJ_x + J_yᵀJ_y), NaN when that matrix cannot be decomposed: an
  // entry not finite or beyond 1e100, or no convergence). A
  // correspondence with e = 0 when c = 0 gets weight 1.
  void iterate(TooN::Matrix<3>& homography, std::vector<bool>* inliers, double* scale,
               double* condition, double lower_bound, double upper_bound);

 private:
  const std::vector<HomographyCorrespondence>* correspondences_;
  std::vector<double> jacobian_;   // 18 per correspondence: x row, then y row
  std::vector<double> residuals_;  // 2 per correspondence
  std::vector<double> weights_;    // Tukey weight per correspondence (0 when skipped)
  slam::SquaredResiduals squared_residuals_;
  TooN::Matrix<9> normal_matrix_;
  TooN::Vector<9> gradient_;
  TooN::Cholesky<9> cholesky_;
  TooN::Vector<9> update_;
};

}  // namespace vision

#endif  // ORBWEAVE_VISION_HOMOGRAPHY_REFINER_H

// Homography estimation from point correspondences between two images of a plane,
// many of which may be wrong matches.
//
// A homography H (3x3, row-major, rows h1, h2, h3; defined up to scale) maps the
// first point p of a correspondence onto the second. The prediction of p is
// (h1·p / h3·p, h2·p / h3·p), the residual is prediction − (second.x, second.y)/second.w
// and the transfer error is error_scale²·|residual|²; a correspondence is an inlier
// when its error is at most a threshold. The test does not depend on the scale of H.
//
// The estimators: a minimal four-point solver, a normalised weighted DLT fit, the
// preemptive RANSAC over four-point samples, an inlier-and-refit pass, and
// find_homography_ransac, which chains RANSAC and up to ten refit passes. All are
// reentrant apart from the shared uniform random stream used for sampling and the
// configuration store's lock.
#ifndef ORBWEAVE_VISION_HOMOGRAPHY_H
#define ORBWEAVE_VISION_HOMOGRAPHY_H

#include <cstdint>
#include <vector>

#include <TooN/TooN.h>

namespace vision {

// One point correspondence; the homography maps `first` onto `second`. Callers derive
// the three factors from per-point scales a (first) and b (second):
// first_weight = 1/a, second_weight = 1/b, error_scale = 1/√(a² + b²).
struct HomographyCorrespondence {
  TooN::Vector<3> first;    // homogeneous (x, y, w)
  double first_weight;      // weight in the DLT's normalisation of the first points
  TooN::Vector<3> second;   // homogeneous (x, y, w)
  double second_weight;     // weight in the DLT's normalisation of the second points
  double error_scale;       // factor on the transfer residual
  std::int32_t cost;        // match cost; the sampling weight is exp(−cost)
};

// Inlier threshold of find_homography_ransac on the transfer error.
constexpr double kHomographyRansacThreshold = 23.96;

// error_scale²·|prediction − second|² as described above.
double transfer_error(const TooN::Matrix<3>& homography, const HomographyCorrespondence& c);

// transfer_error(homography, c) ≤ threshold (false for a non-finite error).
bool is_inlier(const TooN::Matrix<3>& homography, const HomographyCorrespondence& c,
               double threshold);

// exp(−cost): the sampling weight of the RANSAC.
double correspondence_weight(const HomographyCorrespondence& c);

// The homography with H33 = 1 that maps the (x, y) of the first points of
// sample[0..3] exactly onto those of their second points (third coordinates taken
// as 1): H = B·A⁻¹, where A and B take the projective basis e1, e2, e3, (1, 1, 1) onto
// the first and the second four points. A sample with three collinear points on
// either side (or fewer than four entries) has no such homography: every entry is
// then NaN, which fails every inlier test.
void homography_from_four_points(TooN::Matrix<3>& homography,
                                 const std::vector<HomographyCorrespondence>& sample);

// Preemptive RANSAC (see preemptive_ransac.h) over four-point samples drawn with
// probability exp(−cost), scored with is_inlier. Every generated hypothesis counts
// as valid. Returns the inlier count of the returned homography; `hypothesis_found`
// (optional) tells whether the returned homography came from a four-point sample
// (false when nothing could be sampled and the starting model came back).
int ransac_homography(const std::vector<HomographyCorrespondence>& correspondences,
                      const double& threshold, unsigned num_hypotheses, unsigned block_size,
                      TooN::Matrix<3>& homography, std::vector<bool>& inliers,
                      bool* hypothesis_found = nullptr);

// Normalised, weighted DLT over [begin, end). With f_i, s_i the homogeneous points,
// a_i, b_i their weights and e_i the error scale:
//   c1 = Σa_i·f_i / Σa_i,  d1 = Σ|a_i·f_i − c1| / Σa_i,  σ1 = √2/d1 (c2, d2, σ2 alike)
//   T1 = [[σ1, 0, −σ1·c1.x], [0, σ1, −σ1·c1.y], [0, 0, c1.w]],  q_i = e_i·T1·f_i
//   x'_i = σ2·(s_i.x − c2.x),  y'_i = σ2·(s_i.y − c2.y)
//   rows (0ᵀ, −q_iᵀ, y'_i·q_iᵀ) and (q_iᵀ, 0ᵀ, −x'_i·q_iᵀ) of A (9 columns)
//   G = unit eigenvector of AᵀA with the smallest eigenvalue (row-major 3x3)
//   H = T2⁻¹·G·T1,  T2⁻¹ = [[1/σ2, 0, c2.x], [0, 1/σ2, c2.y], [0, 0, c2.w]].
// H is not rescaled and its sign is the eigen-solver's. Returns false, leaving H
// unchanged, for fewer than four correspondences, weight sums or spreads that are
// not positive, or non-finite values.
bool homography_dlt(TooN::Matrix<3>& homography,
                    std::vector<HomographyCorrespondence>::const_iterator begin,
                    std::vector<HomographyCorrespondence>::const_iterator end);

// One inlier-and-refit pass: `inliers` is cleared and refilled with the
// correspondences whose transfer error under H is at most `threshold` (and `flags`,
// when given, resized and set to match). With fewer than four inliers, or a DLT that
// fails, H is left unchanged and the result is false. Otherwise H is replaced by the
// DLT over the inliers and the result is whether the Frobenius norm of the change is
// below 1e−5 (entries compared without normalising the scale).
bool refine_homography(TooN::Matrix<3>& homography,
                       const std::vector<HomographyCorrespondence>& correspondences,
                       std::vector<HomographyCorrespondence>& inliers, double threshold,
                       std::vector<bool>* flags);

// RANSAC (threshold kHomographyRansacThreshold, with the hypothesis count and block
// size read from "vision.find_homography_ransac.num_hypotheses" (default 50) and
// "vision.find_homography_ransac.block_size" (default 1000) at every call), then up to
// ten refit passes until one converges (success when it kept at least 6 inliers) or
// keeps fewer than 4 (failure); after ten passes success means at least 6 inliers in
// the last. The homography is written in every case and `inliers` holds the inlier
// flags of exactly that homography. With fewer than four correspondences that can be
// drawn (too few, or too few of positive weight) the result is failure with an all-NaN
// homography and no flag set. Nothing is thrown.
void find_homography_ransac(TooN::Matrix<3>& homography,
                            const std::vector<HomographyCorrespondence>& correspondences,
                            bool& success, std::vector<bool>& inliers);

}  // namespace vision

#endif  // ORBWEAVE_VISION_HOMOGRAPHY_H

/*
 * Fits a 3x3 homography to point pairs that may contain wrong matches, moving from a coarse guess
 * to a least-squares fit. RANSAC turns four-pair samples into candidate models, and later passes
 * collect the pairs that agree with the current model and solve a normalised linear system over
 * them. NaN stands for a missing model, because it spreads through the transfer error and fails
 * the inlier comparison. Sampling has to come before refitting, since a refit needs a model to
 * choose its pairs.
 */
#include "vision/homography.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>

#include <TooN/SymEigen.h>

#include "config/config.h"
#include "vision/pose_matrix.h"
#include "vision/preemptive_ransac.h"

namespace vision {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TooN::Matrix<3> nan_matrix() {
  TooN::Matrix<3> m;
  for (int r = 0; r < 3; ++r) m[r] = TooN::makeVector(kNaN, kNaN, kNaN);
  return m;
}

// Never divides by the determinant, so a singular matrix gives finite entries that can still be
// tested.
TooN::Matrix<3> adjugate(const TooN::Matrix<3>& m) {
  // Columns of m⁻¹·det(m) are the cross products of m's rows.
  TooN::Matrix<3> adj;
  adj.T()[0] = m[1] ^ m[2];
  adj.T()[1] = m[2] ^ m[0];
  adj.T()[2] = m[0] ^ m[1];
  return adj;
}

// Scalar triple product: between TooN vectors * is the dot product and ^ the cross product.
double det(const TooN::Matrix<3>& m) { return m[0] * (m[1] ^ m[2]); }

// The matrix taking e1, e2, e3 and (1, 1, 1) onto the four points (x, y, 1), up to
// scale: P·diag(λ) with λ ∝ P⁻¹·p4 for P = [p1 | p2 | p3]. Its determinant is 0 when
// three of the points are collinear.
TooN::Matrix<3> basis_to_points(const TooN::Vector<2> (&points)[4]) {
  TooN::Matrix<3> p;
  for (int j = 0; j < 3; ++j) p.T()[j] = TooN::makeVector(points[j][0], points[j][1], 1.0);
  // For (0,0), (1,0), (0,1) and fourth point (1,1), lambda is (−1, 1, 1), as −p1 + p2 + p3 = (1,
  // 1, 1). The adjugate omits the factor 1/det(P), which changes only the overall scale.
  const TooN::Vector<3> lambda = adjugate(p) * TooN::makeVector(points[3][0], points[3][1], 1.0);
  for (int j = 0; j < 3; ++j) p.T()[j] *= lambda[j];
  return p;
}

// The generator of the RANSAC: every four-point sample gives a hypothesis.
struct NoState {};

bool four_point_hypothesis(TooN::Matrix<3>& slot,
                           const std::vector<HomographyCorrespondence>& sample, NoState&) {
  homography_from_four_points(slot, sample);
  return true;
}

}  // namespace

double transfer_error(const TooN::Matrix<3>& homography, const HomographyCorrespondence& c) {
  const double w = homography[2] * c.first;
  const double dx = (homography[0] * c.first) / w - c.second[0] / c.second[2];
  const double dy = (homography[1] * c.first) / w - c.second[1] / c.second[2];
  // With error_scale 1/√2 a residual of (3, 4) gives 0.5 · 25 = 12.5. A zero w makes the result
  // infinite or NaN.
  return c.error_scale * c.error_scale * (dx * dx + dy * dy);
}

bool is_inlier(const TooN::Matrix<3>& homography, const HomographyCorrespondence& c,
               double threshold) {
  // NaN compares false here; the form !(error > threshold) would accept it.
  return transfer_error(homography, c) <= threshold;
}

double correspondence_weight(const HomographyCorrespondence& c) {
  // Cost 0 gives weight 1 and cost 10 about 4.5e−5; from about 746 on the result underflows to 0.
  // Converting before negating keeps the smallest int32 from overflowing.
  return std::exp(-static_cast<double>(c.cost));
}

void homography_from_four_points(TooN::Matrix<3>& homography,
                                 const std::vector<HomographyCorrespondence>& sample) {
  if (sample.size() < 4) {
    homography = nan_matrix();
    return;
  }
  TooN::Vector<2> first[4], second[4];
  for (int i = 0; i < 4; ++i) {
    first[i] = sample[i].first.slice<0, 2>();
    second[i] = sample[i].second.slice<0, 2>();
  }
  const TooN::Matrix<3> a = basis_to_points(first);
  const TooN::Matrix<3> b = basis_to_points(second);
  // Three collinear points leave a zero column or dependent columns, hence a zero determinant. The
  // test is exact, so nearly collinear samples go through and yield a model.
  if (det(a) == 0 || det(b) == 0) {
    homography = nan_matrix();
    return;
  }
  // H = B·A⁻¹ = B·adj(A)/det(A); the scale is fixed by H33 = 1 instead.
  homography = b * adjugate(a);
  // If H33 is 0, it becomes 0/0 = NaN, so w in transfer_error is NaN and no correspondence passes.
  homography /= homography[2][2];
}

int ransac_homography(const std::vector<HomographyCorrespondence>& correspondences,
                      const double& threshold, unsigned num_hypotheses, unsigned block_size,
                      TooN::Matrix<3>& homography, std::vector<bool>& inliers,
                      bool* hypothesis_found) {
  NoState state;
  return preemptive_ransac<four_point_hypothesis>(correspondences, correspondence_weight,
                                                  threshold, num_hypotheses, block_size,
                                                  homography, inliers, state, 4, hypothesis_found);
}

bool homography_dlt(TooN::Matrix<3>& homography,
                    std::vector<HomographyCorrespondence>::const_iterator begin,
                    std::vector<HomographyCorrespondence>::const_iterator end) {
  if (std::distance(begin, end) < 4) return false;

  TooN::Vector<3> c1 = TooN::Zeros, c2 = TooN::Zeros;
  double sum1 = 0, sum2 = 0;
  for (auto it = begin; it != end; ++it) {
    c1 += it->first_weight * it->first;
    c2 += it->second_weight * it->second;
    sum1 += it->first_weight;
    sum2 += it->second_weight;
  }
  // The negated form also catches NaN sums, which a test for <= 0 would let through.
  if (!(sum1 > 0 && sum2 > 0)) return false;
  c1 /= sum1;
  c2 /= sum2;
  double d1 = 0, d2 = 0;
  for (auto it = begin; it != end; ++it) {
    d1 += TooN::norm(it->first_weight * it->first - c1);
    d2 += TooN::norm(it->second_weight * it->second - c2);
  }
  d1 /= sum1;
  d2 /= sum2;
  if (!(d1 > 0 && d2 > 0)) return false;
  // With unit weights and w = 1, a mean distance of 10 gives s1 ≈ 0.141, which brings the mean
  // distance to √2. This keeps the entries of the normal matrix at similar magnitudes.
  const double s1 = std::sqrt(2.0) / d1;
  const double s2 = std::sqrt(2.0) / d2;
  const TooN::Matrix<3> t1 = TooN::Data(s1, 0, -s1 * c1[0], 0, s1, -s1 * c1[1], 0, 0, c1[2]);

  // AᵀA accumulated row by row; each row is sparse in blocks of three.
  TooN::Matrix<9> normal = TooN::Zeros;
  for (auto it = begin; it != end; ++it) {
    // Scaling q scales both rows, so each pair enters the normal matrix with error_scale², the
    // factor used in transfer_error.
    const TooN::Vector<3> q = it->error_scale * (t1 * it->first);
    const double x = s2 * (it->second[0] - c2[0]);
    const double y = s2 * (it->second[1] - c2[1]);
    TooN::Vector<9> row1, row2;
    // With g holding the rows g1, g2, g3, row1·g = −g2·q + y·(g3·q), which is 0 when the predicted
    // y matches. Row2 does the same for x.
    row1.slice<0, 3>() = TooN::Zeros;
    row1.slice<3, 3>() = -q;
    row1.slice<6, 3>() = y * q;
    row2.slice<0, 3>() = q;
    row2.slice<3, 3>() = TooN::Zeros;
    row2.slice<6, 3>() = -x * q;
    normal += row1.as_col() * row1.as_row();
    normal += row2.as_col() * row2.as_row();
  }
  if (!all_finite(normal)) return false;

  // Eigenvalues come in increasing order; row 0 belongs to the smallest.
  TooN::SymEigen<9> eigen(normal);
  // This unit vector minimises |A·g|², and the unit length rules out g = 0. Four pairs give 8 rows
  // for 9 unknowns, so an exact solution then exists.
  const TooN::Vector<9> g = eigen.get_evectors()[0];
  TooN::Matrix<3> normalised;
  for (int r = 0; r < 3; ++r) normalised[r] = g.slice(3 * r, 3);
  const TooN::Matrix<3> t2_inverse = TooN::Data(1 / s2, 0, c2[0], 0, 1 / s2, c2[1], 0, 0, c2[2]);
  // Read right to left: t1 normalises a first point, the fit maps it, and t2_inverse returns it to
  // second-image coordinates.
  const TooN::Matrix<3> result = t2_inverse * normalised * t1;
  if (!all_finite(result)) return false;
  homography = result;
  return true;
}

bool refine_homography(TooN::Matrix<3>& homography,
                       const std::vector<HomographyCorrespondence>& correspondences,
                       std::vector<HomographyCorrespondence>& inliers, double threshold,
                       std::vector<bool>* flags) {
  inliers.clear();
  if (flags) flags->resize(correspondences.size());
  for (std::size_t i = 0; i < correspondences.size(); ++i) {
    // Tested against the incoming model, so the list and flags describe that one and not the refit
    // written below.
    const bool inlier = is_inlier(homography, correspondences[i], threshold);
    if (inlier) inliers.push_back(correspondences[i]);
    if (flags) (*flags)[i] = inlier;
  }
  if (inliers.size() < 4) return false;

  TooN::Matrix<3> refit;
  if (!homography_dlt(refit, inliers.begin(), inliers.end())) return false;
  double change2 = 0;
  // Entries are compared raw, so the same mapping at another scale counts as a change. The RANSAC
  // model has H33 = 1 while the DLT sets its own scale, so a first pass can report a large change
  // for an equivalent model.
  for (int r = 0; r < 3; ++r) change2 += TooN::norm_sq(refit[r] - homography[r]);
  homography = refit;
  return std::sqrt(change2) < 1e-5;
}

void find_homography_ransac(TooN::Matrix<3>& homography,
                            const std::vector<HomographyCorrespondence>& correspondences,
                            bool& success, std::vector<bool>& inliers) {
  success = false;
  try {
    const int num_hypotheses = slam::global_config.get_int(
        "vision.find_homography_ransac.num_hypotheses", 50);
    const int block_size = slam::global_config.get_int(
        "vision.find_homography_ransac.block_size", 1000);

    // Every slot is overwritten by the generator; the starting model only shows when
    // nothing could be sampled, and then it reads as "no homography".
    homography = nan_matrix();
    bool sampled = false;
    // Negative settings are clamped first; cast directly, −1 would become 4294967295 hypotheses.
    const int count = ransac_homography(
        correspondences, kHomographyRansacThreshold, static_cast<unsigned>(std::max(num_hypotheses, 0)),
        static_cast<unsigned>(std::max(block_size, 0)), homography, inliers, &sampled);
    if (!sampled) {
      homography = nan_matrix();
      inliers.assign(correspondences.size(), false);
      return;
    }

    std::vector<HomographyCorrespondence> inlier_list;
    inlier_list.reserve(2 * static_cast<std::size_t>(count));
    bool decided = false;
    // A false return can mean too few inliers, a failed fit or a model still moving. Only the
    // first ends the loop, recognised by the list size.
    for (int pass = 0; pass < 10 && !decided; ++pass) {
      if (refine_homography(homography, correspondences, inlier_list, kHomographyRansacThreshold,
                            nullptr)) {
        // Convergence alone is not enough: a stable model with 4 or 5 inliers still ends as a
        // failure.
        success = inlier_list.size() >= 6;
        decided = true;
      } else if (inlier_list.size() < 4) {
        success = false;
        decided = true;
      }
    }
    if (!decided) success = inlier_list.size() >= 6;
    // The flags describe the homography handed back, which the last pass refitted.
    flag_inliers(correspondences, homography, kHomographyRansacThreshold, inliers);
  } catch (const std::exception&) {
    // Only the allocator can throw here; report failure rather than let it end a
    // worker thread.
    success = false;
    // A refit may already have replaced the model when the exception arrives, so it is reset to
    // agree with the failure flag.
    homography = nan_matrix();
    inliers.assign(correspondences.size(), false);
  }
}

}  // namespace vision

/*
 * Fits planes to 3-D points, by plain least squares and by random sampling. One helper does the
 * least-squares work; the Plane constructor turns its failure into an exception and fit() into a
 * false result. PlaneEstimate runs its sampling from the constructor, passes the winner's inliers
 * through fit(), and sets valid only when a supported plane was found. The two diagnostic
 * estimators work on the same stored points, direction and limits, but leave the plane and valid
 * members alone and print to standard output.
 */
#include "vision/plane.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "vision/numeric.h"
#include "vision/pose_matrix.h"
#include "vision/random.h"

namespace vision {
namespace {

// Least-squares plane of the selected points. False when their scatter cannot be
// decomposed (non-finite or huge coordinates) or the decomposition does not
// converge. An empty selection gives NaN values.
bool least_squares_plane(const std::vector<TooN::Vector<3> >& points, const std::vector<int>* indices,
                         Plane& plane) {
  const size_t n = indices ? indices->size() : points.size();
  TooN::Vector<3> centroid = TooN::Zeros;
  for (size_t k = 0; k < n; ++k) centroid += points[indices ? (*indices)[k] : k];
  centroid /= static_cast<double>(n);
  TooN::Matrix<3> scatter = TooN::Zeros;
  for (size_t k = 0; k < n; ++k) {
    const TooN::Vector<3> d = points[indices ? (*indices)[k] : k] - centroid;
    // The sum of outer products is not divided by n: a common scale changes the singular values
    // but not their directions.
    scatter += d.as_col() * d.as_row();
  }
  Svd<3, 3> svd(scatter);
  if (!svd.ok()) return false;
  // Row i of Vᵀ is the i-th right singular vector. The smallest value is looked up by index, so
  // nothing here depends on the order of the singular values.
  TooN::Vector<3> normal = svd.get_V().T()[svd.smallest_index()];
  normal /= std::sqrt(normal * normal);
  plane = Plane(centroid, normal);
  return true;
}

}  // namespace

Plane::Plane(const std::vector<TooN::Vector<3> >& points) {
  if (!least_squares_plane(points, nullptr, *this)) throw 0;
}

bool Plane::fit(const std::vector<TooN::Vector<3> >& points, const std::vector<int>* indices,
                Plane& plane) {
  // The helper would report success on an empty selection with a 0/0 centroid, so that case has to
  // be caught here.
  if ((indices ? indices->size() : points.size()) == 0) return false;
  // Non-finite coordinates make the scatter undecomposable.
  Plane fitted;
  if (!least_squares_plane(points, indices, fitted)) return false;
  plane = fitted;
  return true;
}

void Plane::update_from(const Plane& other) {
  // The normal is replaced first because the next line projects onto it, and that projection needs
  // unit length. With point (0, 0, 5), other.point (3, 0, 2) and normal (0, 0, 1) the offset is
  // −3, so the point becomes (0, 0, 2) and keeps its x and y.
  normal = (normal * other.normal < 0) ? TooN::Vector<3>(-other.normal) : other.normal;
  point += ((other.point - point) * normal) * normal;
}

}  // namespace vision

namespace slam {
namespace {

// Iterations, not usable samples: a repeated index or a rejected normal uses one up without a
// redraw.
const int kRansacIterations = 500;
const int kVerboseIterations = 250;

}  // namespace

bool NormalBand::admits(const TooN::Vector<3>& n, const TooN::Vector<3>& d) const {
  // Only n is normalised here, so d must already have unit length. The absolute value makes n and
  // −n equivalent. With across_cos 0.9 and along_cos 0.1, c = 0.95 and c = 0.05 pass while c = 0.5
  // fails.
  const double c = std::fabs(n * d) / std::sqrt(n * n);
  return c >= across_cos || c <= along_cos;
}

// Without a band the stored limits are {0, 1}, which no cosine magnitude fails, and banded skips
// the test as well.
PlaneEstimate::PlaneEstimate(const std::vector<TooN::Vector<3> >& points_,
                             const TooN::Vector<3>& direction_, double threshold_,
                             unsigned int min_points_, const NormalBand* band_)
    : valid(false),
      points(&points_),
      direction(direction_ / std::sqrt(direction_ * direction_)),
      threshold(threshold_),
      min_points(min_points_),
      banded(band_ != nullptr),
      band(band_ != nullptr ? *band_ : NormalBand{0, 1}) {
  if (points_.empty() || points_.size() < min_points) return;
  vision::Plane found;
  double support = 0;
  if (fit_ransac(found, support) && support > 0) {
    plane = found;
    valid = true;
  }
}

bool PlaneEstimate::fit_ransac(vision::Plane& result, double& support) {
  const std::vector<TooN::Vector<3> >& p = *points;
  const size_t n = p.size();
  if (n == 0) return false;
  // Starting at min_points with a strict comparison below means that a minimum of 10 needs 11
  // inliers to win.
  size_t best = min_points;
  bool found = false;
  vision::Plane best_plane;
  for (int iteration = 0; iteration < kRansacIterations; ++iteration) {
    const size_t i0 = static_cast<size_t>(vision::random_int()) % n;
    const size_t i1 = static_cast<size_t>(vision::random_int()) % n;
    const size_t i2 = static_cast<size_t>(vision::random_int()) % n;
    if (i0 == i1 || i0 == i2 || i1 == i2) continue;
    TooN::Vector<3> normal = (p[i1] - p[i0]) ^ (p[i2] - p[i0]);
    const double length_squared = normal * normal;
    // The cross product's length is twice the triangle's area, so this drops nearly collinear
    // triples whose normal would be mostly rounding error. The negated form rejects NaN too.
    if (!(length_squared >= 1e-10)) continue;
    normal /= std::sqrt(length_squared);
    // Testing the band before the counting loop saves a pass over all points for a normal that
    // cannot be used.
    if (banded && !band.admits(normal, direction)) continue;
    size_t count = 0;
    TooN::Vector<3> sum = TooN::Zeros;
    for (size_t k = 0; k < n; ++k) {
      if (std::fabs((p[k] - p[i0]) * normal) < threshold) {
        ++count;
        sum += p[k];
      }
    }
    if (count > best) {
      best = count;
      // The point moves to the inlier centroid, but the normal is still the one from the triple
      // until the refinement below.
      best_plane = vision::Plane(sum / static_cast<double>(count), normal);
      support = static_cast<double>(count);
      found = true;
    }
  }
  if (!found) return false;

  // Least-squares refinement over the inliers, repeated while it gains support.
  std::vector<int> inliers;
  inliers.reserve(best + 5);
  // Each round collects the inliers of the current plane, fits them and goes on only if they
  // outnumber the best so far. Starting from 40, a round with 46 continues; if the next also finds
  // 46, its fit is kept and the loop stops. The count must rise each time and cannot pass n, so
  // the loop ends.
  for (;;) {
    inliers.clear();
    for (size_t k = 0; k < n; ++k)
      if (std::fabs(best_plane.signed_distance(p[k])) < threshold) inliers.push_back(static_cast<int>(k));
    vision::Plane fitted;
    if (!vision::Plane::fit(p, &inliers, fitted)) return false;
    // A refinement that tilts the plane out of its band is not taken.
    if (banded && !band.admits(fitted.normal, direction)) break;
    best_plane = fitted;
    if (inliers.size() <= best) break;
    best = inliers.size();
  }
  result = best_plane;
  return true;
}

bool PlaneEstimate::fit_verbose(vision::Plane& result, double& score) {
  const std::vector<TooN::Vector<3> >& p = *points;
  const size_t n = p.size();
  if (n == 0) return false;
  const TooN::Vector<3>& d = direction;
  size_t best = 0;
  for (int iteration = 0; iteration < kVerboseIterations; ++iteration) {
    const size_t i0 = static_cast<size_t>(vision::random_int()) % n;
    const size_t i1 = static_cast<size_t>(vision::random_int()) % n;
    if (i0 == i1) continue;
    const TooN::Vector<3> step = p[i1] - p[i0];
    // The normal is perpendicular to both the step and the direction, so the plane contains the
    // direction and two points are enough to define it.
    TooN::Vector<3> normal = step ^ d;
    const double length_squared = normal * normal;
    if (!(length_squared >= 1e-10)) continue;
    normal /= std::sqrt(length_squared);
    if (std::fabs(step * d) > 0.9) continue;
    // For a unit d this is the step without its component along d: d = (0, 0, 1) and step = (3, 0,
    // 0.5) give (3, 0, 0).
    TooN::Vector<3> across = (d ^ step) ^ d;
    across /= std::sqrt(across * across);

    vision::RunningStats along_across, along_down;
    size_t count = 0;
    TooN::Vector<3> sum = TooN::Zeros;
    for (size_t k = 0; k < n; ++k) {
      if (!(std::fabs((p[k] - p[i0]) * normal) < threshold)) continue;
      const double a = p[k] * across;
      const double b = -(p[k] * d);
      along_across.add(a);
      along_down.add(b);
      std::cout << a << ", " << b << "\n";
      ++count;
      sum += p[k];
    }
    if (count < min_points || count == 0) continue;
    const double sa = along_across.stddev();
    const double sb = along_down.stddev();
    const TooN::Vector<3> centroid = sum / static_cast<double>(count);
    // The required spread grows with the centroid's distance from the origin: at distance 2 both
    // deviations must reach 0.2.
    const double spread = 0.1 * std::sqrt(centroid * centroid);
    if (sa < spread || sb < spread) continue;
    // Rejects strips more than five times longer one way than the other, such as deviations 1.0
    // and 0.15.
    if (sb / sa < 0.2 || sa / sb < 0.2) continue;
    if (count <= best) continue;
    result = vision::Plane(centroid, normal);
    score = 2.0 * static_cast<double>(count);
    std::cout << "BEST: " << sa << ", " << sb << "\n";
    best = count;
  }
  return min_points < best;
}

bool PlaneEstimate::fit_verbose_all(vision::Plane& result, double& score) {
  const std::vector<TooN::Vector<3> >& p = *points;
  const TooN::Vector<3>& d = direction;
  std::vector<double> heights;
  heights.reserve(p.size());
  for (size_t k = 0; k < p.size(); ++k) heights.push_back(p[k] * d);
  std::sort(heights.begin(), heights.end());

  double modal_height = 0;
  size_t modal_count = 0;
  // Each height is tried as the centre of an open window of half-width threshold. Heights 0, 1.0,
  // 1.02 and 1.04 with threshold 0.03 give counts 1, 2, 3 and 2, so 1.02 wins. On a tie the lowest
  // height stays, since the list is sorted.
  for (size_t i = 0; i < heights.size(); ++i) {
    size_t count = 0;
    for (size_t j = 0; j < heights.size(); ++j)
      if (std::fabs(heights[j] - heights[i]) < threshold) ++count;
    if (count > modal_count) {
      modal_count = count;
      modal_height = heights[i];
    }
  }

  const vision::Plane base(modal_height * d, d);
  TooN::Vector<3> u = TooN::makeVector(1.0, 0.0, 0.0) ^ d;
  u /= std::sqrt(u * u);
  const TooN::Vector<3> w = d ^ u;
  vision::RunningStats along_w, along_u;
  size_t count = 0;
  TooN::Vector<3> sum = TooN::Zeros;
  for (size_t k = 0; k < p.size(); ++k) {
    if (!(std::fabs(base.signed_distance(p[k])) < threshold)) continue;
    ++count;
    sum += p[k];
    along_w.add(p[k] * w);
    along_u.add(p[k] * u);
  }
  if (count < min_points || count == 0) return false;
  const TooN::Vector<3> centroid = sum / static_cast<double>(count);
  const double spread = 0.05 * std::sqrt(centroid * centroid);
  const double sa = along_w.stddev();
  const double sb = along_u.stddev();
  std::cout << count << ", " << sa << ", " << sb << ", " << spread << "\n";
  if (sa < spread || sb < spread) return false;
  result = vision::Plane(centroid, d);
  score = 2.0 * static_cast<double>(count);
  return true;
}

}  // namespace slam

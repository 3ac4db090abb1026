// Geometric planes and robust plane estimation over 3-D points.
//
// vision::Plane is a plane given by a point on it and a normal. Its least-squares
// construction from n points p_i is
//
//   c = (1/n)·Σ p_i,   S = Σ (p_i − c)(p_i − c)ᵀ = U·diag(s)·Vᵀ  (s decreasing)
//   point = c,   normal = V·e_3 / |V·e_3|   (the direction of least spread)
//
// with the sign of the normal left as the decomposition gives it.
//
// slam::PlaneEstimate finds the plane supported by the most points: 500 random
// triples from the shared rand() stream (vision::random_int) propose planes, the
// one with the most points strictly within `threshold` wins (it must beat
// `min_points`), and the winner is refined by least squares over its inliers
// until the inlier count stops growing. Given a slam::NormalBand, only planes
// whose normal lies in the band around the estimate's direction are proposed,
// and a refinement that would leave the band is not taken. The map's plane
// finder is its user.
//
// All of these are plain values used by one thread at a time.
#ifndef ORBWEAVE_VISION_PLANE_H
#define ORBWEAVE_VISION_PLANE_H

#include <vector>

#include <TooN/TooN.h>

namespace vision {

class Plane {
 public:
  // Leaves point and normal unset.
  Plane() {}
  Plane(const TooN::Vector<3>& point_, const TooN::Vector<3>& normal_)
      : point(point_), normal(normal_) {}
  // The least-squares plane of the points (see above). An empty vector gives
  // not-a-number values. Throws the int 0 when the scatter cannot be decomposed
  // (non-finite coordinates, or ones so large that an entry passes 1e100) or its
  // decomposition does not converge; fit() is the form that never throws.
  explicit Plane(const std::vector<TooN::Vector<3> >& points);

  // The least-squares plane of points[indices[k]] (all points when `indices` is
  // null). Returns false, leaving `plane` untouched, when the selection is empty
  // or the constructor above would throw.
  static bool fit(const std::vector<TooN::Vector<3> >& points, const std::vector<int>* indices,
                  Plane& plane);

  // Takes over the other plane's orientation, keeping the side this plane's
  // normal faced (the other normal is negated when dot(normal, other.normal) < 0),
  // and moves the point along the new normal onto the other plane.
  void update_from(const Plane& other);

  // Signed distance dot(p − point, normal).
  double signed_distance(const TooN::Vector<3>& p) const { return (p - point) * normal; }

  TooN::Vector<3> point;
  TooN::Vector<3> normal;
};

}  // namespace vision

namespace slam {

// The orientations a plane may have relative to a direction d (gravity): with
// c = |cos| of the angle between the plane's normal and d, a plane across d
// (c ≥ across_cos: the normal within acos(across_cos) of d) or along it
// (c ≤ along_cos: the plane contains d to within asin(along_cos)).
struct NormalBand {
  double across_cos;
  double along_cos;
  // Whether the normal n is in the band around the unit direction d; false
  // for a direction or normal that is not a number.
  bool admits(const TooN::Vector<3>& n, const TooN::Vector<3>& d) const;
};

class PlaneEstimate {
 public:
  // Stores the arguments (the direction normalised) and runs fit_ransac at once
  // unless there are fewer than max(1, min_points) points, in which case no
  // random number is drawn. `points` must outlive every call on the estimate.
  // With a band, only planes in the band around the direction are estimated.
  PlaneEstimate(const std::vector<TooN::Vector<3> >& points, const TooN::Vector<3>& direction,
                double threshold, unsigned int min_points, const NormalBand* band = nullptr);

  // The robust estimation (see the file comment). On success writes the plane and
  // the support of the winning sample and returns true; otherwise leaves both
  // outputs untouched.
  bool fit_ransac(vision::Plane& plane, double& support);

  // Diagnostic estimator: planes that contain the direction, with enough spread
  // both along and across it. Prints the statistics of every candidate to
  // standard output; the score is twice the best count.
  bool fit_verbose(vision::Plane& plane, double& score);

  // Diagnostic estimator: the plane perpendicular to the direction at the most
  // populated height, provided its points spread in both in-plane axes. Prints
  // one statistics line; O(n²) in the point count.
  bool fit_verbose_all(vision::Plane& plane, double& score);

  bool valid;
  vision::Plane plane;
  const std::vector<TooN::Vector<3> >* points;
  TooN::Vector<3> direction;
  double threshold;
  unsigned int min_points;
  // Empty (no restriction) unless the constructor was given one.
  bool banded;
  NormalBand band;
};

}  // namespace slam

#endif  // ORBWEAVE_VISION_PLANE_H

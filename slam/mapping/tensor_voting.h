// Surface normals of map points by tensor voting.
//
// Each neighbour Q of a point P within the search radius casts a ball vote
//   V = w·(I − u·uᵀ),   u = (P − Q)/|P − Q|,   w = exp(−d²/σ²),
// which favours every direction perpendicular to the line between them. Summed
// over neighbours that lie on a surface through P, the tensor T = Σ V is largest
// along the surface normal. With λ1 ≥ λ2 ≥ λ3 the eigenvalues of T, the stick
// vote takes the eigenvector of λ1 as the normal and λ1 − λ2 as its confidence.
//
// σ = search_scale_factor · radius(P) (the world size of one pixel at the point,
// Point::radius); neighbours are searched within the distance where w falls to
// eps_boundary, d² < −σ²·ln(eps_boundary); neighbours nearer than
// min_search_scale_factor·σ, and those with fewer than 3 observations, bad,
// excluded or kept, do not vote.
//
// Free functions over the mapper's point index; the mapper runs them on its
// thread over its working map (Mapper::estimate_normals).
#ifndef ORBWEAVE_SLAM_MAPPING_TENSOR_VOTING_H
#define ORBWEAVE_SLAM_MAPPING_TENSOR_VOTING_H

#include <cstddef>
#include <vector>

#include <TooN/TooN.h>
#include <boost/optional.hpp>

#include "slam/map/map.h"
#include "slam/map/point.h"
#include "slam/mapping/point_index.h"

namespace slam {

// The voting parameters (configuration keys slam.tv.*) with the point index and
// its result scratch, for one run over a map.
struct TensorVotingContext {
  // Reads slam.tv.num_neighbours (40), slam.tv.eps_boundary (0.08),
  // slam.tv.min_search_scale_factor (1.0), slam.tv.search_scale_factor (8.0)
  // and slam.tv.confidence_threshold (0.8).
  TensorVotingContext(const PointIndex& index, const std::vector<Point>& points);

  const PointIndex& index;          // built over `points`
  const std::vector<Point>& points;
  std::vector<PointIndex::Neighbour> neighbours;  // scratch of one search
  std::size_t max_results;          // num_neighbours + 1: the point itself comes first
  double scale;                     // search_scale_factor
  double min_scale_squared;         // min_search_scale_factor²
  double eps;                       // eps_boundary
  double confidence_threshold;
};

// The result of a stick vote: the normal (none when the eigen-analysis gives no
// direction) and λ1 − λ2.
struct StickVote {
  boost::optional<TooN::Vector<3> > normal;
  double confidence;
};

// Adds the ball votes of the neighbours of points[point_index] to `tensor`.
void tensor_voting_collect(TensorVotingContext& context, std::size_t point_index, TooN::Matrix<3>& tensor);

// w·(I − u·uᵀ) for the offset v = P − Q with u = v/√d², w = exp(−d²/σ²); zero
// when d² is 0.
TooN::Matrix<3> tensor_voting_ball_vote(const TooN::Vector<3>& offset, double sigma_squared, double distance_squared);

// Eigen-analysis of the symmetric tensor T. The eigenvalues come from the
// characteristic cubic in closed form (Cardano's trigonometric solution). The
// eigenvector of λ1 is perpendicular to every row of T − λ1·I: it is the longest
// of the cross products of two of those rows, normalised; no normal when that
// product is zero or not finite (λ1 repeated, or a degenerate tensor). T is
// divided by λ1 afterwards.
StickVote tensor_voting_stick_vote(TooN::Matrix<3>& tensor);

// Orients a normal of the point towards the keyframes of its first three
// observations, v_k = the unit vector from the point to keyframe k's centre:
// n is flipped when n·v_0 < −0.1; none when |n·v_0| < 0.1 (seen edge-on) or when
// the oriented normal has n·v_k < 0.1 for keyframe 1 or 2 (seen from behind).
boost::optional<TooN::Vector<3> > orient_normal(const Map& map, const Point& point, TooN::Vector<3> normal);

}  // namespace slam

#endif  // ORBWEAVE_SLAM_MAPPING_TENSOR_VOTING_H

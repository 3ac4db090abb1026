#include "slam/mapping/tensor_voting.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include <TooN/helpers.h>

#include "config/config.h"

namespace slam {

TensorVotingContext::TensorVotingContext(const PointIndex& index_, const std::vector<Point>& points_)
    : index(index_), points(points_) {
  const int num_neighbours = global_config.get_int("slam.tv.num_neighbours", 40);
  eps = global_config.get_double("slam.tv.eps_boundary", 0.08);
  const double min_scale = global_config.get_double("slam.tv.min_search_scale_factor", 1.0);
  scale = global_config.get_double("slam.tv.search_scale_factor", 8.0);
  confidence_threshold = global_config.get_double("slam.tv.confidence_threshold", 0.8);
  max_results = static_cast<std::size_t>(std::max(num_neighbours, 0)) + 1;
  min_scale_squared = min_scale * min_scale;
}

void tensor_voting_collect(TensorVotingContext& context, std::size_t point_index, TooN::Matrix<3>& tensor) {
  const Point& point = context.points[point_index];
  const double sigma = context.scale * point.radius();
  const double sigma_squared = sigma * sigma;
  // The distance at which a vote's weight exp(−d²/σ²) falls to eps.
  context.index.within(point.position, -sigma_squared * std::log(context.eps), context.neighbours);
  const std::size_t m = std::min(context.neighbours.size(), context.max_results);
  if (m < 2) return;
  for (std::size_t k = 1; k < m; ++k) {
    const double distance_squared = context.neighbours[k].second;
    if (context.min_scale_squared * sigma_squared > distance_squared) continue;
    const Point& other = context.points[context.neighbours[k].first];
    if (other.observations.size() < 3 || other.bad || other.excluded || other.keep) continue;
    tensor += tensor_voting_ball_vote(point.position - other.position, sigma_squared, distance_squared);
  }
}

TooN::Matrix<3> tensor_voting_ball_vote(const TooN::Vector<3>& offset, double sigma_squared,
                                        double distance_squared) {
  TooN::Matrix<3> vote = TooN::Zeros;
  if (distance_squared == 0) return vote;
  const double weight = std::exp(-distance_squared / sigma_squared);
  const TooN::Vector<3> u = offset / std::sqrt(distance_squared);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) vote(i, j) = weight * ((i == j ? 1.0 : 0.0) - u[i] * u[j]);
  return vote;
}

namespace {

// The eigenvalues of a symmetric 3x3 matrix, largest first: the roots of
// λ³ + aλ² + bλ + c = 0 through the depressed cubic t³ + pt + q = 0, λ = t − a/3.
// Its three real roots are 2ρ·cos(θ + 2πk/3) with ρ³ = |−q/2 + i√−D|,
// D = (q/2)² + (p/3)³ ≤ 0 and 3θ the argument of −q/2 + i√−D.
void symmetric_eigenvalues(const TooN::Matrix<3>& t, double values[3]) {
  const double a = -(t(0, 0) + t(1, 1) + t(2, 2));
  const double b = t(0, 0) * t(1, 1) + t(0, 0) * t(2, 2) + t(1, 1) * t(2, 2) - t(0, 1) * t(1, 0) -
                   t(0, 2) * t(2, 0) - t(1, 2) * t(2, 1);
  const double c = -(t(0, 0) * (t(1, 1) * t(2, 2) - t(1, 2) * t(2, 1)) -
                     t(0, 1) * (t(1, 0) * t(2, 2) - t(1, 2) * t(2, 0)) +
                     t(0, 2) * (t(1, 0) * t(2, 1) - t(1, 1) * t(2, 0)));
  const double p = b - a * a / 3;
  const double q = 2 * a * a * a / 27 - a * b / 3 + c;
  const double discriminant = q * q / 4 + p * p * p / 27;
  const double re = -q / 2;
  const double im = std::sqrt(std::max(0.0, -discriminant));
  const double rho = std::pow(re * re + im * im, 1.0 / 6);
  const double theta = std::atan2(im, re) / 3;
  const double cosine = rho * std::cos(theta);
  const double sine = std::sqrt(3.0) * rho * std::sin(theta);
  const double shift = -a / 3;
  values[0] = 2 * cosine + shift;
  values[1] = -cosine - sine + shift;
  values[2] = -cosine + sine + shift;
  std::sort(values, values + 3, std::greater<double>());
}

}  // namespace

StickVote tensor_voting_stick_vote(TooN::Matrix<3>& tensor) {
  double lambda[3];
  symmetric_eigenvalues(tensor, lambda);
  TooN::Matrix<3> shifted = tensor;
  for (int i = 0; i < 3; ++i) shifted(i, i) -= lambda[0];
  // The eigenvector is perpendicular to the rows of T − λ1·I, which span at most
  // a plane; any two independent rows give it. Taking the longest product keeps
  // it defined when two of the rows are dependent.
  const TooN::Vector<3> products[3] = {shifted[0] ^ shifted[1], shifted[0] ^ shifted[2], shifted[1] ^ shifted[2]};
  int longest = 0;
  for (int k = 1; k < 3; ++k)
    if (products[k] * products[k] > products[longest] * products[longest]) longest = k;
  const double length_squared = products[longest] * products[longest];
  StickVote vote;
  if (length_squared > 0 && std::isfinite(length_squared))
    vote.normal = products[longest] / std::sqrt(length_squared);
  vote.confidence = lambda[0] - lambda[1];
  if (lambda[0] != 0) tensor /= lambda[0];
  return vote;
}

boost::optional<TooN::Vector<3> > orient_normal(const Map& map, const Point& point, TooN::Vector<3> normal) {
  const std::size_t views = std::min<std::size_t>(point.observations.size(), 3);
  for (std::size_t k = 0; k < views; ++k) {
    TooN::Vector<3> view = map.camera_of(point.observations[k]).centre() - point.position;
    view /= std::sqrt(view * view);
    const double d = normal * view;
    if (k == 0) {
      if (d < -0.1) {
        normal = -normal;
      } else if (d < 0.1) {
        return boost::none;
      }
    } else if (d < 0.1) {
      return boost::none;
    }
  }
  return normal;
}

}  // namespace slam

#include "vision/preemptive_ransac.h"

#include "vision/random.h"

namespace vision {
namespace ransac_detail {

std::size_t cumulative_weights(const std::vector<double>& weights, std::vector<double>& cumulative) {
  cumulative.resize(weights.size());
  double total = 0.0;
  std::size_t reachable = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const double previous = total;
    if (weights[i] > 0.0) total += weights[i];
    cumulative[i] = total;
    // x = total·u with u in [0, 1) lands in (W_(i−1), W_i] with probability
    // (W_i − W_(i−1))/total, so only a strict rise makes index i reachable.
    if (total > previous) ++reachable;
  }
  if (!(std::isfinite(total) && total > 0.0)) return 0;
  return reachable;
}

std::size_t draw_index(const std::vector<double>& cumulative) {
  const double x = cumulative.back() * random_double();
  const std::size_t index =
      static_cast<std::size_t>(std::lower_bound(cumulative.begin(), cumulative.end(), x) -
                               cumulative.begin());
  return std::min(index, cumulative.size() - 1);
}

double survivor_factor(unsigned num_hypotheses, unsigned block_size, std::size_t count) {
  return std::pow(static_cast<double>(num_hypotheses),
                  -static_cast<double>(block_size) / static_cast<double>(count));
}

}  // namespace ransac_detail
}  // namespace vision

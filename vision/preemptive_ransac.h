// Preemptive RANSAC: the robust scheme behind pose and homography estimation.
//
// H minimal samples are drawn (with probability proportional to a per-correspondence
// weight) and turned into hypotheses by a pluggable generator, all before any
// scoring. The hypotheses are then scored block by block over the correspondences,
// in list order; after every block only the best-ranking K = factor·(entries left)
// survive, with
//
//     factor = H^(−B/N)      (H hypotheses, B block size, N correspondences),
//
// so that about one survivor would be left after the last block. Entries rank by
// (score, hypothesis index), both higher first. The best survivor becomes the
// output model, and its inlier flags and count are returned.
//
// The model type needs a free function found by argument-dependent lookup,
//
//     bool is_inlier(const Model&, const Correspondence&, double threshold);
//
// and the generator is a function
//
//     bool Generate(Model& slot, const std::vector<Correspondence>& sample, State& state);
//
// which fills the slot from k correspondences (in draw order) and reports whether it
// produced a hypothesis. A slot whose generator failed is never scored.
//
// Samples are drawn from the shared uniform stream (vision::random_double()), so the
// function is reentrant apart from that stream. It allocates its hypothesis slots and
// buffers per call; the scoring loop allocates nothing.
#ifndef ORBWEAVE_VISION_PREEMPTIVE_RANSAC_H
#define ORBWEAVE_VISION_PREEMPTIVE_RANSAC_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace vision {

namespace ransac_detail {

// Cumulative weights W_i = w_0 + ... + w_i, summed in list order; a weight that is
// not positive (negative or NaN) counts as 0, so that the sums never fall. Returns
// how many correspondences a weighted draw can reach: those whose cumulative weight
// rises strictly above the one before. The count is 0 when the total is not a finite
// positive number.
std::size_t cumulative_weights(const std::vector<double>& weights, std::vector<double>& cumulative);

// One weighted draw: the first index whose cumulative weight is at least
// total·random_double(), capped at the last index.
std::size_t draw_index(const std::vector<double>& cumulative);

// Retries for one sample before its hypothesis is given up. A draw that repeats an
// index already in the sample is retried; with sane weights a retry is rare, but a
// few correspondences holding nearly all of the weight would make the retries go on
// practically forever.
const int kMaxRetriesPerSample = 1000;

// Factor by which the surviving entries shrink after every block: H^(−B/N).
double survivor_factor(unsigned num_hypotheses, unsigned block_size, std::size_t count);

}  // namespace ransac_detail

// Sets `inliers` to the flags of `model` and returns their count.
template <class Model, class Correspondence>
int flag_inliers(const std::vector<Correspondence>& correspondences, const Model& model,
                 double threshold, std::vector<bool>& inliers) {
  inliers.assign(correspondences.size(), false);
  int count = 0;
  for (std::size_t i = 0; i < correspondences.size(); ++i)
    if (is_inlier(model, correspondences[i], threshold)) {
      inliers[i] = true;
      ++count;
    }
  return count;
}

// Runs the scheme described above. `model` holds the starting model on entry (it
// fills every hypothesis slot) and the best model on return; `inliers` is resized to
// the number of correspondences. Returns the inlier count of the returned model.
//
// When `hypothesis_found` is given it is set to whether the returned model is a
// hypothesis that a generator produced (rather than the starting model left in a slot
// whose generator failed).
//
// The scheme returns at once, with the starting model and its inliers, when there is
// nothing to sample: no hypotheses, a block size of 0, a sample size of 0, or fewer
// than `sample_size` correspondences that a weighted draw can reach (see
// ransac_detail::cumulative_weights). A sample that cannot be completed within
// ransac_detail::kMaxRetriesPerSample repeated draws leaves its slot invalid, so the
// distinct-index draw always ends.
template <auto Generate, class Model, class Correspondence, class WeightAccessor, class State>
int preemptive_ransac(const std::vector<Correspondence>& correspondences, WeightAccessor weight,
                      const double& threshold, unsigned num_hypotheses, unsigned block_size,
                      Model& model, std::vector<bool>& inliers, State& state,
                      unsigned sample_size, bool* hypothesis_found = nullptr) {
  const std::size_t n = correspondences.size();
  if (hypothesis_found) *hypothesis_found = false;

  std::vector<double> cumulative;
  std::size_t drawable = 0;
  if (num_hypotheses > 0 && block_size > 0 && sample_size > 0) {
    std::vector<double> weights(n);
    for (std::size_t i = 0; i < n; ++i) weights[i] = weight(correspondences[i]);
    drawable = ransac_detail::cumulative_weights(weights, cumulative);
  }
  if (num_hypotheses == 0 || block_size == 0 || sample_size == 0 || drawable < sample_size)
    return flag_inliers(correspondences, model, threshold, inliers);

  // Every hypothesis is generated before any is scored.
  std::vector<Model> slots(num_hypotheses, model);
  std::vector<char> valid(num_hypotheses, 0);
  std::vector<std::size_t> drawn(sample_size);
  std::vector<Correspondence> sample;
  sample.reserve(sample_size);
  for (unsigned h = 0; h < num_hypotheses; ++h) {
    bool complete = true;
    int retries = 0;
    for (unsigned j = 0; j < sample_size && complete; ++j) {
      for (;;) {
        const std::size_t index = ransac_detail::draw_index(cumulative);
        if (std::find(drawn.begin(), drawn.begin() + j, index) == drawn.begin() + j) {
          drawn[j] = index;
          break;
        }
        if (++retries >= ransac_detail::kMaxRetriesPerSample) {
          complete = false;
          break;
        }
      }
    }
    if (!complete) continue;
    sample.clear();
    for (unsigned j = 0; j < sample_size; ++j) sample.push_back(correspondences[drawn[j]]);
    valid[h] = Generate(slots[h], sample, state) ? 1 : 0;
  }

  // Entries (score, hypothesis index); the lexicographic order is the ranking.
  typedef std::pair<std::int32_t, std::uint32_t> Entry;
  std::vector<Entry> entries(num_hypotheses);
  for (unsigned h = 0; h < num_hypotheses; ++h) entries[h] = Entry(0, h);

  const double factor = ransac_detail::survivor_factor(num_hypotheses, block_size, n);
  for (std::size_t start = 0; start < n;) {
    const std::size_t end = std::min<std::size_t>(start + block_size, n);
    for (Entry& entry : entries) {
      if (!valid[entry.second]) continue;
      const Model& hypothesis = slots[entry.second];
      std::int32_t score = 0;
      for (std::size_t i = start; i < end; ++i)
        score += is_inlier(hypothesis, correspondences[i], threshold) ? 1 : 0;
      entry.first += score;
    }
    const std::size_t keep = static_cast<std::size_t>(factor * static_cast<double>(entries.size()));
    if (keep == 0) break;
    if (keep < entries.size()) {
      std::nth_element(entries.begin(), entries.begin() + (keep - 1), entries.end(),
                       std::greater<Entry>());
      entries.resize(keep);
    }
    start = end;
  }

  const Entry best = *std::max_element(entries.begin(), entries.end());
  model = slots[best.second];
  if (hypothesis_found) *hypothesis_found = valid[best.second] != 0;
  return flag_inliers(correspondences, model, threshold, inliers);
}

}  // namespace vision

#endif  // ORBWEAVE_VISION_PREEMPTIVE_RANSAC_H

// Random subsets of indices, drawn by Floyd's algorithm.
#ifndef ORBWEAVE_SLAM_TRACKING_SAMPLE_DISTINCT_H
#define ORBWEAVE_SLAM_TRACKING_SAMPLE_DISTINCT_H

#include <algorithm>
#include <vector>

#include <boost/random/uniform_int_distribution.hpp>

namespace slam {

// Inserts k distinct integers of [0, n) into `set` (which the caller empties
// first): for j = n − k .. n − 1, t = uniform integer in [0, j]; t is inserted,
// or j when t is already present. One draw per element, each subset of size k
// equally likely. k is taken as min(k, n); k ≤ 0 inserts nothing. `Set` offers
// count(int) and insert(int), as std::unordered_set<int> does.
template <class Set, class Generator>
void sample_distinct(int k, int n, Set& set, Generator& generator) {
  k = std::min(k, n);
  for (int j = n - k; j < n; ++j) {
    const int t = boost::random::uniform_int_distribution<int>(0, j)(generator);
    if (set.count(t))
      set.insert(j);
    else
      set.insert(t);
  }
}

// A set of integers in [0, n) for sample_distinct without an allocation per
// element: membership bytes plus the members in insertion order. reset(n) empties
// it in time proportional to its members; the storage only grows.
class IndexSet {
 public:
  void reset(int n) {
    for (int v : values) member_[v] = 0;
    values.clear();
    if (static_cast<int>(member_.size()) < n) member_.resize(n, 0);
  }
  int count(int v) const { return member_[v]; }
  void insert(int v) {
    if (member_[v]) return;
    member_[v] = 1;
    values.push_back(v);
  }

  std::vector<int> values;  // members in insertion order

 private:
  std::vector<unsigned char> member_;
};

}  // namespace slam

#endif  // ORBWEAVE_SLAM_TRACKING_SAMPLE_DISTINCT_H

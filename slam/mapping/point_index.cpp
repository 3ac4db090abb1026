/*
 * Builds and queries the k-d tree through nanoflann, which reads the points back through the
 * kdtree_ methods of PointIndex.
 */
#include "slam/mapping/point_index.h"

namespace slam {

// A leaf size below 1 becomes 1; a negative one would turn huge in the unsigned cast.
PointIndex::PointIndex(int leaf_size)
    : points_(nullptr),
      tree_(3, *this, nanoflann::KDTreeSingleIndexAdaptorParams(static_cast<std::size_t>(leaf_size < 1 ? 1 : leaf_size))) {}

void PointIndex::rebuild(const std::vector<Point>& points) {
  // Set before buildIndex, which reads the count and positions through this pointer.
  points_ = &points;
  tree_.buildIndex();
}

std::size_t PointIndex::nearest(const TooN::Vector<3>& position, std::size_t count, float eps,
                                std::uint32_t* indices, double* distances) const {
  // A result set without capacity has no slot for its worst distance.
  if (count == 0) return 0;
  nanoflann::KNNResultSet<double, std::uint32_t> result(count);
  result.init(indices, distances);
  const double query[3] = {position[0], position[1], position[2]};
  tree_.findNeighbors(result, query, nanoflann::SearchParams(32, eps));
  return result.size();
}

void PointIndex::within(const TooN::Vector<3>& position, double squared_radius,
                        std::vector<Neighbour>& neighbours) const {
  neighbours.clear();
  const double query[3] = {position[0], position[1], position[2]};
  tree_.radiusSearch(query, squared_radius, neighbours, nanoflann::SearchParams(32, 0.0f, true));
}

}  // namespace slam

// A k-d tree over the positions of a map's points, for the mapper's
// neighbourhood searches (point merging, normals by tensor voting).
//
// slam::PointIndex is nanoflann's single-index k-d tree (3-D, squared Euclidean
// distances) over a vector of slam::Point, built on demand by rebuild(). The
// tree keeps the vector's address and reads positions from it during searches,
// so the vector must not be resized or freed between rebuild() and the last
// search; positions that move meanwhile are found by their old place in the
// tree. All distances and radii are squared.
//
// Owned by the mapper and used by its thread only; not copyable.
#ifndef ORBWEAVE_SLAM_MAPPING_POINT_INDEX_H
#define ORBWEAVE_SLAM_MAPPING_POINT_INDEX_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <TooN/TooN.h>
#include <boost/noncopyable.hpp>
#include <nanoflann.hpp>

#include "slam/map/point.h"

namespace slam {

class PointIndex : public boost::noncopyable {
 public:
  // (point index, squared distance), nearest first where sorted.
  typedef std::pair<std::uint32_t, double> Neighbour;

  // An empty tree whose leaves hold up to `leaf_size` points.
  explicit PointIndex(int leaf_size);

  // Builds the tree over the points' current positions.
  void rebuild(const std::vector<Point>& points);

  // The up to `count` points nearest to `position`, nearest first, into
  // `indices` and `distances` (each with room for `count`); returns how many
  // were found. With eps > 0 the search may stop at neighbours up to (1 + eps)
  // times farther than the true ones.
  std::size_t nearest(const TooN::Vector<3>& position, std::size_t count, float eps, std::uint32_t* indices,
                      double* distances) const;

  // Every point whose squared distance from `position` is below
  // `squared_radius`, nearest first, into `neighbours` (emptied first).
  void within(const TooN::Vector<3>& position, double squared_radius, std::vector<Neighbour>& neighbours) const;

  // ---- The dataset interface nanoflann calls ----
  std::size_t kdtree_get_point_count() const { return points_ ? points_->size() : 0; }
  double kdtree_get_pt(std::size_t index, std::size_t dimension) const {
    return (*points_)[index].position[static_cast<int>(dimension)];
  }
  template <class BoundingBox>
  bool kdtree_get_bbox(BoundingBox&) const {
    return false;
  }

 private:
  typedef nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, PointIndex>, PointIndex, 3,
                                              std::uint32_t>
      Tree;

  const std::vector<Point>* points_;  // declared before tree_, which reads it when built
  Tree tree_;
};

}  // namespace slam

#endif  // ORBWEAVE_SLAM_MAPPING_POINT_INDEX_H

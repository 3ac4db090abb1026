// A keyframe of the map.
//
// slam::Camera holds one keyframe: the frame's image pyramid and thumbnail, its
// pose (world to camera: x_cam = R·x_world + t), its camera model, gravity at the
// time it was taken (camera frame), the measurements of map points in it, and the
// bookkeeping that ties it to other keyframes: `neighbours` counts, per other
// keyframe id, the points both observe (always symmetric between two keyframes).
//
// A camera belongs to one map at a time (`owner`, at position `index` of the
// map's camera vector) and several methods reach into that map's points and id
// tables. A detached copy (for example in the mapper's keyframe queue) has a
// meaningless owner and index until it is added to a map. Only the thread that
// owns the map changes its cameras; copies share `pyramid` and `thumbnail`, which
// are never changed after construction.
#ifndef ORBWEAVE_SLAM_MAP_CAMERA_H
#define ORBWEAVE_SLAM_MAP_CAMERA_H

#include <limits>
#include <map>
#include <utility>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <boost/shared_ptr.hpp>

#include "slam/map/point.h"
#include "vision/camera_model.h"
#include "vision/pyramid.h"
#include "vision/relocalizer_template.h"

namespace slam {

class Map;

// The centre −Rᵀt, in the world, of the camera with world-to-camera pose (R, t).
inline TooN::Vector<3> camera_centre(const TooN::SE3<double>& pose) {
  return -(pose.get_rotation().inverse() * pose.get_translation());
}

// The optical axis in the world (the rotation's third row) of the camera with
// world-to-camera pose (R, t).
inline TooN::Vector<3> optical_axis(const TooN::SE3<double>& pose) { return pose.get_rotation().get_matrix()[2]; }

// The candidate nearest to `centre`, the one scan behind every "nearest
// keyframe" query: candidates 0..count-1, of which only those with usable(k)
// count, candidate k centred at candidate_centre(k). Returns the index of the
// first candidate at the smallest squared distance and writes that distance to
// `distance_squared`; -1 and the largest double when no usable candidate is
// nearer than that (a candidate at a NaN distance never wins).
template <class CentreOf, class Usable>
int nearest_centre(int count, const TooN::Vector<3>& centre, CentreOf candidate_centre, Usable usable,
                   double& distance_squared) {
  int nearest = -1;
  distance_squared = std::numeric_limits<double>::max();
  for (int k = 0; k < count; ++k) {
    if (!usable(k)) continue;
    const TooN::Vector<3> d = candidate_centre(k) - centre;
    const double distance = d * d;
    if (distance < distance_squared) {
      distance_squared = distance;
      nearest = k;
    }
  }
  return nearest;
}

// nearest_centre over every candidate.
template <class CentreOf>
int nearest_centre(int count, const TooN::Vector<3>& centre, CentreOf candidate_centre, double& distance_squared) {
  return nearest_centre(count, centre, candidate_centre, [](int) { return true; }, distance_squared);
}

class Camera {
 public:
  // A measurement's position must fit the 16-bit measurement index of a point's
  // observation.
  static const int kMaxMeasurements = 65536;
  // The keyframe thumbnail is made from this pyramid level with this blur.
  static const int kThumbnailLevel = 4;
  static constexpr double kThumbnailSigma = 2.8284;

  // A detached keyframe (id −1, index 0x7ff, no owner) sharing the pyramid; its
  // thumbnail is built from the pyramid's level 4 (none without a pyramid).
  Camera(const TooN::SE3<double>& pose, const vision::CameraModel& camera_model,
         const boost::shared_ptr<SIFT::Pyramid>& pyramid, bool fixed,
         const TooN::Vector<3>& gravity_acceleration, double time_stamp);

  // The score of the last update_score (the field is `score_value`, since the
  // accessor carries the name).
  float score() const { return score_value; }

  // Mean depth of the points of all measurements, cached per owner version.
  double mean_depth();

  // Appends the point id of every measurement, in measurement order.
  void collect_point_ids(std::vector<int>& ids) const;

  // Rebuilds the (camera id, shared count) list from `neighbours`, largest count
  // first.
  void rebuild_neighbour_list();
  // The cached neighbour list, rebuilt first when stale.
  const std::vector<std::pair<int, int> >& neighbour_list();

  // Adds a measurement of a live point: its camera-index bits become this
  // camera's index, every camera already observing the point shares one more
  // point with this one, and the point gains the observation. Returns the
  // measurement's position, or −1 (nothing changed) when the point is not in the
  // map.
  int add_measurement(const Measurement& measurement);

  // Removes the outlier measurements (last one moved into the gap), taking their
  // observations off their points and the shared counts off the neighbour tables.
  void remove_bad_measurements();

  // Takes every observation of this camera off its point and this camera out of
  // the other cameras' neighbour tables, then empties the measurements. The first
  // step of Map::remove_camera.
  void clear_measurements();

  // Moves the camera to a new index; with `rewrite` its measurements' flag words
  // and its points' observations follow.
  void set_index(int new_index, bool rewrite);

  // score_value = Σ observation weights (Point::observation_weight) over the inlier
  // measurements of points that are neither bad nor excluded.
  void update_score(const std::vector<TooN::Vector<3, float> >& camera_centres);

  // Recomputes the neighbour positions of every measurement from the current pose.
  void reproject_measurements();

  // Removes the camera from its map unless it is fixed or a neighbour would be
  // left without any neighbour; returns whether it was removed. After a true
  // result the record is gone: the caller must not touch it again.
  bool remove_from_map();

  // Camera centre −Rᵀt in the world (camera_centre of the pose).
  TooN::Vector<3> centre() const;

  // Adds `delta` to the count of points this camera and `other` share, in both
  // tables; an entry that reaches zero is erased, and both neighbour lists are
  // marked stale.
  void change_shared_count(Camera& other, int delta);

  boost::shared_ptr<SIFT::Pyramid> pyramid;
  boost::shared_ptr<RelocalizerTemplate> thumbnail;
  TooN::SE3<double> pose;
  vision::CameraModel camera_model;
  bool fixed;
  int id;
  bool adjusted_free;
  bool adjusted_held;
  bool points_searched;
  double time_stamp;
  int extra_1;
  int extra_2;
  Map* owner;
  TooN::Vector<3> gravity_acceleration;
  int mean_depth_version;
  double mean_depth_cache;
  std::vector<Measurement> measurements;
  float score_value;
  bool is_virtual;
  int index;
  std::map<int, int> neighbours;
  std::vector<std::pair<int, int> > neighbour_list_cache;
  bool neighbour_list_valid;
};

}  // namespace slam

#endif  // ORBWEAVE_SLAM_MAP_CAMERA_H

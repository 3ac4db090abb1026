// Map points and their observations.
//
// A slam::Point is one 3-D point of a slam::Map; a slam::Measurement is one
// observation of a point in a keyframe (slam::Camera); a slam::MeasurementRef is a
// point's back reference to one of its measurements. Points name their
// measurements by (camera index, measurement index); measurements name their
// point by id, which the map's id table turns into an index. Both records are
// small on purpose: a map holds many thousands of them and the mapper copies the
// whole map after every turn.
//
// Points and measurements are parts of a map and follow its threading rule: one
// thread changes a map, other threads read published copies. The exception is
// `marks`, whose bytes the tracker sets on the map it tracks against.
#ifndef ORBWEAVE_SLAM_MAP_POINT_H
#define ORBWEAVE_SLAM_MAP_POINT_H

#include <cstdint>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <boost/optional.hpp>

#include "vision/detected_corner.h"

namespace vision {
class CameraModel;
}

namespace slam {

class Camera;
class Map;

// A point's reference to one of its measurements.
struct MeasurementRef {
  MeasurementRef() : camera_index(0), measurement_index(0) {}
  MeasurementRef(uint16_t camera_index_, uint16_t measurement_index_)
      : camera_index(camera_index_), measurement_index(measurement_index_) {}

  uint16_t camera_index;       // index of the camera in the owner's camera vector
  uint16_t measurement_index;  // index of the measurement in that camera
};

// One observation of a point in a keyframe. The flag word packs
//   bits 0-10   camera index of the keyframe holding it (0x7ff: in no keyframe)
//   bits 11-13  pyramid level of the corner (0-4)
//   bit 14      the descriptor has been entered into the relocalizer's index
//   bit 15      outlier: removed by the next Camera::remove_bad_measurements
struct Measurement {
  static const uint16_t kIndexMask = 0x7ff;
  static const uint16_t kNoIndex = 0x7ff;
  static const int kLevelShift = 11;
  static const uint16_t kLevelMask = 0x3800;
  static const uint16_t kInRelocalizer = 0x4000;
  static const uint16_t kOutlier = 0x8000;

  // A measurement of a corner at (x, y) on a pyramid level (coordinates in that
  // level's pixels); keeps the id's low 16 bits and the level's low 3 bits, with
  // no keyframe index and both neighbour positions zero.
  Measurement(float x, float y, int level, int point_id);
  // The same for a detected corner (its x, y and level).
  Measurement(const SIFT::DetectedCorner& corner, int point_id);

  int camera_index() const { return flags & kIndexMask; }
  void set_camera_index(int index) {
    flags = static_cast<uint16_t>((flags & ~kIndexMask) | (index & kIndexMask));
  }
  int level() const { return (flags & kLevelMask) >> kLevelShift; }
  bool is_outlier() const { return (flags & kOutlier) != 0; }
  void set_outlier() { flags |= kOutlier; }

  TooN::Vector<2, float> image_position;
  // World positions of the pixels one level-0 pixel to the right of and one below
  // the point's projection, on the point's local plane (see project_measurement).
  TooN::Vector<3, float> right_neighbour;
  TooN::Vector<3, float> down_neighbour;
  uint16_t point_id;
  uint16_t flags;
};

class Point {
 public:
  // A detached point: id -1, no owner, no observations.
  explicit Point(const TooN::Vector<3>& position);
  Point(const TooN::Vector<3>& position, const TooN::Vector<3>& normal);

  void add_observation(const MeasurementRef& ref) { observations.push_back(ref); }
  // Removes the first observation with that camera index (the last observation
  // takes its place). A point left without observations becomes bad unless it is
  // kept or already bad. No observation of that camera: nothing changes.
  void remove_observation(int camera_index);
  // The first observation with the old camera index gets the new one.
  void replace_camera_index(int old_index, int new_index);
  // The first observation with that camera index gets the new measurement index.
  void replace_measurement_index(int camera_index, int measurement_index);
  bool is_observed_in(int camera_index) const;
  // Whether a live camera of that id observes the point; false for ids that are
  // negative, past the owner's table or retired.
  bool has_valid_observation(int camera_id) const;
  Camera& observation_camera(int observation) const;

  // Sets `bad` and flags every measurement of the point as an outlier; the
  // observations stay until the cameras remove their outlier measurements.
  void mark_bad();
  // mark_bad unless the point is kept or already bad.
  void mark_bad_once();

  // The pixel at which the point appears in the keyframe, when it is in front of
  // it, faces it (a normal must satisfy dot(normal, optical axis) <= −0.18) and
  // lies at least 4 pixels inside the image; empty otherwise.
  boost::optional<TooN::Vector<2> > is_visible_in(const Camera& camera) const;

  // World size of one pixel at the point, in the pyramid level of its
  // measurement in the nearest observing keyframe: z·(1/fx)·2^level (the first
  // of equally near keyframes wins). Not-a-number without observations.
  double radius() const;

  // Weight of the point's observation by camera k for keyframe scoring, from the
  // camera centres indexed by camera index: 1 with fewer than 3 observations;
  // 0 when another observing camera sees the point within 0.08 rad of k's view
  // direction; otherwise 1/(n − 2), ramped down linearly between 0.35 rad and
  // 0.08 rad of smallest angular separation.
  float observation_weight(int camera_index,
                           const std::vector<TooN::Vector<3, float> >& camera_centres) const;

  // Recomputes the neighbour positions of all the point's measurements.
  void reproject();

  int id;
  Map* owner;
  TooN::Vector<3> position;
  boost::optional<TooN::Vector<3> > normal;
  float reported_u;
  float reported_v;
  int reported_value;
  int reported_frame;
  int extra_3;
  // Bytes of the tracker (first two) and the mapper (last two); copied only.
  uint8_t marks[4];
  std::vector<MeasurementRef> observations;
  bool excluded;
  bool bad;
  // A point of an image target's planar map: the target's own geometry, which
  // no adjustment moves and no culling removes.
  bool keep;
};

// Writes the measurement's neighbour positions for a point at `position` (with an
// optional surface normal) seen by a keyframe with pose (R, t):
//   Xc = R·X + t, pixel (u, v) = project(Xc); d_r, d_d = the viewing rays (a, b, 1)
//   of (u + 1, v) and (u, v + 1);
//   depth along a ray d: with a normal, h/(nc·d) for nc = R·normal, h = nc·Xc (the
//   point's tangent plane); without, Xc's depth z (the fronto-parallel plane);
//   right/down neighbour = inverse_pose·(depth·d).
void project_measurement(Measurement& measurement, const TooN::SE3<double>& inverse_pose,
                         const TooN::SE3<double>& pose, const TooN::Vector<3>& position,
                         const boost::optional<TooN::Vector<3> >& normal,
                         const vision::CameraModel& camera_model);
void project_measurement(Measurement& measurement, const TooN::SE3<double>& inverse_pose,
                         const TooN::SE3<double>& pose, const Point& point,
                         const vision::CameraModel& camera_model);

}  // namespace slam

#endif  // ORBWEAVE_SLAM_MAP_POINT_H

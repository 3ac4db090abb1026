/*
 * Maintains a point's observation list and derives geometry from it: visibility in a keyframe,
 * pixel size, scoring weight and the measurements' neighbour positions. The list holds only index
 * pairs, so cameras and measurements are reached through `owner`, which must be set before such a
 * method runs on a non-empty list. When the map renumbers cameras or measurements, the replace
 * methods must carry the change into the list, or later lookups land on the wrong record.
 */
#include "slam/map/point.h"

#include <cmath>
#include <limits>

#include "slam/map/camera.h"
#include "slam/map/map.h"
#include "vision/camera_model.h"

namespace slam {
namespace {

// Angular separations that bound a keyframe's contribution to a point: views
// closer than 0.08 rad add nothing new, views farther than 0.35 rad count fully.
const float kCosNearlySameView = static_cast<float>(std::cos(0.08));
// Cosines fall as angles grow, so this one (about 0.939) is below kCosNearlySameView (about
// 0.997), which keeps the ramp's divisor in observation_weight positive.
const float kCosDistinctView = static_cast<float>(std::cos(0.35));

// A normal must face the camera by more than this margin for the point to be
// visible: dot(normal, optical axis) <= −0.18.
const double kMaxNormalAxisDot = -0.18;

// Points closer than this to the image border are not visible.
const double kVisibleBorder = 4.0;

// Equal arguments divide zero by zero and give NaN components; in observation_weight every dot
// product then fails the > 0 test and the full weight results.
TooN::Vector<3, float> unit_from_to(const TooN::Vector<3, float>& from,
                                    const TooN::Vector<3, float>& to) {
  TooN::Vector<3, float> d = to - from;
  return d / std::sqrt(d * d);
}

}  // namespace

// Id 70000 is stored as 4464, and level 2 gives the flag word 0x17ff: 2 << 11 plus the index bits
// all set. The outlier and relocalizer bits start clear.
Measurement::Measurement(float x, float y, int level, int point_id_)
    : image_position(TooN::makeVector(x, y)),
      right_neighbour(TooN::Zeros),
      down_neighbour(TooN::Zeros),
      point_id(static_cast<uint16_t>(point_id_ & 0xffff)),
      flags(static_cast<uint16_t>(((level & 7) << kLevelShift) | kNoIndex)) {}

Measurement::Measurement(const SIFT::DetectedCorner& corner, int point_id_)
    : Measurement(corner.x, corner.y, corner.level, point_id_) {}

Point::Point(const TooN::Vector<3>& position_)
    : id(-1),
      owner(nullptr),
      position(position_),
      reported_u(-1),
      reported_v(-1),
      reported_value(0),
      reported_frame(-1),
      extra_3(-1),
      marks{0, 0, 0, 0},
      excluded(false),
      bad(false),
      keep(false) {}

Point::Point(const TooN::Vector<3>& position_, const TooN::Vector<3>& normal_) : Point(position_) {
  normal = normal_;
}

void Point::remove_observation(int camera_index) {
  for (size_t i = 0; i < observations.size(); ++i) {
    if (observations[i].camera_index != camera_index) continue;
    // Order is not preserved: removing camera 2 from cameras [2, 5, 7] leaves [7, 5], so a
    // position in the list held from before the call may name another observation.
    observations[i] = observations.back();
    observations.pop_back();
    // No measurement is left to flag: losing the last observation is enough.
    if (observations.empty() && !keep && !bad) bad = true;
    return;
  }
}

// When several cameras are renumbered, order matters. With cameras 2 and 3 in the list, 3→2
// followed by 2→1 leaves two equal entries in between, and the second call changes whichever comes
// first; 2→1 followed by 3→2 keeps them distinct.
void Point::replace_camera_index(int old_index, int new_index) {
  for (MeasurementRef& ref : observations) {
    if (ref.camera_index == old_index) {
      ref.camera_index = static_cast<uint16_t>(new_index);
      return;
    }
  }
}

void Point::replace_measurement_index(int camera_index, int measurement_index) {
  for (MeasurementRef& ref : observations) {
    if (ref.camera_index == camera_index) {
      ref.measurement_index = static_cast<uint16_t>(measurement_index);
      return;
    }
  }
}

bool Point::is_observed_in(int camera_index) const {
  for (const MeasurementRef& ref : observations)
    if (ref.camera_index == camera_index) return true;
  return false;
}

// Takes a camera id, whereas is_observed_in takes an index, so the owner translates first. A
// detached point returns false.
bool Point::has_valid_observation(int camera_id) const {
  if (!owner) return false;
  const int index = owner->camera_index(camera_id);
  return index >= 0 && is_observed_in(index);
}

// `observation` is a position in the list, not a camera index, and is not range-checked.
Camera& Point::observation_camera(int observation) const {
  return owner->camera_of(observations[observation]);
}

// Ignores `keep`; only mark_bad_once honours it. The owner is touched only inside the loop, so a
// detached point without observations can be marked too.
void Point::mark_bad() {
  bad = true;
  for (const MeasurementRef& ref : observations) owner->measurement(ref).set_outlier();
}

void Point::mark_bad_once() {
  if (keep || bad) return;
  mark_bad();
}

boost::optional<TooN::Vector<2> > Point::is_visible_in(const Camera& camera) const {
  if (bad) return boost::none;
  const TooN::Matrix<3> R = camera.pose.get_rotation().get_matrix();
  // R[2], the third row of the world-to-camera rotation, is the optical axis in world coordinates,
  // so the normal needs no transform. The limit demands an angle of at least about 100 degrees
  // between the two.
  if (normal && (*normal) * R[2] > kMaxNormalAxisDot) return boost::none;
  const TooN::Vector<3> in_camera = camera.pose * position;
  // Written as a negation so that a NaN depth is rejected too, before anything is projected.
  if (!(in_camera[2] > 0)) return boost::none;
  const TooN::Vector<2> pixel = camera.camera_model.project(in_camera);
  const vision::CameraModel& model = camera.camera_model;
  // Both limits are inclusive: a width of 640 accepts columns 4 to 636.
  if (pixel[0] >= kVisibleBorder && pixel[1] >= kVisibleBorder &&
      pixel[0] <= model.width - kVisibleBorder && pixel[1] <= model.height - kVisibleBorder)
    return pixel;
  return boost::none;
}

double Point::radius() const {
  double best = std::numeric_limits<double>::max();
  int nearest = -1;
  for (size_t i = 0; i < observations.size(); ++i) {
    const TooN::Vector<3> d = owner->camera_of(observations[i]).centre() - position;
    const double distance_squared = d * d;
    // The first observation is taken whatever its distance, so `nearest` stays negative only for
    // an empty list.
    if (nearest < 0 || distance_squared < best) {
      best = distance_squared;
      nearest = static_cast<int>(i);
    }
  }
  if (nearest < 0) return std::numeric_limits<double>::quiet_NaN();
  const Camera& camera = owner->camera_of(observations[nearest]);
  // Nearness is judged by distance between centres, but the size uses depth along the optical
  // axis. Depth 2, inv_fx 0.002 and level 3 give 2 · 0.002 · 8 = 0.032.
  const double depth = (camera.pose * position)[2];
  const int level = owner->measurement(observations[nearest]).level();
  return depth * camera.camera_model.inv_fx * static_cast<double>(1 << level);
}

float Point::observation_weight(int camera_index,
                                const std::vector<TooN::Vector<3, float> >& camera_centres) const {
  // Also protects the division by n − 2 below, which would be zero for two observations and wrap
  // around for fewer.
  if (observations.size() < 3) return 1.0f;
  const TooN::Vector<3, float> where = TooN::makeVector(
      static_cast<float>(position[0]), static_cast<float>(position[1]),
      static_cast<float>(position[2]));
  const TooN::Vector<3, float> d = unit_from_to(camera_centres[camera_index], where);
  // The cosine to another view is d·e / |e|. This loop dominates keyframe
  // scoring, so the cosines are compared squared (cos_a > cos_b for positive
  // cosines iff dot_a² |e_b|² > dot_b² |e_a|²) and only the best one is
  // divided out at the end. Negative cosines never count.
  float best_dot = 0.0f;
  // With best_dot zero, any positive norm works here: the first positive dot product wins, and if
  // none does the final cosine is 0.
  float best_norm2 = 1.0f;
  const float same_view2 = kCosNearlySameView * kCosNearlySameView;
  for (const MeasurementRef& ref : observations) {
    // Compared with itself the camera would have cosine 1 and force the weight to 0.
    if (ref.camera_index == camera_index) continue;
    const TooN::Vector<3, float> e = where - camera_centres[ref.camera_index];
    const float dot = d * e;
    if (!(dot > 0.0f)) continue;
    const float norm2 = e * e;
    // Example: dot 3 with norm2 10 beats dot 2 with norm2 5, since 9 · 5 = 45 exceeds 4 · 10 = 40.
    if (dot * dot * best_norm2 > best_dot * best_dot * norm2) {
      best_dot = dot;
      best_norm2 = norm2;
      if (dot * dot > same_view2 * norm2) return 0.0f;
    }
  }
  const float best_cos = best_dot / std::sqrt(best_norm2);
  const float w = 1.0f / static_cast<float>(observations.size() - 2);
  if (best_cos < kCosDistinctView) return w;
  // With five observations and a best cosine of 0.98, w is 1/3 and the ramp about 0.29, giving
  // roughly 0.10.
  return w * (kCosNearlySameView - best_cos) / (kCosNearlySameView - kCosDistinctView);
}

// The neighbours are stored as world positions, so they go stale when the point, its normal or an
// observing camera's pose changes.
void Point::reproject() {
  for (const MeasurementRef& ref : observations) {
    Camera& camera = owner->camera_of(ref);
    project_measurement(owner->measurement(ref), camera.pose.inverse(), camera.pose, *this,
                        camera.camera_model);
  }
}

void project_measurement(Measurement& measurement, const TooN::SE3<double>& inverse_pose,
                         const TooN::SE3<double>& pose, const TooN::Vector<3>& position,
                         const boost::optional<TooN::Vector<3> >& normal,
                         const vision::CameraModel& camera_model) {
  const TooN::Vector<3> in_camera = pose * position;
  const TooN::Vector<2> pixel = camera_model.project(in_camera);
  const TooN::Vector<2> right = camera_model.unproject(pixel + TooN::makeVector(1.0, 0.0));
  const TooN::Vector<2> down = camera_model.unproject(pixel + TooN::makeVector(0.0, 1.0));
  // With a third component of 1, scaling the ray by a depth puts the result at exactly that z in
  // the camera frame.
  const TooN::Vector<3> right_ray = TooN::makeVector(right[0], right[1], 1.0);
  const TooN::Vector<3> down_ray = TooN::makeVector(down[0], down[1], 1.0);
  double right_depth = in_camera[2];
  double down_depth = in_camera[2];
  if (normal) {
    // Intersect both rays with the point's tangent plane nc·X = nc·Xc.
    const TooN::Vector<3> nc = pose.get_rotation() * (*normal);
    const double h = nc * in_camera;
    // The normal's sign and length cancel in the quotient. For nc = (0, 0, −1) and depth 2, h is
    // −2 and the divisor −1, giving 2 again, as without a normal. A ray nearly parallel to the
    // plane puts the neighbour far away.
    right_depth = h / (nc * right_ray);
    down_depth = h / (nc * down_ray);
  }
  const TooN::Vector<3> right_world = inverse_pose * (right_depth * right_ray);
  const TooN::Vector<3> down_world = inverse_pose * (down_depth * down_ray);
  for (int i = 0; i < 3; ++i) {
    measurement.right_neighbour[i] = static_cast<float>(right_world[i]);
    measurement.down_neighbour[i] = static_cast<float>(down_world[i]);
  }
}

void project_measurement(Measurement& measurement, const TooN::SE3<double>& inverse_pose,
                         const TooN::SE3<double>& pose, const Point& point,
                         const vision::CameraModel& camera_model) {
  project_measurement(measurement, inverse_pose, pose, point.position, point.normal, camera_model);
}

}  // namespace slam

/*
 * Builds slam maps whose points, normals and poses come from the scene's geometry instead of
 * estimation. Corners detected in each keyframe's pyramid are cast as rays onto the scene's
 * planes, and those that pass the tests become map points with a measurement in that keyframe and,
 * as an option, in the others that see them. The keyframes share one growing map, so their order
 * matters: points made by earlier ones take up space in later ones. The functions at the end build
 * maps for fixed sets of views.
 */
#include "tools/scene/scene_map.h"

#include <cmath>

#include <boost/make_shared.hpp>

#include "tools/scene/geometry_checks.h"
#include "vision/bit_mask.h"

namespace support {

namespace {

// A new point's surface must face the keyframe by more than the tracker's
// visibility margin (normal · optical axis ≤ −0.18), so that nearby views see it.
const double kMaxNormalAxisDot = -0.3;
// A measurement in another keyframe needs the scene to show the point itself
// there, not something in front of it.
const double kOcclusionTolerance = 1e-4;

// Whether the pixels around `centre` at the corners and edge midpoints of a
// square of half size `half` all see `plane` (and lie inside the image).
bool footprint_on_plane(const Scene& scene, const TooN::SE3<double>& pose, const vision::CameraModel& camera,
                        const TooN::Vector<2>& centre, double half, int plane) {
  // The nine samples include the centre. They catch a patch that straddles a box edge, where one
  // normal could not describe the whole patch.
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const TooN::Vector<2> p = centre + half * TooN::makeVector(double(dx), double(dy));
      // Written as a negated conjunction so that a NaN coordinate is rejected too.
      if (!(p[0] >= 0 && p[1] >= 0 && p[0] <= camera.width - 1 && p[1] <= camera.height - 1)) return false;
      TooN::Vector<3> point, normal;
      int hit = -1;
      if (!scene.point_at(pose, camera, p, point, normal, hit) || hit != plane) return false;
    }
  return true;
}

// Measures the point in every keyframe but `source` that sees it unoccluded.
void measure_elsewhere(const Scene& scene, slam::Map& map, int point_id, int level, size_t source) {
  // This reference holds only while no point is added to the map; the loop below adds measurements
  // alone.
  const slam::Point& point = map.points[map.point_index(point_id)];
  for (size_t j = 0; j < map.cameras.size(); ++j) {
    if (j == source) continue;
    slam::Camera& keyframe = map.cameras[j];
    const boost::optional<TooN::Vector<2> > pixel = point.is_visible_in(keyframe);
    if (!pixel) continue;
    TooN::Vector<3> seen, normal;
    int plane = -1;
    // The ray through the projected pixel is cast back into the scene: a box in front gives a hit
    // more than 0.1 mm from the point, and the keyframe is skipped.
    if (!scene.point_at(keyframe.pose, keyframe.camera_model, *pixel, seen, normal, plane) ||
        !(TooN::norm(seen - point.position) < kOcclusionTolerance))
      continue;
    // No corner is needed here: the measurement sits at the point's projection, on the level of
    // the corner that made the point.
    const TooN::Vector<2> at_level = to_level(*pixel, level);
    slam::Measurement m(static_cast<float>(at_level[0]), static_cast<float>(at_level[1]), level, point_id);
    slam::project_measurement(m, keyframe.pose.inverse(), keyframe.pose, point, keyframe.camera_model);
    keyframe.add_measurement(m);
  }
}

// Takes up to `quota` new points from the corners of one level of keyframe
// `index`; `mask` holds the cells already occupied on that level.
void take_corners(const Scene& scene, slam::Map& map, size_t index, int level, int quota, vision::BitMask& mask,
                  const SceneMapOptions& options) {
  // Copies: adding points and measurements below reallocates the map's vectors.
  const TooN::SE3<double> pose = map.cameras[index].pose;
  const vision::CameraModel camera = map.cameras[index].camera_model;
  const boost::shared_ptr<SIFT::Pyramid> pyramid = map.cameras[index].pyramid;
  // The third row of R is the camera's viewing direction in world axes, so a surface seen head-on
  // gives normal · axis = −1, and the limit of −0.3 admits tilts up to about 72 degrees.
  const TooN::Vector<3> axis = pose.get_rotation().get_matrix()[2];
  const SIFT::Pyramid::Level& l = pyramid->levels[level];
  // In level-0 pixels, growing with the level: 4 at level 0, 16 at level 2.
  const double half = 4.0 * std::ldexp(1.0, level);
  int taken = 0;
  // Corners are tried in their stored order; a level that runs out of them yields fewer points
  // than its quota, and no other level makes up for it.
  for (int i = l.corners_begin; i < l.corners_end && taken < quota; ++i) {
    const SIFT::DetectedCorner corner = pyramid->corners[i];
    const int cx = static_cast<int>(std::lround(corner.x)), cy = static_cast<int>(std::lround(corner.y));
    if (mask.is_set(cx, cy)) continue;
    // The mask works in the level's own pixels, while the region, the ray and the footprint need
    // level-0 pixels.
    const TooN::Vector<2> p0 = TooN::makeVector(SIFT::level_coordinate(corner.x, level, 0),
                                                SIFT::level_coordinate(corner.y, level, 0));
    const TooN::Vector<4>& r = options.region;
    if (!(p0[0] >= r[0] && p0[1] >= r[1] && p0[0] <= r[2] && p0[1] <= r[3])) continue;
    TooN::Vector<3> position, normal;
    int plane = -1;
    if (!scene.point_at(pose, camera, p0, position, normal, plane)) continue;
    if (!(normal * axis <= kMaxNormalAxisDot)) continue;
    if (!footprint_on_plane(scene, pose, camera, p0, half, plane)) continue;
    // Marked only once every test has passed, so that a rejected corner does not block its
    // neighbours.
    mask.mark_neighbourhood(cx, cy);

    const int id = map.add_point(slam::Point(position, normal), -1);
    slam::Measurement m(corner, id);
    slam::project_measurement(m, pose.inverse(), pose, map.points[map.point_index(id)], camera);
    map.cameras[index].add_measurement(m);
    if (options.measure_in_other_keyframes) measure_elsewhere(scene, map, id, level, index);
    ++taken;
  }
}

}  // namespace

// By default the levels get 45, 45, 30, 18 and 12 points, and the region is wide enough to exclude
// no corner.
SceneMapOptions::SceneMapOptions()
    : points_per_keyframe(150),
      level_shares({0.3, 0.3, 0.2, 0.12, 0.08}),
      measure_in_other_keyframes(true),
      region(TooN::makeVector(-1e9, -1e9, 1e9, 1e9)) {}

boost::shared_ptr<slam::Map> build_scene_map(const Scene& scene, const vision::CameraModel& camera,
                                             const std::vector<SceneKeyframe>& keyframes,
                                             const SceneMapOptions& options) {
  boost::shared_ptr<slam::Map> map = boost::make_shared<slam::Map>();
  // All keyframes enter the map before any point is made, so that a point can also be measured in
  // keyframes whose turn comes later.
  for (const SceneKeyframe& k : keyframes) {
    boost::shared_ptr<SIFT::Pyramid> pyramid = k.pyramid ? k.pyramid : render_pyramid(scene, k.pose, camera);
    map->add_camera(slam::Camera(k.pose, camera, pyramid, false, gravity_in_camera(k.pose), 0.0));
  }
  // Dividing by the sum makes the shares relative weights: they need a positive sum, not a sum of
  // 1.
  double total_share = 0;
  for (double share : options.level_shares) total_share += share;

  for (size_t index = 0; index < map->cameras.size(); ++index) {
    const boost::shared_ptr<SIFT::Pyramid> pyramid = map->cameras[index].pyramid;
    pyramid->detect_corners(SIFT::default_fast_thresholds, true);
    for (int level = 0; level < SIFT::Pyramid::kNumLevels && level < int(options.level_shares.size()); ++level) {
      const vision::ImageSlice<unsigned char>& image = pyramid->levels[level].image;
      vision::BitMask mask(image.width, image.height);
      // Points that earlier keyframes made and this one measures keep new
      // corners away from them.
      for (const slam::Measurement& m : map->cameras[index].measurements)
        if (m.level() == level)
          mask.mark_neighbourhood(static_cast<int>(std::lround(m.image_position[0])),
                                  static_cast<int>(std::lround(m.image_position[1])));
      // For 70 points and the default shares this gives 21, 21, 14, 8 and 6.
      const int quota = static_cast<int>(std::lround(options.points_per_keyframe * options.level_shares[level] /
                                                     total_share));
      take_corners(scene, *map, index, level, quota, mask, options);
    }
  }
  return map;
}

std::vector<SceneKeyframe> sequence_keyframes(const Sequence& sequence, const std::vector<int>& frames) {
  std::vector<SceneKeyframe> keyframes;
  for (int k : frames) {
    SceneKeyframe keyframe;
    keyframe.pose = sequence.frame(k).pose;
    keyframe.pyramid = sequence.pyramid(k);
    keyframes.push_back(keyframe);
  }
  return keyframes;
}

// Spaces the views evenly around the floor's centre, 9 degrees apart for a count of 40. The
// pyramids stay null, which makes build_scene_map render them.
std::vector<SceneKeyframe> circle_keyframes(int count, double height, double distance) {
  std::vector<SceneKeyframe> keyframes(count);
  for (int i = 0; i < count; ++i) keyframes[i].pose = scene_view(2 * M_PI * i / count, height, distance);
  return keyframes;
}

// Built on the first call and kept for the rest of the process; at most 40 · 70 = 2800 points.
const slam::Map& circle_map() {
  static const boost::shared_ptr<slam::Map> map = [] {
    SceneMapOptions options;
    options.points_per_keyframe = 70;
    return build_scene_map(standard_scene(), scene_camera(640, 480), circle_keyframes(40, 1.4, 1.8), options);
  }();
  return *map;
}

// The camera has to be the one the sequence's images belong to, since corner pixels are turned
// into rays through it.
const slam::Map& smooth_sequence_map() {
  static const boost::shared_ptr<slam::Map> map = build_scene_map(
      standard_scene(), sequence_camera(), sequence_keyframes(smooth_sequence(), {0, 45, 89}));
  return *map;
}

const slam::Map& rotation_sequence_map() {
  static const boost::shared_ptr<slam::Map> map = build_scene_map(
      standard_scene(), sequence_camera(), sequence_keyframes(rotation_sequence(), {0, 30, 59}));
  return *map;
}

}  // namespace support

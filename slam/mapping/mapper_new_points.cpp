// New map points: triangulation of the tracker's corner matches and the
// epipolar search between two keyframes.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "slam/map/patch_search.h"
#include "slam/mapping/mapper.h"
#include "vision/pose_matrix.h"
#include "vision/triangulation.h"
#include "vision/warped_patch.h"

namespace slam {

namespace {

// The viewing ray (x, y, 1) of a position on a pyramid level.
TooN::Vector<3> level_ray(const vision::CameraModel& camera, double x, double y, int level) {
  const TooN::Vector<2> m =
      camera.unproject(TooN::makeVector(SIFT::level_coordinate(x, level, 0), SIFT::level_coordinate(y, level, 0)));
  return TooN::makeVector(m[0], m[1], 1.0);
}

// The rotation-only warp that samples a patch of A aligned with B's pixel grid:
// the image steps in A of B's x and y directions, orthonormalised by rows.
TooN::Matrix<2> search_patch_warp(const TooN::SE3<double>& b_to_a, const vision::CameraModel& camera) {
  const TooN::Vector<2> origin = camera.project(b_to_a * TooN::makeVector(0.0, 0.0, 1.0));
  const TooN::Vector<2> x_step = camera.project(b_to_a * TooN::makeVector(1.0, 0.0, 1.0)) - origin;
  const TooN::Vector<2> y_step = camera.project(b_to_a * TooN::makeVector(0.0, 1.0, 1.0)) - origin;
  TooN::Vector<2> row0 = TooN::makeVector(x_step[0], y_step[0]);
  TooN::Vector<2> row1 = TooN::makeVector(x_step[1], y_step[1]);
  row0 /= std::sqrt(row0 * row0);
  for (int pass = 0; pass < 2; ++pass) {
    row1 -= (row1 * row0) * row0;
    row1 /= std::sqrt(row1 * row1);
  }
  TooN::Matrix<2> warp;
  warp[0] = row0;
  warp[1] = row1;
  return warp;
}

// The least angle, in pixels of the corner's level, under which a new point
// must see the two keyframes' centres. Below it a half-pixel error of the
// match moves the point by more than a quarter of its depth; a pair of
// keyframes taken from one place (a camera standing still) sees every point
// under no angle at all, and its matches would place points at any depth.
const double kMinParallaxPixels = 2.0;

// The angle at X (in A's frame) between the rays from A's centre and from B's
// centre b_centre.
double parallax_angle(const TooN::Vector<3>& X, const TooN::Vector<3>& b_centre) {
  const TooN::Vector<3> from_b = X - b_centre;
  return std::atan2(TooN::norm(X ^ from_b), X * from_b);
}

}  // namespace

// ---- Rules of the epipolar search ----

void Mapper::epipolar_depth_range(double mean_depth, double spread, double& near, double& far) {
  const double v = std::max(spread, 0.2 * mean_depth);
  near = std::max(mean_depth - 2 * v, kMinSearchDistance);
  far = mean_depth + 10 * v;
}

bool Mapper::epipolar_candidate_inside(int x, int y, int width, int height) {
  return x >= 5 && y >= 5 && x < width - 5 && y < height - 5;
}

bool Mapper::epipolar_match_accepted(int best, int second, int ssd_threshold) {
  return best <= 0.9 * static_cast<double>(second) && best <= ssd_threshold;
}

bool Mapper::validation_warp_accepted(double determinant) { return determinant >= 0.25 && determinant <= 4; }

bool Mapper::can_add_point(const Map& map, int id) {
  if (static_cast<int>(map.point_id_to_index.size()) >= kPointIdLimit) return false;
  if (id == -1) return true;
  if (id < 0 || id >= kPointIdLimit) return false;
  return id >= static_cast<int>(map.point_id_to_index.size()) || map.point_id_to_index[id] == -1;
}

// ---- Triangulation ----

void Mapper::triangulate_matches(Camera& first, Camera& second, const std::vector<CornerMatch>& matches, bool refine,
                                 const boost::optional<std::vector<int> >& ids) {
  Map& map = *working_map_;
  const boost::shared_ptr<SIFT::Pyramid> first_pyramid = first.pyramid;
  const boost::shared_ptr<SIFT::Pyramid> second_pyramid = second.pyramid;
  if (refine && (!first_pyramid || !second_pyramid)) return;
  const TooN::SE3<double> relative = second.pose * first.pose.inverse();
  const TooN::SE3<double> first_inverse = first.pose.inverse();
  const TooN::Matrix<2> identity = TooN::Identity;

  for (size_t k = 0; k < matches.size(); ++k) {
    const SIFT::DetectedCorner& a = matches[k].first;
    SIFT::DetectedCorner b = matches[k].second;
    if (a.level < 0 || a.level >= SIFT::Pyramid::kNumLevels || b.level < 0 || b.level >= SIFT::Pyramid::kNumLevels)
      continue;
    if (refine) {
      vision::WarpedPatch patch;
      patch.sample(first_pyramid->levels[a.level].image, TooN::makeVector<double>(a.x, a.y), identity);
      vision::RefinementPatch refinement;
      refinement.make_template(patch);
      const TooN::Vector<2> refined = refinement.refine_position(
          second_pyramid->levels[b.level].image, static_cast<int>(b.x), static_cast<int>(b.y));
      if (std::isnan(refined[0]) || std::isnan(refined[1])) continue;
      b.x = static_cast<float>(refined[0]);
      b.y = static_cast<float>(refined[1]);
    }
    TooN::Vector<3> X;
    triangulate(X, level_ray(first.camera_model, a.x, a.y, a.level), level_ray(second.camera_model, b.x, b.y, b.level),
                relative);
    if (X[2] < 0) continue;
    // A degenerate pair gives infinities as well as NaN; one infinite point
    // would make every later adjustment fail.
    const TooN::Vector<3> W = first_inverse * X;
    if (!vision::all_finite(W)) continue;
    const int wanted = ids && k < ids->size() ? (*ids)[k] : -1;
    if (!can_add_point(map, wanted)) continue;
    const int id = map.add_point(Point(W), wanted);
    first.add_measurement(Measurement(a, id));
    second.add_measurement(Measurement(b, id));
  }
}

// ---- Epipolar search ----

void Mapper::search_new_points(const EpipolarParameters& parameters, Map& map, Camera& a, int b_id, int stamp,
                               bool refine, OccupancyMasks* masks) {
  if (map.camera_index(b_id) < 0) return;
  Camera& b = map.camera(b_id);
  a.extra_1 = stamp;
  b.extra_1 = stamp;
  const boost::shared_ptr<SIFT::Pyramid> a_pyramid = a.pyramid;
  const boost::shared_ptr<SIFT::Pyramid> b_pyramid = b.pyramid;
  if (!a_pyramid || !b_pyramid) return;
  a_pyramid->detect_corners(SIFT::default_fast_thresholds, true);
  b_pyramid->build_grids();

  const TooN::SE3<double> b_to_a = a.pose * b.pose.inverse();
  const TooN::SE3<double> a_to_b = b_to_a.inverse();
  const TooN::Vector<3> C = a_to_b.get_translation();  // A's centre in B's frame
  const TooN::Matrix<3> R_ba = a_to_b.get_rotation().get_matrix();
  const TooN::Matrix<2> patch_warp = search_patch_warp(b_to_a, a.camera_model);
  const TooN::SE3<double> a_inverse = a.pose.inverse();
  const TooN::SE3<double> b_inverse = b.pose.inverse();
  const TooN::Vector<3> b_centre = b_to_a.get_translation();  // B's centre in A's frame

  OccupancyMasks own_masks;
  OccupancyMasks& occupancy = masks ? *masks : own_masks;
  if (!masks)
    for (int l = 0; l < SIFT::Pyramid::kNumLevels; ++l)
      occupancy[l].resize(a_pyramid->levels[l].image.width, a_pyramid->levels[l].image.height);
  for (const Measurement& m : a.measurements) {
    const int l = m.level();
    occupancy[l].mark_neighbourhood(static_cast<int>(std::lround(m.image_position[0])),
                                    static_cast<int>(std::lround(m.image_position[1])));
  }

  double near = 0, far = 0;
  epipolar_depth_range(a.mean_depth(), map.point_distance_stats().second, near, far);

  struct NewPoint {
    TooN::Vector<3> position;
    Measurement in_a, in_b;
  };
  std::vector<NewPoint> found;
  std::vector<int> candidates;
  vision::WarpedPatch patch;
  vision::WarpedPatch validation;
  vision::RefinementPatch refinement;

  for (int l = 0; l < SIFT::Pyramid::kNumLevels; ++l) {
    const SIFT::Pyramid::Level& a_level = a_pyramid->levels[l];
    const SIFT::Pyramid::Level& b_level = b_pyramid->levels[l];
    const int w = b_level.image.width, h = b_level.image.height;
    for (int c = a_level.corners_begin; c < a_level.corners_end; ++c) {
      const SIFT::DetectedCorner corner = a_pyramid->corners[c];
      if (occupancy[l].is_set(static_cast<int>(corner.x), static_cast<int>(corner.y))) continue;

      TooN::Vector<3> ray = level_ray(a.camera_model, corner.x, corner.y, l);
      ray /= std::sqrt(ray * ray);
      const TooN::Vector<3> d = R_ba * ray;
      if (!(d[2] > 0)) continue;
      const TooN::Vector<3> F = C + far * d;
      if (F[2] < 0) continue;
      double near_end = near;  // the near end's distance along A's ray
      TooN::Vector<3> N = C + near * d;
      if (N[2] < 0) {
        // The near end lies behind B: move it along the ray to just in front of
        // B, short of the far end.
        const double z = std::min(kMinSearchDistance, 0.5 * F[2]);
        if (!(z > 0)) continue;
        near_end = (z - C[2]) / d[2];
        N = C + near_end * d;
      }

      if (!patch.sample(a_level.image, TooN::makeVector<double>(corner.x, corner.y), patch_warp)) continue;
      if (patch.const_term < parameters.epipolar_ssd_const_term_threshold) continue;

      const TooN::Vector<2> n0 = b.camera_model.project(N);
      const TooN::Vector<2> f0 = b.camera_model.project(F);
      if (!vision::all_finite(n0) || !vision::all_finite(f0)) continue;
      b_level.corners_on_segment(n0[0], n0[1], f0[0], f0[1], candidates);

      int best = std::numeric_limits<int>::max(), second = std::numeric_limits<int>::max();
      int bx = 0, by = 0;
      for (int index : candidates) {
        const SIFT::DetectedCorner& candidate = b_pyramid->fast_corners[index];
        const int x = static_cast<int>(candidate.x), y = static_cast<int>(candidate.y);
        if (!epipolar_candidate_inside(x, y, w, h)) continue;
        const int ssd = vision::patch_ssd_8x8(patch, b_level.image, x, y);
        if (ssd < best) {
          second = best;
          best = ssd;
          bx = x;
          by = y;
        } else if (ssd < second) {
          second = ssd;
        }
      }
      if (best == std::numeric_limits<int>::max()) continue;
      if (!epipolar_match_accepted(best, second, parameters.epipolar_ssd_threshold)) continue;

      double mx = bx, my = by;
      if (refine) {
        refinement.make_template(patch);
        const TooN::Vector<2> refined = refinement.refine_position(b_level.image, bx, by);
        if (std::isnan(refined[0]) || std::isnan(refined[1])) continue;
        mx = refined[0];
        my = refined[1];
      }

      TooN::Vector<3> X;
      triangulate(X, ray, level_ray(b.camera_model, mx, my, l), a_to_b);
      if (X[2] < 0 || !vision::all_finite(X)) continue;
      // The point lies on the searched stretch of the ray (the refined match
      // may move it a little past the near end), and the two rays part by
      // enough to tell its depth.
      if (!(TooN::norm(X) >= 0.5 * near_end)) continue;
      if (!(parallax_angle(X, b_centre) >= kMinParallaxPixels * std::ldexp(a.camera_model.inv_fx, l))) continue;
      const TooN::Vector<3> P = a_inverse * X;

      Measurement in_a(corner, 0xffff);
      Measurement in_b(static_cast<float>(mx), static_cast<float>(my), l, 0xffff);
      project_measurement(in_a, a_inverse, a.pose, P, boost::none, a.camera_model);
      project_measurement(in_b, b_inverse, b.pose, P, boost::none, b.camera_model);

      // Validation: the point's own appearance in A, warped into B by its
      // local plane, must be found where it projects.
      const TooN::Vector<2> p_b = b.camera_model.project(b.pose * P);
      if (!vision::all_finite(p_b)) continue;
      int level_b = 0, level_a = 0;
      TooN::Vector<2> centre;
      TooN::Matrix<2> warp;
      const double determinant =
          patch_warp_and_level(b.pose, p_b, in_a, b.camera_model, level_b, level_a, centre, warp);
      if (!validation_warp_accepted(determinant)) continue;
      if (!validation.sample(a_pyramid->levels[level_a].image, centre, vision::inverse_warp(warp))) continue;
      if (validation.const_term < parameters.epipolar_validation_const_term_threshold) continue;
      int x0 = 0, y0 = 0;
      if (!SIFT::nearest_level_pixel(p_b[0], level_b, x0) || !SIFT::nearest_level_pixel(p_b[1], level_b, y0))
        continue;
      const vision::ImageSlice<unsigned char>& target = b_pyramid->levels[level_b].image;
      int lowest = std::numeric_limits<int>::max();
      for (int dy = std::max(-1, 4 - y0); dy <= std::min(1, target.height - 4 - y0); ++dy)
        for (int dx = std::max(-1, 4 - x0); dx <= std::min(1, target.width - 4 - x0); ++dx)
          lowest = std::min(lowest, vision::patch_ssd_8x8(validation, target, x0 + dx, y0 + dy));
      if (lowest == std::numeric_limits<int>::max()) continue;
      if (lowest > validation.const_term * parameters.epipolar_validation_relative_threshold ||
          lowest > parameters.epipolar_validation_ssd_threshold)
        continue;

      found.push_back(NewPoint{P, in_a, in_b});
      occupancy[l].mark_neighbourhood(static_cast<int>(std::lround(corner.x)),
                                      static_cast<int>(std::lround(corner.y)));
    }
  }

  std::vector<int> new_ids;
  for (NewPoint& point : found) {
    if (!can_add_point(map, -1)) break;
    const int id = map.add_point(Point(point.position), -1);
    point.in_a.point_id = static_cast<uint16_t>(id);
    point.in_b.point_id = static_cast<uint16_t>(id);
    a.add_measurement(point.in_a);
    b.add_measurement(point.in_b);
    new_ids.push_back(id);
  }

  // The new points in up to five further keyframes near B.
  if (!new_ids.empty()) {
    const std::set<int> excluded = {a.id};
    const std::set<int> further =
        map.find_neighbour_cameras(b_id, kFurtherSearchKeyframes, excluded, parameters.nearest_keyframe_min_overlap);
    std::vector<std::pair<int, Measurement> > measured;
    for (int point_id : new_ids)
      for (int keyframe_id : further) {
        const boost::optional<Measurement> m = PatchSearch::find_point_by_ids(map, point_id, keyframe_id);
        if (m) measured.push_back(std::make_pair(keyframe_id, *m));
      }
    for (const std::pair<int, Measurement>& entry : measured)
      if (map.camera_index(entry.first) >= 0) map.camera(entry.first).add_measurement(entry.second);
  }

  // Corner data is kept only by the most recently searched keyframes.
  const int cached = parameters.num_cached_corners_keyframes;
  if (cached >= 0 && map.cameras.size() > static_cast<size_t>(cached)) {
    std::vector<std::pair<int, int> > order;  // (stamp, index)
    for (size_t i = 0; i < map.cameras.size(); ++i)
      order.push_back(std::make_pair(map.cameras[i].extra_1, static_cast<int>(i)));
    std::sort(order.begin(), order.end(), std::greater<std::pair<int, int> >());
    for (size_t k = static_cast<size_t>(cached); k < order.size(); ++k) {
      const boost::shared_ptr<SIFT::Pyramid>& pyramid = map.cameras[order[k].second].pyramid;
      if (pyramid) pyramid->clear_corners();
    }
  }
}

}  // namespace slam

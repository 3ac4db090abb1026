/*
 * Matches a map point into a target keyframe by warping the image patch around one of its existing
 * measurements and comparing it over a small window of one pyramid level. The entry points that
 * take ids turn them into map entries and go through find_projected, which supplies the
 * prediction; find_point takes the prediction from its caller, and all paths end in find. There,
 * geometric tests come before any pixel is read, and the first failed step ends the search with
 * boost::none. The thresholds are shared by all searches through four atomics, which each search
 * that reaches the contrast test reads once.
 */
#include "slam/map/patch_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "config/config.h"
#include "vision/pyramid.h"
#include "vision/warped_patch.h"

namespace slam {

namespace {

// Fails every ordered comparison, so a caller that tests for a valid range and negates the result
// rejects it without a separate check.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Area-ratio bounds of the level choice (see patch_warp_and_level).
const double kTargetLevelRatio = 1.5;
const double kFinerSourceRatio = 2.83;
// Just below 1.5 / 4 = 0.375, the least a ratio can be after a step of the target loop, so the
// coarser-source loop cannot undo such a step.
const double kCoarserSourceRatio = 0.37;
const int kMaxLevel = SIFT::Pyramid::kNumLevels - 1;

std::atomic<int> g_const_term_threshold(0);
std::atomic<double> g_relative_threshold(0.0);
std::atomic<int> g_ssd_threshold(0);
std::atomic<bool> g_remove_protected_low_contrast(false);

// The whole-pixel search range [lo, hi] of offsets around `centre` on a level
// `size` pixels wide; empty when lo > hi.
void window_range(int centre, int size, int& lo, int& hi) {
  // With centre 6 and size 100, lo is max(-3, 5 - 6) = -1 and hi is 3, giving pixels 5 to 9. With
  // centre 1, lo is 4 and hi is 3, so the range is empty.
  lo = std::max(-PatchSearch::kWindowRadius, PatchSearch::kBorder - centre);
  hi = std::min(PatchSearch::kWindowRadius, size - PatchSearch::kBorder - centre);
}

}  // namespace

double patch_warp_and_level(const TooN::SE3<double>& target_pose, const TooN::Vector<2>& predicted,
                            const Measurement& source, const vision::CameraModel& target_camera,
                            int& target_level, int& source_level,
                            TooN::Vector<2>& source_position, TooN::Matrix<2>& warp) {
  const int measured_level = source.level();
  if (measured_level > kMaxLevel) return kNaN;
  TooN::Vector<3> right, down;
  for (int i = 0; i < 3; ++i) {
    right[i] = source.right_neighbour[i];
    down[i] = source.down_neighbour[i];
  }
  right = target_pose * right;
  down = target_pose * down;
  // Behind the camera a projection mirrors through the centre and the warp
  // would be meaningless.
  if (!(right[2] > 0) || !(down[2] > 0)) return kNaN;
  const TooN::Vector<2> q1 = target_camera.project(right) - predicted;
  const TooN::Vector<2> q2 = target_camera.project(down) - predicted;
  // The columns are the target steps for one level-0 pixel to the right and one down in the
  // source.
  warp = TooN::Data(q1[0], q2[0], q1[1], q2[1]);

  int ls = measured_level, lt = 0;
  double ratio = (1 << (2 * ls)) * (warp(0, 0) * warp(1, 1) - warp(0, 1) * warp(1, 0));
  // From level 0 with determinant 8, the ratio goes 8, 2, 0.5 and lt ends at 2. A mirrored warp
  // has a negative ratio, passes this loop and the next untouched and stays negative, which find
  // rejects.
  while (ratio > kTargetLevelRatio && lt < kMaxLevel) {
    ratio *= 0.25;
    ++lt;
  }
  // Reached with a ratio this large only when lt has already hit the top level. A level-1 source
  // with determinant 400 starts at 1600, leaves the first loop at 6.25 with lt 4, and drops to
  // 1.5625 here with ls 0.
  while (ratio > kFinerSourceRatio && ls > 0) {
    --ls;
    ratio *= 0.25;
  }
  while (ratio < kCoarserSourceRatio && ls < kMaxLevel) {
    ++ls;
    ratio *= 4;
  }
  // Keeps the determinant equal to the returned ratio: for determinant 8 with ls 0 and lt 2, the
  // scale 1/4 gives 8 / 16 = 0.5.
  warp *= std::ldexp(1.0, ls - lt);

  // The measurement's position from its own level to Ls.
  source_position = TooN::makeVector(SIFT::level_coordinate(source.image_position[0], measured_level, ls),
                                     SIFT::level_coordinate(source.image_position[1], measured_level, ls));
  target_level = lt;
  source_level = ls;
  return ratio;
}

// The four loads are separate, so a reading that overlaps set_settings can mix old and new values.
PatchSearch::Settings PatchSearch::settings() {
  Settings s;
  s.const_term_threshold = g_const_term_threshold.load();
  s.relative_threshold = g_relative_threshold.load();
  s.ssd_threshold = g_ssd_threshold.load();
  s.remove_protected_low_contrast = g_remove_protected_low_contrast.load();
  return s;
}

void PatchSearch::set_settings(const Settings& s) {
  g_const_term_threshold.store(s.const_term_threshold);
  g_relative_threshold.store(s.relative_threshold);
  g_ssd_threshold.store(s.ssd_threshold);
  g_remove_protected_low_contrast.store(s.remove_protected_low_contrast);
}

void PatchSearch::read_settings() {
  Settings s;
  s.const_term_threshold = global_config.get_int("slam.mapper.find_point_const_term_threshold", 0);
  s.relative_threshold = global_config.get_double("slam.mapper.find_point_relative_threshold", 0.0);
  s.ssd_threshold = global_config.get_int("slam.mapper.find_point_ssd_threshold", 0);
  // Off unless configured: a target's point that a keyframe's search rejects
  // is still the target's (a camera standing where the tracker stands adds
  // nothing to what the tracker finds; see patch_search.h).
  s.remove_protected_low_contrast =
      global_config.get_bool("slam.mapper.remove_protected_points_with_low_contrast", false);
  set_settings(s);
}

boost::optional<Measurement> PatchSearch::find(Map& map, const Camera& target, Point& point,
                                               const Measurement& source,
                                               const TooN::Vector<2>& predicted) {
  if (!((target.pose * point.position)[2] > 0)) return boost::none;
  const size_t source_index = source.camera_index();
  if (source_index >= map.cameras.size()) return boost::none;
  const Camera& source_camera = map.cameras[source_index];
  if (!source_camera.pyramid || !target.pyramid) return boost::none;

  // Levels and warp.
  int level = 0, source_level = 0;
  TooN::Vector<2> source_position;
  TooN::Matrix<2> warp;
  const double ratio = patch_warp_and_level(target.pose, predicted, source, target.camera_model,
                                            level, source_level, source_position, warp);
  // The level loops stop at the pyramid's ends, so the ratio can still be out of range: a level-0
  // source with determinant 2000 ends at about 7.8. The negated form also catches NaN.
  if (!(ratio >= kMinAreaRatio && ratio <= kMaxAreaRatio)) return boost::none;

  // Whole-pixel prediction at the target level and the search window.
  const vision::ImageSlice<unsigned char>& image = target.pyramid->levels[level].image;
  int ix, iy;
  // The prediction is in level-0 pixels, while the window and all positions from here on are in
  // pixels of the chosen level: 21.5 at level 0 is pixel 5 at level 2.
  if (!SIFT::nearest_level_pixel(predicted[0], level, ix) || !SIFT::nearest_level_pixel(predicted[1], level, iy))
    return boost::none;
  int x_lo, x_hi, y_lo, y_hi;
  window_range(ix, image.width, x_lo, x_hi);
  window_range(iy, image.height, y_lo, y_hi);
  if (x_lo > x_hi || y_lo > y_hi) return boost::none;

  // The source patch, one target-level pixel per patch step.
  vision::WarpedPatch patch;
  // Sampling walks the patch in target steps and needs the source offset of each, hence the
  // inverse of the source-to-target warp.
  if (!patch.sample(source_camera.pyramid->levels[source_level].image, source_position,
                    vision::inverse_warp(warp)))
    return boost::none;
  // One reading serves both the contrast test and the acceptance test, so a concurrent change
  // cannot fall between them.
  const Settings s = settings();
  if (patch.const_term < s.const_term_threshold) return boost::none;

  // Exhaustive search; the first strict minimum wins.
  int best = std::numeric_limits<int>::max();
  int bx = ix + x_lo, by = iy + y_lo;
  for (int dy = y_lo; dy <= y_hi; ++dy)
    for (int dx = x_lo; dx <= x_hi; ++dx) {
      const int ssd = vision::patch_ssd_8x8(patch, image, ix + dx, iy + dy);
      if (ssd < best) {
        best = ssd;
        bx = ix + dx;
        by = iy + dy;
      }
    }

  // Acceptance.
  if (best > patch.const_term * s.relative_threshold || best > s.ssd_threshold) {
    // Only this rejection by the thresholds marks the point; the earlier exits leave it as it was.
    if (point.keep && s.remove_protected_low_contrast && point.observations.size() <= 1)
      point.mark_bad();
    return boost::none;
  }

  // A minimum on the window's edge must not continue downhill outside it.
  const auto lower_at = [&](int x, int y) {
    // Strictly lower, so a tie outside the window does not reject the match. Probes reach one
    // pixel past the window, down to 4 and up to size - 4.
    return vision::patch_ssd_8x8(patch, image, x, y) < best;
  };
  const auto lower_in_column = [&](int x) {
    return lower_at(x, by - 1) || lower_at(x, by) || lower_at(x, by + 1);
  };
  const auto lower_in_row = [&](int y) {
    return lower_at(bx - 1, y) || lower_at(bx, y) || lower_at(bx + 1, y);
  };
  // Each edge is tested only when the minimum lies on it; at a corner two edges are tested,
  // diagonal neighbours included. A window one pixel wide has its minimum on both sides.
  if ((bx == ix + x_lo && lower_in_column(bx - 1)) || (bx == ix + x_hi && lower_in_column(bx + 1)) ||
      (by == iy + y_lo && lower_in_row(by - 1)) || (by == iy + y_hi && lower_in_row(by + 1)))
    return boost::none;

  // Sub-pixel refinement.
  vision::RefinementPatch refinement;
  refinement.make_template(patch);
  const TooN::Vector<2> refined = refinement.refine_position(image, bx, by);
  // NaN in either coordinate is how a failed refinement shows.
  if (std::isnan(refined[0]) || std::isnan(refined[1])) return boost::none;

  // The new measurement with its neighbours for the target pose.
  Measurement result(static_cast<float>(refined[0]), static_cast<float>(refined[1]), level, point.id);
  project_measurement(result, target.pose.inverse(), target.pose, point, target.camera_model);
  // Tested after project_measurement, which is handed the point, so its state at the end of the
  // search decides.
  if (point.bad) return boost::none;
  return result;
}

boost::optional<Measurement> PatchSearch::find_point(Map& map, const Camera& target, Point& point,
                                                     const TooN::Vector<2>& predicted) {
  const Measurement* source = map.find_nearest_measurement(point.id, target.pose);
  if (!source) return boost::none;
  // The search works on its own copy rather than through the pointer, since find receives the map
  // and the point as modifiable.
  const Measurement copy = *source;
  return find(map, target, point, copy, predicted);
}

boost::optional<Measurement> PatchSearch::find_projected(Map& map, const Camera& target,
                                                         Point& point, const Measurement& source) {
  const TooN::Vector<3> in_camera = target.pose * point.position;
  // Tested before projecting, because find repeats the depth test only after the prediction has
  // been computed.
  if (!(in_camera[2] > 0)) return boost::none;
  return find(map, target, point, source, target.camera_model.project(in_camera));
}

boost::optional<Measurement> PatchSearch::find_point_by_ids(Map& map, int point_id, int camera_id) {
  const int camera_index = map.camera_index(camera_id);
  if (camera_index < 0) return boost::none;
  return find_point_in_camera(map, point_id, map.cameras[camera_index]);
}

boost::optional<Measurement> PatchSearch::find_point_in_camera(Map& map, int point_id,
                                                               const Camera& target) {
  const int point_index = map.point_index(point_id);
  // A negative index means that no live point has this id, so it must be refused before points is
  // indexed.
  if (point_index < 0) return boost::none;
  const Measurement* source = map.find_nearest_measurement(point_id, target.pose);
  if (!source) return boost::none;
  const Measurement copy = *source;
  return find_projected(map, target, map.points[point_index], copy);
}

}  // namespace slam

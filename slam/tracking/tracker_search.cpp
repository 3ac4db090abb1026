// Choosing the map points to search in a frame and finding them: projection
// with the predicted pose, thinning to a budget spread over the image, the
// keyframe patch of each point and the coarse-to-fine window search.
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include <boost/random/uniform_int_distribution.hpp>

#include "config/debug_settings.h"
#include "slam/map/patch_search.h"
#include "slam/mapping/mapper.h"
#include "slam/tracking/tracker_impl.h"

namespace slam {

namespace {

// A surface is searched only when it faces the camera by this margin:
// normal · optical axis ≤ −0.18.
const double kMaxNormalAxisDot = -0.18;
// Projections are kept this many pixels inside the image.
const double kProjectionBorder = 4;
// Window positions keep this distance from a level's edges, so that the 3x3
// around any of them stays where patch_ssd_8x8 may look.
const int kWindowBorder = 5;
// Templates with less texture (64 times their variance) are not searched.
const int kMinConstTerm = 1000;
// Border coverage of a projected point at normalised image coordinate s
// (−1 .. 1 across the image): rising to full weight at |s| = 0.3, full up to
// 0.8, falling to none at 1.2.
double border_coverage(double s) {
  const double a = std::abs(s);
  const double w = a < 0.3 ? a / 0.3 : a < 0.8 ? 1.0 : 3.0 - 2.0 * a / 0.8;
  return w > 0 ? 0.2 * w : 0.0;
}

// The first and last window position around x on a level `size` pixels wide; in
// 64 bits, so that any configured radius stays defined.
int window_start(int x, int delta) {
  return static_cast<int>(std::max<long long>(kWindowBorder, static_cast<long long>(x) - delta));
}
int window_end(int x, int delta, int size) {
  return static_cast<int>(std::min<long long>(size - kWindowBorder, static_cast<long long>(x) + delta));
}

bool by_point_index(const Tracker::ProjectedPoint& a, const Tracker::ProjectedPoint& b) {
  return a.point_index < b.point_index;
}

// A level-0 coordinate on level L, rounded to the nearest pixel (halves away
// from zero).
int nearest_level_pixel(double x0, int level) {
  return static_cast<int>(std::lround(SIFT::level_coordinate(x0, 0, level)));
}

}  // namespace

Tracker::Impl::Projection::Projection(const TooN::SE3<double>& pose, const vision::CameraModel& camera_)
    : camera(&camera_),
      rotation(pose.get_rotation().get_matrix()),
      translation(pose.get_translation()),
      axis(rotation[2]),
      x_scale(2.0 / camera_.width),
      y_scale(-2.0 / camera_.height) {}

void Tracker::Impl::add_if_visible(const Projection& projection, int index, std::vector<ProjectedPoint>& output) {
  const Point& point = map->points[index];
  if (point.bad) return;
  if (point.normal && !(*point.normal * projection.axis <= kMaxNormalAxisDot)) return;
  const TooN::Vector<3> p = projection.rotation * point.position + projection.translation;
  if (!(p[2] > 0)) return;
  const vision::CameraModel& camera = *projection.camera;
  const TooN::Vector<2> pixel = camera.project(p);

  const double a = pixel[0] * projection.x_scale - 1;
  const double b = pixel[1] * projection.y_scale + 1;
  border_accumulators[a <= 0 ? 0 : 2] += border_coverage(a);
  border_accumulators[b <= 0 ? 3 : 1] += border_coverage(b);

  if (pixel[0] >= kProjectionBorder && pixel[0] <= camera.width - kProjectionBorder &&
      pixel[1] >= kProjectionBorder && pixel[1] <= camera.height - kProjectionBorder) {
    const ProjectedPoint projected_point = {index, pixel[0], pixel[1]};
    output.push_back(projected_point);
  }
}

void Tracker::Impl::choose_search_points(const vision::CameraModel& camera) {
  std::fill(border_accumulators, border_accumulators + 4, 0.0);
  const Projection projection(pose, camera);
  search_list.clear();
  projected.clear();

  // Priority: every seventh inlier of the last frame.
  if (num_good_frames > 5)
    for (size_t i = 0; i < inlier_point_ids.size(); i += 7) {
      const int index = map->point_index(inlier_point_ids[i]);
      if (index >= 0) add_if_visible(projection, index, search_list);
    }
  std::sort(search_list.begin(), search_list.end(), by_point_index);
  const size_t priority_count = search_list.size();
  const auto in_priority = [&](int index) {
    const ProjectedPoint key = {index, 0, 0};
    return std::binary_search(search_list.begin(), search_list.begin() + priority_count, key, by_point_index);
  };

  // The universe: every point, or the points of the closest keyframe and its
  // neighbours. A closest keyframe that this map does not hold (an id from
  // before a keyframe was removed or the map replaced) leaves every point.
  const int closest_index = new_tracking_strategy ? map->camera_index(closest_keyframe_id) : -1;
  const bool limited = closest_index >= 0;
  if (limited) {
    candidate_point_ids.clear();
    const Camera& closest = map->cameras[closest_index];
    closest.collect_point_ids(candidate_point_ids);
    for (const std::pair<const int, int>& neighbour : closest.neighbours) {
      const int index = map->camera_index(neighbour.first);
      if (index >= 0) map->cameras[index].collect_point_ids(candidate_point_ids);
    }
    std::sort(candidate_point_ids.begin(), candidate_point_ids.end());
    candidate_point_ids.erase(std::unique(candidate_point_ids.begin(), candidate_point_ids.end()),
                              candidate_point_ids.end());
    candidate_point_indices.clear();
    for (int id : candidate_point_ids) {
      const int index = map->point_index(id);
      if (index >= 0) candidate_point_indices.push_back(index);
    }
  }
  const int universe = limited ? static_cast<int>(candidate_point_indices.size())
                               : static_cast<int>(map->points.size());
  const auto project_position = [&](int position) {
    const int index = limited ? candidate_point_indices[position] : position;
    if (!in_priority(index)) add_if_visible(projection, index, projected);
  };
  if (!full_search && max_num_projections < universe) {
    sample_set.reset(universe);
    sample_distinct(max_num_projections, universe, sample_set, rng);
    for (int position : sample_set.values) project_position(position);
  } else {
    for (int position = 0; position < universe; ++position) project_position(position);
  }

  const int budget = full_search ? static_cast<int>(search_list.size() + projected.size()) : max_pvs_size;
  select_search_points(cell_grid, budget, static_cast<int>(camera.width), static_cast<int>(camera.height), projected,
                       search_list, rng);
}

void Tracker::Impl::select_search_points(CellGrid& grid, int target, int width, int height,
                                         const std::vector<ProjectedPoint>& points,
                                         std::vector<ProjectedPoint>& output, boost::mt11213b generator) {
  const int k = target - static_cast<int>(output.size());
  const int n = static_cast<int>(points.size());
  if (k <= 0) return;
  if (k >= n) {
    output.insert(output.end(), points.begin(), points.end());
    return;
  }
  if (k < grid.cells) {
    sample_set.reset(n);
    sample_distinct(k, n, sample_set, generator);
    for (int i : sample_set.values) output.push_back(points[i]);
    return;
  }

  const int per_cell = k / grid.cells;
  std::fill(grid.counters.begin(), grid.counters.end(), 0);
  for (std::vector<int>& bucket : grid.buckets) bucket.clear();
  grid.overflow.clear();
  for (int i = 0; i < n; ++i) {
    // Projections lie inside the image, so the cell exists; the clamps only
    // guard a camera whose size differs from the frame's.
    const int row = std::min(grid.rows - 1, std::max(0, static_cast<int>(points[i].y * grid.rows / height)));
    const int column = std::min(grid.cols - 1, std::max(0, static_cast<int>(points[i].x * grid.cols / width)));
    const int cell = row * grid.cols + column;
    const int c = grid.counters[cell]++;
    std::vector<int>& bucket = grid.buckets[cell];
    if (c < per_cell) {
      bucket.push_back(i);
      continue;
    }
    const int r = boost::random::uniform_int_distribution<int>(0, c)(generator);
    if (r < per_cell) {
      grid.overflow.push_back(bucket[r]);
      bucket[r] = i;
    } else {
      grid.overflow.push_back(i);
    }
  }
  int appended = 0;
  for (const std::vector<int>& bucket : grid.buckets)
    for (int i : bucket) {
      output.push_back(points[i]);
      ++appended;
    }
  const int missing = k - appended;
  const int size = static_cast<int>(grid.overflow.size());
  for (int j = 0; j < missing; ++j) {
    const int s = boost::random::uniform_int_distribution<int>(j, size - 1)(generator);
    std::swap(grid.overflow[j], grid.overflow[s]);
    output.push_back(points[grid.overflow[j]]);
  }
}

const Measurement* Tracker::Impl::template_source(const Point& point) const {
  // The patch comes from the keyframe nearest to the camera, except while the
  // pose is held: then from the keyframe whose patch found the point in the
  // frame the still test measures from. Another keyframe's patch, warped into
  // the same unmoved image, finds the point a fraction of a pixel elsewhere
  // (a keyframe added where the camera stands takes over the points of an
  // image target from the target's own image, whose patches, from a
  // photograph taken off the print's axis, lie a few tenths of a pixel off):
  // the still test would read that as motion, and the pose would be taken
  // afresh from the frame's matches, which can put it at another of the fit's
  // shallow minima. The nearest keyframe's patches are taken up once the
  // camera moves.
  if (pose_held && still_hold && anchor_stamp >= 0 && map->serial == anchor_serial &&
      point.id >= 0 && static_cast<size_t>(point.id) < anchor_positions.size()) {
    const AnchorPosition& anchor = anchor_positions[point.id];
    if (anchor.stamp == anchor_stamp)
      for (const MeasurementRef& ref : point.observations)
        if (map->cameras[ref.camera_index].id == anchor.source) return &map->measurement(ref);
  }
  return map->find_nearest_measurement(point.id, pose);
}

void Tracker::Impl::make_candidates(const vision::CameraModel& camera, int watched) {
  for (std::vector<Candidate>& list : level_candidates) list.clear();
  for (const ProjectedPoint& projected_point : search_list) {
    Point& point = map->points[projected_point.point_index];
    const Measurement* source = template_source(point);
    if (source == nullptr) continue;
    int search_level = 0, template_level = 0;
    TooN::Vector<2> centre;
    TooN::Matrix<2> warp;
    const double ratio =
        patch_warp_and_level(pose, TooN::makeVector(projected_point.x, projected_point.y), *source, camera,
                             search_level, template_level, centre, warp);
    // NaN: no warp exists (a neighbour behind the camera), not even for the
    // watched point.
    if (std::isnan(ratio)) continue;
    if (!(ratio >= PatchSearch::kMinAreaRatio && ratio <= PatchSearch::kMaxAreaRatio) &&
        projected_point.point_index != watched)
      continue;
    Camera& keyframe = map->cameras[source->camera_index()];
    Candidate candidate;
    candidate.point_index = projected_point.point_index;
    candidate.point_id = point.id;
    candidate.found = false;
    candidate.predicted_x = projected_point.x;
    candidate.predicted_y = projected_point.y;
    candidate.keyframe = &keyframe;
    candidate.template_x = centre[0];
    candidate.template_y = centre[1];
    candidate.template_level = template_level;
    candidate.warp = warp;
    candidate.measurement_index = static_cast<int>(source - keyframe.measurements.data());
    level_candidates[search_level].push_back(candidate);
    point.extra_3 = frame_count;
    point.marks[0] = 0;
    point.marks[1] = 0;
  }
  if (watched < 0) return;
  for (std::vector<Candidate>& list : level_candidates)
    for (Candidate& candidate : list)
      if (candidate.point_index == watched) {
        std::swap(candidate, list.front());
        break;
      }
}

bool Tracker::Impl::is_unique(int best, int second, double threshold) {
  return best != second && !(static_cast<double>(best) / second > threshold);
}

double Tracker::Impl::parabola_offset(int left, int centre, int right) {
  const double denominator = 2.0 * (static_cast<double>(left) - 2.0 * centre + right);
  if (!(denominator > 0)) return 0;
  return (static_cast<double>(left) - right) / denominator;
}

void Tracker::Impl::scan_window(const vision::WarpedPatch& patch, const vision::ImageSlice<unsigned char>& image,
                                int x0, int x1, int y0, int y1, std::vector<int>& buffer, WindowScan& scan) {
  const int none = std::numeric_limits<int>::max();
  scan.best = scan.second = none;
  scan.best_x = x0;
  scan.best_y = y0;
  for (int (&row)[3] : scan.around) std::fill(row, row + 3, none);
  if (x0 > x1 || y0 > y1) return;

  const int rows = y1 - y0 + 1;
  buffer.resize(static_cast<size_t>(x1 - x0 + 1) * rows);
  for (int x = x0; x <= x1; ++x) {
    int* column = &buffer[static_cast<size_t>(x - x0) * rows];
    for (int y = y0; y <= y1; ++y) {
      const int s = vision::patch_ssd_8x8(patch, image, x, y);
      column[y - y0] = s;
      if (s < scan.best) {
        scan.best = s;
        scan.best_x = x;
        scan.best_y = y;
      }
    }
  }
  for (int x = x0; x <= x1; ++x) {
    const int* column = &buffer[static_cast<size_t>(x - x0) * rows];
    const bool near_column = std::abs(x - scan.best_x) <= 1;
    for (int y = y0; y <= y1; ++y)
      if (!(near_column && std::abs(y - scan.best_y) <= 1)) scan.second = std::min(scan.second, column[y - y0]);
  }
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const int x = scan.best_x + dx, y = scan.best_y + dy;
      int s;
      if (x >= x0 && x <= x1 && y >= y0 && y <= y1) {
        s = buffer[static_cast<size_t>(x - x0) * rows + (y - y0)];
      } else {
        // Outside the window; a lower score there would pull the parabola step
        // past the best position, so it stands in as the best.
        s = std::max(scan.best, vision::patch_ssd_8x8(patch, image, x, y));
      }
      scan.around[dy + 1][dx + 1] = s;
    }
}

void Tracker::Impl::search_level(const Frame& frame, Pass& pass, int level) {
  const vision::ImageSlice<unsigned char>& image = frame.pyramid->levels[level].image;
  vision::WarpedPatch patch;
  WindowScan scan;
  int level_count = 0;
  for (Candidate& candidate : level_candidates[level]) {
    if (!full_search && (pass.total >= max_track_total || level_count >= max_track_per_scale)) break;
    Point& point = map->points[candidate.point_index];
    point.marks[0] = 1;

    // The template: the keyframe's level resampled through the inverse warp.
    if (!candidate.keyframe->pyramid) continue;
    const TooN::Matrix<2> inverse = vision::inverse_warp(candidate.warp);
    const TooN::Vector<2> centre = TooN::makeVector(candidate.template_x, candidate.template_y);
    if (!patch.sample(candidate.keyframe->pyramid->levels[candidate.template_level].image, centre, inverse) ||
        patch.const_term < kMinConstTerm)
      continue;

    ++pass.searched;
    const int x = nearest_level_pixel(candidate.predicted_x, level);
    const int y = nearest_level_pixel(candidate.predicted_y, level);
    scan_window(patch, image, window_start(x, pass.delta), window_end(x, pass.delta, image.width),
                window_start(y, pass.delta), window_end(y, pass.delta, image.height), score_buffer, scan);
    const bool watched = candidate.point_index == pass.watched;
    if (watched) {
      std::ostringstream line;
      line << "Watched point " << candidate.point_id << " level " << level << ": best " << scan.best
           << " second " << scan.second << " const " << patch.const_term << "\n";
      diagnostics += line.str();
      std::copy(patch.image.data, patch.image.data + 64, diagnostic_pixels[level].begin());
    }
    if (!is_unique(scan.best, scan.second, local_uniqueness_threshold)) continue;
    if (retest_normal(frame, candidate, level, scan)) continue;
    if (scan.best > patch.const_term * pass.const_term_factor) {
      point.marks[1] = 1;
      continue;
    }
    if (scan.best < ssd_threshold || watched)
      if (accept(frame, pass, candidate, level, scan, patch)) ++level_count;
  }
}

bool Tracker::Impl::accept(const Frame& frame, Pass& pass, Candidate& candidate, int level, const WindowScan& scan,
                           const vision::WarpedPatch& patch) {
  const vision::ImageSlice<unsigned char>& image = frame.pyramid->levels[level].image;
  double x = scan.best_x, y = scan.best_y;
  if (parabola_optimization) {
    x += parabola_offset(scan.around[1][0], scan.around[1][1], scan.around[1][2]);
    y += parabola_offset(scan.around[0][1], scan.around[1][1], scan.around[2][1]);
  }
  if (level >= 2) {
    vision::RefinementPatch refinement;
    refinement.make_template(patch);
    const TooN::Vector<2> refined = refinement.refine_position(image, static_cast<int>(x), static_cast<int>(y));
    if (std::isnan(refined[0]) || std::isnan(refined[1])) return false;
    x = refined[0];
    y = refined[1];
  }
  ++found_per_level[level];
  if (candidate.point_index == pass.watched) {
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c)
        diagnostic_pixels[5 + level][8 * r + c] = image(scan.best_x - 4 + c, scan.best_y - 4 + r);
    return false;
  }

  ++accepted_per_level[level];
  ++pass.total;
  candidate.found = true;
  Point& point = map->points[candidate.point_index];
  point.reported_u = static_cast<float>(x);
  point.reported_v = static_cast<float>(y);
  point.reported_value = level;
  point.reported_frame = frame_count;
  frame_measurements.push_back(Measurement(static_cast<float>(x), static_cast<float>(y), level, point.id));
  frame_sources.push_back(candidate.keyframe->id);
  if (frame.mapper)
    frame.mapper->queue_observation(point.id, static_cast<float>(x), static_cast<float>(y), level, frame_count);

  PoseOptimizer::Measurement observation;
  observation.observed = frame.camera->unproject(
      TooN::makeVector(SIFT::level_coordinate(x, level, 0), SIFT::level_coordinate(y, level, 0)));
  observation.residual_scale = std::ldexp(1.0, -level);
  observation.weight =
      apply_local_uniqueness_weighing ? static_cast<double>(scan.second - scan.best) / scan.second : 1.0;
  observation.point = &point;
  optimizer.measurements.push_back(observation);

  for (const MeasurementRef& ref : point.observations) ++keyframe_counts[ref.camera_index];
  return true;
}

}  // namespace slam

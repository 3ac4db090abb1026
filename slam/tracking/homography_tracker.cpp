#include "slam/tracking/homography_tracker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <boost/make_shared.hpp>

#include "config/config.h"
#include "vision/bit_mask.h"
#include "vision/homography_refiner.h"
#include "vision/warped_patch.h"

namespace slam {

namespace {

// Refinement steps of every frame before the last one, which also reports the
// inlier flags, the residual scale and the condition value.
const int kRefinementSteps = 40;

// The search level c and the template level i for a start corner of level L
// whose local warp has area ratio D (frame level-0 pixels per reference level-L
// pixel): the coarsest search level that keeps the warped patch near its
// reference size, then the template level that brings the ratio into
// [0.37, 2.83]. False when the ratio stays outside [0.25, 4].
bool choose_levels(double D, int L, int& c, int& i) {
  c = 0;
  while (D > 1.5 && c < 4) {
    ++c;
    D /= 4;
  }
  i = L;
  while (D > 2.83 && i > 0) {
    --i;
    D /= 4;
  }
  while (D < 0.37 && i < 4) {
    ++i;
    D *= 4;
  }
  return D >= 0.25 && D <= 4;
}

bool finite(const TooN::Vector<2>& v) { return std::isfinite(v[0]) && std::isfinite(v[1]); }

}  // namespace

struct HomographyTracker::Impl {
  Impl() : homography(TooN::Identity), residual_scale(0), condition(0) {}

  // Ray (u, v, 1) of a level-0 pixel.
  static TooN::Vector<3> ray(const vision::CameraModel& camera, double x, double y) {
    const TooN::Vector<2> m = camera.unproject(TooN::makeVector(x, y));
    return TooN::makeVector(m[0], m[1], 1.0);
  }

  // Level-0 pixel of a ray mapped through the homography.
  TooN::Vector<2> predict(const vision::CameraModel& camera, const TooN::Vector<3>& ray) const {
    const TooN::Vector<3> q = homography * ray;
    return camera.project(TooN::makeVector(q[0] / q[2], q[1] / q[2], 1.0));
  }

  void clear() {
    reference.reset();
    homography = TooN::Identity;
    start_corners.clear();
    offsets.clear();
    tracked_start_corners.clear();
    current_corners.clear();
    reference_rays.clear();
    x_step_rays.clear();
    y_step_rays.clear();
    tracked_indices.clear();
    candidates.clear();
    correspondence_list.clear();
    records.clear();
    flags.clear();
    residual_scale = 0;
    condition = 0;
  }

  void start(const boost::shared_ptr<SIFT::Pyramid>& pyramid, const vision::CameraModel& camera) {
    clear();
    if (!pyramid) return;
    const int wanted = std::max(0, global_config.get_int("slam.homography_tracker.number_of_start_corners", 150));
    reference = pyramid;
    for (int l = 0; l < SIFT::Pyramid::kNumLevels; ++l)
      start_masks[l].resize(pyramid->levels[l].image.width, pyramid->levels[l].image.height);
    pyramid->detect_corners(SIFT::default_fast_thresholds, true);
    candidates = pyramid->corners;
    std::stable_sort(candidates.begin(), candidates.end(), SIFT::DescendingScore());
    for (const SIFT::DetectedCorner& corner : candidates) {
      if (static_cast<int>(start_corners.size()) >= wanted) break;
      vision::BitMask& mask = start_masks[corner.level];
      if (mask.is_set(static_cast<int>(corner.x), static_cast<int>(corner.y))) continue;
      start_corners.push_back(corner);
      mask.mark_neighbourhood(static_cast<int>(std::lround(corner.x)), static_cast<int>(std::lround(corner.y)));
    }
    offsets.assign(start_corners.size(), TooN::Zeros);
    for (const SIFT::DetectedCorner& corner : start_corners) {
      const double X = SIFT::level_coordinate(corner.x, corner.level, 0);
      const double Y = SIFT::level_coordinate(corner.y, corner.level, 0);
      reference_rays.push_back(ray(camera, X, Y));
      x_step_rays.push_back(ray(camera, X + 1, Y));
      y_step_rays.push_back(ray(camera, X, Y + 1));
    }
  }

  void track_in_place() {
    for (std::uint32_t k = 0; k < start_corners.size(); ++k) {
      const double s = std::ldexp(1.0, start_corners[k].level);
      records.push_back(TrackedCorner{reference_rays[k], 1 / s, reference_rays[k], 1 / s, 1 / (s * std::sqrt(2.0)), 0});
      tracked_indices.push_back(k);
      tracked_start_corners.push_back(start_corners[k]);
      current_corners.push_back(start_corners[k]);
    }
    flags.assign(records.size(), true);
  }

  // The best match of the patch in the window of ±search_distance around a
  // level-0 position on frame level c: false when the window lies outside the
  // level, the best SSD exceeds the threshold or the minimum is no true one
  // (on the window's edge and beaten by an outer neighbour).
  struct WindowMatch {
    int ssd = std::numeric_limits<int>::max();
    long x = 0, y = 0;
  };
  static bool search_window(const vision::ImageSlice<unsigned char>& image, const vision::WarpedPatch& patch,
                            const TooN::Vector<2>& position, int c, int search_distance, int ssd_threshold,
                            WindowMatch& match) {
    // Tested before any rounding: a prediction beyond the reach of the window
    // leaves the range empty anyway.
    const double centre_x = SIFT::level_coordinate(position[0], 0, c);
    const double centre_y = SIFT::level_coordinate(position[1], 0, c);
    const double reach = search_distance + 6.0;
    if (!(centre_x >= -reach && centre_x <= image.width + reach && centre_y >= -reach &&
          centre_y <= image.height + reach))
      return false;
    const long cx = std::lround(centre_x), cy = std::lround(centre_y);
    const long dx_min = std::max<long>(-search_distance, 5 - cx), dx_max = std::min<long>(search_distance, image.width - 5 - cx);
    const long dy_min = std::max<long>(-search_distance, 5 - cy), dy_max = std::min<long>(search_distance, image.height - 5 - cy);
    if (dx_min > dx_max || dy_min > dy_max) return false;

    int best = std::numeric_limits<int>::max();
    long U = 0, V = 0;
    for (long dy = dy_min; dy <= dy_max; ++dy)
      for (long dx = dx_min; dx <= dx_max; ++dx) {
        const int ssd = vision::patch_ssd_8x8(patch, image, static_cast<int>(cx + dx), static_cast<int>(cy + dy));
        if (ssd < best) {
          best = ssd;
          U = cx + dx;
          V = cy + dy;
        }
      }
    if (best > ssd_threshold) return false;
    // A minimum on the window's edge must also beat its outer neighbours.
    const auto below = [&](long x, long y) {
      return vision::patch_ssd_8x8(patch, image, static_cast<int>(x), static_cast<int>(y)) < best;
    };
    if (U == cx + dx_min && (below(U - 1, V - 1) || below(U - 1, V) || below(U - 1, V + 1))) return false;
    if (U == cx + dx_max && (below(U + 1, V - 1) || below(U + 1, V) || below(U + 1, V + 1))) return false;
    if (V == cy + dy_min && (below(U - 1, V - 1) || below(U, V - 1) || below(U + 1, V - 1))) return false;
    if (V == cy + dy_max && (below(U - 1, V + 1) || below(U, V + 1) || below(U + 1, V + 1))) return false;
    match.ssd = best;
    match.x = U;
    match.y = V;
    return true;
  }

  // Searches start corner k in the frame; appends a record when it is found.
  void track_corner(std::uint32_t k, const SIFT::Pyramid& frame, const vision::CameraModel& camera, int ssd_threshold,
                    bool subpixel, int search_distance, vision::WarpedPatch& patch,
                    vision::RefinementPatch& refinement) {
    const SIFT::DetectedCorner& start = start_corners[k];
    const TooN::Vector<2>& shift = offsets[k];
    const TooN::Vector<2> on_plane = predict(camera, reference_rays[k]);
    const TooN::Vector<2> p = on_plane + shift;
    const TooN::Vector<2> px = predict(camera, x_step_rays[k]) + shift;
    const TooN::Vector<2> py = predict(camera, y_step_rays[k]) + shift;
    // A degenerate homography predicts nothing usable.
    if (!finite(p) || !finite(px) || !finite(py)) return;
    TooN::Matrix<2> J;
    J[0] = TooN::makeVector(px[0] - p[0], py[0] - p[0]);
    J[1] = TooN::makeVector(px[1] - p[1], py[1] - p[1]);
    const double D = std::ldexp(1.0, 2 * start.level) * (J[0][0] * J[1][1] - J[0][1] * J[1][0]);
    if (!std::isfinite(D)) return;
    int c = 0, i = 0;
    if (!choose_levels(D, start.level, c, i)) return;

    // Template: reference level-i offsets map to frame level-c offsets by A.
    const TooN::Matrix<2> A = J * (std::ldexp(1.0, i) / std::ldexp(1.0, c));
    const TooN::Matrix<2> A_inverse = vision::inverse_warp(A);
    const TooN::Vector<2> template_centre = TooN::makeVector(SIFT::level_coordinate(start.x, start.level, i),
                                                             SIFT::level_coordinate(start.y, start.level, i));
    if (!patch.sample(reference->levels[i].image, template_centre, A_inverse)) return;

    // The window where the corner's deviation puts it, and, when that lies
    // more than half a window from where the homography puts it, the window
    // there too: the better match of the two. A deviation taken from a false
    // match would otherwise lead the window after it, frame by frame, until
    // the corner itself lay beyond its reach for good.
    const vision::ImageSlice<unsigned char>& image = frame.levels[c].image;
    WindowMatch match;
    bool matched = search_window(image, patch, p, c, search_distance, ssd_threshold, match);
    const double apart = std::ldexp(std::max(std::abs(shift[0]), std::abs(shift[1])), -c);  // level-c pixels
    WindowMatch at_homography;
    if (apart > 0.5 * search_distance &&
        search_window(image, patch, on_plane, c, search_distance, ssd_threshold, at_homography) &&
        (!matched || at_homography.ssd < match.ssd)) {
      match = at_homography;
      matched = true;
    }
    if (!matched) return;
    const long U = match.x, V = match.y;

    TooN::Vector<2> found = TooN::makeVector(double(U), double(V));
    if (subpixel) {
      refinement.make_template(patch);
      found = refinement.refine_position(image, static_cast<int>(U), static_cast<int>(V));
      if (std::isnan(found[0]) || std::isnan(found[1])) return;
    }
    current_corners.push_back(
        SIFT::DetectedCorner(static_cast<float>(found[0]), static_cast<float>(found[1]), c, 0));
    tracked_start_corners.push_back(start);
    const double level_c = std::ldexp(1.0, c), level_i = std::ldexp(1.0, i);
    const TooN::Vector<3> found_ray =
        ray(camera, SIFT::level_coordinate(found[0], c, 0), SIFT::level_coordinate(found[1], c, 0));
    records.push_back(TrackedCorner{reference_rays[k], 1 / level_i, found_ray, 1 / level_c,
                                    1 / std::sqrt(level_c * level_c + level_i * level_i), 0});
    tracked_indices.push_back(k);
  }

  // Nothing tracked: the flags cleared, the residual scale 0, H kept.
  void fail_frame() {
    std::fill(flags.begin(), flags.end(), false);
    residual_scale = 0;
    condition = 0;
  }

  void track(const boost::shared_ptr<SIFT::Pyramid>& frame, const vision::CameraModel& camera) {
    if (!frame) {
      records.clear();
      tracked_indices.clear();
      current_corners.clear();
      tracked_start_corners.clear();
      flags.clear();
      fail_frame();
      return;
    }
    if (!reference) start(frame, camera);
    const int ssd_threshold = global_config.get_int("slam.homography_tracker.ssd_threshold", 25000);
    const bool subpixel = global_config.get_bool("slam.homography_tracker.do_subpixel_refinement", true);
    const int search_distance = global_config.get_int("slam.homography_tracker.search_distance", 7);
    records.clear();
    tracked_indices.clear();
    current_corners.clear();
    if (frame == reference) {
      tracked_start_corners.clear();
      track_in_place();
      return;
    }
    tracked_start_corners.clear();
    vision::WarpedPatch patch;
    vision::RefinementPatch refinement;
    for (std::uint32_t k = 0; k < start_corners.size(); ++k)
      track_corner(k, *frame, camera, ssd_threshold, subpixel, search_distance, patch, refinement);

    flags.resize(records.size());
    if (records.size() < 4) {
      fail_frame();
      return;
    }
    vision::HomographyRefiner refiner(records);
    const double unbounded = std::numeric_limits<double>::infinity();
    for (int step = 0; step < kRefinementSteps; ++step) refiner.iterate(homography, nullptr, nullptr, nullptr, 0, unbounded);
    refiner.iterate(homography, &flags, &residual_scale, &condition, 0, unbounded);
    if (residual_scale == 0) condition = 0;
    // Each found corner's deviation from the refined homography, for its next
    // prediction.
    for (size_t r = 0; r < records.size(); ++r) {
      const TooN::Vector<3>& found = records[r].second;
      const TooN::Vector<2> pixel = camera.project(TooN::makeVector(found[0] / found[2], found[1] / found[2], 1.0));
      const TooN::Vector<2> offset = pixel - predict(camera, reference_rays[tracked_indices[r]]);
      offsets[tracked_indices[r]] = finite(offset) ? offset : TooN::Vector<2>(TooN::Zeros);
    }
  }

  std::vector<SIFT::DetectedCorner> start_corners;
  // Per start corner: where the last frame that found it put it, less where
  // the homography put it (level-0 pixels).
  std::vector<TooN::Vector<2> > offsets;
  std::vector<SIFT::DetectedCorner> tracked_start_corners;
  std::vector<SIFT::DetectedCorner> current_corners;
  std::vector<TooN::Vector<3> > reference_rays;
  std::vector<TooN::Vector<3> > x_step_rays;
  std::vector<TooN::Vector<3> > y_step_rays;
  std::vector<std::uint32_t> tracked_indices;
  std::array<vision::BitMask, SIFT::Pyramid::kNumLevels> start_masks;
  std::vector<SIFT::DetectedCorner> candidates;
  std::vector<CornerPair> correspondence_list;
  boost::shared_ptr<SIFT::Pyramid> reference;
  TooN::Matrix<3, 3> homography;
  std::vector<TrackedCorner> records;
  std::vector<bool> flags;
  double residual_scale;
  // Conditioning of the last refinement (vision::HomographyRefiner's
  // condition); 0 with the residual scale.
  double condition;
};

HomographyTracker::HomographyTracker() : impl_(boost::make_shared<Impl>()) {}

void HomographyTracker::start(const boost::shared_ptr<SIFT::Pyramid>& reference, const vision::CameraModel& camera,
                              const TooN::Matrix<3, 3>& homography) {
  impl_->start(reference, camera);
  impl_->homography = homography;
}

void HomographyTracker::track(const boost::shared_ptr<SIFT::Pyramid>& frame, const vision::CameraModel& camera) {
  impl_->track(frame, camera);
}

void HomographyTracker::reset() { impl_->clear(); }

int HomographyTracker::num_tracked() const { return static_cast<int>(impl_->records.size()); }

const TooN::Matrix<3, 3>& HomographyTracker::homography() const { return impl_->homography; }

const std::vector<HomographyTracker::TrackedCorner>& HomographyTracker::tracked_corners() const {
  return impl_->records;
}

const std::vector<bool>& HomographyTracker::tracked_flags() const { return impl_->flags; }

const std::vector<std::uint32_t>& HomographyTracker::tracked_indices() const { return impl_->tracked_indices; }

double HomographyTracker::residual_scale() const { return impl_->residual_scale; }

boost::shared_ptr<SIFT::Pyramid> HomographyTracker::get_reference_image() const { return impl_->reference; }

const std::vector<HomographyTracker::CornerPair>& HomographyTracker::correspondences() const {
  Impl& impl = *impl_;
  impl.correspondence_list.clear();
  impl.correspondence_list.reserve(std::count(impl.flags.begin(), impl.flags.end(), true));
  for (size_t k = 0; k < impl.records.size(); ++k)
    if (impl.flags[k]) impl.correspondence_list.push_back(CornerPair(impl.tracked_start_corners[k], impl.current_corners[k]));
  return impl.correspondence_list;
}

}  // namespace slam

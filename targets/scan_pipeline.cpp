// One pass of the image-target finder, on the scanner thread.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>

#include "targets/planar_object_finder_impl.h"
#include "targets/search_image_blur.h"
#include "vision/sift_descriptor.h"

namespace slam {

namespace {

// Installs a strategy as the scanner thread's configuration overlay for the
// length of a pass.
class ThreadOverlay {
 public:
  explicit ThreadOverlay(Config* strategy) { global_config.set_thread_overlay(strategy); }
  ~ThreadOverlay() { global_config.set_thread_overlay(nullptr); }
  ThreadOverlay(const ThreadOverlay&) = delete;
  ThreadOverlay& operator=(const ThreadOverlay&) = delete;
};

bool smaller_distance(const ImageModel::Match* a, const ImageModel::Match* b) { return a->distance < b->distance; }

// Keeps the `limit` entries of smallest distance (in no particular order among
// equal distances).
void keep_nearest(std::vector<const ImageModel::Match*>& list, std::size_t limit) {
  if (list.size() <= limit) return;
  std::nth_element(list.begin(), list.begin() + limit, list.end(), smaller_distance);
  list.resize(limit);
}

vision::HomographyCorrespondence correspondence(const ImageModel::Match& match) {
  vision::HomographyCorrespondence c;
  c.first = TooN::makeVector(match.target_x, match.target_y, 1.0);
  c.first_weight = 1.0;
  c.second = TooN::makeVector(match.frame_x, match.frame_y, 1.0);
  c.second_weight = 1.0 / match.level_factor;
  c.error_scale = 1.0 / std::sqrt(match.level_factor * match.level_factor + 1.0);
  c.cost = match.distance;
  return c;
}

int count_set(const std::vector<bool>& flags) { return static_cast<int>(std::count(flags.begin(), flags.end(), true)); }

}  // namespace

void PlanarObjectFinder::Impl::scan(const boost::shared_ptr<SIFT::Pyramid>& frame_,
                                    const boost::shared_ptr<vision::CameraModel>& camera_model_) {
  frame = frame_;
  camera_model = camera_model_;
  try {
    snapshot.clear();
    {
      boost::mutex::scoped_lock lock(target_mutex);
      snapshot = targets;
      target_bits.assign(snapshot.size(), false);
      for (std::size_t t = 0; t < snapshot.size(); ++t) target_bits[t] = snapshot[t]->active;
      pass_settler = settler;
    }
    pass_found.clear();
    const int active = count_set(target_bits);
    bool verified = false;
    if (active > 0) {
      select_strategy();
      ThreadOverlay overlay(strategies[strategy_index].get());
      pass_detections = 0;
      if (!aborted()) prepare_search_image();
      if (!aborted()) match_features();
      if (!aborted()) fill_vote_bins();
      if (!aborted()) rank_bins();
      if (!aborted()) {
        verify_bins();
        verified = true;
      }
      // A pass with sharp coarser levels that missed an active target is
      // followed by one with blurred coarser levels; every other pass is
      // followed by a sharp one. An aborted pass is taken again as it was.
      if (!aborted()) coarse_blur_pass = !coarse_blur_pass && pass_detections < active;
    }
    if (verified) {
      deliver_detections();
      finish_pass();
    }
  } catch (const std::exception& e) {
    // Nothing may leave the scanner thread; the pass ends without results.
    std::cerr << "PlanarObjectFinder: scan failed: " << e.what() << std::endl;
  }
  pass_found.clear();
  pass_settler = Settler();
  frame.reset();
  camera_model.reset();
}

void PlanarObjectFinder::Impl::deliver_detections() {
  const std::function<bool()> is_aborted = [this] { return aborted(); };
  for (Detection& detection : pass_found) {
    if (aborted()) return;
    if (pass_settler(detection, is_aborted)) append_result(detection);
  }
}

void PlanarObjectFinder::Impl::select_strategy() {
  const int count = static_cast<int>(strategies.size());
  const bool restart = take_restart();
  const int cycle = restart ? num_fast_strategies : count;
  strategy_index = (strategy_index + 1) % cycle;
  if (strategy_index == count - 1) ++rounds;
  if (restart) rounds = 0;
  current_pass = rounds < give_up_after_num_passes ? rounds : -1;
}

void PlanarObjectFinder::Impl::prepare_search_image() {
  const vision::ImageSlice<unsigned char>& source = frame->levels[0].image;
  const bool blur = global_config.get_bool("slam.planar_object_finder.blur_search_image", false);
  // After a pass that missed a target, the next builds the coarser levels from
  // the frame blurred by kCoarseLevelBlur and keeps level 0 as it came.
  // Halving by 2 x 2 means hands the frame's fine texture and its aliasing on
  // to the coarser levels, which the model's views (resampled with
  // supersampling, then blurred) never show, so that a print seen larger than
  // its model, which only those levels match, finds too few descriptors within
  // reach (the box at 173 pixels with a model 123 pixels wide: 5 to 9 correct
  // matches, 15 inliers needed). Corners of the blurred levels lie less
  // precisely, though (a print at 0.8 times its model's width, matched on
  // every level, lands 2.8 pixels off instead of under 2; with a model trained
  // 25 degrees off the print's axis none of 35 such starts let the tracker
  // take over, 2 of 36 sharp ones did), so a pass that finds its targets keeps
  // the levels sharp.
  const bool blur_coarse = !blur && coarse_blur_pass;
  if (!blur && !blur_coarse) {
    search_pyramid->set_image(source);
  } else {
    const double sigma =
        blur ? global_config.get_double("slam.planar_object_finder.search_image_blur", 1.0) : kCoarseLevelBlur;
    unsigned char kernel[5];
    vision::gaussian_kernel_5(kernel, static_cast<float>(sigma));
    const int width = std::max(source.width + 4, 10);
    if (search_image.width < width || search_image.height < source.height + 1) {
      search_image.resize(std::max(width, search_image.width), std::max(source.height + 1, search_image.height));
    }
    SIFT::Pyramid& own = *search_pyramid;
    if (own.levels[0].image.width != source.width || own.levels[0].image.height != source.height) {
      own.resize(source.width, source.height, false);
    }
    blur_search_image(source, kernel, search_image, own.levels[0].image);
    // Level 0 holds the blurred frame already: this rebuilds the other levels.
    own.set_image(own.levels[0].image);
    if (blur_coarse) {
      // Level 0 itself stays the frame as it came.
      const vision::ImageSlice<unsigned char>& level0 = own.levels[0].image;
      for (int y = 0; y < level0.height; ++y) std::memcpy(level0.row(y), source.row(y), level0.width);
    }
  }
  if (aborted()) return;
  search_pyramid->detect_corners(fast_thresholds, false);
  if (aborted()) return;
  // Each level has its share of the corner budget, spread over the level's own
  // image: a target that the frame shows larger than its model is matched on
  // the coarser levels, and corners of all levels ranked together by score
  // would leave them next to none.
  const unsigned budget = static_cast<unsigned>(std::max(search_corners, 0));
  selected_corners.clear();
  for (int level = 0; level < SIFT::Pyramid::kNumLevels; ++level) {
    const SIFT::Pyramid::Level& l = search_pyramid->levels[level];
    const unsigned available = static_cast<unsigned>(l.corners_end - l.corners_begin);
    const unsigned share = static_cast<unsigned>(budget * kLevelShares[level]);
    const unsigned quota = std::min(available, share) / (kCornerColumns * kCornerRows);
    search_pyramid->bucketed_level_corners(level, selected_corners, kCornerColumns, kCornerRows, quota,
                                           kBorderDivisor);
  }
}

void PlanarObjectFinder::Impl::match_features() {
  const std::size_t count = snapshot.size();
  match_lists.resize(count);
  for (std::vector<ImageModel::Match>& list : match_lists) {
    list.clear();
    list.reserve(kMatchReserve / count);
  }
  vision::SIFTDescriptor descriptor;
  TooN::Vector<2> direction;
  for (const SIFT::DetectedCorner& corner : selected_corners) {
    if (aborted()) return;
    const double factor = std::ldexp(1.0, corner.level);
    const double x0 = corner.x * factor + (factor - 1) * 0.5;
    const double y0 = corner.y * factor + (factor - 1) * 0.5;
    int index = 0;
    if (!vision::extract_oriented_patch(*search_pyramid, corner.x, corner.y, corner.level, descriptor, index,
                                        direction)) {
      continue;
    }
    for (std::size_t t = 0; t < count; ++t) {
      if (!target_bits[t]) continue;
      snapshot[t]->find_matches(x0, y0, corner.level, direction[0], direction[1], descriptor, index,
                                static_cast<int>(t), match_lists[t]);
    }
  }
}

int PlanarObjectFinder::Impl::rotation_bin(double rotation_cos, double rotation_sin) {
  const double angle = std::atan2(rotation_sin, rotation_cos);
  const double bin = std::floor((angle + M_PI) * kRotationBins / (2 * M_PI));
  if (!(bin >= 0 && bin <= kRotationBins)) return -1;
  return static_cast<int>(bin) % kRotationBins;
}

void PlanarObjectFinder::Impl::fill_vote_bins() {
  const std::size_t count = snapshot.size();
  grid_all.resize(count);
  grid_good.resize(count);
  for (std::size_t t = 0; t < count; ++t) {
    if (aborted()) return;
    if (!target_bits[t]) {
      // An inactive target has no matches in this pass: nothing of an earlier
      // pass may stay in its bins.
      for (VoteGrid* grid : {&grid_all, &grid_good}) {
        for (RotationBins& rotations : (*grid)[t]) {
          for (std::vector<ImageModel::Match>& bin : rotations) bin.clear();
        }
      }
      continue;
    }
    ImageModel& model = *snapshot[t];
    const int scale_bins = std::max(0, kOctavesBelow * model.levels_per_octave + model.level_count());
    for (VoteGrid* grid : {&grid_all, &grid_good}) {
      std::vector<RotationBins>& bins = (*grid)[t];
      bins.resize(scale_bins);
      for (RotationBins& rotations : bins) {
        for (std::vector<ImageModel::Match>& bin : rotations) bin.clear();
      }
    }
    for (const ImageModel::Match& match : match_lists[t]) {
      const int rotation = rotation_bin(match.rotation_cos, match.rotation_sin);
      const int scale = kOctavesBelow * model.levels_per_octave + match.scale;
      // Matches outside the target's bins cannot be voted.
      if (rotation < 0 || scale < 0 || scale >= scale_bins) continue;
      grid_all[t][scale][rotation].push_back(match);
      if (match.distance < 3) grid_good[t][scale][rotation].push_back(match);
    }
    target_bits[t] = false;
  }
}

void PlanarObjectFinder::Impl::rank_bins() {
  queue.reset(global_config.get_int("slam.planar_object_finder.bin_priority_queue.min_elements", kMinQueuedBins),
              global_config.get_int("slam.planar_object_finder.bin_priority_queue.min_elements_per_target", 2));
  for (std::size_t t = 0; t < grid_good.size(); ++t) {
    if (aborted()) return;
    for (std::size_t s = 0; s < grid_good[t].size(); ++s) {
      for (int r = 0; r < kRotationBins; ++r) {
        queue.push(static_cast<int>(t), static_cast<int>(s), r, static_cast<int>(grid_good[t][s][r].size()));
      }
    }
  }
}

void PlanarObjectFinder::Impl::collect_bin_matches(int t, int scale, int rotation) {
  collected_all.clear();
  collected_good.clear();
  const std::vector<RotationBins>& bins = grid_all[t];
  const int last_scale = std::min(scale + 1, static_cast<int>(bins.size()) - 1);
  for (int s = std::max(scale - 1, 0); s <= last_scale; ++s) {
    for (int dr = -1; dr <= 1; ++dr) {
      const int r = (rotation + dr + kRotationBins) % kRotationBins;
      for (const ImageModel::Match& match : bins[s][r]) {
        collected_all.push_back(&match);
        if (match.distance <= kGoodDistance) collected_good.push_back(&match);
      }
    }
  }
  keep_nearest(collected_good, kMaxGood);
  keep_nearest(collected_all, kMaxCollected);
}

void PlanarObjectFinder::Impl::find_consistent_matches(int t) {
  const ImageModel& model = *snapshot[t];
  const double cos_30 = 0.8660254037844387;
  best_group.clear();
  for (const ImageModel::Match* g : collected_good) {
    const int entry = kOctavesBelow * model.levels_per_octave + g->scale;
    // A scale outside the table gives no group.
    if (entry < 0 || static_cast<std::size_t>(entry) >= model.scale_table.size()) continue;
    const double scale = model.scale_table[entry];
    const double frame_factor = std::ldexp(1.0, 2 * g->frame_level);
    group.clear();
    group.push_back(g);
    for (const ImageModel::Match* m : collected_all) {
      if (m == g) continue;
      if (g->rotation_cos * m->rotation_cos + g->rotation_sin * m->rotation_sin < cos_30) continue;
      const double tx = g->target_x - m->target_x, ty = g->target_y - m->target_y;
      const double b = (tx * tx + ty * ty) / (scale * scale);
      const double fx = g->frame_x - m->frame_x, fy = g->frame_y - m->frame_y;
      const double c = (fx * fx + fy * fy) / frame_factor;
      if (0.16 * b < c && c < 2.25 * b) group.push_back(m);
    }
    if (group.size() > best_group.size()) best_group.swap(group);
  }
}

bool PlanarObjectFinder::Impl::homography_is_plausible(const TooN::Matrix<3>& h) {
  const TooN::Vector<3> c0 = h.T()[0], c1 = h.T()[1];
  const double n0 = std::sqrt(c0 * c0), n1 = std::sqrt(c1 * c1);
  const double ratio = std::max(n0 / n1, n1 / n0);
  const double skew = std::fabs(c0 * c1) / (n0 * n1);
  return ratio < 4 && skew < 0.9;
}

void PlanarObjectFinder::Impl::verify_bins() {
  const std::vector<BinPriorityQueue::Bin>& bins = queue.bins();
  // From the highest count down; among equal counts the later pushed first.
  for (auto bin = bins.rbegin(); bin != bins.rend(); ++bin) {
    const int t = bin->target;
    if (aborted()) return;
    if (target_bits[t]) continue;
    collect_bin_matches(t, bin->scale, bin->rotation);
    if (aborted()) return;
    find_consistent_matches(t);
    if (aborted()) return;
    if (best_group.size() < kMinGroup) continue;

    correspondences.clear();
    for (const ImageModel::Match* match : best_group) correspondences.push_back(correspondence(*match));
    TooN::Matrix<3> homography;
    bool found = false;
    vision::find_homography_ransac(homography, correspondences, found, inlier_flags);
    if (aborted()) return;
    if (!found || count_set(inlier_flags) < kMinRansacInliers || !homography_is_plausible(homography)) continue;

    correspondences.clear();
    for (const ImageModel::Match& match : match_lists[t]) correspondences.push_back(correspondence(match));
    for (int pass = 0; pass < kMaxRefinements; ++pass) {
      if (vision::refine_homography(homography, correspondences, refined_inliers, kRefineThreshold, &inlier_flags)) {
        break;
      }
    }
    homography /= homography(2, 2);
    if (aborted()) return;
    const int inliers = count_set(inlier_flags);
    if (inliers < kMinRefinedInliers || !homography_is_plausible(homography)) continue;

    target_bits[t] = true;
    ++pass_detections;
    const ImageModel& model = *snapshot[t];
    Detection detection;
    detection.target_id = model.target_id;
    detection.homography = homography;
    detection.inliers = inliers;
    detection.target_image = model.image;
    detection.frame = frame;
    detection.camera_model = camera_model;
    detection.target_width = model.data.size[0];
    detection.target_height = model.data.size[1];
    detection.target_index = t;
    if (pass_settler) {
      pass_found.push_back(detection);
    } else {
      append_result(detection);
    }
  }
}

}  // namespace slam

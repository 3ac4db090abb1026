#include "tools/target_trainer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>

#include <TooN/se3.h>
#include <boost/make_shared.hpp>

#include "tools/scene/render.h"
#include "vision/bit_mask.h"
#include "vision/camera_model.h"
#include "vision/image_ops.h"
#include "vision/pyramid.h"

namespace tools {

namespace {

constexpr int kOctaves = 3;
constexpr int kStepsPerOctave = 3;
constexpr int kDescriptorIndices = 64;
// Leaf numbers are 16-bit in the pool lists.
constexpr int kMaxFeatures = 30000;
// Corners of one level are kept this far apart (level pixels).
constexpr int kCornerSpacing = 2;
// The feature budget: one feature per this many pixels of the target.
constexpr int kPixelsPerFeature = 30;
// Fewest corners taken from any level, so that no level is left empty.
constexpr int kMinLevelFeatures = 20;
// Candidates per feature a level's share asks for.
constexpr int kCandidateSurplus = 2;
// A feature must be described in at least this share of its views, or in
// the smaller share where a level has too few such features.
constexpr double kMinViewShare = 0.5;
constexpr double kFallbackViewShare = 0.25;
// The depth of the rendered plane, which equals the focal length: one world
// unit is one pixel.
constexpr double kDepth = 1000;
// The views' scales about the scaled target's own: the feature levels are a
// third of an octave (a factor 1.26) apart, and a view as far from a level as
// from the next still finds the feature.
constexpr double kMinZoom = 0.8;
constexpr double kMaxZoom = 1.2;
// A view's corner is the feature's when it lies this close (level pixels) to
// where the feature lands.
constexpr float kRedetectRadius = 1.5f;

typedef std::array<bool, kDescriptorIndices> IndexSet;

struct Candidate {
  int level;                  // 3 · octave + scale step
  int octave;
  TooN::Vector<2> scaled;     // level-0 position in the scaled target
  TooN::Vector<2> direction;
  vision::SIFTDescriptor seen;  // union of the bits of every view
  IndexSet indices;
  int views;
  bool taken;  // already a feature
};

vision::CameraModel plane_camera(int width, int height) {
  return vision::CameraModel(width, height, kDepth, kDepth, (width - 1) / 2.0, (height - 1) / 2.0, 0.0);
}

// `texture` drawn with `scale` pixels per texel, rotated by `angle` and shifted
// by `shift`, the texture's centre going to the view's centre.
void render_similarity(const support::TexturePtr& texture, double scale, double angle, const TooN::Vector<2>& shift,
                       vision::Image<unsigned char>& view, int supersampling) {
  const double c = std::cos(angle), s = std::sin(angle);
  const support::TexturedPlane plane = support::TexturedPlane::centred(
      texture, TooN::makeVector(shift[0], shift[1], kDepth), TooN::makeVector(c, s, 0.0), TooN::makeVector(-s, c, 0.0),
      scale);
  support::RenderOptions options;
  options.background = 128;
  options.supersampling = supersampling;
  vision::ImageSlice<unsigned char> slice = view.slice();
  support::render(std::vector<support::TexturedPlane>(1, plane), TooN::SE3<double>(),
                  plane_camera(view.width, view.height), slice, options);
}

// Gaussian blur of sigma `blur` (none for 0) and Gaussian pixel noise.
void degrade(vision::Image<unsigned char>& view, double blur, double noise, std::mt19937& random) {
  std::vector<double> values(static_cast<std::size_t>(view.width) * view.height);
  vision::gaussian_blur(view.slice(), values.data(), blur);
  std::normal_distribution<double> gaussian(0.0, noise);
  for (int y = 0; y < view.height; ++y) {
    for (int x = 0; x < view.width; ++x) {
      const double value = values[static_cast<std::size_t>(y) * view.width + x] + gaussian(random);
      view(x, y) = static_cast<unsigned char>(std::lround(std::max(0.0, std::min(255.0, value))));
    }
  }
}

// The scored corners of one pyramid level in cells of kCellSize pixels, for
// the nearest-corner lookups of the views.
class CornerCells {
 public:
  void build(const SIFT::Pyramid& pyramid, int level) {
    const SIFT::Pyramid::Level& l = pyramid.levels[level];
    corners_ = &pyramid.corners;
    columns_ = l.image.width / kCellSize + 1;
    rows_ = l.image.height / kCellSize + 1;
    start_.assign(static_cast<std::size_t>(columns_) * rows_ + 1, 0);
    for (int i = l.corners_begin; i < l.corners_end; ++i) ++start_[cell(pyramid.corners[i]) + 1];
    for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
    items_.resize(start_.back());
    std::vector<int> fill(start_.begin(), start_.end() - 1);
    for (int i = l.corners_begin; i < l.corners_end; ++i) items_[fill[cell(pyramid.corners[i])]++] = i;
  }

  // Moves (x, y) onto the corner nearest to it within kRedetectRadius pixels;
  // false when there is none.
  bool snap(float& x, float& y) const {
    const int cx = static_cast<int>(std::floor(x / kCellSize)), cy = static_cast<int>(std::floor(y / kCellSize));
    float best = kRedetectRadius * kRedetectRadius;
    int found = -1;
    for (int row = std::max(cy - 1, 0); row <= std::min(cy + 1, rows_ - 1); ++row) {
      for (int col = std::max(cx - 1, 0); col <= std::min(cx + 1, columns_ - 1); ++col) {
        const std::size_t c = static_cast<std::size_t>(row) * columns_ + col;
        for (int k = start_[c]; k < start_[c + 1]; ++k) {
          const SIFT::DetectedCorner& corner = (*corners_)[items_[k]];
          const float d = (corner.x - x) * (corner.x - x) + (corner.y - y) * (corner.y - y);
          if (d < best) {
            best = d;
            found = items_[k];
          }
        }
      }
    }
    if (found < 0) return false;
    x = (*corners_)[found].x;
    y = (*corners_)[found].y;
    return true;
  }

 private:
  static constexpr int kCellSize = 4;  // above twice the radius: a 3 x 3 block of cells holds every candidate
  std::size_t cell(const SIFT::DetectedCorner& corner) const {
    const int col = std::min(std::max(static_cast<int>(corner.x) / kCellSize, 0), columns_ - 1);
    const int row = std::min(std::max(static_cast<int>(corner.y) / kCellSize, 0), rows_ - 1);
    return static_cast<std::size_t>(row) * columns_ + col;
  }
  const std::vector<SIFT::DetectedCorner>* corners_ = nullptr;
  int columns_ = 0, rows_ = 0;
  std::vector<int> start_, items_;
};

// The corners of one level of a scaled target that become candidates.
void select_candidates(const SIFT::Pyramid& pyramid, int octave, int step, int count, std::vector<Candidate>& out) {
  const SIFT::Pyramid::Level& level = pyramid.levels[octave];
  vision::BitMask taken(level.image.width, level.image.height);
  int made = 0;
  for (int i = level.corners_begin; i < level.corners_end && made < count; ++i) {
    const SIFT::DetectedCorner& corner = pyramid.corners[i];
    if (taken.is_set(static_cast<int>(corner.x), static_cast<int>(corner.y))) continue;
    Candidate candidate;
    int index = 0;
    if (!vision::extract_oriented_patch(pyramid, corner.x, corner.y, octave, candidate.seen, index,
                                        candidate.direction)) {
      continue;
    }
    taken.mark_within(static_cast<int>(corner.x), static_cast<int>(corner.y), kCornerSpacing);
    candidate.level = kStepsPerOctave * octave + step;
    candidate.octave = octave;
    candidate.scaled = TooN::makeVector(SIFT::level_coordinate(corner.x, octave, 0),
                                        SIFT::level_coordinate(corner.y, octave, 0));
    candidate.indices.fill(false);
    candidate.indices[index] = true;
    candidate.views = 0;
    candidate.taken = false;
    out.push_back(candidate);
    ++made;
  }
}

}  // namespace

ModelContents train_target(const vision::ImageSlice<unsigned char>& image, const TrainingOptions& options) {
  if (image.width < kMinModelSide || image.height < kMinModelSide)
    throw std::invalid_argument("train_target: image smaller than 32 x 32");
  const int budget = std::min(kMaxFeatures, std::max(options.min_features,
                                                     std::min(options.max_features, image.width * image.height / kPixelsPerFeature)));
  const TooN::Vector<2> centre = TooN::makeVector((image.width - 1) / 2.0, (image.height - 1) / 2.0);

  // Level weights by area, so that every level gets its share of the budget.
  double total_weight = 0;
  for (int octave = 0; octave < kOctaves; ++octave)
    for (int step = 0; step < kStepsPerOctave; ++step)
      total_weight += std::pow(0.25, octave) * std::pow(2.0, -2.0 * step / kStepsPerOctave);

  support::TexturePtr original = boost::make_shared<vision::Image<unsigned char> >(image.width, image.height);
  for (int y = 0; y < image.height; ++y) std::copy(image.row(y), image.row(y) + image.width, original->row(y));

  std::mt19937 random(options.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::vector<int> thresholds = {20, 15, 10};

  ModelContents contents;
  contents.size = TooN::makeVector(image.width, image.height);
  std::vector<IndexSet> feature_indices;

  for (int step = 0; step < kStepsPerOctave; ++step) {
    // The target at the scale 2^(-step/3).
    const double scale = std::pow(2.0, -static_cast<double>(step) / kStepsPerOctave);
    support::TexturePtr scaled = original;
    if (step > 0) {
      scaled = boost::make_shared<vision::Image<unsigned char> >(static_cast<int>(std::lround(image.width * scale)),
                                                                 static_cast<int>(std::lround(image.height * scale)));
      render_similarity(original, scale, 0, TooN::Zeros, *scaled, 3);
    }
    const TooN::Vector<2> scaled_centre = TooN::makeVector((scaled->width - 1) / 2.0, (scaled->height - 1) / 2.0);
    boost::shared_ptr<SIFT::Pyramid> pyramid = boost::make_shared<SIFT::Pyramid>();
    pyramid->set_image(scaled->slice());
    pyramid->detect_corners(thresholds, false);

    // Each level offers more candidates than its share, since a corner that
    // FAST does not find again in half the views is dropped; the best that
    // remain fill the share.
    std::vector<Candidate> candidates;
    std::array<int, kOctaves> share;
    for (int octave = 0; octave < kOctaves; ++octave) {
      const double weight = std::pow(0.25, octave) * std::pow(2.0, -2.0 * step / kStepsPerOctave);
      share[octave] = std::max(kMinLevelFeatures, static_cast<int>(std::lround(budget * weight / total_weight)));
      select_candidates(*pyramid, octave, step, kCandidateSurplus * share[octave], candidates);
    }

    // The views: the first is the scaled target with noise only.
    vision::Image<unsigned char> view(scaled->width, scaled->height);
    boost::shared_ptr<SIFT::Pyramid> view_pyramid = boost::make_shared<SIFT::Pyramid>();
    std::array<CornerCells, kOctaves> view_cells;
    for (int v = 0; v < options.views; ++v) {
      double angle = 0, zoom = 1, blur = 0;
      TooN::Vector<2> shift = TooN::Zeros;
      double noise = 2;
      if (v > 0) {
        angle = (unit(random) * 2 - 1) * M_PI / 6;
        zoom = kMinZoom + (kMaxZoom - kMinZoom) * unit(random);
        shift[0] = unit(random) * 2 - 1;
        shift[1] = unit(random) * 2 - 1;
        noise = 1 + 3 * unit(random);
        blur = unit(random);
      }
      render_similarity(scaled, zoom, angle, shift, view, 2);
      degrade(view, blur, noise, random);
      view_pyramid->set_image(view.slice());
      view_pyramid->detect_corners(thresholds, false);
      for (int octave = 0; octave < kOctaves; ++octave) view_cells[octave].build(*view_pyramid, octave);

      const double c = std::cos(angle), s = std::sin(angle);
      for (Candidate& candidate : candidates) {
        const TooN::Vector<2> d = candidate.scaled - scaled_centre;
        const TooN::Vector<2> seen_at =
            scaled_centre + shift + zoom * TooN::makeVector(c * d[0] - s * d[1], s * d[0] + c * d[1]);
        vision::SIFTDescriptor descriptor;
        TooN::Vector<2> direction;
        int index = 0;
        float x = static_cast<float>(SIFT::level_coordinate(seen_at[0], 0, candidate.octave));
        float y = static_cast<float>(SIFT::level_coordinate(seen_at[1], 0, candidate.octave));
        // A transformed view is described where FAST finds the corner in it, as
        // a frame is; a view without the corner does not count.
        if (v > 0 && !view_cells[candidate.octave].snap(x, y)) continue;
        if (!vision::extract_oriented_patch(*view_pyramid, x, y, candidate.octave, descriptor, index, direction)) {
          continue;
        }
        for (int m = 0; m < 5; ++m) candidate.seen.masks[m] |= descriptor.masks[m];
        candidate.indices[index] = true;
        ++candidate.views;
      }
    }

    // The corners found again in half the views fill each level's share first,
    // in the order of their scores; where a plain image has too few of them,
    // those found in a quarter of the views fill the rest.
    for (const double view_share : {kMinViewShare, kFallbackViewShare}) {
      for (Candidate& candidate : candidates) {
        if (candidate.taken || candidate.views < view_share * options.views || share[candidate.octave] == 0) continue;
        if (static_cast<int>(contents.features.size()) >= kMaxFeatures) break;
        --share[candidate.octave];
        vision::SIFTFeature feature;
        feature.level = candidate.level;
        feature.position = centre + (candidate.scaled - scaled_centre) / scale;
        feature.direction = candidate.direction;
        contents.features.push_back(feature);
        vision::SIFTDescriptor leaf = candidate.seen;
        leaf.invert();
        contents.descriptors.push_back(leaf);
        feature_indices.push_back(candidate.indices);
        candidate.taken = true;
      }
    }
  }

  contents.pools.resize(kDescriptorIndices);
  std::vector<int> leaves;
  for (int index = 0; index < kDescriptorIndices; ++index) {
    leaves.clear();
    for (std::size_t f = 0; f < feature_indices.size(); ++f) {
      if (feature_indices[f][index]) leaves.push_back(static_cast<int>(f));
    }
    contents.pools[index] = build_pool(leaves, contents.descriptors);
  }
  return contents;
}

int resampled_height(int image_width, int image_height, int width) {
  const double scale = static_cast<double>(width) / image_width;
  return std::max(1, static_cast<int>(std::lround(image_height * scale)));
}

bool model_widths(int image_width, int image_height, int& min_width, int& max_width) {
  // The height grows with the width, so the widths that fit form one run.
  min_width = 0;
  max_width = -1;
  for (int width = kMinModelSide; width <= kMaxModelSide; ++width) {
    const int height = resampled_height(image_width, image_height, width);
    if (height < kMinModelSide) continue;
    if (height > kMaxModelSide) break;
    if (min_width == 0) min_width = width;
    max_width = width;
  }
  return min_width != 0;
}

support::TexturePtr resample_to_width(const support::TexturePtr& image, int width) {
  const double scale = static_cast<double>(width) / image->width;
  const int height = resampled_height(image->width, image->height, width);
  support::TexturePtr resampled = boost::make_shared<vision::Image<unsigned char> >(width, height);
  render_similarity(image, scale, 0, TooN::Zeros, *resampled, 3);
  return resampled;
}

PoolContents build_pool(const std::vector<int>& leaves, const std::vector<vision::SIFTDescriptor>& descriptors) {
  PoolContents pool;
  if (leaves.empty()) return pool;
  if (leaves.size() == 1) {
    pool.root_index = leaves.front();
    return pool;
  }
  // Items of the current round: their child value (node number, or -d-1 for
  // the leaf of descriptor d) and mask.
  struct Item {
    int child;
    vision::SIFTDescriptor mask;
  };
  std::vector<Item> round, next;
  for (const int leaf : leaves) round.push_back(Item{-leaf - 1, descriptors[leaf]});
  std::vector<bool> used;
  while (round.size() > 1) {
    next.clear();
    used.assign(round.size(), false);
    for (std::size_t i = 0; i < round.size(); ++i) {
      if (used[i]) continue;
      used[i] = true;
      int best = -1, best_common = -1;
      for (std::size_t j = i + 1; j < round.size(); ++j) {
        if (used[j]) continue;
        const int common = round[i].mask.count_common_bits(round[j].mask);
        if (common > best_common) {
          best_common = common;
          best = static_cast<int>(j);
        }
      }
      if (best < 0) {
        next.push_back(round[i]);
        continue;
      }
      used[best] = true;
      pool.nodes.push_back(SerializedNode(static_cast<std::int16_t>(round[i].child),
                                          static_cast<std::int16_t>(round[best].child)));
      Item parent{static_cast<int>(pool.nodes.size()) - 1, round[i].mask};
      parent.mask.intersect(round[best].mask);
      next.push_back(parent);
    }
    round.swap(next);
  }
  return pool;
}

}  // namespace tools

// Training of image targets: turns a grey target image into the features,
// descriptors and descriptor pools of a model file (see target_model_writer.h).
//
// Features are FAST corners of the target's octaves 0..2 (thresholds 20, 15,
// 10), found on the target itself and on the target scaled by 2^(-1/3) and
// 2^(-2/3): a corner of octave o on the scale 2^(-k/3) gets the feature level
// 3 · o + k, so that the levels step by a third of an octave (the default scale
// table of a model without level scales). The best corners of every level are
// taken, kept apart from better ones, in numbers proportional to the level's
// area (min_features..max_features in all).
//
// A feature's direction is that of vision::extract_oriented_patch on its level.
// Its descriptor is the complement of the union of the patch bits that the
// feature shows over a set of rendered views of its scaled target: one view is
// the target with pixel noise only, the others rotate it by up to 30 degrees,
// scale it by 0.8..1.2 (so that a view between two levels still finds the
// feature), shift it by up to a pixel, and add noise and blur. A transformed
// view is described where FAST finds the corner in it (the view's corner of the
// feature's level within 1.5 level pixels of where the feature lands), as the
// finder describes a frame: a corner is seldom found exactly where the target's
// geometry puts it, and the bits of that offset are the ones a frame's patch
// brings. A feature must be found in half its views (in a quarter of them
// where a level of a plain image has too few such corners to fill its share).
// A frame patch that looks like one of those views then has at most a few bits
// in common with the descriptor, which is what a pool search accepts. Each feature becomes a leaf
// of the pool of every descriptor index its views produced.
//
// Pools are trees built bottom up, pairing the masks that keep the most common
// bits, so that inner nodes prune well.
//
// Deterministic for a given image and options; calls share nothing and may run
// on any thread.
#ifndef ORBWEAVE_TOOLS_TARGET_TRAINER_H
#define ORBWEAVE_TOOLS_TARGET_TRAINER_H

#include <vector>

#include "tools/scene/render.h"
#include "tools/target_model_writer.h"
#include "vision/image.h"
#include "vision/sift_descriptor.h"

namespace tools {

struct TrainingOptions {
  TrainingOptions() : min_features(300), max_features(1500), views(16), seed(1) {}

  int min_features;  // the feature budget is pixels / 30, clamped to these
  int max_features;
  int views;         // rendered views per scaled target (8..16 is sensible)
  unsigned seed;     // of the views' random transforms and noise
};

// The sides of a model's image, in pixels: training needs kMinModelSide for
// its octaves, and the kit loads no target image wider or higher than
// kMaxModelSide.
constexpr int kMinModelSide = 32;
constexpr int kMaxModelSide = 4096;

// Features, shared descriptors, 64 pools and the size (no level scales, no
// image) of a model of `image`. Throws std::invalid_argument for an image
// smaller than kMinModelSide x kMinModelSide pixels.
ModelContents train_target(const vision::ImageSlice<unsigned char>& image,
                           const TrainingOptions& options = TrainingOptions());

// `image` resampled to `width` pixels across, the height keeping the aspect
// ratio (resampled_height), each pixel the mean of 3 x 3 bilinear samples.
support::TexturePtr resample_to_width(const support::TexturePtr& image, int width);

// The height of an image of `image_width` x `image_height` pixels resampled to
// `width` pixels across: the height in proportion, rounded, at least 1.
int resampled_height(int image_width, int image_height, int width);

// The widths from kMinModelSide to kMaxModelSide to which an image of
// `image_width` x `image_height` pixels can be resampled so that its height
// lies in that range too: `min_width`..`max_width`. False when there is none
// (an image whose sides are more than about 128 times apart).
bool model_widths(int image_width, int image_height, int& min_width, int& max_width);

// The pool over the given leaves (descriptor numbers): empty for none, the
// single leaf's root index for one, otherwise the inner nodes, root last.
PoolContents build_pool(const std::vector<int>& leaves, const std::vector<vision::SIFTDescriptor>& descriptors);

}  // namespace tools

#endif  // ORBWEAVE_TOOLS_TARGET_TRAINER_H

// The implementation of slam::PlanarObjectFinder: the target list and the scan
// pipeline that runs on the scanner thread. Included by the finder's sources
// and by tests that drive single stages.
//
// Threads: the target mutex guards `targets` and every target's active flag;
// the owner's thread takes it for every list operation, the scanner thread once
// per pass to take its snapshot. Everything under "pass state" belongs to the
// scanner thread; current_pass is atomic because the owner reads it.
#ifndef ORBWEAVE_TARGETS_PLANAR_OBJECT_FINDER_IMPL_H
#define ORBWEAVE_TARGETS_PLANAR_OBJECT_FINDER_IMPL_H

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "config/config.h"
#include "targets/generic_scanner.h"
#include "targets/image_model.h"
#include "targets/planar_object_finder.h"
#include "vision/homography.h"

namespace slam {

class PlanarObjectFinder::Impl : public vision::GenericScanner<PlanarObjectFinder::Detection> {
 public:
  // Rotation bins of 30 degrees, bin 0 starting at -180 degrees.
  static constexpr int kRotationBins = 12;
  // A bin's scale scales; a target has 5 octaves of bins below its own levels.
  static constexpr int kOctavesBelow = 5;
  // Matches of one pass, reserved in total over the targets.
  static constexpr int kMatchReserve = 800;
  // The selection grid of frame corners and the share of its border cells,
  // laid over each pyramid level, and each level's share of the corner budget.
  static constexpr int kCornerColumns = 6;
  static constexpr int kCornerRows = 4;
  static constexpr int kBorderDivisor = 8;
  static constexpr double kLevelShares[SIFT::Pyramid::kNumLevels] = {0.4, 0.3, 0.2, 0.1, 0.0};
  // The blur (sigma in level-0 pixels) of the frame that the pyramid's coarser
  // levels are built from after a pass that missed a target, when the search
  // image itself is not blurred.
  static constexpr double kCoarseLevelBlur = 1.25;
  // Bins verified per pass unless configured: a target's true bin, among the
  // hundreds of scale and rotation bins that chance matches fill, may rank
  // tenth or lower (a print in a cluttered photograph at 0.7 times its model's
  // width ranks 13th).
  static constexpr int kMinQueuedBins = 16;
  // Verification: the collected lists' lengths, the smallest consistent group,
  // the inlier counts after estimation and after refinement, and the
  // refinement's inlier threshold.
  static constexpr std::size_t kMaxCollected = 150;
  static constexpr std::size_t kMaxGood = 25;
  static constexpr int kGoodDistance = 2;
  static constexpr std::size_t kMinGroup = 6;
  static constexpr int kMinRansacInliers = 10;
  static constexpr int kMinRefinedInliers = 15;
  static constexpr double kRefineThreshold = 5.99;
  static constexpr int kMaxRefinements = 10;

  // Scale bins of one rotation each: grid[target][scale][rotation].
  typedef std::array<std::vector<ImageModel::Match>, kRotationBins> RotationBins;
  typedef std::vector<std::vector<RotationBins> > VoteGrid;

  Impl();
  ~Impl() override;

  // ---- Target list (owner's thread) ----
  bool add_target(const std::string& target_id, std::istream& model, std::string& problem);
  void set_target_active(const std::string& target_id, bool active);
  bool is_target_active(const std::string& target_id);
  boost::shared_ptr<SIFT::Pyramid> get_target_pyramid(const std::string& target_id);
  void remove_target(const std::string& target_id);
  void remove_all_targets();
  // Throws std::invalid_argument("invalid target index") for an index outside
  // the list.
  vision::SIFTData get_target_sift_data(int target_index);

  int current_pass_value() const { return current_pass.load(); }

  // Tests that drive the stages of a pass on their own thread end it with this.
  using vision::GenericScanner<PlanarObjectFinder::Detection>::finish_pass;
  bool is_busy_scanning() const { return is_busy(); }

  // ---- The pass (scanner thread) ----
  void scan(const boost::shared_ptr<SIFT::Pyramid>& frame,
            const boost::shared_ptr<vision::CameraModel>& camera_model) override;
  // The stages, in order; each returns at once when the pass is aborted.
  void select_strategy();
  void prepare_search_image();
  void match_features();
  void fill_vote_bins();
  void rank_bins();
  void verify_bins();
  // Verification helpers for one bin of target t (snapshot position).
  void collect_bin_matches(int t, int scale, int rotation);
  void find_consistent_matches(int t);
  // The rotation bin of a match's (cos, sin) rotation, -1 when it has none.
  static int rotation_bin(double rotation_cos, double rotation_sin);
  // The homography's first two columns are neither too unequal in length nor too
  // close to parallel.
  static bool homography_is_plausible(const TooN::Matrix<3>& homography);

  // Delivers the pass's verified detections through the settling step.
  void deliver_detections();

  // Guards `targets`, the models' active flags and `settler`.
  boost::mutex target_mutex;
  std::vector<boost::shared_ptr<ImageModel> > targets;
  Settler settler;

  // ---- Pass state ----
  std::vector<boost::shared_ptr<ImageModel> > snapshot;
  std::vector<bool> target_bits;
  // The settling step of the pass, and the detections that await it.
  Settler pass_settler;
  std::vector<Detection> pass_found;
  // The scanner's own pyramid of the pass's frame, blurred when configured.
  boost::shared_ptr<SIFT::Pyramid> search_pyramid;
  // The horizontal pass of the blur.
  vision::Image<unsigned char> search_image;
  std::vector<SIFT::DetectedCorner> selected_corners;
  std::vector<std::vector<ImageModel::Match> > match_lists;
  VoteGrid grid_all;   // every match
  VoteGrid grid_good;  // matches with distance below 3
  BinPriorityQueue queue;
  std::vector<const ImageModel::Match*> collected_all;
  std::vector<const ImageModel::Match*> collected_good;
  std::vector<const ImageModel::Match*> group;
  std::vector<const ImageModel::Match*> best_group;
  std::vector<vision::HomographyCorrespondence> correspondences;
  std::vector<vision::HomographyCorrespondence> refined_inliers;
  std::vector<bool> inlier_flags;

  // Whether this pass builds the coarser levels from the blurred frame (the
  // first pass does not), and the targets it detected.
  bool coarse_blur_pass;
  int pass_detections;
  std::vector<int> fast_thresholds;
  boost::shared_ptr<SIFT::Pyramid> frame;
  boost::shared_ptr<vision::CameraModel> camera_model;
  std::atomic<int> current_pass;
  int strategy_index;
  int num_fast_strategies;
  std::vector<boost::shared_ptr<Config> > strategies;
  int search_corners;
  int give_up_after_num_passes;
  int rounds;
};

}  // namespace slam

#endif  // ORBWEAVE_TARGETS_PLANAR_OBJECT_FINDER_IMPL_H

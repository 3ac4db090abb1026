// The image-target finder: detects registered planar image targets in camera
// frames on a scanner thread of its own.
//
// The finder keeps the list of targets (an ImageModel each, loaded from a model
// file), lets its owner switch each target's search on and off, and searches
// the frames submitted with `scan` on its scanner thread ("GenericScanner"),
// one pass per frame (the newest frame wins when passes fall behind). Each pass
// uses one search strategy: a small configuration store that overrides the
// global configuration for the lookups of the scanner thread only, for the
// length of the pass. Strategies rotate from pass to pass; a restart request
// (the owner sets it while the device moves) starts the rotation over among the
// first num_fast_strategies.
//
// A pass: blur the frame when configured, spread FAST corners over it,
// describe each with a 40-byte descriptor, look them up in every active
// target's descriptor pools, vote the matches into bins of relative scale and
// rotation, rank the bins, and verify the best ones geometrically (a group of
// mutually consistent matches, a robust homography, a refinement over all of
// the target's matches). Every verified target becomes a Detection, which the
// owner's settling step (set_settler), run on the scanner thread once the
// search is over, may complete or drop before it is delivered.
//
// Configuration (slam.planar_object_finder.*): at construction fast_thresholds
// (int list; empty means 20,15,10), search_corners (800), search_strategies
// (string list of strategy texts), num_fast_strategies (1, clamped to 1..number
// of strategies), give_up_after_num_passes (8); every pass, through the
// strategy: blur_search_image (false), search_image_blur (1.0),
// bin_priority_queue.min_elements (16), bin_priority_queue.min_elements_per_target
// (2), and vision.find_homography_ransac.* inside the homography estimation.
//
// Ownership and threads: the owner (the frame analyzer) calls every operation
// from one thread; copies of the facade share one implementation. The scanner
// works on a pyramid of its own made from the submitted frame's level 0, so the
// owner may keep tracking in the frame it submitted, but must not refill it
// while a detection or the scanner may hold it.
#ifndef ORBWEAVE_TARGETS_PLANAR_OBJECT_FINDER_H
#define ORBWEAVE_TARGETS_PLANAR_OBJECT_FINDER_H

#include <functional>
#include <istream>
#include <string>
#include <vector>

#include <TooN/TooN.h>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "targets/sift_data.h"
#include "vision/camera_model.h"
#include "vision/pyramid.h"

namespace slam {

class Tracker;

class PlanarObjectFinder {
 public:
  // One detected target.
  struct Detection {
    std::string target_id;
    // Maps target-image pixels (x, y, 1) to level-0 frame pixels; H(2, 2) = 1.
    TooN::Matrix<3> homography;
    // The target's matches consistent with the homography (at least 15).
    int inliers;
    boost::shared_ptr<SIFT::Pyramid> target_image;
    // The frame as submitted, and the camera model submitted with it.
    boost::shared_ptr<SIFT::Pyramid> frame;
    boost::shared_ptr<vision::CameraModel> camera_model;
    // The target image's width and height in pixels.
    double target_width;
    double target_height;
    // The target's position in the target list when its pass started.
    int target_index;
    // What the owner's settling step (set_settler) made of the detection on
    // the scanner thread: a tracker of the target's map that tracks the
    // detection frame. Empty without a settling step.
    boost::shared_ptr<Tracker> tracker;
  };
  // A step the scanner thread runs on every detection of a pass once the
  // pass's search is over (outside the strategy's configuration), before the
  // detection is delivered: it may fill the detection in, and a detection it
  // refuses (false) is dropped. `aborted` turns true when the owner aborts
  // the scan; a step that takes long asks it now and then.
  typedef std::function<bool(Detection& detection, const std::function<bool()>& aborted)> Settler;

  // The ranked vote bins of one pass: a list ordered by count, ascending, a bin
  // placed after the bins of equal count already held. Pushing trims the list
  // to about min_elements bins while every target keeps min_elements_per_target.
  class BinPriorityQueue {
   public:
    struct Bin {
      int target;
      int scale;
      int rotation;
      int count;
    };

    BinPriorityQueue() : min_elements_(5), min_elements_per_target_(2), lowest_(0) {}

    // Empties the queue and sets its limits.
    void reset(int min_elements, int min_elements_per_target);

    // A bin of `count` votes: dropped when below the lowest count held and its
    // target already holds min_elements_per_target bins; otherwise inserted,
    // after which one bin is trimmed when the queue holds more than min_elements:
    // the lowest of the size - min_elements lowest bins whose target holds at
    // least min_elements_per_target bins.
    void push(int target, int scale, int rotation, int count);

    // The bins by ascending count (ties in the order they were pushed).
    const std::vector<Bin>& bins() const { return bins_; }

   private:
    int min_elements_;
    int min_elements_per_target_;
    std::vector<Bin> bins_;
    int lowest_;
    std::vector<int> per_target_;
  };

  class Impl;

  // Creates the implementation, which reads its configuration and starts the
  // scanner thread. A strategy text that is not valid configuration syntax
  // throws the parser's exception.
  PlanarObjectFinder();

  // Loads a model and appends it, inactive. A model that fails to load is not
  // added: false, with `problem` saying why (ModelHeaderError's text for a
  // header this kit does not read: a file that is no model file, an empty one,
  // one cut inside its header, one of a newer format; else "the model file is
  // damaged (<what>)").
  // Prints nothing.
  bool add_target(const std::string& target_id, std::istream& model, std::string& problem);
  // Switch the search for the first target with that id on or off; unknown ids
  // are ignored.
  void activate_target(const std::string& target_id);
  void deactivate_target(const std::string& target_id);
  // The first target with that id is active (false when there is none).
  bool is_target_active(const std::string& target_id) const;
  // The image pyramid of the first target with that id; throws
  // std::invalid_argument("invalid target_id") when there is none.
  boost::shared_ptr<SIFT::Pyramid> get_target_pyramid(const std::string& target_id) const;
  // Removes every target with that id; the later ones move up in the list,
  // keeping their order. Unknown ids are ignored.
  void remove_target(const std::string& target_id);

  // Installs the settling step (an empty function removes it); passes that
  // start afterwards run it.
  void set_settler(const Settler& settler);
  // Submits a frame to the scanner (see vision::GenericScanner::submit).
  void scan(const boost::shared_ptr<SIFT::Pyramid>& frame, const vision::CameraModel& camera_model, bool restart);
  // The detections of every pass that finished since the previous call (an
  // engaged, possibly empty list), or nothing when no pass finished.
  boost::optional<std::vector<Detection> > get_detections();
  // Aborts the running pass and the waiting frame and drops the detections not
  // yet taken: afterwards get_detections returns only passes of later frames.
  void abort_scan();
  // Blocks until a pass has ended since the last get_detections or abort_scan.
  void wait_for_scan();
  // The pass counter: -2 before the first pass, then the passes since the last
  // restart that used the last strategy, -1 once that reaches
  // give_up_after_num_passes.
  int current_pass() const;
  // Whether a pass is running.
  bool is_scanning() const;

 private:
  // Tests and benchmarks that must see inside reach the implementation
  // through this class (tools/scene/impl_access.h).
  friend class PlanarObjectFinderTestAccess;

  boost::shared_ptr<Impl> impl_;
};

}  // namespace slam

#endif  // ORBWEAVE_TARGETS_PLANAR_OBJECT_FINDER_H

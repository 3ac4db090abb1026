// The first pose of a detected image target, found on the scanner thread.
//
// A detection becomes a tracker of the target's planar map on the detection
// frame: the pose from the detection's corners (EPnP), then looks at that
// frame until the tracker's fit of all of the target's points settles and the
// tracker has confirmed it. The looks are the costly part of a detection
// (each searches every point of the target, a dozen of them on a large
// model): here they run on the scanner thread, so that the frame thread only
// takes over the settled tracker and tracks its own frame with it. A
// detection the looks lose is dropped there, and costs the frame thread
// nothing.
//
// Threads: the frame thread registers targets and sets the readings of every
// frame it submits; the scanner thread settles detections. One mutex guards
// both; the maps registered are copied, never changed.
#ifndef ORBWEAVE_API_DETECTION_SETTLER_H
#define ORBWEAVE_API_DETECTION_SETTLER_H

#include <functional>
#include <map>
#include <string>

#include <TooN/TooN.h>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "api/video_frame_analyzer.h"
#include "slam/map/map.h"
#include "targets/planar_object_finder.h"
#include "vision/camera_model.h"

namespace slam {

class DetectionSettler {
 public:
  // What a target's tracker starts from: its planar map (one keyframe looking
  // at the target from the front), that keyframe's camera model and the
  // target's registration.
  struct Target {
    boost::shared_ptr<const Map> map;
    vision::CameraModel model;
    VideoFrameAnalyzer::TargetParams params;
  };
  // The readings of the frame submitted last, which the first look takes.
  struct Readings {
    TooN::Vector<3> accelerometer = TooN::makeVector(NAN, NAN, NAN);
    TooN::Vector<3> previous_accelerometer = TooN::makeVector(NAN, NAN, NAN);
    boost::optional<TooN::Vector<3> > gravity;
    double frame_interval = 0;
    bool map_expansion = true;
  };

  // The detection frame is tracked again until the pose settles: at most
  // this many more times, until a look moves it less than these (radians, and
  // units of the target's distance from its keyframe).
  static const int kMaxSettlingLooks = 12;
  static constexpr double kSettledTurn = 1e-4;
  static constexpr double kSettledShift = 1e-4;

  void add_target(const std::string& name, const Target& target);
  void remove_target(const std::string& name);
  void set_readings(const Readings& readings);

  // Scanner thread: settles `detection` and puts the tracker into it; false
  // (the detection is dropped) for a target no longer registered, one that
  // covers less of the frame than slam.relocalizer.required_area asks, one
  // the tracker does not track on its frame, and on an abort.
  bool settle(PlanarObjectFinder::Detection& detection, const std::function<bool()>& aborted);

 private:
  boost::mutex mutex_;
  std::map<std::string, Target> targets_;
  Readings readings_;
};

}  // namespace slam

#endif  // ORBWEAVE_API_DETECTION_SETTLER_H

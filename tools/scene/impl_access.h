// White-box access to the implementations of the tracker, the relocalizer,
// the image-target finder and the frame analyzer, for tests and benchmarks
// only.
//
// Each of these classes keeps its implementation private and declares the
// one access class below its friend; impl_of() takes the implementation of
// any of them:
//
//   slam::impl_of(tracker).predicted_pose
//   slam::impl_of(finder)->search_corners  // the finder's is a shared pointer
//
// The thread rules of the class's own code hold for what a test does there.
// It lives with the scene tools that tests and benchmarks share, since
// benchmarks include no test code.
#ifndef ORBWEAVE_TOOLS_SCENE_IMPL_ACCESS_H
#define ORBWEAVE_TOOLS_SCENE_IMPL_ACCESS_H

#include <boost/shared_ptr.hpp>

#include "api/video_frame_analyzer.h"
#include "slam/tracking/relocalizer.h"
#include "slam/tracking/tracker.h"
#include "targets/planar_object_finder.h"

namespace slam {

class TrackerTestAccess {
 public:
  static Tracker::Impl& impl(const Tracker& tracker) { return *tracker.impl_; }
};

class RelocalizerTestAccess {
 public:
  static Relocalizer::Impl& impl(const Relocalizer& relocalizer) { return *relocalizer.impl_; }
};

class PlanarObjectFinderTestAccess {
 public:
  static const boost::shared_ptr<PlanarObjectFinder::Impl>& impl(const PlanarObjectFinder& finder) {
    return finder.impl_;
  }
};

class VideoFrameAnalyzerTestAccess {
 public:
  static VideoFrameAnalyzer::Impl& impl(const VideoFrameAnalyzer& analyzer) { return *analyzer.impl_; }
};

inline Tracker::Impl& impl_of(const Tracker& tracker) { return TrackerTestAccess::impl(tracker); }
inline Relocalizer::Impl& impl_of(const Relocalizer& relocalizer) { return RelocalizerTestAccess::impl(relocalizer); }
inline const boost::shared_ptr<PlanarObjectFinder::Impl>& impl_of(const PlanarObjectFinder& finder) {
  return PlanarObjectFinderTestAccess::impl(finder);
}
inline VideoFrameAnalyzer::Impl& impl_of(const VideoFrameAnalyzer& analyzer) {
  return VideoFrameAnalyzerTestAccess::impl(analyzer);
}

}  // namespace slam

#endif  // ORBWEAVE_TOOLS_SCENE_IMPL_ACCESS_H

// slam::Map fixtures built from a ground-truth scene (see scene.h for the
// conventions): keyframes at known poses with rendered pyramids, and points
// where the keyframes' FAST corners lie on the scene.
//
// For every keyframe, in order: its pyramid's scored corners are taken level by
// level, best first, kept apart by a vision::BitMask per level (mark_neighbourhood),
// and each corner's level-0 pixel is cast back onto the scene. A corner becomes a
// point, at the exact hit and with the hit plane's true normal, when the whole
// footprint of its 8x8 patch lies on that plane (no box edges, no occlusion
// boundaries, no background) and the plane faces the camera by more than the
// tracker's visibility margin. Its measurement sits at the corner's position
// and level. With measure_in_other_keyframes, every other keyframe that sees the
// point unoccluded (Point::is_visible_in, and the scene shows the point itself
// at its projection) measures it too, at the exact projection on the same level.
// slam::project_measurement completes every measurement. Keyframe gravity is the
// truth, R·(0, 0, −1) in units of g.
#ifndef ORBWEAVE_TOOLS_SCENE_SCENE_MAP_H
#define ORBWEAVE_TOOLS_SCENE_SCENE_MAP_H

#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <boost/shared_ptr.hpp>

#include "slam/map/map.h"
#include "tools/scene/scene.h"
#include "tools/scene/sequence.h"
#include "vision/camera_model.h"
#include "vision/pyramid.h"

namespace support {

// A keyframe to build: its pose and, when already rendered, its pyramid (the
// builder renders it otherwise).
struct SceneKeyframe {
  TooN::SE3<double> pose;
  boost::shared_ptr<SIFT::Pyramid> pyramid;
};

struct SceneMapOptions {
  SceneMapOptions();

  // New points taken from each keyframe's corners, at most; the levels share
  // them in the proportions of level_shares.
  int points_per_keyframe;
  std::vector<double> level_shares;
  bool measure_in_other_keyframes;
  // Corners are taken only inside this level-0 pixel box of each keyframe:
  // left, top, right, bottom (the whole image by default).
  TooN::Vector<4> region;
};

boost::shared_ptr<slam::Map> build_scene_map(const Scene& scene, const vision::CameraModel& camera,
                                             const std::vector<SceneKeyframe>& keyframes,
                                             const SceneMapOptions& options = SceneMapOptions());

// Keyframes at the given frames of a sequence, with their rendered pyramids.
std::vector<SceneKeyframe> sequence_keyframes(const Sequence& sequence, const std::vector<int>& frames);

// `count` keyframes around the floor's centre, at scene_view(2π·i/count, height,
// distance) for i = 0 .. count − 1 (pyramids left to the builder).
std::vector<SceneKeyframe> circle_keyframes(int count, double height, double distance);

// The benchmarks' map, built once: 40 circle keyframes 1.4 m high and 1.8 m out
// (9 degrees apart), 640x480 (scene_camera(640, 480)), up to 70 new points each,
// every point measured in all keyframes that see it. Its relocalizer is empty.
const slam::Map& circle_map();

// The maps of the standard sequences, built once per process: keyframes at frames
// 0, 45 and 89 of smooth_sequence(), and at frames 0, 30 and 59 of
// rotation_sequence(), with the default options. Tracking writes into a map's
// points, so tests track a copy: boost::make_shared<slam::Map>(smooth_sequence_map()).
const slam::Map& smooth_sequence_map();
const slam::Map& rotation_sequence_map();

}  // namespace support

#endif  // ORBWEAVE_TOOLS_SCENE_SCENE_MAP_H

// Turns an image target into a ready-made SLAM map, so that a detected target
// can be tracked by the ordinary map tracker and extended by a mapper.
//
// For a target image of W x H pixels (level 0 of its pyramid) and a registered
// physical width w_t and height h_t, the map has one virtual, fixed keyframe at
// the world origin (identity pose) looking at the target plane z = e, with
//   e = max(W, H) · w_t / W  when w_t > 0,  else max(W, H) · h_t / H  when h_t > 0,
//   else 1,
// and the camera model: focal length max(W, H) on both axes, principal point
// (W/2 − 0.5, H/2 − 0.5), no distortion. A corner at level-0 pixel (u, v)
// becomes the point e · ((u − cx)/f, (v − cy)/f, 1), so the target spans w_t
// world units across its width (else h_t across its height, else 1 unit across
// its larger side). Points face the keyframe (normal (0, 0, −1)) and are kept,
// so that the map's clean-up never removes them.
//
// Maps and camera models are cached per target pyramid; every map request
// returns a fresh copy that the caller may change freely. The first map
// request for a target fixes its scale until clear().
//
// Ownership and threads: owned by the frame analyzer and used on its thread
// only; no locks. Building a map re-detects the target pyramid's corners.
#ifndef ORBWEAVE_TARGETS_PLANAR_MAP_HANDLER_H
#define ORBWEAVE_TARGETS_PLANAR_MAP_HANDLER_H

#include <boost/shared_ptr.hpp>

#include "slam/map/map.h"
#include "vision/camera_model.h"
#include "vision/pyramid.h"

namespace slam {

class PlanarMapHandler {
 public:
  PlanarMapHandler();

  // A new copy of the target's planar map, built and cached on the first
  // request for this pyramid (later widths and heights are ignored until clear).
  // Reads slam.planar_map_handler.max_number_of_corners (1000) as the point
  // budget, capped at the map's point-id limit.
  boost::shared_ptr<Map> get_map(const boost::shared_ptr<SIFT::Pyramid>& target, double width, double height);

  // The camera model of the target's virtual keyframe; it depends on the
  // target image's size only.
  vision::CameraModel get_camera_model(const boost::shared_ptr<SIFT::Pyramid>& target);

  // Empties both caches.
  void clear();

  class Impl;

 private:
  boost::shared_ptr<Impl> impl_;
};

}  // namespace slam

#endif  // ORBWEAVE_TARGETS_PLANAR_MAP_HANDLER_H

// Synthetic slam::Map fixtures with known truth: keyframes at given poses with
// gravity from a world "down" direction, points at given positions, and
// measurements at the exact projections of the points each keyframe sees.
//
// Keyframes carry no pyramid (tests of the map's bookkeeping need none) unless
// given textured ones.
// Randomness comes from the caller's support::Random.
#ifndef ORBWEAVE_TOOLS_SCENE_SYNTHETIC_MAP_H
#define ORBWEAVE_TOOLS_SCENE_SYNTHETIC_MAP_H

#include <utility>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <boost/shared_ptr.hpp>

#include "slam/map/map.h"
#include "tools/scene/synthetic_world.h"
#include "vision/camera_model.h"

namespace support {

// 640x480 pinhole camera, focal length 500, principal point at the centre.
vision::CameraModel test_camera_model();

// World "down" of the fixtures: +y, as for a level camera whose image y points down.
TooN::Vector<3> world_down();

// A detached keyframe at `pose` whose gravity reading (camera frame) is `down`
// (world) turned into the camera; 9.81 long.
slam::Camera make_keyframe(const TooN::SE3<double>& pose,
                           const vision::CameraModel& camera = test_camera_model(),
                           const TooN::Vector<3>& down = world_down());

// Adds a keyframe (make_keyframe) and returns its id.
int add_keyframe(slam::Map& map, const TooN::SE3<double>& pose,
                 const vision::CameraModel& camera = test_camera_model());

// Adds points at the positions; returns their ids.
std::vector<int> add_points(slam::Map& map, const std::vector<TooN::Vector<3> >& positions);

// Adds to the keyframe (by id) a level-0 measurement of the point (by id) at its
// exact projection, with the neighbour positions computed; returns the
// measurement's position (or -1 as Camera::add_measurement does).
int measure(slam::Map& map, int camera_id, int point_id);

// Lets every keyframe measure up to `max_per_camera` of the points it sees
// (Point::is_visible_in), chosen at random; returns the number of measurements.
int measure_visible_points(slam::Map& map, int max_per_camera, Random& random);

// Gives every keyframe a pyramid of its camera model's size whose level 0 holds a
// texture (support::fill_texture with seed + the keyframe's index).
void attach_textured_pyramids(slam::Map& map, unsigned int seed);

// A ring of `num_cameras` keyframes around the origin (radius 4, all looking at
// it) and `num_points` points in the box [-1.5, 1.5]^3, each keyframe measuring
// up to `max_per_camera` of the points it sees.
boost::shared_ptr<slam::Map> make_ring_map(int num_cameras, int num_points, int max_per_camera,
                                           unsigned int seed);

// A covisibility graph as a map: `num_keyframes` keyframes at the origin, and for
// every (a, b) pair of keyframe indices one point that both measure (a pair listed
// k times shares k points). Keyframe i gets id i. Only the bookkeeping is
// meaningful: the keyframes and points share one place.
boost::shared_ptr<slam::Map> make_covisibility_map(int num_keyframes,
                                                   const std::vector<std::pair<int, int> >& pairs);

}  // namespace support

#endif  // ORBWEAVE_TOOLS_SCENE_SYNTHETIC_MAP_H

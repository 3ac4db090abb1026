// Loading a map file into a new map.
//
// Loading decodes and checks the file's records (slam/map/map_serialization.h),
// builds the map with placeholder pyramids, lets a short-lived mapper cull its
// keyframes under the mapper's usual limits, decodes the JPEG images only of the
// keyframes left, and finally enters the whole map into the map's relocalizer.
// Runs on the calling thread; the map is not visible to another thread until it
// is returned.
#ifndef ORBWEAVE_SLAM_MAPPING_MAP_LOADER_H
#define ORBWEAVE_SLAM_MAPPING_MAP_LOADER_H

#include <boost/shared_ptr.hpp>

#include "slam/map/map.h"

namespace slam {

// The map in the `length` bytes of a map file at `data` (read in place, not
// kept; null is allowed when `length` is 0). Returns null for bytes that are not
// a complete map file, for content a saved map cannot hold (see
// map_from_thrift), for a map that holds no keyframe or no measured point after
// culling (holds_keyframes_and_points, the check a save makes: a map that could
// not be saved is not loaded), for an image of a kept keyframe that is not a
// whole greyscale JPEG of its recorded size, and when memory runs out. Never
// ends the process for any input.
boost::shared_ptr<Map> load_map(const unsigned char* data, int length);

}  // namespace slam

#endif  // ORBWEAVE_SLAM_MAPPING_MAP_LOADER_H

// Writes a map file of the ground-truth scene (eight keyframes around the
// floor, 320x240) for the map-keeping host of the installation test, which
// cannot make one itself without a camera: scene_map_writer OUT.
#include <cstdio>
#include <vector>

#include "slam/map/map_serialization.h"
#include "tools/scene/scene.h"
#include "tools/scene/scene_map.h"
#include "vision/file_io.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: scene_map_writer OUT\n");
    return 2;
  }
  const boost::shared_ptr<slam::Map> map = support::build_scene_map(
      support::standard_scene(), support::scene_camera(320, 240), support::circle_keyframes(8, 1.4, 1.8));
  std::vector<unsigned char> bytes;
  std::string reason;
  if (!slam::save_map(map, "scene", bytes) || !save_buffer_to_file(argv[1], bytes, &reason)) {
    std::fprintf(stderr, "scene_map_writer: cannot write %s: %s\n", argv[1], reason.c_str());
    return 1;
  }
  return 0;
}

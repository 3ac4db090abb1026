#include "slam/mapping/map_loader.h"

#include <cstddef>
#include <memory>
#include <new>

#include "slam/map/map_file_types.h"
#include "slam/map/map_serialization.h"
#include "slam/mapping/mapper.h"
#include "slam/tracking/relocalizer.h"

namespace slam {
namespace {

// Culls with a temporary mapper that adopts the map itself and never starts,
// until a round removes no keyframe.
void cull_loaded_keyframes(const boost::shared_ptr<Map>& map) {
  Mapper mapper;
  mapper.set_map(map, false, false);
  std::size_t count = map->cameras.size();
  for (;;) {
    mapper.cull_keyframes();
    if (map->cameras.size() == count) break;
    count = map->cameras.size();
  }
}

}  // namespace

boost::shared_ptr<Map> load_map(const unsigned char* data, int length) {
  boost::shared_ptr<Map> none;
  try {
    corvane::thrift::Map record;
    if (!decode_map_record(data, length, record)) return none;
    boost::shared_ptr<Map> map = map_from_thrift(record);
    if (!map) return none;
    cull_loaded_keyframes(map);
    // What a save refuses to write is refused here too, after culling (which
    // may leave a map without points).
    if (!holds_keyframes_and_points(*map)) return none;
    // Keyframe ids were issued in file order and are never reused, so a kept
    // keyframe's id is the position of its record.
    for (Camera& camera : map->cameras) {
      if (!pyramid_from_map_image(record.cameras[camera.id], camera)) return none;
    }
    map->relocalizer->add_map(*map);
    return map;
  } catch (const std::bad_alloc&) {
    return none;
  }
}

}  // namespace slam

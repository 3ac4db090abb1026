#include "slam/mapping/mapper.h"

#include "slam/map/patch_search.h"

namespace slam {

Mapper::Mapper() { read_config(); }

void Mapper::read_config() { PatchSearch::read_settings(); }

Mapper::~Mapper() {}

void Mapper::set_map(const boost::shared_ptr<Map>& map, bool, bool) {
  if (!map) return;
  working_map = map;
}

void Mapper::cull_keyframes(bool) {}

}  // namespace slam

#include "slam/mapping/mapper.h"

namespace slam {

Mapper::Mapper() {}

Mapper::~Mapper() {}

void Mapper::set_map(const boost::shared_ptr<Map>& map, bool, bool) {
  if (!map) return;
  working_map = map;
}

void Mapper::cull_keyframes(bool) {}

}  // namespace slam

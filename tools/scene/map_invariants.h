// Structural checks of a slam::Map for tests: the id tables agree with the
// vectors both ways, every record's owner and index are right, every observation
// names a measurement that names it back, and every keyframe's neighbour table
// equals a recount of the points it shares with the others (hence symmetric).
#ifndef ORBWEAVE_TOOLS_SCENE_MAP_INVARIANTS_H
#define ORBWEAVE_TOOLS_SCENE_MAP_INVARIANTS_H

#include <string>

#include "slam/map/map.h"

namespace support {

// Empty when the map is consistent; otherwise a description of every violation
// found (one per line, at most a few dozen).
std::string map_invariant_violations(const slam::Map& map);

}  // namespace support

#endif  // ORBWEAVE_TOOLS_SCENE_MAP_INVARIANTS_H

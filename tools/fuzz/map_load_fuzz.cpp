// Fuzzes map loading: any input must load or give null without a sanitizer
// report, a loaded map must be consistent and hold keyframes and measured
// points, and saving it must give a file that loads again (loading refuses
// what saving would).
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "slam/map/map_serialization.h"
#include "slam/mapping/map_loader.h"
#include "tools/scene/map_invariants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) return 0;
  const boost::shared_ptr<slam::Map> map = slam::load_map(data, static_cast<int>(size));
  if (!map) return 0;
  if (!support::map_invariant_violations(*map).empty() || !slam::holds_keyframes_and_points(*map)) __builtin_trap();
  std::vector<unsigned char> saved;
  if (!slam::save_map(map, "fuzz", saved)) __builtin_trap();
  if (!slam::load_map(saved.data(), static_cast<int>(saved.size()))) __builtin_trap();
  return 0;
}

#include "slam/mapping/mapper.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include <boost/random/uniform_int_distribution.hpp>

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

namespace {

// Adds the ids of the keyframe's neighbours that the map still holds.
void insert_neighbours(const Map& map, Camera& camera, std::set<int>& ids) {
  for (const std::pair<int, int>& neighbour : camera.neighbour_list())
    if (map.camera_index(neighbour.first) >= 0) ids.insert(neighbour.first);
}

}  // namespace

void Mapper::select_window_keyframes(Camera& centre, unsigned int window_size, std::set<int>& window) {
  window.clear();
  if (window_size == 0) return;
  const Map& map = *working_map;
  std::set<int> reached;
  insert_neighbours(map, centre, reached);
  // The set only grows, so the expansion ends: when it reaches the size, or when
  // a ring of neighbours adds nothing new (a small component is exhausted).
  std::set<int> grown;
  while (reached.size() < window_size) {
    grown = reached;
    for (int id : reached) insert_neighbours(map, working_map->camera(id), grown);
    if (grown.size() <= reached.size()) break;
    reached.swap(grown);
  }
  for (std::set<int>::iterator it = reached.begin(); it != reached.end();) {
    if (map.camera(*it).fixed) {
      it = reached.erase(it);
    } else {
      ++it;
    }
  }
  if (reached.size() < window_size) {
    window.swap(reached);
    return;
  }
  std::vector<int> others;
  for (int id : reached)
    if (id != centre.id) others.push_back(id);
  const int last = static_cast<int>(others.size()) - 1;
  for (int d = 0; d + 1 < static_cast<int>(window_size); ++d) {
    const int j = boost::random::uniform_int_distribution<int>(d, last)(generator);
    std::swap(others[d], others[j]);
  }
  window.insert(centre.id);
  window.insert(others.begin(), others.begin() + (window_size - 1));
}

std::set<int> Mapper::collect_window_points(const std::set<int>& window) const {
  std::set<int> points;
  for (int id : window) {
    if (working_map->camera_index(id) < 0) continue;
    for (const Measurement& m : working_map->camera(id).measurements) points.insert(m.point_id);
  }
  return points;
}

void Mapper::select_fixed_keyframes(const std::set<int>& window, const std::set<int>& window_points,
                                    int count, std::set<int>& fixed) const {
  fixed.clear();
  if (count <= 0) return;
  const Map& map = *working_map;
  std::map<int, int> seen;  // keyframe id -> window points it observes
  for (int point_id : window_points) {
    const int index = map.point_index(point_id);
    if (index < 0) continue;
    for (const MeasurementRef& ref : map.points[index].observations) {
      if (ref.camera_index >= map.cameras.size()) continue;
      const int id = map.cameras[ref.camera_index].id;
      if (window.count(id) == 0) ++seen[id];
    }
  }
  std::vector<std::pair<int, int> > ranked(seen.begin(), seen.end());
  const size_t taken = std::min(ranked.size(), static_cast<size_t>(count));
  std::partial_sort(ranked.begin(), ranked.begin() + taken, ranked.end(),
                    [](const std::pair<int, int>& a, const std::pair<int, int>& b) {
                      return a.second != b.second ? a.second > b.second : a.first < b.first;
                    });
  for (size_t k = 0; k < taken; ++k) fixed.insert(ranked[k].first);
}

}  // namespace slam

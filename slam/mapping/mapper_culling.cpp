// The mapper's upkeep: memory accounting, keyframe culling, point merging and
// normals.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "config/config.h"
#include "slam/mapping/mapper.h"
#include "slam/mapping/tensor_voting.h"
#include "slam/tracking/relocalizer.h"
#include "vision/numeric.h"

namespace slam {

namespace {

// Fixed overheads the estimate adds per object and once.
const std::int64_t kMapOverhead = 336;
const std::int64_t kPyramidOverhead = 520;
const std::int64_t kThumbnailOverhead = 44;
const std::int64_t kMapperOverhead = 2900;

// Appends a weak reference to `object` unless the registry holds one already;
// entries of destroyed objects are dropped on the way.
template <class T>
void register_once(std::vector<boost::weak_ptr<T> >& registry, const boost::shared_ptr<T>& object) {
  if (!object) return;
  bool present = false;
  registry.erase(std::remove_if(registry.begin(), registry.end(),
                                [&](const boost::weak_ptr<T>& entry) {
                                  const boost::shared_ptr<T> live = entry.lock();
                                  if (live == object) present = true;
                                  return !live;
                                }),
                 registry.end());
  if (!present) registry.push_back(object);
}

// Σ bytes(object) over the live entries; expired entries are dropped, the order
// of the others kept.
template <class T, class Bytes>
std::int64_t sum_live(std::vector<boost::weak_ptr<T> >& registry, Bytes bytes) {
  std::int64_t sum = 0;
  registry.erase(std::remove_if(registry.begin(), registry.end(),
                                [&](const boost::weak_ptr<T>& entry) {
                                  const boost::shared_ptr<T> live = entry.lock();
                                  if (live) sum += bytes(*live);
                                  return !live;
                                }),
                 registry.end());
  return sum;
}

// The pyramid's grid-pool bytes in use and its level images.
std::int64_t pyramid_bytes(const SIFT::Pyramid& pyramid) {
  std::int64_t bytes = static_cast<std::int64_t>(pyramid.pool.usedMemory);
  for (const SIFT::Pyramid::Level& level : pyramid.levels)
    bytes += static_cast<std::int64_t>(level.image.width) * level.image.height;
  return bytes;
}

}  // namespace

// ---- Registries and the memory estimate ----

void Mapper::register_map(const boost::shared_ptr<Map>& map) {
  if (!map) return;
  bool present = false;
  map_registry_.erase(std::remove_if(map_registry_.begin(), map_registry_.end(),
                                    [&](const RegisteredMap& entry) {
                                      const boost::shared_ptr<Map> live = entry.map.lock();
                                      if (live == map) present = true;
                                      return !live;
                                    }),
                     map_registry_.end());
  if (!present) map_registry_.push_back(RegisteredMap{map, static_cast<std::int64_t>(map->memory_usage()) + kMapOverhead});
}

void Mapper::register_keyframe_pyramid(const boost::shared_ptr<SIFT::Pyramid>& pyramid) {
  register_once(pyramid_registry_, pyramid);
}

void Mapper::register_keyframe_histogram(const boost::shared_ptr<RelocalizerTemplate>& thumbnail) {
  register_once(histogram_registry_, thumbnail);
}

std::int64_t Mapper::map_memory_usage() {
  std::int64_t sum = 0;
  map_registry_.erase(std::remove_if(map_registry_.begin(), map_registry_.end(),
                                    [&](const RegisteredMap& entry) {
                                      const boost::shared_ptr<Map> live = entry.map.lock();
                                      if (!live) return true;
                                      // Other maps may be changing on the frame thread: they
                                      // count as they were when the mapper let them go.
                                      sum += live == working_map_
                                                 ? static_cast<std::int64_t>(live->memory_usage()) + kMapOverhead
                                                 : entry.bytes;
                                      return false;
                                    }),
                     map_registry_.end());
  return sum;
}

std::int64_t Mapper::keyframe_pyramid_memory() {
  return sum_live(pyramid_registry_,
                  [](const SIFT::Pyramid& pyramid) { return pyramid_bytes(pyramid) + kPyramidOverhead; });
}

std::int64_t Mapper::keyframe_histogram_memory() {
  // A thumbnail counts at the size its vectors reach once it has been aligned
  // (its gradients and warp scratch are filled lazily on the frame thread), so
  // the figure never reads them.
  return sum_live(histogram_registry_, [](const RelocalizerTemplate& thumbnail) {
    const std::int64_t elements = static_cast<std::int64_t>(thumbnail.width) * thumbnail.height;
    return elements * static_cast<std::int64_t>(sizeof(double) + sizeof(TooN::Vector<2>) + sizeof(double)) +
           kThumbnailOverhead;
  });
}

std::int64_t Mapper::memory_usage() {
  const std::int64_t relocalizer =
      working_map_ && working_map_->relocalizer ? static_cast<std::int64_t>(working_map_->relocalizer->memory_usage())
                                                : 0;
  const std::int64_t maps = map_memory_usage();
  const std::int64_t pyramids = keyframe_pyramid_memory();
  const std::int64_t histograms = keyframe_histogram_memory();
  const std::int64_t ids = 4 * static_cast<std::int64_t>(unadjusted_keyframes_.size()) +
                           static_cast<std::int64_t>(relocalizer_backlog_.capacity() * sizeof(int));
  std::int64_t shared = 0;
  if (working_map_ && working_map_->cameras.size() >= 3) {
    const std::vector<Camera>& cameras = working_map_->cameras;
    // Keyframes of a loaded map share placeholder pyramids until their images
    // are decoded; count them as if each had its own.
    if (cameras[1].pyramid && cameras[1].pyramid == cameras[2].pyramid && cameras[0].pyramid)
      shared = static_cast<std::int64_t>(cameras.size() - 1) * pyramid_bytes(*cameras[0].pyramid);
  }
  return relocalizer + maps + pyramids + histograms + ids + shared + kMapperOverhead;
}

// ---- Keyframe culling ----

void Mapper::cull_keyframes() {
  if (!working_map_) return;
  const int count = static_cast<int>(working_map_->cameras.size());
  const std::int64_t memory = memory_usage();
  const int min_keyframes = global_config.get_int("slam.mapper.min_num_keyframes", 12);
  if (count <= min_keyframes) return;
  const bool over_memory = settings_.max_size >= 0 && memory >= settings_.max_size;
  const bool over_count = count > settings_.keyframe_culling_threshold;
  const bool tracker_mode = current_mode_.load(std::memory_order_relaxed) == kModeTracker;
  if (!over_memory && (tracker_mode || !over_count)) return;
  if (tracker_mode) {
    cull_in_cyclic_order(count);
  } else {
    cull_by_score(count, min_keyframes);
  }
  working_map_->cleanup();
}

void Mapper::cull_in_cyclic_order(int count) {
  Map& map = *working_map_;
  const int k = count - culling_start_;
  if (k <= 0) return;
  for (int removal = 0; removal < std::min(k, 3); ++removal) {
    // Removal moves the last keyframe into the freed slot, so the count shrinks
    // under the cursor; at most k removals keep culling_start below the count.
    if (culling_cursor_ >= static_cast<int>(map.cameras.size()))
      culling_cursor_ = culling_start_;
    map.cameras[culling_cursor_].remove_from_map();
    if (removal + 1 == k) break;
    const int now = static_cast<int>(map.cameras.size());
    if (culling_cursor_ < now - 1) {
      ++culling_cursor_;
    } else {
      culling_cursor_ = culling_start_;
    }
  }
}

namespace {

std::vector<TooN::Vector<3, float> > camera_centres(const Map& map) {
  std::vector<TooN::Vector<3, float> > centres;
  centres.reserve(map.cameras.size());
  for (const Camera& camera : map.cameras) {
    const TooN::Vector<3> c = camera.centre();
    centres.push_back(
        TooN::makeVector(static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])));
  }
  return centres;
}

}  // namespace

void Mapper::cull_by_score(int count, int min_keyframes) {
  Map& map = *working_map_;
  std::vector<int> candidates;  // ids; the newest keyframe is never one
  for (int i = 0; i + 1 < count; ++i)
    if (!map.cameras[i].fixed) candidates.push_back(map.cameras[i].id);
  const double half_life =
      current_mode_.load(std::memory_order_relaxed) == kModeContinuous
          ? global_config.get_double("slam.continuous_mapping_strategy.keyframe_half_life", 30.0)
          : global_config.get_double("slam.keyframe_half_life", 0.0);
  // The score halves every half_life seconds of keyframe age.
  const auto ranking = [&map, half_life](int id, double now) {
    const Camera& camera = map.camera(id);
    if (half_life <= 0) return static_cast<double>(camera.score());
    return camera.score() * std::exp(-(std::log(2.0) / half_life) * (now - camera.time_stamp));
  };

  std::vector<TooN::Vector<3, float> > centres = camera_centres(map);
  for (int id : candidates) map.camera(id).update_score(centres);
  {
    const double now = vision::current_time();
    std::vector<std::pair<double, int> > ranked;
    for (int id : candidates) ranked.push_back(std::make_pair(ranking(id, now), id));
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const std::pair<double, int>& a, const std::pair<double, int>& b) { return a.first < b.first; });
    for (size_t k = 0; k < ranked.size(); ++k) candidates[k] = ranked[k].second;
  }

  const int to_cull = global_config.get_int("slam.mapper.min_num_keyframes_to_cull_on_excess", 5);
  const long long limit = static_cast<long long>(count) - to_cull;
  // A removal changes the scores of the keyframes that shared points with the
  // removed one, and no others: a score depends on the centres of the cameras
  // that observe the keyframe's points, looked up by camera index, and the
  // centres are taken afresh after every removal (which moves the last keyframe
  // into the freed slot). So before each pick only the neighbours of the
  // previous removal are rescored; rescoring earlier ones again would give the
  // same values (BM_MapperCull45Keyframes).
  std::vector<int> neighbours;  // of the previous removal
  while (static_cast<int>(map.cameras.size()) >= min_keyframes && !candidates.empty() &&
         (limit < 0 ? false : map.cameras.size() > static_cast<size_t>(limit))) {
    if (!neighbours.empty()) {
      centres = camera_centres(map);
      for (int id : neighbours) {
        if (map.camera_index(id) < 0) continue;
        Camera& camera = map.camera(id);
        if (!camera.fixed) camera.update_score(centres);
      }
    }
    const double now = vision::current_time();
    size_t pick = 0;
    double lowest = ranking(candidates[0], now);
    for (size_t k = 1; k < candidates.size(); ++k) {
      const double value = ranking(candidates[k], now);
      if (value < lowest) {
        lowest = value;
        pick = k;
      }
    }
    Camera& camera = map.camera(candidates[pick]);
    neighbours.clear();
    for (const std::pair<int, int>& neighbour : camera.neighbour_list()) neighbours.push_back(neighbour.first);
    // A refused removal changes nothing; the keyframe just stops being a candidate.
    if (!camera.remove_from_map()) neighbours.clear();
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(pick));
    map.notify_changed();
  }
}

// ---- Point merging ----

int Mapper::merge_points() {
  if (!working_map_ || !global_config.get_bool("slam.merge_points", false)) return 0;
  Map& map = *working_map_;
  if (map.points.size() < 2) return 0;
  const float eps = global_config.get_float("slam.knn_eps", 0.0f);
  point_index_.rebuild(map.points);
  int merges = 0;
  for (size_t i = 0; i < map.points.size(); ++i) {
    Point& point = map.points[i];
    if (point.bad || point.excluded || point.keep) continue;
    std::uint32_t indices[2];
    double distances[2];
    const size_t found = point_index_.nearest(point.position, 2, eps, indices, distances);
    // The nearest result is the point itself unless another point coincides
    // with it (or the search is approximate): take the first that is not.
    size_t other = found;
    for (size_t k = 0; k < found; ++k) {
      if (indices[k] != i) {
        other = k;
        break;
      }
    }
    if (other == found) continue;
    Point& neighbour = map.points[indices[other]];
    if (neighbour.bad || neighbour.excluded || neighbour.keep) continue;
    const double d = distances[other];
    const double r_point = point.radius();
    const double r_neighbour = neighbour.radius();
    if (d < r_point * r_point && d < r_neighbour * r_neighbour) {
      map.merge_points(point, neighbour);
      ++merges;
    }
  }
  map.cleanup();
  return merges;
}

// ---- Normals ----

void Mapper::estimate_normals() {
  if (!working_map_) return;
  Map& map = *working_map_;
  TensorVotingContext context(point_index_, map.points);
  point_index_.rebuild(map.points);
  for (size_t i = 0; i < map.points.size(); ++i) {
    Point& point = map.points[i];
    if (point.normal || point.observations.size() < 3 || point.bad || point.excluded || point.keep) continue;
    TooN::Matrix<3> tensor = TooN::Zeros;
    tensor_voting_collect(context, i, tensor);
    const StickVote vote = tensor_voting_stick_vote(tensor);
    if (!(vote.confidence > context.confidence_threshold) || !vote.normal) continue;
    const boost::optional<TooN::Vector<3> > normal = orient_normal(map, point, *vote.normal);
    if (!normal) continue;
    point.normal = *normal;
    point.reproject();
  }
}

}  // namespace slam

/*
 * Sets up the mapper, switches its configuration between modes, starts and ends its one thread,
 * and answers the geometric and neighbourhood queries its work relies on. A map enters through
 * set_map, which ends any earlier loop before replacing the working map, then publishes and starts
 * in that order. The selection helpers read the working map without a lock, so they belong to the
 * thread that owns it. For an adjustment they build on each other: a window of keyframe ids gives
 * the window's points, and those points rank the keyframes outside it that are held fixed.
 */
#include "slam/mapping/mapper.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/random/uniform_int_distribution.hpp>

#include "config/config.h"
#include "config/debug_settings.h"
#include "slam/map/patch_search.h"

namespace slam {

namespace {

// A configuration value truncated toward zero, held to the range of int (NaN: 0).
int truncate_to_int(double value) {
  // NaN is the one value unequal to itself. It has to go first: both range tests below are false
  // for it, and casting it to int is undefined.
  if (!(value == value)) return 0;
  // The bounds are tested before the cast because converting an out-of-range double to int is
  // undefined. Within range the fraction is dropped toward zero: 2.9 gives 2 and −2.9 gives −2.
  if (value >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (value <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

// A limit given in kilobytes, in bytes; −1 (no limit) for a negative value.
std::int64_t kilobytes_to_bytes(int kilobytes) {
  // Widened before the product: 4194304 KB is 4294967296 bytes, which an int cannot hold. Zero
  // stays a real limit of 0 bytes; only negative values mean no limit.
  return kilobytes < 0 ? -1 : static_cast<std::int64_t>(kilobytes) * 1024;
}

}  // namespace

// The generator starts from a fixed seed, so the same sequence of draws repeats from one mapper to
// the next. The leaf size of the point index is read here, once, and is not renewed by
// read_config.
Mapper::Mapper()
    : stereo_initializing_(false),
      current_mode_(kModeNone),
      requested_mode_(kModeNone),
      running_(false),
      keyframe_added_(false),
      last_frame_(0),
      tracker_mode_point_bound_(0),
      status_(kStatusIdle),
      initialization_stopped_(false),
      local_ba_pending_(false),
      big_local_ba_pending_(false),
      global_ba_pending_(false),
      in_stereo_initialization_(false),
      previous_keyframe_id_(-1),
      culling_start_(0),
      culling_cursor_(0),
      generator_(5489u),
      point_index_(global_config.get_int("slam.knn_max_leaf", 10)),
      loop_started_(false),
      keyframes_queued_(0),
      keyframes_taken_(0),
      keyframes_published_(0) {
  read_config();
}

Mapper::~Mapper() {
  // The order matters: stop clears the running flag and releases the keyframe queue, without which
  // join could wait for a loop that sleeps on an empty queue.
  stop();
  join();
}

// Assigns every field of settings_, which update_mode depends on: a field left out here would keep
// the override of an earlier mode. The second argument of each getter is the value used when the
// key is missing.
void Mapper::read_config() {
  Config& config = global_config;
  Settings& s = settings_;
  new_keyframe_overlap_threshold_ = config.get_double("slam.mapper.new_keyframe_overlap_threshold", 0.0);
  max_keyframe_queue_size_ = config.get_int("slam.mapper.max_keyframe_queue_size", 0);
  s.reference_scale = config.get_double("slam.mapper.reference_scale", 0.0);
  s.keyframe_culling_threshold = config.get_int("slam.mapper.keyframe_culling_threshold", 0);
  s.force_global_bundleadjust_threshold = config.get_int("slam.mapper.force_global_bundleadjust_threshold", 0);
  s.measurement_culling_threshold = config.get_int("slam.mapper.measurement_culling_threshold", 0);
  s.local_bundleadjustment_threshold = config.get_int("slam.mapper.local_bundleadjustment_threshold", 0);
  s.max_unadjusted_keyframes = config.get_int("slam.mapper.max_unadjusted_keyframes", 0);
  s.epipolar.nearest_keyframe_min_overlap = config.get_double("slam.mapper.nearest_keyframe_min_overlap", 0.0);
  s.num_keyframes_local_bundleadjust = config.get_int("slam.mapper.num_keyframes_local_bundleadjust", 0);
  s.init_bundleadjuster_reruns = config.get_int("slam.mapper.init_bundleadjuster_reruns", 0);
  s.min_points_in_map = config.get_int("slam.mapper.min_points_in_map", 0);
  s.epipolar.epipolar_ssd_threshold = config.get_int("slam.mapper.epipolar_ssd_threshold", 0);
  s.epipolar.epipolar_ssd_const_term_threshold = config.get_int("slam.mapper.epipolar_ssd_const_term_threshold", 0);
  s.epipolar.epipolar_validation_const_term_threshold =
      config.get_int("slam.mapper.epipolar_validation_const_term_threshold", 0);
  s.epipolar.epipolar_validation_relative_threshold =
      config.get_double("slam.mapper.epipolar_validation_relative_threshold", 0.0);
  s.epipolar.epipolar_validation_ssd_threshold = config.get_int("slam.mapper.epipolar_validation_ssd_threshold", 0);
  // The find_point keys and slam.mapper.remove_protected_points_with_low_contrast.
  PatchSearch::read_settings();
  // Read as an integer, so any nonzero value switches it on, unlike the two boolean keys further
  // down.
  s.force_local_ba_after_new_keyframe = config.get_int("slam.mapper.force_local_ba_after_new_keyframe", 0) != 0;
  stop_after_n_keyframes_ = config.get_int("slam.mapper.stop_after_n_keyframes", -1);
  s.num_keyframes_big_local_bundleadjust = config.get_int("slam.mapper.num_keyframes_big_local_bundleadjust", 20);
  s.num_fix_keyframes_local_bundleadjust = config.get_int("slam.mapper.num_fix_keyframes_local_bundleadjust", 2);
  s.num_fix_keyframes_big_local_bundleadjust =
      config.get_int("slam.mapper.num_fix_keyframes_big_local_bundleadjust", 5);
  s.epipolar.num_cached_corners_keyframes = config.get_int("slam.mapper.num_cached_corners_keyframes", 5);
  s.force_big_local_bundleadjust_threshold = config.get_int("slam.mapper.force_big_local_bundleadjust_threshold", 40);
  s.should_run_big_local_bundleadjustment =
      config.get_bool("slam.mapper.should_run_big_local_bundleadjustment", true);
  s.should_run_global_bundleadjustment = config.get_bool("slam.mapper.should_run_global_bundleadjustment", false);
  s.new_keyframe_potential_gain_threshold =
      static_cast<float>(config.get_double("slam.mapper.new_keyframe_potential_gain_threshold", 4.0));
  s.max_inlier_variance_px = truncate_to_int(config.get_double("slam.max_inlier_variance_px", 2.0));
  s.max_size = kilobytes_to_bytes(config.get_int("slam.mapper.max_size", -1));
}

void Mapper::update_mode() {
  // Read once, so the mode compared is also the mode applied. A request that arrives during this
  // call still differs from current_mode_ at the next turn and is applied then.
  const int mode = requested_mode_.load();
  if (mode == current_mode_.load(std::memory_order_relaxed)) return;
  read_config();
  if (mode == kModeTracker) {
    // The published map is the working map's twin at this point of the turn.
    const int keyframes = working_map_ ? static_cast<int>(working_map_->cameras.size()) : 0;
    // With 12 keyframes both become 12, leaving indices 0 to 11 below the starting point.
    culling_start_ = culling_cursor_ = keyframes;
    // The bound is the length of the id table, not the number of live points, because it is
    // compared with ids: a table of 500 entries covers ids 0 to 499 even when some of those points
    // are gone.
    tracker_mode_point_bound_.store(working_map_ ? static_cast<int>(working_map_->point_id_to_index.size()) : 0,
                                   std::memory_order_relaxed);
    settings_.num_keyframes_local_bundleadjust =
        global_config.get_int("slam.mapper.tracker_mode.num_keyframes_local_bundleadjust", 0);
    const std::int64_t tracker_max_size =
        static_cast<std::int64_t>(global_config.get_int("slam.mapper.tracker_mode.max_size", 0)) * 1024;
    // The larger limit wins, so the mode never lowers one. A configured −1 (no limit) with a
    // tracker value of 2048 KB becomes 2097152 bytes, so tracker mode can impose a limit where
    // there was none.
    settings_.max_size = std::max(settings_.max_size, tracker_max_size);
    settings_.force_local_ba_after_new_keyframe = true;
    settings_.should_run_big_local_bundleadjustment = false;
    settings_.should_run_global_bundleadjustment = false;
  } else if (mode == kModeContinuous) {
    settings_.force_local_ba_after_new_keyframe = true;
    settings_.keyframe_culling_threshold = 5;
    settings_.force_global_bundleadjust_threshold = 5;
  }
  // Readers take the mode first (acquire), so they see the bound stored above.
  current_mode_.store(mode, std::memory_order_release);
}

// The acquire load pairs with the release store that ends update_mode: a thread that sees tracker
// mode also sees the bound stored before it, which is why the bound itself can be loaded relaxed.
bool Mapper::below_tracker_mode_bound(int point_id) const {
  if (current_mode_.load(std::memory_order_acquire) != kModeTracker) return true;
  return point_id < tracker_mode_point_bound_.load(std::memory_order_relaxed);
}

// ---- Thread ----

void Mapper::start() {
  // The thread owns working_map while it runs: look at it only after making
  // sure that neither a loop nor the stereo-initialisation worker does.
  if (loop_started_) return;
  // No loop has been started at this point, so a joinable thread can only be the
  // stereo-initialisation worker.
  if (thread_.joinable()) {
    // The stereo-initialisation worker: wait for it only once it has finished.
    if (stereo_initializing_.load(std::memory_order_acquire)) return;
    // Frees the handle for the loop's thread and makes everything the worker wrote, working_map_
    // included, visible to this thread before it is read below.
    thread_.join();
  }
  if (!working_map_ || debug_settings.mapping_disabled) return;
  // Set before the thread exists, so the loop finds the flag up on its first look and a stop()
  // that follows at once has something to clear.
  running_ = true;
  loop_started_ = true;
  thread_ = boost::thread(&Mapper::run, this);
}

void Mapper::stop() {
  // Set even when no loop runs, since running_ says nothing about a stereo initialisation on the
  // same thread member.
  initialization_stopped_ = true;
  // The exchange lets just one call do the shutdown work; a second stop finds false and leaves the
  // queue alone.
  if (running_.exchange(false)) {
    // An abortable adjustment in progress ends at its next iteration: the loop
    // publishes nothing after this turn, so its result would be thrown away,
    // and whoever stops the mapper is about to wait for the thread.
    keyframe_added_ = true;
    // Wakes a loop that is asleep waiting for a keyframe, which would otherwise not notice the
    // cleared flag.
    keyframe_queue_.release();
  }
}

void Mapper::join() {
  // A thread cannot wait for its own end, so a call from the mapper's thread returns without
  // joining.
  if (thread_.joinable() && thread_.get_id() != boost::this_thread::get_id()) thread_.join();
}

void Mapper::set_map(const boost::shared_ptr<Map>& map, bool refresh_planes, bool start_loop) {
  // Tested before stop(), so a null map leaves a running loop undisturbed.
  if (!map) return;
  stop();
  // A loop that has run may still be finishing its turn on the old working map.
  if (loop_started_) join();
  working_map_ = map;
  if (refresh_planes) {
    // Old planes are dropped and the reference restored before detection, so update_planes starts
    // afresh instead of from the map's earlier planes.
    map->clear_planes();
    map->reset_planes_to_frame();
    map->update_planes(last_frame_.load());
  }
  register_map(map);
  for (const Camera& camera : map->cameras) {
    register_keyframe_pyramid(camera.pyramid);
    register_keyframe_histogram(camera.thumbnail);
  }
  // Must come before start(), which returns without doing anything while this flag is set and a
  // worker is still joinable.
  stereo_initializing_ = false;
  if (start_loop) {
    // Published while no loop owns the working map, so get_map has a result before the first turn.
    // After a loop has already run, the new map is still published but start() begins no second
    // loop.
    publish_map();
    start();
  }
}

boost::shared_ptr<Map> Mapper::get_map() const {
  // The lock covers only the copying of the pointer; the caller's own reference then keeps the map
  // alive when a newer one is published.
  boost::mutex::scoped_lock lock(publish_mutex_);
  return published_map_;
}

std::uint64_t Mapper::wait_for_queued_keyframes(double seconds) const {
  // Taken once at entry, so the target does not move during the wait.
  const std::uint64_t queued = keyframes_queued_;
  const std::chrono::steady_clock::time_point end =
      std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
  boost::mutex::scoped_lock lock(publish_mutex_);
  // The condition is tested again after each wake-up, because a wait can end spuriously or after a
  // publication that still lacks some of the keyframes. Without a running loop there is no wait at
  // all.
  while (keyframes_published_ < queued && running_) {
    const std::int64_t left =
        std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    // Releases the mutex while sleeping, so the publisher can take it and raise the count. Only
    // the time left is passed, which keeps repeated waits within the one deadline.
    published_.timed_wait(lock, boost::posix_time::microseconds(left));
  }
  // Compared before subtracting because the counts are unsigned and would wrap. With 7 queued and
  // 5 published the result is 2; with 8 published it is 0.
  return keyframes_published_ < queued ? queued - keyframes_published_ : 0;
}

// ---- Queries ----

int Mapper::nearest_keyframe(const TooN::Vector<3>& axis, const TooN::Vector<3>& centre, int excluded,
                             double* distance_squared, bool skip_virtual) const {
  if (!working_map_) {
    if (distance_squared) *distance_squared = std::numeric_limits<double>::max();
    return -1;
  }
  const std::vector<Camera>& cameras = working_map_->cameras;
  const int count = static_cast<int>(cameras.size());
  const auto centre_of = [&cameras](int j) { return cameras[j].centre(); };
  // An excluded index of −1 matches no keyframe, which is how a bare pose searches them all.
  const auto usable = [&](int j) { return j != excluded && !(skip_virtual && cameras[j].is_virtual); };
  // The nearest keyframe looking the same way, else the nearest one.
  double distance;
  int chosen = nearest_centre(
      count, centre, centre_of, [&](int j) { return usable(j) && optical_axis(cameras[j].pose) * axis > 0.7; },
      distance);
  // Direction is a preference, not a condition: only when no usable keyframe passes the 0.7 test
  // (about 45 degrees between unit axes) is the search repeated without it, replacing the distance
  // as well.
  if (chosen < 0) chosen = nearest_centre(count, centre, centre_of, usable, distance);
  if (distance_squared) *distance_squared = distance;
  // The search works on indices but the result is an id; the two can differ, so it must not be
  // used to index cameras.
  return chosen >= 0 ? cameras[chosen].id : -1;
}

int Mapper::find_nearest_keyframe(int index, double* distance_squared, bool skip_virtual) const {
  if (!working_map_ || index < 0 || index >= static_cast<int>(working_map_->cameras.size())) {
    if (distance_squared) *distance_squared = std::numeric_limits<double>::max();
    return -1;
  }
  const Camera& camera = working_map_->cameras[index];
  // Passes its own index as the excluded one; otherwise the keyframe would find itself at distance
  // 0.
  return nearest_keyframe(optical_axis(camera.pose), camera.centre(), index, distance_squared, skip_virtual);
}

int Mapper::nearest_keyframe_to_pose(const TooN::SE3<double>& pose, double* distance_squared,
                                     bool skip_virtual) const {
  return nearest_keyframe(optical_axis(pose), camera_centre(pose), -1, distance_squared, skip_virtual);
}

int Mapper::nearest_queued_keyframe(const TooN::SE3<double>& pose, double* distance_squared) const {
  // Works on a copy, so the mapper can pop entries meanwhile. The returned position refers to this
  // snapshot and may no longer fit the live queue.
  const std::deque<KeyframeQueueEntry> entries = keyframe_queue_.snapshot();
  double best;
  const int nearest = nearest_centre(static_cast<int>(entries.size()), camera_centre(pose),
                                     [&entries](int k) { return entries[k].keyframe.centre(); }, best);
  if (distance_squared) *distance_squared = best;
  return nearest;
}

void Mapper::refresh_map(Map& map) {
  // neighbour_list() rebuilds a stale list and marks it current, so readers of
  // a published map find every list up to date.
  for (Camera& camera : map.cameras) camera.neighbour_list();
  map.update_planes(last_frame_.load());
}

// Reads the neighbours member as it stands, without the rebuild that neighbour_list() does.
// Unadjusted neighbours enter regardless of n, which limits only the others. The window is added
// to, not emptied first.
void Mapper::select_neighbour_window(const Camera& keyframe, int n, std::set<int>& window) {
  std::vector<std::pair<int, int> > others;  // (id, shared count), ascending id
  const auto mark = [this, &window](int id) {
    if (working_map_->camera_index(id) < 0) return;
    working_map_->camera(id).adjusted_free = true;
    window.insert(id);
  };
  for (const std::pair<const int, int>& entry : keyframe.neighbours) {
    if (unadjusted_keyframes_.count(entry.first)) {
      mark(entry.first);
    } else {
      others.push_back(entry);
    }
  }
  // The stable sort keeps ascending ids among equal counts. For (3, 10), (5, 20), (8, 10) and n =
  // 2, keyframes 5 and 3 are taken.
  std::stable_sort(others.begin(), others.end(),
                   [](const std::pair<int, int>& a, const std::pair<int, int>& b) { return a.second > b.second; });
  // Raised to 0 before the cast: a negative n would turn into a huge size and take every
  // neighbour.
  const size_t winners = std::min(others.size(), static_cast<size_t>(std::max(n, 0)));
  for (size_t k = 0; k < winners; ++k) mark(others[k].first);
}

boost::optional<Measurement> Mapper::merged_measurement(std::vector<Measurement>& measurements, const Point& point,
                                                        const Camera& keyframe) const {
  // Also guards front() and the division by count below, which is at least 1 for a list with an
  // entry.
  if (measurements.empty()) return boost::none;
  std::stable_sort(measurements.begin(), measurements.end(),
                   [](const Measurement& a, const Measurement& b) { return a.level() < b.level(); });
  const int level = measurements.front().level();
  double x = 0, y = 0;
  int count = 0;
  // Positions are in the pixels of their own level, so different levels cannot be averaged
  // together. With (10, 20) and (12, 22) on level 0 and a third on level 1, the result is (11, 21)
  // on level 0.
  for (const Measurement& m : measurements) {
    if (m.level() != level) break;
    x += m.image_position[0];
    y += m.image_position[1];
    ++count;
  }
  Measurement merged(static_cast<float>(x / count), static_cast<float>(y / count), level, point.id);
  project_measurement(merged, keyframe.pose.inverse(), keyframe.pose, point.position, point.normal,
                      keyframe.camera_model);
  return merged;
}

std::vector<MeasurementRef> Mapper::nearest_observations(int point_id, const TooN::SE3<double>& pose, int n) const {
  std::vector<MeasurementRef> nearest;
  const int index = working_map_ ? working_map_->point_index(point_id) : -1;
  // Rejecting n ≤ 0 here also keeps the cast to size_t in the last loop from making a negative n
  // unlimited.
  if (index < 0 || n <= 0) return nearest;
  const TooN::Vector<3> centre = camera_centre(pose);
  std::vector<std::pair<double, MeasurementRef> > ranked;
  for (const MeasurementRef& ref : working_map_->points[index].observations) {
    const TooN::Vector<3> d = working_map_->camera_of(ref).centre() - centre;
    // Squared distances rank the same as distances, so no root is taken. Equal ones keep the order
    // of the point's observation list.
    ranked.push_back(std::make_pair(d * d, ref));
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const std::pair<double, MeasurementRef>& a, const std::pair<double, MeasurementRef>& b) {
                     return a.first < b.first;
                   });
  for (size_t k = 0; k < ranked.size() && k < static_cast<size_t>(n); ++k) nearest.push_back(ranked[k].second);
  return nearest;
}

// ---- Bundle-adjustment window ----

namespace {

// Adds the ids of the keyframe's neighbours that the map still holds.
void insert_neighbours(const Map& map, Camera& camera, std::set<int>& ids) {
  // The camera is not const because neighbour_list() may rebuild a stale list. Ids missing from
  // the map are filtered here, so the callers can look up each collected id directly.
  for (const std::pair<int, int>& neighbour : camera.neighbour_list())
    if (map.camera_index(neighbour.first) >= 0) ids.insert(neighbour.first);
}

}  // namespace

void Mapper::select_window_keyframes(Camera& centre, unsigned int window_size, std::set<int>& window) {
  window.clear();
  if (window_size == 0) return;
  const Map& map = *working_map_;
  std::set<int> reached;
  insert_neighbours(map, centre, reached);
  // The set only grows, so the expansion ends: when it reaches the size, or when
  // a ring of neighbours adds nothing new (a small component is exhausted).
  std::set<int> grown;
  while (reached.size() < window_size) {
    // Growing a copy adds exactly one ring per pass; inserting into the set being walked would
    // also visit some of the new ids. On a chain 1-2-3-4-5 with centre 1 and size 4 the set goes
    // {2}, {1, 2, 3}, {1, 2, 3, 4}.
    grown = reached;
    for (int id : reached) insert_neighbours(map, working_map_->camera(id), grown);
    if (grown.size() <= reached.size()) break;
    reached.swap(grown);
  }
  // Fixed keyframes are removed only after the growth, so they still lead to the free keyframes
  // behind them. This can leave fewer than window_size ids, which the next test handles.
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
  // The centre is kept out of the draw because it is inserted separately; drawn as well, it would
  // leave the window one short.
  for (int id : reached)
    if (id != centre.id) others.push_back(id);
  const int last = static_cast<int>(others.size()) - 1;
  // Makes window_size − 1 draws, each from the entries not yet settled. For size 3 and others {4,
  // 7, 9, 12}, position 0 is drawn from 0 to 3 and position 1 from 1 to 3. At least window_size −
  // 1 entries exist here, so d never passes last; a size of 1 draws nothing.
  for (int d = 0; d + 1 < static_cast<int>(window_size); ++d) {
    const int j = boost::random::uniform_int_distribution<int>(d, last)(generator_);
    std::swap(others[d], others[j]);
  }
  window.insert(centre.id);
  window.insert(others.begin(), others.begin() + (window_size - 1));
}

std::set<int> Mapper::collect_window_points(const std::set<int>& window) const {
  std::set<int> points;
  for (int id : window) {
    if (working_map_->camera_index(id) < 0) continue;
    for (const Measurement& m : working_map_->camera(id).measurements) points.insert(m.point_id);
  }
  return points;
}

void Mapper::select_fixed_keyframes(const std::set<int>& window, const std::set<int>& window_points,
                                    int count, std::set<int>& fixed) const {
  fixed.clear();
  if (count <= 0) return;
  const Map& map = *working_map_;
  std::map<int, int> seen;  // keyframe id -> window points it observes
  for (int point_id : window_points) {
    const int index = map.point_index(point_id);
    if (index < 0) continue;
    for (const MeasurementRef& ref : map.points[index].observations) {
      if (ref.camera_index >= map.cameras.size()) continue;
      const int id = map.cameras[ref.camera_index].id;
      // A new entry starts at 0, so the first observation makes it 1. Window keyframes are skipped
      // because they are already in the problem.
      if (window.count(id) == 0) ++seen[id];
    }
  }
  std::vector<std::pair<int, int> > ranked(seen.begin(), seen.end());
  const size_t taken = std::min(ranked.size(), static_cast<size_t>(count));
  // Only the first `taken` places are sorted. Since partial_sort is not stable, the id breaks ties
  // and makes the choice repeatable: counts 3:5, 6:9, 8:5 with two places give keyframes 6 and 3.
  std::partial_sort(ranked.begin(), ranked.begin() + taken, ranked.end(),
                    [](const std::pair<int, int>& a, const std::pair<int, int>& b) {
                      return a.second != b.second ? a.second > b.second : a.first < b.first;
                    });
  for (size_t k = 0; k < taken; ++k) fixed.insert(ranked[k].first);
}

// Adds to what `counts` already holds, so calls for several id sets accumulate. The caller sizes
// it; points with an index beyond its end are not counted.
void Mapper::count_point_observations(const std::set<int>& ids, std::vector<std::uint8_t>& counts) const {
  for (int id : ids) {
    if (working_map_->camera_index(id) < 0) continue;
    for (const Measurement& m : working_map_->camera(id).measurements) {
      const int index = working_map_->point_index(m.point_id);
      if (index < 0 || static_cast<size_t>(index) >= counts.size()) continue;
      // Stops at 255 because one more would wrap the byte to 0 and make a heavily observed point
      // look unobserved.
      if (counts[index] < 255) ++counts[index];
    }
  }
}

}  // namespace slam

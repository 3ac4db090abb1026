// The background map builder.
//
// slam::Mapper owns a private working map that only the mapper's thread edits,
// and publishes it for the frame thread. Keyframes proposed by the tracker arrive
// in the keyframe queue, point corrections in three report queues. The thread
// ("MapperProcessQueue", cut to "MapperProcessQu") loops in turns (run):
//   1. status 0; under update_mutex, the outlier, normal and observation reports
//      are applied to the working map;
//   2. publish_map; update_mode applies a requested mode;
//   3. exactly one unit of work, the first that applies (next_work):
//        a pending big local adjustment while the map holds more than
//        force_big_local_bundleadjust_threshold keyframes; the one-shot global
//        adjustment request of the diagnostic settings; a pending global
//        adjustment above force_global_bundleadjust_threshold; one queued
//        keyframe (process_keyframe); a pending local, then big local
//        adjustment; one keyframe of the relocalizer backlog into the map's
//        relocalizer; a pending global adjustment; otherwise sleep until a
//        keyframe arrives or the loop is stopped (status 2).
// Keyframe counts are compared with the thresholds as unsigned numbers, so a
// negative threshold never fires.
//
// Life: constructed idle (no map, no thread; the configuration read). A map is
// installed by set_map or by the stereo initialisation (which runs on the same
// `thread` member); start then runs the loop once; stop ends it after the turn
// in progress; the destructor stops and joins. Map loading uses a mapper that is
// never started, only for set_map and cull_keyframes.
//
// Published maps. publish_map brings the working map's derived values up to date
// (neighbour lists, planes, the up direction and every keyframe's mean depth,
// cached for the map's version), copies it, and only then, under publish_mutex,
// makes it the published map; the mapper continues on the copy. From then on:
//   - the mapper never reads or writes that map object again (its memory counts
//     with the figure taken when it was published);
//   - get_map hands it out under publish_mutex; its readers hold it through their
//     own shared pointer;
//   - its readers, all on the frame thread, may write the tracker's per-point
//     fields (reported_u, reported_v, reported_value, reported_frame, extra_3,
//     marks[0], marks[1]), the normal of a point whose alternative normal the
//     tracker's re-test adopts (with its measurements' neighbour positions);
//     nothing else (the validation of a new map detects planes on a copy of
//     it), and never its version caches, which are filled for the version it
//     is published with (they read them through up_direction and
//     Camera::mean_depth without recomputing).
//
// Threads and fields:
//   stereo-initialisation worker (start_stereo_initialization, once per
//     mapper, before any loop): the working map and the registries, then
//     publish_map; stereo_initializing drops after publication;
//   frame thread: start, stop, join, set_map (before start), request_mode,
//     add_keyframe, queue_point_id, queue_point_vector, queue_observation,
//     get_map, wait_for_queued_keyframes, keyframe_queue().size(), and the
//     readers of the atomics
//     (new_keyframe_overlap_threshold, max_keyframe_queue_size,
//     stop_after_n_keyframes, requested_mode, current_mode, stereo_initializing,
//     running, status, last_frame, below_tracker_mode_bound);
//   mapper thread: everything else, the working map and its records, the
//     settings, the pending flags, the registries, the unadjusted set, the
//     relocalizer backlog, the point index and the generator; before start the
//     caller of set_map, cull_keyframes and memory_usage stands in for it.
// Other components use the operations and readers below.
// Locks: publish_mutex_ guards published_map_ and the count of keyframes it
// holds (keyframes_published_); update_mutex_ is held while the
// report queues are drained and is taken before a report queue's own mutex;
// the keyframe queue's and the report queues' mutexes are otherwise taken alone.
// The flags and values that the frame thread reads, the keyframe-added flag and
// the tracker-mode point bound are atomics.
//
// Keyframe pyramids are read live by the memory estimate (their grid pool and
// level sizes): a frame's pyramid must be complete when its keyframe is queued.
//
// Not copyable; the destructor is virtual.
#ifndef ORBWEAVE_SLAM_MAPPING_MAPPER_H
#define ORBWEAVE_SLAM_MAPPING_MAPPER_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include "bundleadjuster/bundle_adjuster.h"
#include "bundleadjuster/problem.h"
#include "slam/map/map.h"
#include "slam/map/pose_optimizer.h"
#include "slam/mapping/blocking_queue.h"
#include "slam/mapping/mapper_queues.h"
#include "slam/mapping/point_index.h"
#include "vision/bit_mask.h"
#include "vision/camera_model.h"
#include "vision/pyramid.h"
#include "vision/relocalizer_template.h"

namespace slam {

// The settings that the epipolar search for new points takes whole.
struct EpipolarParameters {
  int epipolar_ssd_threshold = 0;
  int epipolar_ssd_const_term_threshold = 0;
  int epipolar_validation_const_term_threshold = 0;
  double epipolar_validation_relative_threshold = 0;
  int epipolar_validation_ssd_threshold = 0;
  double nearest_keyframe_min_overlap = 0;
  int num_cached_corners_keyframes = 0;
};

class MapperTestAccess;

class Mapper : public boost::noncopyable {
  // Tests that set up a state directly (a pending adjustment, a culling
  // cursor, a working map of their own) or look at one the readers do not
  // show reach the fields through this class (tests/support).
  friend class MapperTestAccess;

 public:
  // Modes (requested_mode, current_mode).
  static constexpr int kModeNone = 0;
  static constexpr int kModeTracker = 1;     // tracking a map that is not to grow much
  static constexpr int kModeContinuous = 2;  // planar map, continuous strategy
  static constexpr int kModeOneKeyframe = 3;  // planar map, one-keyframe strategy

  // Phases written to `status` (release stores), for diagnostics and tests.
  static constexpr int kStatusIdle = -1;  // constructed, no loop has run
  static constexpr int kStatusTurnStart = 0;
  static constexpr int kStatusWaiting = 2;
  static constexpr int kStatusCleanupAndCulling = 4;
  static constexpr int kStatusAddingKeyframe = 5;
  static constexpr int kStatusSearchingPoints = 6;
  static constexpr int kStatusNewPoints = 7;
  static constexpr int kStatusLocalAdjustment = 8;
  static constexpr int kStatusBigLocalAdjustment = 9;
  static constexpr int kStatusGlobalAdjustment = 10;
  static constexpr int kStatusRelocalizer = 13;

  // The unit of work of one loop turn, in the order of precedence of next_work.
  enum class Work {
    kBigLocalAdjustment,
    kGlobalAdjustment,
    kProcessKeyframe,
    kLocalAdjustment,
    kRelocalizerBacklog,
    kWait,
  };

  // One occupancy mask per pyramid level, 2-pixel cells.
  typedef std::array<vision::BitMask, SIFT::Pyramid::kNumLevels> OccupancyMasks;

  // The configuration that read_config reads (slam.mapper.* and a few slam.*
  // keys) and update_mode overrides; the three values the tracker reads are
  // atomics of their own (new_keyframe_overlap_threshold,
  // max_keyframe_queue_size, stop_after_n_keyframes).
  struct Settings {
    double reference_scale = 0;
    int keyframe_culling_threshold = 0;
    int force_global_bundleadjust_threshold = 0;
    int measurement_culling_threshold = 0;
    int local_bundleadjustment_threshold = 0;
    int max_unadjusted_keyframes = 0;
    int num_keyframes_local_bundleadjust = 0;
    int init_bundleadjuster_reruns = 0;
    int min_points_in_map = 0;
    bool force_local_ba_after_new_keyframe = false;
    float new_keyframe_potential_gain_threshold = 0;
    std::int64_t max_size = -1;  // bytes; −1: no limit
    int max_inlier_variance_px = 0;
    EpipolarParameters epipolar;
    int force_big_local_bundleadjust_threshold = 0;
    int num_keyframes_big_local_bundleadjust = 0;
    int num_fix_keyframes_local_bundleadjust = 0;
    int num_fix_keyframes_big_local_bundleadjust = 0;
    bool should_run_big_local_bundleadjustment = false;
    bool should_run_global_bundleadjustment = false;
  };

  // A map whose memory the estimate counts; `bytes` is the figure
  // (Map::memory_usage + 336) taken when the map was published or installed.
  struct RegisteredMap {
    boost::weak_ptr<Map> map;
    std::int64_t bytes;
  };

  // An idle mapper: no map, no thread; the configuration read (read_config).
  Mapper();
  // stop, then join (a running loop or stereo-initialisation worker is waited
  // for).
  virtual ~Mapper();

  // ---- Configuration and modes ----

  // Reads every mapper key from the global store (recording the defaults of the
  // missing ones), and the process-wide settings of the map-point patch search.
  void read_config();
  // Mapper thread: when requested_mode differs from current_mode, reads the
  // configuration again (undoing an earlier mode's overrides), applies the
  // requested mode's overrides and makes it current:
  //   1 (tracker): culling starts at the map's present keyframe count; points
  //     with ids below the present size of the point-id table stay fixed in
  //     adjustments; the local window from slam.mapper.tracker_mode.
  //     num_keyframes_local_bundleadjust; max_size raised to at least
  //     slam.mapper.tracker_mode.max_size KB; immediate local adjustment, no big
  //     local or global ones;
  //   2 (continuous): immediate adjustment, culling above 5 keyframes, pending
  //     global adjustments forced above 5;
  //   0, 3: none.
  void update_mode();
  // Any thread: asks for a mode change at the next turn.
  void request_mode(int mode) { requested_mode_.store(mode); }
  // Any thread: false only while tracker mode is in force and the id is not
  // below tracker_mode_point_bound (the points the map had when it was entered).
  bool below_tracker_mode_bound(int point_id) const;

  // ---- Thread ----

  // Starts the loop, when there is a working map and mapping is not disabled
  // (DebugSettings::mapping_disabled). Does nothing while a loop runs or after
  // one has run (the keyframe queue's release is final), nor while the
  // stereo-initialisation worker runs (stereo_initializing); a finished worker is
  // joined first.
  void start();
  // Asks a running loop to end after its turn (running cleared, an abortable
  // adjustment of the turn aborted through keyframe_added, also one that only
  // starts after the stop; the keyframe queue released) and a running stereo
  // initialisation to give up; does not join, and leaves stereo_initializing to
  // the worker.
  void stop();
  // Joins the thread (loop or stereo worker) when it is joinable.
  void join();

  // Adopts `map` itself as the working map (null: nothing): stop (and join a
  // loop that has run); with `refresh_planes` the map's planes are detected
  // afresh from its base reference frame; the map and its keyframes' pyramids
  // and thumbnails are registered for the memory estimate; stereo_initializing
  // is cleared; with `start` the map is published and the loop started. Frame
  // thread (or the thread owning a mapper that was never started).
  void set_map(const boost::shared_ptr<Map>& map, bool refresh_planes, bool start);

  // The published map (null before the first publication), under publish_mutex.
  boost::shared_ptr<Map> get_map() const;
  // Frame thread: waits, at most `seconds`, until the loop has taken every
  // keyframe queued so far off the queue into its working map and published
  // the map after it (a keyframe it dropped again counts as taken). Returns how
  // many of them the published map still lacks: 0 when it has them all (at
  // once when nothing waits), more when the time ran out or no loop runs.
  std::uint64_t wait_for_queued_keyframes(double seconds) const;
  // The keyframe queue, for the frame thread to read (its size): keyframes
  // enter through add_keyframe, and the mapper thread pops them.
  const BlockingQueue<KeyframeQueueEntry>& keyframe_queue() const { return keyframe_queue_; }

  // ---- Work in (frame thread) ----

  // Queues a keyframe (front: before those already queued) and sets
  // keyframe_added, which also stops an abortable adjustment early. With mapping
  // disabled nothing is queued and the result is false.
  bool add_keyframe(const Camera& keyframe, const std::vector<Measurement>& measurements,
                    const std::vector<CornerMatch>& matches, bool front);
  void queue_point_id(int point_id);
  void queue_point_vector(int point_id, double x, double y, double z);
  // Also sets last_frame = frame.
  void queue_observation(int point_id, float x, float y, int level, int frame);

  // ---- The loop (mapper thread) ----

  // The thread body; see the file comment.
  void run();
  // One turn on the caller's thread without waiting (only while running is set):
  // mode, reports, a local adjustment when max_unadjusted_keyframes keyframes
  // wait for one, the forced big local and global adjustments, one keyframe,
  // then every adjustment still pending; publishes when the map's version rose.
  void run_once();
  // The unit of work the next turn does (see the file comment).
  Work next_work() const;
  // See the file comment. Also registers the new working copy.
  void publish_map();
  // Apply the queued reports to the working map, dropping those for points it
  // no longer holds: an outlier is marked bad (Point::mark_bad_once), a normal
  // is set and the point's measurements reprojected, an observation sets the
  // point's reported_u, reported_v, reported_value (the level) and
  // reported_frame.
  void apply_pending_outliers();
  void apply_pending_point_vectors();
  void apply_pending_observations();
  // The three above in that order, under update_mutex (the turn's first step).
  void apply_pending_reports();

  // ---- Keyframe processing (mapper thread) ----

  // Takes one keyframe off the queue into the working map (nothing when the
  // queue is empty): cleanup and culling; the keyframe added with the tracker's
  // measurements; bookkeeping (version, the map's keyframe_added, the unadjusted
  // set); the adjustment scheduled or run at once; a kept keyframe goes to the
  // relocalizer backlog, one whose immediate adjustment failed is removed again;
  // normals for points without one.
  void process_keyframe();
  // Its steps: an observation of a measured point for the keyframe's pose
  // refinement (nothing for a point the map does not hold); every point
  // visible in keyframe `id` and not yet measured there looked for by patch
  // search (a young point, not kept, seen at most twice, that is not found
  // turns bad); the occupancy in `nearest` of the keyframe's points that
  // `nearest` does not measure (points behind it, or projecting to no finite
  // pixel, mark nothing).
  static void add_observation(PoseOptimizer& optimizer, const Map& map, const Camera& keyframe,
                              const Measurement& measurement);
  static void measure_existing_points(Map& map, int id, PoseOptimizer& optimizer);
  static void mark_measured_points(const Map& map, const Camera& keyframe, const Camera& nearest,
                                   OccupancyMasks& masks);

  // ---- New points (mapper thread or stereo worker; mapper_new_points.cpp) ----

  // New points are made only while the map's next point id is below this: id
  // 0xffff means "no point" in a measurement, and ids are never reused.
  static constexpr int kPointIdLimit = 0xffff;
  // The near end of an epipolar search segment is never closer than this.
  static constexpr double kMinSearchDistance = 0.01;
  // Keyframes near the partner in which the new points are looked for.
  static constexpr unsigned int kFurtherSearchKeyframes = 5;

  // One new point per match of a corner of `first` (pair.first) with a corner
  // of `second` (pair.second), both keyframes of the working map, each with a
  // measurement in either keyframe. With `refine`, the second corner is first
  // aligned sub-pixel to an identity-warped 8x8 patch of the first (a match
  // whose alignment fails is skipped). The rays of both corners are
  // triangulated with P = pose2·pose1⁻¹; a point behind the first keyframe
  // (depth below 0) or with a non-finite coordinate is skipped. Points take
  // `ids[k]` when given, else the next free id; a match whose id the map
  // cannot take, or any match once the next id reaches kPointIdLimit, adds
  // nothing.
  void triangulate_matches(Camera& first, Camera& second, const std::vector<CornerMatch>& matches, bool refine,
                           const boost::optional<std::vector<int> >& ids);

  // Grows `map` with points that keyframe `a` sees and none of its
  // measurements covers, searched along their epipolar segments in keyframe
  // `b_id`:
  //   - both keyframes' search stamps (extra_1) become `stamp`; A's corners are
  //     detected and B's grids built;
  //   - occupancy: `masks` (or five made here, sized by A's levels) get A's
  //     measurements marked (8-pixel neighbourhoods);
  //   - each unmarked FAST corner of A (levels 0-4, list order) is searched on
  //     its ray between near = max(W − 2V, 0.01) and far = W + 10V, W = A's mean
  //     depth, V = max(σ of the point distances, 0.2·W), among B's corners of
  //     the same level whose grid cells the segment crosses; A's patch is
  //     sampled rotated to B's pixel grid; the best candidate must beat the
  //     second by 10 % and the SSD threshold, is refined (with `refine`),
  //     triangulated, and validated by the point's warped patch at its
  //     projection in B (±1 pixel);
  //   - accepted points get measurements in A and B, are looked for in up to 5
  //     keyframes near B (overlap at least nearest_keyframe_min_overlap), and
  //     block their corner's neighbourhood;
  //   - corner data is freed in all but the num_cached_corners_keyframes most
  //     recently searched keyframes (by stamp, then index).
  // Masks passed in keep the marks for the caller.
  void search_new_points(const EpipolarParameters& parameters, Map& map, Camera& a, int b_id, int stamp, bool refine,
                         OccupancyMasks* masks);

  // The rules of the search, on their own.
  // near = max(W − 2V, 0.01), far = W + 10V, V = max(spread, 0.2·W).
  static void epipolar_depth_range(double mean_depth, double spread, double& near, double& far);
  // A candidate at (x, y) of a w x h level is compared: 5 ≤ x < w − 5, likewise y.
  static bool epipolar_candidate_inside(int x, int y, int width, int height);
  // best ≤ 0.9·second and best ≤ the SSD threshold.
  static bool epipolar_match_accepted(int best, int second, int ssd_threshold);
  // 0.25 ≤ determinant ≤ 4.
  static bool validation_warp_accepted(double determinant);
  // Whether `map` can take a new point with that id (−1: the next free one)
  // without reaching kPointIdLimit or reusing a live id.
  static bool can_add_point(const Map& map, int id);

  // ---- Stereo initialisation (mapper_stereo_init.cpp) ----

  // Frame thread, once per mapper: sets stereo_initializing and starts the
  // worker ("MapperStereoInitWorker", cut to "MapperStereoIni") on `thread`
  // with copies of the values. Always true.
  bool start_stereo_initialization(const vision::CameraModel& camera, const TooN::SE3<double>& relative_pose,
                                   const std::vector<CornerMatch>& correspondences, const std::vector<int>& point_ids,
                                   const boost::shared_ptr<SIFT::Pyramid>& reference,
                                   const boost::shared_ptr<SIFT::Pyramid>& current,
                                   const TooN::Vector<3>& reference_gravity, const TooN::Vector<3>& current_gravity);
  // The worker: initialize_from_stereo; its result becomes the working map and,
  // when there is one, is published (and its planes detected again unless in
  // continuous mode). stereo_initializing drops last, after publication.
  void stereo_init_worker(vision::CameraModel camera, TooN::SE3<double> relative_pose,
                          std::vector<CornerMatch> correspondences, std::vector<int> point_ids,
                          boost::shared_ptr<SIFT::Pyramid> reference, boost::shared_ptr<SIFT::Pyramid> current,
                          TooN::Vector<3> reference_gravity, TooN::Vector<3> current_gravity);
  // Builds the first map from two views: keyframe A (identity, fixed) and B
  // (the relative pose), one point per correspondence (triangulate_matches with
  // the ids), global adjustment (repeated while unconverged, at most
  // init_bundleadjuster_reruns more times; a last result of 1 fails), a size
  // check (2 keyframes, min_points_in_map points), the epipolar search A-B
  // (unless point_search_disabled), a second adjustment that must converge,
  // the size check again; then version 1, planes and the scale that puts the
  // dominant plane's point (or the points' centroid) at distance 1 (not in
  // continuous mode), and both keyframes in the relocalizer. Empty on failure
  // (the working map is then as before), and for a zero translation (nothing
  // built). A stop() makes a running initialisation give up: its adjustments
  // end early and it fails between its steps.
  boost::shared_ptr<Map> initialize_from_stereo(const vision::CameraModel& camera,
                                                const std::vector<CornerMatch>& correspondences,
                                                const std::vector<int>& point_ids,
                                                const boost::shared_ptr<SIFT::Pyramid>& reference,
                                                const boost::shared_ptr<SIFT::Pyramid>& current,
                                                const TooN::SE3<double>& relative_pose,
                                                const TooN::Vector<3>& reference_gravity,
                                                const TooN::Vector<3>& current_gravity, bool refine);

  // ---- Upkeep (mapper thread; see mapper_culling.cpp) ----

  // Registries of what the memory estimate counts; each holds an object once.
  void register_map(const boost::shared_ptr<Map>& map);
  void register_keyframe_pyramid(const boost::shared_ptr<SIFT::Pyramid>& pyramid);
  void register_keyframe_histogram(const boost::shared_ptr<RelocalizerTemplate>& thumbnail);
  // Σ over live registered maps of (Map::memory_usage + 336): the working map
  // read now, every other map with the figure taken when it was published or
  // installed.
  std::int64_t map_memory_usage();
  // Σ over live pyramids of (grid pool bytes in use + the five levels' w·h + 520).
  std::int64_t keyframe_pyramid_memory();
  // Σ over live thumbnails of (w·h elements of each of their three vectors + 44).
  std::int64_t keyframe_histogram_memory();
  // Bytes held by what this mapper made: the relocalizer's index, the three sums
  // above, its id lists, keyframes sharing one pyramid counted as if each had its
  // own, and 2900. Expired registry entries are dropped. Without a working map
  // no map is counted.
  std::int64_t memory_usage();
  // Removes keyframes while the map is over its keyframe or memory budget
  // (nothing with fewer than slam.mapper.min_num_keyframes + 1 keyframes or
  // without a working map): the lowest-ranked by score (decaying with age when
  // a half-life is configured), at most
  // slam.mapper.min_num_keyframes_to_cull_on_excess per call, never the newest
  // or fixed ones; in tracker mode, over memory only, up to 3 keyframes from
  // culling_start on in cyclic order. Ends with Map::cleanup.
  void cull_keyframes();
  // Merges pairs of good points that lie within each other's radius (when
  // slam.merge_points is set); returns the number of merges. Ends with
  // Map::cleanup when it ran.
  int merge_points();
  // Gives a normal to every good point with at least 3 observations and none
  // yet, by tensor voting (tensor_voting.h), when it is confident and faces the
  // point's first three keyframes.
  void estimate_normals();

  // ---- Bundle adjustment (the calling thread: mapper thread or stereo worker) ----

  // Entry points: status, one run of the driver (the focal adjuster when
  // slam.bundleadjust_focus is set), the pending flags cleared, points merged
  // when slam.merge_points_on_{global,big_local,local} asks. Return the
  // driver's result: 0 converged, 2 stopped early after progress, 1 nothing
  // adjusted.
  int global_bundle_adjust();
  int big_local_bundle_adjust();
  int local_bundle_adjust();

  // The driver: a window of `window_size` keyframes (below 1, or at least the
  // keyframe count: every keyframe) around the newest keyframe or, with
  // `random_centre`, one drawn with weights favouring keyframes adjusted long
  // ago; `num_fixed` keyframes around it held fixed; the problem run (stopped
  // early by keyframe_added when `abortable`) and, on 0 or 2, written back.
  // An empty window returns 1; an adjuster exception makes the result 1.
  int bundle_adjust(int window_size, int num_fixed, bool abortable, bool random_centre);
  int bundle_adjust_with_focal(int window_size, int num_fixed, bool abortable, bool random_centre);

  // Adds the keyframes of `ids` (ascending), fixed when `fixed` or their own flag
  // says so, and every measurement of them whose point is in the problem, at its
  // level-0 position x·2^L + (2^L − 1)/2 (the product in single precision) with
  // variance 4^L; a fixed keyframe's measurements of an image target's points
  // (keep set, fixed in every adjustment) are left out. Works with any adjuster
  // offering add_camera, has_point and add_measurement.
  template <class Adjuster>
  void add_window_to_adjuster(Adjuster& adjuster, const std::set<int>& ids, bool fixed);
  void add_window_to_focal_adjuster(bundleadjuster::FocalBundleAdjuster& adjuster, const std::set<int>& ids,
                                    bool fixed) {
    add_window_to_adjuster(adjuster, ids, fixed);
  }
  // Writes a run's results into the working map: measurements the adjuster
  // removed get the outlier bit (not in virtual keyframes, nor in keyframe 0 in
  // continuous mode); adjusted positions and poses (and, with the focal adjuster,
  // camera models) are copied; keyframes the observation cap excluded are removed
  // (kept in one-keyframe mode); every held keyframe leaves the unadjusted set;
  // each point's largest window observation count (marks[3]) rises to
  // `window_counts` (one per point index; empty for global runs); measurements
  // are reprojected; the map's keyframe_added is cleared and its version raised.
  void apply_adjustment(const bundleadjuster::BundleAdjuster& adjuster, const std::vector<std::uint8_t>& window_counts);
  void apply_focal_adjustment(const bundleadjuster::FocalBundleAdjuster& adjuster,
                              const std::vector<std::uint8_t>& window_counts);

  // ---- Bundle-adjustment window (read the working map, change nothing in it) ----

  // Fills `window` (emptied first) with the ids of up to `window_size` keyframes
  // around `centre`, a keyframe of the working map. Starting from the centre's
  // neighbours, the set grows by the neighbours of its members until it holds
  // `window_size` ids or stops growing; fixed keyframes are then left out. A set
  // still holding `window_size` or more ids gives the centre plus window_size − 1
  // of them drawn at random (a partial Fisher-Yates shuffle on `generator`), the
  // centre included even when it is fixed; a smaller set is the window as it
  // stands, which holds the centre only when a neighbour list reached it. A centre
  // without neighbours, or a size of 0, gives an empty window. Ids the map no
  // longer holds are skipped.
  void select_window_keyframes(Camera& centre, unsigned int window_size, std::set<int>& window);

  // The ids of the points of every measurement of the window keyframes, whatever
  // their flags.
  std::set<int> collect_window_points(const std::set<int>& window) const;

  // Fills `fixed` (emptied first) with the ids of the up to `count` keyframes
  // outside the window that observe the most window points, the ones that hold the
  // window in place. A count of 0 or less gives none; among keyframes with equal
  // counts the lower id is taken first.
  void select_fixed_keyframes(const std::set<int>& window, const std::set<int>& window_points, int count,
                              std::set<int>& fixed) const;

  // For every keyframe of `ids` and each of its measurements, one more at the
  // index of the measured point in `counts` (one byte per point index; counts
  // stop at 255).
  void count_point_observations(const std::set<int>& ids, std::vector<std::uint8_t>& counts) const;

  // ---- Queries ----

  // The id of the keyframe nearest (by centre) to keyframe `index` of the working
  // map, among those whose optical axis makes a dot product above 0.7 with its
  // own, or else among all; virtual keyframes left out with `skip_virtual`;
  // among equally near ones the lower index. −1 when there is no other keyframe.
  // The squared distance goes to `distance_squared` when given (the largest
  // finite double when none).
  int find_nearest_keyframe(int index, double* distance_squared, bool skip_virtual) const;
  // The same for any pose (world to camera), no keyframe left out.
  int nearest_keyframe_to_pose(const TooN::SE3<double>& pose, double* distance_squared, bool skip_virtual) const;
  // The position in the keyframe queue of the entry whose keyframe centre is
  // nearest to the pose's; −1 (and the largest finite double) for an empty queue.
  int nearest_queued_keyframe(const TooN::SE3<double>& pose, double* distance_squared) const;
  // Every keyframe's neighbour list brought up to date, then the map's planes
  // detected with last_frame.
  void refresh_map(Map& map);
  // Fills `window` with the neighbours of `keyframe` still waiting for an
  // adjustment (the unadjusted set) and the `n` others that share the most points
  // with it (lower id first among equal counts), and marks all of them
  // (Camera::adjusted_free).
  void select_neighbour_window(const Camera& keyframe, int n, std::set<int>& window);
  // A measurement of `point` in `keyframe` at the mean position of the
  // measurements on the lowest level among `measurements` (sorted by level in
  // place), with its neighbour positions computed; none for an empty list.
  boost::optional<Measurement> merged_measurement(std::vector<Measurement>& measurements, const Point& point,
                                                  const Camera& keyframe) const;
  // The point's observations ordered by the distance of their keyframe's centre
  // from the pose's centre, nearest first, at most n; none for an id the working
  // map does not hold.
  std::vector<MeasurementRef> nearest_observations(int point_id, const TooN::SE3<double>& pose, int n) const;

  // ---- State seen from outside ----

  // The configuration in force (read_config, with the mode's overrides). Mapper
  // thread, or the owner of a mapper that is not running.
  const Settings& settings() const { return settings_; }
  // Any thread: the values the tracker's keyframe decision reads, and the mode.
  double new_keyframe_overlap_threshold() const { return new_keyframe_overlap_threshold_.load(); }
  int max_keyframe_queue_size() const { return max_keyframe_queue_size_.load(); }
  int stop_after_n_keyframes() const { return stop_after_n_keyframes_.load(); }
  int requested_mode() const { return requested_mode_.load(); }
  int current_mode() const { return current_mode_.load(std::memory_order_acquire); }
  // Any thread: whether the stereo-initialisation worker is to run; once it
  // reads false after a start_stereo_initialization, the worker's map is
  // published (acquire).
  bool stereo_initializing() const { return stereo_initializing_.load(std::memory_order_acquire); }
  // Any thread: whether the loop is to run (set by start, cleared by stop).
  bool running() const { return running_.load(); }
  // Any thread: the phase of the mapper's thread (kStatus*, acquire).
  int status() const { return status_.load(std::memory_order_acquire); }
  // Any thread: the frame number of the newest observation report.
  int last_frame() const { return last_frame_.load(); }
  // The working map, read only. Mapper thread, or the owner of a mapper that
  // is not running.
  boost::shared_ptr<const Map> working_map() const { return working_map_; }

 private:
  // A keyframe count above a threshold, both taken as unsigned numbers: a
  // negative threshold is never exceeded.
  static bool count_above(std::size_t count, int threshold) {
    return count > static_cast<std::size_t>(static_cast<unsigned int>(threshold));
  }
  void set_status(int value) { status_.store(value, std::memory_order_release); }
  // Runs one unit of work (not kWait).
  void do_work(Work work);
  // The entry points' shared steps: barrier, status, the driver with the
  // configured adjuster.
  int run_adjustment(int status_code, int window_size, int num_fixed, bool abortable, bool random_centre);
  template <class Adjuster>
  int drive_adjustment(int window_size, int num_fixed, bool abortable, bool random_centre);
  template <class Adjuster>
  void write_back(const Adjuster& adjuster, const std::vector<std::uint8_t>& window_counts, bool adjust_models);
  int nearest_keyframe(const TooN::Vector<3>& axis, const TooN::Vector<3>& centre, int excluded,
                       double* distance_squared, bool skip_virtual) const;
  // The scores and ranking of keyframe culling.
  void cull_in_cyclic_order(int count);
  void cull_by_score(int count, int min_keyframes);

  // ---- Configuration (read_config; mode overrides in update_mode) ----
  Settings settings_;
  // Atomics: read by the tracker on the frame thread.
  std::atomic<double> new_keyframe_overlap_threshold_;
  std::atomic<int> max_keyframe_queue_size_;
  std::atomic<int> stop_after_n_keyframes_;

  // ---- State shared with the frame thread ----
  std::atomic<bool> stereo_initializing_;
  std::atomic<int> current_mode_;  // stored after tracker_mode_point_bound_ (release)
  std::atomic<int> requested_mode_;
  std::atomic<bool> running_;
  // Set by add_keyframe and by stop; cleared by an adjustment driver as it
  // starts; stops an abortable adjustment.
  std::atomic<bool> keyframe_added_;
  std::atomic<int> last_frame_;  // frame number of the newest observation report
  std::atomic<int> tracker_mode_point_bound_;
  std::atomic<int> status_;
  // Set by stop(): a running stereo initialisation gives up. Its adjustments
  // run with this as their abort flag.
  std::atomic<bool> initialization_stopped_;

  // ---- Mapper thread ----
  bool local_ba_pending_;
  bool big_local_ba_pending_;
  bool global_ba_pending_;
  // Whether the calling thread runs the stereo initialisation (its adjustments
  // then abort on initialization_stopped_).
  bool in_stereo_initialization_;
  int previous_keyframe_id_;
  int culling_start_;
  int culling_cursor_;
  // Keyframe ids added since they were last adjusted.
  std::set<int> unadjusted_keyframes_;
  // Keyframe ids still to enter the map's relocalizer, taken from the back.
  std::vector<int> relocalizer_backlog_;
  // The mapper's random stream (boost's default seed, 5489).
  boost::random::mt11213b generator_;
  PointIndex point_index_;
  std::vector<RegisteredMap> map_registry_;
  std::vector<boost::weak_ptr<SIFT::Pyramid> > pyramid_registry_;
  std::vector<boost::weak_ptr<RelocalizerTemplate> > histogram_registry_;

  boost::thread thread_;
  // Whether thread_ has run the loop (a loop runs at most once).
  bool loop_started_;
  boost::shared_ptr<Map> working_map_;
  mutable boost::mutex publish_mutex_;
  boost::shared_ptr<Map> published_map_;  // under publish_mutex_
  // Keyframes queued by add_keyframe (frame thread); taken off the queue
  // (mapper thread); taken when the map was last published (under
  // publish_mutex_, which published_ signals).
  std::uint64_t keyframes_queued_;
  std::uint64_t keyframes_taken_;
  std::uint64_t keyframes_published_;
  mutable boost::condition_variable published_;
  boost::mutex update_mutex_;
  ReportQueue<OutlierReport> outlier_queue_;
  ReportQueue<NormalReport> normal_queue_;
  ReportQueue<ObservationReport> observation_queue_;
  BlockingQueue<KeyframeQueueEntry> keyframe_queue_;
};

template <class Adjuster>
void Mapper::add_window_to_adjuster(Adjuster& adjuster, const std::set<int>& ids, bool fixed) {
  for (int id : ids) {
    if (working_map_->camera_index(id) < 0) continue;
    const Camera& camera = working_map_->camera(id);
    // Held fixed in this problem: by the caller, or by the keyframe's own flag.
    const bool camera_fixed = fixed || camera.fixed;
    adjuster.add_camera(camera.pose, camera.camera_model, id, camera_fixed);
    for (const Measurement& m : camera.measurements) {
      // Measurements of points outside the problem are left out; asking first
      // spares the adjuster's exception for each of them.
      if (!adjuster.has_point(m.point_id)) continue;
      // An image target's points are fixed in every adjustment, so a fixed
      // keyframe's measurement of one is a constant: it moves nothing, yet
      // it would count in the robust scale the adjuster takes from all the
      // residuals. The target's own keyframe measures its points with no
      // residual at all (they were made from those measurements); with them
      // the scale fell to its floor, and a keyframe of a model trained from
      // an off-axis photograph, whose measurements of the target lie a pixel
      // or two off, lost most of them as outliers and was posed from the few
      // left.
      if (camera_fixed) {
        const int index = working_map_->point_index(m.point_id);
        if (index >= 0 && working_map_->points[index].keep) continue;
      }
      const int level = m.level();
      const float scale = static_cast<float>(1 << level);
      const double offset = ((1 << level) - 1) / 2.0;
      const float x = m.image_position[0] * scale;
      const float y = m.image_position[1] * scale;
      try {
        adjuster.add_measurement(id, m.point_id, x + offset, y + offset, static_cast<double>(1 << (2 * level)));
      } catch (const bundleadjuster::BundleAdjusterException&) {
        // Rejected by the adjuster: skipped.
      }
    }
  }
}

}  // namespace slam

#endif  // ORBWEAVE_SLAM_MAPPING_MAPPER_H

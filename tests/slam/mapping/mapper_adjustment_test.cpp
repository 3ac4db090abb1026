// Bundle-adjustment scheduling: the entry points, the driver and the write-back,
// on the bundle-adjustment problem as a map (keyframes on an arc, the two ends
// fixed, free poses and points perturbed, no noise).
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "bundleadjuster/problem.h"
#include "config/debug_settings.h"
#include "slam/map/pose_optimizer.h"
#include "slam/mapping/mapper.h"
#include "targets/planar_map_handler.h"
#include "tools/scene/bundle_problem.h"
#include "tools/scene/map_invariants.h"
#include "tools/scene/scoped_config.h"
#include "tools/scene/synthetic_map.h"
#include "tools/scene/synthetic_world.h"
#include "tools/scene/texture.h"
#include "tests/support/mapper_test_access.h"

namespace {

// Runs a mapper's bundle adjustment on small synthetic maps and checks what it leaves behind:
// poses, points, outlier flags, status, pending flags and the map version. A fixture loads a
// freshly perturbed map into a mapper with point merging switched off, and a test then alters
// flags or measurements through an access object that reaches the mapper's internals. It calls an
// entry point or the driver and compares the working map with a state saved beforehand. Since the
// problems carry no noise, a converged run must bring the pixel error close to zero, and whatever
// is held fixed must come back unchanged. One test replaces the adjuster with a recorder to see
// exactly what it is fed.
typedef boost::shared_ptr<slam::Map> MapPtr;

// Tests that need a smaller problem start from these options and overwrite the counts.
support::BundleProblemOptions arc_options() {
  support::BundleProblemOptions options;
  options.num_cameras = 20;
  options.num_points = 1000;
  return options;
}

// The static local is built on the first call and then shared, so it is const. Tests change only
// the maps made from it.
const support::BundleProblem& arc_problem() {
  static const support::BundleProblem problem(arc_options());
  return problem;
}

// RMS of the observations' errors in pixels of their levels, over the keyframes
// and points the map still holds.
double map_rms(const support::BundleProblem& problem, const slam::Map& map) {
  double sum = 0;
  int count = 0;
  for (const support::BundleObservation& o : problem.observations) {
    // Observations are looked up by id because an adjustment may remove keyframes or points. A
    // negative index means the map no longer holds that one.
    const int camera = map.camera_index(o.camera);
    const int point = map.point_index(problem.point_ids[o.point]);
    if (camera < 0 || point < 0) continue;
    const slam::Camera& keyframe = map.cameras[camera];
    const TooN::Vector<2> pixel = keyframe.camera_model.project(keyframe.pose * map.points[point].position);
    // Dividing by 1 << level expresses the error in pixels of the level where the point was found:
    // 8 pixels off at level 2 counts as 8 / 4 = 2.
    const TooN::Vector<2> error = (o.position - pixel) / static_cast<double>(1 << o.level);
    sum += error * error;
    ++count;
  }
  // If nothing is left to count this is 0 / 0, a NaN. Comparisons with NaN are false, so the
  // callers' bounds fail instead of passing on an empty map.
  return std::sqrt(sum / count);
}

bool same_bits(const TooN::SE3<double>& a, const TooN::SE3<double>& b) {
  const TooN::Matrix<3> ra = a.get_rotation().get_matrix(), rb = b.get_rotation().get_matrix();
  const TooN::Vector<3> ta = a.get_translation(), tb = b.get_translation();
  // The nine rotation entries are compared as one block of bytes starting at element (0, 0), and
  // the translation with ==. There is no tolerance, so even a rounding change from recomputing a
  // pose shows up.
  return std::memcmp(&ra(0, 0), &rb(0, 0), sizeof(double) * 9) == 0 && ta == tb;
}

// Member order matters. The config scope is constructed first and destroyed last, so its settings
// cover the mapper's whole life, and the access object must follow the mapper it is built on.
struct ArcMapper {
  explicit ArcMapper(bool at_truth = false) {
    config.reset_to_base();
    config.set("slam.merge_points", "0");
    mapper.set_map(arc_problem().make_map(at_truth), false, false);
    // An arbitrary frame number that can be recognised later: the global test expects it in every
    // keyframe the adjustment wrote back.
    access.last_frame = 17;
  }
  // Fetches the working map on each call, so it follows a later set_map. A reference taken before
  // such a call may refer to the old map.
  slam::Map& map() { return *access.working_map; }
  support::ScopedConfig config;
  slam::Mapper mapper;
  slam::MapperTestAccess access{mapper};
};

TEST(MapperAdjustment, GlobalAdjustmentOfTheArc) {
  ArcMapper arc;
  slam::Map& map = arc.map();
  const support::BundleProblem& problem = arc_problem();
  // Makes sure the start is really off. Without this, a map that began near the truth would pass
  // the final error check with no adjustment at all.
  ASSERT_GT(map_rms(problem, map), 0.5);
  map.keyframe_added = true;
  // 2 and 5 are among the twenty keyframes and must be struck off once adjusted. 99 is not, and
  // must stay, which shows that the set is reduced by the adjusted ids rather than cleared.
  arc.access.unadjusted_keyframes = {2, 5, 99};
  const int version = map.version;
  const int result = arc.mapper.global_bundle_adjust();
  // Both 0 and 2 count as an adjustment that took place; 1 is the result when nothing could be
  // adjusted.
  EXPECT_TRUE(result == 0 || result == 2) << result;
  EXPECT_LT(map_rms(problem, map), 1e-3);
  for (int i = 0; i < static_cast<int>(problem.camera_ids.size()); ++i) {
    const slam::Camera& keyframe = map.camera(i);
    // Checked before the fixed test below, so fixed keyframes must carry the frame number too.
    EXPECT_EQ(keyframe.extra_2, 17) << i;
    // A fixed keyframe must keep its perturbed-problem start pose exactly, not merely end up near
    // it.
    if (problem.fixed_cameras[i]) {
      EXPECT_TRUE(same_bits(keyframe.pose, problem.start.poses[i])) << i;
    }
  }
  EXPECT_FALSE(map.keyframe_added);
  // One adjustment raises the version by exactly one, however many keyframes and points it wrote
  // back.
  EXPECT_EQ(map.version, version + 1);
  EXPECT_EQ(arc.access.unadjusted_keyframes, std::set<int>({99}));
  EXPECT_EQ(support::map_invariant_violations(map), "");
}

// An entry point clears its own pending flag even when nothing was adjusted. After a successful
// run it also clears the flags of the smaller adjustments: a big local run leaves only global
// pending, but with nothing adjusted local stays pending as well.
TEST(MapperAdjustment, EntryPointsSetTheirStatusAndClearTheirFlags) {
  struct Case {
    const char* name;
    bool adjustable;  // the arc map, else keyframes without shared points (result 1)
    std::function<int(slam::Mapper&)> run;
    int status;
    bool local, big_local, global;  // pending afterwards, all set before
  };
  const Case cases[] = {
      {"global", true, [](slam::Mapper& m) { return m.global_bundle_adjust(); }, 10, false, false, false},
      {"global, nothing adjusted", false, [](slam::Mapper& m) { return m.global_bundle_adjust(); }, 10, true, true,
       false},
      {"big local", true, [](slam::Mapper& m) { return m.big_local_bundle_adjust(); }, 9, false, false, true},
      {"big local, nothing adjusted", false, [](slam::Mapper& m) { return m.big_local_bundle_adjust(); }, 9, true,
       false, true},
      {"local", true, [](slam::Mapper& m) { return m.local_bundle_adjust(); }, 8, false, true, true},
      {"local, nothing adjusted", false, [](slam::Mapper& m) { return m.local_bundle_adjust(); }, 8, false, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArcMapper arc;
    // Six keyframes with no points in common replace the arc, so the adjustment has nothing to
    // work on and returns 1.
    if (!c.adjustable) arc.mapper.set_map(support::make_covisibility_map(6, {}), false, false);
    slam::Mapper& mapper = arc.mapper;
    slam::MapperTestAccess& access = arc.access;
    // With every flag raised beforehand, a flag found down afterwards must have been lowered by
    // the call itself.
    access.local_ba_pending = access.big_local_ba_pending = access.global_ba_pending = true;
    slam::debug_settings.global_bundle_adjustment_requested = true;
    const int result = c.run(mapper);
    // Compares two truths, so it also demands a result other than 1 for the arc map.
    EXPECT_EQ(result == 1, !c.adjustable) << result;
    EXPECT_EQ(mapper.status(), c.status);
    EXPECT_EQ(access.local_ba_pending, c.local);
    EXPECT_EQ(access.big_local_ba_pending, c.big_local);
    EXPECT_EQ(access.global_ba_pending, c.global);
    // Only the global adjustment answers the one-shot request.
    EXPECT_EQ(static_cast<bool>(slam::debug_settings.global_bundle_adjustment_requested), c.status != 10);
    // The settings object is global and outlives the fixture, so a request left standing would
    // leak into the next case or test.
    slam::debug_settings.global_bundle_adjustment_requested = false;
  }
}

// Each case marks some points as fixed in its own way, runs the driver, and then demands exact
// equality for those points and movement for at least one of the others.
TEST(MapperAdjustment, PointsHeldFixedKeepTheirBits) {
  struct Case {
    const char* name;
    std::function<void(slam::Mapper&)> prepare;
    bool windowed;
    // Which points are held fixed, and must keep their positions, by point
    // (map and window counts).
    std::function<bool(const slam::Point&, int window_count)> fixed;
  };
  const Case cases[] = {
      {"fixed flag", [](slam::Mapper& m) {
         // The temporary access object only serves to reach the mapper. The marks are written to
         // the working map itself and outlast it.
         for (slam::Point& p : slam::MapperTestAccess(m).working_map->points) p.marks[2] = p.id % 3 == 0;
       },
       false, [](const slam::Point& p, int) { return p.id % 3 == 0; }},
      {"tracker mode below the bound", [](slam::Mapper& m) {
         slam::MapperTestAccess access(m);
         access.current_mode = slam::Mapper::kModeTracker;
         // The bound is exclusive: the point with id 799 is held and the one with id 800 is free.
         access.tracker_mode_point_bound = 800;
       },
       false, [](const slam::Point& p, int) { return p.id < 800; }},
      {"seen by one window keyframe", [](slam::Mapper&) {}, true,
       [](const slam::Point&, int count) { return count < 2; }},
      {"an image target's points, every keyframe", [](slam::Mapper& m) {
         for (slam::Point& p : slam::MapperTestAccess(m).working_map->points) p.keep = p.id % 3 == 0;
       },
       false, [](const slam::Point& p, int) { return p.id % 3 == 0; }},
      {"an image target's points, a window", [](slam::Mapper& m) {
         for (slam::Point& p : slam::MapperTestAccess(m).working_map->points) p.keep = p.id % 3 == 0;
       },
       true, [](const slam::Point& p, int count) { return count < 2 || p.id % 3 == 0; }},
      {"seen from more keyframes by an earlier window", [](slam::Mapper& m) {
         // 200 is more than the map's twenty keyframes, so no window in this run can see a point
         // from as many keyframes as the mark claims.
         for (slam::Point& p : slam::MapperTestAccess(m).working_map->points) p.marks[3] = p.id % 5 == 0 ? 200 : 0;
       },
       true, [](const slam::Point& p, int count) { return count < 2 || p.id % 5 == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArcMapper arc;
    slam::Mapper& mapper = arc.mapper;
    c.prepare(mapper);
    // A deep reference for the comparison, copied after the case's marks are set and before the
    // driver runs, so that the twin below sees the same marks.
    const slam::Map before(arc.map());
    std::vector<std::uint8_t> counts(before.points.size(), 0);
    if (c.windowed) {
      // The driver's window is the first draw of a generator in its start state.
      slam::Mapper twin;
      twin.set_map(boost::make_shared<slam::Map>(before), false, false);
      std::set<int> window;
      // Must repeat the driver's own selection: same newest keyframe, same size of 6, and no
      // earlier draw from the generator. Otherwise the counts would describe another window and
      // the wrong points would be expected to stay.
      twin.select_window_keyframes(slam::MapperTestAccess(twin).working_map->cameras.back(), 6, window);
      twin.count_point_observations(window, counts);
    }
    // -1 takes every keyframe instead of a window. The counts then stay zero, and the predicates
    // of those cases ignore them.
    const int result = c.windowed ? mapper.bundle_adjust(6, 4, false, false) : mapper.bundle_adjust(-1, -1, false, false);
    ASSERT_TRUE(result == 0 || result == 2) << result;
    int kept = 0, moved = 0;
    for (size_t i = 0; i < before.points.size(); ++i) {
      const slam::Point& point = before.points[i];
      // Matched by id, so the check doesn't depend on the points keeping their order.
      const slam::Point& after = arc.map().points[arc.map().point_index(point.id)];
      if (c.windowed && counts[i] == 0) continue;  // not in the problem
      if (c.fixed(point, counts[i])) {
        EXPECT_EQ(after.position, point.position) << point.id;
        ++kept;
      } else {
        // Adds 0 or 1. A free point that happens to stay put is not an error by itself.
        moved += after.position != point.position;
      }
    }
    // Guards against an empty check: a case whose marks matched no point, or a run that moved
    // nothing, would otherwise pass.
    EXPECT_GT(kept, 0);
    EXPECT_GT(moved, 0);
  }
}

// Indices (camera id, point id) of the measurements moved far from their points.
std::vector<std::pair<int, int> > move_measurements(slam::Map& map, int count) {
  std::vector<std::pair<int, int> > moved;
  for (int k = 0; k < count; ++k) {
    slam::Camera& keyframe = map.cameras[k % 4];
    slam::Measurement& m = keyframe.measurements[7 * k + 3];
    // Positions are stored in pixels of the measurement's level. Scaling keeps the shift at 50
    // pixels of level zero: at level 2 it is 50 / 4 = 12.5.
    const float shift = 50.0f / static_cast<float>(1 << m.level());
    m.image_position[0] += shift;
    // Ids are returned rather than indices, so the caller can still find the measurements after
    // the adjustment.
    moved.push_back(std::make_pair(keyframe.id, static_cast<int>(m.point_id)));
  }
  return moved;
}

bool flagged(const slam::Map& map, int camera_id, int point_id) {
  for (const slam::Measurement& m : map.camera(camera_id).measurements)
    if (m.point_id == point_id) return m.is_outlier();
  // Records a failure without stopping, since the fatal assertions can't be used in a function
  // that returns a value. The caller goes on with false.
  ADD_FAILURE() << "no measurement";
  return false;
}

TEST(MapperAdjustment, OutliersAreFlaggedExceptInKeyframeZeroInContinuousMode) {
  for (int mode : {slam::Mapper::kModeNone, slam::Mapper::kModeContinuous}) {
    SCOPED_TRACE(mode);
    ArcMapper arc;
    slam::Map& map = arc.map();
    // Keyframe 0 free, keyframe 1 fixed instead.
    map.camera(0).fixed = false;
    // Fixing another keyframe in place of keyframe 0 keeps one held at this end of the arc.
    map.camera(1).fixed = true;
    const TooN::SE3<double> pose0 = map.camera(0).pose;
    const std::vector<std::pair<int, int> > moved = move_measurements(map, 20);
    arc.access.current_mode = mode;
    const int result = arc.mapper.global_bundle_adjust();
    ASSERT_TRUE(result == 0 || result == 2) << result;
    for (const std::pair<int, int>& m : moved) {
      // Every fourth moved measurement lies in keyframe 0. In continuous mode those must stay
      // unflagged, while the ones in keyframes 1 to 3 are flagged in both modes.
      const bool kept_in_zero = mode == slam::Mapper::kModeContinuous && m.first == 0;
      EXPECT_EQ(flagged(map, m.first, m.second), !kept_in_zero) << m.first << " " << m.second;
    }
    // Holds in both directions: in continuous mode keyframe 0 keeps its pose although its fixed
    // flag is down, and in the other mode it must have moved.
    EXPECT_EQ(same_bits(map.camera(0).pose, pose0), mode == slam::Mapper::kModeContinuous);
  }
}

TEST(MapperAdjustment, EmptyWindowChangesNothing) {
  ArcMapper arc;
  // The only point is shared by keyframes 0 and 1, so the other four have nothing to tie them to
  // the map.
  arc.mapper.set_map(support::make_covisibility_map(6, {{0, 1}}), false, false);
  const int version = arc.map().version;
  arc.access.last_frame = 9;
  EXPECT_EQ(arc.mapper.bundle_adjust(3, 1, false, false), 1);
  EXPECT_EQ(arc.mapper.bundle_adjust(3, 1, false, true), 1);
  // Neither call may count as a change: the version rises only when something was adjusted.
  EXPECT_EQ(arc.map().version, version);
}

// Records what the driver hands an adjuster.
struct RecordingAdjuster {
  struct Added {
    int camera, point;
    double x, y, variance;
  };
  void add_camera(const TooN::SE3<double>&, const vision::CameraModel&, int id, bool fixed) {
    cameras.push_back(std::make_pair(id, fixed));
  }
  // Answers from the set filled in by the test, which decides which points the driver believes the
  // adjuster has.
  bool has_point(int id) const { return points.count(id) > 0; }
  void add_measurement(int camera, int point, double x, double y, double variance) {
    // Throws before recording, so a refused measurement leaves no trace in the list. The default
    // of -1 matches no point.
    if (point == rejected) throw bundleadjuster::BundleAdjusterException("rejected");
    added.push_back(Added{camera, point, x, y, variance});
  }
  std::set<int> points;
  int rejected = -1;
  std::vector<std::pair<int, bool> > cameras;
  std::vector<Added> added;
};

TEST(MapperAdjustment, MeasurementsReachTheAdjusterAtLevelZero) {
  slam::Mapper mapper;
  mapper.set_map(support::make_covisibility_map(3, {{0, 1}, {0, 1}, {0, 2}}), false, false);
  slam::Map& map = *slam::MapperTestAccess(mapper).working_map;
  map.camera(2).fixed = true;
  slam::Measurement& m = map.camera(0).measurements[0];
  m.image_position = TooN::makeVector(10.0f, 7.25f);
  // Replaces only the level bits with 2 and leaves the other flags as they were.
  m.flags = static_cast<uint16_t>((m.flags & ~slam::Measurement::kLevelMask) | (2 << slam::Measurement::kLevelShift));
  RecordingAdjuster adjuster;
  adjuster.points = {0, 1, 2};
  adjuster.rejected = 1;
  // 7 names no keyframe and must be skipped. Keyframe 0 measures points 0, 1 and 2 and keyframe 2
  // measures point 2; with point 1 refused, three of the four measurements remain, so one
  // exception must not end the loop.
  mapper.add_window_to_adjuster(adjuster, {0, 2, 7}, false);
  EXPECT_EQ(adjuster.cameras, (std::vector<std::pair<int, bool> >{{0, false}, {2, true}}));
  ASSERT_EQ(adjuster.added.size(), 3u);  // point 1 rejected
  EXPECT_EQ(adjuster.added[0].camera, 0);
  // Pixel centres lie at whole numbers, so the half pixel is added before scaling and taken off
  // after it: (10 + 0.5) * 4 - 0.5 = 41.5, and (7.25 + 0.5) * 4 - 0.5 = 30.5.
  EXPECT_EQ(adjuster.added[0].x, 41.5);
  EXPECT_EQ(adjuster.added[0].y, 30.5);
  // The variance is the squared scale of the level, 4 * 4 = 16 at level 2 and 1 at level zero.
  EXPECT_EQ(adjuster.added[0].variance, 16.0);
  EXPECT_EQ(adjuster.added[1].variance, 1.0);
  adjuster.cameras.clear();
  // With the last argument true, keyframe 1 is handed over as fixed although its own flag was
  // never set.
  mapper.add_window_to_adjuster(adjuster, {1}, true);
  EXPECT_EQ(adjuster.cameras, (std::vector<std::pair<int, bool> >{{1, true}}));
}

TEST(MapperAdjustment, KeyframeEmptiedByTheObservationCapIsRemoved) {
  // A far keyframe at index 1 sees points the others see better; a cap of 2
  // observations per point drops all of its measurements.
  support::BundleProblemOptions options = arc_options();
  options.num_cameras = 8;
  options.num_points = 300;
  options.min_views = 4;
  const support::BundleProblem problem(options);
  for (int mode : {slam::Mapper::kModeNone, slam::Mapper::kModeOneKeyframe}) {
    SCOPED_TRACE(mode);
    support::ScopedConfig config;
    config.reset_to_base();
    config.set("slam.merge_points", "0");
    config.set("slam.mapper.measurement_culling_threshold", "2");
    slam::Mapper mapper;
    slam::MapperTestAccess access(mapper);
    mapper.set_map(problem.make_map(), false, false);
    slam::Map& map = *access.working_map;
    access.current_mode = mode;
    // The last keyframe is normally fixed as an end of the arc. It is freed so that its write-back
    // can be seen, and keyframe 3 is fixed in its place.
    map.cameras.back().fixed = false;
    map.cameras[3].fixed = true;
    // Keyframe 1 moves far back along its axis and measures where the points appear from there.
    slam::Camera& far = map.cameras[1];
    // The pose maps world to camera, so multiplying from the left adds 400 to each point's depth:
    // the keyframe backs away without turning.
    far.pose = TooN::SE3<double>(TooN::makeVector(0.0, 0.0, 400.0, 0.0, 0.0, 0.0)) * far.pose;
    for (slam::Measurement& m : far.measurements) {
      const slam::Point& point = map.points[map.point_index(m.point_id)];
      const TooN::Vector<2> pixel = far.camera_model.project(far.pose * point.position);
      // Reprojecting from the new pose leaves these measurements with almost no error, so they are
      // dropped for being poorer views and not as outliers.
      m.image_position = TooN::makeVector(static_cast<float>(pixel[0]), static_cast<float>(pixel[1]));
      m.flags = static_cast<uint16_t>(m.flags & ~slam::Measurement::kLevelMask);
    }
    // Kept as an id because removing keyframe 1 shifts the later keyframes down by one index.
    const int last_id = map.cameras.back().id;
    const TooN::SE3<double> last_start = map.cameras.back().pose;
    access.unadjusted_keyframes = {1, last_id};
    const int result = mapper.global_bundle_adjust();
    ASSERT_TRUE(result == 0 || result == 2) << result;
    const bool removed = mode != slam::Mapper::kModeOneKeyframe;
    // In one-keyframe mode the keyframe must survive the cap; in the other mode it is removed.
    EXPECT_EQ(map.camera_index(1) < 0, removed);
    // The keyframe that took its slot was written back all the same.
    ASSERT_GE(map.camera_index(last_id), 0);
    EXPECT_FALSE(same_bits(map.camera(last_id).pose, last_start));
    // Keyframe 1 has to leave the set in both modes, including the one where it no longer exists
    // in the map.
    EXPECT_TRUE(access.unadjusted_keyframes.empty());
    EXPECT_EQ(support::map_invariant_violations(map), "");
  }
}

// A keyframe on an image target whose model was trained from a photograph
// taken off the print's axis measures the target's points a pixel or two
// from where any pose would put them. The target's own keyframe (fixed)
// measures them exactly, since they were made from its measurements, and the
// points are fixed: those measurements are constants of the adjustment. The
// real keyframe keeps its measurements and is fitted to all of them, not
// posed from the few that happen to lie within the noise-free residuals' scale.
TEST(MapperAdjustment, AKeyframeOnATargetKeepsItsMeasurementsOfTheTarget) {
  support::ScopedConfig config;
  config.reset_to_base();
  config.set("slam.merge_points", "0");
  slam::PlanarMapHandler handler;
  // A 300 x 300 target registered 0.3 wide: its plane at z = 0.3 in front of
  // its keyframe, its centre at (−0.0005, −0.0005, 0.3) (pixel centres).
  const boost::shared_ptr<slam::Map> target = handler.get_map(support::textured_pyramid(300, 300, 4), 0.3, 0.3);
  ASSERT_GT(target->points.size(), 100u);
  const TooN::Vector<3> centre = TooN::makeVector(0.0, 0.0, 0.3);
  // Puts the camera 0.65 from the centre and 20 degrees off the axis, at about (0.222, 0, -0.311).
  const double angle = 20 * M_PI / 180;
  const TooN::SE3<double> truth = support::look_at(
      centre + 0.65 * TooN::makeVector(std::sin(angle), 0.0, -std::cos(angle)), centre, TooN::makeVector(0.0, -1.0, 0.0));
  // Its measurements: the projections, each moved by up to 2 pixels either way.
  std::mt19937 random(3);
  std::uniform_real_distribution<float> offset(-2, 2);
  const int id = support::add_keyframe(*target, truth);
  for (const slam::Point& point : target->points) {
    const int index = support::measure(*target, id, point.id);
    // A negative index means no measurement was made for this point.
    if (index < 0) continue;
    slam::Measurement& m = target->camera(id).measurements[index];
    m.image_position += TooN::makeVector(offset(random), offset(random));
  }
  const int measured = static_cast<int>(target->camera(id).measurements.size());
  ASSERT_GT(measured, 100);
  // The least-squares fit of the keyframe's pose to its measurements.
  slam::PoseOptimizer least_squares;
  for (const slam::Measurement& m : target->camera(id).measurements) {
    const TooN::Vector<2> pixel = TooN::makeVector(m.image_position[0], m.image_position[1]);
    // Stores pointers into the target's point vector, so points must not be added or removed
    // before the fit has run.
    least_squares.measurements.push_back(
        {target->camera(id).camera_model.unproject(pixel), 1.0, 1.0, &target->points[target->point_index(m.point_id)]});
  }
  TooN::SE3<double> fit = truth;
  // Starts from the true pose and runs before the mapper is given the map, so the reference can't
  // be influenced by the adjustment.
  least_squares.optimize(fit, 1e-3, 1e6);

  slam::Mapper mapper;
  mapper.set_map(target, false, false);
  slam::MapperTestAccess(mapper).current_mode = slam::Mapper::kModeOneKeyframe;
  const int result = mapper.global_bundle_adjust();
  ASSERT_TRUE(result == 0 || result == 2) << result;
  const slam::Camera& adjusted = mapper.working_map()->camera(id);
  int kept = 0;
  for (const slam::Measurement& m : adjusted.measurements) kept += !m.is_outlier();
  // At least nine tenths must remain inliers, in integer arithmetic: 101 measurements require 90.
  EXPECT_GE(kept, measured * 9 / 10) << "of " << measured;
  // Within a tenth of the width and half a degree of the least-squares fit.
  EXPECT_LT(TooN::norm(adjusted.centre() - slam::camera_centre(fit)), 0.03);
  // The logarithm of the relative rotation has the angle between the two poses, in radians, as its
  // length.
  EXPECT_LT(TooN::norm((adjusted.pose.get_rotation() * fit.get_rotation().inverse()).ln()), 0.5 * M_PI / 180);
}

TEST(MapperAdjustment, FocalAdjustmentReachesTheCameraModels) {
  support::BundleProblemOptions options = arc_options();
  options.num_cameras = 8;
  options.num_points = 400;
  support::BundleProblem problem(options);
  for (int i = 0; i < 8; ++i) {
    // Starts the focal lengths one percent too long, before make_map copies the models into the
    // map, so the adjustment has something to correct.
    problem.start_models[i].fx *= 1.01;
    problem.start_models[i].fy *= 1.01;
  }
  support::ScopedConfig config;
  config.reset_to_base();
  config.set("slam.merge_points", "0");
  config.set("slam.bundleadjust_focus", "1");
  slam::Mapper mapper;
  mapper.set_map(problem.make_map(), false, false);
  const int result = mapper.global_bundle_adjust();
  ASSERT_TRUE(result == 0 || result == 2) << result;
  for (int i = 0; i < 8; ++i) {
    const double fx = mapper.working_map()->camera(i).camera_model.fx;
    if (problem.fixed_cameras[i]) {
      // A fixed keyframe keeps its focal length exactly, even though it starts out wrong as well.
      EXPECT_EQ(fx, problem.start_models[i].fx) << i;
    } else {
      // Asks only that the value changed, not how close it came to the true one.
      EXPECT_NE(fx, problem.start_models[i].fx) << i;
    }
  }
}

}  // namespace

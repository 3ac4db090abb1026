#include "slam/map/patch_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "tools/scene/geometry_checks.h"
#include "tools/scene/render.h"
#include "tools/scene/synthetic_map.h"
#include "tools/scene/synthetic_world.h"
#include "vision/pyramid.h"
#include "vision/warped_patch.h"

namespace {

using TooN::makeVector;
using support::to_level;

const slam::PatchSearch::Settings kBaseSettings = {1000, 0.8, 15000, true};

// A textured wall at z = 0 seen by a source keyframe 3 units in front of it and
// a target keyframe; both keyframes hold rendered pyramids. Points are chosen at
// well-textured source pixels that the target sees at least 40 px inside. The
// source measures each point where the wall really shows it, but the map holds
// the point where the target sees `offset` level-0 pixels away from the truth: a
// small error of the map that the search must correct.
class PatchSearchScene {
 public:
  PatchSearchScene(const TooN::SE3<double>& target_pose, int source_level,
                   const TooN::Vector<2>& offset = makeVector(0.0, 0.0), int max_points = 10)
      : camera_(support::test_camera_model()) {
    static const support::TexturePtr texture = support::make_texture(1024, 1024, 21);
    planes_.push_back(support::TexturedPlane::centred(texture, TooN::Zeros,
                                                      makeVector(1.0, 0.0, 0.0), makeVector(0.0, 1.0, 0.0),
                                                      0.004));
    source_pose_ = support::look_at(makeVector(0.0, 0.0, -3.0), TooN::Zeros, makeVector(0.0, -1.0, 0.0));
    source_id_ = map_.add_camera(keyframe(source_pose_));
    target_id_ = map_.add_camera(keyframe(target_pose));
    for (const TooN::Vector<2>& pixel : textured_pixels(source_level)) {
      if (static_cast<int>(point_ids_.size()) >= max_points) break;
      TooN::Vector<3> X, shifted;
      if (!support::world_point_at(planes_, source_pose_, camera_, pixel, X)) continue;
      const TooN::Vector<3> in_target = target_pose * X;
      const TooN::Vector<2> seen = camera_.project(in_target);
      if (in_target[2] <= 0 || seen[0] < 40 || seen[1] < 40 || seen[0] > 600 || seen[1] > 440) continue;
      if (!support::world_point_at(planes_, target_pose, camera_, seen + offset, shifted)) continue;
      point_ids_.push_back(add_point(shifted, pixel, source_level));
      truths_.push_back(seen);
    }
  }

  // Adds a point at X measured by the source keyframe at level-0 `pixel` on
  // `level`; returns its id.
  int add_point(const TooN::Vector<3>& X, const TooN::Vector<2>& pixel, int level) {
    const int id = map_.add_point(slam::Point(X, makeVector(0.0, 0.0, -1.0)), -1);
    const TooN::Vector<2> p = to_level(pixel, level);
    slam::Measurement m(static_cast<float>(p[0]), static_cast<float>(p[1]), level, id);
    slam::project_measurement(m, source_pose_.inverse(), source_pose_, point(id), camera_);
    source().add_measurement(m);
    return id;
  }

  slam::Map& map() { return map_; }
  slam::Camera& source() { return map_.camera(source_id_); }
  slam::Camera& target() { return map_.camera(target_id_); }
  int target_id() const { return target_id_; }
  const std::vector<int>& point_ids() const { return point_ids_; }
  slam::Point& point(int id) { return map_.points[map_.point_index(id)]; }
  int source_id() const { return source_id_; }
  const slam::Measurement& source_measurement(int id) {
    return map_.measurement(point(id).observations.front());
  }
  // Level-0 position in the target where the wall shows the i-th point.
  const TooN::Vector<2>& truth(int i) const { return truths_[i]; }
  // Level-0 projection of the point into the target.
  TooN::Vector<2> projection(int id) { return camera_.project(target().pose * point(id).position); }

 private:
  // A keyframe at `pose` with the rendered wall; renders are kept for the
  // process, since every test looks from the same few poses.
  slam::Camera keyframe(const TooN::SE3<double>& pose) {
    static std::vector<std::pair<TooN::Vector<6>, boost::shared_ptr<SIFT::Pyramid> > > renders;
    boost::shared_ptr<SIFT::Pyramid> pyramid;
    for (const auto& r : renders)
      if (r.first == pose.ln()) pyramid = r.second;
    if (!pyramid) {
      vision::Image<unsigned char> image(640, 480);
      support::RenderOptions options;
      options.supersampling = 3;
      support::render(planes_, pose, camera_, image, options);
      pyramid = boost::make_shared<SIFT::Pyramid>();
      pyramid->set_image(image);
      renders.push_back(std::make_pair(pose.ln(), pyramid));
    }
    return slam::Camera(pose, camera_, pyramid, false, makeVector(0.0, 9.81, 0.0), 0.0);
  }

  // Level-0 centres of well-textured level-`level` pixels of the source image,
  // most corner-like first, on a sparse grid away from the border.
  static constexpr float kMinCornerStrength = 100;
  std::vector<TooN::Vector<2> > textured_pixels(int level) {
    static std::vector<TooN::Vector<2> > cache[SIFT::Pyramid::kNumLevels];
    std::vector<TooN::Vector<2> >& pixels = cache[level];
    if (!pixels.empty()) return pixels;
    const vision::ImageSlice<unsigned char>& image = source().pyramid->levels[level].image;
    std::vector<std::pair<float, TooN::Vector<2> > > candidates;
    vision::WarpedPatch patch;
    const int step = std::max(2, 8 >> level);
    for (int y = 12; y < image.height - 12; y += step)
      for (int x = 12; x < image.width - 12; x += step) {
        patch.sample(image, makeVector(double(x), double(y)), TooN::Identity);
        const float strength = vision::patch_min_eigenvalue(patch.image);
        if (strength < kMinCornerStrength) continue;
        const double scale = 1 << level;
        candidates.push_back(std::make_pair(
            strength, makeVector(x * scale + (scale - 1) / 2, y * scale + (scale - 1) / 2)));
      }
    std::sort(candidates.begin(), candidates.end(),
              [](const std::pair<float, TooN::Vector<2> >& a, const std::pair<float, TooN::Vector<2> >& b) {
                return a.first > b.first;
              });
    for (const auto& c : candidates) pixels.push_back(c.second);
    return pixels;
  }

  vision::CameraModel camera_;
  std::vector<support::TexturedPlane> planes_;
  TooN::SE3<double> source_pose_;
  slam::Map map_;
  int source_id_, target_id_;
  std::vector<int> point_ids_;
  std::vector<TooN::Vector<2> > truths_;
};

class PatchSearch : public ::testing::Test {
 protected:
  void SetUp() override { slam::PatchSearch::set_settings(kBaseSettings); }
  void TearDown() override { slam::PatchSearch::set_settings(kBaseSettings); }
};

// A camera at `eye` looking at `look`, rolled by `roll` radians about its axis.
TooN::SE3<double> target_at(const TooN::Vector<3>& eye, const TooN::Vector<3>& look, double roll = 0) {
  return support::look_at(eye, look, makeVector(std::sin(roll), -std::cos(roll), 0.0));
}

// The point is found within 0.3 px of its true position at the pyramid level
// that matches its scale in the target, though the map point projects 2
// target-level pixels off in x and 1 in y.
TEST_F(PatchSearch, FindsPointsInRenderedKeyframe) {
  struct Case {
    const char* name;
    TooN::Vector<3> eye, look;
    double roll;
    int source_level;
    int target_level;
    int used_source_level;
  } cases[] = {
      {"shifted and rolled", makeVector(0.2, -0.1, -3.0), makeVector(0.2, -0.1, 0.0), 0.2, 0, 0, 0},
      {"tilted", makeVector(0.6, 0.1, -2.9), makeVector(0.1, 0.0, 0.0), 0.0, 0, 0, 0},
      {"2x closer", makeVector(0.1, 0.05, -1.5), makeVector(0.1, 0.05, 0.0), 0.3, 0, 1, 0},
      {"4x closer", makeVector(-0.05, 0.1, -0.75), makeVector(-0.05, 0.1, 0.0), -0.1, 0, 2, 0},
      {"2x farther", makeVector(0.1, 0.0, -6.0), makeVector(0.1, 0.0, 0.0), 0.1, 0, 0, 1},
      {"measured on level 1", makeVector(0.1, 0.0, -3.0), makeVector(0.1, 0.0, 0.0), 0.0, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TooN::Vector<2> offset = makeVector(2.0, -1.0) * double(1 << c.target_level);
    PatchSearchScene scene(target_at(c.eye, c.look, c.roll), c.source_level, offset);
    ASSERT_GE(scene.point_ids().size(), 5u);
    int found = 0;
    for (size_t i = 0; i < scene.point_ids().size(); ++i) {
      const int id = scene.point_ids()[i];
      const TooN::Vector<2> predicted = scene.projection(id);
      ASSERT_LT(TooN::norm(predicted - scene.truth(i) - offset), 0.01);

      int target_level, source_level;
      TooN::Vector<2> source_position;
      TooN::Matrix<2> warp;
      slam::patch_warp_and_level(scene.target().pose, predicted, scene.source_measurement(id),
                                 scene.target().camera_model, target_level, source_level,
                                 source_position, warp);
      EXPECT_EQ(target_level, c.target_level);
      EXPECT_EQ(source_level, c.used_source_level);

      const boost::optional<slam::Measurement> m =
          slam::PatchSearch::find_point(scene.map(), scene.target(), scene.point(id), predicted);
      if (!m) continue;
      ++found;
      EXPECT_EQ(m->level(), c.target_level);
      EXPECT_EQ(m->point_id, id);
      EXPECT_EQ(m->camera_index(), 0x7ff);  // in no keyframe yet
      const TooN::Vector<2> expected = to_level(scene.truth(i), c.target_level);
      EXPECT_NEAR(m->image_position[0], expected[0], 0.3) << id;
      EXPECT_NEAR(m->image_position[1], expected[1], 0.3) << id;
    }
    EXPECT_GE(found, static_cast<int>(scene.point_ids().size()) - 1);
  }
}

// A view like the source's, shifted along the wall and rolled.
TooN::SE3<double> similar_view() {
  return target_at(makeVector(0.2, -0.1, -3.0), makeVector(0.2, -0.1, 0.0), 0.2);
}

// The window reaches 3 target-level pixels from the prediction. A point 3 pixels
// off is found; 5 pixels off, the best position lies on the window's edge with
// smaller SSDs just outside, and the point is not found rather than matched at
// the edge.
TEST_F(PatchSearch, MinimumOnWindowEdgeMustNotContinueOutside) {
  struct Case {
    TooN::Vector<2> offset;
    bool found;
  } cases[] = {{makeVector(3.0, 0.0), true},   {makeVector(0.0, -3.0), true},
               {makeVector(5.0, 0.0), false},  {makeVector(0.0, 5.0), false},
               {makeVector(-5.0, 1.0), false}, {makeVector(1.0, -5.0), false}};
  for (const Case& c : cases) {
    PatchSearchScene scene(similar_view(), 0, c.offset);
    int found = 0;
    for (int id : scene.point_ids())
      found += !!slam::PatchSearch::find_point(scene.map(), scene.target(), scene.point(id),
                                               scene.projection(id));
    const int n = static_cast<int>(scene.point_ids().size());
    if (c.found) {
      EXPECT_GE(found, n - 1) << c.offset;
    } else {
      EXPECT_EQ(found, 0) << c.offset;
    }
  }
}

// Rejections by contrast and by SSD. Only an SSD rejection of a kept point seen
// at most once (with the removal setting on) marks the point bad, and with it
// its measurements as outliers.
TEST_F(PatchSearch, RejectionsAndProtectedPoints) {
  struct Case {
    const char* name;
    slam::PatchSearch::Settings settings;
    bool keep;
    bool second_observation;
    bool marked_bad;
  } cases[] = {
      {"low contrast", {1 << 30, 0.8, 15000, true}, true, false, false},
      {"ssd rejected, kept, seen once", {1000, 0.8, -1, true}, true, false, true},
      {"relative rejected, kept, seen once", {1000, -1.0, 15000, true}, true, false, true},
      {"ssd rejected, not kept", {1000, 0.8, -1, true}, false, false, false},
      {"ssd rejected, kept, seen twice", {1000, 0.8, -1, true}, true, true, false},
      {"ssd rejected, kept, removal off", {1000, 0.8, -1, false}, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchSearchScene scene(similar_view(), 0, makeVector(1.0, 1.0), 1);
    ASSERT_EQ(scene.point_ids().size(), 1u);
    const int id = scene.point_ids()[0];
    const slam::Measurement source = scene.source_measurement(id);
    if (c.second_observation) scene.target().add_measurement(source);
    scene.point(id).keep = c.keep;
    slam::PatchSearch::set_settings(c.settings);

    EXPECT_FALSE(slam::PatchSearch::find(scene.map(), scene.target(), scene.point(id), source,
                                         scene.projection(id)));
    EXPECT_EQ(scene.point(id).bad, c.marked_bad);
    EXPECT_EQ(scene.source_measurement(id).is_outlier(), c.marked_bad);
  }
}

TEST_F(PatchSearch, BadPointIsNotFound) {
  PatchSearchScene scene(similar_view(), 0, makeVector(1.0, 1.0), 1);
  const int id = scene.point_ids()[0];
  ASSERT_TRUE(slam::PatchSearch::find_point(scene.map(), scene.target(), scene.point(id),
                                            scene.projection(id)));
  scene.point(id).bad = true;
  EXPECT_FALSE(slam::PatchSearch::find_point(scene.map(), scene.target(), scene.point(id),
                                             scene.projection(id)));
}

// The lookups by id project the point themselves; ids that are not live, and a
// point without observations, give nothing.
TEST_F(PatchSearch, LookupsById) {
  PatchSearchScene scene(similar_view(), 0, makeVector(1.0, -1.0), 3);
  ASSERT_EQ(scene.point_ids().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const int id = scene.point_ids()[i];
    const boost::optional<slam::Measurement> by_ids =
        slam::PatchSearch::find_point_by_ids(scene.map(), id, scene.target_id());
    ASSERT_TRUE(by_ids) << id;
    const TooN::Vector<2> truth = scene.truth(i);
    EXPECT_NEAR(by_ids->image_position[0], truth[0], 0.3);
    EXPECT_NEAR(by_ids->image_position[1], truth[1], 0.3);
    const boost::optional<slam::Measurement> in_camera =
        slam::PatchSearch::find_point_in_camera(scene.map(), id, scene.target());
    ASSERT_TRUE(in_camera);
    EXPECT_EQ(in_camera->image_position, by_ids->image_position);
  }
  const int id = scene.point_ids()[0];
  EXPECT_FALSE(slam::PatchSearch::find_point_by_ids(scene.map(), -1, scene.target_id()));
  EXPECT_FALSE(slam::PatchSearch::find_point_by_ids(scene.map(), 9999, scene.target_id()));
  EXPECT_FALSE(slam::PatchSearch::find_point_by_ids(scene.map(), id, -1));
  EXPECT_FALSE(slam::PatchSearch::find_point_by_ids(scene.map(), id, 77));

  const int lonely = scene.map().add_point(slam::Point(scene.point(id).position), -1);
  EXPECT_FALSE(slam::PatchSearch::find_point_by_ids(scene.map(), lonely, scene.target_id()));
  EXPECT_FALSE(slam::PatchSearch::find_point(scene.map(), scene.target(), scene.point(lonely),
                                             scene.projection(id)));
}

// Hostile geometry: a point at or behind the target camera, a source measurement
// whose neighbours are not finite or lie behind the target, a level beyond the
// pyramid, a measurement in no keyframe, and absurd predictions.
TEST_F(PatchSearch, HostileInputIsNotFound) {
  PatchSearchScene scene(similar_view(), 0, makeVector(0.0, 0.0), 1);
  const int id = scene.point_ids()[0];
  const slam::Measurement good = scene.source_measurement(id);
  const TooN::Vector<2> predicted = scene.projection(id);
  ASSERT_TRUE(slam::PatchSearch::find(scene.map(), scene.target(), scene.point(id), good, predicted));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  slam::Measurement nan_neighbour = good;
  nan_neighbour.right_neighbour[0] = nan;
  slam::Measurement behind_neighbour = good;
  behind_neighbour.down_neighbour = TooN::makeVector(0.0f, 0.0f, -5.0f);  // behind both cameras
  slam::Measurement deep_level = good;
  deep_level.flags = static_cast<uint16_t>((deep_level.flags & ~slam::Measurement::kLevelMask) |
                                           (6 << slam::Measurement::kLevelShift));
  slam::Measurement detached = good;
  detached.set_camera_index(slam::Measurement::kNoIndex);
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    const slam::Measurement& source;
    TooN::Vector<2> predicted;
  } cases[] = {
      {"neighbour not finite", nan_neighbour, predicted},
      {"neighbour behind the target", behind_neighbour, predicted},
      {"level above 4", deep_level, predicted},
      {"measurement in no keyframe", detached, predicted},
      {"prediction not finite", good, makeVector(inf, predicted[1])},
      {"prediction absurdly far", good, makeVector(predicted[0], 1e300)},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(slam::PatchSearch::find(scene.map(), scene.target(), scene.point(id), c.source,
                                         c.predicted))
        << c.name;

  // The point itself on the target's camera plane and behind the camera.
  slam::Point& point = scene.point(id);
  const TooN::SE3<double>& pose = scene.target().pose;
  for (double depth : {0.0, -2.0}) {
    const TooN::Vector<3> in_camera = pose * point.position;
    point.position = pose.inverse() * makeVector(in_camera[0], in_camera[1], depth);
    EXPECT_FALSE(slam::PatchSearch::find(scene.map(), scene.target(), point, good, predicted)) << depth;
    EXPECT_FALSE(slam::PatchSearch::find_projected(scene.map(), scene.target(), point, good)) << depth;
  }
  EXPECT_FALSE(point.bad);
}

TEST(PatchWarpAndLevel, LevelsWarpAndSourcePosition) {
  // Target at the identity pose; the source measurement's neighbours are placed
  // so that the warp at the prediction is diag(sx, sy) in level-0 pixels.
  const vision::CameraModel camera = support::test_camera_model();
  const TooN::Vector<2> predicted = makeVector(300.0, 200.0);
  const double depth = 2;
  const auto neighbour = [&](double dx, double dy) {
    const TooN::Vector<2> r = camera.unproject(predicted + makeVector(dx, dy));
    return TooN::Vector<3, float>(makeVector(float(r[0] * depth), float(r[1] * depth), float(depth)));
  };
  struct Case {
    int level;
    double sx, sy;
    int target_level, source_level;
    double ratio;
  } cases[] = {
      {0, 1, 1, 0, 0, 1},          // same scale
      {0, 2.2, 2.2, 1, 0, 1.21},   // target closer: coarser target level
      {2, 1, 1, 2, 2, 1},          // 16 -> 4 -> 1
      {0, 0.4, 0.4, 0, 1, 0.64},   // target farther: coarser source level
      {0, 40, 40, 4, 0, 6.25},     // target levels end at 4; the search rejects 6.25
      {2, 10, 10, 4, 1, 1.5625},   // after the target levels end, a finer source
      {3, 0.3, 0.3, 1, 3, 1.44},
      {4, 0.05, 0.05, 0, 4, 0.64},
      {0, 0.01, 0.01, 0, 4, 0.0256},  // source levels end at 4
  };
  for (const Case& c : cases) {
    slam::Measurement m(10.0f, 20.0f, c.level, 0);
    m.right_neighbour = neighbour(c.sx, 0);
    m.down_neighbour = neighbour(0, c.sy);
    int target_level = -1, source_level = -1;
    TooN::Vector<2> source_position;
    TooN::Matrix<2> warp;
    const double ratio = slam::patch_warp_and_level(TooN::SE3<double>(), predicted, m, camera,
                                                    target_level, source_level, source_position, warp);
    SCOPED_TRACE(c.level);
    EXPECT_NEAR(ratio, c.ratio, 1e-4 * c.ratio);
    EXPECT_EQ(target_level, c.target_level);
    EXPECT_EQ(source_level, c.source_level);
    const double scale = std::ldexp(1.0, source_level - target_level);
    EXPECT_NEAR(warp(0, 0), c.sx * scale, 1e-4 * c.sx * scale);
    EXPECT_NEAR(warp(1, 1), c.sy * scale, 1e-4 * c.sy * scale);
    EXPECT_NEAR(warp(0, 1), 0, 1e-4 * scale);
    EXPECT_NEAR(warp(1, 0), 0, 1e-4 * scale);
    // (10, 20) on the measurement's level, carried to the source level by the
    // pixel-centre rule x_Ls = x_L·2^(L−Ls) + (2^(L−Ls) − 1)/2.
    const double f = std::ldexp(1.0, c.level - source_level);
    EXPECT_DOUBLE_EQ(source_position[0], 10 * f + (f - 1) / 2);
    EXPECT_DOUBLE_EQ(source_position[1], 20 * f + (f - 1) / 2);
  }
}

TEST(PatchSearchSettings, ReadFromConfiguration) {
  slam::global_config.clear();
  slam::PatchSearch::read_settings();
  slam::PatchSearch::Settings s = slam::PatchSearch::settings();
  EXPECT_EQ(s.const_term_threshold, 0);
  EXPECT_EQ(s.relative_threshold, 0.0);
  EXPECT_EQ(s.ssd_threshold, 0);
  // A target's points stay unless the configuration asks for their removal.
  EXPECT_FALSE(s.remove_protected_low_contrast);

  slam::global_config.set_value("slam.mapper.find_point_const_term_threshold", "1000");
  slam::global_config.set_value("slam.mapper.find_point_relative_threshold", "0.8");
  slam::global_config.set_value("slam.mapper.find_point_ssd_threshold", "15000");
  slam::global_config.set_value("slam.mapper.remove_protected_points_with_low_contrast", "1");
  slam::PatchSearch::read_settings();
  s = slam::PatchSearch::settings();
  EXPECT_EQ(s.const_term_threshold, 1000);
  EXPECT_EQ(s.relative_threshold, 0.8);
  EXPECT_EQ(s.ssd_threshold, 15000);
  EXPECT_TRUE(s.remove_protected_low_contrast);
  slam::global_config.clear();
  slam::PatchSearch::set_settings(kBaseSettings);
}

}  // namespace

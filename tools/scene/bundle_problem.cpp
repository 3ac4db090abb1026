/*
 * Builds a synthetic bundle adjustment problem with a known answer: cameras on an arc look at the
 * origin, where random points fill a cube, and see them with noise and some gross errors. The
 * constructor makes the truth, then the observations, then a perturbed start. All its draws come
 * from one generator, so adding, removing or moving one changes everything drawn after it.
 * make_map turns the truth or the start into a slam::Map, and the remaining functions measure how
 * close a solution comes.
 */
#include "tools/scene/bundle_problem.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <boost/make_shared.hpp>

#include "tools/scene/synthetic_map.h"
#include "tools/scene/synthetic_world.h"
#include "vision/pyramid.h"

namespace support {

namespace {

constexpr double kArcRadius = 4.0;
constexpr double kBoxHalfSize = 1.5;
constexpr int kLevels = 3;
constexpr double kOutlierMin = 30;
constexpr double kOutlierMax = 60;

// Random values are drawn one statement each: the order of a call's arguments is
// up to the compiler, and a seed must give the same problem with every compiler.
// Vectors are drawn last coordinate first, the order that gives the problems the
// bundle-adjuster tests were checked on.
TooN::Vector<3> random_unit_vector(Random& random) {
  std::normal_distribution<double> normal;
  // Three independent normal values favour no direction, as values from a cube would. A vector too
  // short to divide by is drawn again.
  for (;;) {
    const double z = normal(random), y = normal(random), x = normal(random);
    const TooN::Vector<3> v = TooN::makeVector(x, y, z);
    const double length = TooN::norm(v);
    if (length > 1e-6) return v / length;
  }
}

TooN::SE3<double> arc_pose(int i, int count, double arc_degrees) {
  const double span = arc_degrees * M_PI / 180;
  // Spreads the cameras evenly about the middle: 5 cameras over 40 degrees stand at -20, -10, 0,
  // 10 and 20. A single camera stands at 0, which also avoids dividing by zero.
  const double angle = count > 1 ? -span / 2 + span * i / (count - 1) : 0.0;
  const TooN::Vector<3> eye =
      TooN::makeVector(kArcRadius * std::sin(angle), -0.5, -kArcRadius * std::cos(angle));
  return look_at(eye, TooN::Zeros, -world_down());
}

}  // namespace

BundleProblem::BundleProblem(const BundleProblemOptions& options) : camera_model(test_camera_model()) {
  Random random(options.seed);
  const int n = options.num_cameras;

  for (int i = 0; i < n; ++i) {
    // Ids run 3, 5, 7 and so never equal the index, which exposes code that takes one for the
    // other. The point ids 1, 3, 5 below work the same way.
    camera_ids.push_back(3 + 2 * i);
    truth.poses.push_back(arc_pose(i, n, options.arc_degrees));
  }
  start_models.assign(n, camera_model);
  fixed_cameras.assign(n, false);
  for (int k = 0; k < options.num_fixed_cameras && k < n; ++k) {
    // Spreads the fixed cameras from the first to the last: 3 of 5 gives 0, 2 and 4. A single one
    // is camera 0, as the general formula would divide by zero.
    const int i = options.num_fixed_cameras == 1 ? 0 : (k * (n - 1)) / (options.num_fixed_cameras - 1);
    fixed_cameras[i] = true;
  }

  std::uniform_real_distribution<double> coordinate(-kBoxHalfSize, kBoxHalfSize);
  std::vector<int> seen_by;
  std::vector<std::vector<int> > views;
  // Draws until enough points are seen by min_views cameras, so min_views must be within reach of
  // the arc's cameras for the loop to end.
  while (static_cast<int>(truth.points.size()) < options.num_points) {
    const double z = coordinate(random), y = coordinate(random), x = coordinate(random);
    const TooN::Vector<3> p = TooN::makeVector(x, y, z);
    seen_by.clear();
    for (int i = 0; i < n; ++i)
      if (project(truth.poses[i], camera_model, p).visible) seen_by.push_back(i);
    if (static_cast<int>(seen_by.size()) < options.min_views) continue;
    // The upper bound must not fall below min_views, so max_views has to be at least min_views.
    // With 3 to 6 views allowed and 8 cameras seeing the point, it gets 3 to 6 of them.
    const int most = std::min<int>(options.max_views, static_cast<int>(seen_by.size()));
    const int count = std::uniform_int_distribution<int>(options.min_views, most)(random);
    // Shuffling and cutting picks a random subset of the cameras; the sort then puts it back in
    // camera order, the order in which level and noise are drawn below.
    std::shuffle(seen_by.begin(), seen_by.end(), random);
    seen_by.resize(count);
    std::sort(seen_by.begin(), seen_by.end());
    truth.points.push_back(p);
    views.push_back(seen_by);
  }
  for (size_t j = 0; j < truth.points.size(); ++j) point_ids.push_back(1 + 2 * static_cast<int>(j));
  fixed_points.assign(truth.points.size(), options.fixed_points);

  std::uniform_int_distribution<int> level(0, kLevels - 1);
  std::normal_distribution<double> noise(0, 1);
  for (size_t j = 0; j < truth.points.size(); ++j)
    for (int i : views[j]) {
      BundleObservation o;
      o.camera = i;
      o.point = static_cast<int>(j);
      o.level = level(random);
      o.position = project(truth.poses[i], camera_model, truth.points[j]).pixel;
      // Without noise nothing is drawn here, so the same seed then picks other outliers and
      // another start than it does with noise.
      if (options.pixel_noise > 0) {
        // Positions are in level 0 pixels, and a pixel of level l spans 2^l of them: noise 0.5 at
        // level 2 has a sigma of 2.
        const double sigma = options.pixel_noise * (1 << o.level);
        const double dy = noise(random), dx = noise(random);
        o.position += sigma * TooN::makeVector(dx, dy);
      }
      o.outlier = false;
      observations.push_back(o);
    }
  // A camera sees a point at most once, so no two observations compare equal and the sorted order
  // is unique.
  std::sort(observations.begin(), observations.end(),
            [](const BundleObservation& a, const BundleObservation& b) {
              return a.camera != b.camera ? a.camera < b.camera : a.point < b.point;
            });

  // Shuffles indices instead of the observations, which keep their sorted order; taking the first
  // ones gives distinct outliers.
  std::vector<size_t> order(observations.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::shuffle(order.begin(), order.end(), random);
  const size_t num_outliers =
      static_cast<size_t>(std::lround(options.outlier_fraction * observations.size()));
  std::uniform_real_distribution<double> magnitude(kOutlierMin, kOutlierMax);
  std::uniform_real_distribution<double> direction(0, 2 * M_PI);
  for (size_t k = 0; k < num_outliers && k < order.size(); ++k) {
    BundleObservation& o = observations[order[k]];
    const double a = direction(random);
    // The shift is added to the noisy position in level 0 pixels, so 30 pixels at level 2 are only
    // 7.5 pixels of that level.
    o.position += magnitude(random) * TooN::makeVector(std::cos(a), std::sin(a));
    o.outlier = true;
  }

  start = truth;
  for (int i = 0; i < n; ++i) {
    // Fixed cameras keep their true pose and use up no random values.
    if (fixed_cameras[i]) continue;
    TooN::Vector<6> delta;
    // The direction is random but the length is exactly the option's value, so each free camera
    // starts equally far off. The first three entries are translation, the last three rotation.
    delta.slice<0, 3>() = options.translation_perturbation * random_unit_vector(random);
    delta.slice<3, 3>() = options.rotation_perturbation * random_unit_vector(random);
    // Poses map world to camera, so multiplying on the left moves the pose in the camera's own
    // frame.
    start.poses[i] = TooN::SE3<double>::exp(delta) * truth.poses[i];
  }
  for (size_t j = 0; j < start.points.size(); ++j)
    if (!fixed_points[j]) start.points[j] += options.point_perturbation * random_unit_vector(random);
}

boost::shared_ptr<slam::Map> BundleProblem::make_map(bool at_truth) const {
  const BundleSolution& values = at_truth ? truth : start;
  boost::shared_ptr<slam::Map> map = boost::make_shared<slam::Map>();
  for (size_t j = 0; j < values.points.size(); ++j)
    map->add_point(slam::Point(values.points[j]), point_ids[j]);
  for (size_t i = 0; i < values.poses.size(); ++i) {
    slam::Camera keyframe = make_keyframe(values.poses[i], at_truth ? camera_model : start_models[i]);
    keyframe.fixed = fixed_cameras[i];
    // Added in index order, since the loop below finds keyframes by the observation's camera
    // index, whereas points are looked up by id.
    map->add_camera(keyframe);
  }
  for (const BundleObservation& o : observations) {
    slam::Camera& keyframe = map->cameras[o.camera];
    const slam::Point& point = map->points[map->point_index(point_ids[o.point])];
    // Measurements hold coordinates of their own pyramid level, so the level 0 position is
    // converted first.
    slam::Measurement m(static_cast<float>(SIFT::level_coordinate(o.position[0], 0, o.level)),
                        static_cast<float>(SIFT::level_coordinate(o.position[1], 0, o.level)), o.level,
                        point.id);
    slam::project_measurement(m, keyframe.pose.inverse(), keyframe.pose, point, camera_model);
    keyframe.add_measurement(m);
  }
  return map;
}

// Root mean square of the error's length, in pixels of each observation's level: 4 pixels off at
// level 2 count as 1. Both coordinates add up, so the truth scores about 1.4 times pixel_noise,
// not pixel_noise itself. Without inliers it is 0.
double BundleProblem::inlier_rms(const BundleSolution& solution) const {
  double sum = 0;
  int count = 0;
  for (const BundleObservation& o : observations) {
    if (o.outlier) continue;
    const TooN::Vector<2> pixel = camera_model.project(solution.poses[o.camera] * solution.points[o.point]);
    const TooN::Vector<2> error = (o.position - pixel) / static_cast<double>(1 << o.level);
    sum += error * error;
    ++count;
  }
  return count > 0 ? std::sqrt(sum / count) : 0.0;
}

// Outliers count too.
int BundleProblem::num_observations(int camera) const {
  return static_cast<int>(std::count_if(observations.begin(), observations.end(),
                                        [camera](const BundleObservation& o) { return o.camera == camera; }));
}

// The translation of a world-to-camera pose also depends on its rotation; the inverse's
// translation is the camera's position.
double centre_distance(const TooN::SE3<double>& a, const TooN::SE3<double>& b) {
  return TooN::norm(a.inverse().get_translation() - b.inverse().get_translation());
}

// The logarithm of the relative rotation is axis times angle, so its length is the angle in
// radians, from 0 to pi.
double rotation_angle(const TooN::SE3<double>& a, const TooN::SE3<double>& b) {
  return TooN::norm((a.get_rotation() * b.get_rotation().inverse()).ln());
}

double largest_point_distance(const std::vector<TooN::Vector<3> >& a,
                              const std::vector<TooN::Vector<3> >& b) {
  // A NaN anywhere makes the result NaN, so that every "<" test on it fails.
  double largest = 0;
  for (size_t k = 0; k < a.size() && k < b.size(); ++k) {
    const double d = TooN::norm(a[k] - b[k]);
    // std::max would keep the old value here, because comparisons with NaN are false.
    if (std::isnan(d)) return d;
    largest = std::max(largest, d);
  }
  return largest;
}

}  // namespace support

// A bundle-adjustment problem with known truth: keyframes on an arc of radius 4 m,
// all looking at the origin, and points in the 3 m box around it, each measured
// by 3 to 10 of the cameras that see it on a pyramid level 0 to 2 (variance 4^L),
// with optional Gaussian pixel noise and gross outliers (wrong matches). Starting values are the
// truth moved by fixed distances in random directions (0.01 rad and 3 cm per free
// pose, 2 cm per free point); the fixed cameras (two by default) and fixed points
// start at the truth.
//
// The problem fills a bundleadjuster adjuster (fill) or a slam::Map (make_map),
// and compares solutions with the truth. Camera i goes to the adjuster under id
// camera_ids[i] and point j under point_ids[j]; in a map the points keep these ids
// and keyframe i gets the id the map issues (i, in insertion order).
#ifndef ORBWEAVE_TOOLS_SCENE_BUNDLE_PROBLEM_H
#define ORBWEAVE_TOOLS_SCENE_BUNDLE_PROBLEM_H

#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <boost/shared_ptr.hpp>

#include "slam/map/map.h"
#include "vision/camera_model.h"

namespace support {

struct BundleProblemOptions {
  int num_cameras = 10;
  // Fixed cameras, spread evenly along the arc (the two ends for two).
  int num_fixed_cameras = 2;
  int num_points = 2000;
  // Each point is measured by a uniform number of views in [min_views,
  // max_views], limited to the cameras that see it.
  int min_views = 3;
  int max_views = 10;
  double arc_degrees = 90;
  // Standard deviation of the noise added to each coordinate, in pixels of the
  // observation's level (2^L level-0 pixels on level L, as the variance 4^L says).
  double pixel_noise = 0;
  // Fraction of the observations moved by 30 to 60 level-0 pixels in a random
  // direction: wrong matches, whatever the level of the corner.
  double outlier_fraction = 0;
  double rotation_perturbation = 0.01;     // radians per free pose
  double translation_perturbation = 0.03;  // metres per free pose
  double point_perturbation = 0.02;        // metres per free point
  // Every point fixed at its truth (a pose-only problem).
  bool fixed_points = false;
  unsigned int seed = 1;
};

// Poses (world to camera) and point positions, indexed like the problem's.
struct BundleSolution {
  std::vector<TooN::SE3<double> > poses;
  std::vector<TooN::Vector<3> > points;
};

struct BundleObservation {
  int camera;
  int point;
  int level;
  TooN::Vector<2> position;  // level-0 pixels
  bool outlier;              // an injected gross error
};

class BundleProblem {
 public:
  explicit BundleProblem(const BundleProblemOptions& options = BundleProblemOptions());

  // Adds every point (start position), then every camera (start pose and model)
  // followed by its observations, to a BundleAdjuster or FocalBundleAdjuster.
  template <class Adjuster>
  void fill(Adjuster& adjuster) const;

  // The adjusted values, read back by id.
  template <class Adjuster>
  BundleSolution solution(const Adjuster& adjuster) const;

  // A map holding the start values: keyframes with their fixed flags, points, and
  // every observation as a measurement on its level (level coordinates as float).
  // With `at_truth` the poses and positions are the true ones.
  boost::shared_ptr<slam::Map> make_map(bool at_truth = false) const;

  // RMS over the observations that are not injected outliers of the error in
  // pixels of each observation's level (the scaled error the adjusters minimise).
  double inlier_rms(const BundleSolution& solution) const;

  int num_observations(int camera) const;

  vision::CameraModel camera_model;  // the true model of every camera
  // The models the cameras start with (camera_model unless a test changes them).
  std::vector<vision::CameraModel> start_models;
  std::vector<int> camera_ids;
  std::vector<int> point_ids;
  std::vector<bool> fixed_cameras;
  std::vector<bool> fixed_points;
  BundleSolution truth;
  BundleSolution start;
  // Ordered by camera, then point.
  std::vector<BundleObservation> observations;
};

// Distance between the centres of two poses (metres).
double centre_distance(const TooN::SE3<double>& a, const TooN::SE3<double>& b);
// Angle of the relative rotation of two poses (radians).
double rotation_angle(const TooN::SE3<double>& a, const TooN::SE3<double>& b);
// Largest distance between corresponding points.
double largest_point_distance(const std::vector<TooN::Vector<3> >& a, const std::vector<TooN::Vector<3> >& b);

template <class Adjuster>
void BundleProblem::fill(Adjuster& adjuster) const {
  for (size_t j = 0; j < point_ids.size(); ++j)
    adjuster.add_point(start.points[j], point_ids[j], fixed_points[j]);
  size_t next = 0;
  for (size_t i = 0; i < camera_ids.size(); ++i) {
    adjuster.add_camera(start.poses[i], start_models[i], camera_ids[i], fixed_cameras[i]);
    for (; next < observations.size() && observations[next].camera == static_cast<int>(i); ++next) {
      const BundleObservation& o = observations[next];
      adjuster.add_measurement(camera_ids[i], point_ids[o.point], o.position[0], o.position[1],
                               static_cast<double>(1 << (2 * o.level)));
    }
  }
}

template <class Adjuster>
BundleSolution BundleProblem::solution(const Adjuster& adjuster) const {
  BundleSolution result;
  for (int id : camera_ids) result.poses.push_back(adjuster.get_camera(id).pose);
  for (int id : point_ids) result.points.push_back(adjuster.get_point(id).position);
  return result;
}

}  // namespace support

#endif  // ORBWEAVE_TOOLS_SCENE_BUNDLE_PROBLEM_H

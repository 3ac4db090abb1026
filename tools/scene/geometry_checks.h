// Small helpers for geometry tests: comparing poses and homographies, pixel positions across pyramid
// levels, uniform draws from a fixture's own random generator, and shuffling a synthetic data set
// together with its truth.
#ifndef ORBWEAVE_TOOLS_SCENE_GEOMETRY_CHECKS_H
#define ORBWEAVE_TOOLS_SCENE_GEOMETRY_CHECKS_H

#include <random>
#include <utility>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <TooN/so3.h>

#include "tools/scene/synthetic_world.h"

namespace support {

// The largest absolute difference between the two rotation matrices' entries and
// between the two translations' entries (0 only for identical poses; NaN when either
// pose holds a NaN).
double pose_distance(const TooN::SE3<double>& a, const TooN::SE3<double>& b);

// The image of (x, y) under the homography H: (h1·p, h2·p)/(h3·p), p = (x, y, 1).
TooN::Vector<2> apply_homography(const TooN::Matrix<3>& h, const TooN::Vector<2>& p);

// The largest distance between the images of two homographies over a grid of a
// 640x480 image (every 40 pixels, borders included).
double homography_mapping_distance(const TooN::Matrix<3>& a, const TooN::Matrix<3>& b);

// The level-L pixel of a level-0 position by the pixel-centre rule: (p0 − (2^L − 1)/2)/2^L.
TooN::Vector<2> to_level(const TooN::Vector<2>& p0, int level);

// A similarity x ↦ scale·rotation·x + translation, fitted (least squares, the
// closed form of Umeyama) to carry estimated points onto their true positions;
// `rms` is the root mean square distance left after the fit.
struct SimilarityFit {
  double scale;
  TooN::SO3<double> rotation;
  TooN::Vector<3> translation;
  double rms;
  TooN::Vector<3> apply(const TooN::Vector<3>& x) const { return scale * (rotation * x) + translation; }
};
// Needs at least three points that are not all on one line (otherwise the fit
// has NaN fields).
SimilarityFit fit_similarity(const std::vector<TooN::Vector<3> >& estimated,
                             const std::vector<TooN::Vector<3> >& truth);

// A uniform draw from [low, high).
double uniform_real(double low, double high, Random& random);

// A vector whose three components are uniform draws from [low, high).
TooN::Vector<3> uniform_vector(double low, double high, Random& random);

// Shuffles `items` and their `truth` flags by one permutation (Fisher-Yates), so that
// generated outliers do not sit together in the list.
template <class T>
void shuffle_together(std::vector<T>& items, std::vector<bool>& truth, Random& random) {
  for (int i = static_cast<int>(items.size()) - 1; i > 0; --i) {
    const int j = std::uniform_int_distribution<int>(0, i)(random);
    std::swap(items[i], items[j]);
    const bool flag = truth[i];
    truth[i] = truth[j];
    truth[j] = flag;
  }
}

}  // namespace support

#endif  // ORBWEAVE_TOOLS_SCENE_GEOMETRY_CHECKS_H

// Finding an existing map point in a keyframe image by an affine-warped patch.
//
// The point's appearance comes from its measurement in the keyframe nearest to
// the target (the source measurement). Its two neighbour points (the world
// positions one level-0 pixel right of and below it, on its local plane) give the
// local affine map M from source to target pixels; patch_warp_and_level picks the
// pyramid levels on both sides so that one source-level pixel covers about one
// target-level pixel. A patch resampled from the source level under M⁻¹ is then
// compared by mean-removed SSD over a window of up to 7x7 whole-pixel positions
// around the prediction, the best match is checked against the contrast and SSD
// thresholds and against the window's edges, and refined to sub-pixel accuracy.
// The result is a new measurement of the point in the target keyframe.
//
// Pixel conventions: a level-L pixel x_L and a level-0 pixel x_0 of the same
// centre satisfy x_0 = x_L·2^L + (2^L − 1)/2.
//
// Threads: a search reads the map and both keyframes' pyramids and may mark the
// point bad (see find), so it runs on the thread that edits the map. The four
// settings are process-wide atomics: the mapper writes them (read_settings) while
// other threads search; every search takes one reading of each.
#ifndef ORBWEAVE_SLAM_MAP_PATCH_SEARCH_H
#define ORBWEAVE_SLAM_MAP_PATCH_SEARCH_H

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <boost/optional.hpp>

#include "slam/map/camera.h"
#include "slam/map/map.h"
#include "slam/map/point.h"
#include "vision/camera_model.h"

namespace slam {

// Warp and pyramid levels for finding the point of `source` near `predicted`
// (level-0 pixels) in a target keyframe with `target_pose` and `target_camera`:
//   q1, q2 = target projections of the source's right and down neighbours
//   M = [q1 − p | q2 − p] (p = predicted), Ls = the source's level, Lt = 0,
//   ratio = 4^Ls·det(M); then
//   while ratio > 1.5 and Lt < 4:  Lt + 1, ratio/4   (target pixels too small)
//   while ratio > 2.83 and Ls > 0: Ls − 1, ratio/4   (finer source)
//   while ratio < 0.37 and Ls < 4: Ls + 1, ratio·4   (coarser source)
//   M ·= 2^Ls/2^Lt  (one source-level step to target-level steps)
// and the source position carried from the measurement's level to Ls. Returns
// the final ratio, the target-level area of one source-level pixel. Returns NaN
// (the outputs then mean nothing) when a neighbour lies at zero or negative depth
// in the target camera, or the measurement's level is above 4.
double patch_warp_and_level(const TooN::SE3<double>& target_pose, const TooN::Vector<2>& predicted,
                            const Measurement& source, const vision::CameraModel& target_camera,
                            int& target_level, int& source_level,
                            TooN::Vector<2>& source_position, TooN::Matrix<2>& warp);

// The search operations (free functions; the class has no instances). Every
// operation returns the new measurement (position in pixels of its level, that
// level, no keyframe index, neighbours computed for the target pose) or nothing.
class PatchSearch {
 public:
  // Largest and smallest area ratio at which a patch is still compared.
  static constexpr double kMaxAreaRatio = 4.0;
  static constexpr double kMinAreaRatio = 0.25;
  // Half size of the search window, in target-level pixels.
  static constexpr int kWindowRadius = 3;
  // Window positions keep this distance from the left and top border, and this
  // distance from the right and bottom border: x ≤ width − kBorder.
  static constexpr int kBorder = 5;

  struct Settings {
    int const_term_threshold;     // least patch contrast (WarpedPatch::const_term)
    double relative_threshold;    // best SSD ≤ const_term·relative_threshold
    int ssd_threshold;            // best SSD ≤ ssd_threshold
    bool remove_protected_low_contrast;  // a rejected kept point seen once turns bad
  };

  // The settings every search uses; until read_settings or set_settings runs they
  // are the configuration getters' defaults (0, 0.0, 0, false).
  static Settings settings();
  static void set_settings(const Settings& settings);
  // Reads the settings from the global configuration store:
  //   slam.mapper.find_point_const_term_threshold          (int, default 0)
  //   slam.mapper.find_point_relative_threshold            (double, default 0.0)
  //   slam.mapper.find_point_ssd_threshold                 (int, default 0)
  //   slam.mapper.remove_protected_points_with_low_contrast (bool, default false)
  // The mapper calls it whenever it reads its configuration. Removing a target's
  // point that one keyframe's search rejects is off by default: the first real
  // keyframe of a target's map stands where the tracker stands, and a model
  // trained from a photograph taken off the print's axis has a third of its
  // points rejected there (their patches warp to where the print is not quite);
  // the tracker's fit of the points that are left is another compromise, and
  // the pose of a still camera jumped by 2 to 6 % of the target's width at
  // that keyframe.
  static void read_settings();

  // The core search of `point` in `target` near `predicted` (level-0 pixels),
  // with the appearance of `source`, a measurement of the point in a keyframe of
  // `map`. Not found when: the point is at zero or negative depth in the target;
  // the area ratio is outside [0.25, 4] or not finite; the window is empty; the
  // patch has 4 or more samples outside the source level or too little contrast;
  // the best SSD exceeds const_term·relative_threshold or ssd_threshold (a point
  // that is kept, seen at most once, is then marked bad when
  // remove_protected_low_contrast is set); a smaller SSD lies just outside a
  // window edge on which the minimum sits; the refinement fails; or the point is
  // bad. Equal SSDs keep the first position in row order.
  static boost::optional<Measurement> find(Map& map, const Camera& target, Point& point,
                                           const Measurement& source,
                                           const TooN::Vector<2>& predicted);

  // find with the point's measurement in the keyframe nearest to the target (by
  // centre); nothing for a point without observations.
  static boost::optional<Measurement> find_point(Map& map, const Camera& target, Point& point,
                                                 const TooN::Vector<2>& predicted);

  // find at the point's projection into the target.
  static boost::optional<Measurement> find_projected(Map& map, const Camera& target, Point& point,
                                                     const Measurement& source);

  // find_projected for the keyframe and point named by id, with the source
  // measurement nearest to the keyframe; nothing for ids that are not live.
  static boost::optional<Measurement> find_point_by_ids(Map& map, int point_id, int camera_id);

  // find_point_by_ids with the keyframe given directly.
  static boost::optional<Measurement> find_point_in_camera(Map& map, int point_id,
                                                           const Camera& target);
};

}  // namespace slam

#endif  // ORBWEAVE_SLAM_MAP_PATCH_SEARCH_H

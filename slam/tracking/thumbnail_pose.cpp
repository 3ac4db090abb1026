/*
 * Turns a thumbnail alignment into 2D-3D pairs for a pose solver. Keyframe measurements go from
 * their own pyramid level to thumbnail pixels, through the affine map and up to level 0. Those
 * that land in the image and still have a map point fill two parallel vectors, which are copied
 * into matrices for EPnP.
 */
#include "slam/tracking/thumbnail_pose.h"

#include <cmath>
#include <vector>

#include "slam/map/map.h"
#include "vision/epnp.h"
#include "vision/pyramid.h"
#include "vision/relocalizer_template.h"

namespace slam {

namespace {

const int kThumbnailLevel = 4;
const int kMinPairs = 4;

}  // namespace

boost::optional<TooN::SE3<double> > pose_from_thumbnail_alignment(const TooN::Vector<6>& transform,
                                                                  const Camera& keyframe) {
  if (!keyframe.pyramid || !keyframe.thumbnail) return boost::none;
  const vision::ImageSlice<unsigned char>& level4 = keyframe.pyramid->levels[kThumbnailLevel].image;
  const RelocalizerTemplate& thumbnail = *keyframe.thumbnail;
  // The transform is in thumbnail pixels, one level below level 4 when the
  // thumbnail was half-sampled.
  const int thumbnail_level = thumbnail.width < level4.width ? kThumbnailLevel + 1 : kThumbnailLevel;
  // Whole-number halves, matching the centre the transform is defined about: a width of 45 gives
  // 22.
  const double cx = thumbnail.width / 2, cy = thumbnail.height / 2;
  const TooN::Matrix<2> M = TooN::Data(transform[0], transform[1], transform[2], transform[3]);
  const TooN::Vector<2> t = TooN::makeVector(transform[4], transform[5]);
  const TooN::Vector<2> c = TooN::makeVector(cx, cy);

  const double max_x = keyframe.camera_model.width - 1, max_y = keyframe.camera_model.height - 1;
  std::vector<TooN::Vector<3> > world;
  std::vector<TooN::Vector<2> > image;
  world.reserve(keyframe.measurements.size());
  image.reserve(keyframe.measurements.size());
  for (const Measurement& m : keyframe.measurements) {
    // The measurement in thumbnail pixels, carried through the alignment, and
    // back to level 0.
    const int level = m.level();
    // Level 0 is the common step between the two levels. Position 20 at level 2 is 81.5 there, and
    // (81.5 - 15.5) / 32 = 2.0625 at level 5.
    const TooN::Vector<2> x = TooN::makeVector(
        SIFT::level_coordinate(SIFT::level_coordinate(m.image_position[0], level, 0), 0, thumbnail_level),
        SIFT::level_coordinate(SIFT::level_coordinate(m.image_position[1], level, 0), 0, thumbnail_level));
    const TooN::Vector<2> moved = M * (x - c) + c + t;
    const double x0 = SIFT::level_coordinate(moved[0], thumbnail_level, 0);
    const double y0 = SIFT::level_coordinate(moved[1], thumbnail_level, 0);
    // The negated form also drops NaN, for which all comparisons are false.
    if (!(x0 >= 0 && x0 <= max_x && y0 >= 0 && y0 <= max_y)) continue;
    // A keyframe without an owner yields no pairs and so ends in the fallback to its own pose.
    const int index = keyframe.owner ? keyframe.owner->point_index(m.point_id) : -1;
    if (index < 0) continue;
    world.push_back(keyframe.owner->points[index].position);
    image.push_back(TooN::makeVector(x0, y0));
  }
  if (static_cast<int>(world.size()) < kMinPairs) return keyframe.pose;

  TooN::Matrix<TooN::Dynamic, 3> world_points(static_cast<int>(world.size()), 3);
  TooN::Matrix<TooN::Dynamic, 2> image_points(static_cast<int>(image.size()), 2);
  for (size_t i = 0; i < world.size(); ++i) {
    world_points[i] = world[i];
    image_points[i] = image[i];
  }
  TooN::SE3<double> pose;
  const double error = vision::estimate_pose_epnp(world_points, image_points, keyframe.camera_model, pose);
  // A non-finite error means no pose was found, so pose must not be returned.
  if (!std::isfinite(error)) return boost::none;
  return pose;
}

}  // namespace slam

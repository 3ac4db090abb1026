// Camera pose from an alignment of the current frame's thumbnail with a
// keyframe's thumbnail.
//
// The alignment (see vision/relocalizer_template.h) is a 2x2 matrix M and a
// translation t in pixels of the thumbnails: a keyframe thumbnail position x
// corresponds to M·(x − c) + c + t in the current frame's thumbnail, c the
// thumbnail centre (⌊width/2⌋, ⌊height/2⌋). Every measurement of the keyframe is
// carried through that map into the current image and paired with its map
// point; EPnP on the pairs gives the pose.
//
// Positions move between levels by the pixel-centre rule x_0 = x_L·2^L +
// (2^L − 1)/2. Thumbnails are made from pyramid level 4, half-sampled unless they
// have level 4's own size; a half-sampled thumbnail pixel x_t covers level-4
// pixels 2·x_t and 2·x_t + 1, so x_4 = 2·x_t + 1/2.
//
// Runs on the frame thread and only reads the keyframe and its (published) map.
#ifndef ORBWEAVE_SLAM_TRACKING_THUMBNAIL_POSE_H
#define ORBWEAVE_SLAM_TRACKING_THUMBNAIL_POSE_H

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <boost/optional.hpp>

#include "slam/map/camera.h"

namespace slam {

// The current frame's pose (world to camera) for the alignment `transform` =
// (M00, M01, M10, M11, t_x, t_y) of the current thumbnail with `keyframe`'s
// thumbnail. The keyframe's measurements whose points are still in its map and
// whose carried positions lie inside the image, 0..width−1 and 0..height−1, are
// used. Fewer than 4 of them: the keyframe's own pose. Nothing when EPnP finds
// no pose, or the keyframe has no pyramid or thumbnail to relate the transform
// to.
boost::optional<TooN::SE3<double> > pose_from_thumbnail_alignment(const TooN::Vector<6>& transform,
                                                                  const Camera& keyframe);

}  // namespace slam

#endif  // ORBWEAVE_SLAM_TRACKING_THUMBNAIL_POSE_H

// Two views of a scene of several depths as unit ray pairs, for tests and
// benchmarks of the two-view pose: the reference camera's ray and the second
// camera's ray of every tracked point, with the true relative pose.
#ifndef ORBWEAVE_TOOLS_SCENE_TWO_VIEW_H
#define ORBWEAVE_TOOLS_SCENE_TWO_VIEW_H

#include <utility>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>

namespace support {

struct TwoViewRays {
  // Reference camera to second camera, X_2 = R·X_1 + t, with |t| = 1.
  TooN::SE3<double> truth;
  // (reference ray, second ray), unit length.
  std::vector<std::pair<TooN::Vector<3>, TooN::Vector<3> > > rays;
};

// Ten frames of a walk around a table at 12.6 degrees per second, 1.5 m from
// its middle and 0.7 m above its top, turning to keep the table in view: 11 cm
// of sideways motion and a 4.2 degree turn, through a pinhole of focal length
// 500 pixels on a 640x480 image. 100 tracks: points on the table top (55 %),
// on a box standing on it (20 %) and on the floor beyond (25 %), each
// observation moved by up to 0.8 pixel of uniform noise; `wrong` of them
// (spread over the list) moved by up to 40 pixels in the second view.
TwoViewRays fixating_two_view(unsigned seed, int wrong = 6);

// The same scene, tracks and noise from the same reference camera, the second
// camera's centre moved by `move` (metres, in the reference camera's axes: x
// right, y down, z along the view) and the camera then turned by `turn`
// (radians, about its own axes).
TwoViewRays moved_two_view(const TooN::Vector<3>& move, const TooN::Vector<3>& turn, unsigned seed, int wrong = 6);

}  // namespace support

#endif  // ORBWEAVE_TOOLS_SCENE_TWO_VIEW_H

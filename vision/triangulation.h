// Two-view triangulation and the view-overlap score of two cameras.
//
// triangulate_normalized solves the direct linear transformation for camera 1 =
// [I | 0] and camera 2 = [R | t] (T = (R, t) maps camera-1 coordinates to
// camera-2 coordinates). With x1, x2 the normalised image points, the
// homogeneous point h satisfies A·h = 0 for
//
//   A = [ −1,  0, x1.x, 0 ]
//       [  0, −1, x1.y, 0 ]
//       [ x2.x·(R₂, t₂) − (R₀, t₀) ]
//       [ x2.y·(R₂, t₂) − (R₁, t₁) ]      (R_i the rows of R)
//
// and h is the right singular vector of A's smallest singular value; the point
// is (h0, h1, h2)/h3 in camera-1 coordinates. A is used unweighted; callers judge
// the result themselves (for example by its depth in both views).
//
// ray_angle_ok scores the overlap of two views with the same camera model from
// the angles between their optical axes projected on the x-z and y-z planes:
//
//   score = tan(max_x − angle_x)/tan(max_x) · tan(max_y − angle_y)/tan(max_y),
//
// 0 as soon as either angle exceeds its half-field maximum.
//
// All functions are pure and may run on any thread.
#ifndef ORBWEAVE_VISION_TRIANGULATION_H
#define ORBWEAVE_VISION_TRIANGULATION_H

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include "vision/camera_model.h"

namespace slam {

// Triangulates from two rays (non-zero z, each in its own camera's frame); each
// ray is divided by its z first, so the result does not depend on their scale.
// Degenerate input (a zero z, a point at infinity, non-finite values or entries
// of A beyond 1e100) gives infinite or not-a-number coordinates.
void triangulate(TooN::Vector<3>& point, const TooN::Vector<3>& ray1, const TooN::Vector<3>& ray2,
                 const TooN::SE3<double>& camera1_to_camera2);

// The triangulation itself, from normalised image points.
void triangulate_normalized(TooN::Vector<3>& point, const TooN::Vector<2>& x1,
                            const TooN::Vector<2>& x2, const TooN::SE3<double>& camera1_to_camera2);

// View overlap of poses a and b (world to camera): 1 for parallel optical axes,
// 0 when they diverge by the camera's field in x or y.
double ray_angle_ok(const TooN::SE3<double>& a, const TooN::SE3<double>& b,
                    const vision::CameraModel& camera_model);

}  // namespace slam

#endif  // ORBWEAVE_VISION_TRIANGULATION_H

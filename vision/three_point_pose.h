// Camera poses from three world points and their three viewing rays (the minimal
// absolute-pose problem).
//
// With the world triangle's sides a = |P3 − P2|, b = |P3 − P1|, c = |P2 − P1| and the
// angles between the unit rays (cos α = f2·f3, cos β = f1·f3, cos γ = f1·f2), the
// distances s_i of the points from the camera centre satisfy the law of cosines
//
//     a² = s2² + s3² − 2·s2·s3·cos α,  b² = s1² + s3² − 2·s1·s3·cos β,
//     c² = s1² + s2² − 2·s1·s2·cos γ.
//
// Eliminating s3 and s1 leaves a quartic in x = s2/s1; every positive root gives s1,
// s2 and s3, hence the camera-frame points Q_i = s_i·f_i, and the pose is the rigid
// motion taking the world triangle onto them.
//
// All functions are pure and may be called from any thread.
#ifndef ORBWEAVE_VISION_THREE_POINT_POSE_H
#define ORBWEAVE_VISION_THREE_POINT_POSE_H

#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>

namespace vision {

// Appends every pose (world to camera) that maps the three world points (rows of
// `points`) onto the three viewing rays (rows of `rays`, any length; camera frame).
// `poses` is not cleared. Returns the number of poses appended (0 to 4).
//
// Roots of the quartic at or below 0 are skipped; a root whose distance equation
// degenerates (zero denominator) is skipped with the line "skipped" on standard
// error. Degenerate input (collinear points, coincident rays) is not detected and
// shows as non-finite poses.
int pose_from_three_points(const TooN::Matrix<3>& points, const TooN::Matrix<3>& rays,
                           std::vector<TooN::SE3<double>>& poses);

// Real roots of x⁴ + a·x³ + b·x² + c·x + d = 0, written to `roots`; returns their
// number (0, 2 or 4). The quartic is depressed by x = y − a/4; for q² < 1e−18 it is
// solved as a quadratic in y² (roots −√z1, √z1, −√z2, √z2, shifted), otherwise by
// Ferrari's method through a root of the resolvent cubic, the pair of the "+√B"
// factor first.
int solve_quartic(double a, double b, double c, double d, double roots[4]);

// The rigid motion (R, t) with Q_i = R·P_i + t for the rows of the two triangles.
// R solves [P2−P1; P3−P1; (P3−P1)×(P2−P1)]·Rᵀ = [Q2−Q1; Q3−Q1; (Q3−Q1)×(Q2−Q1)]
// by Gaussian elimination and is then orthonormalised (orthonormalize_rotation
// marks a result that is no rotation with a NaN).
TooN::SE3<double> pose_from_triangles(const TooN::Matrix<3>& points,
                                      const TooN::Matrix<3>& camera_points);

}  // namespace vision

#endif  // ORBWEAVE_VISION_THREE_POINT_POSE_H

// Poses from plain rotation matrices that may carry the not-a-number mark, and the
// finiteness tests the solvers apply to their intermediate matrices.
//
// The pose solvers build rotations as 3x3 matrices and clean them with
// orthonormalize_rotation, which marks a matrix that is no proper rotation with a NaN
// in element (0, 0). TooN's SO3 re-orthonormalises every matrix assigned to it and
// asserts a positive determinant, so such a matrix must not reach it; the pose is then
// made entirely of NaN, which every later inlier or error test rejects.
#ifndef ORBWEAVE_VISION_POSE_MATRIX_H
#define ORBWEAVE_VISION_POSE_MATRIX_H

#include <cmath>

#include <TooN/TooN.h>
#include <TooN/se3.h>

namespace vision {

// Whether every element is finite (neither NaN nor infinite).
template <int R, int C, class P, class B>
bool all_finite(const TooN::Matrix<R, C, P, B>& m) {
  for (int r = 0; r < m.num_rows(); ++r)
    for (int c = 0; c < m.num_cols(); ++c)
      if (!std::isfinite(m[r][c])) return false;
  return true;
}

template <int N, class P, class B>
bool all_finite(const TooN::Vector<N, P, B>& v) {
  for (int i = 0; i < v.size(); ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// (rotation, translation) as a pose; all NaN unless the rotation is finite with a
// positive determinant and the translation is finite.
TooN::SE3<double> make_pose(const TooN::Matrix<3>& rotation, const TooN::Vector<3>& translation);

// The pose whose every element is NaN.
TooN::SE3<double> nan_pose();

// Whether every element of the pose is finite.
bool is_finite(const TooN::SE3<double>& pose);

}  // namespace vision

#endif  // ORBWEAVE_VISION_POSE_MATRIX_H

// Poses from plain rotation matrices that may carry the not-a-number mark, the
// finiteness tests the solvers apply to their intermediate matrices, and the guarded
// singular value decomposition they share.
//
// The pose solvers build rotations as 3x3 matrices and clean them with
// orthonormalize_rotation, which marks a matrix that is no proper rotation with a NaN
// in element (0, 0). TooN's SO3 re-orthonormalises every matrix assigned to it and
// asserts a positive determinant, so such a matrix must not reach it; the pose is then
// made entirely of NaN, which every later inlier or error test rejects.
#ifndef ORBWEAVE_VISION_POSE_MATRIX_H
#define ORBWEAVE_VISION_POSE_MATRIX_H

#include <cmath>

#include <TooN/GR_SVD.h>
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

// Whether TooN's Golub-Reinsch SVD is defined on m. Its iteration reads outside its
// arrays on non-finite input and can overflow into NaN on huge entries, so every entry
// must be finite and below 1e100 in magnitude.
template <int R, int C, class P, class B>
bool decomposable(const TooN::Matrix<R, C, P, B>& m) {
  for (int r = 0; r < m.num_rows(); ++r)
    for (int c = 0; c < m.num_cols(); ++c)
      if (!(std::fabs(m[r][c]) < 1e100)) return false;
  return true;
}

// TooN's Golub-Reinsch SVD (U and V as chosen) that says whether its factors mean
// anything: ok() is false when the matrix is not decomposable, in which case the zero
// matrix is decomposed in its place, or when the iteration did not converge.
template <int M, int N = M, bool WANT_U = true, bool WANT_V = true>
class Svd : public TooN::GR_SVD<M, N, double, WANT_U, WANT_V> {
 public:
  explicit Svd(const TooN::Matrix<M, N>& m) : Svd(m, decomposable(m)) {}

  bool ok() const { return decomposed_ && this->nError == 0; }

  // The index of the smallest singular value; on a tie the later one, which is the
  // last after sorting the values in decreasing order.
  int smallest_index() const {
    int smallest = 0;
    for (int i = 1; i < N; ++i)
      if (this->vDiagonal[i] <= this->vDiagonal[smallest]) smallest = i;
    return smallest;
  }

 private:
  Svd(const TooN::Matrix<M, N>& m, bool decomposed)
      : TooN::GR_SVD<M, N, double, WANT_U, WANT_V>(decomposed ? m : zeros()), decomposed_(decomposed) {}

  static const TooN::Matrix<M, N>& zeros() {
    static const TooN::Matrix<M, N> z = TooN::Zeros;
    return z;
  }

  bool decomposed_;
};

// (rotation, translation) as a pose; all NaN unless the rotation is finite with a
// positive determinant and the translation is finite.
TooN::SE3<double> make_pose(const TooN::Matrix<3>& rotation, const TooN::Vector<3>& translation);

// The pose whose every element is NaN.
TooN::SE3<double> nan_pose();

// Whether every element of the pose is finite.
bool is_finite(const TooN::SE3<double>& pose);

}  // namespace vision

#endif  // ORBWEAVE_VISION_POSE_MATRIX_H

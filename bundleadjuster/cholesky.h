// Cholesky factorisations A = L·Lᵀ of symmetric positive-definite matrices for
// the bundle adjusters, with every failure reported to the caller.
//
// Cholesky is the dense n×n case through LAPACK (dpotrf, dpotrs, dpotri). Its
// operations return LAPACK's status instead of asserting or throwing:
//   0      done;
//   k > 0  dpotrf: the leading minor of order k is not positive definite, the
//          factor is unusable; dpotri: the factor has a zero diagonal entry;
//   k < 0  argument −k of the LAPACK call was invalid.
// The adjusters decide what each status means for the step under way.
//
// invert_positive_definite_3x3 is the closed-form twin for the 3×3 point blocks,
// which are too small for a LAPACK call to pay off.
//
// A Cholesky object owns its matrix storage and is used by one thread.
#ifndef ORBWEAVE_BUNDLEADJUSTER_CHOLESKY_H
#define ORBWEAVE_BUNDLEADJUSTER_CHOLESKY_H

#include <vector>

#include <TooN/TooN.h>

namespace bundleadjuster {

class Cholesky {
 public:
  typedef TooN::Matrix<TooN::Dynamic, TooN::Dynamic, double, TooN::Reference::ColMajor> MatrixRef;

  Cholesky() : n_(0) {}

  // Makes the matrix n×n and zero (the storage is kept for later sizes no larger).
  void resize_and_zero(int n);
  int size() const { return n_; }

  // The matrix to factor, column major, written by the caller. factor reads its
  // lower triangle; after factor it holds L in the lower triangle.
  MatrixRef matrix() { return MatrixRef(data(), n_, n_); }

  // dpotrf on the lower triangle.
  int factor();
  // Solves A·x = b with the factor (dpotrs); x overwrites the n values at `b`.
  int solve(double* b) const;
  // Replaces the factor by A⁻¹ (dpotri), mirrored into a full symmetric matrix.
  int invert();

 private:
  double* data() { return storage_.empty() ? &dummy_ : storage_.data(); }
  const double* data() const { return storage_.empty() ? &dummy_ : storage_.data(); }

  int n_;
  std::vector<double> storage_;
  double dummy_ = 0;  // a valid pointer for LAPACK when n is 0
};

// Inverse of a symmetric 3×3 matrix (lower triangle read) from its Cholesky
// factor. False, with `inverse` unchanged, when a pivot is not positive (or not a
// number): the matrix is not positive definite.
bool invert_positive_definite_3x3(const TooN::Matrix<3>& a, TooN::Matrix<3>& inverse);

}  // namespace bundleadjuster

#endif  // ORBWEAVE_BUNDLEADJUSTER_CHOLESKY_H

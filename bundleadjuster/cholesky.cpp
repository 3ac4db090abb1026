/*
 * Factors, solves and inverts symmetric positive-definite matrices, through LAPACK for n×n and in
 * closed form for 3×3. For the n×n case the calls share one column-major buffer that is
 * overwritten in place: size it, write the lower triangle, factor, then solve as often as needed
 * or invert once. Solving and inverting both read the factor, so they need a factorisation that
 * returned 0, and after inverting the factor is gone and solving is no longer possible. The 3×3
 * routine keeps no state and shares nothing with the buffer.
 */
#include "bundleadjuster/cholesky.h"

#include <algorithm>
#include <cmath>

#include <TooN/lapack.h>

namespace bundleadjuster {

void Cholesky::resize_and_zero(int n) {
  n_ = std::max(n, 0);
  // Assigning clears every entry, so sums can be accumulated into the matrix without leftovers
  // from an earlier factor. The cast comes before the product so that it is formed in size_t: n =
  // 50000 gives 2500000000 entries, more than a 32-bit int holds.
  storage_.assign(static_cast<size_t>(n_) * n_, 0.0);
}

int Cholesky::factor() {
  const char uplo = 'L';
  TooN::FortranInteger n = n_;
  // LAPACK demands a leading dimension of at least 1 even for an empty matrix; passing 0 would
  // come back as status -4, since lda is the fourth argument.
  TooN::FortranInteger lda = std::max(n_, 1);
  TooN::FortranInteger info = 0;
  TooN::dpotrf_(&uplo, &n, data(), &lda, &info);
  return info;
}

int Cholesky::solve(double* b) const {
  const char uplo = 'L';
  TooN::FortranInteger n = n_;
  TooN::FortranInteger nrhs = 1;
  TooN::FortranInteger lda = std::max(n_, 1);
  TooN::FortranInteger ldb = std::max(n_, 1);
  TooN::FortranInteger info = 0;
  double none = 0;
  // With n = 0 the caller's pointer is not handed on, so it may be null then; LAPACK gets the
  // address of a local instead.
  TooN::dpotrs_(&uplo, &n, &nrhs, data(), &lda, n_ > 0 ? b : &none, &ldb, &info);
  return info;
}

int Cholesky::invert() {
  const char uplo = 'L';
  TooN::FortranInteger n = n_;
  TooN::FortranInteger lda = std::max(n_, 1);
  TooN::FortranInteger info = 0;
  TooN::dpotri_(&uplo, &n, data(), &lda, &info);
  if (info != 0) return info;
  double* a = data();
  // dpotri writes the lower triangle only, so each entry below the diagonal is copied to its
  // mirror place. In column-major order (r, c) lies at c·n + r: for n = 3, entry (2, 0) at index 2
  // goes to (0, 2) at index 6. A failed inversion has returned before this, leaving the matrix
  // unmirrored.
  for (int c = 0; c < n_; ++c)
    for (int r = c + 1; r < n_; ++r) a[r * n_ + c] = a[c * n_ + r];
  return 0;
}

bool invert_positive_definite_3x3(const TooN::Matrix<3>& a, TooN::Matrix<3>& inverse) {
  // A = L·Lᵀ, then A⁻¹ = L⁻ᵀ·L⁻¹ with L⁻¹ lower triangular. "!(x > 0)" also
  // rejects a pivot that is not a number.
  const double d0 = a(0, 0);
  // Each pivot is tested before its square root is taken and used as a divisor, so no later step
  // divides by zero or takes the root of a negative number.
  if (!(d0 > 0)) return false;
  const double l00 = std::sqrt(d0);
  const double l10 = a(1, 0) / l00;
  const double l20 = a(2, 0) / l00;
  const double d1 = a(1, 1) - l10 * l10;
  // This pivot is what remains of a(1, 1) once the first column is eliminated. With a(0, 0) = 4,
  // a(1, 0) = 2 and a(1, 1) = 1, l10 is 1 and d1 is 0, so the singular block is rejected although
  // its diagonal is positive.
  if (!(d1 > 0)) return false;
  const double l11 = std::sqrt(d1);
  const double l21 = (a(2, 1) - l20 * l10) / l11;
  const double d2 = a(2, 2) - l20 * l20 - l21 * l21;
  if (!(d2 > 0)) return false;
  const double l22 = std::sqrt(d2);

  // M = L⁻¹.
  const double m00 = 1 / l00;
  const double m11 = 1 / l11;
  const double m22 = 1 / l22;
  const double m10 = -l10 * m00 / l11;
  const double m21 = -l21 * m11 / l22;
  const double m20 = -(l20 * m00 + l21 * m10) / l22;

  // A⁻¹ = Mᵀ·M.
  inverse(0, 0) = m00 * m00 + m10 * m10 + m20 * m20;
  // The first write to the result happens after the last pivot test and the last read of the
  // input, so a failure leaves the result untouched and both arguments may be the same matrix.
  // Because M is lower triangular, the sum for entry (i, j) starts at row max(i, j).
  inverse(1, 1) = m11 * m11 + m21 * m21;
  inverse(2, 2) = m22 * m22;
  inverse(1, 0) = inverse(0, 1) = m10 * m11 + m20 * m21;
  inverse(2, 0) = inverse(0, 2) = m20 * m22;
  inverse(2, 1) = inverse(1, 2) = m21 * m22;
  return true;
}

}  // namespace bundleadjuster

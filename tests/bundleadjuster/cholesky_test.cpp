/*
 * Checks the dense Cholesky solver and the closed-form 3x3 inverse against known solutions and
 * against each other. A matrix is loaded, factored in place, and then used by solve() and
 * invert(), so factor() has to succeed before either. Solving comes before inverting, because
 * matrix() holds the inverse afterwards. The random matrices come from fixed seeds, which makes
 * failures repeatable.
 */
#include "bundleadjuster/cholesky.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using bundleadjuster::Cholesky;

// A random symmetric positive-definite matrix: Aᵀ·A + n·I.
TooN::Matrix<> random_spd(int n, std::mt19937& random) {
  std::uniform_real_distribution<double> value(-1, 1);
  TooN::Matrix<> a(n, n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) a(r, c) = value(random);
  // AᵀA has no negative eigenvalues, so adding n to the diagonal makes the smallest at least n.
  // The largest is at most n² + n, which keeps the condition number within n + 1, or 49 for n =
  // 48, and makes the 1e-12 tolerances attainable.
  TooN::Matrix<> spd = a.T() * a;
  for (int k = 0; k < n; ++k) spd(k, k) += n;
  return spd;
}

void load(Cholesky& cholesky, const TooN::Matrix<>& a) {
  // Sizing comes first, because assigning to a TooN matrix does not resize it.
  cholesky.resize_and_zero(a.num_rows());
  cholesky.matrix() = a;
}

TEST(Cholesky, SolvesAndInvertsPositiveDefiniteMatrices) {
  std::mt19937 random(7);
  for (int n : {1, 6, 48}) {
    const TooN::Matrix<> a = random_spd(n, random);
    std::vector<double> x(n);
    for (int k = 0; k < n; ++k) x[k] = k - n / 2.0;
    std::vector<double> b(n, 0.0);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) b[r] += a(r, c) * x[c];

    Cholesky cholesky;
    load(cholesky, a);
    ASSERT_EQ(cholesky.factor(), 0);
    // The solution replaces the right-hand side in b, hence the comparison of b with x.
    ASSERT_EQ(cholesky.solve(b.data()), 0);
    for (int k = 0; k < n; ++k) EXPECT_NEAR(b[k], x[k], 1e-12) << n;

    // The factor is still intact after solve(), so no second factorisation is needed.
    ASSERT_EQ(cholesky.invert(), 0);
    const TooN::Matrix<> product = a * TooN::Matrix<>(cholesky.matrix());
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) EXPECT_NEAR(product(r, c), r == c ? 1.0 : 0.0, 1e-12) << n;
  }
}

TEST(Cholesky, ReportsMatricesThatAreNotPositiveDefinite) {
  // The leading minor of order 2 is negative: LAPACK's status says so, nothing asserts.
  Cholesky cholesky;
  // The leading 2x2 block has determinant 1·1 − 2·2 = −3, so the status is 2, the order of the
  // failing minor.
  load(cholesky, TooN::Matrix<>(TooN::Matrix<3>(TooN::Data(1.0, 2.0, 0.0, 2.0, 1.0, 0.0, 0.0, 0.0, 1.0))));
  EXPECT_EQ(cholesky.factor(), 2);
  // A zero first pivot already fails, since the factorisation needs strictly positive pivots.
  load(cholesky, TooN::Matrix<>(TooN::Matrix<3>(TooN::Zeros)));
  EXPECT_EQ(cholesky.factor(), 1);

  // An empty system is solved trivially.
  cholesky.resize_and_zero(0);
  EXPECT_EQ(cholesky.factor(), 0);
  EXPECT_EQ(cholesky.solve(nullptr), 0);
}

TEST(Cholesky, ClosedFormThreeByThreeAgreesWithLapack) {
  std::mt19937 random(11);
  for (int trial = 0; trial < 20; ++trial) {
    const TooN::Matrix<3> a = random_spd(3, random);
    TooN::Matrix<3> closed;
    ASSERT_TRUE(bundleadjuster::invert_positive_definite_3x3(a, closed));
    Cholesky cholesky;
    load(cholesky, a);
    ASSERT_EQ(cholesky.factor(), 0);
    ASSERT_EQ(cholesky.invert(), 0);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(closed(r, c), cholesky.matrix()(r, c), 1e-12);
  }
  // The marker shows that a rejected matrix leaves the output argument untouched.
  const TooN::Matrix<3> marker = TooN::Identity * 7.0;
  const TooN::Matrix<3> singular = TooN::Data(1.0, 1.0, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, 1.0);
  const TooN::Matrix<3> indefinite = TooN::Data(1.0, 0.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0, 1.0);
  // Ordered comparisons with NaN are false, so a rejection written as "determinant <= 0" would let
  // this one through.
  const TooN::Matrix<3> not_a_number = TooN::Identity * std::nan("");
  for (const TooN::Matrix<3>& bad : {singular, indefinite, not_a_number}) {
    TooN::Matrix<3> inverse = marker;
    EXPECT_FALSE(bundleadjuster::invert_positive_definite_3x3(bad, inverse));
    EXPECT_EQ(inverse(0, 0), 7.0);
  }
}

}  // namespace

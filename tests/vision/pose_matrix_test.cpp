/*
 * Checks the singular value decomposition on diagonal, identity and unusable matrices: the order
 * and sign of the values, the choice of the smallest, and the refusal of entries that are not
 * finite or are too large.
 */
#include "vision/pose_matrix.h"

#include <limits>

#include <gtest/gtest.h>

namespace {

TEST(Svd, DecomposesMatricesOfModerateFiniteEntries) {
  const TooN::Matrix<3> m = TooN::Data(2.0, 0.0, 0.0, 0.0, -5.0, 0.0, 0.0, 0.0, 1.0);
  vision::Svd<3> svd(m);
  ASSERT_TRUE(svd.ok());
  EXPECT_EQ(svd.smallest_index(), 2);
  svd.reorder();
  // Singular values are not negative, so the entry -5 appears as 5 and comes first after
  // reordering.
  EXPECT_NEAR(svd.get_diagonal()[0], 5.0, 1e-12);
  EXPECT_NEAR(svd.get_diagonal()[1], 2.0, 1e-12);
  EXPECT_NEAR(svd.get_diagonal()[2], 1.0, 1e-12);
}

TEST(Svd, RefusesNonFiniteAndHugeEntries) {
  const double cases[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), 1e100};
  for (const double bad : cases) {
    TooN::Matrix<4> m = TooN::Identity;
    m[2][1] = bad;
    EXPECT_FALSE(vision::decomposable(m)) << bad;
    EXPECT_FALSE(vision::Svd<4>(m).ok()) << bad;
  }
  TooN::Matrix<4> m = TooN::Identity;
  // Just under the refused 1e100, this pins the limit from the accepted side.
  m[2][1] = 9.9e99;
  EXPECT_TRUE(vision::decomposable(m));
}

TEST(Svd, SmallestIndexTakesTheLaterOfEqualValues) {
  // Equal singular values: the last one, as after sorting in decreasing order.
  const TooN::Matrix<3> identity = TooN::Identity;
  vision::Svd<3> svd(identity);
  ASSERT_TRUE(svd.ok());
  EXPECT_EQ(svd.smallest_index(), 2);
}

}  // namespace

#include "bundleadjuster/problem.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using bundleadjuster::PointBlock;

TEST(PointBlock, InvertsTheDampedBlockOrGivesNoStep) {
  PointBlock point(TooN::makeVector(1.0, 2.0, 3.0), 5, false);
  point.V = TooN::Data(4.0, 1.0, 0.0, 1.0, 3.0, 0.5, 0.0, 0.5, 2.0);
  ASSERT_TRUE(point.invert(0.5));
  TooN::Matrix<3> damped = point.V;
  for (int k = 0; k < 3; ++k) damped(k, k) *= 1.5;
  const TooN::Matrix<3> product = damped * point.V_inverse;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(product(r, c), r == c ? 1.0 : 0.0, 1e-14);

  // A coordinate no measurement constrains, and a block that is not positive
  // definite although its diagonal is: both leave the point where it is.
  const TooN::Matrix<3> zero_diagonal = TooN::Data(4.0, 1.0, 0.0, 1.0, 3.0, 0.0, 0.0, 0.0, 0.0);
  const TooN::Matrix<3> indefinite = TooN::Data(1.0, 2.0, 0.0, 2.0, 1.0, 0.0, 0.0, 0.0, 1.0);
  for (const TooN::Matrix<3>& v : {zero_diagonal, indefinite}) {
    point.V = v;
    EXPECT_FALSE(point.invert(0.001));
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(point.V_inverse(r, c), 0.0);
  }
}

TEST(BundleAdjusterRecords, MeasurementScaleAndExceptionText) {
  const bundleadjuster::Measurement m(10, 20, 1, 2, 16);  // level 2
  EXPECT_EQ(m.scale, 0.25);
  EXPECT_FALSE(m.outlier);
  EXPECT_FALSE(m.capped);

  // The exception keeps its own copy of a message composed for the throw.
  const bundleadjuster::BundleAdjusterException e(std::string("Invalid ") + std::to_string(7));
  EXPECT_STREQ(e.what(), "Invalid 7");
}

}  // namespace

#include "slam/mapping/basic_initializer.h"

#include <cmath>
#include <vector>

#include <TooN/so3.h>
#include <gtest/gtest.h>

#include "slam/mapping/basic_initializer_impl.h"
#include "tests/support/scoped_config.h"
#include "tests/support/sequence.h"

namespace {

double angle_between(const TooN::Vector<3>& a, const TooN::Vector<3>& b) {
  return std::acos(std::max(-1.0, std::min(1.0, (a * b) / std::sqrt((a * a) * (b * b)))));
}

// Runs the initializer over the sideways sequence; the first accepting frame
// (−1 when none within `limit`) and its pose.
int first_acceptance(slam::BasicInitializer& initializer, int limit, TooN::SE3<double>& pose) {
  const support::Sequence& sequence = support::sideways_sequence();
  for (int k = 0; k < limit && k < sequence.size(); ++k) {
    const boost::optional<TooN::SE3<double> > result =
        initializer.process(sequence.pyramid(k), sequence.camera(), sequence.frame(k).gravity,
                            sequence.frame(k).gyro, support::Sequence::kFrameInterval);
    if (result) {
      pose = *result;
      return k;
    }
  }
  return -1;
}

TEST(BasicInitializer, AcceptsTheSidewaysSequenceWithTheTrueMotion) {
  support::ScopedBaseConfig config;
  const support::Sequence& sequence = support::sideways_sequence();
  slam::BasicInitializer initializer;
  TooN::SE3<double> pose;
  const int k = first_acceptance(initializer, 30, pose);
  ASSERT_GE(k, 0) << "no acceptance within 30 frames";
  const TooN::SE3<double> truth = sequence.frame(k).pose * sequence.frame(0).pose.inverse();
  const double t_error = angle_between(pose.get_translation(), truth.get_translation());
  const double r_error =
      std::sqrt((pose.get_rotation() * truth.get_rotation().inverse()).ln() *
                (pose.get_rotation() * truth.get_rotation().inverse()).ln());
  std::printf("accepted at frame %d, t error %.3f deg, R error %.4f deg, good %zu\n", k, t_error * 180 / M_PI,
              r_error * 180 / M_PI, initializer.corner_ids().size());
  EXPECT_LT(t_error, 3 * M_PI / 180);
  EXPECT_LT(r_error, 0.5 * M_PI / 180);
  EXPECT_EQ(initializer.corner_ids().size(), initializer.correspondences().size());
  EXPECT_GE(initializer.corner_ids().size(), 10u);
}

}  // namespace

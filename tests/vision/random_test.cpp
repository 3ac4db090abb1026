/*
 * Reseeding with the same value must replay the interleaved int and double draws exactly, and a
 * thousand further draws must stay within 0..RAND_MAX and [0, 1).
 */
#include "vision/random.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

TEST(RandomStreams, ReseedingRepeatsBothStreams) {
  vision::seed_random(7);
  const int a = vision::random_int();
  const double b = vision::random_double();
  vision::seed_random(7);
  EXPECT_EQ(vision::random_int(), a);
  EXPECT_EQ(vision::random_double(), b);
  for (int i = 0; i < 1000; ++i) {
    const int v = vision::random_int();
    const double d = vision::random_double();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, RAND_MAX);
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
  }
}

}  // namespace

/* The public header as a C99 program sees it: it compiles on its own with
 * -std=c99 -pedantic -Wall -Wextra -Werror, and its enumerations and records
 * have the values and the x86-64 layout that hosts and language bindings rely on. */
#include <orbweave/orbweave.h>

#include <stddef.h>
#include <stdio.h>

static int failures = 0;

static void expect_equal(const char* what, long actual, long expected) {
  if (actual != expected) {
    fprintf(stderr, "%s is %ld, expected %ld\n", what, actual, expected);
    ++failures;
  }
}

#define EXPECT_VALUE(expression, expected) expect_equal(#expression, (long)(expression), (long)(expected))
#define EXPECT_OFFSET(type, member, expected) \
  expect_equal("offsetof(" #type ", " #member ")", (long)offsetof(type, member), (long)(expected))

static void check_enumerations(void) {
  EXPECT_VALUE(ORBWEAVE_RGB_565, 0);
  EXPECT_VALUE(ORBWEAVE_NV21, 1);
  EXPECT_VALUE(ORBWEAVE_BGRA_8888, 2);
  EXPECT_VALUE(ORBWEAVE_GRAY_8, 3);

  EXPECT_VALUE(ORBWEAVE_NOT_CREATED, 0);
  EXPECT_VALUE(ORBWEAVE_WAITING_FOR_CAMERA_FRAMES, 1);
  EXPECT_VALUE(ORBWEAVE_IDLE, 2);
  EXPECT_VALUE(ORBWEAVE_INITIALIZING, 3);
  EXPECT_VALUE(ORBWEAVE_TRACKING_SLAM_MAP, 4);
  EXPECT_VALUE(ORBWEAVE_RELOCALIZING, 5);
  EXPECT_VALUE(ORBWEAVE_LOOKING_FOR_IMAGES, 6);
  EXPECT_VALUE(ORBWEAVE_TRACKING_IMAGES, 7);
  EXPECT_VALUE(sizeof(orbweave_video_format), 4);
  EXPECT_VALUE(sizeof(orbweave_state), 4);
}

static void check_records(void) {
  EXPECT_VALUE(sizeof(orbweave_context), 28);
  EXPECT_OFFSET(orbweave_context, video_format, 0);
  EXPECT_OFFSET(orbweave_context, video_width, 4);
  EXPECT_OFFSET(orbweave_context, video_height, 8);
  EXPECT_OFFSET(orbweave_context, viewport_width, 12);
  EXPECT_OFFSET(orbweave_context, viewport_height, 16);
  EXPECT_OFFSET(orbweave_context, video_crop_x, 20);
  EXPECT_OFFSET(orbweave_context, video_crop_y, 24);

  EXPECT_VALUE(sizeof(orbweave_matrix_4x4), 64);
  EXPECT_OFFSET(orbweave_matrix_4x4, data, 0);

  EXPECT_VALUE(sizeof(orbweave_vector_3), 12);
  EXPECT_OFFSET(orbweave_vector_3, x, 0);
  EXPECT_OFFSET(orbweave_vector_3, y, 4);
  EXPECT_OFFSET(orbweave_vector_3, z, 8);

  EXPECT_VALUE(sizeof(orbweave_vector_2), 8);
  EXPECT_OFFSET(orbweave_vector_2, x, 0);
  EXPECT_OFFSET(orbweave_vector_2, y, 4);

  EXPECT_VALUE(sizeof(orbweave_point_cloud), 24);
  EXPECT_OFFSET(orbweave_point_cloud, points, 0);
  EXPECT_OFFSET(orbweave_point_cloud, point_ids, 8);
  EXPECT_OFFSET(orbweave_point_cloud, size, 16);

  EXPECT_VALUE(sizeof(orbweave_tracked_image), 16);
  EXPECT_OFFSET(orbweave_tracked_image, name, 0);
  EXPECT_OFFSET(orbweave_tracked_image, width, 8);
  EXPECT_OFFSET(orbweave_tracked_image, height, 12);

  EXPECT_VALUE(sizeof(orbweave_tracked_images), 16);
  EXPECT_OFFSET(orbweave_tracked_images, images, 0);
  EXPECT_OFFSET(orbweave_tracked_images, count, 8);
}

int main(void) {
  check_enumerations();
  check_records();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("orbweave.h: enumerations and records as expected\n");
  return 0;
}

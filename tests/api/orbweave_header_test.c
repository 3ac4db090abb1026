/* The public header as a C99 program sees it: it compiles on its own with
 * -std=c99 -pedantic -Wall -Wextra -Werror, its enumerations and records have
 * the values and the x86-64 layout that hosts and language bindings rely on,
 * and every function links and answers its neutral result while no context
 * exists (the three configuration calls act without one). */
#include <orbweave/orbweave.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* Compares what the header promises with literal numbers and reports through one shared counter.
   Each check function passes its values through two macros to a single comparison, which prints a
   mismatch and carries on, so one run shows all the differences it meets. Only main turns the
   counter into an exit status. Order matters: the checks without a context must run before the
   refused-format check, the one place that creates a context and destroys it again. */
static int failures = 0;

static void expect_equal(const char* what, long actual, long expected) {
  if (actual != expected) {
    fprintf(stderr, "%s is %ld, expected %ld\n", what, actual, expected);
    ++failures;
  }
}

/* The # operator takes the argument as spelled, so a failure prints the enumerator's name or the
   whole condition rather than its value. The casts to long let enumerators, sizes and 0/1
   conditions share one comparison function. */
#define EXPECT_VALUE(expression, expected) expect_equal(#expression, (long)(expression), (long)(expected))
#define EXPECT_OFFSET(type, member, expected) \
  expect_equal("offsetof(" #type ", " #member ")", (long)offsetof(type, member), (long)(expected))

/* The expected values are written out as literals, so inserting or reordering an enumerator in the
   header fails here instead of silently shifting what a binding passes by number. */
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
  /* C leaves the size of an enumeration to the implementation, so it is pinned here; the context
     record below relies on it, with video_width at offset 4 directly after video_format. */
  EXPECT_VALUE(sizeof(orbweave_video_format), 4);
  EXPECT_VALUE(sizeof(orbweave_state), 4);
}

#define STRINGIFY(x) #x
/* The extra level is needed because # stops its operand from being expanded:
   NUMBER_TEXT(ORBWEAVE_VERSION_MAJOR) gives the number's text, while STRINGIFY alone would give
   the macro's name. */
#define NUMBER_TEXT(x) STRINGIFY(x)

/* The version string spells the three numbers, and the single number combines
 * them; all usable in #if. */
static void check_version(void) {
#if !(ORBWEAVE_VERSION_MAJOR >= 1 && ORBWEAVE_VERSION == ORBWEAVE_VERSION_MAJOR * 10000 + \
      ORBWEAVE_VERSION_MINOR * 100 + ORBWEAVE_VERSION_PATCH)
#error "ORBWEAVE_VERSION does not combine the three numbers"
#endif
  /* Adjacent literals join into one string, so 1, 2 and 3 must read "1.2.3". The three macros have
     to be bare numbers, since parentheses or a suffix would appear in the text. */
  EXPECT_VALUE(strcmp(ORBWEAVE_VERSION_STRING, NUMBER_TEXT(ORBWEAVE_VERSION_MAJOR) "." NUMBER_TEXT(
                                                   ORBWEAVE_VERSION_MINOR) "." NUMBER_TEXT(ORBWEAVE_VERSION_PATCH)),
               0);
  /* Minor and patch have two decimal digits each in the combined number: 1.2.3 gives 10203, but
     1.100.0 would give 20000, the same as 2.0.0. */
  EXPECT_VALUE(ORBWEAVE_VERSION_MINOR < 100 && ORBWEAVE_VERSION_PATCH < 100, 1);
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

  /* Two 8-byte pointers put size at 16. The pointers also align the record to 8 bytes, so the
     total is 24 even where size itself takes only 4. */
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

static int all_zero(const float* values, int count) {
  int i;
  for (i = 0; i < count; ++i) {
    if (values[i] != 0.0f) return 0;
  }
  return 1;
}

static int is_identity(const orbweave_matrix_4x4* m) {
  int i;
  for (i = 0; i < 16; ++i) {
    /* Indices 0, 5, 10 and 15 are the diagonal, so the test holds for row-major and column-major
       storage alike. The comparison is exact, with no tolerance. */
    if (m->data[i] != ((i % 5 == 0) ? 1.0f : 0.0f)) return 0;
  }
  return 1;
}

/* Every function without a context: nothing happens, neutral results. */
static void check_without_context(void) {
  /* Four bytes are far less than a real frame; they suffice only because the call below is made
     while no context exists. */
  char pixels[4] = {0, 0, 0, 0};
  orbweave_context context;
  orbweave_matrix_4x4 matrix;
  orbweave_vector_3 v3;
  orbweave_vector_2 v2;
  orbweave_tracked_images images;

  orbweave_destroy();
  orbweave_on_accelerometer_update(0.0f, 0.0f, 1.0f, 0.0);
  orbweave_on_device_motion_update(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0);
  orbweave_on_camera_frame(pixels, 0.0);
  EXPECT_VALUE(orbweave_get_state(), ORBWEAVE_NOT_CREATED);
  context = orbweave_get_context();
  /* The fields are joined into one 0/1 value, so a failure prints the whole condition but not
     which field differed. */
  EXPECT_VALUE(context.video_format == 0 && context.video_width == 0 && context.video_height == 0 &&
                   context.viewport_width == 0 && context.viewport_height == 0 && context.video_crop_x == 0 &&
                   context.video_crop_y == 0, 1);

  matrix = orbweave_get_camera_matrix();
  EXPECT_VALUE(is_identity(&matrix), 1);
  matrix = orbweave_get_camera_pose();
  EXPECT_VALUE(is_identity(&matrix), 1);
  /* The neutral frustum is all zeros, unlike the camera matrix and pose above, which are
     identities. */
  matrix = orbweave_get_frustum(0.1f, 100.0f);
  EXPECT_VALUE(all_zero(matrix.data, 16), 1);
  v3 = orbweave_map_to_camera(1.0f, 2.0f, 3.0f);
  EXPECT_VALUE(v3.x == 0.0f && v3.y == 0.0f && v3.z == 0.0f, 1);
  v3 = orbweave_camera_to_map(1.0f, 2.0f, 3.0f);
  EXPECT_VALUE(v3.x == 0.0f && v3.y == 0.0f && v3.z == 0.0f, 1);
  v2 = orbweave_camera_to_video(1.0f, 2.0f, 3.0f);
  EXPECT_VALUE(v2.x == 0.0f && v2.y == 0.0f, 1);
  v3 = orbweave_video_to_camera(1.0f, 2.0f);
  EXPECT_VALUE(v3.x == 0.0f && v3.y == 0.0f && v3.z == 0.0f, 1);
  v2 = orbweave_video_to_viewport(1.0f, 2.0f);
  EXPECT_VALUE(v2.x == 0.0f && v2.y == 0.0f, 1);
  v2 = orbweave_viewport_to_video(1.0f, 2.0f);
  EXPECT_VALUE(v2.x == 0.0f && v2.y == 0.0f, 1);
  v3 = orbweave_get_gravity_vector();
  EXPECT_VALUE(v3.x == 0.0f && v3.y == 0.0f && v3.z == 0.0f, 1);

  EXPECT_VALUE(orbweave_get_points() == NULL, 1);
  orbweave_destroy_point_cloud(NULL);
  EXPECT_VALUE(orbweave_point_cloud_size(), 0);
  EXPECT_VALUE(orbweave_get_point_cloud_revision(), -1);

  /* These calls return nothing, so their lack of effect is read from the empty image list and the
     unchanged state further down. */
  orbweave_add_image_target("target", "missing.model", 1.0f, 1.0f);
  orbweave_activate_image_target("target");
  orbweave_deactivate_image_target("target");
  orbweave_remove_image_target("target");
  images = orbweave_get_tracked_images();
  EXPECT_VALUE(images.images == NULL && images.count == 0, 1);
  v2 = orbweave_get_image_dimensions();
  EXPECT_VALUE(v2.x == 0.0f && v2.y == 0.0f, 1);

  orbweave_reset();
  orbweave_start_slam();
  orbweave_disable_map_expansion();
  orbweave_enable_map_expansion();
  orbweave_load_map("missing-map-file");
  orbweave_save_current_map("never-written-map-file");
  /* Opening for reading fails when the file is absent, which shows that the save wrote nothing. A
     file of this name already in the working directory would fail the check. */
  EXPECT_VALUE(fopen("never-written-map-file", "rb") == NULL, 1);
  EXPECT_VALUE(orbweave_get_state(), ORBWEAVE_NOT_CREATED);

  /* The configuration calls act without a context. */
  orbweave_init_config("x86_64");
  orbweave_load_config_path("/nonexistent-folder", "x86_64");
  orbweave_set_config_value("vision.camera_parameters", "1;0;1;0.5;0.5");
  EXPECT_VALUE(orbweave_get_state(), ORBWEAVE_NOT_CREATED);
}

/* Creations with a format outside the four values are refused and leave
 * what was there. */
static void check_refused_formats(void) {
  /* 4 is the first value past ORBWEAVE_GRAY_8; the -1 below tries the other side of the range. */
  orbweave_create(480, 640, 640, 480, (orbweave_video_format)4, "x86_64");
  EXPECT_VALUE(orbweave_get_state(), ORBWEAVE_NOT_CREATED);
  orbweave_create(320, 480, 480, 360, ORBWEAVE_GRAY_8, "x86_64");
  orbweave_create(480, 640, 640, 480, (orbweave_video_format)-1, "x86_64");
  orbweave_create(480, 640, 640, 480, (orbweave_video_format)4, "x86_64");
  /* The refused calls asked for a video 640 wide, so 480 shows that the accepted context survived
     both of them. */
  EXPECT_VALUE(orbweave_get_context().video_width, 480);
  EXPECT_VALUE(orbweave_get_state(), ORBWEAVE_WAITING_FOR_CAMERA_FRAMES);
  orbweave_destroy();
  EXPECT_VALUE(orbweave_get_state(), ORBWEAVE_NOT_CREATED);
}

int main(void) {
  check_enumerations();
  check_version();
  check_records();
  check_without_context();
  check_refused_formats();
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("orbweave.h: enumerations and records as expected\n");
  return 0;
}

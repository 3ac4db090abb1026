/* A tiny host of the installed kit: it includes only the public header and
 * links only what the installed package or orbweave.pc names. */
#include "host_checks.h"

#include <orbweave/orbweave.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define STRINGIFY(x) #x
#define NUMBER_TEXT(x) STRINGIFY(x)

static int check(int condition, const char* what) {
  if (!condition) fprintf(stderr, "consumer: %s\n", what);
  return condition ? 0 : 1;
}

int orbweave_host_checks(const char* model_path) {
  enum { kWidth = 320, kHeight = 240 };
  int failures = 0;
  int k;
  char* frame = malloc(kWidth * kHeight);
  if (frame == NULL) return 1;
  memset(frame, 100, kWidth * kHeight);

  /* The version macros agree with each other and with the package that was
   * found (the CMake build passes the package's version). */
  failures += check(strcmp(ORBWEAVE_VERSION_STRING, NUMBER_TEXT(ORBWEAVE_VERSION_MAJOR) "." NUMBER_TEXT(
                                                        ORBWEAVE_VERSION_MINOR) "." NUMBER_TEXT(ORBWEAVE_VERSION_PATCH)) == 0,
                    "version string and numbers");
  failures += check(ORBWEAVE_VERSION == ORBWEAVE_VERSION_MAJOR * 10000 + ORBWEAVE_VERSION_MINOR * 100 +
                                            ORBWEAVE_VERSION_PATCH,
                    "version number");
#ifdef ORBWEAVE_PACKAGE_VERSION
  failures += check(strcmp(ORBWEAVE_VERSION_STRING, ORBWEAVE_PACKAGE_VERSION) == 0,
                    "the header's version is the CMake package's");
#endif

  failures += check(orbweave_get_state() == ORBWEAVE_NOT_CREATED, "state before creation");
  orbweave_create(kHeight, kWidth, kWidth, kHeight, ORBWEAVE_GRAY_8, "x86_64");
  failures += check(orbweave_get_state() == ORBWEAVE_WAITING_FOR_CAMERA_FRAMES, "state after creation");
  /* A frame before the first motion reading is dropped with a warning banner
   * on standard error (which the installation test looks for). */
  orbweave_on_camera_frame(frame, 0.0);
  failures += check(orbweave_get_state() == ORBWEAVE_WAITING_FOR_CAMERA_FRAMES, "a frame before any reading");
  orbweave_on_accelerometer_update(0.0f, 1.0f, 0.0f, 0.0);
  for (k = 0; k < 3; ++k) orbweave_on_camera_frame(frame, k / 30.0);
  failures += check(orbweave_get_state() == ORBWEAVE_IDLE, "state after grey frames");
  if (model_path != NULL) {
    /* A model made by the installed make_target_model registers: activating
     * it sends the idle kit scanning. */
    orbweave_add_image_target("own", model_path, 0.2f, -1.0f);
    orbweave_activate_image_target("own");
    orbweave_on_camera_frame(frame, 0.1);
    failures += check(orbweave_get_state() == ORBWEAVE_LOOKING_FOR_IMAGES, "scanning for the host's own target");
    orbweave_deactivate_image_target("own");
    orbweave_reset();
  }
  orbweave_start_slam();
  orbweave_on_camera_frame(frame, 0.2);
  failures += check(orbweave_get_state() == ORBWEAVE_INITIALIZING, "state after the start");
  orbweave_destroy();
  failures += check(orbweave_get_state() == ORBWEAVE_NOT_CREATED, "state after destruction");
  free(frame);
  if (failures == 0) printf("consumer: ok %s\n", ORBWEAVE_VERSION_STRING);
  return failures == 0 ? 0 : 1;
}

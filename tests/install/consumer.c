/* A tiny host of the installed kit: it includes only the public header and
 * links only what the installed package or orbweave.pc names. */
#include <orbweave/orbweave.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int check(int condition, const char* what) {
  if (!condition) fprintf(stderr, "consumer: %s\n", what);
  return condition ? 0 : 1;
}

int main(void) {
  enum { kWidth = 320, kHeight = 240 };
  int failures = 0;
  int k;
  char* frame = malloc(kWidth * kHeight);
  if (frame == NULL) return 1;
  memset(frame, 100, kWidth * kHeight);
  failures += check(orbweave_get_state() == ORBWEAVE_NOT_CREATED, "state before creation");
  orbweave_create(kHeight, kWidth, kWidth, kHeight, ORBWEAVE_GRAY_8, "x86_64");
  failures += check(orbweave_get_state() == ORBWEAVE_WAITING_FOR_CAMERA_FRAMES, "state after creation");
  orbweave_on_accelerometer_update(0.0f, 1.0f, 0.0f, 0.0);
  for (k = 0; k < 3; ++k) orbweave_on_camera_frame(frame, k / 30.0);
  failures += check(orbweave_get_state() == ORBWEAVE_IDLE, "state after grey frames");
  orbweave_start_slam();
  orbweave_on_camera_frame(frame, 0.1);
  failures += check(orbweave_get_state() == ORBWEAVE_INITIALIZING, "state after the start");
  orbweave_destroy();
  failures += check(orbweave_get_state() == ORBWEAVE_NOT_CREATED, "state after destruction");
  free(frame);
  if (failures == 0) printf("consumer: ok\n");
  return failures == 0 ? 0 : 1;
}

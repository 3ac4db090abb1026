/* A host of the installed kit that takes its configuration from files:
 * config_host FOLDER loads the folder's configuration files for the device
 * "x86_64", creates a context for 640x480 video and prints where the camera
 * model puts the camera-frame point (0.1, 0, 1): "camera x X" (the base
 * configuration's intrinsics give 383.6). What the loading said is on
 * standard error. */
#include <orbweave/orbweave.h>

#include <stdio.h>

int main(int argc, char** argv) {
  orbweave_vector_2 pixel;
  if (argc != 2) {
    fprintf(stderr, "usage: config_host FOLDER\n");
    return 2;
  }
  orbweave_init_config("x86_64");
  orbweave_load_config_path(argv[1], "x86_64");
  orbweave_create(480, 640, 640, 480, ORBWEAVE_GRAY_8, "x86_64");
  pixel = orbweave_camera_to_video(0.1f, 0.0f, 1.0f);
  printf("camera x %.1f\n", pixel.x);
  orbweave_destroy();
  return 0;
}

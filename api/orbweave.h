/*
 * orbweave: markerless augmented reality for a camera and motion sensors.
 *
 * The public C interface of liborbweave. A host program creates one context,
 * hands it every camera frame together with the newest motion readings, and
 * reads back the tracking state, the camera matrices, the map's points,
 * coordinate conversions and the image targets being tracked. Consumers write
 *
 *     #include <orbweave/orbweave.h>
 *
 * The host's contract
 * -------------------
 * One thread.  Every function is called from one host thread, the one that
 * delivers camera frames. The context has no lock. The kit's own worker threads
 * never call back into the host; nothing here is a callback.
 *
 * One context.  orbweave_create() builds the one global context. Every other
 * function first looks it up; without one it does nothing and returns the
 * neutral result stated for it (zeros, identity, NULL, -1 or
 * ORBWEAVE_NOT_CREATED). Only orbweave_destroy_point_cloud(),
 * orbweave_init_config(), orbweave_load_config_path() and
 * orbweave_set_config_value() work without a context.
 *
 * Ending the process.  Call orbweave_destroy() before the process ends when
 * you can: it stops the kit's threads at a moment of your choosing. Ending
 * the process with a context alive is safe too (returning from main, exit(),
 * also exit() on another thread while the frame thread is inside a call): at
 * exit the kit waits up to 2 s for a call in progress to return, then destroys
 * the context as orbweave_destroy() would, waiting up to 2 s for its threads
 * (the kit's own data outlives them, so neither wait running out does harm).
 * From then on every call finds no context and orbweave_create() does
 * nothing; data that points into the kit (see "Who frees what") is no longer
 * valid, point clouds stay the caller's. _exit() and quick_exit() simply end
 * the kit's threads with the process.
 *
 * No errors cross.  No function returns an error code and no C++ exception
 * leaves the library: a call that fails inside has no effect (or returns its
 * neutral result) and writes one line naming the function and the error to
 * standard error. A NULL string argument makes a call do nothing, except where
 * stated below.
 *
 * Pixel buffers.  orbweave_on_camera_frame() reads a tightly packed frame of
 * exactly the size and format given at creation, for W x H pixels:
 *     ORBWEAVE_RGB_565    2*W*H bytes (native 16-bit words, no row padding)
 *     ORBWEAVE_NV21       W*H bytes   (only the leading luma plane is read)
 *     ORBWEAVE_BGRA_8888  4*W*H bytes
 *     ORBWEAVE_GRAY_8     W*H bytes
 * at any alignment. The kit reads exactly those bytes, during the call only.
 * The call has no length argument, so a shorter buffer cannot be detected:
 * checking the size is the host's duty.
 *
 * Sensor axes.  Accelerometer readings, device gravity and rotation rates are
 * given in the camera frame used throughout this interface: x to the right and
 * y down in the video image, z forward along the optical axis. Accelerometer
 * and gravity point towards the ground, in units of g; rotation rates are in
 * radians per second. A host maps its device's axes onto these (a phone held in
 * portrait with a landscape camera image typically swaps x and y). A reading
 * with a NaN or infinite component counts as missing.
 *
 * Who frees what.  Strings passed in are copied; pixel data is read during the
 * call only. A point cloud from orbweave_get_points() belongs to the caller
 * until it is passed to orbweave_destroy_point_cloud(), also after
 * orbweave_destroy(). The array and name from orbweave_get_tracked_images()
 * belong to the kit and stay valid until its next call or orbweave_destroy().
 *
 * Coordinates.  The video is the camera image as delivered (landscape); the
 * viewport is the host's drawing area (portrait, y down). The two are 90
 * degrees apart: video x runs down the viewport, video y from the viewport's
 * right edge to its left, and the video is cropped (orbweave_context's
 * video_crop_x and video_crop_y, video pixels cut on each side) to the
 * viewport's aspect ratio. Positions are reported in the world frame: the frame
 * of the tracked map's first plane once it has one, else the map's own frame.
 * Matrices are column-major (element 4*c + r is row r of column c), as OpenGL
 * loads them.
 */
#ifndef ORBWEAVE_ORBWEAVE_H
#define ORBWEAVE_ORBWEAVE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Pixel format of the camera frames. */
typedef enum orbweave_video_format {
  ORBWEAVE_RGB_565 = 0,
  ORBWEAVE_NV21 = 1,
  ORBWEAVE_BGRA_8888 = 2,
  ORBWEAVE_GRAY_8 = 3
} orbweave_video_format;

/* What the kit does with the frames it receives. */
typedef enum orbweave_state {
  ORBWEAVE_NOT_CREATED = 0,               /* no context */
  ORBWEAVE_WAITING_FOR_CAMERA_FRAMES = 1, /* no usable frame yet */
  ORBWEAVE_IDLE = 2,                      /* frames analysed, nothing tracked */
  ORBWEAVE_INITIALIZING = 3,              /* building a map from two views */
  ORBWEAVE_TRACKING_SLAM_MAP = 4,         /* the camera is tracked against the map */
  ORBWEAVE_RELOCALIZING = 5,              /* tracking lost, searching the map */
  ORBWEAVE_LOOKING_FOR_IMAGES = 6,        /* scanning for active image targets */
  ORBWEAVE_TRACKING_IMAGES = 7            /* an image target is tracked */
} orbweave_state;

/* The creation arguments and the crop between video and viewport. Sizes in pixels. */
typedef struct orbweave_context {
  orbweave_video_format video_format;
  int video_width;
  int video_height;
  int viewport_width;
  int viewport_height;
  int video_crop_x; /* video pixels cut off on the left and on the right */
  int video_crop_y; /* video pixels cut off at the top and at the bottom */
} orbweave_context;

/* A 4x4 matrix, column-major: data[4*c + r] is row r of column c. */
typedef struct orbweave_matrix_4x4 {
  float data[16];
} orbweave_matrix_4x4;

typedef struct orbweave_vector_3 {
  float x;
  float y;
  float z;
} orbweave_vector_3;

typedef struct orbweave_vector_2 {
  float x;
  float y;
} orbweave_vector_2;

/* A snapshot of the map's points (or, while initialising, of the followed
 * features as camera rays with z = 1 and point_ids NULL). Both arrays hold
 * `size` entries in the same order. Released with orbweave_destroy_point_cloud(). */
typedef struct orbweave_point_cloud {
  orbweave_vector_3* points;
  unsigned int* point_ids;
  unsigned int size;
} orbweave_point_cloud;

/* A tracked image target: its registered name, width and height. */
typedef struct orbweave_tracked_image {
  const char* name;
  float width;
  float height;
} orbweave_tracked_image;

typedef struct orbweave_tracked_images {
  orbweave_tracked_image* images; /* NULL when count is 0 */
  int count;
} orbweave_tracked_images;

/* ---- Context, sensor input and frames ---------------------------------- */

/* Creates the context for a viewport of viewport_width x viewport_height pixels
 * and video frames of video_width x video_height pixels in video_format, and
 * loads the configuration for the device's machine name (for example
 * "iPhone3,1"; NULL counts as ""). Refused, with one line on standard error and
 * no other effect, for a format outside the four values, a viewport side <= 0,
 * a video width outside 160..4096 or a video height outside 120..4096. A second creation builds the new context
 * first and replaces the old one only when that succeeds. Does nothing once
 * the process has begun to exit (see "Ending the process"). */
void orbweave_create(int viewport_width, int viewport_height, int video_width, int video_height,
                     orbweave_video_format video_format, const char* device);

/* Destroys the context. Returns only when every thread the kit started has
 * ended. The next orbweave_create() loads the configuration again. */
void orbweave_destroy(void);

/* The context's public fields; all zero without a context. */
orbweave_context orbweave_get_context(void);

/* The newest accelerometer reading, in g (see "Sensor axes"). Until one has
 * arrived (or, on devices configured for device motion, until a device-motion
 * reading has), frames are dropped with a warning on standard error. The time
 * stamp is not used. */
void orbweave_on_accelerometer_update(float x, float y, float z, double timestamp);

/* The newest device-motion reading: user acceleration (x, y, z) in g, rotation
 * rate in radians per second and gravity in g, all in the axes of "Sensor
 * axes". Opens the frame gate even when every value is NaN. The time stamp is
 * not used. */
void orbweave_on_device_motion_update(float x, float y, float z, float rot_x, float rot_y,
                                      float rot_z, float g_x, float g_y, float g_z,
                                      double timestamp);

/* One camera frame: `data` holds the pixels described under "Pixel buffers";
 * `timestamp` in seconds. NULL data only records the time stamp. */
void orbweave_on_camera_frame(char* data, double timestamp);

/* The current state; ORBWEAVE_NOT_CREATED without a context. */
orbweave_state orbweave_get_state(void);

/* ---- Camera pose, matrices and conversions ----------------------------- */

/* The model-view matrix, world frame to camera frame; identity unless the
 * camera is tracked. */
orbweave_matrix_4x4 orbweave_get_camera_matrix(void);

/* The camera pose, camera frame to world frame (the inverse of the camera
 * matrix); identity unless the camera is tracked. Its last column is the
 * camera's centre in the world frame. */
orbweave_matrix_4x4 orbweave_get_camera_pose(void);

/* An OpenGL projection matrix for the cropped video as it appears on the
 * viewport (it contains the 90-degree turn between the two). 16 zeros without
 * a context, and unless near and far are finite with 0 < near < far. */
orbweave_matrix_4x4 orbweave_get_frustum(float near, float far);

/* A world-frame point in camera coordinates; (0, 0, 0) unless tracked. */
orbweave_vector_3 orbweave_map_to_camera(float x, float y, float z);

/* A camera-frame point in world coordinates; (0, 0, 0) unless tracked. */
orbweave_vector_3 orbweave_camera_to_map(float x, float y, float z);

/* A camera-frame point projected to video pixels. No check is made for
 * z <= 0: a point behind the camera gives a meaningless position, and z = 0 a
 * non-finite one; the caller tests z first. (0, 0) without a context. */
orbweave_vector_2 orbweave_camera_to_video(float x, float y, float z);

/* A video pixel as a camera ray with z = 1; (0, 0, 0) without a context. */
orbweave_vector_3 orbweave_video_to_camera(float x, float y);

/* A video pixel to a viewport pixel and back; (0, 0) without a context. */
orbweave_vector_2 orbweave_video_to_viewport(float x, float y);
orbweave_vector_2 orbweave_viewport_to_video(float x, float y);

/* The map's up direction in the world frame (the negated gravity); (0, 0, 0)
 * without a map or when the map has no finite up direction. Answered also
 * while relocalizing. */
orbweave_vector_3 orbweave_get_gravity_vector(void);

/* ---- Point cloud -------------------------------------------------------- */

/* A fresh copy of the tracked map's points in the world frame, with their ids;
 * while initialising, the followed features as rays (x, y, 1) with point_ids
 * NULL. NULL when there is nothing to report. The caller releases every
 * non-NULL result exactly once with orbweave_destroy_point_cloud(). */
orbweave_point_cloud* orbweave_get_points(void);

/* Releases a point cloud and its arrays; NULL does nothing. Needs no context. */
void orbweave_destroy_point_cloud(orbweave_point_cloud* cloud);

/* 1 when the tracked map holds at least one point (also while relocalizing),
 * else 0. */
unsigned int orbweave_point_cloud_size(void);

/* A number that changes whenever the tracked map changes or is replaced; -1
 * without a map. A host may skip redrawing the points while it stays put. */
int orbweave_get_point_cloud_revision(void);

/* ---- Image targets ------------------------------------------------------ */

/* Registers an image target from a model file, inactive. A relative path is
 * opened relative to the working directory. width and height are the target's
 * physical size in the units the host wants the map in (-1: not given). A model
 * that cannot be loaded registers nothing; a later call with a good file works. */
void orbweave_add_image_target(const char* name, const char* path, float width, float height);

/* Activation makes the kit scan for the target while idle; deactivation keeps
 * it registered; removal forgets it. */
void orbweave_activate_image_target(const char* name);
void orbweave_deactivate_image_target(const char* name);
void orbweave_remove_image_target(const char* name);

/* In ORBWEAVE_TRACKING_IMAGES: one entry with the tracked target's name and its
 * registered width and height. Otherwise {NULL, 0}. See "Who frees what". */
orbweave_tracked_images orbweave_get_tracked_images(void);

/* The image size (width, height) of the tracked map's first keyframe; (0, 0)
 * without one. */
orbweave_vector_2 orbweave_get_image_dimensions(void);

/* ---- Control and maps --------------------------------------------------- */

/* Back to ORBWEAVE_IDLE at once; a pending start request is dropped. */
void orbweave_reset(void);

/* Requests a map initialisation, taken at the next frame. From a state other
 * than idle the request returns to idle, so a second start is needed. */
void orbweave_start_slam(void);

/* Map expansion is on at creation and stays as set across resets and loads.
 * While off, the tracked map gains no keyframes; tracking goes on. */
void orbweave_disable_map_expansion(void);
void orbweave_enable_map_expansion(void);

/* Loads a map file and tracks it from the next frame. A file that cannot be
 * loaded prints "Error loading map from " and the path on standard output and
 * changes nothing (NULL prints the line with an empty path). */
void orbweave_load_map(const char* path);

/* Saves the tracked map to a file. Without a map: nothing, silently. A failed
 * write prints "Error saving map to " and the path on standard output and
 * leaves an existing file whole. */
void orbweave_save_current_map(const char* path);

/* ---- Configuration (no context needed) --------------------------------- */

/* Loads the built-in configuration for a machine name (NULL counts as ""),
 * once per process until orbweave_destroy(); orbweave_create() calls it. A
 * value set before the first creation is erased by that creation. */
void orbweave_init_config(const char* machine_name);

/* Loads "Orbweave.conf" and then "Orbweave_<name>.conf" for each device name
 * derived from `device`, from the directory `path`; missing files are skipped
 * silently. */
void orbweave_load_config_path(const char* path, const char* device);

/* Sets one configuration key. Components read their keys when they are built
 * or on every call, so a value takes effect at that point. */
void orbweave_set_config_value(const char* key, const char* value);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ORBWEAVE_ORBWEAVE_H */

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
 * and link the static library through the CMake package (find_package(orbweave),
 * target orbweave::orbweave) or pkg-config (pkg-config --cflags --libs orbweave).
 *
 * Linking into a shared object.  Of the library's own code only the functions
 * below (ORBWEAVE_API) have default visibility; everything else is hidden, so
 * a shared object with the kit inside (a JNI library, a Python module, an
 * engine plug-in) neither exports the kit's internal names nor has them
 * replaced by a host's function of the same name. The package's and
 * orbweave.pc's link flags (-Wl,--exclude-libs,liborbweave.a) also leave the
 * orbweave_* functions, and the standard-library and boost template code
 * compiled into the library, out of such an object's exports: it exports only
 * its own names. Linked without that flag it exports the orbweave_* functions
 * too.
 *
 * The host's contract
 * -------------------
 * One thread.  Every function is called from one host thread, the one that
 * delivers camera frames. Every function that looks at the context (all but
 * orbweave_destroy_point_cloud(), orbweave_init_config() and
 * orbweave_load_config_path()) holds one process-wide lock while it does; the
 * kit's exit handler takes the same lock (see "Ending the process"), so a call
 * never meets a context that is being taken down. The lock does not make a
 * second host thread part of the contract: calls from two threads run one
 * after the other in whatever order the threads make, and what a call returns
 * that points into the kit (see "Who frees what") is overwritten by the other
 * thread's next call. The configuration store has a lock of its own. The
 * kit's own worker threads never take the call lock and never call back into
 * the host; nothing here is a callback.
 *
 * One context.  orbweave_create() builds the one global context. Every other
 * function first looks it up; without one it does nothing and returns the
 * neutral result stated for it (zeros, identity, NULL, -1 or
 * ORBWEAVE_NOT_CREATED). Only orbweave_destroy_point_cloud(),
 * orbweave_init_config(), orbweave_load_config_path() and
 * orbweave_set_config_value() work without a context. A call that needs a
 * context and finds none writes one line to standard error, naming the call
 * and telling the host to call orbweave_create() first; each function says so
 * once per process, so a host that polls orbweave_get_state() every frame
 * before creating gets one line, not one per frame. orbweave_destroy() without
 * a context is silent.
 *
 * Ending the process.  Call orbweave_destroy() before the process ends when
 * you can: it stops the kit's threads at a moment of your choosing. Ending
 * the process with a context alive is safe too (returning from main, exit(),
 * also exit() on another thread while the frame thread is inside a call): at
 * exit the kit waits for a call in progress on another thread to return,
 * however long it runs (a path the host names is opened without waiting and
 * refused unless it is a regular file, so a named pipe without a writer fails
 * at once; a call's work is bounded by what it is given, a frame or a file,
 * and by the writes of its messages, which wait for the host's standard
 * output and standard error as "Messages" says: a call blocked in such a
 * write keeps exit() waiting until the host's pipe is drained; calls made
 * meanwhile wait for the exit), then
 * destroys the context as orbweave_destroy() would, waiting up to 2 s for its
 * threads (the kit's own data outlives them, so that wait running out does no
 * harm; the rest of the destruction goes on while the process ends). From
 * then on every call finds no context (silently) and orbweave_create() does
 * nothing; data that points into the kit (see "Who frees what") is no longer
 * valid, point clouds stay the caller's. _exit() and quick_exit() (the kit
 * registers nothing with at_quick_exit()) simply end the kit's threads with
 * the process.
 *
 * Signal handlers.  No function of the kit may be called from a signal
 * handler. Nor is exit() safe there: it is not async-signal-safe, and a
 * handler that interrupted the kit (or any code holding a lock that exit()'s
 * clean-up takes, such as the memory allocator's) may hang in it or crash. A
 * handler that ends the process calls _exit(), or quick_exit() (safe there as
 * long as the host's own at_quick_exit() handlers are); one that wants an
 * orderly end sets a flag that the host's own loop reads, and that loop calls
 * orbweave_destroy() or exit().
 *
 * No errors cross.  No function returns an error code and no C++ exception
 * leaves the library: a call that fails inside has no effect (or returns its
 * neutral result) and writes one line naming the function and the error to
 * standard error. A NULL string argument makes a call do nothing, except where
 * stated below. The kit's diagnostics go to standard error; a few messages
 * named below ("Error loading map from ...") and the tracker's and mapper's
 * progress lines go to standard output.
 *
 * Messages.  The kit writes its lines to the process's standard output and
 * standard error (file descriptors 1 and 2, through std::cout, std::cerr and
 * C's stdout and stderr) with ordinary blocking writes, on the thread that
 * has something to say. Any call may write a line (a call without a context,
 * a failure inside a call, an unknown or refused configuration value, a
 * target or map file that cannot be used, the frame gate's warning), and
 * orbweave_on_camera_frame() also writes the tracker's progress lines; the
 * kit's own threads (the mapper, the image-target scanner, the relocalizer
 * workers) write lines of their own. Such a write waits as long as the
 * stream cannot take it: a pipe that is full because its reader has stopped
 * reading (64 KiB on Linux), a terminal stopped with Ctrl-S, a full socket.
 * A call then does not return until the reader drains the pipe; a kit thread
 * that waits so holds up every later write to the same stream (the frame
 * thread's too) and orbweave_destroy(), which waits for that thread to end;
 * and exit() waits for a call so blocked (see "Ending the process"). The kit
 * never changes the streams' descriptors or their blocking mode, which the
 * whole process shares. A host whose standard output or standard error is a
 * pipe therefore reads that pipe without ever stopping (on a thread of its
 * own, if its main loop may stall), or sends the streams to a file, a
 * terminal or /dev/null.
 *
 * Pixel buffers.  orbweave_on_camera_frame() reads a tightly packed frame of
 * exactly the size and format given at creation, for W x H pixels:
 *     ORBWEAVE_RGB_565    2*W*H bytes (native 16-bit words, no row padding)
 *     ORBWEAVE_NV21       W*H bytes   (only the leading luma plane is read)
 *     ORBWEAVE_BGRA_8888  4*W*H bytes
 *     ORBWEAVE_GRAY_8     W*H bytes
 * at any alignment. The kit reads exactly those bytes, during the call only.
 * The call has no length argument, so a shorter buffer cannot be detected:
 * checking the size is the host's duty. The video is the camera image as the
 * camera delivers it, not rotated to the screen: landscape on a phone.
 *
 * Pacing.  Hand the kit every frame as the camera delivers it, at the camera's
 * rate, with the camera's time stamps. The map is built, the first two views
 * are turned into a map and lost tracking is recovered on the kit's worker
 * threads, which run in wall time beside the frame calls: they get the time
 * that passes between frames. A host that feeds a recording faster than it
 * was filmed, or a device so busy that those threads fall behind, gets less
 * map per frame: the start takes more frames or does not finish at all (fed
 * as fast as the calls return, about a millisecond each, a start seldom
 * completes), fewer keyframes are added, and tracking is lost sooner when
 * the camera leaves the mapped part of the scene. It never gets a wrong pose
 * reported as tracked: the tracker goes on with the last map the workers
 * published, or reports that it is lost. For the same reason two runs over
 * the same recording differ a little even at the camera's rate, and more
 * when fed faster; a recording is repeatable only in distribution.
 *
 * Camera intrinsics.  The kit projects through a pinhole camera with one
 * distortion parameter w of the field-of-view model: a camera-frame point
 * (x, y, z) with m = (x/z, y/z) and r = |m| lands on the video pixel
 *     (cx + fx*k*m.x, cy + fy*k*m.y),   k = atan(2*tan(w/2)*r) / (w*r),
 * k = 1 for w = 0. The model has no other terms: no polynomial radial or
 * tangential distortion and no skew; a lens that needs them is approximated
 * by w alone (or rectified by the host). Pixel centres are at whole
 * coordinates: the top left pixel's centre is (0, 0). The intrinsics come from
 * the configuration key "vision.camera_parameters", five or six numbers
 * separated by ';' (one number in every field: a value with an empty field or
 * more than six fields is refused), relative to the video size W x H given at
 * creation:
 *     focal;focal_per_focus;aspect;principal_x;principal_y[;w]
 *     fx = focal*W              cx = principal_x*W - 0.5
 *     fy = focal*aspect*H       cy = principal_y*H - 0.5
 * with w in radians (0 or left out: no distortion) and focal_per_focus 0 (the
 * kit passes a lens focus of 0 with every frame). For a camera calibrated in
 * pixels as fx, fy, cx, cy: focal = fx/W, aspect = (fy/H)/focal (that is W/H
 * for square pixels), principal_x = (cx + 0.5)/W, principal_y = (cy + 0.5)/H.
 * A video less than 1.3 times as wide as it is high gets fx = fy = focal*aspect*H:
 * the model cannot give such a video pixels that are not square. The built-in
 * configuration holds intrinsics for a few phone models, chosen by the device
 * name given to orbweave_create(); any other name gets the base configuration's
 * values, which belong to none of the host's cameras, so a host sets its own.
 * The one order that works:
 *     orbweave_init_config(device);      the built-in values, once per process
 *     orbweave_set_config_value("vision.camera_parameters", "...");
 *     orbweave_create(..., device);      makes the camera model from the key
 * orbweave_create() starts the configuration afresh unless orbweave_init_config()
 * has run since the last orbweave_destroy(), dropping values set before, and
 * reads the key once, when it makes the camera model: a value set after
 * creation leaves the context's intrinsics as they are and is used from the
 * next orbweave_create() on. A second orbweave_create() keeps the values set;
 * after orbweave_destroy() set the value again with the three steps. A value that
 * cannot be read as five or six numbers in their ranges is refused when it is
 * set, by orbweave_set_config_value() or from a configuration file, with a line
 * on standard error that names the value the key keeps (the device's built-in
 * one unless a good value was set before); orbweave_create() then makes the
 * camera model from the kept value without a word. Intrinsics
 * that can be read are used as given: every frame is tracked through them, and
 * the kit does not correct them. Wrong ones (a focal length off by some per
 * cent, a principal point off-centre) may still track, but the map comes out
 * distorted and content drawn with orbweave_get_frustum() drifts off the scene
 * towards the image's edges.
 *
 * Sensor axes.  Readings are given in the camera frame of the video: x to the
 * right and y down in the video image as delivered, z forward along the
 * optical axis (out of the back of a phone). Accelerometer and gravity
 * readings point towards the ground, in units of g: a device at rest reads a
 * vector of length 1 pointing down. User acceleration is in g. The rotation
 * rate, in radians per second about the camera axes, is the rate at which the
 * scene turns as the camera sees it: the device's angular velocity w in camera
 * axes (right-handed) is passed as -w. A reading with a NaN or infinite
 * component counts as missing.
 * The back cameras of phones deliver the video with its top edge along the
 * device's right edge (held in portrait; the image stands upright on a
 * portrait screen after a quarter turn clockwise): iOS's video data output as
 * it comes (AVCaptureVideoOrientationLandscapeRight, home button on the
 * right), and Android's cameras with SENSOR_ORIENTATION 90, the usual value.
 * Then, with the platform's readings in its device axes (x to the right and y
 * to the top of the screen in portrait, z out of the screen):
 *     platform reading                                kit x    kit y    kit z
 *     iOS CoreMotion, in g:
 *       accelerometer acceleration, gravity,         -a.y     -a.x     -a.z
 *       userAcceleration
 *       rotationRate (rad/s)                          r.y      r.x      r.z
 *     Android SensorManager, in m/s^2 (G = SensorManager.GRAVITY_EARTH):
 *       TYPE_ACCELEROMETER, TYPE_GRAVITY,             a.y/G    a.x/G    a.z/G
 *       TYPE_LINEAR_ACCELERATION
 *       TYPE_GYROSCOPE (rad/s)                        r.y      r.x      r.z
 * (Android reports the force that holds the device up, iOS the pull of
 * gravity: the two differ in sign.) For a video turned the other way (Android's
 * SENSOR_ORIENTATION 270, or an iOS connection set to
 * AVCaptureVideoOrientationLandscapeLeft), negate kit x and kit y in every row. Swapping x and y alone is a mirror image: on
 * iOS it makes the accelerometer point up, and the map is built upside down
 * (orbweave_get_gravity_vector() then points into the floor).
 * A host without motion sensors calls
 *     orbweave_on_device_motion_update(NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, NAN, t);
 * once before its first frame: that opens the frame gate whatever the device's
 * configuration, and every reading stays missing. The kit then works without
 * gravity: the map has no up direction (orbweave_get_gravity_vector() answers
 * (0, 0, 0)), relocalization searches without a gravity prior, and the device
 * counts as moving.
 *
 * World frame.  Positions and matrices are reported in the world frame. A map
 * built by orbweave_start_slam() starts in the frame of its first keyframe's
 * camera (x right, y down, z forward in that image, origin at its centre). Its
 * scale is arbitrary: the kit sees no distances, only directions, and scales a
 * new map so that the middle of the main surface it saw first (the point of its
 * dominant plane, else the centroid of its points) is 1 unit from the first
 * camera. A host that needs metres learns the scale from something of known
 * size: a registered image target (a map built from a detected target is in
 * the units of the width given to orbweave_add_image_target()), or a known
 * distance between two points of the map, or a known camera movement measured
 * in the map. Once the map has found its first plane, which it has by the time
 * it is tracked in ORBWEAVE_TRACKING_SLAM_MAP, the world frame sits on that
 * plane: the origin is a point of the plane near the middle of its points, y
 * is the plane's normal on the side the cameras see it from (up, for a floor
 * or a table seen from above), x lies in the plane (for a floor: the first
 * camera's x direction laid onto the floor), and z = x cross y (towards the
 * first camera, for a floor seen ahead). The first plane is the surface most
 * of the new map's points lie on, level or sloping (a board or a ramp that
 * fills the view); where those points lie on several surfaces at different
 * heights (a table top, the things on it and the floor around it) and the
 * device reports gravity, it is a level or an upright one of them.
 * orbweave_get_gravity_vector() gives the up direction in the world frame:
 * about (0, 1, 0) on a floor.
 *
 * The world frame is fixed at the first frame whose state is
 * ORBWEAVE_TRACKING_SLAM_MAP or ORBWEAVE_TRACKING_IMAGES, and from then on it
 * stays fixed to the scene: the kit goes on refining its map (points,
 * keyframes, planes) and the poses follow that refinement, but new planes and
 * new fits of the first one do not move the frame, through losses and
 * relocalizations alike. ORBWEAVE_INITIALIZING checks a new map for 30 frames
 * after it arrives, and for up to 60 while the points of its first plane lie
 * wider than their own noise about it (a plane through two surfaces: a board
 * lying on the floor and the floor beside it, before the map's next keyframes
 * tell them apart), so that the frame is fixed on a surface.
 * Poses are reported only in those two states: the
 * camera matrix, the camera pose and the map/camera conversions give their
 * identity or zero results in every other state, also while
 * ORBWEAVE_INITIALIZING checks a new map, whose provisional poses are in a
 * frame that may still move (by centimetres), or be discarded with the map,
 * and while ORBWEAVE_RELOCALIZING confirms a recovered pose. A host that draws
 * whenever the camera matrix is not identity draws only with reported poses.
 * A new world frame comes only with a new map: after orbweave_reset() or
 * orbweave_start_slam(), after orbweave_load_map() (a loaded map starts in the
 * world frame it was saved with, and orbweave_save_current_map() saves the
 * frame the host draws in), and when a detected image target takes over
 * (below). orbweave_get_point_cloud_revision() changes with every new map, and
 * with every revision of the same map.
 *
 * Still camera.  The pose moves only when the image does. A frame whose
 * matched points lie (the median of at least 20 of them) within a quarter of
 * a pixel of where they were found in the last frame whose pose was taken
 * keeps that frame's pose, bit for bit: a camera on a stand or a phone lying
 * on a table reports one pose instead of one that wanders with the sensor's
 * noise (where the view pins the pose down weakly, by a per cent of an image
 * target's width and more from frame to frame). A camera that moves slower
 * than that (a slow hand: 0.02 to 0.2 pixels per frame) is reported as a
 * staircase: the pose waits until the image has moved a quarter of a pixel
 * since its last step, then takes the new frame's fit at once. Content drawn
 * with the reported pose moves by under a pixel at each step, but the
 * camera's centre may step further, most of all in front of an image target
 * seen small or through a long lens (measured: 0.6 to 1.1 % of the target's
 * width per step at a focal length of 1911 pixels, up to 3.2 % at 2396); a
 * host that uses the camera's position itself (to animate or to measure)
 * smooths it over time. Frames whose pose is being found or confirmed (after
 * a start, a loss or a relocalization) are not held.
 *
 * Image targets.  A map built from a detected image target has its world
 * frame on the target: the origin at the centre of the target image, on its
 * surface; x along the target's width, from its left edge to its right edge as
 * the target image shows it; y perpendicular to the target, out of its
 * printed face (up, for a target lying face up); z = x cross y, along the
 * target's height from its top edge towards its bottom edge. The width given
 * to orbweave_add_image_target() spans that many units along x; when the
 * width is not given (<= 0) the height spans that many units along z; with
 * neither, the target's larger side spans 1 unit. The frame stays on the
 * target for as long as that map is tracked, also when the map grows beyond
 * the target once SLAM has been started. The first pose after a detection is
 * the fit of all the target's points in the frame it was found in, refitted
 * on that frame until it settles; a still camera then keeps it (see "Still
 * camera"). The refitting runs on the kit's scanner thread, after the search
 * that found the target, so the state turns to ORBWEAVE_TRACKING_IMAGES one to
 * a few frames after the frame the target was found in; until then the host
 * sees ORBWEAVE_LOOKING_FOR_IMAGES and the identity camera matrix, as before
 * the detection. The call that first reports the target takes the settled
 * pose over and tracks its own frame from it: measured on a desktop core
 * (median of 5 runs, the call's own CPU time), 0.95 ms against 0.95 ms for a
 * tracked frame's call with OpenCV's graffiti at 640x480 (a model 482 pixels
 * wide), 1.0 against 1.1 ms at 1280x720 (963 pixels), 0.6 against 0.6 ms and
 * 1.5 against 1.3 ms with the box (216 and 433 pixels); at most 1.2 times a
 * tracked frame's call. Now and then the first detection after the kit's
 * creation costs more (3 to 8 ms, in 5 of 120 runs of a 640x480 still camera
 * over a print, against 0.7 to 1 ms for its tracked calls). A detection the
 * refitting cannot track (a scene that only nearly matches the model, such as
 * a street front one of whose facades resembles it) is dropped on the scanner
 * thread and costs the frame thread nothing: measured over 90 such frames, its
 * calls cost a median 0.1 ms at 640x480 and 0.2 ms at 1280x720 (the largest
 * 1.8 and 0.5 ms), what they cost with no target in view.
 *
 * Scanning costs the scanner thread. While a target is active and not
 * tracked, the scanner thread searches the newest frame whenever it is free:
 * measured on a desktop core, 7 to 9 ms of CPU per frame at 640x480 and 12 to
 * 13 ms at 1280x720 with one active target that is not in view, beside the
 * frame thread, for as long as the target is searched for (on a phone's core
 * several times that: most of a core). Deactivating the targets the user does
 * not need at the moment (with none active the scanner waits and costs
 * nothing), or a smaller video, saves it.
 *
 * Who frees what.  Strings passed in are copied; pixel data is read during the
 * call only. A point cloud from orbweave_get_points() belongs to the caller
 * until it is passed to orbweave_destroy_point_cloud(), also after
 * orbweave_destroy(). The array and name from orbweave_get_tracked_images()
 * belong to the kit and stay valid until its next call, also across
 * orbweave_destroy() and orbweave_create().
 *
 * Coordinates.  The video is the camera image as delivered (landscape); the
 * viewport is the host's drawing area (portrait, y down). The two are 90
 * degrees apart: video x runs down the viewport, video y from the viewport's
 * right edge to its left, and the video is cropped (orbweave_context's
 * video_crop_x and video_crop_y, video pixels cut on each side) to the
 * viewport's aspect ratio. Matrices are column-major (element 4*c + r is row r
 * of column c), as OpenGL loads them.
 */
#ifndef ORBWEAVE_ORBWEAVE_H
#define ORBWEAVE_ORBWEAVE_H

/* The kit's version; the CMake package and orbweave.pc carry the same. */
#define ORBWEAVE_VERSION_MAJOR 1
#define ORBWEAVE_VERSION_MINOR 0
#define ORBWEAVE_VERSION_PATCH 0
#define ORBWEAVE_VERSION_STRING "1.0.0"
/* One number for comparisons in #if: 10000*MAJOR + 100*MINOR + PATCH. */
#define ORBWEAVE_VERSION \
  (ORBWEAVE_VERSION_MAJOR * 10000 + ORBWEAVE_VERSION_MINOR * 100 + ORBWEAVE_VERSION_PATCH)

/* Marks the functions of the C interface: the library is compiled with hidden
 * visibility, and these alone keep the default (see "Linking into a shared
 * object"). */
#if defined(__GNUC__) || defined(__clang__)
#define ORBWEAVE_API __attribute__((visibility("default")))
#else
#define ORBWEAVE_API
#endif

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
 * a video width outside 160..4096 or a video height outside 120..4096. A second
 * creation builds the new context first and replaces the old one only when
 * that succeeds. See "Camera intrinsics" for what to set before. Does nothing
 * once the process has begun to exit (see "Ending the process"). */
ORBWEAVE_API void orbweave_create(int viewport_width, int viewport_height, int video_width,
                                  int video_height, orbweave_video_format video_format,
                                  const char* device);

/* Destroys the context. Returns only when every thread the kit started has
 * ended. The next orbweave_create() loads the configuration again. Without a
 * context: nothing, silently. */
ORBWEAVE_API void orbweave_destroy(void);

/* The context's public fields; all zero without a context. */
ORBWEAVE_API orbweave_context orbweave_get_context(void);

/* The newest accelerometer reading, in g (see "Sensor axes"). Until one has
 * arrived (or, on devices configured for device motion, until a device-motion
 * reading has), frames are dropped; the first dropped frame of a context
 * prints a warning on standard error, framed by two lines of '!', which also
 * names the call of a host without motion sensors (see "Sensor axes"). The time
 * stamp is not used. */
ORBWEAVE_API void orbweave_on_accelerometer_update(float x, float y, float z, double timestamp);

/* The newest device-motion reading: user acceleration (x, y, z) in g, rotation
 * rate in radians per second and gravity in g, all in the axes of "Sensor
 * axes". Opens the frame gate even when every value is NaN. The time stamp is
 * not used. */
ORBWEAVE_API void orbweave_on_device_motion_update(float x, float y, float z, float rot_x,
                                                   float rot_y, float rot_z, float g_x, float g_y,
                                                   float g_z, double timestamp);

/* One camera frame: `data` holds the pixels described under "Pixel buffers";
 * `timestamp` in seconds. NULL data only records the time stamp. */
ORBWEAVE_API void orbweave_on_camera_frame(char* data, double timestamp);

/* The current state; ORBWEAVE_NOT_CREATED without a context. */
ORBWEAVE_API orbweave_state orbweave_get_state(void);

/* ---- Camera pose, matrices and conversions ----------------------------- */

/* The model-view matrix, world frame to camera frame; identity unless the
 * state is ORBWEAVE_TRACKING_SLAM_MAP or ORBWEAVE_TRACKING_IMAGES and the
 * camera is tracked in the frame (not while ORBWEAVE_INITIALIZING, whose poses
 * are provisional, see "World frame"). */
ORBWEAVE_API orbweave_matrix_4x4 orbweave_get_camera_matrix(void);

/* The camera pose, camera frame to world frame (the inverse of the camera
 * matrix); identity whenever the camera matrix is. Its last column is the
 * camera's centre in the world frame. */
ORBWEAVE_API orbweave_matrix_4x4 orbweave_get_camera_pose(void);

/* An OpenGL projection matrix for the cropped video as it appears on the
 * viewport (it contains the 90-degree turn between the two). 16 zeros without
 * a context, and unless near and far are finite with 0 < near < far. */
ORBWEAVE_API orbweave_matrix_4x4 orbweave_get_frustum(float near, float far);

/* A world-frame point in camera coordinates; (0, 0, 0) whenever the camera
 * matrix is identity. */
ORBWEAVE_API orbweave_vector_3 orbweave_map_to_camera(float x, float y, float z);

/* A camera-frame point in world coordinates; (0, 0, 0) whenever the camera
 * matrix is identity. */
ORBWEAVE_API orbweave_vector_3 orbweave_camera_to_map(float x, float y, float z);

/* A camera-frame point projected to video pixels. No check is made for
 * z <= 0: a point behind the camera gives a meaningless position, and z = 0 a
 * non-finite one; the caller tests z first. (0, 0) without a context. */
ORBWEAVE_API orbweave_vector_2 orbweave_camera_to_video(float x, float y, float z);

/* A video pixel as a camera ray with z = 1; (0, 0, 0) without a context. */
ORBWEAVE_API orbweave_vector_3 orbweave_video_to_camera(float x, float y);

/* A video pixel to a viewport pixel and back; (0, 0) without a context. */
ORBWEAVE_API orbweave_vector_2 orbweave_video_to_viewport(float x, float y);
ORBWEAVE_API orbweave_vector_2 orbweave_viewport_to_video(float x, float y);

/* The map's up direction in the world frame (the negated gravity); (0, 0, 0)
 * without a map or when the map has no finite up direction. Answered also
 * while relocalizing. */
ORBWEAVE_API orbweave_vector_3 orbweave_get_gravity_vector(void);

/* ---- Point cloud -------------------------------------------------------- */

/* A fresh copy of the tracked map's points in the world frame, with their ids,
 * whenever the camera matrix is not identity; in ORBWEAVE_INITIALIZING the
 * followed features as camera rays (x, y, 1) with point_ids NULL (the
 * initializer's tracks, then, while the new map is checked, the map's points
 * found in the frame), drawn with an identity model-view matrix. NULL when
 * there is nothing to report. The caller releases every non-NULL result
 * exactly once with orbweave_destroy_point_cloud(). */
ORBWEAVE_API orbweave_point_cloud* orbweave_get_points(void);

/* Releases a point cloud and its arrays; NULL does nothing. Needs no context. */
ORBWEAVE_API void orbweave_destroy_point_cloud(orbweave_point_cloud* cloud);

/* 1 when the tracked map holds at least one point (also while relocalizing),
 * else 0. */
ORBWEAVE_API unsigned int orbweave_point_cloud_size(void);

/* A number that changes whenever the tracked map changes or is replaced; -1
 * without a map. It never repeats within a context, also across resets and
 * new maps. A host may skip redrawing the points while it stays put. */
ORBWEAVE_API int orbweave_get_point_cloud_revision(void);

/* ---- Image targets ------------------------------------------------------ */

/* Registers an image target from a model file (made by the installed command
 * make_target_model), inactive. A relative path is opened relative to the
 * working directory. width and height are the target's physical size in the
 * units the host wants the map in (-1: not given). A model that cannot be
 * opened or loaded registers nothing and is reported on standard error with
 * the target's name, the path and the reason; a later call with a good file
 * works. A file longer than any model file can be (172052480 bytes, the most
 * that the format's limits allow) or one that does not begin with a model
 * file's header is refused before the rest of it is read. A name that is
 * already registered keeps its target; the call is reported and loads
 * nothing. */
ORBWEAVE_API void orbweave_add_image_target(const char* name, const char* path, float width, float height);

/* Activation makes the kit scan for the target while idle; deactivation keeps
 * it registered; removal forgets it. A name that is not registered changes
 * nothing and is reported on standard error. The first activation of a
 * registered target whose model gives fewer than 40 points to track names the
 * model on standard error: such a target is usually not found, whatever its
 * width in the frames (make_target_model says the same when it writes the
 * model, with the width that gives 40). */
ORBWEAVE_API void orbweave_activate_image_target(const char* name);
ORBWEAVE_API void orbweave_deactivate_image_target(const char* name);
ORBWEAVE_API void orbweave_remove_image_target(const char* name);

/* In ORBWEAVE_TRACKING_IMAGES: one entry with the tracked target's name and its
 * registered width and height. Otherwise {NULL, 0}, and also in that state
 * while the kit, having lost the target for a few frames, searches for it
 * again without having found it. Removing the tracked target ends its
 * tracking. See "Who frees what". */
ORBWEAVE_API orbweave_tracked_images orbweave_get_tracked_images(void);

/* The image size (width, height) of the tracked map's first keyframe; (0, 0)
 * without one. */
ORBWEAVE_API orbweave_vector_2 orbweave_get_image_dimensions(void);

/* ---- Control and maps --------------------------------------------------- */

/* Back to ORBWEAVE_IDLE at once; a pending start request is dropped. */
ORBWEAVE_API void orbweave_reset(void);

/* Requests a map initialisation, taken at the next frame. In ORBWEAVE_IDLE
 * and ORBWEAVE_WAITING_FOR_CAMERA_FRAMES (a start right after
 * orbweave_create(), before the first frame) the initialisation starts with
 * that frame. From any other state the request returns to idle, so a second
 * start is needed. */
ORBWEAVE_API void orbweave_start_slam(void);

/* Map expansion is on at creation and stays as set across resets and loads.
 * While off, the tracked map gains no keyframes; tracking goes on. */
ORBWEAVE_API void orbweave_disable_map_expansion(void);
ORBWEAVE_API void orbweave_enable_map_expansion(void);

/* Loads a map file and tracks it from the next frame. A file that cannot be
 * loaded prints "Error loading map from ", the path, ": " and the reason (the
 * system's error text, or that the file holds no map) on standard output and
 * changes nothing (NULL prints the line with an empty path). A file holds a map
 * only when it decodes to one with at least one keyframe and one point that a
 * keyframe measures, what orbweave_save_current_map() requires to save one: a
 * file of zeros (what an interrupted copy or a preallocated download leaves),
 * a file of another kind, and a map file without keyframes or measured points
 * are refused. Before anything of the file's size is read into memory, its
 * fields are walked and each is held to what the format can hold (the map's
 * id, a path, to 4096 bytes; a keyframe image to 4096 x 4096 bytes; every
 * count to what the rest of the file can hold): a file whose fields announce
 * more is refused after a look at its structure, and only the map's record is
 * read, not bytes after it. A file longer than 2147483647 bytes is refused from
 * its size. */
ORBWEAVE_API void orbweave_load_map(const char* path);

/* Saves the tracked map to a file.
 *   What is saved: the map the kit tracks, a loaded one from the moment it
 * was loaded, a new one once its start is over (ORBWEAVE_TRACKING_SLAM_MAP,
 * and later ORBWEAVE_RELOCALIZING), a detected image target's in
 * ORBWEAVE_TRACKING_IMAGES. The map as the kit's mapper holds it: the keyframes
 * the tracker has handed to the mapper are taken in first, and the save
 * waits up to 2 seconds for that (not at all when the mapper has taken in
 * every one); a keyframe the mapper has not taken in by then is left out, and
 * a line "Saved map to ", the path, " without its newest N keyframes ..." on
 * standard error says so.
 *   When nothing is written, the file at the path stays as it was and a line
 * "Error saving map to ", the path, ": " and the reason goes to standard error:
 *   - while ORBWEAVE_INITIALIZING (after orbweave_start_slam(), a new map is
 *     provisional until it is tracked: saving it over the user's map file
 *     would lose that map for a start the user may not finish);
 *   - without a map (after orbweave_reset(), before any start or load, while
 *     ORBWEAVE_LOOKING_FOR_IMAGES);
 *   - for a map that holds no keyframe or no point that a keyframe measures
 *     after the clean-up that saving does: it would load as nothing (": the
 *     map has no keyframe or no point to save").
 *   The path names a regular file or nothing. Anything else, a folder, a named
 * pipe, a device (also /dev/null) or a socket, is refused and left alone, and
 * so is a file that the caller may not write. A symbolic link is followed
 * (through any chain of links) to the file it names, which is replaced or made,
 * and the link stays. A replaced file keeps its permission bits; a new file
 * gets 0666 less the umask.
 *   The map is written to a temporary file in the folder of the file replaced,
 * flushed to disk and then renamed over the file, so an existing file stays
 * whole unless the new one was written completely. The temporary is named "."
 * + the file's name + ".orbweave-save" (for a name too long for that, the start
 * of the name, "~" and a hash of the whole name go between). It never gives
 * more access than the file it becomes: beside a file it is made owner-only
 * and given that file's permission bits before any byte of the map is
 * written; beside no file, it is made with a new file's. A save cut short by
 * the end of the process (_exit(), quick_exit(), a signal) leaves it there; the
 * next save to the same file removes it. While a save of another process to
 * the same file is under way, a save is refused. On a file system without file
 * locks (some network and FUSE file systems) a temporary that is there refuses
 * the save, whether a save is under way or one was cut short: the reason names
 * it, for the user to remove. Something else of the temporary's name (a
 * folder, a link, another user's file in a folder where only the owner may
 * remove it) refuses the save, and the reason names it too.
 *   Any failure prints "Error saving map to ", the path, ": " and the reason
 * (the system's error text, "not a regular file", "another save to the file is
 * under way", "cannot replace the temporary file ...") on standard error and
 * leaves an existing file whole. */
ORBWEAVE_API void orbweave_save_current_map(const char* path);

/* ---- Configuration (no context needed) --------------------------------- */

/* The order that works: orbweave_init_config(), then the host's values
 * (orbweave_load_config_path(), orbweave_set_config_value()), then
 * orbweave_create(). orbweave_init_config() starts the configuration afresh, so
 * values set before it are lost; components read most keys when they are
 * built, so values set after orbweave_create() reach a component only when the
 * next one is built (keys read on every use take effect at once), and those of
 * a component that a context builds once only in the next context: the camera
 * model and the frame analyzer, built by orbweave_create(), and the
 * image-target finder, built at the context's first
 * orbweave_add_image_target() that opens a model file (a value of its keys set
 * before that call is used by this context).
 *
 * Every key the kit reads has a range of valid values (see config/key_ranges.h
 * in the kit's sources): integers and numbers within bounds, flags "0" or "1",
 * lists, choices. A value outside its key's range, or a text that is not a
 * value of the key's kind, is refused with one line on standard error naming
 * the key, the value and the range; the key keeps the value it had. */

/* Loads the built-in configuration for a machine name (NULL counts as ""),
 * once per process until orbweave_destroy(); orbweave_create() calls it. A
 * value set before the first creation is erased by that creation. */
ORBWEAVE_API void orbweave_init_config(const char* machine_name);

/* Loads "Orbweave.conf" and then "Orbweave_<name>.conf" for each device name
 * derived from `device`, from the directory `path` (an empty path names no
 * directory: one line says so and nothing is loaded; "." is the working
 * directory). A zlib-compressed (RFC 1950) "X.hash" beside a file "X.conf" is
 * read in its place (one line on standard error says so when both are there);
 * a compressed file that changes nothing (damaged, too long, with a wrong
 * line, unreadable) is named in one line, and the plain file beside it is read
 * instead. A UTF-8 byte-order mark at the start of a file is skipped.
 * Missing files are skipped silently. A file that is there but
 * cannot be read (no permission, or not a regular file: a directory, a named
 * pipe, a device) is skipped with one line on standard error naming it and
 * the reason. A file longer than 16 MiB (16777216 bytes), or a compressed one
 * whose text would be longer, is refused with one line on standard error.
 * Each file is applied whole or not at all: a line that is
 * neither a "[section]" nor a "key = value" anywhere in it leaves the
 * configuration as it was, with one line "Exception:
 * orbweave_load_config_path: configuration file '<file>', line <n>:
 * unrecognized line in '<line>'; nothing of the file is applied". A value
 * outside its key's range is refused (one line naming the file) and the rest
 * of the file applies; keys the kit does not know are stored without a
 * message. Before orbweave_init_config() a line warns that the values will be
 * lost. */
ORBWEAVE_API void orbweave_load_config_path(const char* path, const char* device);

/* Sets one configuration key. A value outside the key's range is refused (see
 * above). One line on standard error also tells the host when:
 *   - the call comes before orbweave_init_config() (the value will be lost);
 *   - the key is unknown: no component reads it. The value is stored all the
 *     same (nothing reads it, so it has no effect); the line is there to catch
 *     a misspelt key;
 *   - the key is read only when a component is built and a context exists:
 *     the value waits for the next such component, or, for a component that
 *     a context builds once and has built, for the next orbweave_create()
 *     (a value set before the context has built its image-target finder is
 *     used by it, and the finder's keys say nothing then);
 *   - the key is one the kit does not read (a host application's key of the
 *     built-in texts).
 * Each line comes once per key and context, however often the key is set and
 * whatever value it is given (a host that sets a key on every frame is told
 * once), and likewise once per key while no context exists
 * (orbweave_destroy() starts that count afresh); a refusal comes once per key
 * and value, so that a later refused value is said too (for at most 16
 * values of a key; then one line says that no more are said). A value is
 * refused each time all the same. */
ORBWEAVE_API void orbweave_set_config_value(const char* key, const char* value);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ORBWEAVE_ORBWEAVE_H */

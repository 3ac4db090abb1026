/*
 * Turns each camera frame into a kit update followed by a drawing built up from back to front. The
 * constructor creates the kit's context, copies it into `context`, and prepares the textures and
 * the quad that later frames reuse. render_frame then uploads the pixels, passes them to the kit,
 * fetches new matrices and draws video, points, content and logo. The steps share GL state through
 * switch_to_ortho and switch_to_camera, and stop_opengl, tested between them, ends a frame early.
 */
#include "orbweave_application.h"

#include <time.h>

#include "require.h"
#include "texture_utilities.h"

// Joins both clock fields into one double: 3 s and 500000000 ns give 3.5. Setting the wall clock
// does not move this clock.
double current_time() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

namespace {

orbweave_matrix_4x4 identity_matrix() {
  orbweave_matrix_4x4 identity = {};
  for (int i = 0; i < 4; ++i) identity.data[5 * i] = 1;
  return identity;
}

}  // namespace

OrbweaveApplication::OrbweaveApplication(int viewport_width, int viewport_height, int video_width,
                                         int video_height, orbweave_video_format video_format,
                                         const char* resource_path, const char* /*documents_path*/,
                                         const char* device, double ui_scale_factor)
    : wv_x(-1),
      wv_y(-1),
      context(),
      ui_scale_factor(ui_scale_factor),
      resource_path(resource_path != nullptr ? resource_path : ""),
      last_state(ORBWEAVE_NOT_CREATED),
      projection_matrix(),
      camera_matrix(identity_matrix()),
      stop_opengl(false),
      logo_texture(0),
      point_texture(0),
      point_red_texture(0),
      video_texture(0),
      video_vertices(),
      video_texcoords(),
      last_frame_clock(current_time()) {
  // The context can be read only once it is created, and setup_graphics takes the viewport, video
  // size and crop from that copy. init_lighting is virtual, but a call from a constructor runs
  // this class's version, not a subclass's override; the same holds for switch_to_ortho inside
  // setup_graphics.
  orbweave_create(viewport_width, viewport_height, video_width, video_height, video_format, device);
  context = orbweave_get_context();
  setup_graphics();
  init_lighting();
  wv_x = wv_y = -1;
}

void OrbweaveApplication::setup_graphics() {
  // GL wants pixels while the context holds points: 320 points at a scale of 2 give 640 pixels.
  glViewport(0, 0, static_cast<GLsizei>(context.viewport_width * ui_scale_factor),
             static_cast<GLsizei>(context.viewport_height * ui_scale_factor));
  setup_video_texture();
  logo_texture = read_png_texture("orbweave-logo.png", false);
  point_texture = read_png_texture("trackpoint.png", false);
  point_red_texture = read_png_texture("trackpoint_red.png", false);
  switch_to_ortho();
}

void OrbweaveApplication::setup_video_texture() {
  require(context.video_format == ORBWEAVE_BGRA_8888, "context.video_format == ORBWEAVE_BGRA_8888");
  // With a 640 x 480 video, cx 0 and cy 30, the viewport's left edge samples video y at 450/480 =
  // 0.9375 and its right edge at 30/480 = 0.0625, while video x goes from 0 at the top to 1 at the
  // bottom.
  const double W = context.video_width, H = context.video_height;
  const double w = context.viewport_width, h = context.viewport_height;
  const double cx = context.video_crop_x, cy = context.video_crop_y;
  video_texture = create_texture(nullptr, context.video_width, context.video_height, true, GL_BGRA_EXT);
  // The video turned by 90 degrees onto the viewport and cut by the crop:
  // video x runs down the viewport, video y from its right edge to its left.
  const double quad[4][4] = {{0, h, (W - cx) / W, (H - cy) / H},
                             {w, h, (W - cx) / W, cy / H},
                             {w, 0, cx / W, cy / H},
                             {0, 0, cx / W, (H - cy) / H}};
  // The corners go round the rectangle from bottom left to top left, the order in which
  // render_camera_frame's triangle fan covers it with two triangles.
  for (int i = 0; i < 4; ++i) {
    video_vertices[2 * i] = static_cast<GLfloat>(quad[i][0]);
    video_vertices[2 * i + 1] = static_cast<GLfloat>(quad[i][1]);
    video_texcoords[2 * i] = static_cast<GLfloat>(quad[i][2]);
    video_texcoords[2 * i + 1] = static_cast<GLfloat>(quad[i][3]);
  }
}

void OrbweaveApplication::render_frame(char* data, int length, double timestamp) {
  if (stop_opengl) return;
  // A frame shorter than the video needs would be read past its end by the
  // texture upload and by the kit; it is dropped before either sees it.
  const long long needed = 4LL * context.video_width * context.video_height;
  // A 640 x 480 video needs 1228800 bytes. A dropped frame leaves last_frame_clock alone, so the
  // next interval spans it too.
  if (length < needed) return;
  // Read before the kit takes this frame, so last_state ends up as the state the frame started
  // with, and only if no step stops it.
  const orbweave_state state = orbweave_get_state();
  const double now = current_time();
  const double time_since_last_frame = now - last_frame_clock;
  last_frame_clock = now;
  // The drawing hooks are virtual, so an override may call on_pause in mid-frame; the repeated
  // tests then skip the remaining steps.
  if (stop_opengl) return;
  load_camera_texture(data);
  if (stop_opengl) return;
  process_camera_frame(data, timestamp);
  if (stop_opengl) return;
  render_camera_frame();
  if (stop_opengl) return;
  render_point_cloud();
  if (stop_opengl) return;
  render_content(time_since_last_frame);
  if (stop_opengl) return;
  draw_logo();
  if (stop_opengl) return;
  clean_up();
  last_state = state;
}

// Does not look at stop_opengl: readings still go to the kit while drawing is paused.
void OrbweaveApplication::on_accelerometer_update(float x, float y, float z, double timestamp) {
  orbweave_on_accelerometer_update(x, y, z, timestamp);
}

void OrbweaveApplication::on_device_motion_update(float x, float y, float z, float rot_x, float rot_y,
                                                  float rot_z, float g_x, float g_y, float g_z,
                                                  double timestamp) {
  orbweave_on_device_motion_update(x, y, z, rot_x, rot_y, rot_z, g_x, g_y, g_z, timestamp);
}

void OrbweaveApplication::on_pause() { stop_opengl = true; }

void OrbweaveApplication::on_resume() { stop_opengl = false; }

bool OrbweaveApplication::on_touch_started(double, double) { return false; }
bool OrbweaveApplication::on_touch_moved(double, double) { return false; }
bool OrbweaveApplication::on_touch_ended(double, double) { return false; }
bool OrbweaveApplication::on_touch_cancelled(double, double) { return false; }

void OrbweaveApplication::load_camera_texture(char* data) {
  if (data == nullptr) return;
  glBindTexture(GL_TEXTURE_2D, video_texture);
  require(context.video_format == ORBWEAVE_BGRA_8888, "context.video_format == ORBWEAVE_BGRA_8888");
  // Overwrites the texture in place, so the size must be the one setup_video_texture created it
  // with.
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, context.video_width, context.video_height, GL_BGRA_EXT,
                  GL_UNSIGNED_BYTE, data);
}

void OrbweaveApplication::process_camera_frame(char* data, double timestamp) {
  orbweave_on_camera_frame(data, timestamp);
  camera_matrix = orbweave_get_camera_matrix();
  projection_matrix = orbweave_get_frustum(0.1f, 100.0f);
}

void OrbweaveApplication::render_camera_frame() {
  switch_to_ortho();
  glClear(GL_DEPTH_BUFFER_BIT);
  glBindTexture(GL_TEXTURE_2D, video_texture);
  glEnable(GL_TEXTURE_2D);
  // With the depth test off GL writes no depth either, so the quad leaves the buffer clear and
  // cannot hide what is drawn later.
  glDisable(GL_DEPTH_TEST);
  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_TEXTURE_COORD_ARRAY);
  glColor4f(1, 1, 1, 1);
  glVertexPointer(2, GL_FLOAT, 0, video_vertices);
  glTexCoordPointer(2, GL_FLOAT, 0, video_texcoords);
  glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
  glDisableClientState(GL_VERTEX_ARRAY);
  glDisableClientState(GL_TEXTURE_COORD_ARRAY);
  glDisable(GL_TEXTURE_2D);
  glEnable(GL_DEPTH_TEST);
}

void OrbweaveApplication::render_point_cloud() {
  // A fresh state: the kit may have changed it while taking this frame.
  const orbweave_state state = orbweave_get_state();
  if (state != ORBWEAVE_INITIALIZING && state != ORBWEAVE_TRACKING_SLAM_MAP) return;
  orbweave_point_cloud* cloud = orbweave_get_points();
  if (cloud == nullptr) return;
  // Turns lighting and the depth test on, so both are switched off after it, not before; under
  // lighting the glColor4f tint would be ignored.
  switch_to_camera();
  disable_lighting();
  glDisable(GL_DEPTH_TEST);
  glColor4f(0.9f, 0.95f, 1.0f, 0.6f);
  glEnable(GL_POINT_SPRITE_OES);
  glEnable(GL_TEXTURE_2D);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glBindTexture(GL_TEXTURE_2D, point_red_texture);
  glTexEnvi(GL_POINT_SPRITE_OES, GL_COORD_REPLACE_OES, GL_TRUE);
  glPointParameterf(GL_POINT_SIZE_MAX, 64);
  glPointSize(32);
  // An empty cloud skips the drawing but still reaches the reset and the destroy call. GL reads
  // the points from the cloud's own memory during glDrawArrays, so the cloud must live until then.
  if (cloud->points != nullptr && cloud->size > 0) {
    glEnableClientState(GL_VERTEX_ARRAY);
    glVertexPointer(3, GL_FLOAT, sizeof(orbweave_vector_3), cloud->points);
    glDrawArrays(GL_POINTS, 0, static_cast<GLsizei>(cloud->size));
    glDisableClientState(GL_VERTEX_ARRAY);
  }
  // switch_to_ortho resets none of these, so without this the tint and blending would carry over
  // into later drawing.
  glColor4f(1, 1, 1, 1);
  glPointSize(1);
  glDisable(GL_BLEND);
  glDisable(GL_TEXTURE_2D);
  glDisable(GL_POINT_SPRITE_OES);
  orbweave_destroy_point_cloud(cloud);
  switch_to_ortho();
}

void OrbweaveApplication::render_content(double) {}

void OrbweaveApplication::draw_logo() {
  // On a viewport 320 wide the logo is halved: at a height of 480 the scaled arguments become 480
  // - 97 = 383, 131 and 27.
  const double s = context.viewport_width == 320 ? 0.5 : 1.0;
  switch_to_ortho();
  draw_image(logo_texture, 10, context.viewport_height - 194 * s, 262 * s, 54 * s, 0, 0, 1, 1, 1);
}

void OrbweaveApplication::clean_up() {}

void OrbweaveApplication::switch_to_ortho() {
  disable_lighting();
  glDisable(GL_DEPTH_TEST);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  // Passing the height as bottom and 0 as top turns the y axis over, which puts y = 0 at the upper
  // edge.
  glOrthof(0, static_cast<GLfloat>(context.viewport_width), static_cast<GLfloat>(context.viewport_height),
           0, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
}

void OrbweaveApplication::switch_to_camera() {
  enable_lighting();
  glShadeModel(GL_SMOOTH);
  glDisable(GL_BLEND);
  glDisable(GL_TEXTURE_2D);
  glEnable(GL_DEPTH_TEST);
  glMatrixMode(GL_PROJECTION);
  // Both matrices come from process_camera_frame; until it has run once, the projection is all
  // zeros and the camera matrix is the identity.
  glLoadMatrixf(projection_matrix.data);
  glMatrixMode(GL_MODELVIEW);
  glLoadMatrixf(camera_matrix.data);
}

// Sets only the colours of light 0; enable_lighting switches it on. No position is given, so GL's
// default directional light along the view axis applies.
void OrbweaveApplication::init_lighting() {
  const GLfloat ambient[] = {0.2f, 0.2f, 0.2f, 1.0f};
  const GLfloat diffuse[] = {1, 1, 1, 1};
  const GLfloat specular[] = {1, 1, 1, 1};
  glLightfv(GL_LIGHT0, GL_AMBIENT, ambient);
  glLightfv(GL_LIGHT0, GL_DIFFUSE, diffuse);
  glLightfv(GL_LIGHT0, GL_SPECULAR, specular);
}

void OrbweaveApplication::enable_lighting() {
  glEnable(GL_LIGHTING);
  glEnable(GL_LIGHT0);
}

void OrbweaveApplication::disable_lighting() {
  glDisable(GL_LIGHTING);
  glDisable(GL_LIGHT0);
}

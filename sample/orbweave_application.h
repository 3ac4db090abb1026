// The sample's renderer: the link between the host (which owns the camera, the
// motion sensors and the GL view) and the kit's C interface. It creates the
// kit's context, forwards motion readings, and for every camera frame hands the
// pixels to the kit and draws with OpenGL ES 1.1: the camera image as a
// full-viewport quad, the map points as point sprites, the subclass's content
// and the logo. Subclasses add content and touch handling.
//
// Created by the host after its GL context is current, used only on that
// thread (the kit's frame thread) and deleted before the kit's context is
// destroyed.
#ifndef ORBWEAVE_SAMPLE_ORBWEAVE_APPLICATION_H
#define ORBWEAVE_SAMPLE_ORBWEAVE_APPLICATION_H

#include <GLES/gl.h>
#include <orbweave/orbweave.h>

#include <string>

// Seconds on the monotonic clock; only differences mean anything.
double current_time();

class OrbweaveApplication {
 public:
  // Creates the kit's context for the viewport (in points) and the video, reads
  // it back, and sets up the video texture and the resource textures.
  // `resource_path` ends in "/"; `documents_path` is for subclasses.
  OrbweaveApplication(int viewport_width, int viewport_height, int video_width, int video_height,
                      orbweave_video_format video_format, const char* resource_path,
                      const char* documents_path, const char* device, double ui_scale_factor);
  virtual ~OrbweaveApplication() = default;
  OrbweaveApplication(const OrbweaveApplication&) = delete;
  OrbweaveApplication& operator=(const OrbweaveApplication&) = delete;

  // One camera frame of `length` bytes in the creation's video format. Nothing
  // while paused; a frame shorter than the video size needs is skipped whole.
  // Otherwise: hand it to the kit, fetch the camera matrices, draw.
  void render_frame(char* data, int length, double timestamp);
  void on_accelerometer_update(float x, float y, float z, double timestamp);
  void on_device_motion_update(float x, float y, float z, float rot_x, float rot_y, float rot_z,
                               float g_x, float g_y, float g_z, double timestamp);
  // Paused, no drawing step runs and nothing of a frame reaches the kit.
  void on_pause();
  void on_resume();

  // Touches in viewport points (y down); the base class ignores them.
  virtual bool on_touch_started(double x, double y);
  virtual bool on_touch_moved(double x, double y);
  virtual bool on_touch_ended(double x, double y);
  virtual bool on_touch_cancelled(double x, double y);
  // Orthographic projection over the viewport in points, y down; identity model-view.
  virtual void switch_to_ortho();
  // The kit's projection and camera matrices, lighting and depth test on.
  virtual void switch_to_camera();
  virtual void init_lighting();
  virtual void enable_lighting();
  virtual void disable_lighting();
  // The kit's points (or the initializer's feature rays) as sprites.
  virtual void render_point_cloud();
  virtual void render_content(double time_since_last_frame);

  // Where the host shows its text label, in viewport points; -1 -1: no label.
  double wv_x;
  double wv_y;

 protected:
  void setup_graphics();
  void setup_video_texture();
  void load_camera_texture(char* data);
  void process_camera_frame(char* data, double timestamp);
  void render_camera_frame();
  void draw_logo();
  void clean_up();

  orbweave_context context;
  double ui_scale_factor;
  std::string resource_path;
  orbweave_state last_state;
  orbweave_matrix_4x4 projection_matrix;
  orbweave_matrix_4x4 camera_matrix;
  bool stop_opengl;
  GLuint logo_texture;
  GLuint point_texture;
  GLuint point_red_texture;
  GLuint video_texture;
  GLfloat video_vertices[8];
  GLfloat video_texcoords[8];
  double last_frame_clock;
};

#endif  // ORBWEAVE_SAMPLE_ORBWEAVE_APPLICATION_H

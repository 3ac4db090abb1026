// The sample's host on Linux. A phone's shell owns a camera, motion sensors, a
// touch screen and a window; here a recorded session stands in for all of them
// and an offscreen GL view for the window. The controller plays the session
// through the same calls in the same order as the phone's shell: the renderer
// (TestApp) is created on the first good frame, after the GL context is
// current; before every frame the newest accelerometer and device-motion
// readings at or before its time are forwarded (x and y swapped, which turns
// the session's device axes into the kit's, see session.h); touches, pauses and resumes reach the renderer at their
// times. A bad frame restarts the "camera": it and the frames of the next
// second of session time are skipped.
//
// Outputs, in the output folder: "trajectory.txt" (one row per frame handed to
// the kit: frame number, time, state code, camera centre, camera rotation as a
// quaternion x y z w, label position or -1 -1) and screenshots
// "frame_NNNNN.png" of every Nth frame and of the last one, named by the
// session's frame number. One line per frame on standard output: frame number,
// time, state name, number of points.
//
// Runs on one thread: the kit's frame thread.
#ifndef ORBWEAVE_SAMPLE_HARDWARE_CONTROLLER_H
#define ORBWEAVE_SAMPLE_HARDWARE_CONTROLLER_H

#include <cstdio>
#include <memory>
#include <string>

#include "command_line.h"
#include "gl_view.h"
#include "orbweave_application.h"
#include "png_file.h"
#include "session.h"

// Frames per second a phone's camera is run at: 15 on two older models, else 30.
double camera_frame_rate(const std::string& device);

// The state's name without the ORBWEAVE_ prefix.
const char* state_name(orbweave_state state);

class HardwareController : public GLViewDelegate {
 public:
  explicit HardwareController(const SampleOptions& options);
  ~HardwareController() override;

  // Plays the session to its end. 0 when everything was written; otherwise 1,
  // after a message on standard error (a session that cannot be opened or is
  // malformed, an output that cannot be written, no GL context).
  int run();

  void drawView(GLView& view) override;
  void setupView(GLView& view) override;

 private:
  bool initCapture();
  bool viewDidLoad();
  bool open_outputs();
  void wait_until(double session_time);
  void realCaptureOutput(const SessionEvent& frame);
  void forward_touch(const SessionEvent& touch);
  void startGraphics();
  void stopGraphics();
  void advance_readings(double time);
  void write_frame_outputs(const SessionEvent& frame);
  std::string screenshot_path(int frame_number) const;
  void finish();

  SampleOptions options_;
  Session session_;
  std::string device_;
  std::unique_ptr<GLView> glView;
  std::unique_ptr<OrbweaveApplication> orbweaveApplication;
  // The frame being drawn, set only during its drawView.
  PngPixels* pixelBuffer = nullptr;
  double timestamp = 0;
  bool restartingCamera = false;
  double restart_until = 0;  // session time at which the restarted camera delivers again
  bool paused = false;
  int video_width = 0;  // of the first good frame
  int video_height = 0;
  GLuint label_texture = 0;
  // The newest readings at or before the current frame's time.
  size_t next_accelerometer = 0;
  size_t next_motion = 0;
  const SensorReading* accelerometer = nullptr;
  const SensorReading* motion = nullptr;
  // Pacing: the wall-clock time at which the session's first line played.
  bool clock_started = false;
  double wall_start = 0;
  double session_start = 0;
  std::FILE* trajectory = nullptr;
  int last_frame_drawn = 0;
  bool last_frame_has_screenshot = false;
  bool output_failed = false;
};

// Parses the command line (arguments after the program name) and plays the
// session: the program's whole run. 2 for a command-line error.
int run_sample(int argc, char** argv);

#endif  // ORBWEAVE_SAMPLE_HARDWARE_CONTROLLER_H

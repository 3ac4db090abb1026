/*
 * Plays a recorded session into the renderer and records what comes back. run sets up input,
 * outputs and view in that order, then sends the events one by one to the frame, pause, resume or
 * touch handler. A frame is decoded and checked in realCaptureOutput, which publishes it through
 * pixelBuffer and calls the view's drawView; the view calls back into this class's drawView, where
 * sensors and pixels reach the renderer. write_frame_outputs then records the pose, and finish
 * writes the last image and closes everything. Output errors gather in output_failed, which
 * decides the exit code.
 */
#include "hardware_controller.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "path.h"
#include "resource_names.h"
#include "test_app.h"
#include "texture_utilities.h"
#include "trajectory.h"

namespace {

// The label's size in viewport points.
constexpr double kLabelWidth = 100;
constexpr double kLabelHeight = 30;

// The link names the running executable, so the result does not depend on the current directory.
// If it cannot be read, "." is used.
std::string program_directory() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : program.parent_path().string();
}

// A folder that already exists counts as success. The error code is empty when the path exists but
// is something else, hence the fixed text.
bool make_folder(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (!error && std::filesystem::is_directory(folder, error)) return true;
  std::fprintf(stderr, "Cannot create the folder %s: %s\n", folder.c_str(),
               error ? error.message().c_str() : "not a directory");
  return false;
}

}  // namespace

double camera_frame_rate(const std::string& device) {
  return device == "iPhone2,1" || device == "iPhone3,1" ? 15 : 30;
}

// Without a default case, compilers that check enum switches can report a state added later; a
// value outside the enum falls through to "UNKNOWN".
const char* state_name(orbweave_state state) {
  switch (state) {
    case ORBWEAVE_NOT_CREATED: return "NOT_CREATED";
    case ORBWEAVE_WAITING_FOR_CAMERA_FRAMES: return "WAITING_FOR_CAMERA_FRAMES";
    case ORBWEAVE_IDLE: return "IDLE";
    case ORBWEAVE_INITIALIZING: return "INITIALIZING";
    case ORBWEAVE_TRACKING_SLAM_MAP: return "TRACKING_SLAM_MAP";
    case ORBWEAVE_RELOCALIZING: return "RELOCALIZING";
    case ORBWEAVE_LOOKING_FOR_IMAGES: return "LOOKING_FOR_IMAGES";
    case ORBWEAVE_TRACKING_IMAGES: return "TRACKING_IMAGES";
  }
  return "UNKNOWN";
}

// The options are copied and the gaps filled here, so the other methods can rely on both folders
// being set. Documents fall back to the output folder.
HardwareController::HardwareController(const SampleOptions& options) : options_(options) {
  if (options_.resources.empty()) options_.resources = program_directory() + "/resources";
  if (options_.documents.empty()) options_.documents = options_.out;
}

// Closes the file when setup failed after opening it; finish sets the pointer to null, so it is
// not closed twice.
HardwareController::~HardwareController() {
  if (trajectory != nullptr) std::fclose(trajectory);
}

// The session is read first, so a broken one creates no folder and does not truncate an earlier
// trajectory. output_failed must be read after finish, which sets it.
int HardwareController::run() {
  if (!initCapture() || !open_outputs() || !viewDidLoad()) {
    orbweave_destroy();
    return 1;
  }
  for (const SessionEvent& event : session_.events) {
    wait_until(event.time);
    switch (event.kind) {
      case SessionEventKind::frame: realCaptureOutput(event); break;
      case SessionEventKind::pause: stopGraphics(); break;
      case SessionEventKind::resume: startGraphics(); break;
      default: forward_touch(event); break;
    }
  }
  finish();
  return output_failed ? 1 : 0;
}

// The camera: the recorded session, opened and checked whole before anything plays.
bool HardwareController::initCapture() {
  std::string message;
  const SessionStatus status = read_session(options_.session, session_, message);
  if (status == SessionStatus::cannot_open) {
    std::fprintf(stderr, "No camera found\n%s\n", message.c_str());
    return false;
  }
  if (status == SessionStatus::malformed) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return false;
  }
  // The command line wins over the session's own device name, and this machine's name is the last
  // resort.
  device_ = !options_.device.empty() ? options_.device
            : !session_.device.empty() ? session_.device
                                       : machine_name();
  std::fprintf(stderr, "FPS %f\n", camera_frame_rate(device_));
  return true;
}

bool HardwareController::open_outputs() {
  if (!make_folder(options_.out) || !make_folder(options_.documents)) return false;
  set_document_directory(options_.documents);
  set_resource_directory(options_.resources);
  const std::string path = options_.out + "/trajectory.txt";
  trajectory = std::fopen(path.c_str(), "w");
  if (trajectory == nullptr) {
    std::fprintf(stderr, "Cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  write_trajectory_header(trajectory);
  return true;
}

// The context must be current before the label texture is created. layoutSubviews already calls
// back into drawView here, which returns at once because no frame is set.
bool HardwareController::viewDidLoad() {
  glView = GLView::create(options_.viewport_width, options_.viewport_height, options_.scale);
  if (glView == nullptr) return false;
  glView->set_delegate(this);
  label_texture = read_png_texture(kLabelImage, false);
  glView->layoutSubviews();
  return true;
}

// The first event fixes a pair of wall and session times, and later ones are timed from that pair.
// If session time 10.0 played at wall time 100.0, an event at 10.5 is due at 100.5; reached at
// 100.2, it waits 0.3 s. Late events play at once, and the delays do not add up.
void HardwareController::wait_until(double session_time) {
  if (!options_.pace) return;
  const double now = current_time();
  if (!clock_started) {
    clock_started = true;
    wall_start = now;
    session_start = session_time;
    return;
  }
  const double delay = wall_start + (session_time - session_start) - now;
  if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
}

// Depends on readings sorted by time. With readings at 0.00, 0.01 and 0.03, a frame at 0.02 gets
// the second. If nothing newer has arrived, the previous reading stays in place and is forwarded
// again. The pointers refer into session_, whose vectors must not change during playback.
void HardwareController::advance_readings(double time) {
  while (next_accelerometer < session_.accelerometer.size() &&
         session_.accelerometer[next_accelerometer].time <= time)
    accelerometer = &session_.accelerometer[next_accelerometer++];
  while (next_motion < session_.motion.size() && session_.motion[next_motion].time <= time)
    motion = &session_.motion[next_motion++];
}

void HardwareController::realCaptureOutput(const SessionEvent& frame) {
  timestamp = frame.time;
  advance_readings(frame.time);
  if (restartingCamera) {
    // After a bad frame at 2.0, a frame at 2.9 is dropped and one at 3.0 is decoded again.
    if (frame.time < restart_until) return;
    restartingCamera = false;
  }
  PngPixels pixels;
  std::string problem;
  bool good = read_png(frame.file, PngLayout::bgra, pixels, problem);
  if (good && (pixels.width <= 0 || pixels.height <= 0)) {
    good = false;
    problem = "the image has no pixels";
  }
  // The first good frame fixes the video size, since the renderer is built with it; 0 means that
  // no size is known yet.
  if (good && video_width != 0 && (pixels.width != video_width || pixels.height != video_height)) {
    good = false;
    problem = "the image is " + std::to_string(pixels.width) + "x" + std::to_string(pixels.height) +
              ", the video " + std::to_string(video_width) + "x" + std::to_string(video_height);
  }
  // The renderer receives a bare pointer to the pixels, so a short buffer has to be caught here.
  // The cast comes first so that the product is not computed in int.
  if (good && pixels.bytes.size() < static_cast<size_t>(pixels.width) * pixels.height * 4) {
    good = false;
    problem = "the image decoded to too few bytes";
  }
  if (!good) {
    // As a phone's capture restart: the session stops and delivers again a
    // second later; nothing of the bad frame is passed on.
    std::fprintf(stderr, "Bad image data, restarting session...?!\n(frame %d, line %d: %s)\n",
                 frame.frame_number, frame.line, problem.c_str());
    restartingCamera = true;
    restart_until = frame.time + 1.0;
    return;
  }
  if (orbweaveApplication == nullptr) {
    video_width = pixels.width;
    video_height = pixels.height;
    glView->make_current();
    const std::string resource_path = options_.resources + "/";
    orbweaveApplication.reset(new TestApp(glView->width(), glView->height(), video_width, video_height,
                                          ORBWEAVE_BGRA_8888, resource_path.c_str(),
                                          options_.documents.c_str(), device_.c_str(),
                                          glView->scale()));
  }
  // screenshot_every is a divisor and must not be 0. With 30, frames 30 and 60 are due. The
  // request has to precede drawView, which is what serves it.
  const bool screenshot_due = !paused && frame.frame_number % options_.screenshot_every == 0;
  if (screenshot_due) glView->request_screenshot(screenshot_path(frame.frame_number));
  // Points at a local, so it must be cleared before this method returns; a redraw outside a frame
  // then finds null and draws nothing.
  pixelBuffer = &pixels;
  glView->drawView();
  pixelBuffer = nullptr;
  // A paused frame has still been rendered, but it leaves no row, output line or screenshot and
  // does not count as the last frame drawn.
  if (paused) return;
  last_frame_drawn = frame.frame_number;
  last_frame_has_screenshot = screenshot_due;
  write_frame_outputs(frame);
}

void HardwareController::drawView(GLView& view) {
  if (pixelBuffer == nullptr || orbweaveApplication == nullptr) return;
  OrbweaveApplication& application = *orbweaveApplication;
  // The session's device axes (those of an Android phone, session.h) have x
  // and y swapped against the camera image's; after the swap they follow the
  // kit's camera frame.
  if (accelerometer != nullptr) {
    const float* a = accelerometer->values;
    application.on_accelerometer_update(a[1], a[0], a[2], timestamp);
  }
  if (motion != nullptr) {
    const float* m = motion->values;
    // Nine values in three triples, with the first two of each triple swapped: (1, 2, 3) is passed
    // on as (2, 1, 3).
    application.on_device_motion_update(m[1], m[0], m[2], m[4], m[3], m[5], m[7], m[6], m[8],
                                        timestamp);
  }
  const size_t size = pixelBuffer->bytes.size();
  application.render_frame(reinterpret_cast<char*>(pixelBuffer->bytes.data()),
                           size > INT_MAX ? INT_MAX : static_cast<int>(size), timestamp);
  view.ms_x = static_cast<float>(application.wv_x);
  view.ms_y = static_cast<float>(application.wv_y);
  // An x of -1 means that there is no label. The position is the label's centre, so (160, 240)
  // puts its corner at (110, 225).
  if (view.ms_x != -1 && !paused) {
    application.switch_to_ortho();
    draw_image(label_texture, view.ms_x - kLabelWidth / 2, view.ms_y - kLabelHeight / 2, kLabelWidth,
               kLabelHeight, 0, 0, 1, 1, 1);
  }
}

// The base class requires this method, but nothing here depends on a rebuilt framebuffer.
void HardwareController::setupView(GLView&) {}

// Touches that come before the first good frame are dropped, as there is no renderer yet.
void HardwareController::forward_touch(const SessionEvent& touch) {
  if (orbweaveApplication == nullptr) return;
  switch (touch.kind) {
    case SessionEventKind::touch_started: orbweaveApplication->on_touch_started(touch.x, touch.y); break;
    case SessionEventKind::touch_moved: orbweaveApplication->on_touch_moved(touch.x, touch.y); break;
    case SessionEventKind::touch_ended: orbweaveApplication->on_touch_ended(touch.x, touch.y); break;
    case SessionEventKind::touch_cancelled:
      orbweaveApplication->on_touch_cancelled(touch.x, touch.y);
      break;
    default: break;
  }
}

void HardwareController::startGraphics() {
  if (orbweaveApplication == nullptr) return;
  orbweaveApplication->on_resume();
  paused = false;
}

void HardwareController::stopGraphics() {
  if (orbweaveApplication == nullptr) return;
  orbweaveApplication->on_pause();
  paused = true;
}

// Frame 42 becomes frame_00042.png; longer numbers keep their digits, and the buffer holds the
// longest int.
std::string HardwareController::screenshot_path(int frame_number) const {
  char name[32];
  std::snprintf(name, sizeof name, "frame_%05d.png", frame_number);
  return options_.out + "/" + name;
}

void HardwareController::write_frame_outputs(const SessionEvent& frame) {
  const orbweave_state state = orbweave_get_state();
  const bool labelled = glView->ms_x != -1;
  write_trajectory_row(trajectory, trajectory_row(frame.frame_number, frame.time, static_cast<int>(state),
                                                  orbweave_get_camera_pose(), labelled ? glView->ms_x : -1.0,
                                                  labelled ? glView->ms_y : -1.0));
  // The size is taken before the cloud is destroyed; a null cloud counts as 0 points.
  orbweave_point_cloud* cloud = orbweave_get_points();
  const unsigned int points = cloud != nullptr ? cloud->size : 0;
  orbweave_destroy_point_cloud(cloud);
  std::printf("frame %d %.3f %s %u\n", frame.frame_number, frame.time, state_name(state), points);
  std::fflush(stdout);
}

void HardwareController::finish() {
  if (last_frame_drawn != 0 && !last_frame_has_screenshot)
    glView->write_screenshot(screenshot_path(last_frame_drawn));
  if (glView != nullptr && glView->screenshot_failures() > 0) output_failed = true;
  // The renderer goes before the kit's context, so that nothing of the kit is
  // left running when the process ends.
  orbweaveApplication.reset();
  orbweave_destroy();
  if (trajectory != nullptr) {
    // The error flag must be read before fclose, after which the stream is gone. fclose itself can
    // fail while flushing buffered rows, for instance on a full disk, so both results count.
    const bool write_failed = std::ferror(trajectory) != 0;
    if (std::fclose(trajectory) != 0 || write_failed) {
      std::fprintf(stderr, "Cannot write %s/trajectory.txt\n", options_.out.c_str());
      output_failed = true;
    }
    trajectory = nullptr;
  }
}

// Exit codes: 2 for a bad command line, 0 for help, otherwise the result of run. Usage goes to
// standard error in the first case and to standard output when asked for.
int run_sample(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  SampleOptions options;
  std::string error;
  if (!parse_command_line(arguments, options, error)) {
    std::fprintf(stderr, "%s\n%s", error.c_str(), command_line_usage());
    return 2;
  }
  if (options.help) {
    std::fputs(command_line_usage(), stdout);
    return 0;
  }
  return HardwareController(options).run();
}

// A stand-in for the kit's C interface, linked in place of liborbweave by the
// sample's tests and benchmark. Every orbweave_* function appends itself to a
// call log and answers from a script that the test sets beforehand: the state,
// the matrices, the points, and whether the kit holds a map. The conversions
// follow the kit's formulas on the scripted camera (a pinhole) and the crop
// of orbweave_create, so that what the sample draws can be checked pixel by
// pixel. Single-threaded, like the kit's C interface.
#ifndef ORBWEAVE_TOOLS_STUB_ORBWEAVE_STUB_H
#define ORBWEAVE_TOOLS_STUB_ORBWEAVE_STUB_H

#include <orbweave/orbweave.h>

#include <string>
#include <vector>

namespace stub {

struct Call {
  std::string name;             // "orbweave_get_state"
  std::vector<double> numbers;  // numeric arguments in order
  std::string text;             // string arguments, joined by " "
};

struct Kit {
  // ---- The script ----
  orbweave_state state = ORBWEAVE_IDLE;  // answered while a context exists
  // When set (not ORBWEAVE_NOT_CREATED), a frame with data moves the state there.
  orbweave_state state_after_frame = ORBWEAVE_NOT_CREATED;
  orbweave_matrix_4x4 camera_matrix;     // identity by default
  orbweave_matrix_4x4 camera_pose;       // identity by default
  orbweave_matrix_4x4 frustum;           // identity by default
  // Returned by orbweave_get_points while `has_points`; ids only when `with_ids`.
  bool has_points = false;
  bool with_ids = true;
  std::vector<orbweave_vector_3> points;
  // The camera of orbweave_camera_to_video and orbweave_video_to_camera.
  double fx = 400, fy = 400, cx = 240, cy = 180;
  // orbweave_point_cloud_size answers 1 while the kit "has a map"; a save
  // writes a small file then, and a load of an existing file gives one when
  // `loads_succeed`.
  bool has_map = false;
  bool loads_succeed = true;

  // ---- What happened ----
  bool created = false;
  orbweave_context context = {};
  std::string device;
  std::vector<Call> calls;
  int frames = 0;  // orbweave_on_camera_frame calls with data
  std::vector<unsigned char> last_frame;  // its first bytes (up to 16)
  int live_point_clouds = 0;  // handed out and not yet destroyed
};

// The one stub kit; reset() restores the script's defaults and clears the log.
Kit& kit();
void reset();

// The names of the logged calls, in order.
std::vector<std::string> call_names();
// The logged calls named `name`.
std::vector<Call> calls_named(const std::string& name);
void clear_calls();

orbweave_matrix_4x4 identity();
// A rotation by 90 degrees about z followed by the translation (1, 2, 3).
orbweave_matrix_4x4 quarter_turn_about_z_then_123();

}  // namespace stub

#endif  // ORBWEAVE_TOOLS_STUB_ORBWEAVE_STUB_H

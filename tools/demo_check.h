// The output checks of the sample's demo run (scripts/demo --check): what the
// program wrote for a session made by make_demo_session, compared with the
// session's touches and its true trajectory ("truth.txt").
//
// The session's touches give the moments: the start button, an anchor pick
// (a touch above the button strip), save, reset and load. The checks:
//   - states: TRACKING_SLAM_MAP between the start touch and the next button,
//     IDLE in the first frame after the reset touch, TRACKING_SLAM_MAP again
//     after the load touch;
//   - trajectory: over the frames tracked after the start (up to the reset)
//     and after the load, the camera centres agree with the truth after a
//     similarity fitted to each part, within 2% of the viewing distance (RMS;
//     the mean distance along the optical axis to the floor, the plane z = 0
//     of the truth's frame);
//   - messages on the program's standard output: "Start initialization",
//     "Nearest distance", "Map saved", "Map loaded", for the touches made;
//   - the map file "wv" of the documents folder exists and is not empty
//     (after a save);
//   - screenshots: every one a PNG of the framebuffer's size; those of
//     tracked frames show point sprites (red above green by 40 or more; the
//     video is grey) outside the logo and the label, those before the start
//     touch show none; the label (hello_world_label.png of the resources)
//     is drawn where the trajectory says;
//   - the label stays within 4 viewport points of where the picked surface
//     point truly appears, from the pick to the reset;
//   - the two image targets registered: the kit reported no model it could
//     not open or load on the program's standard error.
#ifndef ORBWEAVE_TOOLS_DEMO_CHECK_H
#define ORBWEAVE_TOOLS_DEMO_CHECK_H

#include <string>
#include <vector>

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include "sample/png_file.h"
#include "sample/trajectory.h"
#include "vision/camera_model.h"

namespace tools {

// The kit's crop between video and viewport and its two conversions (the
// video turned by 90 degrees onto the viewport).
struct ViewportMapping {
  ViewportMapping(int video_width, int video_height, int viewport_width, int viewport_height);
  TooN::Vector<2> video_to_viewport(const TooN::Vector<2>& video) const;
  TooN::Vector<2> viewport_to_video(const TooN::Vector<2>& viewport) const;

  double video_width, video_height, viewport_width, viewport_height;
  int crop_x, crop_y;
};

// Rectangles in viewport points: left, top, right, bottom.
struct Box {
  double left, top, right, bottom;
  bool contains(double x, double y) const { return x >= left && x < right && y >= top && y < bottom; }
};

// Pixels of an RGBA screenshot (`scale` pixels per point) whose red exceeds
// their green by 40 or more, outside the boxes.
int sprite_pixel_count(const PngPixels& screenshot, double scale, const std::vector<Box>& excluded);

// Whether the label image `label` (RGBA, not premultiplied, drawn over 100 x
// 30 points) covers the screenshot centred at (x, y) in points: its lettering
// shows dark and its near-white ground bright. Pixels at the edges of the
// letters, where filtering mixes the two, count for neither.
bool label_drawn_at(const PngPixels& screenshot, double scale, double x, double y, const PngPixels& label);

// The camera's pose, world to camera, from a trajectory row.
TooN::SE3<double> row_pose(const TrajectoryRow& row);

// The mean distance along the optical axis from the camera centres of the rows
// to the plane z = 0 (rows looking away from it are left out).
double viewing_distance(const std::vector<TrajectoryRow>& rows);

struct DemoCheckOptions {
  std::string session;    // the session folder (session.txt and truth.txt)
  std::string out;        // the program's output folder
  std::string log;        // the program's standard output
  std::string errors;     // its standard error; empty: not checked
  std::string documents;  // the map file's folder; empty: the output folder
  std::string resources;  // the program's resources (the label image)
  int viewport_width = 320;
  int viewport_height = 480;
  double scale = 2;
};

struct CheckResult {
  std::string name;
  bool passed;
  std::string detail;  // figures, or what was wrong
};

// Runs every check that the session's touches call for.
std::vector<CheckResult> check_demo(const DemoCheckOptions& options);

}  // namespace tools

#endif  // ORBWEAVE_TOOLS_DEMO_CHECK_H

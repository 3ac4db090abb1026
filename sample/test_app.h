// The sample's demo: registers two image targets (left inactive), turns a
// strip along the bottom of the viewport into four buttons (start, reset, save
// map, load map), lets the user pick a map point as an anchor by touching near
// it while the map is tracked, and keeps the anchor's viewport position in
// wv_x, wv_y for the host's label. It also prepares a small box model and the
// projections to draw content at the anchor.
//
// Button actions and anchor picks print to standard output.
#ifndef ORBWEAVE_SAMPLE_TEST_APP_H
#define ORBWEAVE_SAMPLE_TEST_APP_H

#include "orbweave_application.h"

class TestApp : public OrbweaveApplication {
 public:
  TestApp(int viewport_width, int viewport_height, int video_width, int video_height,
          orbweave_video_format video_format, const char* resource_path, const char* documents_path,
          const char* device, double ui_scale_factor);

  void render_content(double time_since_last_frame) override;
  bool on_touch_started(double x, double y) override;
  bool on_touch_moved(double x, double y) override;
  bool on_touch_ended(double x, double y) override;
  bool on_touch_cancelled(double x, double y) override;
  // Lit, depth-tested drawing in the camera's projection with the origin at the anchor.
  virtual void switch_to_box();
  // Unlit orthographic drawing over the viewport in points, y down.
  virtual void switch_to_messagebox();

 protected:
  // The button strip's height above the viewport's bottom edge, in points.
  static constexpr int kButtonStripHeight = 112;

  void setup_cuboid();
  void press_button(double x);
  void pick_anchor(double x, double y);

  // A 0.1 x 0.3 x 0.1 box standing on the origin, as one triangle strip with a
  // face normal per vertex.
  float box_vertices[19][3];
  float box_normals[19][3];
  int has_anchor;
  float anchor[3];  // world frame
};

#endif  // ORBWEAVE_SAMPLE_TEST_APP_H

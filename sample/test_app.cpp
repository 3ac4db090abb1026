/*
 * Turns touches into commands for the tracking kit and keeps one chosen map point projected onto
 * the viewport. A touch first switches both image targets off, then goes either to the button
 * strip, which starts, resets, saves or loads the map, or to a search for the map point that
 * appears nearest the finger. The search stores that point in anchor and sets has_anchor to 1.
 * From then on, each render call made while the map is tracked projects anchor again into wv_x and
 * wv_y.
 */
#include "test_app.h"

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "path.h"

namespace {

// Truncation towards zero that saturates at the int range instead of being
// undefined for far-away positions.
int truncate_to_int(double value) {
  // The negated comparison also catches NaN, which fails every comparison and so becomes INT_MIN
  // instead of reaching the undefined cast. For example, -7.9 gives -7 and 3e9 gives INT_MAX.
  if (!(value > INT_MIN)) return INT_MIN;
  if (!(value < INT_MAX)) return INT_MAX;
  return static_cast<int>(value);
}

// A directory, an empty file and a path that stat cannot reach all count as having no content.
bool file_has_content(const char* path) {
  struct stat status;
  return stat(path, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
}

}  // namespace

TestApp::TestApp(int viewport_width, int viewport_height, int video_width, int video_height,
                 orbweave_video_format video_format, const char* resource_path,
                 const char* documents_path, const char* device, double ui_scale_factor)
    : OrbweaveApplication(viewport_width, viewport_height, video_width, video_height, video_format,
                          resource_path, documents_path, device, ui_scale_factor),
      box_vertices(),
      box_normals(),
      has_anchor(-1),
      anchor() {
  setup_cuboid();
  // The path is joined by plain concatenation, so resource_path has to end with a separator.
  // Writing this-> selects the inherited string; the parameter of the same name is a bare pointer
  // that cannot be added to a literal.
  orbweave_add_image_target("image_1", (this->resource_path + "image_target_1.model").c_str(), 0.3f, -1);
  orbweave_add_image_target("image_2", (this->resource_path + "image_target_2.model").c_str(), 0.3f, -1);
  has_anchor = -1;
}

void TestApp::setup_cuboid() {
  const float a = 0.1f;
  float corners[8][3];
  // All corners start at (-0.05, 0, -0.05) and the next three loops shift some of them. Corner 6
  // takes all three shifts and ends at (0.05, 0.3, 0.05).
  for (int i = 0; i < 8; ++i) {
    corners[i][0] = -a / 2;
    corners[i][1] = 0;
    corners[i][2] = -a / 2;
  }
  for (int i : {1, 2, 5, 6}) corners[i][0] += a;
  for (int i : {2, 3, 6, 7}) corners[i][2] += a;
  for (int i : {4, 5, 6, 7}) corners[i][1] += 3 * a;
  const float normals[6][3] = {{1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {-1, 0, 0}, {0, 0, -1}, {0, -1, 0}};
  // The first ten entries walk round the four sides, the next four cover the bottom and the rest
  // finish the top. The second 0 and the second 2 create zero-area triangles, which let a single
  // strip change direction without drawing stray faces.
  const int corner_of[19] = {4, 0, 5, 1, 6, 2, 7, 3, 4, 0, 0, 1, 3, 2, 2, 6, 7, 5, 4};
  // On the sides, the vertex that completes a triangle carries that face's normal: entry 4, corner
  // 6, completes triangle 5, 1, 6 on the +x side and has normal (1, 0, 0).
  const int normal_of[19] = {4, 4, 4, 4, 0, 0, 1, 1, 3, 3, 5, 5, 5, 5, 2, 2, 2, 2, 2};
  for (int i = 0; i < 19; ++i) {
    for (int k = 0; k < 3; ++k) {
      box_vertices[i][k] = corners[corner_of[i]][k];
      box_normals[i][k] = normals[normal_of[i]][k];
    }
  }
}

void TestApp::render_content(double) {
  if (orbweave_get_state() != ORBWEAVE_TRACKING_SLAM_MAP || has_anchor != 1) return;
  // The anchor is stored in world coordinates, so a moving camera requires the whole chain from
  // map to camera to video to viewport on every call. When the guard above returns, wv_x and wv_y
  // keep their last values.
  const orbweave_vector_3 p = orbweave_map_to_camera(anchor[0], anchor[1], anchor[2]);
  const orbweave_vector_2 q = orbweave_camera_to_video(p.x, p.y, p.z);
  const orbweave_vector_2 r = orbweave_video_to_viewport(q.x, q.y);
  wv_x = r.x;
  wv_y = r.y;
}

bool TestApp::on_touch_started(double x, double y) {
  orbweave_deactivate_image_target("image_1");
  orbweave_deactivate_image_target("image_2");
  // With a viewport 480 high the strip begins at 368: a touch at y = 400 presses a button, one at
  // 200 may pick an anchor, and one at exactly 368 does neither.
  const double strip_top = context.viewport_height - kButtonStripHeight;
  if (y > strip_top) {
    press_button(x);
    return false;
  }
  if (y < strip_top && orbweave_get_state() == ORBWEAVE_TRACKING_SLAM_MAP) pick_anchor(x, y);
  return false;
}

// The strip is split into two thirds and two sixths. At width 600, x below 200 starts, 200 up to
// 400 resets, between 400 and 500 saves and above 500 loads; exactly 400 or 500 triggers no
// action.
void TestApp::press_button(double x) {
  const int w = context.viewport_width;
  if (x < w / 3) {
    orbweave_reset();
    // Repeated after the reset so that the targets are off when SLAM starts, whatever the reset
    // does to them.
    orbweave_deactivate_image_target("image_1");
    orbweave_deactivate_image_target("image_2");
    std::printf("Start initialization\n");
    orbweave_start_slam();
  } else if (x < (2 * w) / 3) {
    std::printf("Resetting\n");
    orbweave_reset();
  } else if (x > (2 * w) / 3 && x < (5 * w) / 6) {
    // This branch owns the returned string and releases it with free, so any new exit after the
    // null check must free it too.
    char* path = getDocumentPath();
    if (path == nullptr) return;
    // "Saved" means the kit had a map to write and the file now holds it.
    const bool had_map = orbweave_point_cloud_size() == 1;
    orbweave_save_current_map(path);
    std::printf("\n%s\n", path);
    std::printf(had_map && file_has_content(path) ? "\nMap saved\n" : "\nMap not saved\n");
    std::free(path);
  } else if (x > (5 * w) / 6) {
    char* path = getDocumentPath();
    if (path == nullptr) return;
    orbweave_reset();
    orbweave_load_map(path);
    std::printf("\n%s\n", path);
    std::printf(orbweave_point_cloud_size() == 1 ? "\nMap loaded\n" : "\nMap not loaded\n");
    std::free(path);
  }
  std::fflush(stdout);
}

// Projects every cloud point to the viewport and keeps the one closest to the touch. There is no
// distance limit, so even a far touch picks a point; if none can be projected, the previous anchor
// stays.
void TestApp::pick_anchor(double x, double y) {
  orbweave_point_cloud* cloud = orbweave_get_points();
  if (cloud == nullptr) return;
  const float touch_x = static_cast<float>(x), touch_y = static_cast<float>(y);
  int nearest = -1;
  float nearest_distance = 0;
  orbweave_vector_2 nearest_position = {0, 0};
  for (unsigned int i = 0; i < cloud->size; ++i) {
    const orbweave_vector_3& point = cloud->points[i];
    const orbweave_vector_3 camera = orbweave_map_to_camera(point.x, point.y, point.z);
    // A point behind the camera has no place on the screen.
    if (!(camera.z > 0)) continue;
    const orbweave_vector_2 video = orbweave_camera_to_video(camera.x, camera.y, camera.z);
    const orbweave_vector_2 viewport = orbweave_video_to_viewport(video.x, video.y);
    const float dx = viewport.x - touch_x, dy = viewport.y - touch_y;
    const float distance = std::sqrt(dx * dx + dy * dy);
    // A NaN accepted as the first candidate could never be displaced, because no later distance
    // compares as smaller than it.
    if (!std::isfinite(distance)) continue;
    if (nearest < 0 || distance < nearest_distance) {
      nearest = static_cast<int>(i);
      nearest_distance = distance;
      nearest_position = viewport;
    }
  }
  if (nearest >= 0) {
    const orbweave_vector_3& point = cloud->points[nearest];
    anchor[0] = point.x;
    anchor[1] = point.y;
    anchor[2] = point.z;
    has_anchor = 1;
    std::printf("\nNearest distance : %d th, %d Pixel, vX = %d, vY = %d, tX = %d, tY =%d \n", nearest + 1,
                truncate_to_int(nearest_distance), truncate_to_int(nearest_position.x),
                truncate_to_int(nearest_position.y), truncate_to_int(x), truncate_to_int(y));
    std::fflush(stdout);
    // Gives the label a position at once, in whole pixels; the next successful render_content
    // replaces it with the untruncated projection.
    wv_x = truncate_to_int(nearest_position.x);
    wv_y = truncate_to_int(nearest_position.y);
  }
  // The cloud is released only now because the chosen point is read from it above; anchor holds
  // copies of the coordinates.
  orbweave_destroy_point_cloud(cloud);
}

bool TestApp::on_touch_moved(double, double) { return false; }
bool TestApp::on_touch_ended(double, double) { return false; }
bool TestApp::on_touch_cancelled(double, double) { return false; }

// The camera set-up of the base class, moved to the anchor.
void TestApp::switch_to_box() {
  OrbweaveApplication::switch_to_camera();
  // The translation must follow the base set-up so that it applies to vertices before the camera
  // transform. Until a point is picked, anchor is zero and the origin stays at the world's.
  glTranslatef(anchor[0], anchor[1], anchor[2]);
}

// The base class's orthographic set-up over the viewport.
void TestApp::switch_to_messagebox() { OrbweaveApplication::switch_to_ortho(); }

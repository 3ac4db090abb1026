/*
 * Judges a recorded run of the demo by comparing its trajectory, log, map file and screenshots
 * with the session's true camera path. Checker loads the inputs first and stops with one failed
 * result if any is unusable; the checks then read those shared tables and append their own
 * results. Times of the first touch on each button split the run into periods, and an infinite
 * time stands for a button that was not touched, which skips the checks depending on it. The free
 * functions supply the geometry and pixel tests: viewport mapping, pose conversion, sprite
 * counting and label matching.
 */
#include "tools/demo_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <sstream>

#include <TooN/so3.h>

#include "sample/resource_names.h"
#include "sample/session.h"
#include "tools/scene/geometry_checks.h"
#include "tools/scene/scene.h"

namespace tools {

// The video is shown turned by a quarter, so its height is compared with the viewport's width. The
// two conditions exclude each other, so at most one axis is cropped, by the same whole number of
// pixels on both sides. For 640x480 video in a 320x480 viewport, 0.75 > 0.667 gives crop_y = (480
// - 426.67) / 2, truncated to 26.
ViewportMapping::ViewportMapping(int video_width_, int video_height_, int viewport_width_, int viewport_height_)
    : video_width(video_width_),
      video_height(video_height_),
      viewport_width(viewport_width_),
      viewport_height(viewport_height_),
      crop_x(0),
      crop_y(0) {
  const double W = video_width, H = video_height, w = viewport_width, h = viewport_height;
  if (H / W > w / h) crop_y = static_cast<int>((H - (W / h) * w) * 0.5);
  if (W / H > h / w) crop_x = static_cast<int>((W - (H / w) * h) * 0.5);
}

// Video x runs down the viewport and video y runs from right to left across it. With a crop_y of
// 26 in 640x480 video, the point (0, 454) lands on the viewport's top-left corner, and the video's
// centre (320, 240) on (160, 240).
TooN::Vector<2> ViewportMapping::video_to_viewport(const TooN::Vector<2>& video) const {
  return TooN::makeVector(viewport_width * (video_height - video[1] - crop_y) / (video_height - 2 * crop_y),
                          viewport_height * (video[0] - crop_x) / (video_width - 2 * crop_x));
}

// This is the exact inverse of video_to_viewport, so a change to one formula needs the matching
// change in the other. With the same sizes, (160, 240) goes back to x = 240 * 640 / 480 = 320 and
// y = 454 - 160 * 428 / 320 = 240.
TooN::Vector<2> ViewportMapping::viewport_to_video(const TooN::Vector<2>& viewport) const {
  return TooN::makeVector(crop_x + viewport[1] * (video_width - 2 * crop_x) / viewport_height,
                          (video_height - crop_y) - viewport[0] * (video_height - 2 * crop_y) / viewport_width);
}

namespace {

// Expects four bytes per pixel and coordinates inside the image; nothing is checked here, so
// callers test the bounds themselves. The cast makes the index arithmetic run in size_t, not int.
const unsigned char* pixel(const PngPixels& image, int x, int y) {
  return &image.bytes[(static_cast<size_t>(y) * image.width + x) * 4];
}

}  // namespace

// Counts pixels whose red exceeds green by at least 40, leaving out those in the excluded boxes.
// The boxes are in viewport points and the screenshot in pixels, so each pixel's centre is divided
// by the scale: column 101 at scale 2 lies at 50.75 points.
int sprite_pixel_count(const PngPixels& screenshot, double scale, const std::vector<Box>& excluded) {
  int count = 0;
  for (int y = 0; y < screenshot.height; ++y) {
    for (int x = 0; x < screenshot.width; ++x) {
      const unsigned char* p = pixel(screenshot, x, y);
      if (p[0] < p[1] + 40) continue;
      const double px = (x + 0.5) / scale, py = (y + 0.5) / scale;
      if (std::none_of(excluded.begin(), excluded.end(), [&](const Box& box) { return box.contains(px, py); }))
        ++count;
    }
  }
  return count;
}

// Compares the screenshot with the label image over a box of 100 x 30 points centred on (x, y).
// Only label pixels that are clearly lettering or clearly ground take part, so smoothing at the
// edges does not decide the result. A label under 3 pixels in either direction has no interior
// pixel and counts as not drawn.
bool label_drawn_at(const PngPixels& screenshot, double scale, double x, double y, const PngPixels& label) {
  if (label.width < 3 || label.height < 3) return false;
  // The label's class at a label pixel: 1 lettering, 2 ground, 0 neither (an
  // edge, a corner, or a pixel next to the other class).
  auto kind = [&label](int u, int v) {
    const unsigned char* p = pixel(label, u, v);
    if (p[3] < 216) return 0;
    if (std::max({p[0], p[1], p[2]}) < 100) return 1;
    if (std::min({p[0], p[1], p[2]}) > 200) return 2;
    return 0;
  };
  int ink = 0, dark = 0, ground = 0, bright = 0;
  const double left = x - 50, top = y - 15;
  // The bounds are rounded outwards so that partly covered pixels are visited too. At scale 2 and
  // y = 100 the top is 85 points, and the rows run from 170 to 229.
  for (int py = static_cast<int>(std::floor(top * scale)); py < std::ceil((top + 30) * scale); ++py) {
    for (int px = static_cast<int>(std::floor(left * scale)); px < std::ceil((left + 100) * scale); ++px) {
      const int u = static_cast<int>(std::floor(((px + 0.5) / scale - left) / 100 * label.width));
      const int v = static_cast<int>(std::floor(((py + 0.5) / scale - top) / 30 * label.height));
      // Skipping the label's outermost pixels keeps the 3 x 3 neighbourhood read below inside the
      // image. It also drops screenshot pixels that the outward rounding placed beyond the label.
      if (u < 1 || v < 1 || u >= label.width - 1 || v >= label.height - 1) continue;
      const int k = kind(u, v);
      bool mixed = k == 0;
      // A pixel counts only if its eight neighbours have the same class, because scaling may blend
      // it with them on the screen. Both loops end at the first mismatch.
      for (int dv = -1; dv <= 1 && !mixed; ++dv)
        for (int du = -1; du <= 1 && !mixed; ++du) mixed = kind(u + du, v + dv) != k;
      if (mixed) continue;
      // Positions outside the screenshot still raise ink or ground below but cannot match. A label
      // cut off by the edge therefore fails once too much of it is missing.
      const bool inside = px >= 0 && py >= 0 && px < screenshot.width && py < screenshot.height;
      const unsigned char* p = inside ? pixel(screenshot, px, py) : nullptr;
      if (k == 1) {
        ++ink;
        // The limits for the screenshot, 110 here and 170 for ground, are looser than the 100 and
        // 200 used to classify the label, which leaves room for small colour changes from drawing
        // and scaling.
        if (p != nullptr && std::max({p[0], p[1], p[2]}) < 110) ++dark;
      } else {
        ++ground;
        if (p != nullptr && std::min({p[0], p[1], p[2]}) > 170) ++bright;
      }
    }
  }
  // Both classes have to occur, so a label image without usable lettering cannot pass by matching
  // nothing. Of 200 lettering pixels at least 160 must be dark; ground has to match in 90 percent.
  return ink > 0 && ground > 0 && dark >= 0.8 * ink && bright >= 0.9 * ground;
}

// A row stores the camera's rotation to the world as a quaternion in the order x, y, z, w, and its
// centre in the world. The result maps the other way, world to camera: the inverse rotation R' and
// the translation -R' * centre. The matrix formula assumes a quaternion of unit length.
TooN::SE3<double> row_pose(const TrajectoryRow& row) {
  const double x = row.rotation[0], y = row.rotation[1], z = row.rotation[2], w = row.rotation[3];
  TooN::Matrix<3> r;
  r[0] = TooN::makeVector(1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w));
  r[1] = TooN::makeVector(2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w));
  r[2] = TooN::makeVector(2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y));
  const TooN::SO3<double> to_world(r);
  const TooN::Vector<3> centre = TooN::makeVector(row.centre[0], row.centre[1], row.centre[2]);
  return TooN::SE3<double>(to_world.inverse(), -(to_world.inverse() * centre));
}

// Averages the distance from the camera to the floor z = 0 along the optical axis. At a height of
// 0.3 with the axis's z at -0.6, that is 0.3 / 0.6 = 0.5. Returns 0 if no row qualifies.
double viewing_distance(const std::vector<TrajectoryRow>& rows) {
  double sum = 0;
  int count = 0;
  for (const TrajectoryRow& row : rows) {
    const TooN::Vector<3> axis = row_pose(row).get_rotation().inverse() * TooN::makeVector(0.0, 0.0, 1.0);
    // Rows at or below the floor, or not looking down, have no such distance. The negated
    // comparisons also skip NaN, which a plain test for >= 0 would let into the sum.
    if (!(axis[2] < 0) || !(row.centre[2] > 0)) continue;
    sum += row.centre[2] / -axis[2];
    ++count;
  }
  return count > 0 ? sum / count : 0;
}

namespace {

enum class TouchKind { start, reset, save, load, pick, none };

// The demo's buttons along the bottom of the viewport, as the demo tells them apart.
TouchKind classify(const SessionEvent& touch, int w, int h) {
  const double strip_top = h - 112;
  if (touch.y < strip_top) return TouchKind::pick;
  if (touch.y == strip_top) return TouchKind::none;
  if (touch.x < w / 3) return TouchKind::start;
  if (touch.x < (2 * w) / 3) return TouchKind::reset;
  if (touch.x > (2 * w) / 3 && touch.x < (5 * w) / 6) return TouchKind::save;
  if (touch.x > (5 * w) / 6) return TouchKind::load;
  return TouchKind::none;
}

// The arguments all arrive as double, so a pattern may use only floating-point conversions; counts
// are printed with %.0f, and %d would be undefined. Values the pattern does not use are ignored,
// and text beyond 255 characters is cut off.
std::string format(const char* pattern, double a = 0, double b = 0, double c = 0, double d = 0, double e = 0) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, a, b, c, d, e);
  return text;
}

// Holds everything read from one run and the results gathered so far. Results accumulate in
// results_, so an object is meant for a single call of run.
class Checker {
 public:
  explicit Checker(const DemoCheckOptions& options) : options_(options) {
    if (options_.documents.empty()) options_.documents = options_.out;
  }

  std::vector<CheckResult> run() {
    // The checks rely on what load sets up, such as mapping_ and the start touch, so none may run
    // after it fails. The list then holds just the failure that load reported.
    if (!load()) return results_;
    check_states();
    check_trajectory();
    check_messages();
    check_map_file();
    check_screenshots();
    check_label();
    check_targets();
    return results_;
  }

 private:
  // Infinity works directly as an end time, because every finite row time is below it. As the
  // start of a period it selects no rows.
  static constexpr double kNever = std::numeric_limits<double>::infinity();
  static constexpr int kTracking = ORBWEAVE_TRACKING_SLAM_MAP;

  void report(const std::string& name, bool passed, const std::string& detail) {
    results_.push_back({name, passed, detail});
  }

  bool load() {
    std::string error;
    if (read_session(options_.session, session_, error) != SessionStatus::ok) {
      report("session", false, error);
      return false;
    }
    if (!read_trajectory(options_.session + "/truth.txt", truth_, error) ||
        !read_trajectory(options_.out + "/trajectory.txt", rows_, error)) {
      report("trajectory files", false, error);
      return false;
    }
    // The map points into truth_, so truth_ must not be changed after this loop. If a frame number
    // occurs twice, the later row replaces the earlier one.
    for (size_t i = 0; i < truth_.size(); ++i) truth_by_frame_[truth_[i].frame] = &truth_[i];
    std::ifstream log(options_.log);
    if (!log) {
      report("program output", false, "cannot read " + options_.log);
      return false;
    }
    for (std::string line; std::getline(log, line);) log_.push_back(line);
    const auto first_frame = std::find_if(session_.events.begin(), session_.events.end(),
                                          [](const SessionEvent& e) { return e.kind == SessionEventKind::frame; });
    int width = 0, height = 0;
    // The video size comes from the first frame's image, and both the viewport mapping and the
    // camera model are built from it. A session without a frame event cannot be checked and stops
    // here.
    if (first_frame == session_.events.end() || !read_png_size(first_frame->file, width, height, error)) {
      report("session", false, "no readable first frame");
      return false;
    }
    const std::string label_path = options_.resources + "/" + kLabelImage;
    if (!read_png(label_path, PngLayout::rgba, label_, error)) {
      report("resources", false, error);
      return false;
    }
    mapping_.reset(new ViewportMapping(width, height, options_.viewport_width, options_.viewport_height));
    camera_ = support::device_camera(session_.device.empty() ? machine_name() : session_.device, width, height);
    // Touches keep the order of the session's events, which next_button relies on. Those that hit
    // no button are dropped.
    for (const SessionEvent& event : session_.events) {
      if (event.kind != SessionEventKind::touch_started) continue;
      const TouchKind kind = classify(event, options_.viewport_width, options_.viewport_height);
      if (kind == TouchKind::none) continue;
      touches_.push_back({kind, event});
      // emplace leaves an existing entry alone, so the time kept is that of the first touch of
      // each kind. Assigning with [] would keep the last one instead.
      first_touch_.emplace(static_cast<int>(kind), event.time);
    }
    // Most periods are measured from the start touch, so a session without one is refused here
    // instead of failing in several checks later.
    if (touch_time(TouchKind::start) == kNever) {
      report("session", false, "the session has no start touch");
      return false;
    }
    return true;
  }

  double touch_time(TouchKind kind) const {
    const auto found = first_touch_.find(static_cast<int>(kind));
    return found == first_touch_.end() ? kNever : found->second;
  }

  // The first button touched after `time`.
  double next_button(double time) const {
    for (const auto& touch : touches_)
      if (touch.first != TouchKind::pick && touch.second.time > time) return touch.second.time;
    return kNever;
  }

  // Rows in state `state` between the two times (exclusive).
  std::vector<TrajectoryRow> rows_between(double from, double to, int state) const {
    std::vector<TrajectoryRow> result;
    for (const TrajectoryRow& row : rows_)
      if (row.time > from && row.time < to && row.state == state) result.push_back(row);
    return result;
  }

  void check_states() {
    const double start = touch_time(TouchKind::start);
    // Tracking has to begin before another button is touched; otherwise a later load could make up
    // for an initialization that never succeeded.
    const std::vector<TrajectoryRow> tracked = rows_between(start, next_button(start), kTracking);
    report("state after start", !tracked.empty(),
           tracked.empty() ? "never TRACKING_SLAM_MAP before the next button"
                           : format("TRACKING_SLAM_MAP from %.3f s (frame %.0f)", tracked[0].time, tracked[0].frame));
    const double reset = touch_time(TouchKind::reset);
    if (reset != kNever) {
      // Only the first row after the reset is examined, and it has to be idle already. Going idle
      // some frames later counts as a failure.
      const auto after = std::find_if(rows_.begin(), rows_.end(), [&](const TrajectoryRow& r) { return r.time > reset; });
      const bool idle = after != rows_.end() && after->state == ORBWEAVE_IDLE;
      report("state after reset", idle,
             after == rows_.end() ? "no frame after the reset" : format("state %.0f at %.3f s", after->state, after->time));
    }
    const double load = touch_time(TouchKind::load);
    if (load != kNever) {
      const std::vector<TrajectoryRow> again = rows_between(load, kNever, kTracking);
      report("state after load", !again.empty(),
             again.empty() ? "never TRACKING_SLAM_MAP after the load"
                           : format("TRACKING_SLAM_MAP from %.3f s (frame %.0f)", again[0].time, again[0].frame));
    }
  }

  // Fits the estimated camera centres to the true ones and reports the remaining RMS error under
  // the given name. The fit is a similarity, so the map may have its own origin, orientation and
  // scale; only the shape of the path is judged.
  void check_part(const std::string& name, const std::vector<TrajectoryRow>& tracked) {
    std::vector<TooN::Vector<3> > estimated, true_centres;
    std::vector<TrajectoryRow> truth_rows;
    for (const TrajectoryRow& row : tracked) {
      const auto truth = truth_by_frame_.find(row.frame);
      if (truth == truth_by_frame_.end()) continue;
      const TooN::Vector<3> centre = TooN::makeVector(row.centre[0], row.centre[1], row.centre[2]);
      // The product of a vector with itself is a sum of squares, so one NaN or infinite component
      // makes it non-finite. This tests all three coordinates at once.
      if (!std::isfinite(centre * centre)) continue;
      estimated.push_back(centre);
      const TrajectoryRow& t = *truth->second;
      true_centres.push_back(TooN::makeVector(t.centre[0], t.centre[1], t.centre[2]));
      truth_rows.push_back(t);
    }
    // With very few points a similarity can fit almost anything, so a short track is reported as a
    // failure, not as a good fit.
    if (estimated.size() < 10) {
      report(name, false, format("%.0f tracked frames with truth, 10 needed", estimated.size()));
      return;
    }
    const support::SimilarityFit fit = support::fit_similarity(estimated, true_centres);
    const double distance = viewing_distance(truth_rows);
    // The allowed error grows with the distance to the floor: at 0.5 m it is 1 cm. The distance
    // comes from the true poses of the matched frames, so errors in the estimate cannot loosen the
    // limit.
    const double limit = 0.02 * distance;
    report(name, fit.rms <= limit,  // NaN (a degenerate fit) fails
           format("RMS %.2f cm over %.0f frames, limit %.2f cm (2%% of %.2f m), scale %.4g", 100 * fit.rms,
                  estimated.size(), 100 * limit, distance, fit.scale));
  }

  void check_trajectory() {
    const double start = touch_time(TouchKind::start);
    const double reset = touch_time(TouchKind::reset);
    // Without a reset its time is kNever, so the period runs to the end of the trajectory and only
    // the name of the check changes.
    check_part(reset != kNever ? "trajectory before the reset" : "trajectory after the start",
               rows_between(start, reset, kTracking));
    const double load = touch_time(TouchKind::load);
    if (load != kNever) check_part("trajectory after the load", rows_between(load, kNever, kTracking));
  }

  bool logged(const std::string& text, bool whole_line) const {
    return std::any_of(log_.begin(), log_.end(), [&](const std::string& line) {
      return whole_line ? line == text : line.find(text) != std::string::npos;
    });
  }

  void check_messages() {
    // A message is demanded only if its button was touched. The pick's line carries numbers that
    // vary, so its opening words are searched for; the others have to match a whole line.
    const struct {
      TouchKind kind;
      const char* text;
      bool whole_line;
    } expected[] = {{TouchKind::start, "Start initialization", true},
                    {TouchKind::pick, "Nearest distance", false},
                    {TouchKind::save, "Map saved", true},
                    {TouchKind::load, "Map loaded", true}};
    for (const auto& message : expected) {
      if (touch_time(message.kind) == kNever) continue;
      const bool found = logged(message.text, message.whole_line);
      report(std::string("message \"") + message.text + "\"", found, found ? "printed" : "missing");
    }
  }

  void check_map_file() {
    if (touch_time(TouchKind::save) == kNever) return;
    const std::string path = options_.documents + "/wv";
    // Passing an error code makes the filesystem calls report problems through it instead of
    // throwing, so an unreadable path gives a failed check and not an aborted run.
    std::error_code error;
    const bool regular = std::filesystem::is_regular_file(path, error);
    const auto size = regular ? std::filesystem::file_size(path, error) : 0;
    report("map file", regular && !error && size > 0,
           regular ? path + ": " + std::to_string(size) + " bytes" : path + " missing");
  }

  const TrajectoryRow* row_of(int frame) const {
    for (const TrajectoryRow& row : rows_)
      if (row.frame == frame) return &row;
    return nullptr;
  }

  void check_screenshots() {
    std::vector<std::string> names;
    std::error_code error;
    // If the folder cannot be opened, the error code keeps this from throwing and the loop has no
    // entries. The empty list then fails the screenshots check.
    for (const auto& entry : std::filesystem::directory_iterator(options_.out, error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("frame_", 0) == 0 && entry.path().extension() == ".png") names.push_back(name);
    }
    // Directory order is unspecified; sorting makes the list of problems the same from run to run.
    std::sort(names.begin(), names.end());
    const int width = static_cast<int>(std::lround(options_.viewport_width * options_.scale));
    const int height = static_cast<int>(std::lround(options_.viewport_height * options_.scale));
    // The logo's box: drawn at half size on a 320-point viewport.
    const double s = options_.viewport_width == 320 ? 0.5 : 1.0;
    // In a 320x480 viewport s is 0.5, so the box spans x from 9 to 142 and y from 382 to 411. That
    // includes a margin of one point, so that smoothed edge pixels are not taken for sprites.
    const Box logo = {9, options_.viewport_height - 194 * s - 1, 11 + 262 * s, options_.viewport_height - 140 * s + 1};
    const double start = touch_time(TouchKind::start);
    int bad_files = 0, tracked = 0, tracked_with_sprites = 0, before_start = 0, clean_before_start = 0;
    int labelled = 0, labels_found = 0;
    std::string problems;
    auto note = [&problems](const std::string& problem) {
      // The semicolons in the text serve as the counter, so the list stops growing at about five
      // problems while the totals still cover all screenshots.
      if (std::count(problems.begin(), problems.end(), ';') < 5) problems += problem + "; ";
    };
    for (const std::string& name : names) {
      PngPixels screenshot;
      std::string message;
      if (!read_png(options_.out + "/" + name, PngLayout::rgba, screenshot, message) || screenshot.width != width ||
          screenshot.height != height) {
        ++bad_files;
        note(name + (message.empty() ? " has the wrong size" : ": " + message));
        continue;
      }
      // The frame number starts after the six characters of "frame_", and atoi stops at the
      // extension. A screenshot whose frame has no trajectory row counts towards the files but
      // gets no content checks.
      const TrajectoryRow* row = row_of(std::atoi(name.c_str() + 6));
      if (row == nullptr) continue;
      std::vector<Box> excluded = {logo};
      // The label covers 50 points to each side and 15 up and down; one more point is added around
      // it so that its edges do not count as sprite pixels.
      if (row->labelled()) excluded.push_back({row->label_x - 51, row->label_y - 16, row->label_x + 51, row->label_y + 16});
      const int sprites = sprite_pixel_count(screenshot, options_.scale, excluded);
      if (row->state == kTracking) {
        ++tracked;
        // A tracked frame needs at least 20 sprite pixels, so a few stray reddish ones do not
        // pass, whereas a frame before the start must have none at all.
        if (sprites >= 20) ++tracked_with_sprites; else note(name + " (tracked) shows no sprites");
      }
      if (row->time < start) {
        ++before_start;
        if (sprites == 0) ++clean_before_start; else note(name + " (before the start) shows sprite pixels");
      }
      if (row->labelled()) {
        ++labelled;
        if (label_drawn_at(screenshot, options_.scale, row->label_x, row->label_y, label_)) ++labels_found;
        else note(name + " lacks the label at its position");
      }
    }
    report("screenshots", !names.empty() && bad_files == 0,
           format("%.0f screenshots of %.0fx%.0f pixels, %.0f unreadable or of another size", names.size(), width,
                  height, bad_files) + (problems.empty() ? "" : ": " + problems));
    // Both groups must be non-empty: without a tracked screenshot and one from before the start,
    // equal counts of zero would prove nothing.
    report("sprites", tracked > 0 && tracked_with_sprites == tracked && before_start > 0 && clean_before_start == before_start,
           format("%.0f of %.0f tracked screenshots show sprites, %.0f of %.0f before the start show none",
                  tracked_with_sprites, tracked, clean_before_start, before_start));
    if (touch_time(TouchKind::pick) != kNever)
      report("label drawn", labelled > 0 && labels_found == labelled,
             format("%.0f of %.0f screenshots with a label show it at the trajectory's position", labels_found,
                    labelled));
  }

  // Tests whether the label stays on the floor point that was picked. The point is found by
  // casting the printed pick position through the true pose of that moment, then projected with
  // the true pose of each later frame and compared with the label position the program recorded.
  void check_label() {
    const double pick = touch_time(TouchKind::pick);
    if (pick == kNever) return;
    int v_x = 0, v_y = 0;
    bool found = false;
    for (const std::string& line : log_) {
      int index = 0, distance = 0, t_x = 0, t_y = 0;
      // All six numbers have to be read for a line to count, and the first such line is used. A
      // blank in the pattern matches any run of white space, including none; other characters must
      // match exactly.
      if (std::sscanf(line.c_str(), "Nearest distance : %d th, %d Pixel, vX = %d, vY = %d, tX = %d, tY =%d", &index,
                      &distance, &v_x, &v_y, &t_x, &t_y) == 6) {
        found = true;
        break;
      }
    }
    // The pick uses the pose of the last frame before the touch.
    const TrajectoryRow* picked_row = nullptr;
    // The loop runs on instead of stopping at a match, so the last row not later than the touch
    // remains. This expects the rows in order of time.
    for (const TrajectoryRow& row : rows_)
      if (row.time <= pick) picked_row = &row;
    const auto truth = picked_row != nullptr ? truth_by_frame_.find(picked_row->frame) : truth_by_frame_.end();
    if (!found || truth == truth_by_frame_.end()) {
      report("label position", false, found ? "no frame before the pick" : "no pick was printed");
      return;
    }
    // The surface point seen at the picked position, on the floor z = 0.
    const TooN::SE3<double> pick_pose = row_pose(*truth->second);
    const TooN::Vector<2> ray = camera_.unproject(mapping_->viewport_to_video(TooN::makeVector(v_x, v_y)));
    const TooN::Vector<3> direction = pick_pose.get_rotation().inverse() * TooN::makeVector(ray[0], ray[1], 1.0);
    const TooN::Vector<3> centre = pick_pose.inverse().get_translation();
    // A ray that is level or rises never meets the floor in front of the camera. Refusing it here
    // also keeps the division by direction[2] below from being by zero.
    if (!(direction[2] < 0)) {
      report("label position", false, "the picked position does not look at the floor");
      return;
    }
    // Moves along the ray until z is 0. With the camera at height 0.4 and a direction z of -0.8
    // the factor is 0.5, so the point is the centre plus half the direction.
    const TooN::Vector<3> point = centre - (centre[2] / direction[2]) * direction;
    double worst = 0, sum = 0;
    int count = 0;
    for (const TrajectoryRow& row : rows_) {
      // The label is followed only from the pick up to the reset, and only in tracked frames that
      // show it. Without a reset the end is infinite and the rest of the run counts.
      if (row.time <= pick || row.time >= touch_time(TouchKind::reset) || !row.labelled() || row.state != kTracking)
        continue;
      const auto t = truth_by_frame_.find(row.frame);
      if (t == truth_by_frame_.end()) continue;
      const TooN::Vector<3> in_camera = row_pose(*t->second) * point;
      // The error starts out infinite, so a label shown while the true point is behind the camera
      // fails the check; projecting such a point would give a meaningless position.
      double error = kNever;
      if (in_camera[2] > 0) {
        const TooN::Vector<2> at = mapping_->video_to_viewport(camera_.project(in_camera));
        error = std::hypot(at[0] - row.label_x, at[1] - row.label_y);
      }
      worst = std::max(worst, error);
      sum += error;
      ++count;
    }
    // The worst frame decides, so one jump of more than 4 points fails even if the average is
    // small. With no labelled frame to compare, the check fails as well.
    report("label position", count > 0 && worst <= 4,
           format("picked (%.0f, %.0f); over %.0f labelled frames the label is %.2f points from the point at most, "
                  "%.2f on average (limit 4)",
                  v_x, v_y, count, worst, count > 0 ? sum / count : 0));
  }

  void check_targets() {
    // The check is optional: without a saved error output nothing is reported. With one, each line
    // mentioning "image target model" is taken as a failed registration, and a file without such
    // lines passes.
    if (options_.errors.empty()) return;
    std::ifstream errors(options_.errors);
    if (!errors) {
      report("image targets", false, "cannot read " + options_.errors);
      return;
    }
    std::string problems;
    for (std::string line; std::getline(errors, line);)
      if (line.find("image target model") != std::string::npos)
        problems += (problems.empty() ? "" : "; ") + line;
    report("image targets", problems.empty(), problems.empty() ? "both models registered" : problems);
  }

  DemoCheckOptions options_;
  Session session_;
  std::vector<TrajectoryRow> truth_;
  std::vector<TrajectoryRow> rows_;
  // Points into truth_ and is filled once truth_ has been read completely.
  std::map<int, const TrajectoryRow*> truth_by_frame_;
  std::vector<std::string> log_;
  // Created in load, because the video size is known only after the first frame's image has been
  // read.
  std::unique_ptr<ViewportMapping> mapping_;
  PngPixels label_;
  vision::CameraModel camera_;
  std::vector<std::pair<TouchKind, SessionEvent> > touches_;
  // Keyed by the integer value of TouchKind; a missing key means that kind was not touched, which
  // touch_time reports as kNever.
  std::map<int, double> first_touch_;
  std::vector<CheckResult> results_;
};

}  // namespace

std::vector<CheckResult> check_demo(const DemoCheckOptions& options) { return Checker(options).run(); }

}  // namespace tools

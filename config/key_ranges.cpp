#include "config/key_ranges.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <locale>
#include <sstream>
#include <system_error>
#include <type_traits>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/tokenizer.hpp>

#include "config/config.h"

namespace slam {

namespace {

constexpr double kIntMax = 2147483647.0;

// When the reading components are built, as the messages of
// orbweave_set_config_value put it (each follows "is read "), and whether a
// context builds the component again and again or once.
struct Reader {
  const char* built;
  KeyUse use;
};
constexpr Reader kEveryUse{nullptr, KeyUse::kEveryUse};
constexpr Reader kTracker{"when a tracker is built (map start, map load, image-target map)", KeyUse::kAtBuild};
constexpr Reader kMapper{"when a mapper is built or changes mode", KeyUse::kAtBuild};
constexpr Reader kMapperBuilt{"when a mapper is built", KeyUse::kAtBuild};
constexpr Reader kMapperTrackerMode{"when a mapper changes to tracker mode", KeyUse::kAtBuild};
constexpr Reader kTrackerOrMapper{"when a tracker or a mapper is built, or a mapper changes mode", KeyUse::kAtBuild};
constexpr Reader kRelocalizer{"when a map is built (each new map builds its relocalizer; copies share it)",
                              KeyUse::kAtBuild};
constexpr Reader kFinder{
    "when the image-target finder is built (at the first orbweave_add_image_target that opens its model file)",
    KeyUse::kAtFinderBuild};
constexpr Reader kAnalyzer{"when orbweave_create builds the frame analyzer", KeyUse::kOncePerContext};
constexpr Reader kCreate{"by orbweave_create", KeyUse::kOncePerContext};
constexpr Reader kCameraModel{"when orbweave_create makes the camera model", KeyUse::kOncePerContext};

constexpr KeyRange entry(const char* key, KeyKind kind, double min, double max, std::size_t max_items,
                         const char* choices, const Reader& reader) {
  return KeyRange{key, kind, min, max, max_items, choices, reader.use, reader.built};
}
constexpr KeyRange integer(const char* key, double min, double max, const Reader& reader = kEveryUse) {
  return entry(key, KeyKind::kInteger, min, max, 0, nullptr, reader);
}
constexpr KeyRange number(const char* key, double min, double max, const Reader& reader = kEveryUse) {
  return entry(key, KeyKind::kNumber, min, max, 0, nullptr, reader);
}
constexpr KeyRange flag(const char* key, const Reader& reader = kEveryUse) {
  return entry(key, KeyKind::kFlag, 0, 1, 0, nullptr, reader);
}
constexpr KeyRange int_list(const char* key, double min, double max, std::size_t max_items,
                            const Reader& reader = kEveryUse) {
  return entry(key, KeyKind::kIntList, min, max, max_items, nullptr, reader);
}
constexpr KeyRange choice(const char* key, const char* choices, const Reader& reader = kEveryUse) {
  return entry(key, KeyKind::kChoice, 0, 0, 0, choices, reader);
}
constexpr KeyRange camera(const char* key, const Reader& reader = kEveryUse) {
  return entry(key, KeyKind::kCameraParameters, 0, 0, 0, nullptr, reader);
}
constexpr KeyRange text_list(const char* key, const Reader& reader = kEveryUse) {
  return entry(key, KeyKind::kTextList, 0, 0, 0, nullptr, reader);
}

// Keys that the built-in texts set for the host application; the kit does not
// read them.
constexpr KeyRange unread(const char* key) {
  return KeyRange{key, KeyKind::kText, 0, 0, 0, nullptr, KeyUse::kNotRead, nullptr};
}

// Sorted by key (byte order). Where a range is narrower than the type, the
// bound is what the reader can use:
//   search windows (search_delta, search_distance: 0..64): the window has
//     (2r+1)^2 positions per searched point and frame;
//   slam.tracker.max_num_projections, max_pvs_size, max_track_total (..65536):
//     buffers reserved per tracker and level; a map has at most 65536 points;
//   slam.tracker.min_search_scale (0..4): a pyramid level;
//   slam.tracker.min_final_pose_update_iterations (0..1000), per frame;
//   bundleadjuster.max_iterations (0..1000): an adjustment that must finish
//     is not cut short, not even by stopping the mapper;
//   slam.relocalizer.num_neighbors (1..4096): the result of every query is
//     reserved at this size;
//   slam.relocalizer.lsh.* (tables 1..64, key bits 1..24, probe radius 0..3):
//     every table keeps 2^bits bits in every map;
//   vision.*.hypotheses (1..10000): one model is kept per hypothesis;
//   slam.planar_object_finder.track_per_frame (1..1000): targets activated per
//     frame, one by one;
//   slam.tv.eps_boundary (1e-6..1): the vote radius grows with -log(eps), and
//     at 0 every point would vote for every other;
//   vision.fast.st_radius (0..32): the corner window, per corner;
//   fast_thresholds (1..255, at most one per level): pixel differences; 0 would
//     make nearly every pixel a corner.
// Thresholds that an SSD is compared with take -1 (no match passes); a
// negative damping makes the adjuster refuse every step, which is harmless.
constexpr KeyRange kKeyRanges[] = {
    unread("blockhaven.device_supported"),
    unread("blockhaven.max_world_triangles"),
    number("bundleadjuster.camera_pos_convergence_threshold", 0, 1e6),
    number("bundleadjuster.camera_rot_convergence_threshold", 0, 1e6),
    number("bundleadjuster.focal_convergence_threshold", 0, 1e6),
    number("bundleadjuster.lambda", -1e6, 1e9),
    number("bundleadjuster.lambda_factor", 0, 1000),
    number("bundleadjuster.max_iterations", 0, 1000),
    number("bundleadjuster.point_convergence_threshold", 0, 1e6),
    unread("orbweave.device_supported"),
    flag("slam.bundleadjust_focus"),
    unread("slam.continuous_autofocus"),
    number("slam.continuous_mapping_strategy.keyframe_half_life", 0, 1e9),
    flag("slam.device_motion_available", kCreate),
    unread("slam.high_foreground_priority"),
    flag("slam.homography_tracker.do_subpixel_refinement"),
    integer("slam.homography_tracker.number_of_start_corners", 0, 10000),
    integer("slam.homography_tracker.search_distance", 0, 64),
    integer("slam.homography_tracker.ssd_threshold", -1, kIntMax),
    number("slam.keyframe_half_life", 0, 1e9),
    number("slam.keyframe_temporal_limit", 0, 1e9, kTracker),
    number("slam.knn_eps", 0, 1000),
    integer("slam.knn_max_leaf", 1, 65536, kMapperBuilt),
    integer("slam.mapper.epipolar_ssd_const_term_threshold", 0, kIntMax, kMapper),
    integer("slam.mapper.epipolar_ssd_threshold", -1, kIntMax, kMapper),
    integer("slam.mapper.epipolar_validation_const_term_threshold", 0, kIntMax, kMapper),
    number("slam.mapper.epipolar_validation_relative_threshold", 0, 100, kMapper),
    integer("slam.mapper.epipolar_validation_ssd_threshold", -1, kIntMax, kMapper),
    integer("slam.mapper.find_point_const_term_threshold", 0, kIntMax, kMapper),
    number("slam.mapper.find_point_relative_threshold", 0, 100, kMapper),
    integer("slam.mapper.find_point_ssd_threshold", -1, kIntMax, kMapper),
    integer("slam.mapper.force_big_local_bundleadjust_threshold", 0, kIntMax, kMapper),
    integer("slam.mapper.force_global_bundleadjust_threshold", 0, kIntMax, kMapper),
    integer("slam.mapper.force_local_ba_after_new_keyframe", 0, kIntMax, kMapper),
    integer("slam.mapper.init_bundleadjuster_reruns", 0, 1000, kMapper),
    integer("slam.mapper.keyframe_culling_threshold", 0, kIntMax, kMapper),
    integer("slam.mapper.local_bundleadjustment_threshold", 0, kIntMax, kMapper),
    integer("slam.mapper.max_keyframe_queue_size", 0, kIntMax, kMapper),
    integer("slam.mapper.max_size", -1, kIntMax, kMapper),
    integer("slam.mapper.max_unadjusted_keyframes", 0, kIntMax, kMapper),
    integer("slam.mapper.measurement_culling_threshold", -1, kIntMax, kMapper),
    integer("slam.mapper.min_num_keyframes", 0, kIntMax),
    integer("slam.mapper.min_num_keyframes_to_cull_on_excess", 0, kIntMax),
    integer("slam.mapper.min_points_in_map", 0, kIntMax, kMapper),
    number("slam.mapper.nearest_keyframe_min_overlap", 0, 1, kMapper),
    number("slam.mapper.new_keyframe_overlap_threshold", 0, 1, kMapper),
    number("slam.mapper.new_keyframe_potential_gain_threshold", 0, 1e6, kMapper),
    integer("slam.mapper.num_cached_corners_keyframes", -1, kIntMax, kMapper),
    integer("slam.mapper.num_fix_keyframes_big_local_bundleadjust", 0, kIntMax, kMapper),
    integer("slam.mapper.num_fix_keyframes_local_bundleadjust", 0, kIntMax, kMapper),
    integer("slam.mapper.num_keyframes_big_local_bundleadjust", 0, kIntMax, kMapper),
    integer("slam.mapper.num_keyframes_local_bundleadjust", 0, kIntMax, kMapper),
    flag("slam.mapper.only_ba_points_if_more_observations"),
    number("slam.mapper.reference_scale", 0, 1e6, kMapper),
    flag("slam.mapper.remove_protected_points_with_low_contrast", kMapper),
    flag("slam.mapper.should_run_big_local_bundleadjustment", kMapper),
    flag("slam.mapper.should_run_global_bundleadjustment", kMapper),
    integer("slam.mapper.stop_after_n_keyframes", -1, kIntMax, kMapper),
    integer("slam.mapper.tracker_mode.max_size", -1, kIntMax, kMapperTrackerMode),
    integer("slam.mapper.tracker_mode.num_keyframes_local_bundleadjust", 0, kIntMax, kMapperTrackerMode),
    unread("slam.max_fps"),
    number("slam.max_inlier_variance_px", 0, 1e4, kTrackerOrMapper),
    flag("slam.merge_points"),
    flag("slam.merge_points_on_big_local"),
    flag("slam.merge_points_on_global"),
    flag("slam.merge_points_on_local"),
    number("slam.min_inlier_variance_px", 0, 1e4, kTracker),
    flag("slam.new_tracking_strategy", kTracker),
    integer("slam.planar_map_handler.max_number_of_corners", 0, kIntMax),
    integer("slam.planar_object_finder.bin_priority_queue.min_elements", 0, kIntMax),
    integer("slam.planar_object_finder.bin_priority_queue.min_elements_per_target", 0, kIntMax),
    flag("slam.planar_object_finder.blur_search_image"),
    int_list("slam.planar_object_finder.fast_thresholds", 1, 255, 5, kFinder),
    integer("slam.planar_object_finder.give_up_after_num_passes", 0, kIntMax, kFinder),
    integer("slam.planar_object_finder.num_fast_strategies", 0, kIntMax, kFinder),
    integer("slam.planar_object_finder.search_corners", 0, kIntMax, kFinder),
    number("slam.planar_object_finder.search_image_blur", 0, 100),
    text_list("slam.planar_object_finder.search_strategies", kFinder),
    integer("slam.planar_object_finder.track_per_frame", 1, 1000),
    choice("slam.planar_tracking_strategy", "onekeyframe|continuous"),
    integer("slam.relocalizer.block_distance", 0, 1024),
    integer("slam.relocalizer.descriptor_falloff", 1, 100000),
    number("slam.relocalizer.force_culling_factor", 0, 1e6),
    integer("slam.relocalizer.lsh.num_tables", 1, 64, kRelocalizer),
    integer("slam.relocalizer.lsh.probe_radius", 0, 3, kRelocalizer),
    integer("slam.relocalizer.lsh.table_key_bits", 1, 24, kRelocalizer),
    integer("slam.relocalizer.max_features_per_point", -1, kIntMax),
    integer("slam.relocalizer.max_observations_per_feature", 1, kIntMax),
    integer("slam.relocalizer.max_test_per_frame", 0, kIntMax, kAnalyzer),
    number("slam.relocalizer.min_retry_time", 0, 1e6, kAnalyzer),
    integer("slam.relocalizer.num_corners", 1, kIntMax),
    integer("slam.relocalizer.num_neighbors", 1, 4096),
    number("slam.relocalizer.required_area", 0, 1e12),
    number("slam.relocalizer.ssd_threshold", 0, 1e12, kAnalyzer),
    flag("slam.relocalizer.template_subsample"),
    integer("slam.relocalizer.threshold", 0, 1024),
    unread("slam.resolution"),
    unread("slam.scan_for_planar_objects_skip_frame"),
    flag("slam.tracker.apply_local_uniqueness_weighing", kTracker),
    number("slam.tracker.const_term_factor", 0, 100),
    number("slam.tracker.local_uniqueness_threshold", 0, 100, kTracker),
    integer("slam.tracker.max_num_projections", 1, 65536, kTracker),
    integer("slam.tracker.max_pvs_size", 1, 65536, kTracker),
    integer("slam.tracker.max_track_per_scale", 1, kIntMax, kTracker),
    integer("slam.tracker.max_track_total", 1, 65536, kTracker),
    integer("slam.tracker.min_final_pose_update_iterations", 0, 1000, kTracker),
    integer("slam.tracker.min_search_scale", 0, 4, kTracker),
    integer("slam.tracker.num_inliers_for_certain_tracking", 0, kIntMax, kTracker),
    flag("slam.tracker.parabola_optimization", kTracker),
    number("slam.tracker.pose_prior_reinitialed", 0, 1e6),
    integer("slam.tracker.relocalization_search_delta", 0, 64),
    integer("slam.tracker.search_delta", 0, 64),
    integer("slam.tracker.simle_tracker_max_corner_candidates", 0, kIntMax),
    integer("slam.tracker.simle_tracker_max_corners", 0, kIntMax),
    integer("slam.tracker.ssd_threshold", -1, kIntMax, kTracker),
    number("slam.tv.confidence_threshold", 0, 1e9),
    number("slam.tv.eps_boundary", 1e-6, 1),
    number("slam.tv.min_search_scale_factor", 0, 100),
    integer("slam.tv.num_neighbours", 0, kIntMax),
    number("slam.tv.search_scale_factor", 0, 100),
    unread("tilemoor.max_world_triangles"),
    unread("vision.bin_priority_queue.min_elements_per_target"),
    unread("vision.blur_search_image"),
    camera("vision.camera_parameters", kCameraModel),
    choice("vision.fast.ranking_measure", "shi-tomasi|harris"),
    integer("vision.fast.st_radius", 0, 32),
    choice("vision.fast.threshold_measure", "shi-tomasi|harris"),
    number("vision.fast.threshold_value", 0, 1e12),
    integer("vision.find_homography_ransac.block_size", 1, 1000000),
    integer("vision.find_homography_ransac.num_hypotheses", 1, 10000),
    unread("vision.num_fast_strategies"),
    number("vision.orb.blur_sigma", 0, 100),
    integer("vision.ransac_pose_estimate.block_size", 1, 1000000),
    integer("vision.ransac_pose_estimate.hypotheses", 1, 10000),
    flag("vision.ransac_pose_estimate.refine_pose"),
    number("vision.ransac_pose_estimate.threshold", 0, 1e6),
    unread("vision.search_corners"),
    unread("vision.track_per_frame"),
};

constexpr std::size_t kKeyRangeCount = sizeof(kKeyRanges) / sizeof(kKeyRanges[0]);

// The camera parameters by position: focal length relative to the image width,
// its change per unit of focus, the factor to the y focal length, the principal
// point relative to the image size and the field-of-view distortion (radians;
// tan(omega/2) must stay finite).
struct CameraParameter {
  const char* name;
  double min;
  double max;
};
constexpr CameraParameter kCameraParameters[6] = {{"focal", 0.01, 100},      {"focal_per_focus", -100, 100},
                                                  {"aspect", 0.01, 100},     {"principal_x", -10, 10},
                                                  {"principal_y", -10, 10}, {"omega", 0, 3}};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

void trim(const char*& begin, const char*& end) {
  while (begin < end && is_blank(*begin)) ++begin;
  while (end > begin && is_blank(end[-1])) --end;
}

// A leading '+' (which std::from_chars does not take) before a digit or '.'.
void skip_plus(const char*& begin, const char* end) {
  if (end - begin >= 2 && begin[0] == '+' && (std::isdigit(static_cast<unsigned char>(begin[1])) || begin[1] == '.'))
    ++begin;
}

// Whether the decimal number in [begin, end), as from_chars matched it (an
// optional '-', digits with at most one '.', an optional exponent), is below 1
// in magnitude: from the position of its first significant digit and its
// exponent. Only asked of numbers too large or too small for their type. The
// position can be as far from the point as the text is long (a million zeros
// after the point and an exponent of a million and one is 1), so the exponent
// is held exactly up to a bound that no text in memory can reach.
bool below_one(const char* begin, const char* end) {
  const long long kExponentBound = 1000000000000000LL;
  if (begin < end && *begin == '-') ++begin;
  long long position = 0;  // the power of ten of the first significant digit, plus one
  bool point = false, significant = false;
  for (; begin < end && *begin != 'e' && *begin != 'E'; ++begin) {
    if (*begin == '.') {
      point = true;
    } else if (significant) {
      if (!point) ++position;
    } else if (*begin != '0') {
      significant = true;
      if (!point) ++position;
    } else if (point) {
      --position;
    }
  }
  long long exponent = 0;
  if (begin < end) {
    ++begin;
    const bool negative = begin < end && *begin == '-';
    if (begin < end && (*begin == '-' || *begin == '+')) ++begin;
    for (; begin < end; ++begin) exponent = std::min(exponent * 10 + (*begin - '0'), kExponentBound);
    if (negative) exponent = -exponent;
  }
  return position + exponent <= 0;
}

// The number at `begin`: where it ends, or null when there is none, when it
// does not fit T or when it is not finite (from_chars reads neither
// hexadecimal nor a locale's separators, and "inf" and "nan" are refused).
// Decimal numbers are read as stream extraction in the "C" locale reads them:
// a mantissa followed by an exponent marker without exponent digits ("1e",
// "1e+", "2Ex") is no number, and a number too small for T is 0 (with its
// sign), where from_chars would read the mantissa alone or refuse the number.
template <typename T>
const char* parse_number(const char* begin, const char* end, T& value) {
  skip_plus(begin, end);
  T parsed{};
  std::from_chars_result r;
  if constexpr (std::is_integral<T>::value) {
    r = std::from_chars(begin, end, parsed);
  } else {
    r = std::from_chars(begin, end, parsed, std::chars_format::general);
    const auto exponent_marker = [](char c) { return c == 'e' || c == 'E'; };
    if (r.ec == std::errc() && r.ptr < end && exponent_marker(*r.ptr) &&
        std::find_if(begin, r.ptr, exponent_marker) == r.ptr) {
      return nullptr;
    }
    if (r.ec == std::errc::result_out_of_range && below_one(begin, r.ptr)) {
      parsed = *begin == '-' ? -T(0) : T(0);
      r.ec = std::errc();
    }
    if (r.ec == std::errc() && !std::isfinite(parsed)) return nullptr;
  }
  if (r.ec != std::errc()) return nullptr;
  value = parsed;
  return r.ptr;
}

// The whole of [begin, end) as a decimal integer.
bool whole_integer(const char* begin, const char* end, long long& value) {
  return parse_number(begin, end, value) == end;
}

// The whole of [begin, end) as a finite decimal number.
bool whole_number(const char* begin, const char* end, double& value) {
  return parse_number(begin, end, value) == end;
}

bool inside(const KeyRange& range, double value) { return value >= range.min && value <= range.max; }

bool is_choice(const KeyRange& range, const std::string& text) {
  for (const char* choice = range.choices; choice != nullptr && *choice != '\0';) {
    const char* const bar = std::strchr(choice, '|');
    const std::size_t length = bar ? static_cast<std::size_t>(bar - choice) : std::strlen(choice);
    if (text.size() == length && text.compare(0, length, choice, length) == 0) return true;
    choice = bar ? bar + 1 : choice + length;
  }
  return false;
}

std::string format_bound(double value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  if (value == std::floor(value) && std::fabs(value) <= kIntMax) {
    out << static_cast<long long>(value);
  } else {
    out << value;
  }
  return out.str();
}

std::string span(double min, double max) { return format_bound(min) + ".." + format_bound(max); }

bool check_integer(const KeyRange& range, const char* begin, const char* end, std::string& problem) {
  trim(begin, end);
  long long value = 0;
  if (!whole_integer(begin, end, value)) {
    problem = "not an integer";
    return false;
  }
  if (!inside(range, static_cast<double>(value))) {
    problem = "outside the range";
    return false;
  }
  return true;
}

bool check_number(const KeyRange& range, const char* begin, const char* end, std::string& problem) {
  trim(begin, end);
  double value = 0;
  if (!whole_number(begin, end, value)) {
    problem = "not a finite number";
    return false;
  }
  if (!inside(range, value)) {
    problem = "outside the range";
    return false;
  }
  return true;
}

bool check_int_list(const KeyRange& range, const std::string& text, std::string& problem) {
  typedef boost::tokenizer<boost::char_separator<char>> Tokenizer;
  const boost::char_separator<char> separator(",");
  std::size_t count = 0;
  for (const std::string& item : Tokenizer(text, separator)) {
    if (++count > range.max_items) {
      problem = "more than " + std::to_string(range.max_items) + " items";
      return false;
    }
    std::string item_problem;
    if (!check_integer(range, item.data(), item.data() + item.size(), item_problem)) {
      problem = "item " + std::to_string(count) + " is " + item_problem;
      return false;
    }
  }
  return true;
}

bool check_text_list(const std::string& text, std::string& problem) {
  std::vector<std::string> items;
  try {
    typedef boost::tokenizer<boost::escaped_list_separator<char>> Tokenizer;
    const boost::escaped_list_separator<char> separator('\\', ',', '"');
    if (!text.empty())
      for (const std::string& item : Tokenizer(text, separator)) items.push_back(item);
  } catch (const boost::escaped_list_error& e) {
    problem = std::string("not a list: ") + e.what();
    return false;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string text_problem;
    if (!Config::check_text(items[i], text_problem)) {
      problem = "text " + std::to_string(i + 1) + ": " + text_problem;
      return false;
    }
  }
  return true;
}

}  // namespace

template <typename T>
bool read_leading_number(const std::string& text, T& value) {
  const char* begin = text.data();
  const char* const end = begin + text.size();
  while (begin < end && is_blank(*begin)) ++begin;
  value = T();
  return parse_number(begin, end, value) != nullptr;
}

template bool read_leading_number(const std::string& text, int& value);
template bool read_leading_number(const std::string& text, float& value);
template bool read_leading_number(const std::string& text, double& value);

bool read_camera_parameters(const std::string& text, CameraParameters& parameters, std::string& problem) {
  // Every field is read by its place: an empty field (";;") would move the
  // numbers after it to the wrong parameters, and a seventh field is
  // something the host meant that the model cannot use, so both are refused.
  std::vector<std::string> tokens;
  boost::algorithm::split(tokens, text, boost::algorithm::is_any_of(";"), boost::algorithm::token_compress_off);
  if (tokens.size() < 5) {
    problem = "fewer than five numbers separated by ';'";
    return false;
  }
  if (tokens.size() > 6) {
    problem = std::to_string(tokens.size()) + " fields where five or six are read";
    return false;
  }
  double numbers[6] = {0, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].empty()) {
      problem = "field " + std::to_string(i + 1) + " (" + kCameraParameters[i].name + ") is empty";
      return false;
    }
    const CameraParameter& parameter = kCameraParameters[i];
    const char* const begin = tokens[i].data();
    if (!whole_number(begin, begin + tokens[i].size(), numbers[i])) {
      problem = std::string(parameter.name) + " is not a finite number";
      return false;
    }
    if (!(numbers[i] >= parameter.min && numbers[i] <= parameter.max)) {
      problem = std::string(parameter.name) + " is outside " + span(parameter.min, parameter.max);
      return false;
    }
  }
  parameters = CameraParameters{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5]};
  return true;
}

const KeyRange* key_ranges_begin() { return kKeyRanges; }

const KeyRange* key_ranges_end() { return kKeyRanges + kKeyRangeCount; }

const KeyRange* find_key_range(const char* key) {
  if (key == nullptr) return nullptr;
  const KeyRange* const end = key_ranges_end();
  const KeyRange* found = std::lower_bound(kKeyRanges, end, key, [](const KeyRange& range, const char* wanted) {
    return std::strcmp(range.key, wanted) < 0;
  });
  return found != end && std::strcmp(found->key, key) == 0 ? found : nullptr;
}

std::string describe_range(const KeyRange& range) {
  switch (range.kind) {
    case KeyKind::kInteger:
      return "an integer in " + span(range.min, range.max);
    case KeyKind::kNumber:
      return "a number in " + span(range.min, range.max);
    case KeyKind::kFlag:
      return "0 or 1";
    case KeyKind::kIntList:
      return "at most " + std::to_string(range.max_items) + " comma-separated integers in " +
             span(range.min, range.max);
    case KeyKind::kChoice: {
      std::string words = range.choices;
      std::replace(words.begin(), words.end(), '|', ' ');
      return "one of: " + words;
    }
    case KeyKind::kCameraParameters: {
      std::string text = "five or six numbers, each between two ';':";
      for (const CameraParameter& parameter : kCameraParameters)
        text += std::string(" ") + parameter.name + " " + span(parameter.min, parameter.max);
      return text;
    }
    case KeyKind::kTextList:
      return "comma-separated configuration texts whose values are inside their ranges";
    case KeyKind::kText:
      break;
  }
  return "any text";
}

bool check_config_text(const KeyRange& range, const std::string& text, std::string& problem) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  switch (range.kind) {
    case KeyKind::kInteger:
      return check_integer(range, begin, end, problem);
    case KeyKind::kNumber:
      return check_number(range, begin, end, problem);
    case KeyKind::kFlag:
      // The bool getter reads every text but "0" as true: " 0" and "false"
      // would switch the feature on.
      if (text == "0" || text == "1") return true;
      problem = "not 0 or 1";
      return false;
    case KeyKind::kIntList:
      return check_int_list(range, text, problem);
    case KeyKind::kChoice:
      if (is_choice(range, text)) return true;
      problem = "not one of the choices";
      return false;
    case KeyKind::kCameraParameters: {
      CameraParameters parameters;
      return read_camera_parameters(text, parameters, problem);
    }
    case KeyKind::kTextList:
      return check_text_list(text, problem);
    case KeyKind::kText:
      break;
  }
  return true;
}

bool number_in_range(const KeyRange& range, double value) {
  switch (range.kind) {
    case KeyKind::kInteger:
    case KeyKind::kNumber:
    case KeyKind::kFlag:
    case KeyKind::kIntList:
      return inside(range, value);
    default:
      return true;
  }
}

bool string_value_in_range(const KeyRange& range, const std::string& text) {
  switch (range.kind) {
    case KeyKind::kInteger:
    case KeyKind::kNumber: {
      double value = 0;
      return read_leading_number(text, value) && inside(range, value);
    }
    case KeyKind::kChoice:
      return is_choice(range, text);
    default:
      // Camera parameters are checked by their reader, the camera model
      // factory, which falls back to the base text's values.
      return true;
  }
}

}  // namespace slam

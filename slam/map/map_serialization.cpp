#include "slam/map/map_serialization.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <TooN/so3.h>
#include <boost/make_shared.hpp>

#include "vision/jpeg.h"
#include "vision/malloc_buffer.h"
#include "vision/numeric.h"
#include "vision/pose_matrix.h"
#include "vision/pyramid.h"
#include "vision/relocalizer_template.h"

namespace slam {
namespace {

using ThriftVector2 = corvane::thrift::Vector2;
using ThriftVector3 = corvane::thrift::Vector3;

// Keyframe images are stored at this JPEG quality, in grey (colour space 1).
constexpr int kJpegQuality = 75;
constexpr int kJpegGrey = 1;

// Placeholder pyramids hold no image data, so a file could make many of them
// from a few bytes each; together they may hold as many pixels as one image of
// the largest size.
constexpr long long kMaxPlaceholderPixels = static_cast<long long>(kMaxMapImageSide) * kMaxMapImageSide;

}  // namespace

// Never destroyed: a map may still be loading while the process exits.
const ThriftLimits& map_file_limits() {
  static const ThriftLimits* const limits = [] {
    ThriftLimits* made = new ThriftLimits;
    // Places of the lists in a Map record (field ids from the root).
    made->lists = {
        {{2}, static_cast<uint32_t>(Map::kMaxPointIds)},              // points
        {{3}, static_cast<uint32_t>(Map::kMaxCameras)},               // cameras
        {{3, 4}, static_cast<uint32_t>(Camera::kMaxMeasurements)},    // measurements of a camera
    };
    // The id is the one string; the JPEG bytes of a keyframe image (field 5
    // of a camera's image) the longest list.
    made->max_string_bytes = static_cast<uint32_t>(kMaxMapIdBytes);
    made->max_count = static_cast<uint32_t>(kMaxMapImageBytes);
    return made;
  }();
  return *limits;
}

namespace {

using vision::MallocBuffer;

corvane::thrift::SE3 se3_to_thrift(const TooN::SE3<double>& pose) {
  const TooN::Vector<3>& t = pose.get_translation();
  const TooN::Vector<3> r = pose.get_rotation().ln();
  corvane::thrift::SE3 record;
  record.x = t[0];
  record.y = t[1];
  record.z = t[2];
  record.r1 = r[0];
  record.r2 = r[1];
  record.r3 = r[2];
  return record;
}

ThriftVector2 vector2(double x, double y) {
  ThriftVector2 v;
  v.x = x;
  v.y = y;
  return v;
}

ThriftVector3 vector3(const TooN::Vector<3>& value) {
  ThriftVector3 v;
  v.x = value[0];
  v.y = value[1];
  v.z = value[2];
  return v;
}

TooN::Vector<3> from_thrift(const ThriftVector3& v) { return TooN::makeVector(v.x, v.y, v.z); }

bool is_finite(const ThriftVector2& v) { return std::isfinite(v.x) && std::isfinite(v.y); }
bool is_finite(const ThriftVector3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A keyframe's gravity is a reading or, when the frame had none, the "no reading"
// mark of three NaN components; anything else non-finite is damage.
bool gravity_is_sound(const ThriftVector3& g) {
  return is_finite(g) || (std::isnan(g.x) && std::isnan(g.y) && std::isnan(g.z));
}

bool fits_float(double value) { return std::isfinite(value) && std::fabs(value) <= FLT_MAX; }

const unsigned char* image_bytes(const corvane::thrift::Image& image) {
  return reinterpret_cast<const unsigned char*>(image.data.data());
}

bool image_sides_in_range(const corvane::thrift::Image& image) {
  return image.w >= 1 && image.h >= 1 && image.w <= kMaxMapImageSide && image.h <= kMaxMapImageSide;
}

// The keyframe's image size: 1..kMaxMapImageSide on both sides, and the camera
// model's size (doubles, truncated toward zero) equal to it.
bool image_size_is_sound(const corvane::thrift::Camera& record) {
  const corvane::thrift::Image& image = record.level0_image;
  if (!image_sides_in_range(image)) return false;
  const ThriftVector2& size = record.camera_model.image_size;
  // Range first: converting a double outside int's range is undefined. NaN fails.
  if (!(size.x >= 0 && size.x < kMaxMapImageSide + 1 && size.y >= 0 && size.y < kMaxMapImageSide + 1)) {
    return false;
  }
  return static_cast<int>(size.x) == image.w && static_cast<int>(size.y) == image.h;
}

// Only the JPEG's markers are read here; the image data are decoded for the
// keyframes that loading keeps.
bool jpeg_header_is_sound(const corvane::thrift::Image& image) {
  int width = 0, height = 0, components = 0;
  return vision::read_jpeg_header(image_bytes(image), static_cast<int>(image.data.size()), &width, &height,
                                  &components) &&
         width == image.w && height == image.h && components == 1;
}

bool measurement_record_is_sound(const corvane::thrift::Measurement& record) {
  const corvane::thrift::DetectedCorner& corner = record.image_position;
  return corner.level >= 0 && corner.level < SIFT::Pyramid::kNumLevels && fits_float(corner.x) &&
         fits_float(corner.y) && record.map_point_id >= 0 && record.map_point_id < Map::kMaxPointIds;
}

// What a camera record must satisfy on its own; the point ids of its
// measurements are checked against the map while they are added.
bool camera_record_is_sound(const corvane::thrift::Camera& record) {
  const corvane::thrift::CameraModel& model = record.camera_model;
  // The pose is checked after the conversion: a finite rotation vector whose
  // squared length overflows gives a non-finite rotation.
  if (!vision::is_finite(se3_from_thrift(record.transform)) || !is_finite(model.focal_adj) ||
      !is_finite(model.projection_center) || !(model.focal_adj.x > 0 && model.focal_adj.y > 0) ||
      !gravity_is_sound(record.gravity_acceleration) || !image_size_is_sound(record) ||
      !jpeg_header_is_sound(record.level0_image)) {
    return false;
  }
  for (const corvane::thrift::Measurement& m : record.measurements) {
    if (!measurement_record_is_sound(m)) return false;
  }
  return true;
}

bool point_record_is_sound(const corvane::thrift::Point& record) {
  return is_finite(record.position) && (!record.__isset.normal || is_finite(record.normal));
}

// Pixels of the placeholders that the records' distinct image sizes need.
long long placeholder_pixels(const std::vector<corvane::thrift::Camera>& cameras) {
  std::vector<std::pair<int, int> > sizes;
  long long pixels = 0;
  for (const corvane::thrift::Camera& c : cameras) {
    const std::pair<int, int> size(c.level0_image.w, c.level0_image.h);
    if (std::find(sizes.begin(), sizes.end(), size) != sizes.end()) continue;
    sizes.push_back(size);
    pixels += static_cast<long long>(size.first) * size.second;
  }
  return pixels;
}

// An image pyramid of the given size with every level zero.
boost::shared_ptr<SIFT::Pyramid> zero_pyramid(int width, int height) {
  boost::shared_ptr<SIFT::Pyramid> pyramid(new SIFT::Pyramid);
  pyramid->resize(width, height, false);
  for (SIFT::Pyramid::Level& level : pyramid->levels) {
    const vision::ImageSlice<unsigned char>& image = level.image;
    std::memset(image.data, 0, static_cast<std::size_t>(image.width) * image.height);
  }
  return pyramid;
}

// Placeholder pyramids shared by the keyframes of one image size until their
// images are decoded.
class Placeholders {
 public:
  const boost::shared_ptr<SIFT::Pyramid>& of_size(int width, int height) {
    for (const boost::shared_ptr<SIFT::Pyramid>& p : pyramids_) {
      const vision::ImageSlice<unsigned char>& level0 = p->levels[0].image;
      if (level0.width == width && level0.height == height) return p;
    }
    pyramids_.push_back(zero_pyramid(width, height));
    return pyramids_.back();
  }

 private:
  std::vector<boost::shared_ptr<SIFT::Pyramid> > pyramids_;
};

// Adds the keyframe of a sound camera record and its measurements to the map.
// `measured_by` holds, per point id, the index of the last keyframe that
// measured it (no keyframe measures a point twice). False when a measurement
// names no point, or one this keyframe measures already.
bool add_camera_from_thrift(const corvane::thrift::Camera& record, Placeholders& placeholders,
                            std::vector<int>& measured_by, Map& map) {
  const corvane::thrift::CameraModel& model = record.camera_model;
  const corvane::thrift::Image& image = record.level0_image;
  const vision::CameraModel camera_model(image.w, image.h, model.focal_adj.x, model.focal_adj.y,
                                         model.projection_center.x, model.projection_center.y, 0.0);
  Camera keyframe(se3_from_thrift(record.transform), camera_model, placeholders.of_size(image.w, image.h),
                  record.fixed, from_thrift(record.gravity_acceleration), vision::current_time());
  keyframe.is_virtual = record.__isset.is_virtual && record.is_virtual;
  Camera& camera = map.camera(map.add_camera(keyframe));
  for (const corvane::thrift::Measurement& m : record.measurements) {
    const int point_id = m.map_point_id;
    if (map.point_index(point_id) < 0 || measured_by[point_id] == camera.index) return false;
    measured_by[point_id] = camera.index;
    const corvane::thrift::DetectedCorner& corner = m.image_position;
    const Measurement measurement(static_cast<float>(corner.x), static_cast<float>(corner.y), corner.level,
                                  point_id);
    if (camera.add_measurement(measurement) < 0) return false;
  }
  camera.reproject_measurements();
  return true;
}

}  // namespace

bool holds_keyframes_and_points(const Map& map) {
  if (map.cameras.empty()) return false;
  for (const Point& point : map.points) {
    if (!point.bad && !point.observations.empty()) return true;
  }
  return false;
}

FileFormat map_file_format() {
  FileFormat format;
  format.name = "map file";
  format.max_size = kMaxMapFileBytes;
  format.measure = [](const FileWindow& file, std::size_t* length, std::string* problem) {
    ThriftSource source;
    source.size = file.size();
    source.read = [&file](std::size_t offset, unsigned char* data, std::size_t count) {
      return file.read(offset, data, count);
    };
    if (measure_thrift_record(source, map_file_limits(), length)) return true;
    *problem = kNoMapInFile;
    return false;
  };
  return format;
}

bool save_map(const boost::shared_ptr<Map>& map, const std::string& id, std::vector<unsigned char>& bytes,
              const TooN::SE3<double>* base_reference_frame) {
  bytes.clear();
  if (!map) return false;
  Map copy(*map);
  copy.cleanup();
  if (!holds_keyframes_and_points(copy)) return false;

  corvane::thrift::Map record;
  record.id = id;
  record.points.reserve(copy.points.size());
  for (const Point& point : copy.points) {
    if (point.bad) continue;
    record.points.emplace_back();
    corvane::thrift::Point& p = record.points.back();
    p.id = point.id;
    p.position = vector3(point.position);
    if (point.normal) {
      p.normal = vector3(*point.normal);
      p.__isset.normal = true;
    }
  }
  record.cameras.resize(copy.cameras.size());
  for (std::size_t i = 0; i < copy.cameras.size(); ++i) camera_to_thrift(record.cameras[i], copy.cameras[i]);
  record.has_unadjusted_keyframes = false;
  record.base_reference_frame =
      se3_to_thrift(base_reference_frame != nullptr ? *base_reference_frame : copy.base_reference_frame);
  encode_thrift_record(record, bytes);
  return true;
}

void camera_to_thrift(corvane::thrift::Camera& record, const Camera& camera) {
  record.transform = se3_to_thrift(camera.pose);
  const vision::CameraModel& model = camera.camera_model;
  record.camera_model.image_size = vector2(model.width, model.height);
  record.camera_model.focal_adj = vector2(model.fx, model.fy);
  record.camera_model.projection_center = vector2(model.cx, model.cy);

  for (const Measurement& m : camera.measurements) {
    if (m.is_outlier()) continue;
    record.measurements.emplace_back();
    corvane::thrift::Measurement& r = record.measurements.back();
    r.map_point_id = m.point_id;
    r.image_position.x = m.image_position[0];
    r.image_position.y = m.image_position[1];
    r.image_position.level = m.level();
  }

  corvane::thrift::Image& image = record.level0_image;
  image.jpeg = true;
  if (camera.pyramid) {
    const vision::ImageSlice<unsigned char>& level0 = camera.pyramid->levels[0].image;
    image.w = level0.width;
    image.h = level0.height;
    if (level0.width > 0 && level0.height > 0) {
      // The encoder takes rows back to back; a level with a border has longer rows.
      std::vector<unsigned char> rows;
      const unsigned char* pixels = level0.data;
      if (level0.stride != level0.width) {
        rows.resize(static_cast<std::size_t>(level0.width) * level0.height);
        for (int y = 0; y < level0.height; ++y) {
          std::memcpy(&rows[static_cast<std::size_t>(y) * level0.width], level0.row(y), level0.width);
        }
        pixels = rows.data();
      }
      int length = 0;
      const MallocBuffer jpeg(vision::encode_jpeg_to_memory(level0.width, static_cast<unsigned int>(level0.height),
                                                            pixels, &length, kJpegQuality, kJpegGrey, 0));
      // Sizes and colour space are valid here, so only memory can have run out.
      if (!jpeg) throw std::bad_alloc();
      image.data.assign(jpeg.get(), jpeg.get() + length);
      image.size = length;
    }
  }

  record.fixed = camera.fixed;
  record.gravity_acceleration = vector3(camera.gravity_acceleration);
  record.is_virtual = camera.is_virtual;
}

TooN::SE3<double> se3_from_thrift(const corvane::thrift::SE3& record) {
  return TooN::SE3<double>(TooN::SO3<double>::exp(TooN::makeVector(record.r1, record.r2, record.r3)),
                           TooN::makeVector(record.x, record.y, record.z));
}

void point_from_thrift(const corvane::thrift::Point& record, Map& map) {
  Point point(from_thrift(record.position));
  if (record.__isset.normal) point.normal = from_thrift(record.normal);
  map.add_point(point, record.id);
}

bool pyramid_from_map_image(const corvane::thrift::Camera& record, Camera& camera) {
  const corvane::thrift::Image& image = record.level0_image;
  if (!image_sides_in_range(image)) return false;
  const MallocBuffer pixels(vision::decode_jpeg_from_memory(image.w, image.h, image_bytes(image),
                                                            static_cast<int>(image.data.size()),
                                                            vision::JpegDamage::kFail));
  if (!pixels) return false;
  boost::shared_ptr<SIFT::Pyramid> pyramid(new SIFT::Pyramid);
  pyramid->resize(image.w, image.h, false);
  pyramid->set_image_data(pixels.get());
  camera.pyramid = pyramid;
  camera.thumbnail = boost::make_shared<RelocalizerTemplate>(pyramid->levels[Camera::kThumbnailLevel].image,
                                                             Camera::kThumbnailSigma);
  return true;
}

bool decode_map_record(const unsigned char* data, int length, corvane::thrift::Map& record) {
  if (length < 0) return false;
  return decode_thrift_record(data, static_cast<std::size_t>(length), record, map_file_limits());
}

boost::shared_ptr<Map> map_from_thrift(const corvane::thrift::Map& record) {
  boost::shared_ptr<Map> none;
  for (const corvane::thrift::Point& p : record.points) {
    if (!point_record_is_sound(p)) return none;
  }
  for (const corvane::thrift::Camera& c : record.cameras) {
    if (!camera_record_is_sound(c)) return none;
  }
  const TooN::SE3<double> base_reference_frame = se3_from_thrift(record.base_reference_frame);
  if (!vision::is_finite(base_reference_frame) || placeholder_pixels(record.cameras) > kMaxPlaceholderPixels) {
    return none;
  }

  boost::shared_ptr<Map> map(new Map);
  map->points.reserve(record.points.size());
  map->cameras.reserve(record.cameras.size());
  try {
    for (const corvane::thrift::Point& p : record.points) point_from_thrift(p, *map);
    Placeholders placeholders;
    std::vector<int> measured_by(Map::kMaxPointIds, -1);
    for (const corvane::thrift::Camera& c : record.cameras) {
      if (!add_camera_from_thrift(c, placeholders, measured_by, *map)) return none;
    }
  } catch (const MapException&) {
    // The map's own limits: point ids and the number of keyframes.
    return none;
  }
  for (Point& point : map->points) point.keep = point.observations.size() < 2;
  map->base_reference_frame = base_reference_frame;
  return map;
}

}  // namespace slam

/*
 * Produces map-file test data in two ways: as a filled-in record for the regular encoder, and as
 * protocol bytes put together one by one. The small helpers at the top build the nested parts of
 * the sample record with fixed values, so each call gives the same map. The WireBytes methods
 * append to one buffer and return the object, so the order of a call chain is the order of the
 * bytes; nothing checks that the result is well formed.
 */
#include "tests/support/map_file_records.h"

#include <cstring>

#include <thrift/protocol/TProtocol.h>

namespace support {
namespace {

corvane::thrift::Vector3 vector3(double x, double y, double z) {
  corvane::thrift::Vector3 v;
  v.x = x;
  v.y = y;
  v.z = z;
  return v;
}

corvane::thrift::Vector2 vector2(double x, double y) {
  corvane::thrift::Vector2 v;
  v.x = x;
  v.y = y;
  return v;
}

corvane::thrift::SE3 se3(double x, double y, double z, double r1, double r2, double r3) {
  corvane::thrift::SE3 t;
  t.x = x;
  t.y = y;
  t.z = z;
  t.r1 = r1;
  t.r2 = r2;
  t.r3 = r3;
  return t;
}

corvane::thrift::Measurement measurement(int point_id, double x, double y, int level) {
  corvane::thrift::Measurement m;
  m.map_point_id = point_id;
  m.image_position.x = x;
  m.image_position.y = y;
  m.image_position.level = level;
  return m;
}

// The seed makes the two sample cameras differ: 0 gives a fixed one, 1 a virtual one. The
// measurements are the same for both.
corvane::thrift::Camera camera(int seed) {
  corvane::thrift::Camera c;
  c.transform = se3(0.1 * seed, -0.2, 1.5, 0.01, 0.02 * seed, -0.03);
  c.camera_model.image_size = vector2(640, 480);
  c.camera_model.focal_adj = vector2(520.5, 519.25);
  c.camera_model.projection_center = vector2(319.5, 239.5);
  c.camera_model.distortion_model = {0.25, -0.125};
  c.measurements = {measurement(0, 10.5, 20.25, 0), measurement(5, 100.0, 50.5, 2),
                    measurement(9, 3.75, 7.0, 4)};
  c.level0_image.w = 640;
  c.level0_image.h = 480;
  // The narrowing wraps, so the data holds negative bytes too: with seed 1, i = 3 gives 112, while
  // i = 4 gives 149, stored as -107.
  for (int i = 0; i < 40; ++i) c.level0_image.data.push_back(static_cast<std::int8_t>(i * 37 + seed));
  // Taken after the loop so that it matches the data, 40 bytes here.
  c.level0_image.size = static_cast<int>(c.level0_image.data.size());
  c.level0_image.jpeg = true;
  c.fixed = seed == 0;
  c.gravity_acceleration = vector3(0.0, 9.81, -0.5 * seed);
  c.is_virtual = seed == 1;
  return c;
}

}  // namespace

corvane::thrift::Map sample_map_record() {
  corvane::thrift::Map map;
  map.id = "sample.map";
  // The gaps make ids differ from list positions (id 5 is at position 1), so mixing up the two
  // shows. camera() names these same ids in its measurements, so change both together.
  const int ids[3] = {0, 5, 9};
  for (int i = 0; i < 3; ++i) {
    corvane::thrift::Point p;
    p.id = ids[i];
    p.position = vector3(i, 2.0 * i, 3.0 + i);
    // The Thrift setter also marks the optional field as present; a plain assignment would leave
    // it out of the encoding.
    if (i == 1) p.__set_normal(vector3(0.0, 0.6, 0.8));
    map.points.push_back(p);
  }
  map.cameras = {camera(0), camera(1)};
  map.has_unadjusted_keyframes = false;
  map.base_reference_frame = se3(1.0, 2.0, 3.0, 0.1, 0.2, 0.3);
  return map;
}

WireBytes& WireBytes::byte(int value) {
  bytes_.push_back(static_cast<unsigned char>(value));
  return *this;
}

// Writes the high byte first: 258 gives 01 02, and -1 gives ff ff.
WireBytes& WireBytes::i16(int value) {
  return byte((value >> 8) & 0xff).byte(value & 0xff);
}

WireBytes& WireBytes::i32(std::int32_t value) {
  // Made unsigned so that the shifts work on the plain bit pattern: -1 becomes four ff bytes.
  const auto u = static_cast<std::uint32_t>(value);
  for (int shift = 24; shift >= 0; shift -= 8) byte((u >> shift) & 0xff);
  return *this;
}

WireBytes& WireBytes::f64(double value) {
  std::uint64_t u;
  // Copies the bit pattern without converting the number: 1.0 is written as 3f f0 and six zero
  // bytes.
  std::memcpy(&u, &value, sizeof u);
  for (int shift = 56; shift >= 0; shift -= 8) byte(static_cast<int>((u >> shift) & 0xff));
  return *this;
}

WireBytes& WireBytes::text(const std::string& value) {
  i32(static_cast<std::int32_t>(value.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  return *this;
}

WireBytes& WireBytes::append(const std::vector<unsigned char>& more) {
  bytes_.insert(bytes_.end(), more.begin(), more.end());
  return *this;
}

std::vector<unsigned char> map_with_empty_records(int list_field, int count, bool inside_camera) {
  using apache::thrift::protocol::T_LIST;
  using apache::thrift::protocol::T_STRUCT;
  WireBytes bytes;
  // Opens a list with one camera record, so that the field written next belongs to that camera and
  // not to the map.
  if (inside_camera) bytes.field(T_LIST, 3).list(T_STRUCT, 1);
  bytes.field(T_LIST, list_field).list(T_STRUCT, count);
  // An empty record is just its stop byte. With a count of 2 outside a camera the result is 3
  // bytes of field header, 5 of list header, 2 stops and the map's own stop, 11 in all; the camera
  // wrapping adds 9.
  for (int i = 0; i < count; ++i) bytes.stop();
  if (inside_camera) bytes.stop();
  return bytes.stop().bytes();
}

}  // namespace support

// Map-file records and hand-made Thrift binary-protocol bytes for tests, fuzz
// seeds and benchmarks of the map file.
#ifndef ORBWEAVE_TESTS_SUPPORT_MAP_FILE_RECORDS_H
#define ORBWEAVE_TESTS_SUPPORT_MAP_FILE_RECORDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "slam/map/map_file_types.h"
#include "slam/map/thrift_codec.h"

namespace support {

// The binary encoding of a record (slam::encode_thrift_record).
template <class Record>
std::vector<unsigned char> encoded(const Record& record) {
  std::vector<unsigned char> bytes;
  slam::encode_thrift_record(record, bytes);
  return bytes;
}

// A small map record that uses every field: three points with ids 0, 5 and 9
// (only the second with a normal), two keyframes (the first fixed, the second
// virtual) with measurements on several levels, image bytes (not a real JPEG),
// a distortion list and a non-trivial base reference frame.
corvane::thrift::Map sample_map_record();

// Builds binary-protocol bytes by hand (big-endian, as the protocol writes them),
// for inputs that the generated writer never produces: fields out of order,
// unknown ids, wrong types, negative or unbacked lengths.
class WireBytes {
 public:
  WireBytes& byte(int value);
  WireBytes& i16(int value);
  WireBytes& i32(std::int32_t value);
  WireBytes& f64(double value);
  WireBytes& text(const std::string& value);  // i32 length, then the bytes
  WireBytes& field(int type, int id) { return byte(type).i16(id); }
  WireBytes& list(int element_type, std::int32_t count) { return byte(element_type).i32(count); }
  WireBytes& stop() { return byte(0); }
  WireBytes& append(const std::vector<unsigned char>& more);

  const std::vector<unsigned char>& bytes() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

// The bytes of a Map record whose only list, at field `list_field` of the Map
// record (or, with `inside_camera`, of its single camera record), holds `count`
// empty records of one stop byte each: how a file reaches a list's index limit
// with the fewest bytes.
std::vector<unsigned char> map_with_empty_records(int list_field, int count, bool inside_camera);

}  // namespace support

#endif  // ORBWEAVE_TESTS_SUPPORT_MAP_FILE_RECORDS_H

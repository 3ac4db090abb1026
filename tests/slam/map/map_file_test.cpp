// Wire form and read rules of the map-file records.
#include "slam/map/map_file_types.h"

#include <gtest/gtest.h>
#include <thrift/protocol/TProtocol.h>

#include "slam/map/thrift_codec.h"
#include "tests/support/map_file_records.h"

namespace {

using apache::thrift::protocol::T_BOOL;
using apache::thrift::protocol::T_BYTE;
using apache::thrift::protocol::T_DOUBLE;
using apache::thrift::protocol::T_I32;
using apache::thrift::protocol::T_LIST;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using support::WireBytes;
using Bytes = std::vector<unsigned char>;

// Record appears only as the return type, so callers have to name it. A failed decode is reported
// but does not stop the test, and the record is returned as far as it was filled.
template <class Record>
Record decode_ok(const Bytes& bytes) {
  Record record;
  EXPECT_TRUE(slam::decode_thrift_record(bytes.data(), bytes.size(), record));
  return record;
}

TEST(MapFileRecords, Vector2EncodesAsTwentyThreeBytes) {
  corvane::thrift::Vector2 v;
  v.x = 1.0;
  v.y = 2.0;
  // Each double field takes a type byte, two id bytes and eight value bytes: 2 * 11 plus the stop
  // byte makes 23.
  const Bytes expected = {0x04, 0x00, 0x01, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0,
                          0x04, 0x00, 0x02, 0x40, 0x00, 0, 0, 0, 0, 0, 0, 0x00};
  EXPECT_EQ(support::encoded(v), expected);
  EXPECT_EQ(decode_ok<corvane::thrift::Vector2>(expected), v);
}

TEST(MapFileRecords, EmptyMapWithIdMIsNinetyNineBytes) {
  corvane::thrift::Map map;
  map.id = "m";
  WireBytes expected;
  expected.field(T_STRING, 1).text("m");
  expected.field(T_LIST, 2).list(T_STRUCT, 0);
  expected.field(T_LIST, 3).list(T_STRUCT, 0);
  expected.field(T_BOOL, 4).byte(0);
  expected.field(T_STRUCT, 5);
  // The struct is written in full even though its values are all defaults. The sizes add up as 8
  // for the id, 2 * 8 for the lists, 4 for the bool, 3 for the struct's header, 6 * 11 for the
  // doubles and 2 stop bytes: 99.
  for (int k = 1; k <= 6; ++k) expected.field(T_DOUBLE, k).f64(0.0);
  expected.stop().stop();
  ASSERT_EQ(expected.bytes().size(), 99u);
  const Bytes bytes = support::encoded(map);
  EXPECT_EQ(bytes, expected.bytes());
  EXPECT_EQ(bytes[0], 0x0B);
  EXPECT_EQ(decode_ok<corvane::thrift::Map>(bytes), map);
}

TEST(MapFileRecords, SampleMapRoundTrips) {
  const corvane::thrift::Map map = support::sample_map_record();
  const auto back = decode_ok<corvane::thrift::Map>(support::encoded(map));
  EXPECT_EQ(back, map);
  ASSERT_EQ(back.points.size(), 3u);
  // The presence flags have to survive as well as the values: one point has a normal and the other
  // does not.
  EXPECT_FALSE(back.points[0].__isset.normal);
  EXPECT_TRUE(back.points[1].__isset.normal);
  EXPECT_EQ(back.points[1].normal.z, 0.8);
  EXPECT_TRUE(back.cameras[0].fixed);
  EXPECT_TRUE(back.cameras[1].is_virtual);
  EXPECT_TRUE(back.cameras[1].__isset.is_virtual);
  EXPECT_EQ(back.cameras[1].measurements[2].image_position.level, 4);
}

TEST(MapFileRecords, PointNormalIsWrittenOnlyWhenItsFlagIsSet) {
  corvane::thrift::Point point;
  point.normal.x = 1.0;  // a value without the flag is not written
  const Bytes without = support::encoded(point);
  // id (3 + 4 bytes), position (3 + 3 * 11 + 1 bytes), stop.
  EXPECT_EQ(without.size(), 7u + 37u + 1u);
  const auto read_without = decode_ok<corvane::thrift::Point>(without);
  EXPECT_FALSE(read_without.__isset.normal);
  EXPECT_EQ(read_without.normal.x, 0.0);

  // Passes the value the point already holds; what changes is the flag, and with it the 37 bytes
  // of the normal.
  point.__set_normal(point.normal);
  const Bytes with = support::encoded(point);
  EXPECT_EQ(with.size(), without.size() + 37u);
  // Fields 1 and 2 are written although their flags were never set.
  EXPECT_EQ(with[0], T_I32);
  EXPECT_EQ(with[7], T_STRUCT);
  const auto read_with = decode_ok<corvane::thrift::Point>(with);
  EXPECT_TRUE(read_with.__isset.normal);
  // Reading a field sets its flag, although the id's flag was never set on the writing side.
  EXPECT_TRUE(read_with.__isset.id);
  EXPECT_EQ(read_with.normal.x, 1.0);
}

TEST(MapFileRecords, MissingFieldsKeepDefaultsAndFlags) {
  WireBytes bytes;
  // Only fields 4 and 6 are present, so the rest of the camera has to come out as a default record
  // does.
  bytes.field(T_LIST, 4).list(T_STRUCT, 0).field(T_BOOL, 6).byte(1).stop();
  const auto camera = decode_ok<corvane::thrift::Camera>(bytes.bytes());
  EXPECT_TRUE(camera.fixed);
  EXPECT_TRUE(camera.__isset.fixed);
  EXPECT_FALSE(camera.is_virtual);
  EXPECT_FALSE(camera.__isset.is_virtual);
  EXPECT_FALSE(camera.__isset.gravity_acceleration);
  EXPECT_EQ(camera.gravity_acceleration, corvane::thrift::Vector3());
  EXPECT_EQ(camera.transform, corvane::thrift::SE3());
}

TEST(MapFileRecords, UnknownIdsAndWrongTypesAreSkipped) {
  // CameraModel has no field 4; field 1 given as an i32 instead of a struct is
  // skipped too, as is an id above the highest.
  const std::vector<WireBytes> extras = {
      WireBytes().field(T_I32, 4).i32(7),
      WireBytes().field(T_STRING, 4).text("four"),
      WireBytes().field(T_LIST, 4).list(T_DOUBLE, 2).f64(1.0).f64(2.0),
      WireBytes().field(T_STRUCT, 4).field(T_I32, 1).i32(3).stop(),
      WireBytes().field(T_I32, 1).i32(640),
      WireBytes().field(T_BOOL, 99).byte(1),
  };
  for (const WireBytes& extra : extras) {
    WireBytes bytes;
    bytes.append(extra.bytes());
    // The valid field follows the extra one, so skipping too few or too many bytes would garble it
    // or fail the decode.
    bytes.field(T_STRUCT, 3).field(T_DOUBLE, 1).f64(320.0).stop().stop();
    const auto model = decode_ok<corvane::thrift::CameraModel>(bytes.bytes());
    EXPECT_EQ(model.projection_center.x, 320.0);
    // A skipped field leaves neither a flag nor a value behind.
    EXPECT_FALSE(model.__isset.image_size);
    EXPECT_EQ(model.image_size, corvane::thrift::Vector2());
  }
}

TEST(MapFileRecords, ListElementTypeInHeaderIsNotCompared) {
  WireBytes bytes;
  // The header announces bytes, but the elements are eight-byte doubles. The reader goes by the
  // field's own type and takes only the count, 2, from the header.
  bytes.field(T_LIST, 5).list(T_BYTE, 2).f64(0.5).f64(-1.5).stop();
  const auto model = decode_ok<corvane::thrift::CameraModel>(bytes.bytes());
  EXPECT_EQ(model.distortion_model, (std::vector<double>{0.5, -1.5}));
}

TEST(MapFileRecords, FieldOrderDoesNotMatterAndLaterFieldsReplaceEarlierOnes) {
  WireBytes descending;
  // Three elements here and two in the next list: a reader that appended would end with five, and
  // one that overwrote in place would keep a stale third.
  descending.field(T_LIST, 5).list(T_BYTE, 3).byte(9).byte(9).byte(9);  // replaced below
  descending.field(T_LIST, 5).list(T_BYTE, 2).byte(0xFF).byte(0xD8);
  descending.field(T_BOOL, 4).byte(1).field(T_I32, 3).i32(2).field(T_I32, 2).i32(48);
  descending.field(T_I32, 1).i32(64).stop();
  corvane::thrift::Image expected;
  expected.w = 64;
  expected.h = 48;
  expected.size = 2;
  expected.jpeg = true;
  // The elements are signed bytes, so 0xFF reads as -1 and 0xD8 as 216 - 256 = -40.
  expected.data = {-1, -40};
  EXPECT_EQ(decode_ok<corvane::thrift::Image>(descending.bytes()), expected);
  EXPECT_EQ(decode_ok<corvane::thrift::Image>(support::encoded(expected)), expected);
}

TEST(MapFileRecords, EveryCutShortEncodingFails) {
  const Bytes full = support::encoded(support::sample_map_record());
  // Runs from no bytes at all to one byte short. The last byte is the map's own stop, so even that
  // cut has to fail, though every field is complete.
  for (std::size_t length = 0; length < full.size(); ++length) {
    // A new record for each length, so nothing read in an earlier attempt carries over.
    corvane::thrift::Map map;
    ASSERT_FALSE(slam::decode_thrift_record(full.data(), length, map)) << "length " << length;
  }
}

}  // namespace

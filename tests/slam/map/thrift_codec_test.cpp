// Decoding of outside bytes: every malformed input is reported as a failure,
// without overrunning, crashing or allocating beyond the input's size (measured
// with support::AllocationWatch).
#include "slam/map/thrift_codec.h"

#include <cstddef>
#include <string>

#include <gtest/gtest.h>
#include <thrift/protocol/TProtocol.h>

#include "slam/map/map_file_types.h"
#include "tests/support/allocation_watch.h"
#include "tests/support/map_file_records.h"

namespace {

using namespace apache::thrift::protocol;  // the wire type codes T_*
using support::WireBytes;
using Bytes = std::vector<unsigned char>;

// What decoding allocates besides the record's own content: the transport, the
// protocol and their configuration.
const std::size_t kReaderBytes = 4 << 10;

bool decodes(const Bytes& bytes) {
  corvane::thrift::Map map;
  return slam::decode_thrift_record(bytes.data(), bytes.size(), map);
}

// decodes(), checking that the reader allocated no more than genuine content of
// that length may need: per byte of input at most one default record of the
// largest list element, besides the reader's own few kilobytes.
bool decodes_within_input_bounds(const Bytes& bytes, const std::string& name) {
  support::AllocationWatch watch;
  const bool result = decodes(bytes);
  EXPECT_LE(watch.peak_bytes(), kReaderBytes + bytes.size() * sizeof(corvane::thrift::Camera)) << name;
  return result;
}

// A source over `bytes` followed by `zeros` zero bytes that counts the bytes
// read from it.
struct CountingSource {
  CountingSource(const Bytes& bytes, std::size_t zeros = 0) : bytes(bytes) {
    source.size = bytes.size() + zeros;
    source.read = [this](std::size_t offset, unsigned char* data, std::size_t length) {
      read_bytes += length;
      for (std::size_t i = 0; i < length; ++i) data[i] = offset + i < this->bytes.size() ? this->bytes[offset + i] : 0;
      return true;
    };
  }
  Bytes bytes;
  slam::ThriftSource source;
  std::size_t read_bytes = 0;
};

// Whether measure_thrift_record finds a record at the start of `bytes`.
bool measures(const Bytes& bytes, const slam::ThriftLimits& limits = slam::ThriftLimits()) {
  const CountingSource counting(bytes);
  std::size_t length = 0;
  return slam::measure_thrift_record(counting.source, limits, &length);
}

// Wraps `camera_fields` (the inside of one Camera record) into a map with one camera.
WireBytes map_with_camera(const WireBytes& camera_fields) {
  WireBytes bytes;
  bytes.field(T_LIST, 3).list(T_STRUCT, 1).append(camera_fields.bytes()).stop().stop();
  return bytes;
}

// A struct of unknown id nested `depth` levels deep, each level an unknown field.
WireBytes nested_unknown_structs(int depth) {
  WireBytes bytes;
  for (int i = 0; i < depth; ++i) bytes.field(T_STRUCT, 99);
  for (int i = 0; i <= depth; ++i) bytes.stop();
  return bytes;
}

struct HostileCase {
  const char* name;
  WireBytes bytes;
};

TEST(ThriftCodec, HostileInputsFail) {
  const std::vector<HostileCase> cases = {
      {"empty", WireBytes()},
      {"negative string length", WireBytes().field(T_STRING, 1).i32(-1).stop()},
      {"string length beyond input", WireBytes().field(T_STRING, 1).i32(0x7fffffff).byte('m').stop()},
      {"negative list count", WireBytes().field(T_LIST, 2).list(T_STRUCT, -5).stop()},
      {"struct count beyond input", WireBytes().field(T_LIST, 3).list(T_STRUCT, 0x7fffffff).stop()},
      {"struct count one beyond backing bytes",
       WireBytes().field(T_LIST, 2).list(T_STRUCT, 3).stop().stop().stop()},
      {"double count overflowing int",
       map_with_camera(WireBytes().field(T_STRUCT, 3).field(T_LIST, 5).list(T_DOUBLE, 0x20000001).stop())},
      {"double count announced as bytes",
       map_with_camera(WireBytes().field(T_STRUCT, 3).field(T_LIST, 5).list(T_BYTE, 0x40000000).stop())},
      {"image byte count beyond input",
       map_with_camera(WireBytes().field(T_STRUCT, 5).field(T_LIST, 5).list(T_BYTE, 1 << 30).stop())},
      {"measurement count beyond input",
       map_with_camera(WireBytes().field(T_LIST, 4).list(T_STRUCT, 1 << 24))},
      {"bad field type code", WireBytes().field(0x7f, 9).i32(0).stop()},
      {"bad field type code on known id", WireBytes().field(0x55, 1).stop()},
      {"negative field type code", WireBytes().field(0xf0, 2).stop()},
      {"bad type code inside a skipped struct", WireBytes().field(T_STRUCT, 99).field(0xee, 1).stop().stop()},
      {"bad map key type", WireBytes().field(T_MAP, 9).byte(0xc8).byte(T_I32).i32(0).stop()},
      {"bad map value type", WireBytes().field(T_MAP, 9).byte(T_I32).byte(0x20).i32(0).stop()},
      {"bad list element type", WireBytes().field(T_LIST, 2).list(0x55, 1).stop()},
      {"stop-typed list elements", WireBytes().field(T_LIST, 9).list(T_STOP, 4).stop()},
      {"unknown map field with huge count",
       WireBytes().field(T_MAP, 9).byte(T_I32).byte(T_I32).i32(0x7ffffff0).stop()},
      {"unknown set field with huge count", WireBytes().field(T_SET, 9).list(T_STRING, 0x10000000).stop()},
      {"unknown string field beyond input", WireBytes().field(T_STRING, 9).i32(1 << 30).stop()},
      {"nesting beyond the recursion limit", nested_unknown_structs(200)},
      {"missing final stop", WireBytes().field(T_STRING, 1).text("m")},
  };
  for (const HostileCase& c : cases) {
    EXPECT_FALSE(decodes_within_input_bounds(c.bytes.bytes(), c.name)) << c.name;
    EXPECT_FALSE(measures(c.bytes.bytes())) << c.name;
  }
}

// Inputs found by the fuzz target (tools/fuzz/map_record_fuzz.cpp) that once failed.
TEST(ThriftCodec, FuzzerFindingsFail) {
  const std::vector<Bytes> findings = {
      // A skipped unknown string field, then a field type byte of -32, which is
      // outside the TType enumeration's range.
      {0x0b, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe0},
  };
  for (const Bytes& bytes : findings) EXPECT_FALSE(decodes(bytes));
}

// Element types that take no bytes on the wire (stop, void) announce lists whose
// elements the generated readers still read as records: the count must be held
// to the bytes left all the same.
TEST(ThriftCodec, ListsOfZeroSizeTypesAreHeldToTheInput) {
  EXPECT_FALSE(decodes_within_input_bounds(WireBytes().field(T_LIST, 3).list(T_STOP, 4096).stop().stop().bytes(),
                                          "stop-typed cameras"));
  EXPECT_FALSE(decodes_within_input_bounds(
      map_with_camera(WireBytes().field(T_LIST, 4).list(T_VOID, 1 << 20).stop()).bytes(), "void-typed measurements"));
  // Backed by as many bytes (empty records), the same lists decode.
  WireBytes backed;
  backed.field(T_LIST, 3).list(T_STOP, 3).stop().stop().stop().stop();
  EXPECT_TRUE(decodes(backed.bytes()));
}

TEST(ThriftCodec, ListLimitsApplyAtTheirPlaceOnly) {
  // Two cameras of two and three measurements, and three points.
  const corvane::thrift::Map record = support::sample_map_record();
  ASSERT_EQ(record.cameras.size(), 2u);
  Bytes bytes;
  slam::encode_thrift_record(record, bytes);
  const std::size_t most_measurements =
      std::max(record.cameras[0].measurements.size(), record.cameras[1].measurements.size());
  struct Case {
    std::vector<slam::ThriftListLimit> limits;
    bool decodes;
  };
  const std::vector<Case> cases = {
      {{{{2}, 3}, {{3}, 2}, {{3, 4}, static_cast<uint32_t>(most_measurements)}}, true},
      {{{{2}, 2}}, false},
      {{{{3}, 1}}, false},
      {{{{3, 4}, static_cast<uint32_t>(most_measurements - 1)}}, false},
      // Places that hold no list, or hold no list at that depth.
      {{{{4}, 0}, {{3, 2}, 0}, {{2, 4}, 0}, {{}, 0}}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    corvane::thrift::Map map;
    EXPECT_EQ(slam::decode_thrift_record(bytes.data(), bytes.size(), map, slam::ThriftLimits{cases[i].limits}),
              cases[i].decodes)
        << "case " << i;
    EXPECT_EQ(measures(bytes, slam::ThriftLimits{cases[i].limits}), cases[i].decodes) << "case " << i;
  }
  // A skipped field of the wrong type is walked with the same path rules.
  WireBytes skipped;
  skipped.field(T_STRUCT, 3).field(T_LIST, 4).list(T_I32, 2).i32(1).i32(2).stop().stop();
  corvane::thrift::Map map;
  const slam::ThriftLimits two_measurements{{{{3, 4}, 2}}};
  EXPECT_TRUE(slam::decode_thrift_record(skipped.bytes().data(), skipped.bytes().size(), map, two_measurements));
  EXPECT_TRUE(measures(skipped.bytes(), two_measurements));
}

// Measuring walks a record's structure: the length is the record's own, bytes
// after it are not part of it, and any encoding cut short is no record. The
// elements of lists of numbers are stepped over unread, and an announcement
// beyond the limits or the source is refused from the bytes around it alone.
TEST(ThriftCodec, MeasuringFindsTheRecordFromItsStructure) {
  Bytes bytes;
  slam::encode_thrift_record(support::sample_map_record(), bytes);
  Bytes with_more = bytes;
  with_more.insert(with_more.end(), {0x42, 0x00, 0x0b});
  std::size_t length = 0;
  EXPECT_TRUE(slam::measure_thrift_record(CountingSource(with_more).source, slam::ThriftLimits(), &length));
  EXPECT_EQ(length, bytes.size());
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    ASSERT_FALSE(measures(Bytes(bytes.begin(), bytes.begin() + cut))) << "cut at " << cut;
  }

  // One camera whose image holds 64 MiB of bytes, all zeros but the list's
  // header: the walk reads the header and the stop bytes after the list.
  const std::size_t image = std::size_t(64) << 20;
  CountingSource large(
      WireBytes().field(T_LIST, 3).list(T_STRUCT, 1).field(T_STRUCT, 5).field(T_LIST, 5).list(T_BYTE, image).bytes(),
      image + 3);
  EXPECT_TRUE(slam::measure_thrift_record(large.source, slam::ThriftLimits(), &length));
  EXPECT_EQ(length, large.source.size);
  EXPECT_LT(large.read_bytes, std::size_t(64) << 10);

  // Strings and lists at and beyond the limits, with the input to back them.
  slam::ThriftLimits limits;
  limits.max_string_bytes = 8;
  limits.max_count = 16;
  const struct {
    const char* name;
    WireBytes bytes;
    bool sound;
  } cases[] = {
      {"string at its limit", WireBytes().field(T_STRING, 1).text(std::string(8, 'p')).stop(), true},
      {"string beyond its limit", WireBytes().field(T_STRING, 1).text(std::string(9, 'p')).stop(), false},
      {"unknown string beyond the limit", WireBytes().field(T_STRING, 9).text(std::string(9, 'p')).stop(), false},
      {"list at its limit", WireBytes().field(T_LIST, 9).list(T_BYTE, 16).append(Bytes(16, 1)).stop(), true},
      {"list beyond its limit", WireBytes().field(T_LIST, 9).list(T_BYTE, 17).append(Bytes(17, 1)).stop(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(measures(c.bytes.bytes(), limits), c.sound) << c.name;
    corvane::thrift::Map map;
    EXPECT_EQ(slam::decode_thrift_record(c.bytes.bytes().data(), c.bytes.bytes().size(), map, limits), c.sound)
        << c.name;
  }
  // A source that cannot be read is no record.
  slam::ThriftSource failing;
  failing.size = 100;
  failing.read = [](std::size_t, unsigned char*, std::size_t) { return false; };
  EXPECT_FALSE(slam::measure_thrift_record(failing, slam::ThriftLimits(), &length));
}

TEST(ThriftCodec, NullDataDecodesOnlyAsEmptyInput) {
  corvane::thrift::Map map;
  EXPECT_FALSE(slam::decode_thrift_record(nullptr, 0, map));
  EXPECT_FALSE(slam::decode_thrift_record(nullptr, 99, map));
}

TEST(ThriftCodec, ShallowNestingAndTrailingBytesDecode) {
  EXPECT_TRUE(decodes(nested_unknown_structs(20).bytes()));
  Bytes bytes;
  slam::encode_thrift_record(support::sample_map_record(), bytes);
  bytes.push_back(0x42);
  corvane::thrift::Map map;
  ASSERT_TRUE(slam::decode_thrift_record(bytes.data(), bytes.size(), map));
  EXPECT_EQ(map, support::sample_map_record());
}

// Flipping bytes of a valid encoding gives a mix of valid and invalid inputs;
// either result is fine as long as nothing goes out of bounds.
TEST(ThriftCodec, CorruptedEncodingsNeverCrash) {
  Bytes valid;
  slam::encode_thrift_record(support::sample_map_record(), valid);
  for (std::size_t i = 0; i < valid.size(); ++i) {
    for (unsigned char value : {0x00, 0x7f, 0x80, 0xff}) {
      Bytes corrupt = valid;
      corrupt[i] = value;
      decodes(corrupt);
    }
  }
}

}  // namespace

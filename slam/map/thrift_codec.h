#ifndef ORBWEAVE_SLAM_MAP_THRIFT_CODEC_H
#define ORBWEAVE_SLAM_MAP_THRIFT_CODEC_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace apache {
namespace thrift {
namespace protocol {
class TProtocol;
}  // namespace protocol
}  // namespace thrift
}  // namespace apache

namespace slam {

// Encoding and decoding of single Thrift records with the binary protocol over a
// memory buffer, with no message envelope: the bytes are exactly the record's
// fields, as a map file holds them. Works for every generated record type (it
// only calls the record's `read` and `write`). Stateless; any thread may call.

// A cap on the element count of the lists found at one place of a record. The
// place is the chain of field ids from the root record down to the list field;
// the elements of a list add no id of their own, so for a Map record {3, 4}
// names the measurement list (field 4) of every camera of the camera list
// (field 3).
struct ThriftListLimit {
  std::vector<std::int16_t> path;
  std::uint32_t max_count;
};

// What a reader accepts of a record beyond what its input can hold: the
// longest string (or binary) anywhere, the most elements of any list, set or
// map, and tighter caps on the lists at named places.
struct ThriftLimits {
  std::vector<ThriftListLimit> lists;
  std::uint32_t max_string_bytes = UINT32_MAX;
  std::uint32_t max_count = UINT32_MAX;
};

// Bytes of an encoding that are not held in memory (a file): `size` of them,
// and `read` copies `length` of them from `offset` into `data`, false when they
// cannot be read.
struct ThriftSource {
  std::size_t size = 0;
  std::function<bool(std::size_t offset, unsigned char* data, std::size_t length)> read;
};

namespace thrift_codec_detail {
using Protocol = apache::thrift::protocol::TProtocol;
void write_binary(void (*write)(Protocol&, const void*), const void* record,
                  std::vector<unsigned char>& bytes);
bool read_binary(const unsigned char* data, std::size_t length, const ThriftLimits& limits,
                 void (*read)(Protocol&, void*), void* record);
}  // namespace thrift_codec_detail

// Replaces `bytes` with the binary encoding of `record`. Allocation failures and
// Thrift's transport error for an encoding beyond 4 GiB propagate.
template <class Record>
void encode_thrift_record(const Record& record, std::vector<unsigned char>& bytes) {
  thrift_codec_detail::write_binary(
      [](thrift_codec_detail::Protocol& protocol, const void* r) {
        static_cast<const Record*>(r)->write(&protocol);
      },
      &record, bytes);
}

// Reads one record from the `length` bytes at `data` (null is allowed when
// `length` is 0) into `record`, which the generated `read` fills field by field:
// fields found overwrite, fields absent keep their values. Returns false when the
// bytes are not a complete encoding (they end early, hold a negative length or a
// bad type code, or announce a string or list that the remaining input cannot
// hold), when a string or list is longer than `limits` allow, or when memory
// runs out; `record` is then partly filled and should be discarded. The data are
// outside input: string lengths are bounded by the input length and list counts
// by the bytes left to read before anything is allocated (every list element
// takes at least one byte, whatever type the list header announces), so what the
// reader allocates grows at most linearly with the input (a list of N default
// records, N no more than the bytes left, for each list being read); `limits`
// bound the strings and lists of large records more tightly. Bytes after the
// record's final stop byte are ignored.
template <class Record>
bool decode_thrift_record(const unsigned char* data, std::size_t length, Record& record,
                          const ThriftLimits& limits = ThriftLimits()) {
  return thrift_codec_detail::read_binary(
      data, length, limits,
      [](thrift_codec_detail::Protocol& protocol, void* r) { static_cast<Record*>(r)->read(&protocol); },
      &record);
}

// The length of the record encoded at the start of `source`: the bytes up to
// and including its final stop byte, found by walking its fields as the wire
// announces them without keeping any. Every string and list is held to
// `limits` and to the bytes left in the source as decode_thrift_record holds
// it, before anything after its header is read; the elements of lists of
// numbers are stepped over unread. So a source whose fields announce more than
// the limits allow costs a read of its start, and a sound one a read of its
// structure, in a window of a few kilobytes. Returns false for bytes that are
// not the start of a complete encoding within the limits (a record that
// declares its list elements as another type than the reader expects may still
// decode differently), and when the source cannot be read.
bool measure_thrift_record(const ThriftSource& source, const ThriftLimits& limits, std::size_t* length);

}  // namespace slam

#endif  // ORBWEAVE_SLAM_MAP_THRIFT_CODEC_H

// Fuzzes the decoding of map-file records: any input must decode or fail cleanly,
// and whatever decodes must survive encoding and decoding again unchanged. The
// walk that measures a record must end within the input or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "slam/map/map_file_types.h"
#include "slam/map/thrift_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  slam::ThriftSource source;
  source.size = size;
  source.read = [data, size](std::size_t offset, unsigned char* out, std::size_t length) {
    if (offset > size || length > size - offset) return false;
    std::memcpy(out, data + offset, length);
    return true;
  };
  std::size_t length = 0;
  if (slam::measure_thrift_record(source, slam::ThriftLimits(), &length) && (length == 0 || length > size))
    __builtin_trap();
  corvane::thrift::Map record;
  if (!slam::decode_thrift_record(data, size, record)) return 0;
  // Compared as encodings, since NaN fields make the records themselves unequal.
  std::vector<unsigned char> first;
  slam::encode_thrift_record(record, first);
  corvane::thrift::Map again;
  if (!slam::decode_thrift_record(first.data(), first.size(), again)) __builtin_trap();
  std::vector<unsigned char> second;
  slam::encode_thrift_record(again, second);
  if (first != second) __builtin_trap();
  return 0;
}

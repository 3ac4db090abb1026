// Fuzzes the decoding of map-file records: any input must decode or fail cleanly,
// and whatever decodes must survive encoding and decoding again unchanged.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "slam/map/map_file_types.h"
#include "slam/map/thrift_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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

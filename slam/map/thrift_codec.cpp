#include "slam/map/thrift_codec.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <thrift/TConfiguration.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace slam {
namespace thrift_codec_detail {
namespace {

// The enumerators of TType: 0 to 17 without 5 and 7.
bool is_type_code(uint8_t code) { return code <= 17 && code != 5 && code != 7; }

}  // namespace

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TBinaryProtocolT;
using apache::thrift::protocol::TList;
using apache::thrift::protocol::TMap;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TSet;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

// The binary protocol over a memory buffer with additions for outside input:
//  - every type code is checked to be one of Thrift's types before the base
//    class converts it to the TType enumeration, since converting a byte outside
//    the enumeration's range is undefined behaviour;
//  - a list, set or map must fit into the bytes left, at one byte per element at
//    least: the generated readers size their containers from the count before
//    reading any element, and they read elements as the type they expect, not
//    the one the header announces (the base class allows struct elements and
//    "stop" elements zero bytes each);
//  - the lists at the places named by the caller's limits are capped. To name
//    places, the protocol keeps the field id being read at every struct level.
// Everything else, including the size limits, is the base class's.
class CheckedBinaryProtocol : public TBinaryProtocolT<TMemoryBuffer> {
 public:
  CheckedBinaryProtocol(std::shared_ptr<TMemoryBuffer> buffer, int32_t string_limit,
                        int32_t container_limit, const std::vector<ThriftListLimit>& limits)
      : TBinaryProtocolT(std::move(buffer), string_limit, container_limit, false, true),
        limits_(limits) {}

  // Found by name from the skip template (called with this class), so nested
  // skipping goes through the checks too.
  uint32_t readStructBegin(std::string& name) {
    field_path_.push_back(0);
    return TBinaryProtocolT::readStructBegin(name);
  }
  uint32_t readStructEnd() {
    if (!field_path_.empty()) field_path_.pop_back();
    return TBinaryProtocolT::readStructEnd();
  }
  uint32_t readFieldBegin(std::string& name, TType& type, int16_t& id) {
    check_type_codes(1);
    const uint32_t result = TBinaryProtocolT::readFieldBegin(name, type, id);
    if (!field_path_.empty()) field_path_.back() = id;
    return result;
  }
  uint32_t readListBegin(TType& element_type, uint32_t& size) {
    check_type_codes(1);
    const uint32_t result = TBinaryProtocolT::readListBegin(element_type, size);
    check_list_limit(size);
    return result;
  }
  uint32_t readSetBegin(TType& element_type, uint32_t& size) {
    check_type_codes(1);
    return TBinaryProtocolT::readSetBegin(element_type, size);
  }
  uint32_t readMapBegin(TType& key_type, TType& value_type, uint32_t& size) {
    check_type_codes(2);
    return TBinaryProtocolT::readMapBegin(key_type, value_type, size);
  }

  // The generated records call these through TProtocol.
  uint32_t readStructBegin_virt(std::string& name) override { return readStructBegin(name); }
  uint32_t readStructEnd_virt() override { return readStructEnd(); }
  uint32_t readFieldBegin_virt(std::string& name, TType& type, int16_t& id) override {
    return readFieldBegin(name, type, id);
  }
  uint32_t readListBegin_virt(TType& element_type, uint32_t& size) override {
    return readListBegin(element_type, size);
  }
  uint32_t readSetBegin_virt(TType& element_type, uint32_t& size) override {
    return readSetBegin(element_type, size);
  }
  uint32_t readMapBegin_virt(TType& key_type, TType& value_type, uint32_t& size) override {
    return readMapBegin(key_type, value_type, size);
  }
  uint32_t skip_virt(TType type) override { return apache::thrift::protocol::skip(*this, type); }

 protected:
  // Called by the base class's container headers once the count is known.
  void checkReadBytesAvailable(TList& list) override {
    check_bytes_left(list.size_, element_size(list.elemType_));
  }
  void checkReadBytesAvailable(TSet& set) override {
    check_bytes_left(set.size_, element_size(set.elemType_));
  }
  void checkReadBytesAvailable(TMap& map) override {
    check_bytes_left(map.size_, element_size(map.keyType_) + element_size(map.valueType_));
  }

 private:
  // Fewest bytes an element announced with `type` can take, and never less than
  // one: the reader may read it as a type of its own.
  int element_size(TType type) { return std::max(1, getMinSerializedSize(type)); }

  void check_bytes_left(int64_t count, int64_t element_bytes) {
    if (count * element_bytes > static_cast<int64_t>(trans_->available_read())) {
      throw TProtocolException(TProtocolException::SIZE_LIMIT, "container larger than the input");
    }
  }

  void check_list_limit(uint32_t size) {
    for (const ThriftListLimit& limit : limits_) {
      if (size > limit.max_count && limit.path == field_path_) {
        throw TProtocolException(TProtocolException::SIZE_LIMIT, "list longer than its limit");
      }
    }
  }

  // Checks the next `count` bytes, as far as the input holds them (a missing byte
  // is reported by the base class's read as the end of data).
  void check_type_codes(uint32_t count) {
    uint32_t available = std::min(count, trans_->available_read());
    if (available == 0) return;
    const uint8_t* next = trans_->borrow(nullptr, &available);
    for (uint32_t i = 0; next != nullptr && i < count && i < available; ++i) {
      if (!is_type_code(next[i])) {
        throw TProtocolException(TProtocolException::INVALID_DATA, "invalid type code");
      }
    }
  }

  const std::vector<ThriftListLimit>& limits_;
  // Field id being read at every struct level, outermost first; its depth is
  // bounded by the protocol's recursion limit.
  std::vector<int16_t> field_path_;
};

void write_binary(void (*write)(Protocol&, const void*), const void* record,
                  std::vector<unsigned char>& bytes) {
  // The transport starts with 1024 bytes and doubles as the record grows.
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocolT<TMemoryBuffer> protocol(buffer);
  write(protocol, record);
  uint8_t* begin = nullptr;
  uint32_t size = 0;
  buffer->getBuffer(&begin, &size);
  bytes.assign(begin, begin + size);
}

bool read_binary(const unsigned char* data, std::size_t length,
                 const std::vector<ThriftListLimit>& limits, void (*read)(Protocol&, void*),
                 void* record) {
  // Every record ends with its stop byte, so no record is encoded in zero bytes.
  // Returning here also keeps the transport from stepping past a null pointer,
  // which an empty vector's data() may be.
  if (data == nullptr || length == 0) return false;
  // The transport's sizes are 32-bit and its message limit an int.
  if (length > static_cast<std::size_t>(INT_MAX)) return false;
  const int limit = static_cast<int>(length);
  try {
    // Every element of a list or byte of a string occupies at least one byte of
    // input, so nothing longer than the input can be genuine. The string and
    // container limits reject such counts before the generated code resizes a
    // string or list to them; the protocol's own check then holds every
    // container to the bytes left. The container limit also keeps the count
    // times the element size (at most 16 bytes per map entry) within an int.
    auto configuration = std::make_shared<TConfiguration>(limit);
    auto buffer = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(data),
                                                  static_cast<uint32_t>(length),
                                                  TMemoryBuffer::OBSERVE, configuration);
    const int container_limit = std::max(1, std::min(limit, INT_MAX / 16));
    CheckedBinaryProtocol protocol(buffer, std::max(1, limit), container_limit, limits);
    read(protocol, record);
    return true;
  } catch (const apache::thrift::TException&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace thrift_codec_detail

bool begins_with_a_field(std::uint8_t first_byte) {
  return first_byte != apache::thrift::protocol::T_STOP && thrift_codec_detail::is_type_code(first_byte);
}

}  // namespace slam

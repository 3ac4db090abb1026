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

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TBinaryProtocolT;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

// The binary protocol over a memory buffer with one addition for outside input:
// every type code is checked to be one of Thrift's types before the base class
// converts it to the TType enumeration, since converting a byte outside the
// enumeration's range is undefined behaviour. Everything else, including the
// size limits, is the base class's.
class CheckedBinaryProtocol : public TBinaryProtocolT<TMemoryBuffer> {
 public:
  CheckedBinaryProtocol(std::shared_ptr<TMemoryBuffer> buffer, int32_t string_limit,
                        int32_t container_limit)
      : TBinaryProtocolT(std::move(buffer), string_limit, container_limit, false, true) {}

  // Found by name from the skip template (called with this class), so nested
  // skipping goes through the checks too.
  uint32_t readFieldBegin(std::string& name, TType& type, int16_t& id) {
    check_type_codes(1);
    return TBinaryProtocolT::readFieldBegin(name, type, id);
  }
  uint32_t readListBegin(TType& element_type, uint32_t& size) {
    check_type_codes(1);
    return TBinaryProtocolT::readListBegin(element_type, size);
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

 private:
  static bool is_type_code(uint8_t code) {
    // The enumerators of TType: 0 to 17 without 5 and 7.
    return code <= 17 && code != 5 && code != 7;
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
                 void (*read)(Protocol&, void*), void* record) {
  if (data == nullptr && length != 0) return false;
  // The transport's sizes are 32-bit and its message limit an int.
  if (length > static_cast<std::size_t>(INT_MAX)) return false;
  const int limit = static_cast<int>(length);
  try {
    // Every element of a list or byte of a string occupies at least one byte of
    // input, so nothing longer than the input can be genuine. The string and
    // container limits reject such counts before the generated code resizes a
    // string or list to them; the transport's message size limit, set to the
    // input length, additionally rejects lists whose count times their elements'
    // minimum wire size exceeds the input. The container limit also keeps that
    // product (at most 16 bytes per map entry) within an int.
    auto configuration = std::make_shared<TConfiguration>(limit);
    auto buffer = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(data),
                                                  static_cast<uint32_t>(length),
                                                  TMemoryBuffer::OBSERVE, configuration);
    const int container_limit = std::max(1, std::min(limit, INT_MAX / 16));
    CheckedBinaryProtocol protocol(buffer, std::max(1, limit), container_limit);
    read(protocol, record);
    return true;
  } catch (const apache::thrift::TException&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace thrift_codec_detail
}  // namespace slam

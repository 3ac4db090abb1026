#include "slam/map/thrift_codec.h"

#include <algorithm>
#include <climits>
#include <cstring>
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
using apache::thrift::transport::TBufferBase;
using apache::thrift::transport::TMemoryBuffer;
using apache::thrift::transport::TTransportException;

// The binary protocol over a buffer transport with additions for outside input:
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
// Everything else, including the size limits, is the base class's. The
// transport is a TMemoryBuffer or a SourceTransport (below): both tell the
// bytes left (available_read) and lend the next ones (borrow).
template <class Transport>
class CheckedBinaryProtocol : public TBinaryProtocolT<Transport> {
 public:
  using Base = TBinaryProtocolT<Transport>;

  CheckedBinaryProtocol(std::shared_ptr<Transport> transport, int32_t string_limit, int32_t container_limit,
                        const std::vector<ThriftListLimit>& limits)
      : Base(std::move(transport), string_limit, container_limit, false, true), limits_(limits) {}

  // Found by name from the skip template (called with this class), so nested
  // skipping goes through the checks too.
  uint32_t readStructBegin(std::string& name) {
    field_path_.push_back(0);
    return Base::readStructBegin(name);
  }
  uint32_t readStructEnd() {
    if (!field_path_.empty()) field_path_.pop_back();
    return Base::readStructEnd();
  }
  uint32_t readFieldBegin(std::string& name, TType& type, int16_t& id) {
    check_type_codes(1);
    const uint32_t result = Base::readFieldBegin(name, type, id);
    if (!field_path_.empty()) field_path_.back() = id;
    return result;
  }
  uint32_t readListBegin(TType& element_type, uint32_t& size) {
    check_type_codes(1);
    const uint32_t result = Base::readListBegin(element_type, size);
    check_list_limit(size);
    return result;
  }
  uint32_t readSetBegin(TType& element_type, uint32_t& size) {
    check_type_codes(1);
    return Base::readSetBegin(element_type, size);
  }
  uint32_t readMapBegin(TType& key_type, TType& value_type, uint32_t& size) {
    check_type_codes(2);
    return Base::readMapBegin(key_type, value_type, size);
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
  int element_size(TType type) { return std::max(1, this->getMinSerializedSize(type)); }

  void check_bytes_left(int64_t count, int64_t element_bytes) {
    if (count * element_bytes > static_cast<int64_t>(this->trans_->available_read())) {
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
    uint32_t available = std::min(count, this->trans_->available_read());
    if (available == 0) return;
    const uint8_t* next = this->trans_->borrow(nullptr, &available);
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

// The protocol's string and container limits for an input of `length` bytes
// (at most INT_MAX) under `limits`. Every element of a list or byte of a
// string occupies at least one byte of input, so nothing longer than the input
// can be genuine; the base class rejects such counts before the generated code
// resizes a string or list to them, and the checks above then hold every
// container to the bytes left. The container limit also keeps the count times
// the element size (at most 16 bytes per map entry) within an int.
int32_t string_limit(std::size_t length, const ThriftLimits& limits) {
  return static_cast<int32_t>(std::max<uint64_t>(1, std::min<uint64_t>(length, limits.max_string_bytes)));
}
int32_t container_limit(std::size_t length, const ThriftLimits& limits) {
  return static_cast<int32_t>(
      std::max<uint64_t>(1, std::min<uint64_t>({length, static_cast<uint64_t>(INT_MAX / 16), limits.max_count})));
}

// A read-only transport over a ThriftSource, through a window of kWindowBytes
// that moves along as the protocol reads; skip_bytes steps over bytes without
// reading them. A source that cannot be read looks like one that ends there.
class SourceTransport : public apache::thrift::transport::TVirtualTransport<SourceTransport, TBufferBase> {
 public:
  static constexpr std::size_t kWindowBytes = std::size_t(16) << 10;

  SourceTransport(const ThriftSource& source, std::shared_ptr<TConfiguration> configuration)
      : TVirtualTransport(std::move(configuration)), source_(source), window_(kWindowBytes) {
    setReadBuffer(window_.data(), 0);
  }

  // Offset of the next byte to read, and the bytes from there to the end.
  std::size_t position() const { return start_ + static_cast<std::size_t>(rBase_ - window_.data()); }
  uint32_t available_read() const {
    return static_cast<uint32_t>(std::min<std::size_t>(source_.size - position(), UINT32_MAX));
  }

  void skip_bytes(uint64_t count) {
    if (count > source_.size - position()) throw TTransportException(TTransportException::END_OF_FILE);
    if (count <= static_cast<uint64_t>(rBound_ - rBase_)) {
      rBase_ += count;
      return;
    }
    start_ = position() + static_cast<std::size_t>(count);
    setReadBuffer(window_.data(), 0);
  }

 protected:
  uint32_t readSlow(uint8_t* buffer, uint32_t length) override {
    uint32_t done = 0;
    while (done < length) {
      if (rBase_ == rBound_ && !fill()) break;
      const uint32_t part = std::min(length - done, static_cast<uint32_t>(rBound_ - rBase_));
      std::memcpy(buffer + done, rBase_, part);
      rBase_ += part;
      done += part;
    }
    return done;
  }
  const uint8_t* borrowSlow(uint8_t*, uint32_t* length) override {
    if (*length > window_.size()) return nullptr;
    fill();
    if (static_cast<uint32_t>(rBound_ - rBase_) < *length) return nullptr;
    *length = static_cast<uint32_t>(rBound_ - rBase_);
    return rBase_;
  }
  void writeSlow(const uint8_t*, uint32_t) override {
    throw TTransportException(TTransportException::NOT_OPEN, "the source is read only");
  }

 private:
  // Moves the window to the read position and fills it from there; false when
  // nothing more can be read.
  bool fill() {
    const std::size_t at = position();
    const std::size_t count = std::min(window_.size(), source_.size - at);
    start_ = at;
    if (count == 0 || !source_.read(at, window_.data(), count)) {
      setReadBuffer(window_.data(), 0);
      return false;
    }
    setReadBuffer(window_.data(), static_cast<uint32_t>(count));
    return true;
  }

  const ThriftSource& source_;
  std::vector<uint8_t> window_;
  // The source offset of the window's first byte.
  std::size_t start_ = 0;
};

// Bytes of one value of a type of fixed size on the wire; 0 for the others.
uint32_t fixed_size(TType type) {
  switch (type) {
    case apache::thrift::protocol::T_BOOL:
    case apache::thrift::protocol::T_BYTE:
      return 1;
    case apache::thrift::protocol::T_I16:
      return 2;
    case apache::thrift::protocol::T_I32:
      return 4;
    case apache::thrift::protocol::T_I64:
    case apache::thrift::protocol::T_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

using SourceProtocol = CheckedBinaryProtocol<SourceTransport>;

// Walks one value of `type` as Thrift's skip does, stepping over the elements
// of containers of numbers in one move.
void walk(SourceProtocol& protocol, SourceTransport& transport, TType type) {
  apache::thrift::protocol::TInputRecursionTracker depth(protocol);
  if (const uint32_t size = fixed_size(type)) {
    transport.skip_bytes(size);
    return;
  }
  std::string name;
  uint32_t count = 0;
  switch (type) {
    case apache::thrift::protocol::T_STRING: {
      std::string ignored;
      protocol.readBinary(ignored);
      return;
    }
    case apache::thrift::protocol::T_STRUCT: {
      TType field_type;
      int16_t id;
      protocol.readStructBegin(name);
      for (;;) {
        protocol.readFieldBegin(name, field_type, id);
        if (field_type == apache::thrift::protocol::T_STOP) break;
        walk(protocol, transport, field_type);
        protocol.readFieldEnd();
      }
      protocol.readStructEnd();
      return;
    }
    case apache::thrift::protocol::T_LIST:
    case apache::thrift::protocol::T_SET: {
      TType element_type;
      if (type == apache::thrift::protocol::T_LIST) {
        protocol.readListBegin(element_type, count);
      } else {
        protocol.readSetBegin(element_type, count);
      }
      if (const uint32_t size = fixed_size(element_type)) {
        transport.skip_bytes(static_cast<uint64_t>(count) * size);
      } else {
        for (uint32_t i = 0; i < count; ++i) walk(protocol, transport, element_type);
      }
      if (type == apache::thrift::protocol::T_LIST) {
        protocol.readListEnd();
      } else {
        protocol.readSetEnd();
      }
      return;
    }
    case apache::thrift::protocol::T_MAP: {
      TType key_type, value_type;
      protocol.readMapBegin(key_type, value_type, count);
      const uint32_t key_size = fixed_size(key_type), value_size = fixed_size(value_type);
      if (key_size != 0 && value_size != 0) {
        transport.skip_bytes(static_cast<uint64_t>(count) * (key_size + value_size));
      } else {
        for (uint32_t i = 0; i < count; ++i) {
          walk(protocol, transport, key_type);
          walk(protocol, transport, value_type);
        }
      }
      protocol.readMapEnd();
      return;
    }
    default:
      throw TProtocolException(TProtocolException::INVALID_DATA, "no value of this type can be skipped");
  }
}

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

bool read_binary(const unsigned char* data, std::size_t length, const ThriftLimits& limits,
                 void (*read)(Protocol&, void*), void* record) {
  // Every record ends with its stop byte, so no record is encoded in zero bytes.
  // Returning here also keeps the transport from stepping past a null pointer,
  // which an empty vector's data() may be.
  if (data == nullptr || length == 0) return false;
  // The transport's sizes are 32-bit and its message limit an int.
  if (length > static_cast<std::size_t>(INT_MAX)) return false;
  try {
    auto configuration = std::make_shared<TConfiguration>(static_cast<int>(length));
    auto buffer = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(data), static_cast<uint32_t>(length),
                                                  TMemoryBuffer::OBSERVE, configuration);
    CheckedBinaryProtocol<TMemoryBuffer> protocol(buffer, string_limit(length, limits),
                                                  container_limit(length, limits), limits.lists);
    read(protocol, record);
    return true;
  } catch (const apache::thrift::TException&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace thrift_codec_detail

bool measure_thrift_record(const ThriftSource& source, const ThriftLimits& limits, std::size_t* length) {
  using namespace thrift_codec_detail;
  if (length == nullptr || !source.read) return false;
  // The transport's sizes are 32-bit and its message limit an int; the walk
  // never reads further than that.
  const std::size_t size = std::min<std::size_t>(source.size, INT_MAX);
  if (size == 0) return false;
  const ThriftSource bounded{size, source.read};
  try {
    auto configuration = std::make_shared<TConfiguration>(static_cast<int>(size));
    auto transport = std::make_shared<SourceTransport>(bounded, configuration);
    SourceProtocol protocol(transport, string_limit(size, limits), container_limit(size, limits), limits.lists);
    walk(protocol, *transport, apache::thrift::protocol::T_STRUCT);
    *length = transport->position();
    return true;
  } catch (const apache::thrift::TException&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace slam

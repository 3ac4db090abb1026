#include "targets/portable_binary_archive.h"

#include <algorithm>
#include <string>

#include <boost/archive/detail/basic_iserializer.hpp>
#include <boost/archive/detail/basic_pointer_iserializer.hpp>
#include <boost/serialization/throw_exception.hpp>

// The engine's template code for this archive pair, instantiated once here.
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_binary_iprimitive.ipp>
#include <boost/archive/impl/basic_binary_oprimitive.ipp>

namespace {

// Largest magnitude width of any integer (a 64-bit value).
constexpr int kMaxIntegerBytes = 8;
// Width of string lengths, collection counts, item versions, class versions and
// object ids.
constexpr int kLengthWidth = 4;
constexpr int kClassIdWidth = 2;
constexpr int kTrackingWidth = 1;
constexpr int kLibraryVersionWidth = 2;
// Strings are read in pieces of this size, so a corrupt length cannot allocate
// more than the stream actually holds plus one piece.
constexpr std::size_t kStringChunk = 4096;

[[noreturn]] void throw_archive(boost::archive::archive_exception::exception_code code,
                               const char* detail = nullptr) {
  boost::serialization::throw_exception(boost::archive::archive_exception(code, detail));
}

// One integer of at most `max_width` magnitude bytes.
std::int64_t read_integer(portable_binary_iarchive& archive, int max_width) {
  std::int64_t value;
  archive.load_integer(value, max_width);
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// portable_binary_iarchive_exception

portable_binary_iarchive_exception::portable_binary_iarchive_exception()
    : boost::archive::archive_exception(boost::archive::archive_exception::other_exception) {}

portable_binary_iarchive_exception::~portable_binary_iarchive_exception() noexcept {}

const char* portable_binary_iarchive_exception::what() const noexcept {
  return "integer cannot be represented";
}

// ---------------------------------------------------------------------------
// portable_binary_iarchive

portable_binary_iarchive::portable_binary_iarchive(std::istream& is, unsigned flags)
    : primitive_base_t(*is.rdbuf(), (flags & boost::archive::no_codecvt) != 0),
      archive_base_t(flags),
      flags_(0),
      current_load_(nullptr),
      nesting_(0) {
  init(flags);
}

void portable_binary_iarchive::init(unsigned flags) {
  if ((flags & boost::archive::no_header) == 0) {
    // The signature is compared before its bytes are read, so a corrupt length
    // never sizes a buffer.
    const std::string expected(boost::archive::BOOST_ARCHIVE_SIGNATURE());
    if (read_integer(*this, kLengthWidth) != static_cast<std::int64_t>(expected.size())) {
      throw_archive(boost::archive::archive_exception::invalid_signature);
    }
    // Compared as far as the stream goes: a stream that ends inside a
    // signature that matches so far is an archive cut short, not another file.
    std::string signature(expected.size(), '\0');
    const std::size_t got = static_cast<std::size_t>(m_sb.sgetn(&signature[0], signature.size()));
    if (signature.compare(0, got, expected, 0, got) != 0) {
      throw_archive(boost::archive::archive_exception::invalid_signature);
    }
    if (got < expected.size()) throw_archive(boost::archive::archive_exception::input_stream_error);

    const std::int64_t version = read_integer(*this, kLibraryVersionWidth);
    if (version < 0 || version > static_cast<std::int64_t>(kLibraryVersion)) {
      throw_archive(boost::archive::archive_exception::unsupported_version);
    }
  }
  // Every version-dependent step of the engine follows library version 9 (for
  // instance, collections carry an item version), whatever the header said.
  set_library_version(boost::archive::library_version_type(kLibraryVersion));
  unsigned char flags_byte;
  load(flags_byte);
  flags_ = static_cast<unsigned>(flags_byte) << 8;
}

void portable_binary_iarchive::load_integer(std::int64_t& value, int max_width) {
  value = 0;
  signed char size;
  primitive_base_t::load(size);
  if (size == 0) return;

  const bool negative = size < 0;
  // -128 has no 8-bit magnitude; widen before negating.
  const int width = negative ? -static_cast<int>(size) : size;
  if (width > max_width || width > kMaxIntegerBytes) {
    boost::serialization::throw_exception(portable_binary_iarchive_exception());
  }

  unsigned char bytes[kMaxIntegerBytes];
  load_binary(bytes, static_cast<std::size_t>(width));
  std::uint64_t magnitude = 0;
  if (flags_ & portable_binary_endian_big) {
    for (int i = 0; i < width; ++i) magnitude = (magnitude << 8) | bytes[i];
  } else {
    for (int i = width - 1; i >= 0; --i) magnitude = (magnitude << 8) | bytes[i];
  }
  // Negation in unsigned arithmetic: well defined for every magnitude.
  if (negative) magnitude = 0 - magnitude;
  value = static_cast<std::int64_t>(magnitude);
}

void portable_binary_iarchive::require_available(std::uint64_t count) {
  std::streambuf& buffer = m_sb;
  const std::streampos here = buffer.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  if (here == std::streampos(-1)) return;  // not seekable: nothing to check against
  const std::streampos end = buffer.pubseekoff(0, std::ios_base::end, std::ios_base::in);
  buffer.pubseekpos(here, std::ios_base::in);
  if (end == std::streampos(-1) || end < here) return;
  if (count > static_cast<std::uint64_t>(end - here)) {
    throw_archive(boost::archive::archive_exception::input_stream_error);
  }
}

void portable_binary_iarchive::load(bool& t) { t = read_integer(*this, 1) != 0; }

void portable_binary_iarchive::load(std::string& t) {
  const std::int64_t length = read_integer(*this, kLengthWidth);
  if (length < 0) throw_archive(boost::archive::archive_exception::input_stream_error);
  t.clear();
  std::size_t left = static_cast<std::size_t>(length);
  while (left > 0) {
    const std::size_t piece = std::min(left, kStringChunk);
    const std::size_t old_size = t.size();
    t.resize(old_size + piece);
    load_binary(&t[old_size], piece);
    left -= piece;
  }
}

void portable_binary_iarchive::load(boost::archive::library_version_type& t) {
  t = boost::archive::library_version_type(static_cast<std::uint16_t>(read_integer(*this, kLibraryVersionWidth)));
}

void portable_binary_iarchive::load(boost::archive::version_type& t) {
  t = boost::archive::version_type(static_cast<std::uint32_t>(read_integer(*this, kLengthWidth)));
}

// Class ids are read only for pointers, right after load_pointer has named the
// pointer's class: null or that class, nothing else.
void portable_binary_iarchive::load(boost::archive::class_id_type& t) {
  const std::int16_t id = static_cast<std::int16_t>(read_integer(*this, kClassIdWidth));
  const bool null_pointer = boost::archive::class_id_type(id) == BOOST_SERIALIZATION_NULL_POINTER_TAG;
  if (current_load_ == nullptr || !current_load_->through_pointer ||
      (!null_pointer && id != current_load_->class_id)) {
    throw_archive(boost::archive::archive_exception::unregistered_class,
                  "class id not that of the pointer's class");
  }
  t = boost::archive::class_id_type(id);
}

// Object ids are read for tracked classes only, once per load, before the body.
void portable_binary_iarchive::load(boost::archive::object_id_type& t) {
  const std::int64_t id = read_integer(*this, kLengthWidth);
  PendingLoad* load = current_load_;
  if (load == nullptr || load->id_read || id < 0 || static_cast<std::uint64_t>(id) > tracked_.size()) {
    throw_archive(boost::archive::archive_exception::pointer_conflict);
  }
  load->id_read = true;
  const std::size_t index = static_cast<std::size_t>(id);
  if (index == tracked_.size()) {
    tracked_.push_back(TrackedObject{load->class_id, load->through_pointer, false});
    load->object = index;
  } else {
    // A reference to an earlier object, which the engine hands out as it is.
    const TrackedObject& earlier = tracked_[index];
    if (earlier.class_id != load->class_id || !earlier.loaded ||
        (load->through_pointer && !earlier.made_by_pointer)) {
      throw_archive(boost::archive::archive_exception::pointer_conflict);
    }
  }
  t = boost::archive::object_id_type(static_cast<std::uint32_t>(id));
}

void portable_binary_iarchive::load(boost::archive::tracking_type& t) {
  t = boost::archive::tracking_type(read_integer(*this, kTrackingWidth) != 0);
}

void portable_binary_iarchive::load(boost::serialization::collection_size_type& t) {
  const std::int64_t value = read_integer(*this, kLengthWidth);
  // A negative count or one the stream cannot hold is a corrupt file; refusing
  // it here keeps the collection loaders from reserving memory for it.
  if (value < 0) throw_archive(boost::archive::archive_exception::input_stream_error);
  require_available(static_cast<std::uint64_t>(value));
  t = boost::serialization::collection_size_type(static_cast<std::size_t>(value));
}

void portable_binary_iarchive::load(boost::serialization::item_version_type& t) {
  t = boost::serialization::item_version_type(static_cast<std::uint32_t>(read_integer(*this, kLengthWidth)));
}

void portable_binary_iarchive::load_override(boost::archive::class_name_type& t) {
  const std::int64_t length = read_integer(*this, kLengthWidth);
  // Class names fit the engine's fixed key buffer or the archive is corrupt.
  if (length < 0 || length > BOOST_SERIALIZATION_MAX_KEY_SIZE - 1) {
    throw_archive(boost::archive::archive_exception::invalid_class_name);
  }
  char* name = t;
  load_binary(name, static_cast<std::size_t>(length));
  name[length] = '\0';
}

int portable_binary_iarchive::class_id_of(const boost::archive::detail::basic_iserializer& serializer) {
  // The engine tells classes apart by their type information, as here.
  const boost::serialization::extended_type_info& type = serializer.get_eti();
  for (std::size_t id = 0; id < classes_.size(); ++id) {
    if (*classes_[id] == type) return static_cast<int>(id);
  }
  classes_.push_back(&type);
  return static_cast<int>(classes_.size() - 1);
}

template <class EngineLoad>
void portable_binary_iarchive::run_load(PendingLoad& load, EngineLoad engine_load) {
  if (nesting_ >= kMaxNesting) throw_archive(boost::archive::archive_exception::input_stream_error);
  // Restored on every exit: an exception leaves the archive as the engine
  // leaves itself, unusable but consistent with what has been read.
  struct Restore {
    portable_binary_iarchive& archive;
    PendingLoad* previous;
    ~Restore() {
      archive.current_load_ = previous;
      --archive.nesting_;
    }
  } restore{*this, current_load_};
  ++nesting_;
  current_load_ = &load;
  engine_load();
  if (load.object != kNone) tracked_[load.object].loaded = true;
}

void portable_binary_iarchive::register_basic_serializer(
    const boost::archive::detail::basic_iserializer& serializer) {
  class_id_of(serializer);
  archive_base_t::register_basic_serializer(serializer);
}

void portable_binary_iarchive::load_object(void* object,
                                           const boost::archive::detail::basic_iserializer& serializer) {
  // The engine registers the class here unless this is the body of the object a
  // pointer has just created, whose class is registered already.
  PendingLoad load{class_id_of(serializer), false, false, kNone};
  run_load(load, [&] { archive_base_t::load_object(object, serializer); });
}

const boost::archive::detail::basic_pointer_iserializer* portable_binary_iarchive::load_pointer(
    void*& pointer, const boost::archive::detail::basic_pointer_iserializer* serializer,
    const boost::archive::detail::basic_pointer_iserializer* (*finder)(
        const boost::serialization::extended_type_info&)) {
  // An abstract class has no serializer of its own; its pointers would need
  // exported derived classes, which this archive does not read.
  if (serializer == nullptr) {
    throw_archive(boost::archive::archive_exception::unregistered_class, "pointer to an abstract class");
  }
  // The engine has registered the pointer's class just before this call.
  PendingLoad load{class_id_of(serializer->get_basic_serializer()), true, false, kNone};
  const boost::archive::detail::basic_pointer_iserializer* result = nullptr;
  run_load(load, [&] { result = archive_base_t::load_pointer(pointer, serializer, finder); });
  return result;
}

// ---------------------------------------------------------------------------
// portable_binary_oarchive

portable_binary_oarchive::portable_binary_oarchive(std::ostream& os, unsigned flags)
    : primitive_base_t(*os.rdbuf(), (flags & boost::archive::no_codecvt) != 0),
      archive_base_t(flags),
      flags_(flags & portable_binary_endian_big) {
  init(flags);
}

void portable_binary_oarchive::init(unsigned flags) {
  if ((flags & boost::archive::no_header) == 0) {
    save(std::string(boost::archive::BOOST_ARCHIVE_SIGNATURE()));
    save_integer(portable_binary_iarchive::kLibraryVersion);
  }
  // The reader follows library version 9; the writer frames collections the same way.
  save(static_cast<unsigned char>(flags_ >> 8));
}

void portable_binary_oarchive::save_integer(std::int64_t value) {
  if (value == 0) {
    save(static_cast<unsigned char>(0));
    return;
  }
  // Magnitude in unsigned arithmetic, so the most negative value is safe too.
  const std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  unsigned char bytes[kMaxIntegerBytes];
  int width = 0;
  for (std::uint64_t m = magnitude; m != 0; m >>= 8) bytes[width++] = static_cast<unsigned char>(m & 0xff);
  if (flags_ & portable_binary_endian_big) std::reverse(bytes, bytes + width);
  const signed char size = static_cast<signed char>(value < 0 ? -width : width);
  save(static_cast<char>(size));
  save_binary(bytes, static_cast<std::size_t>(width));
}

void portable_binary_oarchive::save(const std::string& t) {
  save_integer(static_cast<std::int64_t>(t.size()));
  if (!t.empty()) save_binary(t.data(), t.size());
}

void portable_binary_oarchive::save(const boost::archive::library_version_type& t) {
  save_integer(static_cast<std::uint16_t>(t));
}

void portable_binary_oarchive::save(const boost::archive::version_type& t) {
  save_integer(static_cast<std::uint32_t>(t));
}

void portable_binary_oarchive::save(const boost::archive::class_id_type& t) {
  save_integer(static_cast<std::int16_t>(t));
}

void portable_binary_oarchive::save(const boost::archive::object_id_type& t) {
  save_integer(static_cast<std::uint32_t>(t));
}

void portable_binary_oarchive::save(const boost::archive::class_id_reference_type& t) {
  save(static_cast<const boost::archive::class_id_type&>(t));
}

void portable_binary_oarchive::save(const boost::archive::object_reference_type& t) {
  save(static_cast<const boost::archive::object_id_type&>(t));
}

void portable_binary_oarchive::save(const boost::archive::tracking_type& t) {
  save_integer(t.t ? 1 : 0);
}

void portable_binary_oarchive::save(const boost::serialization::collection_size_type& t) {
  save_integer(static_cast<std::int64_t>(static_cast<std::size_t>(t)));
}

void portable_binary_oarchive::save(const boost::serialization::item_version_type& t) {
  save_integer(static_cast<std::uint32_t>(t));
}

void portable_binary_oarchive::save_override(const boost::archive::class_name_type& t) {
  save(std::string(static_cast<const char*>(t)));
}

// ---------------------------------------------------------------------------
// Explicit instantiations of the engine templates for both archives.

namespace boost {
namespace archive {

namespace detail {
template class archive_serializer_map<portable_binary_iarchive>;
template class archive_serializer_map<portable_binary_oarchive>;
}  // namespace detail

template class basic_binary_iprimitive<portable_binary_iarchive, std::istream::char_type,
                                       std::istream::traits_type>;
template class basic_binary_oprimitive<portable_binary_oarchive, std::ostream::char_type,
                                       std::ostream::traits_type>;

}  // namespace archive
}  // namespace boost

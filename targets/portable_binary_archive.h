// The portable binary archive of image-target model files.
//
// boost.serialization supplies the archive engine (class preambles, object
// tracking, pointers, collections); these classes give it a byte-order- and
// word-size-independent integer form. Every integer is stored as a signed size
// byte s followed by |s| bytes of magnitude: s = 0 is the value 0, s < 0 marks a
// negative value. Magnitudes are least significant byte first unless the header's
// flags byte has bit 0x40 (flags word bit 0x4000), which means most significant
// byte first. Floats, doubles and single bytes are raw bytes in memory order.
//
// A stream starts with the header: the string "serialization::archive" (length
// as an integer, then its 22 bytes), the archive library version (at most 9),
// and one raw flags byte. The reader always takes the engine's version-dependent
// decisions for library version 9, whatever version the header names.
//
// Widths: every integer field is read with the width of its type (int 4 bytes,
// 16-bit fields 2); string lengths, collection counts, item versions, class
// versions and object ids 4; class ids 2; tracking flags 1; the header's version 2.
// A stored size byte above the width throws portable_binary_iarchive_exception.
//
// Length fields are not trusted: a string is read in bounded chunks, and on a
// seekable stream a collection count above the bytes left in the stream is
// refused with the engine's "input stream error" before anything is allocated
// (every element of a model-file collection occupies at least one byte).
//
// Nor are the engine's references: the reader checks every class id and object
// id against what it has registered and loaded so far, because the engine
// itself indexes its tables with them unchecked. A pointer's class id must be -1
// (null) or the id of the pointer's own class (model classes are not
// polymorphic: a pointer never holds a derived class). A tracked object's id must
// be the next free id (a new object) or name an object of the same class whose
// loading has finished; a pointer may only name an object that an earlier
// pointer created, never one loaded in place, whose storage belongs to its
// container. Anything else throws boost::archive::archive_exception
// ("unregistered class" for a class id, "pointer conflict" for an object id).
// Objects nest at most kMaxNesting deep, so that a crafted chain of pointers
// cannot exhaust the stack ("input stream error").
//
// What a reader of pointers must still do itself: a pointer that names an
// earlier finished object gets that very object, so a reader that owns what its
// pointers hold must refuse shared objects (the pointers of a valid model file
// form trees). When a read throws, a pointer whose object the archive had
// already created holds it, partly read (members not yet read keep the values
// their constructor gave them); the caller owns and frees it.
//
// An archive belongs to the thread that constructed it.
#ifndef ORBWEAVE_TARGETS_PORTABLE_BINARY_ARCHIVE_H
#define ORBWEAVE_TARGETS_PORTABLE_BINARY_ARCHIVE_H

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/basic_archive.hpp>
#include <boost/archive/basic_binary_iprimitive.hpp>
#include <boost/archive/basic_binary_oprimitive.hpp>
#include <boost/archive/detail/common_iarchive.hpp>
#include <boost/archive/detail/common_oarchive.hpp>
#include <boost/archive/detail/register_archive.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/extended_type_info.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/library_version_type.hpp>

// Flags of both archives, besides boost::archive::no_header (1): integer
// magnitudes most significant byte first. This is the header's flags byte 0x40
// shifted into the flags word.
enum portable_binary_archive_flags : unsigned {
  portable_binary_endian_big = 0x4000,
};

// Thrown when a stored integer is wider than the field it is read into.
class portable_binary_iarchive_exception : public boost::archive::archive_exception {
 public:
  portable_binary_iarchive_exception();
  ~portable_binary_iarchive_exception() noexcept override;
  // "integer cannot be represented".
  const char* what() const noexcept override;
};

class portable_binary_iarchive
    : public boost::archive::basic_binary_iprimitive<portable_binary_iarchive, std::istream::char_type,
                                                     std::istream::traits_type>,
      public boost::archive::detail::common_iarchive<portable_binary_iarchive> {
  typedef boost::archive::basic_binary_iprimitive<portable_binary_iarchive, std::istream::char_type,
                                                  std::istream::traits_type>
      primitive_base_t;
  typedef boost::archive::detail::common_iarchive<portable_binary_iarchive> archive_base_t;

 public:
  // The archive library version whose framing the reader follows.
  static constexpr unsigned kLibraryVersion = 9;
  // Deepest nesting of objects and pointers: each level of a tree read through
  // pointers takes two (the pointer and its object's body).
  static constexpr int kMaxNesting = 1024;

  // Reads and checks the header (unless `flags` holds boost::archive::no_header),
  // then the flags byte. Throws archive_exception: "invalid signature" for a
  // stream that is not an archive (its signature differs from the first byte
  // that differs, also when the stream ends after that byte), "unsupported
  // version" for a library version above kLibraryVersion (written by a newer
  // archive library), "input stream error" for a stream that ends inside a
  // header that matches so far; or this archive's exception for a header
  // integer wider than its field.
  explicit portable_binary_iarchive(std::istream& is, unsigned flags = 0);

  // Reads one integer of at most `max_width` magnitude bytes (see above).
  void load_integer(std::int64_t& value, int max_width);

  // The flags word: the header's flags byte times 256.
  unsigned flags() const { return flags_; }

  // Throws "input stream error" when the stream is seekable and holds fewer than
  // `count` further bytes; readers of records that size buffers call it first.
  void require_available(std::uint64_t count);

  // --- Called by the serialization engine. ---
  // Integer fields: the width is the size of the field's type.
  template <class T>
  void load(T& t) {
    static_assert(std::is_integral<T>::value || std::is_enum<T>::value,
                  "portable_binary_iarchive stores only integers, floats and bytes");
    std::int64_t value;
    load_integer(value, static_cast<int>(sizeof(T)));
    t = static_cast<T>(value);
  }
  void load(bool& t);
  void load(char& t) { primitive_base_t::load(t); }
  void load(signed char& t) { primitive_base_t::load(t); }
  void load(unsigned char& t) { primitive_base_t::load(t); }
  void load(float& t) { primitive_base_t::load(t); }
  void load(double& t) { primitive_base_t::load(t); }
  void load(std::string& t);
  void load(boost::archive::library_version_type& t);
  void load(boost::archive::version_type& t);
  void load(boost::archive::class_id_type& t);
  void load(boost::archive::object_id_type& t);
  void load(boost::archive::tracking_type& t);
  void load(boost::serialization::collection_size_type& t);
  void load(boost::serialization::item_version_type& t);

  template <class T>
  void load_override(T& t) {
    archive_base_t::load_override(t);
  }
  void load_override(boost::archive::class_name_type& t);
  // Binary archives store no optional class id.
  void load_override(boost::archive::class_id_optional_type&) {}

  // The engine's entry points for classes, objects and pointers, which the
  // engine calls on this class (hiding basic_iarchive's): they keep the record
  // of registered classes and tracked objects that the id checks above use, and
  // then hand over to the engine.
  void register_basic_serializer(const boost::archive::detail::basic_iserializer& serializer);
  void load_object(void* object, const boost::archive::detail::basic_iserializer& serializer);
  const boost::archive::detail::basic_pointer_iserializer* load_pointer(
      void*& pointer, const boost::archive::detail::basic_pointer_iserializer* serializer,
      const boost::archive::detail::basic_pointer_iserializer* (*finder)(
          const boost::serialization::extended_type_info&));

 private:
  // One object or pointer being loaded, from the engine's entry point until its
  // body is read; a tracked one learns its object id from the engine.
  struct PendingLoad {
    int class_id;
    bool through_pointer;
    bool id_read;
    std::size_t object;  // index into tracked_, or kNone
  };
  // What the engine has recorded of a tracked object.
  struct TrackedObject {
    int class_id;
    bool made_by_pointer;
    bool loaded;  // its body has been read completely
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  void init(unsigned flags);
  // The class id the engine gives `serializer`'s class: classes are numbered in
  // the order in which they are first registered.
  int class_id_of(const boost::archive::detail::basic_iserializer& serializer);
  // Runs one of the engine's loads with `load` as the load in progress.
  template <class EngineLoad>
  void run_load(PendingLoad& load, EngineLoad engine_load);

  unsigned flags_;
  // Type of each registered class, by class id.
  std::vector<const boost::serialization::extended_type_info*> classes_;
  // Every tracked object, by object id.
  std::vector<TrackedObject> tracked_;
  // The innermost load in progress (null outside the engine's loads) and the
  // number of loads in progress.
  PendingLoad* current_load_;
  int nesting_;
};

class portable_binary_oarchive
    : public boost::archive::basic_binary_oprimitive<portable_binary_oarchive, std::ostream::char_type,
                                                     std::ostream::traits_type>,
      public boost::archive::detail::common_oarchive<portable_binary_oarchive> {
  typedef boost::archive::basic_binary_oprimitive<portable_binary_oarchive, std::ostream::char_type,
                                                  std::ostream::traits_type>
      primitive_base_t;
  typedef boost::archive::detail::common_oarchive<portable_binary_oarchive> archive_base_t;

 public:
  // Writes the header (unless `flags` holds boost::archive::no_header) naming
  // library version 9, then the flags byte (0x40 with portable_binary_endian_big).
  explicit portable_binary_oarchive(std::ostream& os, unsigned flags = 0);

  // Writes one integer: 0 as the byte 0, otherwise the size byte n (-n for a
  // negative value) and the n significant magnitude bytes.
  void save_integer(std::int64_t value);

  unsigned flags() const { return flags_; }

  // --- Called by the serialization engine. ---
  template <class T>
  void save(const T& t) {
    static_assert(std::is_integral<T>::value || std::is_enum<T>::value,
                  "portable_binary_oarchive stores only integers, floats and bytes");
    save_integer(static_cast<std::int64_t>(t));
  }
  void save(const bool& t) { save_integer(t ? 1 : 0); }
  void save(const char& t) { primitive_base_t::save(t); }
  void save(const signed char& t) { primitive_base_t::save(t); }
  void save(const unsigned char& t) { primitive_base_t::save(t); }
  void save(const float& t) { primitive_base_t::save(t); }
  void save(const double& t) { primitive_base_t::save(t); }
  void save(const std::string& t);
  void save(const boost::archive::library_version_type& t);
  void save(const boost::archive::version_type& t);
  void save(const boost::archive::class_id_type& t);
  void save(const boost::archive::object_id_type& t);
  void save(const boost::archive::class_id_reference_type& t);
  void save(const boost::archive::object_reference_type& t);
  void save(const boost::archive::tracking_type& t);
  void save(const boost::serialization::collection_size_type& t);
  void save(const boost::serialization::item_version_type& t);

  template <class T>
  void save_override(T& t) {
    archive_base_t::save_override(t);
  }
  void save_override(const boost::archive::class_name_type& t);
  void save_override(const boost::archive::class_id_optional_type&) {}

 private:
  void init(unsigned flags);

  unsigned flags_;
};

BOOST_SERIALIZATION_REGISTER_ARCHIVE(portable_binary_iarchive)
BOOST_SERIALIZATION_REGISTER_ARCHIVE(portable_binary_oarchive)

#endif  // ORBWEAVE_TARGETS_PORTABLE_BINARY_ARCHIVE_H

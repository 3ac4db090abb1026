#include "targets/portable_binary_archive.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>
#include <gtest/gtest.h>

#include "tests/support/allocation_watch.h"
#include "vision/sift_descriptor.h"

namespace {

typedef std::vector<unsigned char> Bytes;

std::string to_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The header a writer of library version `version` produces, with a flags byte.
Bytes header(int version = 9, unsigned char flags = 0) {
  Bytes out = {0x01, 0x16};
  const std::string signature = "serialization::archive";
  out.insert(out.end(), signature.begin(), signature.end());
  out.push_back(0x01);
  out.push_back(static_cast<unsigned char>(version));
  out.push_back(flags);
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes encode(std::int64_t value, unsigned flags = boost::archive::no_header) {
  std::ostringstream out;
  {
    portable_binary_oarchive archive(out, flags);
    archive.save_integer(value);
  }
  Bytes bytes = to_bytes(out.str());
  bytes.erase(bytes.begin());  // the flags byte
  return bytes;
}

std::int64_t decode(const Bytes& bytes, int width, unsigned char flags_byte = 0) {
  std::istringstream in(to_string(concat({flags_byte}, bytes)));
  portable_binary_iarchive archive(in, boost::archive::no_header);
  std::int64_t value = -12345;
  archive.load_integer(value, width);
  return value;
}

// Runs `read` on an archive over `bytes` and returns the message of the archive
// exception it throws ("" when it throws none).
template <class Read>
std::string archive_error(const Bytes& bytes, Read read, unsigned flags = 0) {
  std::istringstream in(to_string(bytes));
  try {
    portable_binary_iarchive archive(in, flags);
    read(archive);
  } catch (const boost::archive::archive_exception& e) {
    return e.what();
  }
  return "";
}

TEST(PortableBinaryArchive, IntegerCodecTable) {
  const struct {
    std::int64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {5, {0x01, 0x05}},
      {-5, {0xFF, 0x05}},
      {-1, {0xFF, 0x01}},
      {40, {0x01, 0x28}},
      {255, {0x01, 0xFF}},
      {256, {0x02, 0x00, 0x01}},
      {300, {0x02, 0x2C, 0x01}},
      {-65536, {0xFD, 0x00, 0x00, 0x01}},
      {std::numeric_limits<std::int64_t>::max(), {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {std::numeric_limits<std::int64_t>::min(), {0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(encode(c.value), c.bytes);
    EXPECT_EQ(decode(c.bytes, 8), c.value);
  }
}

TEST(PortableBinaryArchive, BigEndianMagnitudes) {
  EXPECT_EQ(encode(256, boost::archive::no_header | portable_binary_endian_big), (Bytes{0x02, 0x01, 0x00}));
  EXPECT_EQ(encode(-300, boost::archive::no_header | portable_binary_endian_big), (Bytes{0xFE, 0x01, 0x2C}));
  EXPECT_EQ(decode({0x02, 0x01, 0x00}, 4, 0x40), 256);
  EXPECT_EQ(decode({0x02, 0x01, 0x00}, 4, 0x00), 1);
  EXPECT_EQ(decode({0xFE, 0x01, 0x2C}, 4, 0x40), -300);

  std::ostringstream out;
  { portable_binary_oarchive archive(out, portable_binary_endian_big); }
  EXPECT_EQ(to_bytes(out.str()), header(9, 0x40));
  std::istringstream in(out.str());
  portable_binary_iarchive archive(in);
  EXPECT_EQ(archive.flags(), 0x4000u);
}

TEST(PortableBinaryArchive, WidthOverflowThrows) {
  const struct {
    Bytes bytes;
    int width;
  } cases[] = {
      {{0x05, 1, 2, 3, 4, 5}, 4},           // a five-byte int
      {{0xFB, 1, 2, 3, 4, 5}, 4},           // a negative five-byte int
      {{0x03, 1, 2, 3}, 2},                 // a three-byte 16-bit field
      {{0x02, 1, 2}, 1},                    // a two-byte tracking flag
      {{0x80}, 8},                          // size -128: no magnitude of 128 bytes
      {{0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 8},  // wider than 64 bits
  };
  for (const auto& c : cases) {
    std::istringstream in(to_string(concat({0x00}, c.bytes)));
    portable_binary_iarchive archive(in, boost::archive::no_header);
    std::int64_t value;
    try {
      archive.load_integer(value, c.width);
      ADD_FAILURE() << "no exception for width " << c.width;
    } catch (const portable_binary_iarchive_exception& e) {
      EXPECT_STREQ(e.what(), "integer cannot be represented");
    }
  }
  // The same through a typed field: an int whose size byte is 5.
  EXPECT_EQ(archive_error(concat(header(), {0x05, 1, 2, 3, 4, 5}),
                          [](portable_binary_iarchive& a) {
                            int v;
                            a >> v;
                          }),
            "integer cannot be represented");
}

TEST(PortableBinaryArchive, WriterHeaderAndTypedRoundTrip) {
  std::ostringstream out;
  {
    portable_binary_oarchive archive(out);
    const int i = -70000;
    const short s = 1234;
    const unsigned char b = 0xAB;
    const double d = 3.25;
    const float f = -1.5f;
    const std::string text = "target";
    const std::vector<int> list = {1, -2, 300};
    archive << i << s << b << d << f << text << list;
  }
  const Bytes bytes = to_bytes(out.str());
  ASSERT_GE(bytes.size(), header().size());
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + header().size()), header());

  std::istringstream in(out.str());
  portable_binary_iarchive archive(in);
  int i;
  short s;
  unsigned char b;
  double d;
  float f;
  std::string text;
  std::vector<int> list;
  archive >> i >> s >> b >> d >> f >> text >> list;
  EXPECT_EQ(i, -70000);
  EXPECT_EQ(s, 1234);
  EXPECT_EQ(b, 0xAB);
  EXPECT_EQ(d, 3.25);
  EXPECT_EQ(f, -1.5f);
  EXPECT_EQ(text, "target");
  EXPECT_EQ(list, (std::vector<int>{1, -2, 300}));
}

TEST(PortableBinaryArchive, HeaderChecks) {
  Bytes misspelt = header();
  misspelt[5] = 'X';
  Bytes short_signature = {0x01, 0x15};
  const std::string s21 = "serialization::archiv";
  short_signature.insert(short_signature.end(), s21.begin(), s21.end());
  short_signature.insert(short_signature.end(), {0x01, 0x09, 0x00});
  const auto nothing = [](portable_binary_iarchive&) {};
  EXPECT_EQ(archive_error(misspelt, nothing), "invalid signature");
  EXPECT_EQ(archive_error(short_signature, nothing), "invalid signature");
  EXPECT_EQ(archive_error({0xFF, 0x16}, nothing), "invalid signature");
  EXPECT_EQ(archive_error(header(10), nothing), "unsupported version");
  EXPECT_EQ(archive_error(header(9), nothing), "");
  const Bytes full = header();
  EXPECT_EQ(archive_error(Bytes(full.begin(), full.end() - 1), nothing), "input stream error");
  EXPECT_EQ(archive_error({}, nothing), "input stream error");
  // A stream that ends inside the signature is cut short while what it holds
  // matches, and no archive once it differs.
  EXPECT_EQ(archive_error(Bytes(full.begin(), full.begin() + 12), nothing), "input stream error");
  Bytes differing(full.begin(), full.begin() + 12);
  differing[8] = 'X';
  EXPECT_EQ(archive_error(differing, nothing), "invalid signature");
  // Without a header only the flags byte is read.
  EXPECT_EQ(archive_error({0x00}, nothing, boost::archive::no_header), "");
}

TEST(PortableBinaryArchive, OldHeaderVersionStillReadsItemVersions) {
  // Version 3 in the header; the vector is framed as by library version 9:
  // count 2, item version 0, items (a vector of integers has no preamble).
  const Bytes bytes = concat(header(3), {0x01, 0x02, 0x00, 0x01, 0x07, 0xFF, 0x01});
  std::istringstream in(to_string(bytes));
  portable_binary_iarchive archive(in);
  std::vector<int> list;
  archive >> list;
  EXPECT_EQ(list, (std::vector<int>{7, -1}));
}

// Lengths are refused before anything is allocated for them: what the read
// allocates stays within what the archive and the few bytes of input need.
TEST(PortableBinaryArchive, CorruptLengthsAreRefusedBeforeAllocating) {
  const auto read_vector = [](portable_binary_iarchive& a) {
    std::vector<int> list;
    a >> list;
  };
  const auto read_string = [](portable_binary_iarchive& a) {
    std::string s;
    a >> s;
  };
  const struct {
    const char* name;
    Bytes body;
    std::function<void(portable_binary_iarchive&)> read;
  } cases[] = {
      {"count 2^31 - 1 with two bytes behind it", {0x04, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00}, read_vector},
      {"negative count", {0xFF, 0x01, 0x00}, read_vector},
      {"string of 2^31 - 1 bytes with three behind it", {0x04, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b', 'c'},
       read_string},
      {"negative string length", {0xFF, 0x05}, read_string},
  };
  for (const auto& c : cases) {
    support::AllocationWatch watch;
    std::string error = "allocation refused";  // the watch refuses hostile sizes
    try {
      error = archive_error(concat(header(), c.body), c.read);
    } catch (const std::bad_alloc&) {
    }
    EXPECT_EQ(error, "input stream error") << c.name;
    EXPECT_LT(watch.peak_bytes(), std::size_t(16) << 10) << c.name;
  }
}

// A record whose body is seven raw bytes from class version 1 on, and an int
// before that: the shape of the model file's feature records.
struct Record {
  int level = 0;
  unsigned char raw[7] = {};

  template <class Archive>
  void serialize(Archive& ar, unsigned version) {
    if (version == 0) {
      ar & level;
    } else {
      for (unsigned char& b : raw) ar & b;
    }
  }
};

// A tracked tree node, serialized through pointers.
struct Node {
  int index = -1;
  Node* left = nullptr;
  Node* right = nullptr;
  ~Node() {
    delete left;
    delete right;
  }

  template <class Archive>
  void serialize(Archive& ar, unsigned) {
    ar & index & left & right;
  }
};

// A second tracked class, read through pointers.
struct Leaf {
  int value = 0;

  template <class Archive>
  void serialize(Archive& ar, unsigned) {
    ar & value;
  }
};

}  // namespace

BOOST_CLASS_VERSION(Record, 1)

namespace {

TEST(PortableBinaryArchive, ReadsHandWrittenEngineFraming) {
  // int 1; a vector of two version-1 records: vector preamble 00 00, count
  // 01 02, item version 00, record preamble 00 01 01, then 7 bytes each.
  const Bytes body = {0x01, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x01, 0x01, 1, 2, 3, 4, 5, 6,
                      7,    8,    9,    10,   11,   12,   13,   14};
  std::istringstream in(to_string(concat(header(), body)));
  portable_binary_iarchive archive(in);
  int version;
  std::vector<Record> records;
  archive >> version >> records;
  EXPECT_EQ(version, 1);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].raw[0], 1);
  EXPECT_EQ(records[1].raw[6], 14);
}

TEST(PortableBinaryArchive, TrackedPointersRoundTrip) {
  std::ostringstream out;
  {
    std::unique_ptr<Node> root(new Node);
    root->left = new Node;
    root->left->index = 0;
    root->right = new Node;
    root->right->index = 1;
    const Node* const written = root.get();
    portable_binary_oarchive archive(out);
    archive << written;
  }
  std::istringstream in(out.str());
  portable_binary_iarchive archive(in);
  Node* read = nullptr;
  archive >> read;
  std::unique_ptr<Node> root(read);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->index, -1);
  ASSERT_NE(root->left, nullptr);
  ASSERT_NE(root->right, nullptr);
  EXPECT_EQ(root->left->index, 0);
  EXPECT_EQ(root->right->index, 1);
  EXPECT_EQ(root->left->left, nullptr);
}

// The shape of a model file: an int, a vector of records, then descriptor trees
// read through pointers, so that the tree's class is not the first one met.
struct Pool {
  Node* root = nullptr;
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { delete root; }

  template <class Archive>
  void serialize(Archive& ar, unsigned) {
    ar & root;
  }
};

struct ModelShape {
  int version = 0;
  std::vector<Record> features;
  Pool first, second;

  template <class Archive>
  void serialize(Archive& ar, unsigned) {
    ar & version & features & first & second;
  }
};

TEST(PortableBinaryArchive, ModelShapedArchiveRoundTrips) {
  std::ostringstream out;
  {
    ModelShape model;
    model.version = 3;
    model.features.resize(2);
    model.features[1].raw[6] = 9;
    model.first.root = new Node;
    model.first.root->left = new Node;
    model.first.root->left->index = 4;
    model.second.root = new Node;
    model.second.root->index = 7;
    portable_binary_oarchive archive(out);
    archive << const_cast<const ModelShape&>(model);
  }
  std::istringstream in(out.str());
  portable_binary_iarchive archive(in);
  ModelShape model;
  archive >> model;
  EXPECT_EQ(model.version, 3);
  ASSERT_EQ(model.features.size(), 2u);
  EXPECT_EQ(model.features[1].raw[6], 9);
  ASSERT_TRUE(model.first.root && model.first.root->left && model.second.root);
  EXPECT_EQ(model.first.root->left->index, 4);
  EXPECT_EQ(model.first.root->right, nullptr);
  EXPECT_EQ(model.second.root->index, 7);
}

// Reads one Node pointer and frees what it got, also when the read throws.
void read_node(portable_binary_iarchive& archive) {
  Node* node = nullptr;
  try {
    archive >> node;
  } catch (...) {
    delete node;
    throw;
  }
  delete node;
}

// Bytes after the header that start a pointer to Node as the first thing the
// archive reads: class id 0 (the first class met), the class preamble (tracking
// 1, version 0) and object id 0; the body (index, left, right) follows.
const Bytes kFirstNode = {0x00, 0x01, 0x01, 0x00, 0x00};

// The engine indexes its class and object tables with the ids it reads; the
// archive refuses every id that names nothing it has registered or loaded.
TEST(PortableBinaryArchive, PointerIdsNamingNothingLoadedThrow) {
  const Bytes null_children = {0xFF, 0x01, 0xFF, 0x01};
  const auto read_leaf_then_node = [](portable_binary_iarchive& archive) {
    Leaf* leaf = nullptr;
    archive >> leaf;
    std::unique_ptr<Leaf> owner(leaf);
    read_node(archive);
  };
  const auto read_node_in_place_then_pointer = [](portable_binary_iarchive& archive) {
    Node node;
    archive >> node;
    read_node(archive);
  };
  const struct {
    const char* name;
    Bytes body;
    std::function<void(portable_binary_iarchive&)> read;
    const char* error;
  } cases[] = {
      // Class id 1 before any class but the pointer's own (id 0) exists.
      {"class id of no class", {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, read_node,
       "unregistered class - class id not that of the pointer's class"},
      {"class id far beyond", {0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, read_node,
       "unregistered class - class id not that of the pointer's class"},
      {"negative class id other than null", {0xFF, 0x02, 0x00, 0x00, 0x00}, read_node,
       "unregistered class - class id not that of the pointer's class"},
      // Leaf is class 0, Node class 1: a Node pointer naming Leaf's class.
      {"class id of another class", {0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x07, 0x00, 0x00, 0x00},
       read_leaf_then_node, "unregistered class - class id not that of the pointer's class"},
      {"first object id beyond the next", concat({0x00, 0x01, 0x01, 0x00, 0x01, 0x05, 0x00}, null_children),
       read_node, "pointer conflict"},
      {"negative object id", concat({0x00, 0x01, 0x01, 0x00, 0xFF, 0x01, 0x00}, null_children), read_node,
       "pointer conflict"},
      // The root's left child names the root, whose body is still being read.
      {"object still being read", concat(kFirstNode, {0x00, 0x00, 0x00}), read_node, "pointer conflict"},
      // Leaf object 0, then a Node pointer (class 1) naming object 0.
      {"object of another class", {0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x07, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00},
       read_leaf_then_node, "pointer conflict"},
      // A Node read in place (object 0), then a pointer naming it.
      {"object loaded in place", concat(concat({0x01, 0x01, 0x00, 0x00, 0x00}, null_children), {0x00, 0x00}),
       read_node_in_place_then_pointer, "pointer conflict"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archive_error(concat(header(), c.body), c.read), c.error) << c.name;
  }
}

TEST(PortableBinaryArchive, NullUntrackedAndSharedPointersLoad) {
  {
    std::istringstream in(to_string(concat(header(), {0xFF, 0x01})));
    portable_binary_iarchive archive(in);
    Node placeholder;
    Node* node = &placeholder;
    archive >> node;
    EXPECT_EQ(node, nullptr);
  }
  {
    // A file that does not track the class: no object ids, every pointer a new
    // object. The root's children are two leaves.
    const Bytes body = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0xFF, 0x01, 0xFF,
                        0x01, 0x00, 0x01, 0x04, 0xFF, 0x01, 0xFF, 0x01};
    std::istringstream in(to_string(concat(header(), body)));
    portable_binary_iarchive archive(in);
    Node* node = nullptr;
    archive >> node;
    std::unique_ptr<Node> root(node);
    ASSERT_TRUE(root && root->left && root->right);
    EXPECT_EQ(root->left->index, 3);
    EXPECT_EQ(root->right->index, 4);
  }
  {
    // A second pointer naming the finished first object gets that object.
    std::istringstream in(to_string(concat(header(), concat(kFirstNode, {0x00, 0xFF, 0x01, 0xFF, 0x01, 0x00, 0x00}))));
    portable_binary_iarchive archive(in);
    Node* first = nullptr;
    Node* second = nullptr;
    archive >> first >> second;
    std::unique_ptr<Node> owner(first);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, first);
  }
}

// A chain of left children deeper than the stack could hold is refused at the
// nesting limit.
TEST(PortableBinaryArchive, DeepPointerChainsStopAtTheNestingLimit) {
  const int depth = 200000;
  Bytes bytes = concat(header(), {0x00, 0x01, 0x01, 0x00});
  for (int i = 0; i < depth; ++i) {
    if (i > 0) bytes.push_back(0x00);  // class id of every child
    const Bytes id = encode(i);
    bytes.insert(bytes.end(), id.begin(), id.end());
    bytes.push_back(0x00);  // index
  }
  for (int i = 0; i <= depth; ++i) bytes.insert(bytes.end(), {0xFF, 0x01});
  EXPECT_EQ(archive_error(bytes, read_node), "input stream error");

  // A chain within the limit loads: each level nests a pointer and its body,
  // and the last node's null children one level more.
  const int allowed = portable_binary_iarchive::kMaxNesting / 2 - 1;
  Bytes shallow = concat(header(), {0x00, 0x01, 0x01, 0x00});
  for (int i = 0; i < allowed; ++i) {
    if (i > 0) shallow.push_back(0x00);
    const Bytes id = encode(i);
    shallow.insert(shallow.end(), id.begin(), id.end());
    shallow.push_back(0x00);
  }
  for (int i = 0; i <= allowed; ++i) shallow.insert(shallow.end(), {0xFF, 0x01});
  EXPECT_EQ(archive_error(shallow, read_node), "");
}

// --- The 40-byte descriptor's records ---

vision::SIFTDescriptor sample_descriptor() {
  vision::SIFTDescriptor d;
  for (int m = 0; m < 5; ++m) d.masks[m] = 0x0102030405060708ull * (m + 1) + 0xF0;
  return d;
}

Bytes descriptor_bytes(const vision::SIFTDescriptor& d) {
  unsigned char bytes[40];
  d.to_bytes(bytes);
  return Bytes(bytes, bytes + 40);
}

vision::SIFTDescriptor load_descriptor(const Bytes& body, vision::SIFTDescriptor d = sample_descriptor()) {
  std::istringstream in(to_string(concat(header(), body)));
  portable_binary_iarchive archive(in);
  archive >> d;
  return d;
}

TEST(SIFTDescriptorRecord, VersionOneIsTheFortyBytes) {
  const vision::SIFTDescriptor d = sample_descriptor();
  std::ostringstream out;
  {
    portable_binary_oarchive archive(out);
    archive << d;
  }
  // Preamble: tracking 0, class version 1; then the bytes with no count.
  const Bytes expected = concat(concat(header(), {0x00, 0x01, 0x01}), descriptor_bytes(d));
  EXPECT_EQ(to_bytes(out.str()), expected);
  vision::SIFTDescriptor back;
  back.clear();
  std::istringstream in(out.str());
  portable_binary_iarchive archive(in);
  archive >> back;
  EXPECT_EQ(descriptor_bytes(back), descriptor_bytes(d));
}

TEST(SIFTDescriptorRecord, VersionZeroCarriesACount) {
  const Bytes bytes = descriptor_bytes(sample_descriptor());
  // Count 40 (01 28): the same 40 bytes.
  vision::SIFTDescriptor zero;
  zero.clear();
  EXPECT_EQ(descriptor_bytes(load_descriptor(concat({0x00, 0x00, 0x01, 0x28}, bytes), zero)), bytes);

  // Count 5: those bytes first, the rest cleared even over an old value.
  const Bytes five = {0x00, 0x00, 0x01, 0x05, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  Bytes expected(40, 0);
  for (int k = 0; k < 5; ++k) expected[k] = static_cast<unsigned char>(0xA1 + k);
  EXPECT_EQ(descriptor_bytes(load_descriptor(five)), expected);
  EXPECT_EQ(descriptor_bytes(load_descriptor({0x00, 0x00, 0x00})), Bytes(40, 0));

  const auto read = [](portable_binary_iarchive& a) {
    vision::SIFTDescriptor d;
    a >> d;
  };
  EXPECT_EQ(archive_error(concat(concat(header(), {0x00, 0x00, 0x01, 0x29}), Bytes(41, 0)), read),
            "array size too short");
  EXPECT_EQ(archive_error(concat(header(), {0x00, 0x00, 0xFF, 0x01}), read), "array size too short");
  EXPECT_EQ(archive_error(concat(header(), {0x00, 0x00, 0x01, 0x28, 0x01}), read), "input stream error");
}

}  // namespace

// Fuzzes the model archive's reader on the structures model files are made of:
// integers, strings, collections of versioned records, 40-byte descriptors and
// trees of tracked objects read through pointers, with a second tracked class
// beside them. Any input must load or throw the archive's exceptions; whatever
// was read, completely or in part, must be a structure of live objects without
// cycles, which is freed again.
#include <cstddef>
#include <cstdint>
#include <istream>
#include <set>
#include <string>
#include <vector>

#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>

#include "targets/portable_binary_archive.h"
#include "vision/memory_stream.h"
#include "vision/sift_descriptor.h"

namespace {

struct Leaf {
  int value = 0;

  template <class Archive>
  void serialize(Archive& ar, unsigned) {
    ar & value;
  }
};

// Owned by the caller, which frees every node reachable from its roots once.
struct Node {
  vision::SIFTDescriptor mask;
  int index = -1;
  Node* left = nullptr;
  Node* right = nullptr;
  Leaf* leaf = nullptr;

  template <class Archive>
  void serialize(Archive& ar, unsigned) {
    ar & mask & index & left & right & leaf;
  }
};

// A record whose layout changes with its class version, like a model's features.
struct Feature {
  int level = 0;
  unsigned char raw[7] = {};
  double extra = 0;

  template <class Archive>
  void serialize(Archive& ar, unsigned version) {
    if (version == 0) {
      ar & level & extra;
    } else {
      for (unsigned char& b : raw) ar & b;
    }
  }
};

struct Model {
  int version = 0;
  std::string name;
  std::vector<Feature> features;
  std::vector<vision::SIFTDescriptor> descriptors;
  std::vector<short> children;
  Node* first = nullptr;
  Node* second = nullptr;
  Leaf* leaf = nullptr;

  template <class Archive>
  void serialize(Archive& ar, unsigned) {
    ar & version & name & features & descriptors & children & first & second & leaf;
  }
};

// Visits everything reachable from `node`; a node met again on the current path
// is a cycle, which the archive must never produce. Shared nodes are allowed.
void collect(Node* node, std::set<Node*>& nodes, std::set<Leaf*>& leaves, std::set<Node*>& path) {
  if (node == nullptr) return;
  if (path.count(node) != 0) __builtin_trap();
  if (!nodes.insert(node).second) return;
  path.insert(node);
  if (node->leaf != nullptr) leaves.insert(node->leaf);
  collect(node->left, nodes, leaves, path);
  collect(node->right, nodes, leaves, path);
  path.erase(node);
}

void free_model(Model& model) {
  std::set<Node*> nodes, path;
  std::set<Leaf*> leaves;
  collect(model.first, nodes, leaves, path);
  collect(model.second, nodes, leaves, path);
  if (model.leaf != nullptr) leaves.insert(model.leaf);
  // Touch every object, so that the sanitizer sees a dangling one.
  volatile int sum = 0;
  for (Node* node : nodes) sum = sum + node->index;
  for (Leaf* leaf : leaves) sum = sum + leaf->value;
  for (Node* node : nodes) delete node;
  for (Leaf* leaf : leaves) delete leaf;
}

}  // namespace

BOOST_CLASS_VERSION(Feature, 1)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vision::MemoryStreamBuffer buffer(data, size);
  std::istream in(&buffer);
  Model model;
  try {
    portable_binary_iarchive archive(in);
    archive >> model;
  } catch (const boost::archive::archive_exception&) {
  }
  free_model(model);
  return 0;
}

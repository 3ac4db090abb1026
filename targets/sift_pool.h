// The descriptor pool of an image target: a binary tree over 320-bit
// descriptor masks (vision::SIFTDescriptor) in which every inner node holds the
// bitwise AND of its two children.
//
// A query matches a leaf when the number of bits set in both is at most a
// limit. An inner node's mask has no bit that a descendant lacks, so its count
// is never above any descendant's, and a subtree whose root exceeds the limit
// holds no match. Searches start at the entry nodes: the highest nodes whose
// masks still have at least kEntryBits bits (and leaves above such nodes),
// since the sparse top of the tree prunes nothing.
//
// Trees are built, searched and destroyed with explicit stacks, never by
// recursion, so that the depth of a tree never matters to the thread's stack.
//
// Ownership and threads: a pool owns its tree. It is filled once (by a model
// load) and only searched afterwards; find_within uses the pool's own stack, so
// one thread at a time may search a pool (the image-target scanner).
#ifndef ORBWEAVE_TARGETS_SIFT_POOL_H
#define ORBWEAVE_TARGETS_SIFT_POOL_H

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/serialization/split_member.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>

#include "targets/model_format_error.h"
#include "vision/sift_descriptor.h"

// The flattened form of an inner node in model files: a child c >= 0 names node
// c of the same list, c < 0 a leaf holding descriptor number -c - 1.
struct SerializedNode {
  SerializedNode() : left(-1), right(-1) {}
  SerializedNode(std::int16_t left_, std::int16_t right_) : left(left_), right(right_) {}

  // Body: int16 left, int16 right.
  template <class Archive>
  void serialize(Archive& ar, const unsigned int /*version*/) {
    ar & left;
    ar & right;
  }

  std::int16_t left;
  std::int16_t right;
};

namespace vision {

class SIFTPool {
 public:
  // Searches start at nodes with at least this many mask bits.
  static constexpr int kEntryBits = 50;
  // Deepest tree a model may hold, counted in nodes from the root to a leaf.
  static constexpr int kMaxDepth = 64;

  struct Node {
    Node() : index(-1), left(nullptr), right(nullptr), claimed(false) { mask.clear(); }

    bool is_leaf() const { return left == nullptr && right == nullptr; }

    // Archive form (the version-0 pool's tree, read through pointers): the mask
    // as a descriptor object, int index (-1 for an inner node), then the left
    // and right children as pointers (null for a leaf). Loading refuses a child
    // that is already part of a tree (ModelFormatError), so what it builds is
    // always a forest of trees; the caller still owns the nodes when it throws.
    template <class Archive>
    void save(Archive& ar, const unsigned int version) const;
    template <class Archive>
    void load(Archive& ar, const unsigned int version);
    BOOST_SERIALIZATION_SPLIT_MEMBER()

    SIFTDescriptor mask;
    int index;  // the descriptor's number for a leaf, -1 for an inner node
    Node* left;
    Node* right;
    // Set once the node hangs in a tree (loading only).
    bool claimed;
  };

  SIFTPool();
  SIFTPool(SIFTPool&& other) noexcept;
  SIFTPool& operator=(SIFTPool&& other) noexcept;
  SIFTPool(const SIFTPool&) = delete;
  SIFTPool& operator=(const SIFTPool&) = delete;
  ~SIFTPool();

  // Deletes the tree and the entry nodes.
  void clear();

  // Builds the subtree of node `number` of `nodes`: leaves are new nodes holding
  // a copy of their descriptor and its number, inner nodes the AND of their
  // children with index -1. Throws ModelFormatError when a child names no node
  // or no descriptor, a node is reached twice, or the subtree is deeper than
  // kMaxDepth; nothing is leaked then.
  static Node* build_node(const std::vector<SerializedNode>& nodes, const std::vector<SIFTDescriptor>& descriptors,
                          int number);

  // Appends the entry nodes of the subtree of `node` (see above).
  void collect_nodes(Node* node);

  // Appends (descriptor number, common-bit count) of every leaf whose count with
  // `query` is at most `limit`, depth first from each entry node in turn, right
  // children first; a leaf appears once per entry node above it.
  void find_within(const SIFTDescriptor& query, int limit, std::vector<std::pair<int, int> >& out);

  // The largest leaf index of the tree, -1 for an empty pool.
  int largest_index() const;

  // Archive form, by class version p: 0: the root as a pointer to Node; 1: the
  // pool's own descriptors (std::vector<SIFTDescriptor>) and the node list
  // (std::vector<SerializedNode>); 2: the node list, leaves naming the shared
  // descriptors; 3 and later: int16 root index r, then the node list. The last
  // node of a list is the root; r != -1 makes the pool a single leaf of shared
  // descriptor r and the list is ignored. Versions 2 and later need the shared
  // descriptors (`shared_descriptors`, set by the model's reader). Every version
  // checks its tree (see build_node; a version-0 tree's inner nodes need two
  // children, its leaves an index of 0 or more, its depth at most kMaxDepth) and
  // rebuilds the entry nodes.
  template <class Archive>
  void load(Archive& ar, const unsigned int version);
  BOOST_SERIALIZATION_SPLIT_MEMBER()

  Node* root;
  // The model's shared descriptors while the pool is being loaded; null otherwise.
  const std::vector<SIFTDescriptor>* shared_descriptors;
  std::vector<Node*> entry_nodes;

 private:
  // Takes the pool's tree from `nodes` (p >= 1) or checks the version-0 tree.
  void adopt_list(const std::vector<SerializedNode>& nodes, const std::vector<SIFTDescriptor>& descriptors,
                  int root_index);
  void check_pointer_tree();
  static void delete_tree(Node* node);

  std::vector<Node*> stack_;  // search and walk stack, reused
};

}  // namespace vision

BOOST_CLASS_VERSION(vision::SIFTPool, 3)

// ---------------------------------------------------------------------------
// Implementation of the templates.

namespace vision {

namespace sift_pool_detail {
// Hangs a freshly loaded child into the tree: a node that already hangs
// somewhere is refused (and the reference dropped), which keeps every node in
// exactly one place.
inline void claim(SIFTPool::Node*& child) {
  if (child == nullptr) return;
  if (child->claimed) {
    child = nullptr;
    throw ModelFormatError("a descriptor tree reaches a node twice");
  }
  child->claimed = true;
}
}  // namespace sift_pool_detail

template <class Archive>
void SIFTPool::Node::save(Archive& ar, const unsigned int /*version*/) const {
  ar << mask << index << left << right;
}

template <class Archive>
void SIFTPool::Node::load(Archive& ar, const unsigned int /*version*/) {
  ar >> mask >> index;
  ar >> left;
  sift_pool_detail::claim(left);
  ar >> right;
  sift_pool_detail::claim(right);
}

template <class Archive>
void SIFTPool::load(Archive& ar, const unsigned int version) {
  clear();
  if (version == 0) {
    ar >> root;
    sift_pool_detail::claim(root);
    check_pointer_tree();
    return;
  }
  std::vector<SerializedNode> nodes;
  if (version == 1) {
    std::vector<SIFTDescriptor> own;
    ar >> own >> nodes;
    adopt_list(nodes, own, -1);
    return;
  }
  std::int16_t root_index = -1;
  if (version >= 3) ar >> root_index;
  ar >> nodes;
  if (shared_descriptors == nullptr) throw ModelFormatError("a pool needs the shared descriptors");
  adopt_list(nodes, *shared_descriptors, root_index);
}

}  // namespace vision

#endif  // ORBWEAVE_TARGETS_SIFT_POOL_H

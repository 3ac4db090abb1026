/*
 * Builds, checks, searches and frees binary trees whose inner nodes hold the AND of their
 * children's bit masks. Loading ends either in adopt_list, which turns a flat node list into
 * linked nodes through build_node, or in check_pointer_tree, which vets a tree that is already
 * linked. Both finish by choosing the entry nodes with collect_nodes, and find_within starts its
 * searches from those. The entry list holds plain pointers into the tree, so code that frees or
 * hands over the tree must empty or hand over that list with it.
 */
#include "targets/sift_pool.h"

#include <memory>

namespace vision {

namespace {

// An all-ones descriptor: the common-bit count with it is a mask's population.
const SIFTDescriptor& all_ones() {
  static const SIFTDescriptor ones = [] {
    SIFTDescriptor d;
    d.clear();
    d.invert();
    return d;
  }();
  return ones;
}

}  // namespace

SIFTPool::SIFTPool() : root(nullptr), shared_descriptors(nullptr) {}

// The tree has one owner: without the reset of its root, the source would free the same nodes
// again. Its entry list is emptied because those pointers now lead into this pool's tree. The
// shared descriptors are only borrowed, so that pointer is simply copied.
SIFTPool::SIFTPool(SIFTPool&& other) noexcept
    : root(other.root),
      shared_descriptors(other.shared_descriptors),
      entry_nodes(std::move(other.entry_nodes)),
      stack_(std::move(other.stack_)) {
  other.root = nullptr;
  other.entry_nodes.clear();
}

SIFTPool& SIFTPool::operator=(SIFTPool&& other) noexcept {
  // Assigning a pool to itself would otherwise delete the tree and then keep pointers to it.
  if (this != &other) {
    delete_tree(root);
    root = other.root;
    shared_descriptors = other.shared_descriptors;
    entry_nodes = std::move(other.entry_nodes);
    stack_ = std::move(other.stack_);
    other.root = nullptr;
    other.entry_nodes.clear();
  }
  return *this;
}

SIFTPool::~SIFTPool() { delete_tree(root); }

void SIFTPool::clear() {
  delete_tree(root);
  root = nullptr;
  entry_nodes.clear();
}

void SIFTPool::delete_tree(Node* node) {
  if (node == nullptr) return;
  std::vector<Node*> pending(1, node);
  while (!pending.empty()) {
    Node* current = pending.back();
    pending.pop_back();
    // Both links are read before the delete below, since they go away with the node.
    if (current->left != nullptr) pending.push_back(current->left);
    if (current->right != nullptr) pending.push_back(current->right);
    delete current;
  }
}

SIFTPool::Node* SIFTPool::build_node(const std::vector<SerializedNode>& nodes,
                                     const std::vector<SIFTDescriptor>& descriptors, int number) {
  if (number < 0 || static_cast<std::size_t>(number) >= nodes.size()) {
    throw ModelFormatError("a descriptor tree names a node that does not exist");
  }
  // Every node of the list is entered at most once; a second visit is a
  // shared node or a cycle.
  std::vector<char> visited(nodes.size(), 0);
  // Nodes made so far that hang in no finished parent yet: freed on failure.
  std::vector<std::unique_ptr<Node> > made;

  // Post-order walk: an entry is a list node whose children are built once the
  // walk comes back to it (`expanded`).
  struct Entry {
    int number;
    int depth;
    bool expanded;
  };
  std::vector<Entry> walk;
  walk.push_back(Entry{number, 1, false});
  visited[number] = 1;
  // Built subtrees, in the order their roots are finished.
  std::vector<Node*> built;

  const auto make_leaf = [&](int child) {
    // Child -1 gives descriptor 0 and child -5 gives descriptor 4; the shift by one keeps 0 free
    // for naming node 0.
    const int descriptor = -child - 1;
    if (static_cast<std::size_t>(descriptor) >= descriptors.size()) {
      throw ModelFormatError("a descriptor tree names a descriptor that does not exist");
    }
    made.emplace_back(new Node);
    Node* leaf = made.back().get();
    leaf->mask = descriptors[descriptor];
    leaf->index = descriptor;
    built.push_back(leaf);
  };

  while (!walk.empty()) {
    Entry& entry = walk.back();
    const SerializedNode& node = nodes[entry.number];
    if (!entry.expanded) {
      entry.expanded = true;
      // Copied because the push_back below may move the storage of `walk` and leave `entry`
      // dangling.
      const int depth = entry.depth;
      // Right first, so that the left child is finished (and on `built`) first.
      for (const int child : {node.right, node.left}) {
        if (child >= 0) {
          if (static_cast<std::size_t>(child) >= nodes.size()) {
            throw ModelFormatError("a descriptor tree names a node that does not exist");
          }
          if (visited[child]) throw ModelFormatError("a descriptor tree reaches a node twice");
          if (depth + 1 > kMaxDepth) throw ModelFormatError("a descriptor tree is too deep");
          visited[child] = 1;
          walk.push_back(Entry{child, depth + 1, false});
        }
      }
      // Leaves are one level below their parent.
      if ((node.left < 0 || node.right < 0) && depth + 1 > kMaxDepth) {
        throw ModelFormatError("a descriptor tree is too deep");
      }
      continue;
    }
    // Both children are finished: leaves are made here, inner children are
    // the last two (or one) entries of `built`.
    Node* right = nullptr;
    Node* left = nullptr;
    // When both children are inner nodes, the left one was finished first and the right one lies
    // on top of `built`. Popping in the other order would swap them.
    if (node.right >= 0) {
      right = built.back();
      built.pop_back();
    }
    if (node.left >= 0) {
      left = built.back();
      built.pop_back();
    }
    if (node.left < 0) {
      make_leaf(node.left);
      left = built.back();
      built.pop_back();
    }
    if (node.right < 0) {
      make_leaf(node.right);
      right = built.back();
      built.pop_back();
    }
    made.emplace_back(new Node);
    Node* inner = made.back().get();
    inner->left = left;
    inner->right = right;
    inner->mask = left->mask;
    inner->mask.intersect(right->mask);
    built.push_back(inner);
    walk.pop_back();
  }
  // Everything made now hangs from the root.
  for (std::unique_ptr<Node>& node : made) node.release();
  return built.back();
}

// Stops at the first node on each path that is a leaf or has enough mask bits. If a root has 20
// bits, its left child 55 and its right child is a leaf with 30, the entries are the two children.
// Entries are appended, so a caller wanting a fresh list clears it first.
void SIFTPool::collect_nodes(Node* node) {
  if (node == nullptr) return;
  stack_.clear();
  stack_.push_back(node);
  while (!stack_.empty()) {
    Node* current = stack_.back();
    stack_.pop_back();
    if (current->is_leaf() || current->mask.count_common_bits(all_ones()) >= kEntryBits) {
      entry_nodes.push_back(current);
      continue;
    }
    // Right pushed first so that the left subtree's entries come first.
    if (current->right != nullptr) stack_.push_back(current->right);
    if (current->left != nullptr) stack_.push_back(current->left);
  }
}

void SIFTPool::find_within(const SIFTDescriptor& query, int limit, std::vector<std::pair<int, int> >& out) {
  // The entry nodes are popped from the back, so the last one is searched first. Refilling the
  // member stack keeps its capacity from one query to the next.
  stack_.assign(entry_nodes.begin(), entry_nodes.end());
  while (!stack_.empty()) {
    const Node* node = stack_.back();
    stack_.pop_back();
    const int count = query.count_common_bits(node->mask);
    if (count > limit) continue;
    if (node->is_leaf()) {
      out.emplace_back(node->index, count);
    } else {
      if (node->left != nullptr) stack_.push_back(node->left);
      if (node->right != nullptr) stack_.push_back(node->right);
    }
  }
}

int SIFTPool::largest_index() const {
  int largest = -1;
  std::vector<const Node*> pending;
  if (root != nullptr) pending.push_back(root);
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    if (node->is_leaf() && node->index > largest) largest = node->index;
    if (node->left != nullptr) pending.push_back(node->left);
    if (node->right != nullptr) pending.push_back(node->right);
  }
  return largest;
}

// Expects an emptied pool, because it overwrites the root without freeing it; load calls clear
// first. The leaves copy their descriptors, so the vector passed in need not outlive the call. If
// build_node throws, the root is still null and the pool stays empty.
void SIFTPool::adopt_list(const std::vector<SerializedNode>& nodes, const std::vector<SIFTDescriptor>& descriptors,
                          int root_index) {
  if (root_index != -1) {
    if (root_index < 0 || static_cast<std::size_t>(root_index) >= descriptors.size()) {
      throw ModelFormatError("a pool's root names a descriptor that does not exist");
    }
    root = new Node;
    root->mask = descriptors[root_index];
    root->index = root_index;
  } else if (!nodes.empty()) {
    root = build_node(nodes, descriptors, static_cast<int>(nodes.size()) - 1);
  }
  collect_nodes(root);
}

// Keeps no record of visited nodes, since loading has already refused a node that hangs in two
// places. On a throw the tree stays at the root, where clear or the destructor frees it.
void SIFTPool::check_pointer_tree() {
  std::vector<std::pair<const Node*, int> > pending;
  if (root != nullptr) pending.emplace_back(root, 1);
  while (!pending.empty()) {
    const Node* node = pending.back().first;
    const int depth = pending.back().second;
    pending.pop_back();
    if (depth > kMaxDepth) throw ModelFormatError("a descriptor tree is too deep");
    if (node->is_leaf()) {
      if (node->index < 0) throw ModelFormatError("a descriptor tree has a leaf without a descriptor number");
      continue;
    }
    if (node->left == nullptr || node->right == nullptr) {
      throw ModelFormatError("a descriptor tree has an inner node without two children");
    }
    pending.emplace_back(node->left, depth + 1);
    pending.emplace_back(node->right, depth + 1);
  }
  collect_nodes(root);
}

}  // namespace vision

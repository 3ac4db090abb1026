#include "targets/sift_pool.h"

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

typedef vision::SIFTPool::Node Node;
typedef std::vector<std::pair<int, int> > Found;

vision::SIFTDescriptor random_mask(std::mt19937& random, double density) {
  std::bernoulli_distribution bit(density);
  vision::SIFTDescriptor d;
  d.clear();
  for (int m = 0; m < 5; ++m) {
    for (int b = 0; b < 64; ++b) {
      const bool set = bit(random);
      if (set) d.masks[m] |= std::uint64_t(1) << b;
    }
  }
  return d;
}

vision::SIFTDescriptor ones() {
  vision::SIFTDescriptor d;
  d.clear();
  d.invert();
  return d;
}

int popcount(const vision::SIFTDescriptor& d) { return d.count_common_bits(ones()); }

Node* leaf(const vision::SIFTDescriptor& mask, int index) {
  Node* node = new Node;
  node->mask = mask;
  node->index = index;
  return node;
}

Node* inner(Node* left, Node* right) {
  Node* node = new Node;
  node->left = left;
  node->right = right;
  node->mask = left->mask;
  node->mask.intersect(right->mask);
  return node;
}

// Every leaf within the limit, by scanning the leaves: what find_within must
// return, in some order.
Found brute_force(const std::vector<vision::SIFTDescriptor>& leaves, const vision::SIFTDescriptor& query,
                  int limit) {
  Found found;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const int count = query.count_common_bits(leaves[i]);
    if (count <= limit) found.emplace_back(static_cast<int>(i), count);
  }
  std::sort(found.begin(), found.end());
  return found;
}

Found search(vision::SIFTPool& pool, const vision::SIFTDescriptor& query, int limit) {
  Found found;
  pool.find_within(query, limit, found);
  std::sort(found.begin(), found.end());
  return found;
}

// A random tree over `count` leaves: a random list of inner nodes (each
// joining two items still free), so every shape occurs, chains included.
std::vector<SerializedNode> random_list(int count, std::mt19937& random) {
  std::vector<int> free_items;
  for (int i = 0; i < count; ++i) free_items.push_back(-i - 1);
  std::vector<SerializedNode> nodes;
  const bool chain = std::bernoulli_distribution(0.3)(random);
  while (free_items.size() > 1) {
    std::size_t a = 0, b = 1;
    if (chain) {
      // The newest node with a leaf: a chain as deep as the leaf count.
      a = free_items.size() - 1;
      b = 0;
    } else {
      std::uniform_int_distribution<std::size_t> pick(0, free_items.size() - 1);
      a = pick(random);
      do {
        b = pick(random);
      } while (b == a);
    }
    nodes.emplace_back(static_cast<std::int16_t>(free_items[a]), static_cast<std::int16_t>(free_items[b]));
    const int made = static_cast<int>(nodes.size()) - 1;
    free_items.erase(free_items.begin() + std::max(a, b));
    free_items.erase(free_items.begin() + std::min(a, b));
    free_items.push_back(made);
  }
  return nodes;
}

TEST(SIFTPool, FindWithinEqualsBruteForceOnRandomTrees) {
  std::mt19937 random(7);
  for (int trial = 0; trial < 60; ++trial) {
    const int count = std::uniform_int_distribution<int>(2, 60)(random);
    const double density = std::uniform_real_distribution<double>(0.6, 0.95)(random);
    std::vector<vision::SIFTDescriptor> leaves;
    for (int i = 0; i < count; ++i) leaves.push_back(random_mask(random, density));
    vision::SIFTPool pool;
    const std::vector<SerializedNode> nodes = random_list(count, random);
    pool.root = vision::SIFTPool::build_node(nodes, leaves, static_cast<int>(nodes.size()) - 1);
    pool.collect_nodes(pool.root);
    ASSERT_FALSE(pool.entry_nodes.empty());
    for (int q = 0; q < 20; ++q) {
      const vision::SIFTDescriptor query = random_mask(random, 0.05);
      const int limit = std::uniform_int_distribution<int>(0, 16)(random);
      EXPECT_EQ(search(pool, query, limit), brute_force(leaves, query, limit)) << "trial " << trial;
    }
  }
}

// Trees built in memory may be far deeper than a model's: searching,
// collecting and destroying them must not recurse.
TEST(SIFTPool, DeepChainsAreSearchedAndFreedWithoutRecursion) {
  std::mt19937 random(3);
  const int depth = 200000;
  std::vector<vision::SIFTDescriptor> leaves;
  vision::SIFTDescriptor query = random_mask(random, 0.05);
  // Masks dense enough that the chain's inner nodes keep 50 bits for a while.
  Node* top = leaf(random_mask(random, 0.99), 0);
  leaves.push_back(top->mask);
  for (int i = 1; i < depth; ++i) {
    Node* side = leaf(i % 1000 == 0 ? random_mask(random, 0.2) : ones(), i);
    leaves.push_back(side->mask);
    top = inner(side, top);
  }
  vision::SIFTPool pool;
  pool.root = top;
  pool.collect_nodes(pool.root);
  EXPECT_EQ(search(pool, query, 8), brute_force(leaves, query, 8));
  EXPECT_EQ(pool.largest_index(), depth - 1);
}

TEST(SIFTPool, EntryNodesStopAtFiftyBits) {
  // An inner node of 49 bits is no entry node: the search starts at its
  // children, which have more.
  vision::SIFTDescriptor a, b;
  a.clear();
  b.clear();
  a.masks[0] = (std::uint64_t(1) << 49) - 1;   // 49 bits, shared by both
  b.masks[0] = a.masks[0];
  a.masks[1] = 0xFF;
  b.masks[2] = 0xFF;
  vision::SIFTPool pool;
  pool.root = inner(leaf(a, 0), leaf(b, 1));
  ASSERT_EQ(popcount(pool.root->mask), 49);
  pool.collect_nodes(pool.root);
  ASSERT_EQ(pool.entry_nodes.size(), 2u);
  EXPECT_EQ(pool.entry_nodes[0], pool.root->left);
  EXPECT_EQ(pool.entry_nodes[1], pool.root->right);

  // With one bit more the root itself is the entry node.
  pool.root->mask.masks[3] = 1;
  pool.entry_nodes.clear();
  pool.collect_nodes(pool.root);
  ASSERT_EQ(pool.entry_nodes.size(), 1u);
  EXPECT_EQ(pool.entry_nodes[0], pool.root);
}

TEST(SIFTPool, EmptyAndSingleLeafPools) {
  vision::SIFTDescriptor zero;
  zero.clear();
  vision::SIFTPool empty;
  empty.collect_nodes(empty.root);
  EXPECT_TRUE(empty.entry_nodes.empty());
  EXPECT_TRUE(search(empty, zero, 3).empty());
  EXPECT_EQ(empty.largest_index(), -1);

  vision::SIFTPool single;
  vision::SIFTDescriptor mask;
  mask.clear();
  mask.masks[0] = 0xF;  // four bits
  single.root = leaf(mask, 9);
  single.collect_nodes(single.root);
  ASSERT_EQ(single.entry_nodes.size(), 1u);
  vision::SIFTDescriptor query;
  query.clear();
  query.masks[0] = 0x7;
  EXPECT_EQ(search(single, query, 3), (Found{{9, 3}}));
  query.masks[0] = 0xF;
  EXPECT_TRUE(search(single, query, 3).empty());
  // A query of no bits matches every leaf.
  EXPECT_EQ(search(single, zero, 0), (Found{{9, 0}}));
}

TEST(SIFTPool, BuildsTheListForm) {
  std::mt19937 random(11);
  std::vector<vision::SIFTDescriptor> descriptors;
  for (int i = 0; i < 3; ++i) descriptors.push_back(random_mask(random, 0.8));
  // [(-1, -2), (0, -3)]: the root (the last node) has the inner node over
  // descriptors 0 and 1 on the left and the leaf of descriptor 2 on the right.
  const std::vector<SerializedNode> nodes = {SerializedNode(-1, -2), SerializedNode(0, -3)};
  vision::SIFTPool pool;
  pool.root = vision::SIFTPool::build_node(nodes, descriptors, 1);
  const Node* root = pool.root;
  ASSERT_TRUE(root->left && root->right);
  EXPECT_EQ(root->index, -1);
  ASSERT_FALSE(root->left->is_leaf());
  EXPECT_EQ(root->left->left->index, 0);
  EXPECT_EQ(root->left->right->index, 1);
  EXPECT_TRUE(root->right->is_leaf());
  EXPECT_EQ(root->right->index, 2);
  vision::SIFTDescriptor all = descriptors[0];
  all.intersect(descriptors[1]);
  all.intersect(descriptors[2]);
  for (int m = 0; m < 5; ++m) EXPECT_EQ(root->mask.masks[m], all.masks[m]);
}

// Lists that are not trees are refused, and nothing built so far leaks
// (the leak checker of the sanitizer build watches).
TEST(SIFTPool, BuildRefusesListsThatAreNotTrees) {
  std::vector<vision::SIFTDescriptor> descriptors(4);
  for (vision::SIFTDescriptor& d : descriptors) d.clear();
  std::vector<SerializedNode> too_deep;
  too_deep.emplace_back(-1, -2);
  for (int i = 1; i < vision::SIFTPool::kMaxDepth; ++i) too_deep.emplace_back(static_cast<std::int16_t>(i - 1), -3);
  std::vector<SerializedNode> deepest(too_deep.begin(), too_deep.end() - 1);
  const struct {
    const char* name;
    std::vector<SerializedNode> nodes;
    const char* error;
  } cases[] = {
      {"shared node", {SerializedNode(-1, -2), SerializedNode(0, 0)}, "reaches a node twice"},
      {"cycle", {SerializedNode(1, -1), SerializedNode(0, -2)}, "reaches a node twice"},
      {"node of its own", {SerializedNode(-1, -2), SerializedNode(1, -3)}, "reaches a node twice"},
      {"child beyond the list", {SerializedNode(-1, -2), SerializedNode(0, 2)}, "names a node that does not exist"},
      {"descriptor beyond the list", {SerializedNode(-1, -5)}, "names a descriptor that does not exist"},
      {"65 levels", too_deep, "too deep"},
  };
  for (const auto& c : cases) {
    try {
      Node* root = vision::SIFTPool::build_node(c.nodes, descriptors, static_cast<int>(c.nodes.size()) - 1);
      vision::SIFTPool owner;
      owner.root = root;
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ModelFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // 64 levels (63 inner nodes and the leaves below the deepest) are a tree.
  vision::SIFTPool pool;
  EXPECT_NO_THROW(pool.root = vision::SIFTPool::build_node(deepest, descriptors, static_cast<int>(deepest.size()) - 1));
}

TEST(SIFTPool, MovingTransfersTheTree) {
  vision::SIFTPool a;
  a.root = leaf(ones(), 4);
  a.collect_nodes(a.root);
  vision::SIFTPool b(std::move(a));
  EXPECT_EQ(a.root, nullptr);
  EXPECT_TRUE(a.entry_nodes.empty());
  ASSERT_NE(b.root, nullptr);
  EXPECT_EQ(b.largest_index(), 4);
  std::vector<vision::SIFTPool> pools(3);
  pools[1] = std::move(b);
  pools.resize(10);  // moves the pools to new storage
  EXPECT_EQ(pools[1].largest_index(), 4);
}

}  // namespace

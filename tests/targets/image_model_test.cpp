#include "targets/image_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "targets/portable_binary_archive.h"
#include "tests/support/allocation_watch.h"
#include "tests/support/hostile_files.h"
#include "tests/support/temp_folder.h"
#include "tools/scene/texture.h"
#include "tools/target_model_writer.h"
#include "vision/jpeg.h"

namespace {

typedef vision::SIFTPool::Node Node;

vision::SIFTDescriptor descriptor_of(unsigned seed) {
  vision::SIFTDescriptor d;
  for (int m = 0; m < 5; ++m) d.masks[m] = 0x9E3779B97F4A7C15ull * (seed * 5 + m + 1);
  return d;
}

// A small valid model: three features, their descriptors in pool 0 (an inner
// node over descriptors 0 and 1, then descriptor 2 beside it) and pool 5 (the
// single leaf of descriptor 1), the other 62 pools empty, and a 40 x 30 image.
tools::ModelContents small_model(tools::ImageKind kind = tools::ImageKind::kRaw) {
  tools::ModelContents contents;
  for (int i = 0; i < 3; ++i) {
    vision::SIFTFeature feature;
    feature.level = i;
    feature.position = TooN::makeVector(4.0 + 10 * i, 5.0 + 7 * i);
    feature.direction = TooN::makeVector(std::cos(i * 0.5), std::sin(i * 0.5));
    contents.features.push_back(feature);
    contents.descriptors.push_back(descriptor_of(i));
  }
  contents.pools.resize(64);
  contents.pools[0].nodes = {SerializedNode(-1, -2), SerializedNode(0, -3)};
  contents.pools[5].root_index = 1;
  vision::Image<unsigned char> image(40, 30);
  support::fill_texture(image, 3);
  tools::set_image(contents, image, kind);
  return contents;
}

std::string write(const tools::ModelContents& contents) {
  std::ostringstream out;
  tools::write_model(out, contents);
  return out.str();
}

// Loads `file`; returns the exception's message, or "" when it loads.
std::string load_error(const std::string& file, ImageModel* model = nullptr) {
  ImageModel local("target");
  ImageModel& target = model != nullptr ? *model : local;
  std::istringstream in(file);
  try {
    target.load(in);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A file composed record by record: header, V, then whatever `body` writes.
std::string compose(const std::function<void(portable_binary_oarchive&)>& body) {
  std::ostringstream out;
  {
    portable_binary_oarchive ar(out);
    body(ar);
  }
  return out.str();
}

void write_features(portable_binary_oarchive& ar, const std::vector<vision::SIFTFeature>& features) {
  std::vector<tools::FeatureRecord<1> > records;
  for (const vision::SIFTFeature& f : features) records.emplace_back(f);
  ar << tools::list(records);
}

// The end of a model after its pools: data of the given size without levels,
// and image kind 2 (no image).
void write_tail(portable_binary_oarchive& ar) {
  const TooN::Vector<2> size = TooN::makeVector(40.0, 30.0);
  const std::vector<vision::SIFTPyramidLevel> levels;
  const tools::DataRecord<1> data(size, levels);
  ar << data;
  const unsigned char kind = 2;
  ar << kind;
}

// A format-version-0 model whose single pool is a version-0 pointer tree.
std::string pointer_tree_model(const std::vector<vision::SIFTFeature>& features, const Node* root) {
  return compose([&](portable_binary_oarchive& ar) {
    const int version = 0;
    ar << version;
    write_features(ar, features);
    const tools::PoolRecord<0> pool(nullptr, nullptr, root);
    ar << pool;
    write_tail(ar);
  });
}

Node* make_leaf(int index) {
  Node* node = new Node;
  node->mask = descriptor_of(index);
  node->index = index;
  return node;
}

struct TreeOwner {
  std::vector<Node*> nodes;
  Node* add(Node* node) {
    nodes.push_back(node);
    return node;
  }
  ~TreeOwner() {
    for (Node* node : nodes) delete node;
  }
};

int pool_leaf_count(const vision::SIFTPool& pool) {
  int count = 0;
  std::vector<const Node*> pending;
  if (pool.root) pending.push_back(pool.root);
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    if (node->is_leaf()) ++count;
    if (node->left) pending.push_back(node->left);
    if (node->right) pending.push_back(node->right);
  }
  return count;
}

TEST(ImageModel, LoadsAValidModel) {
  for (const tools::ImageKind kind : {tools::ImageKind::kRaw, tools::ImageKind::kJpeg}) {
    ImageModel model("cat");
    ASSERT_EQ(load_error(write(small_model(kind)), &model), "");
    EXPECT_EQ(model.target_id, "cat");
    EXPECT_FALSE(model.active);
    EXPECT_EQ(model.num_levels, -1);
    ASSERT_EQ(model.features.size(), 3u);
    EXPECT_EQ(model.features[2].level, 2);
    EXPECT_EQ(model.features[1].position, TooN::makeVector(14.0, 12.0));
    ASSERT_EQ(model.pools.size(), 64u);
    // Pool 0: the root's left child is the inner node over 0 and 1, its right
    // child the leaf of 2; the root's mask is the AND of all three.
    const Node* root = model.pools[0].root;
    ASSERT_TRUE(root && root->left && root->right);
    EXPECT_EQ(root->left->left->index, 0);
    EXPECT_EQ(root->right->index, 2);
    vision::SIFTDescriptor all = descriptor_of(0);
    all.intersect(descriptor_of(1));
    all.intersect(descriptor_of(2));
    EXPECT_EQ(std::memcmp(root->mask.masks, all.masks, 40), 0);
    // Pool 5: the single leaf of descriptor 1; the others empty.
    ASSERT_TRUE(model.pools[5].root && model.pools[5].root->is_leaf());
    EXPECT_EQ(model.pools[5].root->index, 1);
    EXPECT_EQ(model.pools[5].entry_nodes.size(), 1u);
    EXPECT_EQ(model.pools[1].root, nullptr);
    EXPECT_EQ(model.level_count(), 3);
    EXPECT_EQ(model.data.size, TooN::makeVector(40.0, 30.0));
    EXPECT_EQ(model.image->levels[0].image.width, 40);
    EXPECT_EQ(model.image->levels[0].image.height, 30);
    EXPECT_EQ(model.levels_per_octave, 3);
    EXPECT_EQ(model.scale_table.size(), 24u);
  }
  // The raw image arrives as it was written.
  ImageModel raw("raw");
  ASSERT_EQ(load_error(write(small_model()), &raw), "");
  vision::Image<unsigned char> image(40, 30);
  support::fill_texture(image, 3);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) ASSERT_EQ(raw.image->levels[0].image(x, y), image(x, y));
}

TEST(ImageModel, ListFormEdgeCases) {
  tools::ModelContents contents = small_model(tools::ImageKind::kNone);
  contents.descriptors.push_back(descriptor_of(3));
  contents.descriptors.push_back(descriptor_of(4));
  contents.descriptors.push_back(descriptor_of(5));
  for (int i = 3; i < 6; ++i) contents.features.push_back(contents.features[0]);
  // Root index 5 with an empty list: the single leaf of shared descriptor 5;
  // root -1 with an empty list: an empty pool.
  contents.pools[7].root_index = 5;
  contents.pools[8].root_index = -1;
  // A root index beside a node list: the list is ignored.
  contents.pools[9].root_index = 4;
  contents.pools[9].nodes = {SerializedNode(-1, -2)};
  ImageModel model("t");
  ASSERT_EQ(load_error(write(contents), &model), "");
  ASSERT_TRUE(model.pools[7].root && model.pools[7].root->is_leaf());
  EXPECT_EQ(model.pools[7].root->index, 5);
  EXPECT_EQ(model.pools[8].root, nullptr);
  EXPECT_EQ(pool_leaf_count(model.pools[9]), 1);
  // Image kind 2: no image, the pyramid stays empty.
  EXPECT_EQ(model.image->levels[0].image.width, 0);
}

TEST(ImageModel, FormatVersionZeroReadsOnePoolAfterTheFeatures) {
  const tools::ModelContents base = small_model(tools::ImageKind::kNone);
  TreeOwner tree;
  Node* root = tree.add(new Node);
  root->left = tree.add(make_leaf(0));
  root->right = tree.add(new Node);
  root->right->left = tree.add(make_leaf(1));
  root->right->right = tree.add(make_leaf(2));
  ImageModel model("old");
  ASSERT_EQ(load_error(pointer_tree_model(base.features, root), &model), "");
  EXPECT_TRUE(model.pools.empty());
  EXPECT_EQ(pool_leaf_count(model.pool), 3);
  EXPECT_EQ(model.pool.root->right->right->index, 2);

  // A version-1 pool carries its own descriptors.
  const std::vector<vision::SIFTDescriptor> own = {descriptor_of(7), descriptor_of(8)};
  tools::PoolContents list;
  list.nodes = {SerializedNode(-2, -1)};
  ImageModel own_model("own");
  ASSERT_EQ(load_error(compose([&](portable_binary_oarchive& ar) {
                         const int version = 0;
                         ar << version;
                         write_features(ar, base.features);
                         const tools::PoolRecord<1> pool(&list, &own);
                         ar << pool;
                         write_tail(ar);
                       }),
                       &own_model),
            "");
  ASSERT_TRUE(own_model.pool.root && own_model.pool.root->left);
  EXPECT_EQ(own_model.pool.root->left->index, 1);
  EXPECT_EQ(std::memcmp(own_model.pool.root->left->mask.masks, own[1].masks, 40), 0);
}

TEST(ImageModel, ScaleTables) {
  const auto table_of = [](const std::vector<double>& scales, int* per_octave) {
    ImageModel model("t");
    for (const double s : scales) {
      vision::SIFTPyramidLevel level;
      level.first_scale = level.second_scale = s;
      model.data.levels.push_back(level);
    }
    model.build_scale_table();
    *per_octave = model.levels_per_octave;
    return model.scale_table;
  };
  int per_octave = 0;
  EXPECT_EQ(table_of({2, 1}, &per_octave), (std::vector<double>{0.0625, 0.125, 0.25, 0.5, 1, 2, 1}));
  EXPECT_EQ(per_octave, 1);
  // Rising scales give -1 levels per octave: no table (and no crash).
  EXPECT_TRUE(table_of({1, 2}, &per_octave).empty());
  EXPECT_EQ(per_octave, -1);
  // One level divides by zero inside the logarithm: 0 levels per octave and
  // the level's own scale.
  EXPECT_EQ(table_of({1.5}, &per_octave), (std::vector<double>{1.5}));
  EXPECT_EQ(per_octave, 0);
  // Scales that barely fall: far too many levels per octave, no table.
  EXPECT_TRUE(table_of({1, 0.999999}, &per_octave).empty());
  EXPECT_GT(per_octave, ImageModel::kMaxLevelsPerOctave);
  EXPECT_TRUE(table_of({std::nan(""), 1}, &per_octave).size() <= 2);
  EXPECT_EQ(per_octave, 0);
  // Five levels per octave over two levels: no octave above to halve from.
  EXPECT_TRUE(table_of({1, 0.87}, &per_octave).empty());
  EXPECT_EQ(per_octave, 5);
  // 100 levels from scale 1 to 98.15: −1/log2(98.15/99) = 80.4 levels per
  // octave. The levels would span the octave, but a table holds at most 64.
  const auto levels_from_1_to = [](int count, double last) {
    std::vector<double> scales(count);
    for (int j = 0; j < count; ++j) scales[j] = 1 + (last - 1) * j / (count - 1);
    return scales;
  };
  EXPECT_TRUE(table_of(levels_from_1_to(100, 98.15), &per_octave).empty());
  EXPECT_GT(per_octave, ImageModel::kMaxLevelsPerOctave);
  // The most a table holds: 64 per octave (70 levels ending at 69·2^(−1/64)),
  // 5 octaves of 64 entries below the 70 levels.
  const std::vector<double> most = table_of(levels_from_1_to(70, 69 * std::pow(2.0, -1.0 / 64)), &per_octave);
  EXPECT_EQ(per_octave, 64);
  ASSERT_EQ(most.size(), 70u + 5 * 64);
  EXPECT_EQ(most[5 * 64], 1.0);
  EXPECT_EQ(most[4 * 64], 0.5);
  EXPECT_EQ(most[0], 1.0 / 32);

  // No levels: three per octave, entry 15 + j = (b^j + b^(j+1)) / 2.
  const std::vector<double> standard = table_of({}, &per_octave);
  EXPECT_EQ(per_octave, 3);
  ASSERT_EQ(standard.size(), 24u);
  const double b = std::pow(2.0, 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(standard[15], (1 + b) / 2);
  EXPECT_DOUBLE_EQ(standard[23], (std::pow(b, 8) + std::pow(b, 9)) / 2);
  EXPECT_DOUBLE_EQ(standard[0], standard[15] / 32);
  EXPECT_DOUBLE_EQ(standard[13], standard[16] / 2);
}

TEST(ImageModel, FindMatchesFillsTheMatches) {
  ImageModel model("t");
  ASSERT_EQ(load_error(write(small_model(tools::ImageKind::kNone)), &model), "");
  // A query with no bits matches every leaf of its pool with distance 0.
  vision::SIFTDescriptor query;
  query.clear();
  std::vector<ImageModel::Match> matches;
  model.find_matches(100.5, 60.5, 1, 0.0, 1.0, query, 5, 4, matches);
  ASSERT_EQ(matches.size(), 1u);
  const ImageModel::Match& m = matches[0];
  EXPECT_EQ(m.target, 4);
  EXPECT_EQ(m.distance, 0);
  EXPECT_EQ(m.feature, 1);
  EXPECT_EQ(m.scale, 1 - 3 * 1);
  EXPECT_EQ(m.target_x, 14.0);
  EXPECT_EQ(m.frame_x, 100.5);
  EXPECT_EQ(m.level_factor, 2.0);
  EXPECT_EQ(m.frame_level, 1);
  // Feature 1 points at angle 0.5 (to 1/65536 turn in the file); the corner at
  // pi/2: rotation pi/2 - 0.5.
  EXPECT_NEAR(std::atan2(m.rotation_sin, m.rotation_cos), M_PI / 2 - 0.5, 2 * M_PI / 65536);

  // Feature (1, 0) and corner (0, 1): +pi/2; the other way round -pi/2.
  const auto rotation_of_feature_0 = [&](const TooN::Vector<2>& feature, double corner_cos, double corner_sin) {
    model.features[0].direction = feature;
    matches.clear();
    model.find_matches(0, 0, 0, corner_cos, corner_sin, query, 0, 0, matches);
    for (const ImageModel::Match& match : matches) {
      if (match.feature == 0) return TooN::makeVector(match.rotation_cos, match.rotation_sin);
    }
    return TooN::makeVector(std::nan(""), std::nan(""));
  };
  const TooN::Vector<2> plus = rotation_of_feature_0(TooN::makeVector(1.0, 0.0), 0.0, 1.0);
  EXPECT_NEAR(plus[0], 0, 1e-12);
  EXPECT_NEAR(plus[1], 1, 1e-12);
  const TooN::Vector<2> minus = rotation_of_feature_0(TooN::makeVector(0.0, 1.0), 1.0, 0.0);
  EXPECT_NEAR(minus[0], 0, 1e-12);
  EXPECT_NEAR(minus[1], -1, 1e-12);
  // Equal or opposite directions whose dot product rounds to just beyond ±1:
  // no rotation or half a turn, not NaN.
  const double beyond_one = std::nextafter(1.0, 2.0);
  const TooN::Vector<2> none = rotation_of_feature_0(TooN::makeVector(1.0, 0.0), beyond_one, 0.0);
  EXPECT_NEAR(none[0], 1, 1e-12);
  EXPECT_NEAR(none[1], 0, 1e-12);
  const TooN::Vector<2> half_turn = rotation_of_feature_0(TooN::makeVector(1.0, 0.0), -beyond_one, 0.0);
  EXPECT_NEAR(half_turn[0], -1, 1e-12);
  EXPECT_NEAR(half_turn[1], 0, 1e-12);
}

// A model with fewer than 64 pools finds nothing for a descriptor index
// without a pool, instead of reading past the pool list.
TEST(ImageModel, DescriptorIndicesWithoutAPoolFindNothing) {
  tools::ModelContents contents = small_model(tools::ImageKind::kNone);
  contents.pools.resize(6);
  ImageModel model("t");
  ASSERT_EQ(load_error(write(contents), &model), "");
  vision::SIFTDescriptor query;
  query.clear();
  std::vector<ImageModel::Match> matches;
  for (int index = 6; index < 64; ++index) model.find_matches(0, 0, 0, 1, 0, query, index, 0, matches);
  EXPECT_TRUE(matches.empty());
  model.find_matches(0, 0, 0, 1, 0, query, 5, 0, matches);
  EXPECT_EQ(matches.size(), 1u);
}

// Hostile model files: each is refused with an exception naming what is
// wrong, by the stage the comment names, and nothing is allocated for data the
// file does not hold.
TEST(ImageModel, HostileModelsAreRefused) {
  const auto modified = [](const std::function<void(tools::ModelContents&)>& change) {
    tools::ModelContents contents = small_model();
    change(contents);
    return write(contents);
  };
  const std::vector<vision::SIFTFeature> features = small_model().features;
  const std::string valid = write(small_model());
  // Byte offset of the feature count: header (27 bytes), V (2), vector preamble (2).
  const std::size_t count_offset = 31;
  std::string huge_count = valid.substr(0, count_offset) + std::string("\x04\xFF\xFF\xFF\x7F", 5) +
                           valid.substr(count_offset + 2);
  TreeOwner shared_tree;
  Node* shared_root = shared_tree.add(new Node);
  shared_root->left = shared_tree.add(make_leaf(0));
  shared_root->right = shared_root->left;
  TreeOwner one_child_tree;
  Node* one_child = one_child_tree.add(new Node);
  one_child->left = one_child_tree.add(make_leaf(0));
  TreeOwner unnumbered_tree;
  Node* unnumbered = unnumbered_tree.add(make_leaf(0));
  unnumbered->index = -1;
  TreeOwner deep_tree;
  Node* deep = deep_tree.add(make_leaf(0));
  for (int i = 0; i < 70; ++i) {
    Node* parent = deep_tree.add(new Node);
    parent->left = deep;
    parent->right = deep_tree.add(make_leaf(1));
    deep = parent;
  }
  std::vector<vision::SIFTFeature> negative = features;
  negative[1].level = -1;
  const std::string negative_level = compose([&](portable_binary_oarchive& ar) {
    const int version = 0;
    ar << version;
    std::vector<tools::FeatureRecord<0> > records;
    for (const vision::SIFTFeature& f : negative) records.emplace_back(f);
    ar << tools::list(records);
  });
  const auto jpeg_of = [](int width, int height, int code) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * (code == 2 ? 3 : 1), 77);
    int length = 0;
    unsigned char* jpeg = vision::encode_jpeg_to_memory(width, height, pixels.data(), &length, 90, code, 0);
    std::vector<unsigned char> bytes(jpeg, jpeg + length);
    std::free(jpeg);
    return bytes;
  };
  const auto with_jpeg = [&](double width, double height, const std::vector<unsigned char>& bytes) {
    tools::ModelContents contents = small_model(tools::ImageKind::kNone);
    contents.image_kind = tools::ImageKind::kJpeg;
    contents.size = TooN::makeVector(width, height);
    contents.image_bytes = bytes;
    return write(contents);
  };
  const auto with_scales = [&](const std::vector<double>& scales) {
    return modified([&](tools::ModelContents& c) {
      for (const double s : scales) {
        vision::SIFTPyramidLevel level;
        level.first_scale = level.second_scale = s;
        c.levels.push_back(level);
      }
    });
  };
  const std::string negative_pool_count = compose([&](portable_binary_oarchive& ar) {
    const int version = 1;
    ar << version;
    write_features(ar, features);
    ar << tools::list(small_model().descriptors);
    const int count = -1;
    ar << count;
  });
  const std::string valid_jpeg = with_jpeg(40, 30, jpeg_of(40, 30, 1));
  // The JPEG's length field (a size byte and two magnitude bytes) just before
  // its data at the end of the file.
  const std::size_t jpeg_length = jpeg_of(40, 30, 1).size();
  ASSERT_TRUE(jpeg_length >= 256 && jpeg_length < 65536);
  std::string long_jpeg = valid_jpeg;
  long_jpeg.replace(long_jpeg.size() - jpeg_length - 3, 3, std::string("\x03\xFF\xFF\x7F", 4));
  std::string raw_too_big = valid;
  // The raw image record: preamble (2), width 01 28, height 01 1E, then pixels.
  const std::size_t image_offset = valid.size() - 40 * 30 - 4;
  raw_too_big.replace(image_offset, 4, std::string("\x02\x00\x10\x02\x00\x10", 6));

  const struct {
    const char* stage;
    std::string file;
    const char* error;
  } cases[] = {
      {"features: count", huge_count, "input stream error"},
      {"features: negative level", negative_level, "feature level out of range"},
      {"pool count above 64",
       modified([](tools::ModelContents& c) { c.pools.resize(65); }), "pool count out of range"},
      {"pool count negative", negative_pool_count, "pool count out of range"},
      {"pools: shared node",
       modified([](tools::ModelContents& c) { c.pools[3].nodes = {SerializedNode(-1, -2), SerializedNode(0, 0)}; }),
       "reaches a node twice"},
      {"pools: cycle",
       modified([](tools::ModelContents& c) { c.pools[3].nodes = {SerializedNode(1, -1), SerializedNode(0, -2)}; }),
       "reaches a node twice"},
      {"pools: 65 levels",
       modified([](tools::ModelContents& c) {
         c.pools[3].nodes = {SerializedNode(-1, -2)};
         for (int i = 1; i < 64; ++i) c.pools[3].nodes.emplace_back(static_cast<std::int16_t>(i - 1), -3);
       }),
       "too deep"},
      {"pools: child names no node",
       modified([](tools::ModelContents& c) { c.pools[3].nodes = {SerializedNode(-1, -2), SerializedNode(5, -1)}; }),
       "names a node that does not exist"},
      {"pools: leaf names no descriptor",
       modified([](tools::ModelContents& c) { c.pools[3].nodes = {SerializedNode(-1, -4)}; }),
       "names a descriptor that does not exist"},
      {"pools: root names no descriptor", modified([](tools::ModelContents& c) { c.pools[3].root_index = 3; }),
       "root names a descriptor"},
      {"pools: negative root", modified([](tools::ModelContents& c) { c.pools[3].root_index = -2; }),
       "root names a descriptor"},
      {"pools: leaf names no feature",
       modified([](tools::ModelContents& c) {
         c.descriptors.push_back(descriptor_of(3));
         c.pools[3].root_index = 3;
       }),
       "names a feature that does not exist"},
      {"pools: list form without shared descriptors",
       modified([](tools::ModelContents& c) { c.format_version = 0; }), "needs the shared descriptors"},
      {"pools: pointer tree with a shared node", pointer_tree_model(features, shared_root), "reaches a node twice"},
      {"pools: pointer tree with one child", pointer_tree_model(features, one_child), "without two children"},
      {"pools: pointer leaf without a number", pointer_tree_model(features, unnumbered), "without a descriptor number"},
      {"pools: pointer tree 71 deep", pointer_tree_model(features, deep), "too deep"},
      {"image: raw size beyond the bytes", raw_too_big, "input stream error"},
      {"image: raw width 0", modified([](tools::ModelContents& c) { c.image_width = 0; }), "size out of range"},
      {"image: raw width 4097",
       modified([](tools::ModelContents& c) {
         c.image_width = 4097;
         c.image_height = 1;
       }),
       "size out of range"},
      {"image: JPEG size NaN", with_jpeg(std::nan(""), 30, jpeg_of(40, 30, 1)), "size out of range"},
      {"image: JPEG size below 1", with_jpeg(0.5, 30, jpeg_of(40, 30, 1)), "size out of range"},
      {"image: JPEG size 5000", with_jpeg(5000, 30, jpeg_of(40, 30, 1)), "size out of range"},
      {"image: JPEG of another size", with_jpeg(41, 30, jpeg_of(40, 30, 1)), "JPEG of the recorded size"},
      {"image: JPEG in colour", with_jpeg(40, 30, jpeg_of(40, 30, 2)), "JPEG of the recorded size"},
      {"image: not a JPEG", with_jpeg(40, 30, std::vector<unsigned char>(500, 0xAB)), "JPEG of the recorded size"},
      {"image: JPEG length beyond the bytes", long_jpeg, "input stream error"},
      {"scale table: one level", with_scales({1.0}), "levels per octave"},
      {"scale table: rising scales", with_scales({1.0, 2.0}), "levels per octave"},
      {"scale table: 100 levels per octave", with_scales({1.0, 0.9931}), "levels per octave"},
      {"scale table: NaN scales", with_scales({std::nan(""), 1.0}), "levels per octave"},
      {"scale table: five levels per octave over two levels", with_scales({1.0, 0.87}), "levels per octave"},
  };
  for (const auto& c : cases) {
    if (c.error[0] == '\0') continue;
    support::AllocationWatch watch;
    const std::string error = load_error(c.file);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.stage << ": \"" << error << "\"";
    EXPECT_LT(watch.peak_bytes(), std::size_t(1) << 20) << c.stage;
  }
  // A valid JPEG model loads: the table's JPEG cases differ in one thing each.
  EXPECT_EQ(load_error(valid_jpeg), "");
}

// A header that is not one this kit reads says why, in words for the person
// who chose the file: another kind of file, an empty one, one cut inside its
// header, one of a newer archive format. All of them are ModelHeaderErrors,
// which the finder reports as they are.
TEST(ImageModel, HeaderFailuresNameTheirReason) {
  const std::string file = write(small_model());
  const std::string signature = "\x01\x16serialization::archive";
  const std::string newer = signature + "\x01\x0a" + file.substr(signature.size() + 2);
  const std::string not_a_model = NotAModelFileError().what();
  const std::string cut_short = "the file ends inside the model file's header: it was cut short";
  const struct {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"a PNG photograph", "\x89PNG\r\n\x1a\n", not_a_model},
      {"a text", "serialization::archive", not_a_model},
      {"another signature, cut short after it differs", signature.substr(0, 6) + "X", not_a_model},
      {"an empty file", "", "the file is empty"},
      {"cut inside the signature's length", signature.substr(0, 1), cut_short},
      {"cut inside the signature", signature.substr(0, 10), cut_short},
      {"cut before the version", signature, cut_short},
      {"cut before the flags", signature + "\x01\x09", cut_short},
      {"a newer archive version", newer,
       "the model file was written in a newer version of the model file format than this kit reads (make the model "
       "again with this kit's make_target_model)"},
  };
  for (const auto& c : cases) {
    ImageModel model("target");
    std::istringstream in(c.bytes);
    try {
      model.load(in);
      ADD_FAILURE() << c.what << ": loaded";
    } catch (const ModelHeaderError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.what;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.what << ": " << e.what();
    }
    // The look at a file's first bytes before it is read says the same.
    const std::size_t start = std::min(c.bytes.size(), ImageModel::kMaxHeaderBytes);
    try {
      ImageModel::check_header(reinterpret_cast<const unsigned char*>(c.bytes.data()), start);
      ADD_FAILURE() << c.what << ": header taken";
    } catch (const ModelHeaderError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.what;
    }
  }
  EXPECT_NO_THROW(
      ImageModel::check_header(reinterpret_cast<const unsigned char*>(file.data()), ImageModel::kMaxHeaderBytes));
  // The widest header: the signature's length in five bytes.
  const std::string wide =
      std::string("\x04\x16\0\0\0", 5) + signature.substr(2) + std::string("\x02\x09\0", 3) + "\x40";
  ASSERT_EQ(wide.size(), ImageModel::kMaxHeaderBytes);
  EXPECT_NO_THROW(ImageModel::check_header(reinterpret_cast<const unsigned char*>(wide.data()), wide.size()));
  // Past the header, a file cut short is a damaged model, not a header fault.
  EXPECT_EQ(load_error(file.substr(0, signature.size() + 10)), "input stream error");
}

// The largest model file that the format's limits allow, written out: 4 KiB of
// header, counts and preambles, 32768 features and 32768 shared descriptors of
// at most 64 bytes each, 64 pools of 32768 nodes of at most 16 bytes, 256
// levels of at most 64 bytes, and a 4096 x 4096 image as a JPEG of at most 8
// bytes a pixel with 64 KiB of tables and markers. A file of exactly that size
// passes the size check (this one of zeros is then refused at its header); a
// byte more is refused from its size alone. Neither is read or allocated.
TEST(ImageModel, TheFileSizeBoundIsTheLargestModel) {
  const std::size_t largest = 4096 + 32768 * 64 + 32768 * 64 + 64 * 32768 * 16 + 256 * 64 +
                              std::size_t(8) * 4096 * 4096 + 65536;
  const support::TempFolder folder;
  const struct {
    std::size_t size;
    FileRefusal::Kind refusal;
  } cases[] = {
      {largest, FileRefusal::kBadStart},
      {largest + 1, FileRefusal::kTooLarge},
  };
  for (const auto& c : cases) {
    support::make_sparse_file(folder / "model", c.size);
    const support::FileLook look = support::look_at_file(folder / "model", ImageModel::file_format());
    EXPECT_FALSE(look.loaded) << c.size;
    EXPECT_EQ(look.refusal.kind, c.refusal) << c.size;
    EXPECT_LT(look.peak_bytes, std::size_t(64) << 10) << c.size;
  }
  EXPECT_EQ(ImageModel::file_format().max_size, largest);
}

// Every proper prefix of a valid file is refused.
TEST(ImageModel, EveryTruncationIsRefused) {
  for (const tools::ImageKind kind : {tools::ImageKind::kRaw, tools::ImageKind::kJpeg}) {
    const std::string file = write(small_model(kind));
    ASSERT_EQ(load_error(file), "");
    for (std::size_t length = 0; length < file.size(); ++length) {
      ASSERT_NE(load_error(file.substr(0, length)), "") << "prefix of " << length << " of " << file.size() << " bytes";
    }
  }
}

}  // namespace

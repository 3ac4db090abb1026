#include "tools/target_model_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "targets/image_model.h"
#include "tools/scene/target_scene.h"
#include "tools/target_trainer.h"

namespace {

typedef std::vector<unsigned char> Bytes;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The model file's first bytes for a model of format version 1 with two
// version-1 features, flags 0 and no tracking.
TEST(TargetModelWriter, ReproducesTheDocumentedPrefix) {
  tools::ModelContents contents;
  vision::SIFTFeature a, b;
  a.level = 0;
  a.position = TooN::makeVector(-1.0, 1.0);
  a.direction = TooN::makeVector(0.0, 1.0);
  b.level = 7;
  b.position = TooN::makeVector(2047.9375, -2048.0);
  b.direction = TooN::makeVector(-1.0, 0.0);
  contents.features = {a, b};
  std::ostringstream out;
  tools::write_model(out, contents);
  Bytes expected = {0x01, 0x16};
  const std::string signature = "serialization::archive";
  expected.insert(expected.end(), signature.begin(), signature.end());
  const Bytes rest = {0x01, 0x09, 0x00,                          // library version 9, flags 0
                      0x01, 0x01,                                // V = 1
                      0x00, 0x00, 0x01, 0x02, 0x00,              // vector: preamble, count 2, item version
                      0x00, 0x01, 0x01,                          // feature preamble: class version 1
                      0x00, 0xFF, 0xF0, 0x00, 0x10, 0x40, 0x00,  // level 0, x -1, y 1, a quarter turn
                      0x07, 0x7F, 0xFF, 0x80, 0x00, 0x80, 0x00,  // level 7, the range ends, half a turn
                      0x00, 0x00, 0x00, 0x00};                   // the (empty) shared descriptors follow
  expected.insert(expected.end(), rest.begin(), rest.end());
  const Bytes written = bytes_of(out.str());
  ASSERT_GE(written.size(), expected.size());
  EXPECT_EQ(Bytes(written.begin(), written.begin() + expected.size()), expected);
}

// The leaves of a pool in the list form.
std::set<int> leaves_of(const tools::PoolContents& pool) {
  std::set<int> leaves;
  if (pool.root_index >= 0) leaves.insert(pool.root_index);
  for (const SerializedNode& node : pool.nodes) {
    if (node.left < 0) leaves.insert(-node.left - 1);
    if (node.right < 0) leaves.insert(-node.right - 1);
  }
  return leaves;
}

std::set<int> leaves_of(const vision::SIFTPool& pool) {
  std::set<int> leaves;
  std::vector<const vision::SIFTPool::Node*> pending;
  if (pool.root) pending.push_back(pool.root);
  while (!pending.empty()) {
    const vision::SIFTPool::Node* node = pending.back();
    pending.pop_back();
    if (node->is_leaf()) leaves.insert(node->index);
    if (node->left) pending.push_back(node->left);
    if (node->right) pending.push_back(node->right);
  }
  return leaves;
}

// A trained model survives writing and reading: positions to 1/16 pixel,
// angles to 1/65536 of a turn, descriptors and the leaves of every pool exactly.
TEST(TargetModelWriter, TrainedModelsRoundTrip) {
  const support::TexturePtr photo = support::target_photo("astronaut.png", 160);
  tools::ModelContents contents = tools::train_target(photo->slice());
  for (const tools::ImageKind kind : {tools::ImageKind::kRaw, tools::ImageKind::kJpeg}) {
    tools::set_image(contents, photo->slice(), kind);
    std::ostringstream out;
    tools::write_model(out, contents);
    ImageModel model("round trip");
    std::istringstream in(out.str());
    ASSERT_NO_THROW(model.load(in));
    ASSERT_EQ(model.features.size(), contents.features.size());
    for (std::size_t i = 0; i < model.features.size(); ++i) {
      const vision::SIFTFeature& read = model.features[i];
      const vision::SIFTFeature& written = contents.features[i];
      ASSERT_EQ(read.level, written.level);
      ASSERT_LE(std::fabs(read.position[0] - written.position[0]), 1.0 / 32);
      ASSERT_LE(std::fabs(read.position[1] - written.position[1]), 1.0 / 32);
      const double turn = std::atan2(read.direction[1], read.direction[0]) -
                          std::atan2(written.direction[1], written.direction[0]);
      ASSERT_LE(std::fabs(std::remainder(turn, 2 * M_PI)), M_PI / 65536 + 1e-12);
    }
    ASSERT_EQ(model.pools.size(), 64u);
    for (int p = 0; p < 64; ++p) {
      EXPECT_EQ(leaves_of(model.pools[p]), leaves_of(contents.pools[p])) << "pool " << p;
    }
    // Leaves carry the written descriptors.
    std::vector<const vision::SIFTPool::Node*> pending;
    for (const vision::SIFTPool& pool : model.pools)
      if (pool.root) pending.push_back(pool.root);
    while (!pending.empty()) {
      const vision::SIFTPool::Node* node = pending.back();
      pending.pop_back();
      if (node->is_leaf()) {
        ASSERT_EQ(std::memcmp(node->mask.masks, contents.descriptors[node->index].masks, 40), 0);
      }
      if (node->left) pending.push_back(node->left);
      if (node->right) pending.push_back(node->right);
    }
    EXPECT_EQ(model.image->levels[0].image.width, photo->width);
    EXPECT_EQ(model.image->levels[0].image.height, photo->height);
    EXPECT_EQ(model.data.size, TooN::makeVector(photo->width, photo->height));
    EXPECT_TRUE(model.data.levels.empty());
  }
}

#ifdef SAMPLE_RESOURCE_DIR
// The sample's build trains its two image targets from photographs; the demo
// registers them inactive, and the finder's registration loads them as here.
TEST(SampleTargetModels, LoadAsTheDemoRegistersThem) {
  for (const char* name : {"image_target_1.model", "image_target_2.model"}) {
    SCOPED_TRACE(name);
    std::ifstream file(std::string(SAMPLE_RESOURCE_DIR) + "/" + name, std::ios::binary);
    ASSERT_TRUE(file.good());
    ImageModel model("image");
    ASSERT_NO_THROW(model.load(file));
    EXPECT_GT(model.features.size(), 500u);
    EXPECT_FALSE(model.active);
    EXPECT_FALSE(model.scale_table.empty());
    EXPECT_EQ(model.image->levels[0].image.width, 400);
    EXPECT_GT(model.image->levels[0].image.height, 200);
  }
}
#endif

}  // namespace

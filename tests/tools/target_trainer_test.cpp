#include "tools/target_trainer.h"

#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "targets/image_model.h"
#include "targets/points_to_track.h"
#include "tools/scene/photo.h"
#include "tools/scene/target_scene.h"

namespace {

TEST(TargetTrainer, PoolsAreShallowTreesOverTheirLeaves) {
  std::mt19937 random(8);
  std::vector<vision::SIFTDescriptor> descriptors(300);
  for (vision::SIFTDescriptor& d : descriptors)
    for (std::uint64_t& mask : d.masks) mask = (static_cast<std::uint64_t>(random()) << 32) | random();
  for (const int count : {0, 1, 2, 3, 17, 300}) {
    std::vector<int> leaves;
    for (int i = 0; i < count; ++i) leaves.push_back((i * 7) % 300);
    const tools::PoolContents pool = tools::build_pool(leaves, descriptors);
    vision::SIFTPool built;
    if (count == 1) {
      EXPECT_EQ(pool.root_index, leaves[0]);
      EXPECT_TRUE(pool.nodes.empty());
      continue;
    }
    EXPECT_EQ(pool.root_index, -1);
    if (count == 0) {
      EXPECT_TRUE(pool.nodes.empty());
      continue;
    }
    ASSERT_EQ(pool.nodes.size(), static_cast<std::size_t>(count - 1));
    ASSERT_NO_THROW(built.root = vision::SIFTPool::build_node(pool.nodes, descriptors,
                                                              static_cast<int>(pool.nodes.size()) - 1));
    // Every leaf once, and a depth of about log2(count).
    std::multiset<int> found;
    int depth = 0;
    std::vector<std::pair<const vision::SIFTPool::Node*, int> > pending = {{built.root, 1}};
    while (!pending.empty()) {
      const auto top = pending.back();
      pending.pop_back();
      depth = std::max(depth, top.second);
      if (top.first->is_leaf()) found.insert(top.first->index);
      if (top.first->left) pending.emplace_back(top.first->left, top.second + 1);
      if (top.first->right) pending.emplace_back(top.first->right, top.second + 1);
    }
    EXPECT_EQ(found, std::multiset<int>(leaves.begin(), leaves.end()));
    EXPECT_LE(depth, static_cast<int>(std::ceil(std::log2(count))) + 2);
  }
}

// The trainer's contract: feature levels step by thirds of octaves, and the
// target itself, described at a feature of the unscaled target, has no bit in
// the feature's mask and lies in the pool of its own descriptor index.
TEST(TargetTrainer, TheTargetItselfMatchesItsFeatures) {
  const support::TexturePtr photo = support::target_photo("astronaut.png", 200);
  const tools::ModelContents contents = tools::train_target(photo->slice());
  ASSERT_GE(contents.features.size(), 300u);
  ASSERT_LE(contents.features.size(), 1500u);
  ASSERT_EQ(contents.descriptors.size(), contents.features.size());
  ASSERT_EQ(contents.pools.size(), 64u);
  std::vector<std::set<int> > pools(64);
  for (int p = 0; p < 64; ++p) {
    for (const SerializedNode& node : contents.pools[p].nodes) {
      if (node.left < 0) pools[p].insert(-node.left - 1);
      if (node.right < 0) pools[p].insert(-node.right - 1);
    }
    if (contents.pools[p].root_index >= 0) pools[p].insert(contents.pools[p].root_index);
  }
  boost::shared_ptr<SIFT::Pyramid> pyramid = boost::make_shared<SIFT::Pyramid>();
  pyramid->set_image(photo->slice());
  std::set<int> levels;
  int checked = 0;
  for (std::size_t i = 0; i < contents.features.size(); ++i) {
    const vision::SIFTFeature& feature = contents.features[i];
    levels.insert(feature.level);
    ASSERT_GE(feature.position[0], 0);
    ASSERT_LT(feature.position[0], photo->width);
    ASSERT_GE(feature.position[1], 0);
    ASSERT_LT(feature.position[1], photo->height);
    if (feature.level % 3 != 0) continue;
    const int octave = feature.level / 3;
    const float x = static_cast<float>(SIFT::level_coordinate(feature.position[0], 0, octave));
    const float y = static_cast<float>(SIFT::level_coordinate(feature.position[1], 0, octave));
    vision::SIFTDescriptor descriptor;
    TooN::Vector<2> direction;
    int index = 0;
    ASSERT_TRUE(vision::extract_oriented_patch(*pyramid, x, y, octave, descriptor, index, direction));
    EXPECT_EQ(descriptor.count_common_bits(contents.descriptors[i]), 0) << "feature " << i;
    EXPECT_EQ(pools[index].count(static_cast<int>(i)), 1u) << "feature " << i;
    EXPECT_NEAR(direction * feature.direction, 1.0, 1e-9);
    ++checked;
  }
  EXPECT_GT(checked, 100);
  EXPECT_EQ(levels, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));

  // The same image and options train the same model.
  const tools::ModelContents again = tools::train_target(photo->slice());
  ASSERT_EQ(again.features.size(), contents.features.size());
  EXPECT_EQ(std::memcmp(again.descriptors.data(), contents.descriptors.data(), 40 * contents.descriptors.size()), 0);

  vision::Image<unsigned char> tiny(31, 40);
  EXPECT_THROW(tools::train_target(tiny), std::invalid_argument);
}

TEST(TargetTrainer, ResamplesToAWidth) {
  const support::TexturePtr photo = support::load_photo("coffee.png");
  const support::TexturePtr small = tools::resample_to_width(photo, 150);
  EXPECT_EQ(small->width, 150);
  EXPECT_EQ(small->height, 100);
  // Area sampling keeps the mean brightness.
  double before = 0, after = 0;
  for (int y = 0; y < photo->height; ++y)
    for (int x = 0; x < photo->width; ++x) before += (*photo)(x, y);
  for (int y = 0; y < small->height; ++y)
    for (int x = 0; x < small->width; ++x) after += (*small)(x, y);
  EXPECT_NEAR(after / (150 * 100), before / (photo->width * photo->height), 3.0);
}

// The widths a model can be trained at: both sides of the model's image 32 to
// 4096 pixels, the height rounded as the resampling rounds it.
TEST(TargetTrainer, ModelWidthsKeepBothSidesInRange) {
  const struct {
    int width, height;
    bool any;
    int min_width, max_width;
  } cases[] = {
      {600, 400, true, 48, 4096},  // landscape: the height comes to 32 at width 48
      {400, 600, true, 32, 2730},  // portrait: the height stays within 4096 up to 2730
      {640, 640, true, 32, 4096},  {20, 20, true, 32, 4096},  {9000, 9000, true, 32, 4096},
      {5000, 20, false, 0, -1},    // the height never comes to 32
      {20, 5000, false, 0, -1},    // at width 32 the height is 8000
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    int min_width = -7, max_width = -7;
    EXPECT_EQ(tools::model_widths(c.width, c.height, min_width, max_width), c.any);
    EXPECT_EQ(min_width, c.min_width);
    EXPECT_EQ(max_width, c.max_width);
    if (!c.any) continue;
    const auto height = [&](int width) { return tools::resampled_height(c.width, c.height, width); };
    EXPECT_GE(height(min_width), 32);
    if (min_width > 32) {
      EXPECT_LT(height(min_width - 1), 32);
    }
    EXPECT_LE(height(max_width), 4096);
    if (max_width < 4096) {
      EXPECT_GT(height(max_width + 1), 4096);
    }
  }
  EXPECT_EQ(tools::resample_to_width(support::load_photo("coffee.png"), 48)->height, 32);
}

// A new folder of this run's own under /tmp: two checkouts tested at once
// share /tmp.
std::string private_folder() {
  char pattern[] = "/tmp/orbweave_make_target_model_XXXXXX";
  return mkdtemp(pattern) ? std::string(pattern) : std::string();
}

// The command as the build runs it: a model file the reader accepts, and a
// failure status for what it cannot do.
TEST(MakeTargetModel, WritesAModelTheReaderAccepts) {
  const std::string folder = private_folder();
  ASSERT_FALSE(folder.empty());
  const std::string out = folder + "/chelsea.model";
  const std::string command = std::string(MAKE_TARGET_MODEL) + " " + support::photo_directory() +
                              "/chelsea.png " + out + " --width 160 > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(out, std::ios::binary);
  ImageModel model("chelsea");
  ASSERT_NO_THROW(model.load(in));
  EXPECT_EQ(model.image->levels[0].image.width, 160);
  EXPECT_EQ(model.image->levels[0].image.height, 106);
  EXPECT_GE(model.features.size(), 300u);
  std::remove(out.c_str());

  const std::string missing = std::string(MAKE_TARGET_MODEL) + " /nonexistent.png " + out + " 2> /dev/null";
  EXPECT_NE(std::system(missing.c_str()), 0);
  const std::string bad_width =
      std::string(MAKE_TARGET_MODEL) + " x.png " + out + " --width 3 2> /dev/null";
  EXPECT_NE(std::system(bad_width.c_str()), 0);
  EXPECT_EQ(rmdir(folder.c_str()), 0) << "a file was left behind";
}

// A grey PNG of the image.
bool write_png(const std::string& path, const vision::Image<unsigned char>& image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_GRAY;
  return png_image_write_to_file(&png, path.c_str(), 0, image.data, image.stride, nullptr) != 0;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A width at which the image's height would come out under 32 pixels (a
// landscape image at the smallest width) is refused before any training, and
// the message gives the widths that work for the image; the smallest of them
// makes a model.
TEST(MakeTargetModel, RefusesASizeOutsideTheRangeAndNamesTheWidthsThatFit) {
  const std::string folder = private_folder();
  ASSERT_FALSE(folder.empty());
  const std::string photo = support::photo_directory() + "/coffee.png";  // 600x400
  const std::string out = folder + "/coffee.model";
  const std::string errors = folder + "/errors.txt";
  for (const int width : {32, 47}) {
    SCOPED_TRACE(width);
    const std::string command = std::string(MAKE_TARGET_MODEL) + " " + photo + " " + out + " --width " +
                                std::to_string(width) + " > /dev/null 2> " + errors;
    EXPECT_NE(std::system(command.c_str()), 0);
    EXPECT_EQ(read_text(errors), "make_target_model: " + photo + " is 600x400 pixels: at --width " +
                                     std::to_string(width) + " the model would be " + std::to_string(width) + "x" +
                                     std::to_string(width * 2 / 3) +
                                     ", and a model's sides must both be 32 to 4096 pixels; --width 48 to 4096 "
                                     "gives that for this image\n");
    EXPECT_FALSE(std::ifstream(out).good());
  }
  const std::string command =
      std::string(MAKE_TARGET_MODEL) + " " + photo + " " + out + " --width 48 > /dev/null 2> " + errors;
  ASSERT_EQ(std::system(command.c_str()), 0) << read_text(errors);
  std::ifstream in(out, std::ios::binary);
  ImageModel model("coffee");
  ASSERT_NO_THROW(model.load(in));
  EXPECT_EQ(model.image->levels[0].image.width, 48);
  EXPECT_EQ(model.image->levels[0].image.height, 32);
  std::remove(out.c_str());
  std::remove(errors.c_str());
  EXPECT_EQ(rmdir(folder.c_str()), 0) << "a file was left behind";
}

// The command prints the points the kit will track the model by, and names a
// model with fewer than the 40 a target needs on standard error, with the
// width of the photograph that gives 40 or more (which a model made at that
// width then prints), or with none where the photograph's own width gives too
// few; the model is written all the same. chelsea.png is 451 pixels wide.
TEST(MakeTargetModel, NamesAModelWithTooFewPointsToTrack) {
  const std::string folder = private_folder();
  ASSERT_FALSE(folder.empty());
  const std::string out = folder + "/out.model";
  const std::string output = folder + "/output.txt";
  const std::string errors = folder + "/errors.txt";
  const auto make = [&](const std::string& photo, int width) {
    const std::string command = std::string(MAKE_TARGET_MODEL) + " " + photo + " " + out +
                                (width > 0 ? " --width " + std::to_string(width) : std::string()) + " > " + output +
                                " 2> " + errors;
    EXPECT_EQ(std::system(command.c_str()), 0) << read_text(errors);
    std::ifstream in(out, std::ios::binary);
    ImageModel model("model");
    EXPECT_NO_THROW(model.load(in));
  };
  const struct {
    const char* photo;
    int width, height, points;
  } cases[] = {{"coffee.png", 48, 32, 8}, {"chelsea.png", 120, 80, 36}, {"chelsea.png", 160, 106, 56}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.photo) + " at " + std::to_string(c.width));
    make(support::photo_directory() + "/" + c.photo, c.width);
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height) + " pixels, ";
    const std::string printed = read_text(output);
    EXPECT_NE(printed.find(size + std::to_string(c.points) + " points to track\n"), std::string::npos) << printed;
    const std::string said = read_text(errors);
    if (c.points >= 40) {
      EXPECT_EQ(said, "");
      continue;
    }
    const std::string start = "make_target_model: " + out + " " + slam::few_points_to_track(c.points) + "; --width ";
    ASSERT_EQ(said.compare(0, start.size(), start), 0) << said;
    int wider = 0, enough = 0;
    char end = 0;
    ASSERT_EQ(std::sscanf(said.c_str() + start.size(), "%d gives %d%c", &wider, &enough, &end), 3) << said;
    EXPECT_EQ(end, '\n');
    EXPECT_GT(wider, c.width);
    EXPECT_GE(enough, 40);
    make(support::photo_directory() + "/" + c.photo, wider);
    EXPECT_NE(read_text(output).find(", " + std::to_string(enough) + " points to track\n"), std::string::npos);
    EXPECT_EQ(read_text(errors), "");
  }
  // A photograph that gives too few at its own width: a picture of four dots.
  support::TexturePtr dots = boost::make_shared<vision::Image<unsigned char>>(64, 48);
  for (int y = 0; y < dots->height; ++y)
    for (int x = 0; x < dots->width; ++x) dots->row(y)[x] = (x / 8 % 4 == 1 && y / 8 % 3 == 1) ? 0 : 255;
  const std::string picture = folder + "/dots.png";
  ASSERT_TRUE(write_png(picture, *dots));
  make(picture, 0);
  const int points = std::atoi(read_text(output).substr(read_text(output).find("pixels, ") + 8).c_str());
  EXPECT_EQ(read_text(errors), "make_target_model: " + out + " " + slam::few_points_to_track(points) +
                                   "; no width up to the photograph's own (64 pixels) gives 40: photograph the print "
                                   "closer, or choose one with more detail\n");
  for (const std::string& file : {out, output, errors, picture}) std::remove(file.c_str());
  EXPECT_EQ(rmdir(folder.c_str()), 0) << "a file was left behind";
}

// An image that is not a PNG, a phone's JPEG or HEIF photograph whatever its
// name, is refused with the command that converts it into a PNG in the
// working directory; nothing is written.
TEST(MakeTargetModel, SaysHowToConvertAnImageThatIsNotAPng) {
  const std::string folder = private_folder();
  ASSERT_FALSE(folder.empty());
  const std::string out = folder + "/out.model";
  const std::string errors = folder + "/errors.txt";
  const std::string magick =
      " (-auto-orient stands a phone's photograph upright, as it was taken)\n";
  const std::string reads = "; make_target_model reads PNG images (grey, RGB or RGBA). Convert it first, for example ";
  const struct {
    std::string name, head, said;
  } cases[] = {
      {"photo.jpg", std::string("\xff\xd8\xff\xe0\0\x10JFIF", 10),
       " is a JPEG image" + reads + "with ImageMagick: convert PATH -auto-orient photo.png" + magick},
      {"photo.png", std::string("\xff\xd8\xff\xe1\0\x10" "Exif", 10),
       " is a JPEG image" + reads + "with ImageMagick: convert PATH -auto-orient photo.png" + magick},
      {"IMG_0001.HEIC", std::string("\0\0\0\x18" "ftypheic\0\0\0\0", 16),
       " is an HEIF image" + reads + "with heif-convert (Debian's libheif-examples): heif-convert PATH IMG_0001.png\n"},
      {"notes", "plain text", " is not a PNG image" + reads + "with ImageMagick: convert PATH -auto-orient notes.png" +
                                  magick},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder + "/" + c.name;
    std::ofstream(path, std::ios::binary) << c.head;
    const std::string command = std::string(MAKE_TARGET_MODEL) + " " + path + " " + out + " > /dev/null 2> " + errors;
    EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 1);
    std::string expected = "make_target_model: " + path + c.said;
    expected.replace(expected.find("PATH"), 4, path);
    EXPECT_EQ(read_text(errors), expected);
    EXPECT_FALSE(std::ifstream(out).good());
    std::remove(path.c_str());
  }
  // In the working directory, a converted file never takes the image's own name.
  const std::string command = "cd " + folder + " && printf '\\377\\330\\377' > photo.png && " +
                              MAKE_TARGET_MODEL + " photo.png out.model 2> " + errors;
  EXPECT_NE(std::system(command.c_str()), 0);
  EXPECT_NE(read_text(errors).find("convert photo.png -auto-orient photo-converted.png "), std::string::npos)
      << read_text(errors);
  std::remove((folder + "/photo.png").c_str());
  std::remove(errors.c_str());
  EXPECT_EQ(rmdir(folder.c_str()), 0) << "a file was left behind";
}

// A model file that cannot be written: the message names the file and gives
// the reason of the step that failed, and a file already there stays whole.
// The write fails half way when the command may write no file beyond 4 blocks
// (a raw model of 160 pixels across holds 17 KB of pixels), and SIGXFSZ is
// ignored so that the write returns its error.
TEST(MakeTargetModel, SaysWhyItCannotWrite) {
  const std::string folder = private_folder();
  ASSERT_FALSE(folder.empty());
  const std::string errors = folder + "/errors.txt";
  const std::string photo = support::photo_directory() + "/chelsea.png";
  const std::string command = std::string(MAKE_TARGET_MODEL) + " " + photo +
                              " /nonexistent-folder/out.model --width 64 > /dev/null 2> " + errors;
  EXPECT_NE(std::system(command.c_str()), 0);
  EXPECT_EQ(read_text(errors),
            "make_target_model: cannot write /nonexistent-folder/out.model: No such file or directory\n");

  const std::string out = folder + "/out.model";
  std::ofstream(out, std::ios::binary) << "the previous model";
  const std::string limited = "sh -c \"trap '' XFSZ; ulimit -f 4; exec " + std::string(MAKE_TARGET_MODEL) + " " +
                              photo + " " + out + " --width 160 --raw\" > /dev/null 2> " + errors;
  EXPECT_NE(std::system(limited.c_str()), 0);
  EXPECT_EQ(read_text(errors), "make_target_model: cannot write " + out + ": File too large\n");
  EXPECT_EQ(read_text(out), "the previous model");
  std::remove(out.c_str());
  std::remove(errors.c_str());
  EXPECT_EQ(rmdir(folder.c_str()), 0) << "a temporary file was left behind";
}

}  // namespace

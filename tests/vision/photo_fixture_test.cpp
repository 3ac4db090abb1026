/*
 * Loads the named photographs through the support loader and checks that they are large enough and
 * varied enough in brightness, then checks how a missing file is reported.
 */
#include "tools/scene/photo.h"

#include <gtest/gtest.h>

namespace {

TEST(PhotoFixture, EveryNamedPhotographLoadsAsGreyWithTexture) {
  for (const std::string& name : support::natural_photo_names()) {
    support::TexturePtr photo = support::load_photo(name);
    ASSERT_GT(photo->width, 100) << name;
    ASSERT_GT(photo->height, 100) << name;
    int lowest = 255, highest = 0;
    for (int y = 0; y < photo->height; ++y)
      for (int x = 0; x < photo->width; ++x) {
        lowest = std::min<int>(lowest, (*photo)(x, y));
        highest = std::max<int>(highest, (*photo)(x, y));
      }
    // A blank or evenly grey image would give a difference near 0 and fail here.
    EXPECT_GT(highest - lowest, 100) << name;
  }
}

TEST(PhotoFixture, MissingFileThrowsNamingIt) {
  try {
    support::load_photo("no-such-photo.png");
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("no-such-photo.png"), std::string::npos);
  }
}

}  // namespace

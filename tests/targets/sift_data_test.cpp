#include "targets/sift_data.h"

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "targets/portable_binary_archive.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// An archive header (library version 9, flags 0) followed by `body`.
std::string archive(const Bytes& body) {
  std::string out = std::string("\x01\x16", 2) + "serialization::archive" + std::string("\x01\x09\x00", 3);
  out.append(body.begin(), body.end());
  return out;
}

void append_double(Bytes& bytes, double value) {
  unsigned char raw[8];
  std::memcpy(raw, &value, 8);
  bytes.insert(bytes.end(), raw, raw + 8);
}

void append_float(Bytes& bytes, float value) {
  unsigned char raw[4];
  std::memcpy(raw, &value, 4);
  bytes.insert(bytes.end(), raw, raw + 4);
}

template <class T>
T load(const Bytes& body) {
  std::istringstream in(archive(body));
  portable_binary_iarchive ar(in);
  T value;
  ar >> value;
  return value;
}

TEST(SIFTFeatureRecord, VersionOneIsSevenBytes) {
  // Preamble (tracking 0, class version 1), then level 0, x = -16/16, y = 16/16
  // and a quarter turn, each most significant byte first.
  const vision::SIFTFeature feature = load<vision::SIFTFeature>({0x00, 0x01, 0x01, 0x00, 0xFF, 0xF0, 0x00, 0x10, 0x40, 0x00});
  EXPECT_EQ(feature.level, 0);
  EXPECT_EQ(feature.position[0], -1.0);
  EXPECT_EQ(feature.position[1], 1.0);
  EXPECT_NEAR(feature.direction[0], 0.0, 1e-15);
  EXPECT_NEAR(feature.direction[1], 1.0, 1e-15);

  // The unsigned level byte and the range ends of the positions.
  const vision::SIFTFeature far = load<vision::SIFTFeature>({0x00, 0x01, 0x01, 0xFF, 0x7F, 0xFF, 0x80, 0x00, 0xFF, 0xFF});
  EXPECT_EQ(far.level, 255);
  EXPECT_EQ(far.position[0], 2047.9375);
  EXPECT_EQ(far.position[1], -2048.0);
  EXPECT_NEAR(std::atan2(far.direction[1], far.direction[0]), -2 * M_PI / 65536, 1e-12);
}

TEST(SIFTFeatureRecord, VersionZeroHoldsVectorsAndAnUnusedDouble) {
  // Preamble (0, version 0); int level 3; position (2-vector preamble 0 0, then
  // two doubles); direction (no preamble the second time); the extra double.
  Bytes body = {0x00, 0x00, 0x01, 0x03, 0x00, 0x00};
  append_double(body, 12.5);
  append_double(body, -4.25);
  append_double(body, 0.6);
  append_double(body, 0.8);
  append_double(body, 99.0);
  const vision::SIFTFeature feature = load<vision::SIFTFeature>(body);
  EXPECT_EQ(feature.level, 3);
  EXPECT_EQ(feature.position, TooN::makeVector(12.5, -4.25));
  EXPECT_EQ(feature.direction, TooN::makeVector(0.6, 0.8));
  EXPECT_EQ(feature.extra, 99.0);

  // A level outside 0..255 is refused.
  for (const Bytes& level : {Bytes{0xFF, 0x01}, Bytes{0x02, 0x00, 0x01}}) {
    Bytes bad = {0x00, 0x00};
    bad.insert(bad.end(), level.begin(), level.end());
    bad.insert(bad.end(), body.begin() + 4, body.end());
    EXPECT_THROW(load<vision::SIFTFeature>(bad), ModelFormatError);
  }
}

TEST(SIFTPyramidLevelRecord, BothVersionsAndTheMeanScale) {
  // Version 1: two float 2-vectors (the first with its preamble) and two floats.
  Bytes v1 = {0x00, 0x01, 0x01, 0x00, 0x00};
  for (const float f : {1.0f, 2.0f, 3.0f, 4.0f, 0.5f, 1.5f}) append_float(v1, f);
  const vision::SIFTPyramidLevel level = load<vision::SIFTPyramidLevel>(v1);
  EXPECT_EQ(level.first, TooN::makeVector(1.0, 2.0));
  EXPECT_EQ(level.second, TooN::makeVector(3.0, 4.0));
  EXPECT_EQ(level.scale(), 1.0);

  // Version 0: doubles throughout.
  Bytes v0 = {0x00, 0x00, 0x00, 0x00};
  for (const double d : {1.0, 2.0, 3.0, 4.0, 2.0, 3.0}) append_double(v0, d);
  EXPECT_EQ(load<vision::SIFTPyramidLevel>(v0).scale(), 2.5);

  // The save half writes version 1 and reads back.
  vision::SIFTPyramidLevel written;
  written.first = TooN::makeVector(0.25, 8.0);
  written.first_scale = 0.75;
  written.second_scale = 1.25;
  std::ostringstream out;
  {
    portable_binary_oarchive ar(out);
    ar << const_cast<const vision::SIFTPyramidLevel&>(written);
  }
  std::istringstream in(out.str());
  portable_binary_iarchive ar(in);
  vision::SIFTPyramidLevel read;
  ar >> read;
  EXPECT_EQ(read.first, written.first);
  EXPECT_EQ(read.scale(), 1.0);
}

TEST(SIFTDataRecord, VersionZeroHasNoLevels) {
  Bytes v0 = {0x00, 0x00, 0x00, 0x00};
  append_double(v0, 320.0);
  append_double(v0, 240.0);
  const vision::SIFTData data = load<vision::SIFTData>(v0);
  EXPECT_EQ(data.size, TooN::makeVector(320.0, 240.0));
  EXPECT_TRUE(data.levels.empty());
}

}  // namespace

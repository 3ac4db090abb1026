/*
 * Checks the in-memory JPEG encoder, decoder, header reader and data source. Most tests go through
 * two helpers, which take ownership of the returned C buffers and turn a null result into an empty
 * vector or pointer; the tests then compare pixels within a loss limit or expect a refusal.
 * Damaged streams are made from good ones by cutting, overwriting or repeating parts. The fixture
 * at the end works the data source by hand, without decoding an image.
 */
#include "vision/jpeg.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tools/scene/texture.h"
#include "vision/image.h"

namespace {

// The codec's buffers are released with free, not delete[]. A unique_ptr does not call its deleter
// on null, so a refused call needs no special case.
struct FreeDeleter {
  void operator()(unsigned char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

// Pixels of a textured grey image, rows back to back, in a buffer of exactly
// their size so that the sanitizer catches any read beyond it.
std::vector<unsigned char> textured_grey(int width, int height, unsigned seed) {
  // Byte images have slack behind the last pixel, which would hide a read beyond the end; hence
  // the copy into a vector. One run of width * height bytes suffices because the stride of a new
  // image equals its width.
  vision::Image<unsigned char> image(width, height);
  support::fill_texture(image, seed);
  return std::vector<unsigned char>(image.data, image.data + static_cast<std::size_t>(width) * height);
}

// Returns an empty vector when the encoder refuses, so callers check for that before they look at
// the bytes. The code selects the layout of the input pixels (1 is grey), and a nonzero flip takes
// the rows bottom-up.
std::vector<unsigned char> encode(const std::vector<unsigned char>& pixels, int width, int height,
                                  int quality = 75, int code = 1, int flip = 0) {
  // Starts at -1 so that a success which does not set the length fails the check below.
  int length = -1;
  Buffer jpeg(vision::encode_jpeg_to_memory(width, height, pixels.data(), &length, quality, code, flip));
  if (!jpeg) return {};
  EXPECT_GT(length, 0);
  return std::vector<unsigned char>(jpeg.get(), jpeg.get() + length);
}

// The width and height are what the caller expects, not a request to scale: a JPEG of another size
// gives an empty pointer. Damage is handled in the default, tolerant way.
Buffer decode(const std::vector<unsigned char>& jpeg, int width, int height) {
  return Buffer(vision::decode_jpeg_from_memory(width, height, jpeg.data(), static_cast<int>(jpeg.size())));
}

// Bytes promote to int before the subtraction, so a negative difference does not wrap. The result
// is in grey levels, from 0 to 255, and count must not be 0.
double mean_abs_difference(const unsigned char* a, const unsigned char* b, std::size_t count) {
  double sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += std::abs(a[i] - b[i]);
  return sum / count;
}

TEST(Jpeg, GreyRoundTripIsWithinLoss) {
  // Odd sizes: partial 8x8 blocks on the right and bottom edges.
  const int width = 97, height = 61;
  const auto pixels = textured_grey(width, height, 7);
  struct Case { int quality; double max_mean_error; };
  // The limits are mean errors in grey levels: higher quality has to come closer to the original.
  for (const Case c : {Case{75, 4.0}, Case{100, 1.0}}) {
    const auto jpeg = encode(pixels, width, height, c.quality);
    ASSERT_FALSE(jpeg.empty());
    // The bytes FF D8 are the start-of-image marker that opens a JPEG.
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    const Buffer grey = decode(jpeg, width, height);
    ASSERT_TRUE(grey);
    EXPECT_LT(mean_abs_difference(grey.get(), pixels.data(), pixels.size()), c.max_mean_error)
        << "quality " << c.quality;
  }
}

TEST(Jpeg, FlipTakesRowsBottomUp) {
  const int width = 40, height = 33;
  const auto pixels = textured_grey(width, height, 11);
  const Buffer flipped = decode(encode(pixels, width, height, 95, 1, 1), width, height);
  ASSERT_TRUE(flipped);
  // Compares row by row, as a mean over the whole image could hide a few misplaced rows. Decoded
  // row 0 has to match source row 32.
  for (int y = 0; y < height; ++y) {
    EXPECT_LT(mean_abs_difference(flipped.get() + y * width, pixels.data() + (height - 1 - y) * width, width),
              6.0)
        << "row " << y;
  }
}

TEST(Jpeg, ColourCodesReadTheirBytesPerPixel) {
  const int width = 21, height = 13;
  struct Case { int code; int components; };
  // Each code is paired with the bytes it reads per pixel. The buffer has exactly that size, so a
  // code that read 4 bytes where 3 are given would run off the end.
  for (const Case c : {Case{2, 3}, Case{3, 3}, Case{4, 4}, Case{6, 3}, Case{9, 4}, Case{11, 4}}) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * c.components);
    // Neighbouring bytes differ by 31 modulo 256, so the components of a pixel are unequal and the
    // image is truly coloured.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 31);
    const auto jpeg = encode(pixels, width, height, 75, c.code);
    ASSERT_FALSE(jpeg.empty()) << "code " << c.code;
    // Colour JPEGs are not grey images, so the grey decoder refuses them.
    EXPECT_FALSE(decode(jpeg, width, height)) << "code " << c.code;
  }
}

TEST(Jpeg, DestinationGrowsBeyondThePixelCount) {
  // Headers alone take hundreds of bytes, and noise at quality 100 does not
  // compress, so all of these JPEGs are longer than width x height bytes.
  struct Case { int width; int height; int quality; };
  for (const Case c : {Case{1, 1, 75}, Case{3, 2, 75}, Case{64, 64, 100}}) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(c.width) * c.height);
    // Scrambles the index into noise without a random generator, so the pixels are the same on
    // each run.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    const auto jpeg = encode(pixels, c.width, c.height, c.quality);
    // Shows that the case does what it is for: the encoder had to go beyond width * height bytes.
    ASSERT_GT(jpeg.size(), pixels.size());
    const Buffer grey = decode(jpeg, c.width, c.height);
    ASSERT_TRUE(grey);
    // Tiny noisy images lose a lot at quality 75, so they only need to stay within 60 levels on
    // average.
    EXPECT_LT(mean_abs_difference(grey.get(), pixels.data(), pixels.size()), c.quality == 100 ? 2.0 : 60.0);
  }
}

TEST(Jpeg, EncoderRejectsBadArguments) {
  const std::vector<unsigned char> pixels(16 * 16 * 4, 128);
  // An arbitrary value that must survive, which shows that a refused call does not write the
  // length.
  int length = 1234;
  struct Case { int width; unsigned height; const unsigned char* pixels; int* length; int code; };
  // Each case breaks one argument and keeps the others valid. The library's largest side is 65500,
  // so 65501 is the first width too many, and the codes 0 and 12 lie just outside the range 1 to
  // 11.
  const Case cases[] = {
      {16, 16, nullptr, &length, 1}, {16, 16, pixels.data(), nullptr, 1}, {0, 16, pixels.data(), &length, 1},
      {16, 0, pixels.data(), &length, 1}, {-3, 16, pixels.data(), &length, 1},
      {65501, 1, pixels.data(), &length, 1}, {16, 16, pixels.data(), &length, 0},
      {16, 16, pixels.data(), &length, 12}, {16, 16, pixels.data(), &length, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vision::encode_jpeg_to_memory(c.width, c.height, c.pixels, c.length, 75, c.code, 0), nullptr);
  }
  EXPECT_EQ(length, 1234);
}

TEST(Jpeg, DecoderRejectsWrongSizeAndBadArguments) {
  const int width = 24, height = 18;
  const auto jpeg = encode(textured_grey(width, height, 3), width, height);
  // The same data decode at the right size, so each refusal below is due to the argument that was
  // changed.
  ASSERT_TRUE(decode(jpeg, width, height));
  EXPECT_FALSE(decode(jpeg, width + 1, height));
  EXPECT_FALSE(decode(jpeg, width, height - 1));
  EXPECT_FALSE(decode(jpeg, height, width));
  EXPECT_FALSE(decode(jpeg, 0, height));
  EXPECT_EQ(vision::decode_jpeg_from_memory(width, height, jpeg.data(), -1), nullptr);
  EXPECT_EQ(vision::decode_jpeg_from_memory(width, height, nullptr, 100), nullptr);
  EXPECT_EQ(vision::decode_jpeg_from_memory(width, height, nullptr, 0), nullptr);
  // The header of a grey PGM image of the right size, so it is the format that is refused and not
  // the dimensions.
  const std::vector<unsigned char> not_jpeg = {'P', '5', '\n', '2', '4', ' ', '1', '8', '\n'};
  EXPECT_FALSE(decode(not_jpeg, width, height));
}

TEST(Jpeg, TruncatedDataNeverReadsPastTheEnd) {
  const int width = 16, height = 16;
  const auto pixels = textured_grey(width, height, 5);
  const auto jpeg = encode(pixels, width, height);
  const Buffer full = decode(jpeg, width, height);
  ASSERT_TRUE(full);
  // Each prefix goes into a buffer of exactly its length.
  std::size_t shortest_decoded = jpeg.size();
  // Starts at length 0, so empty input is covered as well.
  for (std::size_t length = 0; length < jpeg.size(); ++length) {
    const std::vector<unsigned char> prefix(jpeg.begin(), jpeg.begin() + length);
    if (decode(prefix, width, height)) shortest_decoded = std::min(shortest_decoded, length);
  }
  // Without the headers there is no image; once the scan has begun, the end of
  // data closes the image early.
  EXPECT_GT(shortest_decoded, 100u);
  // At least one shortened stream decoded, so the tolerant path really ran.
  EXPECT_LT(shortest_decoded, jpeg.size());
  // Missing only the end-of-image marker changes nothing.
  const Buffer without_marker = decode(std::vector<unsigned char>(jpeg.begin(), jpeg.end() - 2), width, height);
  ASSERT_TRUE(without_marker);
  // The two bytes cut off are FF D9, which carry no pixel data, so the images must agree exactly.
  EXPECT_EQ(std::memcmp(without_marker.get(), full.get(), width * height), 0);
}

TEST(Jpeg, CorruptDataNeverCrashes) {
  const int width = 32, height = 24;
  const auto jpeg = encode(textured_grey(width, height, 9), width, height);
  // Begins behind the start-of-image marker, so the data still pass as a JPEG and the damage
  // reaches the later parsing. Steps of 3 keep the number of decodes down.
  for (std::size_t i = 2; i < jpeg.size(); i += 3) {
    // In scan data FF introduces a marker and 00 after it makes it plain data, so these values
    // disturb the framing as well as the contents.
    for (unsigned char value : {0x00, 0xFF, 0x5A}) {
      std::vector<unsigned char> corrupt = jpeg;
      corrupt[i] = value;
      // Either outcome is accepted; the test only asks that the call returns and stays within its
      // buffers.
      decode(corrupt, width, height);
    }
  }
  // A marker segment announcing more bytes than remain makes the library skip
  // past the end of the data.
  const std::vector<unsigned char> long_skip = {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF, 1, 2, 3, 4, 5};
  // The segment claims 0xFFFF = 65535 bytes, two of them for the length itself, but only five
  // follow.
  EXPECT_FALSE(decode(long_skip, width, height));
}

TEST(Jpeg, DamagedDataFailWhenTheImageMustBeWhole) {
  const int width = 16, height = 16;
  const auto jpeg = encode(textured_grey(width, height, 5), width, height);
  const auto strict = [&](const std::vector<unsigned char>& data) {
    return Buffer(vision::decode_jpeg_from_memory(width, height, data.data(), static_cast<int>(data.size()),
                                                  vision::JpegDamage::kFail));
  };
  ASSERT_TRUE(strict(jpeg));
  for (std::size_t length = 0; length < jpeg.size(); ++length) {
    // This includes the stream that lacks only its end-of-image marker, from which the tolerant
    // decoder still gets each pixel.
    EXPECT_FALSE(strict(std::vector<unsigned char>(jpeg.begin(), jpeg.begin() + length))) << length;
  }
  // Data cut inside the scan: the tolerant decoder closes the image early, the
  // strict one refuses it.
  const std::vector<unsigned char> cut(jpeg.begin(), jpeg.end() - 20);
  EXPECT_TRUE(decode(cut, width, height));
  EXPECT_FALSE(strict(cut));
}

TEST(Jpeg, HeaderGivesSizeAndComponentsWithoutDecoding) {
  const int width = 40, height = 24;
  int w = -1, h = -1, components = -1;
  const auto grey = encode(textured_grey(width, height, 4), width, height);
  ASSERT_TRUE(vision::read_jpeg_header(grey.data(), static_cast<int>(grey.size()), &w, &h, &components));
  EXPECT_EQ(w, width);
  EXPECT_EQ(h, height);
  EXPECT_EQ(components, 1);
  const auto colour = encode(std::vector<unsigned char>(width * height * 3, 90), width, height, 75, 2);
  ASSERT_TRUE(vision::read_jpeg_header(colour.data(), static_cast<int>(colour.size()), &w, &h, &components));
  EXPECT_EQ(components, 3);
  // The scan data are not needed; the markers before them are.
  const std::size_t header_bytes = grey.size() - 60;
  EXPECT_TRUE(vision::read_jpeg_header(grey.data(), static_cast<int>(header_bytes), &w, &h, &components));
  // Reset to a value no header can hold, so the check after the failed call proves that the output
  // was left alone.
  w = -1;
  EXPECT_FALSE(vision::read_jpeg_header(grey.data(), 100, &w, &h, &components));
  EXPECT_EQ(w, -1);
  const std::vector<unsigned char> not_jpeg = {'P', '5', '\n', '2', '4'};
  EXPECT_FALSE(vision::read_jpeg_header(not_jpeg.data(), 5, &w, &h, &components));
  EXPECT_FALSE(vision::read_jpeg_header(nullptr, 10, &w, &h, &components));
  EXPECT_FALSE(vision::read_jpeg_header(grey.data(), -1, &w, &h, &components));
  EXPECT_FALSE(vision::read_jpeg_header(grey.data(), static_cast<int>(grey.size()), nullptr, &h, &components));
}

// A progressive grey JPEG (the library's standard progression), whose last scan
// is repeated `extra_scans` more times before the end-of-image marker. Every
// repeat is an inconsistent progression, which the library only warns about.
std::vector<unsigned char> progressive_with_repeated_scan(const std::vector<unsigned char>& pixels, int width,
                                                          int height, int extra_scans) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  // The error manager must be in place before the compressor is created, since creation can
  // already report errors. The standard one ends the process on a fatal error.
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null pointer and size 0 the library allocates the buffer and enlarges it as needed; the
  // caller has to free it.
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  // The defaults depend on the colour space set above, and they clear any scan script, so the
  // progression has to be requested afterwards.
  jpeg_set_defaults(&cinfo);
  jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(pixels.data()) + cinfo.next_scanline * width;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Only this call flushes the output and sets the final pointer and size, so both are read after
  // it. Destroying the compressor does not free the buffer.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<unsigned char> jpeg(out, out + size);
  std::free(out);

  // Finds the last FF DA, the start-of-scan marker. Inside the coded data an FF is followed by 00
  // or a restart marker, so the coefficients cannot imitate it.
  std::size_t last_scan = 0;
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) last_scan = i;
  }
  // Runs from the marker up to, but not including, the two bytes of the end-of-image marker. It is
  // a separate copy because a vector must not be given its own elements as an insert range.
  const std::vector<unsigned char> scan(jpeg.begin() + last_scan, jpeg.end() - 2);
  std::vector<unsigned char> result(jpeg.begin(), jpeg.end() - 2);
  for (int i = 0; i < extra_scans; ++i) result.insert(result.end(), scan.begin(), scan.end());
  result.push_back(0xFF);
  result.push_back(0xD9);
  return result;
}

TEST(Jpeg, ProgressiveScansAreLimited) {
  const int width = 24, height = 16;
  const auto pixels = textured_grey(width, height, 6);
  EXPECT_TRUE(decode(progressive_with_repeated_scan(pixels, width, height, 0), width, height));
  EXPECT_TRUE(decode(progressive_with_repeated_scan(pixels, width, height, 100), width, height));
  // The exact limit is left open: 100 extra scans are accepted and 600 are refused.
  EXPECT_FALSE(decode(progressive_with_repeated_scan(pixels, width, height, 600), width, height));
}

// Attaches a decompressor to ten known bytes, so the skip and fill callbacks can be called
// directly and their effect read from the source's pointer and byte count. Each test gets a fresh
// one.
class JpegMemorySource : public ::testing::Test {
 protected:
  JpegMemorySource() {
    cinfo_.err = jpeg_std_error(&errors_);
    jpeg_create_decompress(&cinfo_);
    vision::jpeg_memory_source(&cinfo_, data_, sizeof data_);
  }
  ~JpegMemorySource() override { jpeg_destroy_decompress(&cinfo_); }

  // Meaningful only while the source still points into data_; once a fill has supplied the marker,
  // the pointer leads elsewhere.
  std::size_t position() const { return static_cast<std::size_t>(cinfo_.src->next_input_byte - data_); }

  jpeg_error_mgr errors_;
  jpeg_decompress_struct cinfo_;
  const unsigned char data_[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
};

TEST_F(JpegMemorySource, SkipsAreClampedToTheData) {
  // Zero and negative counts must move nothing; stepping back would raise the count above 10.
  vision::jpeg_memory_source_skip(&cinfo_, 0);
  vision::jpeg_memory_source_skip(&cinfo_, -5);
  EXPECT_EQ(cinfo_.src->bytes_in_buffer, 10u);
  vision::jpeg_memory_source_skip(&cinfo_, 4);
  EXPECT_EQ(position(), 4u);
  EXPECT_EQ(cinfo_.src->bytes_in_buffer, 6u);
  // Stops at the end of the data, with the pointer and the count still in agreement.
  vision::jpeg_memory_source_skip(&cinfo_, 1000000);
  EXPECT_EQ(position(), 10u);
  EXPECT_EQ(cinfo_.src->bytes_in_buffer, 0u);
}

TEST_F(JpegMemorySource, EndOfDataSuppliesEndOfImageMarker) {
  vision::jpeg_memory_source_skip(&cinfo_, 10);
  EXPECT_TRUE(vision::jpeg_memory_source_fill(&cinfo_));
  ASSERT_EQ(cinfo_.src->bytes_in_buffer, 2u);
  EXPECT_EQ(cinfo_.src->next_input_byte[0], 0xFF);
  EXPECT_EQ(cinfo_.src->next_input_byte[1], 0xD9);
  // Skipping is clamped within the two substitute bytes as well, so the count does not wrap below
  // zero.
  vision::jpeg_memory_source_skip(&cinfo_, 5);
  EXPECT_EQ(cinfo_.src->bytes_in_buffer, 0u);
}

}  // namespace

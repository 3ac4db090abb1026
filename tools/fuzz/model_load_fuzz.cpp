// Fuzzes image-model loading: any input must load or throw a std::exception
// without a sanitizer report, and a model that loads must survive what the
// scanner does with it: pool searches from every descriptor index, the level
// count and the scale table entries its matches name.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <istream>
#include <vector>

#include "targets/image_model.h"
#include "vision/memory_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vision::MemoryStreamBuffer buffer(data, size);
  std::istream in(&buffer);
  ImageModel model("fuzz");
  try {
    model.load(in);
  } catch (const std::exception&) {
    return 0;
  }
  // Queries of no bits and of all bits, in every pool a corner can select.
  vision::SIFTDescriptor none, all;
  none.clear();
  all.clear();
  all.invert();
  std::vector<ImageModel::Match> matches;
  for (int index = -1; index <= ImageModel::kMaxPools; ++index) {
    model.find_matches(10, 20, 1, 0.6, 0.8, none, index, 0, matches);
    model.find_matches(10, 20, 0, 1.0, 0.0, all, index, 0, matches);
  }
  const int levels = model.level_count();
  if (levels < 0 || levels > vision::SIFTFeature::kMaxLevel + 1) __builtin_trap();
  volatile double sum = 0;
  for (const ImageModel::Match& match : matches) {
    if (match.feature < 0 || static_cast<std::size_t>(match.feature) >= model.features.size()) __builtin_trap();
    sum = sum + match.target_x + match.rotation_cos;
  }
  return 0;
}

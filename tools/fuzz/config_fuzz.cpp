// Fuzzes what a host can put into the configuration: a configuration text (as
// a file or a search strategy brings it) and single values for the keys of the
// range table or any others, through orbweave_set_config_value and, as code of
// the kit could, straight into the store and an overlay. Afterwards every key
// that went through the C interface holds a value its range accepts, and every
// key reads back through its getter inside its range or as the default.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include <boost/tokenizer.hpp>
#include <orbweave/orbweave.h>

#include "config/builtin_config.h"
#include "config/config.h"
#include "config/key_ranges.h"
#include "vision/camera_model.h"

namespace {

const char* const kMachines[] = {"x86_64", "iPhone4,1", "iPad2,5", "GT-I9100", "iPod5,1", ""};

void check(bool condition) {
  if (!condition) __builtin_trap();
}

std::size_t key_count() { return static_cast<std::size_t>(slam::key_ranges_end() - slam::key_ranges_begin()); }

// Every key read as its readers read it: the answer is inside the range or the
// default given.
void read_every_key() {
  slam::Config& config = slam::global_config;
  for (const slam::KeyRange* r = slam::key_ranges_begin(); r != slam::key_ranges_end(); ++r) {
    const slam::KeyRange& range = *r;
    switch (range.kind) {
      case slam::KeyKind::kInteger: {
        const int fallback = static_cast<int>(range.min);
        const int value = config.get_int(range.key, fallback);
        check(value == fallback || slam::number_in_range(range, value));
        const double as_double = config.get_double(range.key, range.min);
        check(as_double == range.min || slam::number_in_range(range, as_double));
        break;
      }
      case slam::KeyKind::kNumber: {
        const double value = config.get_double(range.key, range.min);
        check(std::isfinite(value) && slam::number_in_range(range, value));
        const float narrow = config.get_float(range.key, static_cast<float>(range.min));
        check(std::isfinite(narrow));
        const std::string text = config.get_string(range.key, "");
        check(text.empty() || slam::string_value_in_range(range, text));
        break;
      }
      case slam::KeyKind::kFlag:
        config.get_bool(range.key, false);
        break;
      case slam::KeyKind::kIntList: {
        const std::vector<int> values = config.get_int_list(range.key, std::vector<int>());
        check(values.size() <= range.max_items);
        for (int value : values) check(slam::number_in_range(range, value));
        break;
      }
      case slam::KeyKind::kChoice: {
        const std::string fallback = "-";
        const std::string value = config.get_string(range.key, fallback);
        check(value == fallback || slam::string_value_in_range(range, value));
        break;
      }
      case slam::KeyKind::kCameraParameters: {
        // The reader checks the text itself and falls back to the base text.
        const vision::CameraModel model = vision::CameraModelFactory(640, 480).get_model(0);
        check(std::isfinite(model.fx) && model.fx > 0 && std::isfinite(model.fy) && model.fy > 0);
        check(std::isfinite(model.cx) && std::isfinite(model.cy) && std::isfinite(model.omega));
        break;
      }
      case slam::KeyKind::kTextList:
        try {
          config.get_string_list(range.key, std::vector<std::string>());
        } catch (const boost::escaped_list_error&) {
        }
        break;
      case slam::KeyKind::kText:
        config.get_string(range.key, "");
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The refusals go to standard error, one line each: not wanted here.
  std::cerr.rdbuf(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  slam::clear_config_loaded_flag();
  orbweave_init_config(kMachines[input.ConsumeIntegralInRange<std::size_t>(0, sizeof kMachines / sizeof *kMachines - 1)]);

  // A configuration text, loaded by code into a store of its own and checked.
  const std::string text = input.ConsumeRandomLengthString(2048);
  slam::Config text_store;
  try {
    text_store.load_text(text, "");
  } catch (const std::exception&) {
  }
  std::string problem;
  slam::Config::check_text(text, problem);

  // Values from the host: keys of the table or any others.
  const std::size_t keys = key_count();
  std::vector<std::string> unchecked_keys;
  while (input.remaining_bytes() > 0) {
    const std::uint8_t how = input.ConsumeIntegral<std::uint8_t>();
    std::string key;
    if (how % 4 != 0) {
      key = slam::key_ranges_begin()[input.ConsumeIntegralInRange<std::size_t>(0, keys - 1)].key;
    } else {
      key = input.ConsumeRandomLengthString(64);
    }
    const std::string value = input.ConsumeRandomLengthString(256);
    if (how & 0x80) {
      slam::global_config.set_value(key, value);
      unchecked_keys.push_back(key);
    } else {
      orbweave_set_config_value(key.c_str(), value.c_str());
    }
  }

  // What came through the C interface is inside the ranges.
  for (const slam::KeyRange* r = slam::key_ranges_begin(); r != slam::key_ranges_end(); ++r) {
    bool unchecked = false;
    for (const std::string& key : unchecked_keys) unchecked = unchecked || key == r->key;
    if (unchecked) continue;
    const slam::Config::ValueList values = slam::global_config.get_values(r->key);
    std::string why;
    check(values.empty() || slam::check_config_text(*r, values.front(), why));
  }

  // Whatever reached the store, or an overlay, reads back inside the ranges.
  read_every_key();
  slam::global_config.set_overlay(&text_store);
  read_every_key();
  slam::global_config.clear_overlay();
  return 0;
}

// The valid values of every configuration key: one table, beside the store.
//
// Each key that a component reads has an entry with the kind of value it holds
// and the values that are accepted:
//   integer   a decimal int in min..max ("-1" where the reader takes -1 as
//             "none" or "off"),
//   number    a finite decimal number in min..max,
//   flag      exactly "0" or "1" (the bool getter reads every other text,
//             "false" included, as true),
//   int list  comma-separated integers, each in min..max, at most max_items,
//   choice    one of a few words,
//   camera    "focal;focal_per_focus;aspect;principal_x;principal_y[;omega]",
//             each number in its own range,
//   text list comma-separated configuration texts (the image-target finder's
//             search strategies), each a valid configuration text whose values
//             are inside their own ranges,
//   text      any text: keys that the built-in texts set for the host
//             application and that the kit does not read.
//
// The ranges are generous: every value of the built-in texts and every value a
// developer might tune to stays valid. They shut out only what makes no sense
// (negative counts, NaN, thresholds outside the scale they compare with) and
// what would crash, hang or exhaust memory: a count that sizes memory or work
// per frame is capped at what a 4096x4096 frame or a map of 65536 points (the
// point ids are 16 bits) could use, so that a single value can never ask for
// gigabytes or stall the frame thread. A count that is only compared may take
// any int from its lower bound on.
//
// Who checks: values from the host (orbweave_set_config_value, configuration
// files) are checked strictly when they enter the store, and a value outside
// its range is refused with one line on standard error, keeping the value the
// key had. The typed getters check again, as they read, whatever reached the
// store another way (an overlay, a text loaded by code): a value outside its
// range is passed over, and the getter falls back to the next store in the
// lookup order or to its default. See slam::Config.
//
// The table is constant data, sorted by key; every thread may read it.
#ifndef ORBWEAVE_CONFIG_KEY_RANGES_H
#define ORBWEAVE_CONFIG_KEY_RANGES_H

#include <cstddef>
#include <string>

namespace slam {

enum class KeyKind {
  kInteger,
  kNumber,
  kFlag,
  kIntList,
  kChoice,
  kCameraParameters,
  kTextList,
  kText,
};

// When the kit reads a key: on every use (a new value takes effect at once);
// when the reading component is built, which a context does again and again
// (a tracker, a mapper, a map: a new value waits for the next one); when a
// component is built that a context builds once, at its creation (the camera
// model, the frame analyzer: a new value set after that waits for the next
// orbweave_create); when the context builds its image-target finder, once, at
// its first orbweave_add_image_target that opens a model file (a value set
// before then is used by the context, one set after waits for the next
// orbweave_create); or never.
enum class KeyUse { kEveryUse, kAtBuild, kOncePerContext, kAtFinderBuild, kNotRead };

struct KeyRange {
  const char* key;
  KeyKind kind;
  // kInteger, kNumber and the items of kIntList: the inclusive range. kFlag
  // keeps 0..1 here, for readers that take a flag with the int getter.
  double min;
  double max;
  // kIntList: the most items.
  std::size_t max_items;
  // kChoice: the accepted texts, separated by '|'.
  const char* choices;
  KeyUse use;
  // kAtBuild, kOncePerContext and kAtFinderBuild: when the reading component
  // is built, as a phrase that follows "is read " (e.g. "when a tracker is
  // built").
  const char* built;
};

// The whole table in key order.
const KeyRange* key_ranges_begin();
const KeyRange* key_ranges_end();

// The entry of a key; null for a key no component reads and no built-in text
// sets. A binary search without allocation: the typed getters call it.
const KeyRange* find_key_range(const char* key);

// What the range accepts, for messages: "an integer in 0..64", "0 or 1", ...
std::string describe_range(const KeyRange& range);

// The strict check of a text from the host: the whole text must be a value of
// the key's kind (blanks around a number are allowed) inside the range. On
// refusal `problem` says why ("not an integer", "outside ..."). Allocates only
// for the camera parameters and text lists.
bool check_config_text(const KeyRange& range, const std::string& text, std::string& problem);

// The getters' check: true when a number that a getter read from the key's
// text lies inside the range (always true for kinds that hold no number).
bool number_in_range(const KeyRange& range, double value);

// The number at the start of a text, as every reader of configuration values
// takes it: blanks skipped, then an optional sign and the longest decimal
// number in the classic "C" form whatever the process locale (no hexadecimal,
// no "inf" or "nan"), as stream extraction reads it: a mantissa followed by an
// exponent marker without digits ("1e", "1e+") is no number, and a number
// too small in magnitude for T ("1e-400" for double) is 0. False, with `value`
// 0, when there is none, when it does not fit T or when it is not finite.
// Allocates nothing. Defined for int, float and double.
template <typename T>
bool read_leading_number(const std::string& text, T& value);

// The numbers of a "vision.camera_parameters" text,
// "focal;focal_per_focus;aspect;principal_x;principal_y[;omega]".
struct CameraParameters {
  double focal;            // focal length relative to the image width at focus 0
  double focal_per_focus;  // change of `focal` per unit of focus
  double aspect;           // factor from `focal` to the relative y focal length
  double principal_x;      // principal point relative to the image size
  double principal_y;
  double omega;  // field-of-view distortion in radians; 0 when left out
};

// Reads a camera-parameters text: split at every ';', then five or six
// fields, each a whole number inside its range. False, with `problem` saying
// why, for any other text: fewer than five or more than six fields, or an
// empty field (";;", a ';' at either end). The one reader of the key: the strict check of host values and the
// camera model factory both use it.
bool read_camera_parameters(const std::string& text, CameraParameters& parameters, std::string& problem);

// The getters' check of a text read with the string getter, without
// allocating: a number kind must start with a number (read_leading_number)
// inside the range, a choice must be one of the words. Other kinds always
// pass: the camera parameters' reader, the camera model factory, checks them
// with read_camera_parameters and falls back to the base text's values, and
// the finder's strategy texts are checked when the host sets them.
bool string_value_in_range(const KeyRange& range, const std::string& text);

}  // namespace slam

#endif  // ORBWEAVE_CONFIG_KEY_RANGES_H

#include "config/config.h"

#include <cerrno>
#include <iostream>
#include <locale>
#include <set>
#include <sstream>
#include <stdexcept>

#include <boost/iostreams/filter/zlib.hpp>
#include <boost/iostreams/filtering_streambuf.hpp>
#include <boost/program_options/cmdline.hpp>
#include <boost/program_options/detail/config_file.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/options_description.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/tokenizer.hpp>
#include <sys/stat.h>

#include "config/builtin_config.h"
#include "config/key_ranges.h"
#include "config/regular_file.h"

namespace slam {

// Deliberately never deleted (see config.h).
Config& global_config = *new Config();

namespace {

// Numbers are read (read_leading_number) and written in the classic "C"
// locale whatever the process locale is, so that a configuration text means
// the same on every device.
template <typename T>
std::string format_number(T value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

// Splits a number list at every ',' and drops empty items; false when an item
// is not a number.
template <typename T>
bool read_number_list(const std::string& text, std::vector<T>& result) {
  result.clear();
  typedef boost::tokenizer<boost::char_separator<char>> Tokenizer;
  boost::char_separator<char> separator(",");
  bool all_read = true;
  for (const std::string& item : Tokenizer(text, separator)) {
    T value;
    all_read = read_leading_number(item, value) && all_read;
    result.push_back(value);
  }
  return all_read;
}

template <typename T>
bool list_in_range(const KeyRange& range, const std::vector<T>& values) {
  if (range.kind == KeyKind::kIntList && values.size() > range.max_items) return false;
  for (const T& value : values)
    if (!number_in_range(range, static_cast<double>(value))) return false;
  return true;
}

// A text for a message of one line: quoted, control characters escaped, and
// cut short when long.
std::string quoted(const std::string& text) {
  const std::size_t kShown = 80;
  static const char kHex[] = "0123456789abcdef";
  std::string shown = "\"";
  for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      shown += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 15];
    } else {
      shown += static_cast<char>(c);
    }
  }
  shown += '"';
  if (text.size() > kShown) shown += "... (" + std::to_string(text.size()) + " characters)";
  return shown;
}

void report_out_of_range(const char* key, const std::string& text, const KeyRange& range) {
  std::cerr << "Configuration: " << key << " = " << quoted(text) << " is outside its range ("
            << describe_range(range) << ") and is not used" << std::endl;
}

template <typename T>
std::string format_number_list(const std::vector<T>& values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text += ',';
    text += format_number(values[i]);
  }
  return text;
}

// Throws boost::escaped_list_error for a malformed escape.
bool read_string_list(const std::string& text, std::vector<std::string>& result) {
  result.clear();
  if (text.empty()) return true;
  typedef boost::tokenizer<boost::escaped_list_separator<char>> Tokenizer;
  boost::escaped_list_separator<char> separator('\\', ',', '"');
  for (const std::string& item : Tokenizer(text, separator)) result.push_back(item);
  return true;
}

// The inverse of read_string_list: items holding a comma are quoted, and newline,
// backslash and double quote are escaped.
std::string format_string_list(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) text += ',';
    const std::string& item = items[i];
    const bool quote = item.find(',') != std::string::npos;
    if (quote) text += '"';
    for (char c : item) {
      switch (c) {
        case '\n': text += "\\n"; break;
        case '\\': text += "\\\\"; break;
        case '"': text += "\\\""; break;
        default: text += c;
      }
    }
    if (quote) text += '"';
  }
  return text;
}

namespace po = boost::program_options;

// The reader's syntax error with this system's wording: "unrecognized line in
// '<the trimmed line>'", or "no key before '=' in '<the trimmed line>'" for an
// assignment without a key. Still a program_options syntax error for callers
// that catch those.
class ConfigSyntaxError : public po::invalid_config_file_syntax {
 public:
  explicit ConfigSyntaxError(const std::string& line, const char* what = "unrecognized line")
      : po::invalid_config_file_syntax(line, po::invalid_syntax::unrecognized_line),
        message_(std::string(what) + " in '" + line + "'") {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

std::string trim_line(const std::string& line) {
  const char* const blanks = " \t\r\n";
  const std::string::size_type first = line.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

// The byte-order mark that some editors write at the start of a UTF-8 file.
const char kUtf8ByteOrderMark[] = "\xEF\xBB\xBF";

// Feeds lines from a stream to program_options' config-file reader, which turns
// them into assignments one at a time. The reader takes the name of a section
// header "[]" from an empty string by looking at its last character, which does
// not exist; such a line is handed over as "[.]", the prefix an empty section name
// stands for. A byte-order mark before the first line is no part of it (it
// would become part of the first key). An assignment without a key ("= 5")
// is refused wherever it stands (inside a section the reader would take the
// section's prefix for the key).
// It counts the lines it hands over, so that an error names its line.
class ConfigLineReader : public po::detail::common_config_file_iterator {
 public:
  ConfigLineReader(std::istream& in, const std::set<std::string>& allowed_names, std::size_t& lines_read)
      : po::detail::common_config_file_iterator(allowed_names, false), in_(in), lines_read_(lines_read) {
    get();  // reads up to the first assignment, as every iterator of the reader does
  }

 protected:
  bool getline(std::string& line) override {
    if (!std::getline(in_, line)) return false;
    if (++lines_read_ == 1 && line.compare(0, 3, kUtf8ByteOrderMark) == 0) line.erase(0, 3);
    const std::string content = trim_line(line.substr(0, line.find('#')));
    if (content == "[]") line = "[.]";
    const bool header = !content.empty() && content.front() == '[' && content.back() == ']';
    const std::string::size_type equals = content.find('=');
    if (!header && equals != std::string::npos && trim_line(content.substr(0, equals)).empty()) {
      throw ConfigSyntaxError(content, "no key before '='");
    }
    return true;
  }

 private:
  std::istream& in_;
  std::size_t& lines_read_;
};

// Reads a configuration text's assignments one at a time and hands each to
// `apply(name, values)` (the name without any prefix but its sections'), which
// returns whether to go on. A line that is neither a header nor an assignment
// throws ConfigSyntaxError; the reader's other errors pass through. When an
// error leaves, `*lines_read` (if given) is the number of the line it is about.
template <typename Apply>
void for_each_assignment(std::istream& in, Apply apply, std::size_t* lines_read = nullptr) {
  // "*" admits every name, so no assignment is refused for its name.
  const std::set<std::string> allowed_names{"*"};
  std::size_t lines = 0;
  if (lines_read == nullptr) lines_read = &lines;
  *lines_read = 0;
  try {
    ConfigLineReader reader(in, allowed_names, *lines_read);
    po::detail::common_config_file_iterator& it = reader;
    const po::detail::common_config_file_iterator end;
    for (; it != end; ++it) {
      if (!apply(it->string_key, it->value)) return;
    }
  } catch (const ConfigSyntaxError&) {
    throw;
  } catch (const po::invalid_config_file_syntax& e) {
    throw ConfigSyntaxError(e.tokens());
  }
}

std::string key_prefix(const std::string& prefix) { return prefix.empty() ? prefix : prefix + "."; }

std::string to_string_or_empty(const char* text) {
  return text ? std::string(text) : std::string();
}

// The whole decompressed content of a zlib stream (RFC 1950). Throws unless the
// stream reaches its end marker with a matching checksum, so that a damaged file
// is never applied in part, and when the text would exceed
// Config::kMaxInflatedFileBytes: a few hundred kilobytes of zlib can expand a
// thousandfold, and no configuration text comes near the limit.
std::string decompress_zlib_file(std::istream& file, const std::string& path) {
  boost::iostreams::filtering_istreambuf in;
  in.push(boost::iostreams::zlib_decompressor());
  in.push(file);
  std::string text;
  char buffer[4096];
  try {
    for (std::streamsize n; (n = in.sgetn(buffer, sizeof buffer)) > 0;) {
      if (text.size() + static_cast<std::size_t>(n) > Config::kMaxInflatedFileBytes) {
        throw std::runtime_error("damaged compressed configuration file '" + path +
                                 "': text longer than " + std::to_string(Config::kMaxInflatedFileBytes) +
                                 " bytes");
      }
      text.append(buffer, n);
    }
  } catch (const boost::iostreams::zlib_error& e) {
    const bool cut_short = e.error() == boost::iostreams::zlib::buf_error;
    throw std::runtime_error("damaged compressed configuration file '" + path +
                             "': " + (cut_short ? "data ends early" : "invalid data or checksum"));
  }
  if (!in.component<boost::iostreams::zlib_decompressor>(0)->eof()) {
    throw std::runtime_error("damaged compressed configuration file '" + path +
                             "': data ends early");
  }
  return text;
}

// Whether a file error means that there is no file at the path: a missing
// file, or a folder on the way that is not one. Such a file is skipped
// without a word.
bool no_such_file(int error) { return error == ENOENT || error == ENOTDIR; }

// Why a configuration file that is there is not read, for its message: it is
// longer than the longest text, or it cannot be read (no permission, or not a
// regular file: a folder, a named pipe, a device).
std::string unread_file(const std::string& path, int error) {
  if (error == EFBIG) {
    return "configuration file '" + path + "' is longer than " + std::to_string(Config::kMaxInflatedFileBytes) +
           " bytes";
  }
  return "configuration file '" + path + "' cannot be read: " + file_error_text(error);
}

}  // namespace

Config::Config() : overlay_(nullptr) {}

Config::Config(const char* base_name, const char* device_name) : overlay_(nullptr) {
  const std::string base = to_string_or_empty(base_name);
  load_builtin(base);
  load_builtin(base + "_" + to_string_or_empty(device_name));
}

Config::Config(const std::string& path) : overlay_(nullptr) { load_file(path, std::string()); }

Config::Config(const char* path) : overlay_(nullptr) {
  load_file(to_string_or_empty(path), std::string());
}

Config::Config(const Config& other) : overlay_(nullptr) {
  boost::mutex::scoped_lock lock(other.mutex_);
  overlay_ = other.overlay_;
  values_ = other.values_;
}

Config::~Config() {}

Config::ValueList Config::make_value(const std::string& text) { return ValueList(1, text); }

namespace {
// The calling thread's overlay and the store it belongs to.
thread_local const Config* thread_overlay_owner = nullptr;
thread_local Config* thread_overlay = nullptr;
}  // namespace

template <typename Usable>
const Config::ValueList* Config::find_usable(const char* key, Usable& usable) const {
  if (thread_overlay != nullptr && thread_overlay_owner == this) {
    if (const ValueList* found = thread_overlay->find_usable(key, usable)) return found;
  }
  if (overlay_) {
    if (const ValueList* found = overlay_->find_usable(key, usable)) return found;
  }
  Values::const_iterator it = values_.find(key);
  return it == values_.end() || !usable(it->second) ? nullptr : &it->second;
}

const Config::ValueList* Config::find(const char* key) const {
  const auto any = [](const ValueList&) { return true; };
  return find_usable(key, any);
}

template <typename T, typename Read, typename InRange, typename Format>
T Config::get_or_record(const char* key, const T& default_value, Read read, InRange in_range, Format format) {
  boost::mutex::scoped_lock lock(mutex_);
  const KeyRange* const range = find_key_range(key);
  T value;
  // An empty list is found as it is (the default is recorded for it); a text
  // outside the key's range is passed over.
  const auto usable = [&](const ValueList& list) {
    if (list.empty()) return true;
    const bool read_in_full = read(list.front(), value);
    if (range == nullptr) return true;
    if (read_in_full && in_range(*range, value)) return true;
    report_out_of_range(key, list.front(), *range);
    return false;
  };
  const ValueList* found = find_usable(key, usable);
  if (found && !found->empty()) return value;
  values_[key] = make_value(format(default_value));
  return default_value;
}

std::string Config::get_string(const char* key, const std::string& default_value) {
  const auto same_text = [](const std::string& text, std::string& value) {
    value = text;
    return true;
  };
  const auto in_range = [](const KeyRange& range, const std::string& text) {
    return string_value_in_range(range, text);
  };
  return get_or_record(key, default_value, same_text, in_range, [](const std::string& text) { return text; });
}

bool Config::get_bool(const char* key, bool default_value) {
  boost::mutex::scoped_lock lock(mutex_);
  const ValueList* found = find(key);
  if (found) {
    // An empty list counts as true and is left as it is.
    if (found->empty()) return true;
    return found->front() != "0";
  }
  values_[key] = make_value(default_value ? "1" : "0");
  return default_value;
}

namespace {
template <typename T>
bool number_value_in_range(const KeyRange& range, const T& value) {
  return number_in_range(range, static_cast<double>(value));
}
}  // namespace

int Config::get_int(const char* key, int default_value) {
  return get_or_record(key, default_value, read_leading_number<int>, number_value_in_range<int>,
                       format_number<int>);
}

float Config::get_float(const char* key, float default_value) {
  // A float default is recorded as the double it widens to.
  return get_or_record(key, default_value, read_leading_number<float>, number_value_in_range<float>,
                       [](float value) { return format_number(static_cast<double>(value)); });
}

double Config::get_double(const char* key, double default_value) {
  return get_or_record(key, default_value, read_leading_number<double>, number_value_in_range<double>,
                       format_number<double>);
}

std::vector<int> Config::get_int_list(const char* key, const std::vector<int>& default_value) {
  return get_or_record(key, default_value, read_number_list<int>, list_in_range<int>, format_number_list<int>);
}

std::vector<double> Config::get_double_list(const char* key,
                                            const std::vector<double>& default_value) {
  return get_or_record(key, default_value, read_number_list<double>, list_in_range<double>,
                       format_number_list<double>);
}

std::vector<std::string> Config::get_string_list(const char* key,
                                                 const std::vector<std::string>& default_value) {
  // The items are configuration texts, checked when they enter the store; the
  // reader takes them as they are.
  const auto any = [](const KeyRange&, const std::vector<std::string>&) { return true; };
  return get_or_record(key, default_value, read_string_list, any, format_string_list);
}

Config::ValueList Config::get_values(const char* key) {
  boost::mutex::scoped_lock lock(mutex_);
  const ValueList* found = find(key);
  return found ? *found : ValueList();
}

void Config::set_values(const std::string& key, const ValueList& values) {
  boost::mutex::scoped_lock lock(mutex_);
  values_[key] = values;
}

void Config::set_value(const std::string& key, const std::string& value) {
  set_values(key, make_value(value));
}

bool Config::set_checked_value(const std::string& key, const std::string& value, const std::string& source,
                               std::string* refusal) {
  const KeyRange* const range = find_key_range(key.c_str());
  std::string problem;
  if (range == nullptr || check_config_text(*range, value, problem)) {
    set_value(key, value);
    return true;
  }
  const ValueList current = get_values(key.c_str());
  const std::string line = source + ": " + key + " = " + quoted(value) + " refused (" + problem + "; valid: " +
                           describe_range(*range) + "); the key keeps " +
                           (current.empty() ? std::string("its default") : quoted(current.front()));
  if (refusal != nullptr) {
    *refusal = line;
  } else {
    std::cerr << line << std::endl;
  }
  return false;
}

void Config::append_values(const std::string& key, const ValueList& values) {
  boost::mutex::scoped_lock lock(mutex_);
  ValueList& list = values_[key];
  list.insert(list.end(), values.begin(), values.end());
}

void Config::set_overlay(Config* overlay) {
  boost::mutex::scoped_lock lock(mutex_);
  overlay_ = overlay;
}

void Config::clear_overlay() { set_overlay(nullptr); }

void Config::set_thread_overlay(Config* overlay) {
  thread_overlay_owner = overlay != nullptr ? this : nullptr;
  thread_overlay = overlay;
}

void Config::apply_assignment(const std::string& key, const ValueList& values, const std::string* source) {
  if (source != nullptr && values.size() == 1) {
    set_checked_value(key, values.front(), *source);
  } else {
    set_values(key, values);
  }
}

void Config::read_text(std::istream& in, const std::string& prefix, const std::string* source) {
  const std::string key_start = key_prefix(prefix);
  // Each assignment is applied before the next line is read, so an error keeps
  // the assignments before it.
  for_each_assignment(in, [&](const std::string& name, const ValueList& values) {
    apply_assignment(key_start + name, values, source);
    return true;
  });
}

void Config::parse_file_text(const std::string& text, const std::string& source,
                             std::vector<Assignment>& assignments) {
  assignments.clear();
  std::istringstream in(text);
  std::size_t line = 0;
  try {
    for_each_assignment(
        in,
        [&](const std::string& name, const ValueList& values) {
          assignments.emplace_back(name, values);
          return true;
        },
        &line);
  } catch (const std::exception& e) {
    throw std::runtime_error("configuration file '" + source + "', line " + std::to_string(line) + ": " +
                             e.what() + "; nothing of the file is applied");
  }
}

void Config::apply_file_assignments(const std::vector<Assignment>& assignments, const std::string& prefix,
                                    const std::string& source) {
  const std::string key_start = key_prefix(prefix);
  for (const Assignment& assignment : assignments)
    apply_assignment(key_start + assignment.first, assignment.second, &source);
}

void Config::load_text(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  read_text(in, prefix, nullptr);
}

bool Config::check_text(const std::string& text, std::string& problem) {
  std::istringstream in(text);
  bool valid = true;
  try {
    for_each_assignment(in, [&](const std::string& key, const ValueList& values) {
      const KeyRange* const range = find_key_range(key.c_str());
      if (range == nullptr || values.empty()) return true;
      std::string value_problem;
      valid = check_config_text(*range, values.front(), value_problem);
      if (!valid) {
        problem = key + " = " + quoted(values.front()) + ": " + value_problem + " (valid: " +
                  describe_range(*range) + ")";
      }
      return valid;
    });
  } catch (const std::exception& e) {
    // A syntax error, or another of the reader's errors (e.g. a line whose key
    // is empty).
    problem = e.what();
    return false;
  }
  return valid;
}

void Config::load_builtin(const std::string& name) {
  const std::map<std::string, std::string>::const_iterator it = builtin_config_texts.find(name);
  if (it == builtin_config_texts.end()) return;
  try {
    load_text(it->second, std::string());
  } catch (const std::exception& e) {
    std::cerr << "Exception: " << e.what() << std::endl;
  }
}

void Config::load_file(const std::string& path, const std::string& prefix, const char* caller) {
  // "x.conf" is looked for first as its compressed sibling "x.hash"; any other
  // path names a compressed file itself.
  const std::string suffix = "conf";
  const bool conf_path = path.size() >= 5 && path.compare(path.size() - 4, 4, suffix) == 0;
  const std::string compressed_path = conf_path ? path.substr(0, path.size() - 4) + "hash" : path;
  const std::string call = caller != nullptr ? std::string(caller) + ": " : std::string();
  const auto report = [&call](const std::string& message) {
    std::cerr << "Exception: " << call << message << std::endl;
  };
  // A path that names no regular file (a folder, a named pipe) is never
  // waited on. No file longer than the longest text is read (a compressed one
  // would inflate to more).
  std::string contents;
  int error = 0;
  std::vector<Assignment> assignments;
  // Why the compressed file changes nothing; empty when there is none.
  std::string compressed_problem;
  bool compressed_read = false;
  if (read_regular_file(compressed_path, kMaxInflatedFileBytes, contents, &error)) {
    try {
      std::istringstream compressed(contents);
      parse_file_text(decompress_zlib_file(compressed, compressed_path), compressed_path, assignments);
      compressed_read = true;
    } catch (const std::exception& e) {
      compressed_problem = e.what();
    }
  } else if (!no_such_file(error)) {
    compressed_problem = unread_file(compressed_path, error);
  }
  if (compressed_read) {
    // The compressed file wins over the plain one beside it, which is then
    // not read: said, so that edits of the plain file are not lost without a
    // word.
    struct stat plain;
    if (conf_path && ::stat(path.c_str(), &plain) == 0 && S_ISREG(plain.st_mode)) {
      std::cerr << call << "configuration file '" << path << "' is not read: its compressed sibling '"
                << compressed_path << "' is read in its place" << std::endl;
    }
    try {
      apply_file_assignments(assignments, prefix, compressed_path);
    } catch (const std::exception& e) {
      report(e.what());
    }
    return;
  }
  // A compressed sibling that is missing or changes nothing (it cannot be
  // read, is too long, damaged, or has a wrong line) leaves the plain file to
  // be read.
  if (!conf_path) {
    if (!compressed_problem.empty()) report(compressed_problem);
    return;
  }
  if (!read_regular_file(path, kMaxInflatedFileBytes, contents, &error)) {
    if (!compressed_problem.empty()) report(compressed_problem);
    if (!no_such_file(error)) report(unread_file(path, error));
    return;
  }
  if (!compressed_problem.empty()) report(compressed_problem + "; '" + path + "' is read in its place");
  try {
    parse_file_text(contents, path, assignments);
    apply_file_assignments(assignments, prefix, path);
  } catch (const std::exception& e) {
    report(e.what());
  }
}

void Config::parse(int argc, const char* const argv[], const std::string& positional_name,
                   const std::string& prefix) {
  // argv[0] is the program name; a missing vector or a NULL entry ends the line.
  std::vector<std::string> arguments;
  for (int i = 1; argv && i < argc && argv[i]; ++i) arguments.push_back(argv[i]);

  const po::options_description no_options;
  po::positional_options_description positional;
  positional.add(positional_name.c_str(), -1);
  const po::parsed_options parsed = po::command_line_parser(arguments)
                                        .options(no_options)
                                        .positional(positional)
                                        .allow_unregistered()
                                        .run();
  const std::string key_start = key_prefix(prefix);
  for (const po::option& option : parsed.options) {
    if (option.string_key == positional_name) {
      append_values(key_start + option.string_key, option.value);
    } else {
      set_values(key_start + option.string_key, option.value);
    }
  }
}

void Config::clear() {
  boost::mutex::scoped_lock lock(mutex_);
  values_.clear();
  overlay_ = nullptr;
}

}  // namespace slam

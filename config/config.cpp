#include "config/config.h"

#include <locale>
#include <sstream>

#include <boost/tokenizer.hpp>

namespace slam {

Config global_config;

namespace {

// Numbers are read and written in the classic "C" locale whatever the process
// locale is, so that a configuration text means the same on every device.
template <typename T>
T read_number(const std::string& text) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  T value = T();
  in >> value;
  return value;
}

template <typename T>
std::string format_number(T value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

// Splits a number list at every ',' and drops empty items.
template <typename T>
std::vector<T> read_number_list(const std::string& text) {
  std::vector<T> result;
  typedef boost::tokenizer<boost::char_separator<char>> Tokenizer;
  boost::char_separator<char> separator(",");
  for (const std::string& item : Tokenizer(text, separator)) result.push_back(read_number<T>(item));
  return result;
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

std::vector<std::string> read_string_list(const std::string& text) {
  std::vector<std::string> result;
  if (text.empty()) return result;
  typedef boost::tokenizer<boost::escaped_list_separator<char>> Tokenizer;
  boost::escaped_list_separator<char> separator('\\', ',', '"');
  for (const std::string& item : Tokenizer(text, separator)) result.push_back(item);
  return result;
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

}  // namespace

Config::Config() : overlay_(nullptr) {}

Config::Config(const Config& other) : overlay_(nullptr) {
  boost::mutex::scoped_lock lock(other.mutex_);
  overlay_ = other.overlay_;
  values_ = other.values_;
}

Config::~Config() {}

Config::ValueList Config::make_value(const std::string& text) { return ValueList(1, text); }

const Config::ValueList* Config::find(const std::string& key) const {
  if (overlay_) {
    if (const ValueList* found = overlay_->find(key)) return found;
  }
  Values::const_iterator it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::string Config::get_string(const char* key, const std::string& default_value) {
  boost::mutex::scoped_lock lock(mutex_);
  const ValueList* found = find(key);
  if (found && !found->empty()) return found->front();
  values_[key] = make_value(default_value);
  return default_value;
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

int Config::get_int(const char* key, int default_value) {
  boost::mutex::scoped_lock lock(mutex_);
  const ValueList* found = find(key);
  if (found && !found->empty()) return read_number<int>(found->front());
  values_[key] = make_value(format_number(default_value));
  return default_value;
}

float Config::get_float(const char* key, float default_value) {
  boost::mutex::scoped_lock lock(mutex_);
  const ValueList* found = find(key);
  if (found && !found->empty()) return read_number<float>(found->front());
  values_[key] = make_value(format_number(static_cast<double>(default_value)));
  return default_value;
}

double Config::get_double(const char* key, double default_value) {
  boost::mutex::scoped_lock lock(mutex_);
  const ValueList* found = find(key);
  if (found && !found->empty()) return read_number<double>(found->front());
  values_[key] = make_value(format_number(default_value));
  return default_value;
}

std::vector<int> Config::get_int_list(const char* key, const std::vector<int>& default_value) {
  boost::mutex::scoped_lock lock(mutex_);
  const ValueList* found = find(key);
  if (found && !found->empty()) return read_number_list<int>(found->front());
  values_[key] = make_value(format_number_list(default_value));
  return default_value;
}

std::vector<double> Config::get_double_list(const char* key,
                                            const std::vector<double>& default_value) {
  boost::mutex::scoped_lock lock(mutex_);
  const ValueList* found = find(key);
  if (found && !found->empty()) return read_number_list<double>(found->front());
  values_[key] = make_value(format_number_list(default_value));
  return default_value;
}

std::vector<std::string> Config::get_string_list(const char* key,
                                                 const std::vector<std::string>& default_value) {
  boost::mutex::scoped_lock lock(mutex_);
  const ValueList* found = find(key);
  if (found && !found->empty()) return read_string_list(found->front());
  values_[key] = make_value(format_string_list(default_value));
  return default_value;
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

void Config::clear() {
  boost::mutex::scoped_lock lock(mutex_);
  values_.clear();
  overlay_ = nullptr;
}

}  // namespace slam

// The configuration store: every tunable parameter of the kit as a named key
// holding a list of value texts.
//
// One global store, slam::global_config, serves the whole system. Components read
// their parameters through the typed getters, which take a default and record it
// in the store when the key is missing, so the first default asked for a key wins.
// An optional overlay store is searched first (the image-target finder installs a
// search strategy's store there); defaults are always recorded in the store the
// getter is called on, never in its overlay.
//
// Thread safety: every operation except begin()/end() locks this store's mutex for
// its whole duration, so "look up and record the default" is one atomic step. A
// lookup through an overlay does not lock the overlay; its owner must not change or
// destroy it while it is installed.
#ifndef ORBWEAVE_CONFIG_CONFIG_H
#define ORBWEAVE_CONFIG_CONFIG_H

#include <istream>
#include <map>
#include <string>
#include <vector>

#include <boost/thread/mutex.hpp>

namespace slam {

class Config {
 public:
  typedef std::vector<std::string> ValueList;
  typedef std::map<std::string, ValueList> Values;

  Config();
  Config(const Config& other);
  // Loads the built-in text named `base_name`, then the one named
  // `base_name` + "_" + `device_name`.
  Config(const char* base_name, const char* device_name);
  // Loads a configuration file (compressed or plain) with an empty prefix.
  explicit Config(const std::string& path);
  explicit Config(const char* path);
  ~Config();

  Config& operator=(const Config&) = delete;

  std::string get_string(const char* key, const std::string& default_value);
  bool get_bool(const char* key, bool default_value);
  int get_int(const char* key, int default_value);
  float get_float(const char* key, float default_value);
  double get_double(const char* key, double default_value);
  std::vector<int> get_int_list(const char* key, const std::vector<int>& default_value);
  std::vector<double> get_double_list(const char* key, const std::vector<double>& default_value);
  // Throws boost::escaped_list_error for a malformed escape; nothing is recorded then.
  std::vector<std::string> get_string_list(const char* key,
                                           const std::vector<std::string>& default_value);

  // The key's whole value list, overlay first; a copy, empty when the key exists
  // nowhere. Records nothing.
  ValueList get_values(const char* key);

  void set_values(const std::string& key, const ValueList& values);
  void set_value(const std::string& key, const std::string& value);
  // Appends to this store's own list for the key (the overlay is not consulted).
  void append_values(const std::string& key, const ValueList& values);

  void set_overlay(Config* overlay);
  void clear_overlay();

  // Removes every entry and clears the overlay.
  void clear();

  // Reads a configuration text; a non-empty prefix P puts "P." in front of every key.
  // Lets the reader's exceptions through; assignments before a failing line stay.
  void load_text(const std::string& text, const std::string& prefix);
  // Reads a built-in text by name; unknown names do nothing. Errors are reported
  // on standard error as "Exception: <message>" and end the reading there.
  void load_builtin(const std::string& name);
  // Reads a configuration file: for a path ending in "conf" the sibling ending in
  // "hash" is tried first as a zlib stream; other paths are always read as zlib
  // streams. Errors are reported like load_builtin's.
  void load_file(const std::string& path, const std::string& prefix);
  // Reads a command line: the positional option's values are appended, every
  // other option's values replace the key's list.
  void parse(int argc, const char* const argv[], const std::string& positional_name,
             const std::string& prefix);

  // This store's own entries in key order, without locking.
  Values::iterator begin() { return values_.begin(); }
  Values::iterator end() { return values_.end(); }
  Values::const_iterator begin() const { return values_.begin(); }
  Values::const_iterator end() const { return values_.end(); }

 private:
  // Overlay-first lookup; the caller holds this store's lock.
  const ValueList* find(const std::string& key) const;
  static ValueList make_value(const std::string& text);
  void read_text(std::istream& in, const std::string& prefix);

  Config* overlay_;
  mutable boost::mutex mutex_;
  Values values_;
};

// The one store that every component reads.
extern Config global_config;

}  // namespace slam

#endif  // ORBWEAVE_CONFIG_CONFIG_H

// The configuration store: every tunable parameter of the kit as a named key
// holding a list of value texts.
//
// One global store, slam::global_config, serves the whole system. Components read
// their parameters through the typed getters, which take a default and record it
// in the store when the key is missing, so the first default asked for a key wins.
// An optional overlay store is searched first, and before it an optional
// overlay of the calling thread (the image-target finder installs a search
// strategy's store there for its scanner thread); defaults are always recorded
// in the store the getter is called on, never in an overlay.
//
// Every key the kit reads has a range of valid values (config/key_ranges.h).
// Values from the host enter through set_checked_value() and load_file(),
// which refuse a text outside its key's range and keep the previous value. The
// typed getters check what they read again, whichever way it arrived: a text
// outside its key's range is passed over with one line on standard error, and
// the lookup goes on to the next store (an overlay's refused value leaves the
// store's own one) or records and returns the default, as for a missing key.
// The check costs a binary search in the range table and a comparison; it
// allocates nothing for numbers, flags and choices.
//
// Thread safety: every operation except begin()/end() locks this store's mutex for
// its whole duration, so "look up and record the default" is one atomic step. A
// lookup through an overlay does not lock the overlay; its owner must not change or
// destroy it while it is installed.
#ifndef ORBWEAVE_CONFIG_CONFIG_H
#define ORBWEAVE_CONFIG_CONFIG_H

#include <cstddef>
#include <functional>
#include <istream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/thread/mutex.hpp>

namespace slam {

class Config {
 public:
  typedef std::vector<std::string> ValueList;
  // Ordered by std::less<> so that lookups by a C string make no std::string
  // (the pyramid reads its filter keys on every frame without allocating).
  typedef std::map<std::string, ValueList, std::less<>> Values;

  // Longest text a compressed configuration file may inflate to (16 MiB), and
  // the longest configuration file, plain or compressed, that is read.
  static constexpr std::size_t kMaxInflatedFileBytes = std::size_t(16) << 20;

  Config();
  // Copies the entries and the overlay pointer; the copy has its own mutex.
  Config(const Config& other);
  // Loads the built-in text named `base_name`, then the one named
  // `base_name` + "_" + `device_name` (a NULL name counts as empty).
  Config(const char* base_name, const char* device_name);
  // Loads a configuration file (compressed or plain) with an empty prefix.
  explicit Config(const std::string& path);
  explicit Config(const char* path);
  ~Config();

  Config& operator=(const Config&) = delete;

  // Typed getters. Each reads the first text of the key's list (overlay first)
  // whose value lies inside the key's range (see above):
  // get_bool is false only for the text "0"; numbers are the text's leading
  // number (read_leading_number, config/key_ranges.h: classic locale, up to the
  // first character that cannot continue the number, finite); number lists
  // split at ',' and drop empty items; string lists follow
  // boost's escaped list rules (backslash escapes, '"' quotes, ',' separates). A key
  // that is missing, or whose list is empty, gets the default recorded in this
  // store as a one-text list ("1"/"0", %g-style numbers with six significant
  // digits, ','-joined lists) and the default is returned; get_bool alone answers
  // true for an empty list and records nothing.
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

  // Store a key's texts as given; the getters still check them as they read.
  void set_values(const std::string& key, const ValueList& values);
  void set_value(const std::string& key, const std::string& value);
  // Sets a value from outside the kit (the C interface, a configuration file):
  // for a key with a range the whole text must be a value inside it
  // (check_config_text). A refused text leaves the store as it was and writes
  // one line to standard error: "<source>: <key> = "<text>" refused (<why>;
  // valid: <range>); the key keeps "<current text>"" (or "its default" when the
  // key is not set); with a non-null `refusal` that line (without its line
  // end) goes there instead, for the caller to say. Keys without a range are
  // stored as given. Returns whether the value was stored.
  bool set_checked_value(const std::string& key, const std::string& value, const std::string& source,
                         std::string* refusal = nullptr);
  // Appends to this store's own list for the key (the overlay is not consulted).
  void append_values(const std::string& key, const ValueList& values);

  void set_overlay(Config* overlay);
  void clear_overlay();
  // Makes `overlay` an overlay of this store for the calling thread's lookups
  // only, searched before the store's own overlay (null removes it). Lookups on
  // other threads never see it, so a worker can run with values of its own
  // without changing what the rest of the kit reads. The calling thread must
  // remove it before `overlay` is changed or destroyed.
  void set_thread_overlay(Config* overlay);

  // Removes every entry and clears the overlay.
  void clear();

  // Configuration text syntax, line by line: '#' starts a comment; blank lines are
  // skipped; "[name]" makes "name." the prefix of the keys that follow; "key = value"
  // sets the key's list to the one trimmed value text (a later assignment replaces
  // it). Lists are written inside one value with commas.

  // Reads a configuration text; a non-empty prefix P puts "P." in front of every key
  // (before the section prefixes). Each assignment is applied as it is read. Lets the
  // reader's exceptions through, so the assignments before a failing line stay; a
  // line that is neither a header nor an assignment throws a
  // boost::program_options::invalid_config_file_syntax whose message is
  // "unrecognized line in '<trimmed line>'".
  void load_text(const std::string& text, const std::string& prefix);
  // Reads a built-in text by name; unknown names do nothing. Errors are reported
  // on standard error as "Exception: <message>" and end the reading there.
  void load_builtin(const std::string& name);
  // Reads a configuration file: for a path ending in "conf" the sibling ending in
  // "hash" is tried first as a zlib stream, and the path itself is read as plain
  // text only when the sibling is missing or changes nothing (below); other
  // paths are always read as zlib streams. A file is read whole, and a
  // compressed one decompressed whole, before any of it is applied: a file
  // with a syntax error on any line, or a damaged compressed one (bad data,
  // wrong checksum, cut short, or text longer than kMaxInflatedFileBytes),
  // changes nothing. A path where there is no file (missing, or a folder on
  // the way is not one) is skipped silently. A file that is there but cannot
  // be read (no permission, or not a regular file: a folder, a named pipe, a
  // device; never waited on, see regular_file.h) or is longer than
  // kMaxInflatedFileBytes is not read.
  // Errors are reported on standard error as one line "Exception: <caller>:
  // <message>" naming the file ("<caller>: " only when `caller` is given), a
  // syntax error with its line number: "configuration file '<path>', line <n>:
  // unrecognized line in '<line>'; nothing of the file is applied". The line
  // about a compressed sibling that changes nothing ends in "; '<path>' is
  // read in its place" when the plain file is read instead. A compressed
  // sibling that is read while a plain file stands beside it is said in one
  // line "<caller>: configuration file '<path>' is not read: its compressed
  // sibling '<sibling>' is read in its place".
  // Each value is set with set_checked_value (the path is the source of its
  // messages), so a value outside its key's range is refused and the rest of
  // the file applies.
  // Keys without a range (the host application's own) are stored quietly.
  void load_file(const std::string& path, const std::string& prefix, const char* caller = nullptr);
  // Reads a command line with boost.program_options (argv[0] is the program name):
  // values of the positional option are appended to its key, every other option's
  // values replace its key's list. Keys get the prefix as in load_text. The
  // parser's exceptions are let through.
  void parse(int argc, const char* const argv[], const std::string& positional_name,
             const std::string& prefix);

  // Checks a configuration text without loading it: true when it has no syntax
  // error and every value of a key with a range passes check_config_text;
  // otherwise `problem` names the first fault. The image-target finder's
  // strategy texts are checked so when the host sets them.
  static bool check_text(const std::string& text, std::string& problem);

  // This store's own entries in key order, without locking.
  Values::iterator begin() { return values_.begin(); }
  Values::iterator end() { return values_.end(); }
  Values::const_iterator begin() const { return values_.begin(); }
  Values::const_iterator end() const { return values_.end(); }

 private:
  // Overlay-first lookup; the caller holds this store's lock.
  const ValueList* find(const char* key) const;
  // The same lookup passing over every entry that `usable` refuses.
  template <typename Usable>
  const ValueList* find_usable(const char* key, Usable& usable) const;
  // The steps every typed getter but get_bool shares, under one lock: `read`
  // the first text of the key's list when there is one whose value is
  // `in_range` of the key's range (texts of keys without a range are taken as
  // read), else record `format(default_value)` in this store and return the
  // default.
  template <typename T, typename Read, typename InRange, typename Format>
  T get_or_record(const char* key, const T& default_value, Read read, InRange in_range, Format format);
  static ValueList make_value(const std::string& text);
  // Sets one assignment of a text; with a non-null `source` through
  // set_checked_value.
  void apply_assignment(const std::string& key, const ValueList& values, const std::string* source);
  // Applies a text's assignments as they are read; with a non-null `source`
  // each goes through set_checked_value.
  void read_text(std::istream& in, const std::string& prefix, const std::string* source);
  // One assignment of a text: the key (with its sections' prefix) and its texts.
  typedef std::pair<std::string, ValueList> Assignment;
  // Reads a configuration file's whole text, read from `source`, into
  // `assignments` before any of it is applied: a wrong line anywhere throws a
  // std::runtime_error naming the file and the line.
  static void parse_file_text(const std::string& text, const std::string& source,
                              std::vector<Assignment>& assignments);
  // Applies a file's assignments, each through set_checked_value.
  void apply_file_assignments(const std::vector<Assignment>& assignments, const std::string& prefix,
                              const std::string& source);

  Config* overlay_;
  mutable boost::mutex mutex_;
  Values values_;
};

// The one store that every component reads. Built before main() and never
// destroyed: the kit's worker threads may still read it while the process exits
// and static objects are being destroyed.
extern Config& global_config;

}  // namespace slam

#endif  // ORBWEAVE_CONFIG_CONFIG_H

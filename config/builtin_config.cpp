#include "config/builtin_config.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iostream>

#include "config/config.h"

namespace slam {

namespace {

// Set by the first orbweave_init_config() of a process (or after a context was
// destroyed); an atomic so that test-and-set is one step.
std::atomic<bool> config_loaded(false);

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::vector<std::string> config_section_names(const std::string& machine_name) {
  const std::string& s = machine_name;
  std::vector<std::string> names(1, s);
  // Walk back from the second-to-last character and cut the name after the last
  // letter of a letter run that is followed by a non-letter ("iPhone" of
  // "iPhone4,1") and before a comma ("iPhone4"), keeping at most two such prefixes.
  // The first two characters are never examined, so short names yield none.
  for (std::ptrdiff_t n = static_cast<std::ptrdiff_t>(s.size()) - 2; n >= 2 && names.size() < 3;
       --n) {
    if (s[n] == ',') {
      names.push_back(s.substr(0, n));
    } else if (is_ascii_letter(s[n]) && !is_ascii_letter(s[n + 1])) {
      names.push_back(s.substr(0, n + 1));
    }
  }
  names.push_back("iOS");
  std::reverse(names.begin(), names.end());
  const std::size_t count = names.size();
  for (std::size_t i = 0; i < count; ++i) names.push_back("SDK_" + names[i]);
  return names;
}

void clear_config_loaded_flag() { config_loaded.store(false); }

bool is_config_loaded() { return config_loaded.load(); }

}  // namespace slam

extern "C" void orbweave_init_config(const char* machine_name) {
  // Part of the C interface: nothing may escape to the host.
  try {
    if (slam::config_loaded.exchange(true)) return;
    slam::global_config.clear();
    slam::global_config.load_builtin("Orbweave");
    for (const std::string& name : slam::config_section_names(machine_name ? machine_name : "")) {
      slam::global_config.load_builtin("Orbweave_" + name);
    }
  } catch (const std::exception& error) {
    std::cerr << "orbweave_init_config: " << error.what() << std::endl;
  }
}

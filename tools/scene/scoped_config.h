// Helper for tests and benchmarks: configuration values set for one scope.
#ifndef ORBWEAVE_TOOLS_SCENE_SCOPED_CONFIG_H
#define ORBWEAVE_TOOLS_SCENE_SCOPED_CONFIG_H

#include <string>

#include "config/builtin_config.h"
#include "config/config.h"

namespace support {

// Remembers the global store's entries at construction and puts exactly those
// back at destruction (keys set or recorded meanwhile are removed again).
class ScopedConfig {
 public:
  ScopedConfig() : saved_(slam::global_config) {}
  ScopedConfig(const std::string& key, const std::string& value) : ScopedConfig() { set(key, value); }
  ~ScopedConfig() {
    slam::global_config.clear();
    for (const auto& entry : saved_) slam::global_config.set_values(entry.first, entry.second);
  }
  ScopedConfig(const ScopedConfig&) = delete;
  ScopedConfig& operator=(const ScopedConfig&) = delete;

  void set(const std::string& key, const std::string& value) { slam::global_config.set_value(key, value); }
  // Empties the store: every getter answers its coded default (and records it).
  void clear() { slam::global_config.clear(); }
  // Empties the store and loads the built-in base text alone, without the
  // defaults that earlier tests recorded.
  void reset_to_base() {
    slam::global_config.clear();
    slam::global_config.load_text(slam::builtin_config_texts.at("Orbweave"), "");
  }

 private:
  slam::Config saved_;
};

// A ScopedConfig that starts from the built-in base text "Orbweave", the values
// the kit runs with (the getters' coded defaults switch some features off, e.g.
// slam.tracker.ssd_threshold 0 accepts no match).
class ScopedBaseConfig : public ScopedConfig {
 public:
  ScopedBaseConfig() { slam::global_config.load_text(slam::builtin_config_texts.at("Orbweave"), ""); }
};

}  // namespace support

#endif  // ORBWEAVE_TOOLS_SCENE_SCOPED_CONFIG_H

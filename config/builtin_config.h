// The kit's built-in configuration: one base text and texts per device model, and
// the choice of device texts from the machine name that the host reports.
//
// At context creation orbweave_init_config() resets slam::global_config and loads
// the base text "Orbweave", then "Orbweave_<name>" for every device name derived
// from the machine name, most general first, so the most specific text wins. This
// happens once per process until clear_config_loaded_flag() (called when the
// context is destroyed) allows the next creation to load again.
#ifndef ORBWEAVE_CONFIG_BUILTIN_CONFIG_H
#define ORBWEAVE_CONFIG_BUILTIN_CONFIG_H

#include <map>
#include <string>
#include <vector>

namespace slam {

// Text name to configuration text; filled before main(), never changed and never
// destroyed, so any thread may read it, also while the process exits.
extern const std::map<std::string, std::string>& builtin_config_texts;

// The device names for a machine name, from the most general to the name itself,
// followed by the same names with "SDK_" in front. "iPhone4,1" gives iOS, iPhone,
// iPhone4, iPhone4,1, SDK_iOS, SDK_iPhone, SDK_iPhone4, SDK_iPhone4,1.
std::vector<std::string> config_section_names(const std::string& machine_name);

// Lets the next orbweave_init_config() load the configuration again. Called by the
// context's destruction; not meant to run while a context is being created.
void clear_config_loaded_flag();

// Whether orbweave_init_config() has loaded the configuration (and the next
// call will not start it afresh).
bool is_config_loaded();

}  // namespace slam

extern "C" {

// Loads the built-in configuration for the device into slam::global_config, once
// per process (see above). A NULL machine name counts as the empty name. Runs on
// the thread that creates the context. A function of the C interface
// (api/orbweave.h), so it has default visibility in the otherwise hidden library.
__attribute__((visibility("default"))) void orbweave_init_config(const char* machine_name);

}  // extern "C"

#endif  // ORBWEAVE_CONFIG_BUILTIN_CONFIG_H

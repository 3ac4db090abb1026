#include "config/debug_settings.h"

namespace slam {

// Deliberately never deleted (see debug_settings.h).
DebugSettings& debug_settings = *new DebugSettings();

}  // namespace slam

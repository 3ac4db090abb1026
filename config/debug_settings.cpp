#include "config/debug_settings.h"

namespace slam {

DebugSettings debug_settings;

}  // namespace slam

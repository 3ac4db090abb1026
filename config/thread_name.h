// Naming of the kit's worker threads, so that they show up by role in debuggers
// and profilers.
#ifndef ORBWEAVE_CONFIG_THREAD_NAME_H
#define ORBWEAVE_CONFIG_THREAD_NAME_H

#include <string>

namespace slam {

// Names the calling thread. The platform accepts at most 15 bytes, so a longer
// name is cut to its first 15 ("MapperProcessQueue" becomes "MapperProcessQu").
// Never fails its caller: a name the platform refuses leaves the thread as it was.
void set_thread_name(const std::string& name);

}  // namespace slam

#endif  // ORBWEAVE_CONFIG_THREAD_NAME_H

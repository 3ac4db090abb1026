/* A host that is a shared object (as a JNI library, a Python module or an
 * engine plug-in is), with the static kit linked into it. */
#include "host_checks.h"

int orbweave_plugin_run(const char* model_path) { return orbweave_host_checks(model_path); }

/* Opens a plug-in with dlopen and runs it: loader [--global LIBRARY.so]
 * PLUGIN.so [MODEL]. With --global, first opens a library of the host's own
 * into the global scope (RTLD_GLOBAL), where its names can reach the plug-in. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

typedef int (*plugin_run)(const char*);

int main(int argc, char** argv) {
  void* plugin;
  plugin_run run;
  int status;
  if (argc > 2 && strcmp(argv[1], "--global") == 0) {
    if (dlopen(argv[2], RTLD_NOW | RTLD_GLOBAL) == NULL) {
      fprintf(stderr, "loader: %s\n", dlerror());
      return 1;
    }
    argc -= 2;
    argv += 2;
  }
  if (argc < 2) {
    fprintf(stderr, "usage: loader [--global LIBRARY.so] PLUGIN.so [MODEL]\n");
    return 2;
  }
  plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == NULL) {
    fprintf(stderr, "loader: %s\n", dlerror());
    return 1;
  }
  /* The detour through a data pointer is how POSIX hands out functions. */
  *(void**)(&run) = dlsym(plugin, "orbweave_plugin_run");
  if (run == NULL) {
    fprintf(stderr, "loader: %s\n", dlerror());
    return 1;
  }
  status = run(argc > 2 ? argv[2] : NULL);
  /* The plug-in stays loaded until the process ends, as plug-ins usually do. */
  return status;
}

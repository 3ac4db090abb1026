/* A library of the host's own that happens to define a function under the name
 * of one inside the kit: CLASH_SYMBOL, the linker name of the kit's
 * print_warning_banner (the installation test takes it from the installed
 * library). Loaded globally before the plug-in, as an engine loads its own
 * libraries, it must not replace the kit's function inside the plug-in: the
 * kit's banner still appears on standard error, and this never runs. */
#include <stdio.h>

void host_banner(const void* message) __asm__(CLASH_SYMBOL);

void host_banner(const void* message) {
  (void)message;
  printf("clash: the host's function ran in place of the kit's\n");
  fflush(stdout);
}

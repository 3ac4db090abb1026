/* The checks of the installed kit's consumers, shared by the program and the
 * plug-in (a shared object that a loader opens with dlopen). */
#ifndef ORBWEAVE_TESTS_INSTALL_HOST_CHECKS_H
#define ORBWEAVE_TESTS_INSTALL_HOST_CHECKS_H

/* Runs the kit through a creation, a frame before any motion reading (which
 * the kit drops with a warning banner), grey frames, a start and a destruction;
 * with `model_path` (may be NULL) also registers and activates that image
 * target, which makes the kit scan for it. Prints "consumer: ok VERSION" and
 * returns 0 when every check passes, else 1 with a line per failure on
 * standard error. */
int orbweave_host_checks(const char* model_path);

#endif

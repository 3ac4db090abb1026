/* A host program of the installed kit: consumer [MODEL]. */
#include "host_checks.h"

int main(int argc, char** argv) { return orbweave_host_checks(argc > 1 ? argv[1] : 0); }

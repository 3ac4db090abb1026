// orbweave_sample: plays a recorded session through the demo application and
// the kit, headless, writing screenshots and the camera's trajectory. See
// hardware_controller.h and the README.
#include "hardware_controller.h"

int main(int argc, char** argv) { return run_sample(argc, argv); }

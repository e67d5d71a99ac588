#include "mervok_sdk.h"

// Compiled as C++ by the build: the public header must stand alone there too.
int mervok_header_check_cpp() { return 0; }

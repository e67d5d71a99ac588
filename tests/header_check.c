#include "mervok_sdk.h"

/* Compiled as C11 by the build: the public header must stand alone. */
int mervok_header_check(void) { return 0; }

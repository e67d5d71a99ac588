/* A small host program: loads the library, prints its version and shows the
 * last-error contract. */
#include <stdio.h>

#include "mervok_sdk.h"

int main(void) {
  char *version = mervok_sdk_version();
  printf("mervok_sdk %s\n", version);
  mervok_sdk_string_free(version);

  char *last_error = mervok_sdk_last_error_message();
  printf("last error on a fresh thread: \"%s\"\n", last_error);
  mervok_sdk_string_free(last_error);
  return 0;
}

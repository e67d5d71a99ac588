/* A small host program: creates a client for the platform service named on
 * the command line, calls bootstrap, capabilities and whoami, and prints the
 * answers (or the last error of a failed call). */
#include <stdio.h>
#include <stdlib.h>

#include "mervok_sdk.h"

static int print_answer(const char *label, char *answer) {
  if (answer == NULL) {
    char *error = mervok_sdk_last_error_message();
    fprintf(stderr, "%s failed: %s\n", label, error);
    mervok_sdk_string_free(error);
    return 1;
  }
  printf("%s: %s\n", label, answer);
  mervok_sdk_string_free(answer);
  return 0;
}

int main(int argc, char **argv) {
  const char *base_url = argc > 1 ? argv[1] : "http://127.0.0.1:8080";
  char *version = mervok_sdk_version();
  printf("mervok_sdk %s\n", version);
  mervok_sdk_string_free(version);

  /* A failed call leaves its reason in this thread's last error. */
  if (mervok_sdk_client_new("{}") == NULL) {
    char *error = mervok_sdk_last_error_message();
    printf("creating a client without base_url fails: %s\n", error);
    mervok_sdk_string_free(error);
  }

  char options[1024];
  snprintf(options, sizeof options, "{\"base_url\":\"%s\",\"tenant_id\":\"example-tenant\",\"timeout_secs\":10}",
           base_url);
  mervok_sdk_client *client = mervok_sdk_client_new(options);
  if (client == NULL) return print_answer("client", NULL);

  int failures = 0;
  failures += print_answer("bootstrap", mervok_sdk_bootstrap(client));
  failures += print_answer("capabilities", mervok_sdk_capabilities(client));
  failures += print_answer("whoami", mervok_sdk_whoami(client));
  mervok_sdk_client_free(client);
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

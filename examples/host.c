/* A small host program: creates a client for the platform service named on
 * the command line, calls bootstrap, capabilities and whoami, prepares a local
 * protection for a small payload, and prints the answers (or the last error of
 * a failed call). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

  /* The payload stays in this process: only its digest and size are sent. */
  const char *prepare_request =
      "{\"content_b64\":\"aGVsbG8sIHBsYXRmb3Jt\",\"request\":{\"workload\":{\"application\":\"example-host\"},"
      "\"resource\":{\"kind\":\"document\",\"mime_type\":\"text/plain\"},\"labels\":[\"example\"]}}";
  char *prepared = mervok_sdk_prepare_local_protection(client, prepare_request);
  if (prepared != NULL) {
    /* The content binding is a flat object: print it from its key to its closing brace. */
    const char *binding = strstr(prepared, "\"content_binding\":");
    const char *end = binding != NULL ? strchr(binding, '}') : NULL;
    if (binding != NULL && end != NULL) printf("content binding: %.*s\n", (int)(end - binding + 1), binding);
    mervok_sdk_string_free(prepared);
  } else {
    failures += print_answer("prepare", NULL);
  }
  mervok_sdk_client_free(client);
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

/* A small host program: creates a client for the platform service named on
 * the command line, calls bootstrap, capabilities and whoami, prepares a local
 * protection for a small payload, protects it as an envelope and opens it
 * again, and prints the answers (or the last error of a failed call). */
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

  /* Round trip: protect with an inline key, then open the artifact the
   * result carries as artifact_bytes_b64. A real host keeps its keys safe. */
  const char *key = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
  char request[1024];
  snprintf(request, sizeof request,
           "{\"key_b64\":\"%s\",\"plaintext_b64\":\"aGVsbG8sIHBsYXRmb3Jt\",\"request\":{\"workload\":"
           "{\"application\":\"example-host\"},\"resource\":{\"kind\":\"document\"}}}",
           key);
  char *protected_result = mervok_sdk_protect_bytes_with_envelope(client, request);
  const char *marker = "\"artifact_bytes_b64\":\"";
  const char *start = protected_result != NULL ? strstr(protected_result, marker) : NULL;
  if (start != NULL) {
    start += strlen(marker);
    const char *end = strchr(start, '"');
    size_t length = (size_t)(end - start);
    char *access = malloc(length + 128);
    snprintf(access, length + 128, "{\"key_b64\":\"%s\",\"artifact_bytes_b64\":\"%.*s\"}", key, (int)length, start);
    char *opened = mervok_sdk_access_bytes_with_envelope(client, access);
    const char *plaintext = opened != NULL ? strstr(opened, "\"plaintext_b64\":") : NULL;
    if (plaintext != NULL) {
      const char *plaintext_end = strchr(plaintext + 17, '"');
      printf("envelope round trip: %.*s\n", (int)(plaintext_end - plaintext + 1), plaintext);
    } else {
      failures += print_answer("access", NULL);
    }
    mervok_sdk_string_free(opened);
    free(access);
  } else {
    failures += print_answer("protect", NULL);
  }
  mervok_sdk_string_free(protected_result);

  mervok_sdk_client_free(client);
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}

/* A host built against the installed library only: its header, its shared
 * library and its package files. */
#include <mervok_sdk.h>
#include <stdio.h>
#include <string.h>

/* Two macro levels, so each version number is expanded to its digits before it is turned into a
   string. */
#define STR_(x) #x
#define STR(x) STR_(x)

int main(void) {
  int failures = 0;
  const char *header_version =
      STR(MERVOK_SDK_VERSION_MAJOR) "." STR(MERVOK_SDK_VERSION_MINOR) "." STR(MERVOK_SDK_VERSION_PATCH);
  char *version = mervok_sdk_version();
  /* The library's own answer and the header's separate numbers must both match the header's
     version string. */
  if (strcmp(version, MERVOK_SDK_VERSION_STRING) != 0 || strcmp(header_version, MERVOK_SDK_VERSION_STRING) != 0) {
    fprintf(stderr, "library %s, header %s (%s)\n", version, MERVOK_SDK_VERSION_STRING, header_version);
    failures++;
  }
  mervok_sdk_string_free(version);

  /* Only a client is made here and no call is sent, so nothing needs to be listening on that port. */
  mervok_sdk_client *client = mervok_sdk_client_new("{\"base_url\":\"http://127.0.0.1:9\"}");
  if (client == NULL) {
    fprintf(stderr, "client_new failed\n");
    failures++;
  }
  mervok_sdk_client_free(client);

  if (mervok_sdk_client_new("{}") != NULL) failures++;
  static const char expected_error[] = "Serialization error: invalid JSON argument: missing field `base_url`";
  char *error = mervok_sdk_last_error_message();
  /* Only the expected text's length is compared (sizeof minus its terminator), so anything after
     that prefix still passes. */
  if (strncmp(error, expected_error, sizeof expected_error - 1) != 0) {
    fprintf(stderr, "unexpected last error: %s\n", error);
    failures++;
  }
  mervok_sdk_string_free(error);

  if (failures == 0) puts("consumer ok");
  return failures == 0 ? 0 : 1;
}

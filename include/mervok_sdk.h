/*
 * mervok_sdk: client library of the Mervok data-protection platform.
 *
 * Contract shared by every function below:
 * - Every text the library returns is a new NUL-terminated allocation owned by
 *   the caller, to be released with mervok_sdk_string_free (never with free()).
 *   NUL bytes inside a returned text are replaced by spaces.
 * - A function that can fail returns NULL on failure and stores the reason in
 *   the calling thread's last error (see mervok_sdk_last_error_message); on
 *   success it empties that thread's last error.
 * - Every function may be called from any thread and runs on the caller's
 *   thread; last errors are per thread.
 */
#ifndef MERVOK_SDK_H
#define MERVOK_SDK_H

#if defined(_WIN32)
#define MERVOK_SDK_API __declspec(dllimport)
#else
#define MERVOK_SDK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define MERVOK_SDK_NOEXCEPT noexcept
#else
#define MERVOK_SDK_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handle of a platform client. */
typedef struct mervok_sdk_client mervok_sdk_client;

/*
 * Returns a new text "0.1.0". Never fails, never returns NULL, and leaves the
 * last error untouched. Release it with mervok_sdk_string_free.
 */
MERVOK_SDK_API char *mervok_sdk_version(void) MERVOK_SDK_NOEXCEPT;

/*
 * Returns a new copy of the calling thread's last error text, or a new empty
 * text when there is none. Never returns NULL. Reading it does not clear it:
 * the text stays until the next call on this thread that can fail.
 */
MERVOK_SDK_API char *mervok_sdk_last_error_message(void) MERVOK_SDK_NOEXCEPT;

/*
 * Releases a text returned by any function of this library. NULL is ignored.
 * Releasing anything else, or the same text twice, is undefined. Does not
 * touch the last error.
 */
MERVOK_SDK_API void mervok_sdk_string_free(char *text) MERVOK_SDK_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* MERVOK_SDK_H */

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

/* Version of this header; mervok_sdk_version gives the loaded library's. */
#define MERVOK_SDK_VERSION_MAJOR 0
#define MERVOK_SDK_VERSION_MINOR 1
#define MERVOK_SDK_VERSION_PATCH 0
#define MERVOK_SDK_VERSION_STRING "0.1.0"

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

/*
 * Creates a platform client from an options document (JSON text):
 *   {"base_url": "https://platform.example", "bearer_token": "...",
 *    "tenant_id": "...", "user_id": "...", "timeout_secs": 30,
 *    "headers": {"name": "value"},
 *    "managed_symmetric_key_providers": [
 *      {"kind": "in_memory", "name": "p1", "keys": {"ref": "<base64 of 32 bytes>"}},
 *      {"kind": "command", "name": "p2", "command": "/path/to/program",
 *       "args": [], "env": {}, "supported_transport_modes": ["wrapped_key_reference"]}]}
 * Only base_url is required. Returns a handle owned by the caller (release it
 * with mervok_sdk_client_free), or NULL with the reason in the last error.
 * Nothing is sent to the platform here. A handle may be used by several
 * threads at once; it must not be freed while a call on it is running.
 */
MERVOK_SDK_API mervok_sdk_client *mervok_sdk_client_new(const char *options_json) MERVOK_SDK_NOEXCEPT;

/* Releases a client and everything it holds. NULL is ignored. Does not touch
 * the last error. */
MERVOK_SDK_API void mervok_sdk_client_free(mervok_sdk_client *client) MERVOK_SDK_NOEXCEPT;

/*
 * Platform calls. Each sends one request to the platform service and returns
 * its decoded answer re-encoded as JSON (members the library does not know are
 * dropped, absent optional members appear as null), or NULL with the reason
 * in the last error: "Connection error: ..." (transport), "Server error: HTTP
 * <status>: <body>" (status 400 or above), "Serialization error: ..." (an
 * argument or answer that is not a valid document). client must not be NULL
 * (NULL is reported as an error); request_json is the request record as
 * JSON text and must not be NULL. The answer's content is not judged.
 */
MERVOK_SDK_API char *mervok_sdk_bootstrap(const mervok_sdk_client *client) MERVOK_SDK_NOEXCEPT;
MERVOK_SDK_API char *mervok_sdk_capabilities(const mervok_sdk_client *client) MERVOK_SDK_NOEXCEPT;
MERVOK_SDK_API char *mervok_sdk_whoami(const mervok_sdk_client *client) MERVOK_SDK_NOEXCEPT;
MERVOK_SDK_API char *mervok_sdk_policy_resolve(const mervok_sdk_client *client,
                                               const char *request_json) MERVOK_SDK_NOEXCEPT;
MERVOK_SDK_API char *mervok_sdk_protection_plan(const mervok_sdk_client *client,
                                                const char *request_json) MERVOK_SDK_NOEXCEPT;
MERVOK_SDK_API char *mervok_sdk_key_access_plan(const mervok_sdk_client *client,
                                                const char *request_json) MERVOK_SDK_NOEXCEPT;
MERVOK_SDK_API char *mervok_sdk_artifact_register(const mervok_sdk_client *client,
                                                  const char *request_json) MERVOK_SDK_NOEXCEPT;
MERVOK_SDK_API char *mervok_sdk_evidence(const mervok_sdk_client *client,
                                         const char *request_json) MERVOK_SDK_NOEXCEPT;

/*
 * Local protection, first half: names the content by its SHA-256 digest, asks
 * the platform for its bootstrap description, a policy resolution and a
 * protection plan, refuses unless every answer keeps enforcement local and
 * forbids plaintext transport, and binds content and policy together.
 * request_json: {"content_b64": "<base64>", "request": {"workload":
 * {"application": "..."}, "resource": {"kind": "..."}, "preferred_artifact_profile":
 * "envelope", "purpose": "...", "labels": [], "attributes": {}}}.
 * Returns the prepared protection (caller, content_binding, artifact_binding
 * and the three answers) as JSON, or NULL with the reason in the last error.
 * The content never leaves the process: only its digest and size are sent.
 */
MERVOK_SDK_API char *mervok_sdk_prepare_local_protection(const mervok_sdk_client *client,
                                                         const char *request_json) MERVOK_SDK_NOEXCEPT;

/* As mervok_sdk_prepare_local_protection, returning only the artifact binding
 * (its binding_hash last). */
MERVOK_SDK_API char *mervok_sdk_generate_cid_binding(const mervok_sdk_client *client,
                                                     const char *request_json) MERVOK_SDK_NOEXCEPT;

/*
 * Local protection workflows. Each takes one JSON request (see the README for
 * the documents), asks the platform for its decisions in a fixed order, and
 * refuses ("Invalid input: ...") unless every answer keeps enforcement local
 * and forbids plaintext transport. Cryptography runs inside this process:
 * plaintext and keys are never sent to the platform. Keys are given inline
 * ("key_b64", or "key_source": {"kind": "inline", "key_b64": ...}) or as a
 * managed reference ({"kind": "managed_reference", "key_reference": ...,
 * "provider_name": ...}) resolved through the client's key providers.
 * Artifacts travel as base64 of their JSON bytes ("artifact_bytes_b64").
 * Each returns its result document as JSON, or NULL with the reason in the
 * last error. client and request_json must not be NULL.
 */
MERVOK_SDK_API char *mervok_sdk_protect_bytes_with_envelope(const mervok_sdk_client *client,
                                                            const char *request_json) MERVOK_SDK_NOEXCEPT;
MERVOK_SDK_API char *mervok_sdk_access_bytes_with_envelope(const mervok_sdk_client *client,
                                                           const char *request_json) MERVOK_SDK_NOEXCEPT;
MERVOK_SDK_API char *mervok_sdk_rewrap_bytes_with_envelope(const mervok_sdk_client *client,
                                                           const char *request_json) MERVOK_SDK_NOEXCEPT;
MERVOK_SDK_API char *mervok_sdk_protect_bytes_with_tdf(const mervok_sdk_client *client,
                                                       const char *request_json) MERVOK_SDK_NOEXCEPT;
MERVOK_SDK_API char *mervok_sdk_access_bytes_with_tdf(const mervok_sdk_client *client,
                                                      const char *request_json) MERVOK_SDK_NOEXCEPT;
MERVOK_SDK_API char *mervok_sdk_rewrap_bytes_with_tdf(const mervok_sdk_client *client,
                                                      const char *request_json) MERVOK_SDK_NOEXCEPT;
MERVOK_SDK_API char *mervok_sdk_set_tdf_attributes(const mervok_sdk_client *client,
                                                   const char *request_json) MERVOK_SDK_NOEXCEPT;
MERVOK_SDK_API char *mervok_sdk_edit_tdf_attributes(const mervok_sdk_client *client,
                                                    const char *request_json) MERVOK_SDK_NOEXCEPT;
MERVOK_SDK_API char *mervok_sdk_sign_bytes_with_detached_signature(const mervok_sdk_client *client,
                                                                   const char *request_json) MERVOK_SDK_NOEXCEPT;
MERVOK_SDK_API char *mervok_sdk_verify_bytes_with_detached_signature(const mervok_sdk_client *client,
                                                                     const char *request_json) MERVOK_SDK_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* MERVOK_SDK_H */

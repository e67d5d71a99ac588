/*
 * mervok_sdk: client library of the Mervok data-protection platform.
 *
 * Contract shared by every function below:
 * - Arguments and results are JSON texts (UTF-8, NUL-terminated). An argument
 *   document is an object (members in any order; unknown members are skipped,
 *   a repeated member is an error) or an array of its members in the order
 *   listed here. "?" marks an optional member (absent or null), "=" a member
 *   with a default when absent.
 * - Every text the library returns is a new NUL-terminated allocation owned by
 *   the caller, to be released with mervok_sdk_string_free (never with free()).
 *   NUL bytes inside a returned text are replaced by spaces.
 * - A function that can fail returns NULL on failure and stores the reason in
 *   the calling thread's last error (see mervok_sdk_last_error_message); on
 *   success it empties that thread's last error. The reason starts with its
 *   kind: "Invalid input: " (a NULL argument, a bad key or base64 member, a
 *   refusal by the platform's answers, a digest, version or profile mismatch),
 *   "Serialization error: " (an argument or answer that is not a valid
 *   document), "Connection error: " (transport failures, a key command that
 *   cannot run or fails), "Server error: " (an HTTP status of 400 or above, as
 *   "HTTP <status>: <body>", and also a failure of local AES-256-GCM
 *   encryption or decryption, e.g. a wrong key); "IO error: " is the fifth
 *   kind, which the library's own operations do not raise.
 * - Every function may be called from any thread and runs on the caller's
 *   thread until done; last errors are per thread and are released when their
 *   thread ends. Running out of memory fails the call, a thread's first call
 *   as any other. A call in flight cannot be cancelled. Platform requests
 *   have no time limit unless timeout_secs is set, and then it limits each
 *   request (the resolution of its host name and its redirects included),
 *   not the whole call; connecting, name resolution included, is limited to
 *   30 s. A request whose limit runs out while its host name is still being
 *   resolved leaves the system resolver's lookup behind on a libcurl thread
 *   until the resolver gives up; at most 16 lookups run on such threads at
 *   once (a request that needs another waits for one to end, within its
 *   limit), and libcurl stays loaded for them, also after dlclose. A key
 *   command is waited for without a time limit.
 * - fork(): a client made before a fork may be used in both processes, by
 *   any of their threads. Each process sends only on connections it opened
 *   itself: the child's copies of the inherited connections are closed as it
 *   is forked, without a byte sent on them, and its first call opens new
 *   ones. A child forked at any moment of any calls, or as a thread that
 *   called ends, may at once call, free its clients and make new ones, or
 *   exit; the calls of other threads do not go on in the child (the
 *   key-command output pipes they held stay open there, unused, until it ends
 *   or execs; their requests' pipes and files are closed there as it is
 *   forked), and in the parent they complete as if there was no fork. A fork
 *   waits while another thread is starting a key command (not while it writes
 *   the request), then while another thread is inside the library's use of
 *   OpenSSL, never for the network, a name resolution or a key command's
 *   answer; other threads' OpenSSL work goes on while it waits for a start.
 *   The OpenSSL work it waits for is a slice of at most 1 MiB of a payload (a
 *   few milliseconds), but a detached signature's signed record, which holds
 *   the request's descriptors, labels and attributes, whole (Ed25519: about
 *   2.5 ms per MiB to sign, 1.2 ms to verify), and the process's first
 *   client's set-up of OpenSSL and reading of the built-in root certificates
 *   (tens of milliseconds). A fork also waits while a thread that called ends its
 *   OpenSSL state, unless OpenSSL was set up in the process before the
 *   library was loaded: then OpenSSL may end it itself, beyond the library's
 *   reach, as it is for a host thread that uses OpenSSL itself at the fork.
 *   In a child, the memory and curl's internal descriptors an inherited
 *   client holds are never released.
 * - A process out of file descriptors fails a call that needs one with
 *   "Connection error: too many open files: this process may have at most N
 *   open files" (a key command: "... Too many open files (os error 24): this
 *   process may have at most N open files").
 * - Unloading with dlclose: the last-error texts of threads still alive then
 *   are not released (the unloading thread's own is).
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
 * Returns a new text "0.1.0", or NULL only when the process has no memory
 * left for those six bytes. Leaves the last error untouched. Release it with
 * mervok_sdk_string_free.
 */
MERVOK_SDK_API char *mervok_sdk_version(void) MERVOK_SDK_NOEXCEPT;

/*
 * Returns a new copy of the calling thread's last error text, or a new empty
 * text when there is none; NULL only when the process has no memory left for
 * the copy. Reading it does not clear it: the text stays until the next call
 * on this thread that can fail. A call that ran out of memory leaves
 * "Connection error: out of memory while handling the call".
 */
MERVOK_SDK_API char *mervok_sdk_last_error_message(void) MERVOK_SDK_NOEXCEPT;

/*
 * Releases a text returned by any function of this library, however it was
 * allocated (large texts are memory mappings of the library's own, which
 * free() cannot release). NULL is ignored. Releasing anything else, or the
 * same text twice, is undefined. Does not touch the last error.
 */
MERVOK_SDK_API void mervok_sdk_string_free(char *text) MERVOK_SDK_NOEXCEPT;

/*
 * Creates a platform client from an options document:
 *   base_url          absolute http or https URL of the platform service;
 *                     any other text fails each request with "Connection
 *                     error: ..." and sends nothing
 *   bearer_token?     sent as "Authorization: Bearer <token>"
 *   tenant_id?, user_id?  sent as x-mervok-tenant-id and x-mervok-user-id
 *   timeout_secs?     time limit of each request in seconds; none when absent
 *   headers=          {"name": "value"} sent with every request
 *   managed_symmetric_key_providers=  list of key providers, each
 *     {"kind": "in_memory" (also when absent), "name": "p1",
 *      "keys": {"<key reference>": "<base64 of 32 bytes>"}} or
 *     {"kind": "command", "name": "p2", "command": "program", "args": [...],
 *      "env": {"NAME": "value"}}
 *     and supported_transport_modes= (default ["wrapped_key_reference",
 *     "authorized_key_release"]). A command is looked up in the PATH and run
 *     with the process's environment plus env, once per key it resolves; it
 *     reads {"provider_name", "key_reference", "requested_provider_name"} on
 *     its standard input to its end, through descriptor 0 or /dev/stdin (a
 *     pipe, or for a request larger than a pipe takes a sealed memory file,
 *     or where none can be made or filled an unnamed read-only temporary
 *     file in TMPDIR or, failing that, /tmp; a file whose file system is
 *     full, out of memory or failing, or that the process's file-size limit
 *     would cut short, even one another thread lowers meanwhile, counts as
 *     not made, and the host gets no SIGXFSZ; where none can be made the call
 *     fails with "... could not make a memory file or a temporary file for a
 *     request of N bytes: ..." naming each try; a command that leaves such
 *     a request unread fails the call, unless it read none of it through
 *     descriptor 0 and answered with a key) and answers
 *     {"key_b64": "<base64 of 32 bytes>"}.
 *     The library waits for the command's exit itself: in a host that reaps
 *     every child (SIGCHLD ignored, SA_NOCLDWAIT, waitpid(-1, ...)), key
 *     calls fail with "Connection error: failed waiting for managed symmetric
 *     key provider command "...": No child processes (os error 10)".
 * Returns a handle owned by the caller (release it with
 * mervok_sdk_client_free), or NULL: "Serialization error: invalid JSON
 * argument: ...", or "Invalid input: ..." for a NULL argument, a provider
 * entry or an empty base_url. Nothing is checked further and nothing is
 * sent to the platform here. Creation also makes every once-only set-up of
 * OpenSSL's that the library needs and that is not made yet, so that no
 * later call can be the first to reach one. Only memory running out inside
 * one fails it (as out of memory; the next creation tries again). A set-up
 * that fails for another reason (OpenSSL's configuration, entropy refused,
 * one that OpenSSL keeps failed after an earlier shortage, the host's
 * included) refuses no client: each call that needs it (an https request:
 * the random generators, digests, roots and a TLS context; the local
 * workflows: SHA-256, and AES-256-GCM or Ed25519) tries it again first and,
 * while it fails, fails with "Connection error: OpenSSL could not be set up
 * in this process: <set-up> failed: <OpenSSL's reason>", followed by
 * " (OPENSSL_CONF is "<path>")" where that variable is set, or with "...
 * <set-up> failed, and OpenSSL keeps that failure until the process ends"
 * where a later try showed that; calls that do not need it work. An https
 * request whose TLS exchange fails while OpenSSL keeps failed an algorithm
 * that TLS may negotiate has that text added in parentheses. Only a
 * default library context that OpenSSL keeps unusable, which any use of
 * OpenSSL would crash on, refuses every later client with that text. A
 * handle may be used by several threads at once; it must not be freed while
 * a call on it is running.
 */
MERVOK_SDK_API mervok_sdk_client *mervok_sdk_client_new(const char *options_json) MERVOK_SDK_NOEXCEPT;

/* Releases a client and everything it holds. NULL is ignored. Does not touch
 * the last error. Freeing a client twice, or using it after it is freed, is
 * undefined, as with free(). */
MERVOK_SDK_API void mervok_sdk_client_free(mervok_sdk_client *client) MERVOK_SDK_NOEXCEPT;

/*
 * Platform calls. Each sends one request to the platform service (and follows
 * at most 5 redirects, without the Authorization header and never from https
 * to http) and returns its decoded answer re-encoded as JSON (members the
 * library does not know are dropped, absent optional members appear as null), or NULL with
 * "Invalid input: ..." (a NULL argument), "Serialization error: ..." (an
 * argument or answer that is not a valid document), "Connection error: ..."
 * (transport) or "Server error: HTTP <status>: <body>". The answer's content
 * is not judged. Every answer has service, status and caller {tenant_id,
 * principal_id, subject, auth_source, scopes}; the five POST answers add
 * request_summary, their own records, platform_domains and warnings.
 *
 * In the request documents, workload is {application, environment?,
 * component?}, resource is {kind, id?, mime_type?}, and purpose?, labels=[]
 * and attributes={} close every request. Enumerations are texts: operation
 * "protect", "access" or "rewrap"; artifact profiles "tdf", "envelope" or
 * "detached_signature"; digests "sha256:<64 lower-case hex digits>".
 */

/* GET /v1/sdk/bootstrap. The answer adds auth_mode, auth_configuration,
 * enforcement_model, plaintext_to_platform, policy_resolution_mode,
 * supported_operations, supported_artifact_profiles, platform_domains. */
MERVOK_SDK_API char *mervok_sdk_bootstrap(const mervok_sdk_client *client) MERVOK_SDK_NOEXCEPT;
/* GET /v1/sdk/capabilities. The answer adds auth_mode, auth_configuration,
 * default_required_scopes, routes. */
MERVOK_SDK_API char *mervok_sdk_capabilities(const mervok_sdk_client *client) MERVOK_SDK_NOEXCEPT;
/* GET /v1/sdk/whoami: the caller as the platform sees it. */
MERVOK_SDK_API char *mervok_sdk_whoami(const mervok_sdk_client *client) MERVOK_SDK_NOEXCEPT;
/* POST /v1/sdk/policy-resolve: {operation, workload, resource,
 * content_digest?, content_size_bytes?, purpose?, labels=, attributes=}.
 * The answer adds decision {allow, enforcement_mode, ...} and handling
 * {protect_locally, plaintext_transport, bind_policy_to, evidence_expected}. */
MERVOK_SDK_API char *mervok_sdk_policy_resolve(const mervok_sdk_client *client,
                                               const char *request_json) MERVOK_SDK_NOEXCEPT;
/* POST /v1/sdk/protection-plan: {operation, workload, resource,
 * preferred_artifact_profile?, content_digest?, content_size_bytes?, purpose?,
 * labels=, attributes=}. The answer adds decision and execution. */
MERVOK_SDK_API char *mervok_sdk_protection_plan(const mervok_sdk_client *client,
                                                const char *request_json) MERVOK_SDK_NOEXCEPT;
/* POST /v1/sdk/key-access-plan: {operation ("wrap", "unwrap" or "rewrap"),
 * workload, resource, artifact_profile?, key_reference?, content_digest?,
 * purpose?, labels=, attributes=}. The answer adds decision and execution
 * (with its key_transport guidance). */
MERVOK_SDK_API char *mervok_sdk_key_access_plan(const mervok_sdk_client *client,
                                                const char *request_json) MERVOK_SDK_NOEXCEPT;
/* POST /v1/sdk/artifact-register: {operation, workload, resource,
 * artifact_profile, artifact_digest, artifact_locator?, decision_id?,
 * key_reference?, purpose?, labels=, attributes=}. The answer adds
 * registration. */
MERVOK_SDK_API char *mervok_sdk_artifact_register(const mervok_sdk_client *client,
                                                  const char *request_json) MERVOK_SDK_NOEXCEPT;
/* POST /v1/sdk/evidence: {event_type ("protect", "access", "rewrap" or
 * "deny"), workload, resource, artifact_profile?, artifact_digest?,
 * decision_id?, outcome?, occurred_at?, purpose?, labels=, attributes=}. The
 * answer adds ingestion. */
MERVOK_SDK_API char *mervok_sdk_evidence(const mervok_sdk_client *client,
                                         const char *request_json) MERVOK_SDK_NOEXCEPT;

/*
 * Local workflows. Each takes one request document, asks the platform for its
 * decisions in a fixed order (the requests counted below, each answer checked
 * before the next step) and refuses with "Invalid input: ..." unless every
 * answer allows the operation, keeps enforcement local and forbids plaintext
 * transport. Cryptography runs inside this process: only digests, sizes and
 * descriptors are sent, never plaintext or keys. A failure after an artifact
 * was registered leaves the registration in place and returns no artifact.
 *
 * Common members:
 *   request     {workload {application, environment?, component?},
 *               resource {kind, id?, mime_type?}, preferred_artifact_profile?,
 *               purpose?, labels=[], attributes={}}: what the protection is for
 *   key_source? {"kind": "inline", "key_b64": "<base64 of 32 bytes>"} or
 *               {"kind": "managed_reference", "key_reference": "...",
 *               "provider_name"?}, resolved through the client's providers
 *               (the only one when provider_name is absent)
 *   key_b64?    the older inline form, used when key_source is absent
 *   artifact_bytes_b64  base64 of an artifact's bytes exactly as a result's
 *               artifact.artifact_bytes_b64 gave them
 * The key-access plan's key_transport mode decides which key form is
 * accepted: "local_provided" (or none) takes an inline key, every other mode a
 * managed reference. Base64 is standard, canonically padded, without white
 * space. A produced artifact appears as artifact {envelope | tdf |
 * detached_signature: the artifact record, artifact_bytes_b64,
 * artifact_digest}. Besides the kinds of the shared contract, a wrong key or
 * a changed artifact gives "Server error: local ... decryption failed:
 * authentication failed".
 */

/* Digests content_b64 and binds it to the platform's policy, with 3 requests
 * (bootstrap, policy-resolve, protection-plan). Takes {content_b64, request};
 * returns {caller, content_binding, artifact_binding, bootstrap,
 * policy_resolution, protection_plan}. */
MERVOK_SDK_API char *mervok_sdk_prepare_local_protection(const mervok_sdk_client *client,
                                                         const char *request_json) MERVOK_SDK_NOEXCEPT;

/* As mervok_sdk_prepare_local_protection (3 requests), returning only the
 * artifact binding (its binding_hash last). */
MERVOK_SDK_API char *mervok_sdk_generate_cid_binding(const mervok_sdk_client *client,
                                                     const char *request_json) MERVOK_SDK_NOEXCEPT;

/* Encrypts plaintext_b64 with AES-256-GCM into an envelope artifact, with 6
 * requests (bootstrap, policy-resolve, protection-plan, key-access-plan,
 * artifact-register, evidence). Takes {key_source?, key_b64?, plaintext_b64,
 * request}; returns {prepared (as mervok_sdk_prepare_local_protection
 * returns), key_access_plan, artifact, artifact_registration, evidence}. */
MERVOK_SDK_API char *mervok_sdk_protect_bytes_with_envelope(const mervok_sdk_client *client,
                                                            const char *request_json) MERVOK_SDK_NOEXCEPT;
/* Opens an envelope artifact, with 3 requests (policy-resolve,
 * key-access-plan, evidence). Takes {key_source?, key_b64?,
 * artifact_bytes_b64}; returns {artifact, artifact_digest, policy_resolution,
 * key_access_plan, plaintext_b64, evidence}. */
MERVOK_SDK_API char *mervok_sdk_access_bytes_with_envelope(const mervok_sdk_client *client,
                                                           const char *request_json) MERVOK_SDK_NOEXCEPT;
/* Re-encrypts an envelope artifact under a new key, with 6 requests
 * (bootstrap, policy-resolve, protection-plan, key-access-plan,
 * artifact-register, evidence). Takes {current_key_source?, current_key_b64?,
 * new_key_source?, new_key_b64?, artifact_bytes_b64}; returns
 * {content_binding, policy_resolution, protection_plan, key_access_plan,
 * original_artifact_digest, artifact, artifact_registration, evidence}. */
MERVOK_SDK_API char *mervok_sdk_rewrap_bytes_with_envelope(const mervok_sdk_client *client,
                                                           const char *request_json) MERVOK_SDK_NOEXCEPT;
/* As mervok_sdk_protect_bytes_with_envelope (6 requests), writing a TDF
 * artifact: the payload and an encrypted manifest of what it is for. */
MERVOK_SDK_API char *mervok_sdk_protect_bytes_with_tdf(const mervok_sdk_client *client,
                                                       const char *request_json) MERVOK_SDK_NOEXCEPT;
/* Opens a TDF artifact, with 3 requests (policy-resolve, key-access-plan,
 * evidence). Takes {key_source?, key_b64?, artifact_bytes_b64}; returns
 * {artifact, manifest, artifact_digest, policy_resolution, key_access_plan,
 * plaintext_b64, evidence}. An artifact without a policy context is opened
 * with an inline key only. */
MERVOK_SDK_API char *mervok_sdk_access_bytes_with_tdf(const mervok_sdk_client *client,
                                                      const char *request_json) MERVOK_SDK_NOEXCEPT;
/* Re-encrypts a TDF artifact under a new key. Takes the members of
 * mervok_sdk_rewrap_bytes_with_envelope; returns {content_binding, manifest,
 * policy_resolution, protection_plan, key_access_plan,
 * original_artifact_digest, artifact, artifact_registration, evidence}. 6
 * requests as the envelope rewrap; 8 when the artifact carries a policy
 * context and the current key is a managed reference (policy-resolve and
 * key-access-plan first, to obtain that key); an artifact without a policy
 * context needs an inline current key. The same holds for the two attribute
 * functions below. */
MERVOK_SDK_API char *mervok_sdk_rewrap_bytes_with_tdf(const mervok_sdk_client *client,
                                                      const char *request_json) MERVOK_SDK_NOEXCEPT;
/* Replaces a TDF artifact's attributes, resealing it under the same key.
 * Takes {key_source?, key_b64?, artifact_bytes_b64, attributes={}}; returns
 * as mervok_sdk_rewrap_bytes_with_tdf. */
MERVOK_SDK_API char *mervok_sdk_set_tdf_attributes(const mervok_sdk_client *client,
                                                   const char *request_json) MERVOK_SDK_NOEXCEPT;
/* Edits a TDF artifact's attributes: edit {set={}, remove=[]}, removals
 * first, so a name both removed and set ends up set. Takes {key_source?,
 * key_b64?, artifact_bytes_b64, edit=}; returns as
 * mervok_sdk_rewrap_bytes_with_tdf. */
MERVOK_SDK_API char *mervok_sdk_edit_tdf_attributes(const mervok_sdk_client *client,
                                                    const char *request_json) MERVOK_SDK_NOEXCEPT;
/* Signs content_b64 with Ed25519 into a detached-signature artifact, with 6
 * requests as mervok_sdk_protect_bytes_with_envelope. Takes {signing_key_b64
 * (base64 of the 32-byte seed), content_b64, request}; returns as
 * mervok_sdk_protect_bytes_with_envelope. */
MERVOK_SDK_API char *mervok_sdk_sign_bytes_with_detached_signature(const mervok_sdk_client *client,
                                                                   const char *request_json) MERVOK_SDK_NOEXCEPT;
/* Verifies a detached signature over content_b64, with 3 requests
 * (policy-resolve, key-access-plan, evidence). Takes {verifying_key_b64
 * (base64 of the 32-byte public key), content_b64, artifact_bytes_b64};
 * returns {artifact, artifact_digest, policy_resolution, key_access_plan,
 * content_binding, evidence}. A signature that does not verify is an
 * "Invalid input: ..." failure. */
MERVOK_SDK_API char *mervok_sdk_verify_bytes_with_detached_signature(const mervok_sdk_client *client,
                                                                     const char *request_json) MERVOK_SDK_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* MERVOK_SDK_H */

/*
 * libnimbrel's C interface (C99), for hosts that reach native code through a C ABI: a C# or
 * Lua layer of a game engine, Dart FFI, Rust, Python ctypes, Swift, Kotlin/Native.
 *
 * It drives the library's one instance; there is no handle. Every function:
 * - may be called from any thread, and returns without waiting for the network (but
 *   nimbrel_flush() and nimbrel_shutdown(), which wait at most their timeout, and the main
 *   loop's run functions, which run it);
 * - lets no C++ exception out;
 * - takes strings as UTF-8 bytes with a length (NIMBREL_NUL_TERMINATED: read up to the NUL;
 *   a NULL pointer is the empty string, or "absent" where a parameter says so) and copies what
 *   it keeps before it returns;
 * - hands out strings and arrays that stay valid only during the callback that receives them,
 *   each string also NUL-terminated; the library frees them, never the caller.
 *
 * Callbacks are a function pointer plus a user-data pointer that the library passes back
 * unchanged; it keeps both until the callback is replaced (so the user data must live that
 * long). Link callbacks and link-creation completions run on the host's main thread: the
 * dispatcher's (see nimbrel_host), else the library's main loop (nimbrel_main_loop_*), which the
 * host must then run on its main thread.
 *
 * Boolean results and arguments are ints: 0 is false, anything else true.
 */
#ifndef NIMBREL_H
#define NIMBREL_H

#include <stddef.h>
#include <stdint.h>

#include "nimbrel/version.h"

#if defined(_WIN32)
#if defined(NIMBREL_BUILDING_LIBRARY)
#define NIMBREL_C_API __declspec(dllexport)
#else
#define NIMBREL_C_API
#endif
#elif defined(__GNUC__)
#define NIMBREL_C_API __attribute__((visibility("default")))
#else
#define NIMBREL_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A length that means "up to the terminating NUL byte". */
#define NIMBREL_NUL_TERMINATED ((size_t)-1)

/* The activity type of a universal link opened from the web. */
#define NIMBREL_ACTIVITY_TYPE_BROWSING_WEB "NSUserActivityTypeBrowsingWeb"

/* One key and its value, both UTF-8 with lengths. */
typedef struct nimbrel_key_value {
    const char* key;
    size_t key_length;
    const char* value;
    size_t value_length;
} nimbrel_key_value;

/* ---- The host ---------------------------------------------------------------------------- */

/* A step the library wants run on the main thread. */
typedef struct nimbrel_step nimbrel_step;

/* Hands `step` to the host's main thread (its UI loop, its frame loop), which then calls
   nimbrel_step_run(step) exactly once, or nimbrel_step_discard(step) once when it will not run
   it (its loop is ending, its queue is full). Every step must meet one of the two: a step that
   meets neither is never freed, and what follows it (a universal link's "app.deeplink") never
   happens. Called on any thread; must not run the step inline on a thread that is not the main
   thread, and should not block. */
typedef void (*nimbrel_dispatch_fn)(void* user_data, nimbrel_step* step);

/* Runs a step handed to the dispatcher, on the main thread, and releases it. */
NIMBREL_C_API void nimbrel_step_run(nimbrel_step* step);

/* Releases a step handed to the dispatcher without running it, on any thread. The application's
   callback of that step is not called, but the library's own work after it still is (a
   universal link's "app.deeplink" is recorded). NULL: nothing. */
NIMBREL_C_API void nimbrel_step_discard(nimbrel_step* step);

enum {
    NIMBREL_LOG_INFO = 1,  /* "[Nimbrel] ..." */
    NIMBREL_LOG_ERROR = 2, /* "[Nimbrel] ERROR: ..." */
};

/* Receives one library line, exactly as the console would show it, without the newline. Called
   on whatever thread wrote the line. */
typedef void (*nimbrel_log_fn)(void* user_data, int level, const char* line, size_t line_length);

/* What the host platform provides. Start from NIMBREL_HOST_INIT (or nimbrel_host_init()),
   which sets struct_size and every other member to its default; each member left zero or NULL
   keeps its default. Later versions add members at the end only: the library reads the members
   that the caller's struct_size covers and takes the defaults for the rest, so a program built
   against an older header keeps working. */
typedef struct nimbrel_host {
    /* sizeof(nimbrel_host) as the caller was compiled. 0 (a zeroed struct): refused. */
    size_t struct_size;
    /* Runs library steps on the main thread. NULL: the library's main loop. */
    nimbrel_dispatch_fn dispatch;
    void* dispatch_user_data;
    /* The store file (SQLite, mode 0600). NULL: $XDG_DATA_HOME/<program>/nimbrel.sqlite. */
    const char* store_path;
    size_t store_path_length;
    /* The screen's native size in physical pixels; 0 x 0 where there is no screen. */
    double screen_width;
    double screen_height;
    /* Where the library's lines go instead of standard output, and the least level written
       (0: NIMBREL_LOG_INFO). */
    nimbrel_log_fn log_handler;
    void* log_user_data;
    int minimum_log_level;
    /* What the service is told about the platform. NULL keeps the library's defaults. */
    const char* os_name;
    size_t os_name_length;
    const char* os_version;
    size_t os_version_length;
    const char* model;
    size_t model_length;
    /* Development and tests only: the service origin to use instead of the hosted service,
       for example the local emulator's "http://127.0.0.1:8080". NULL: the hosted service. */
    const char* service_base_url;
    size_t service_base_url_length;
    /* Desktop apps, non-zero: nimbrel_configure() makes this process the app's running instance
       for its store, which takes the links later launches hand over with
       nimbrel_forward_to_running_instance(). */
    int single_instance;
    /* The certificate authorities that the service's certificate is checked against: a PEM
       bundle, or a folder of hashed certificates (c_rehash). Looked for in this order: the
       environment's SSL_CERT_FILE and SSL_CERT_DIR (OpenSSL's), this path, then the places
       where Debian/Ubuntu, Fedora/RHEL, openSUSE, Alpine and Arch keep their bundle. NULL: those
       places. Windows checks against its system store and reads none of them. */
    const char* ca_certificates_path;
    size_t ca_certificates_path_length;
} nimbrel_host;

/* A nimbrel_host with its size set and every member at its default:
   nimbrel_host host = NIMBREL_HOST_INIT;
   (Designated in C, a value in C++: neither leaves a member without its initializer.) */
#ifdef __cplusplus
#define NIMBREL_HOST_INIT (nimbrel_host_init_value())
#else
#define NIMBREL_HOST_INIT \
    { .struct_size = sizeof(nimbrel_host) }
#endif

/* The same for languages without the macro: sets `host` to NIMBREL_HOST_INIT's value, with the
   size of this header's nimbrel_host (a later version that grows the struct keeps this one for
   programs built against this header). A binding that lays the struct out itself (Python's
   ctypes) sets struct_size to its own layout's size instead. NULL: nothing. */
NIMBREL_C_API void nimbrel_host_init(nimbrel_host* host);

/* Describes the host; call it once, first. Returns 0 (and writes an error line) when the host
   was already described or the library already used (by nimbrel_configure(), a link carrying
   "fp", nimbrel_create_link(), nimbrel_application_did_enter_background()), and when its
   struct_size is 0. NULL: refused. */
NIMBREL_C_API int nimbrel_describe_host(const nimbrel_host* host);

/* ---- Configuration and links ------------------------------------------------------------- */

/* Configures the library with the service's API key. Only the first call has an effect. */
NIMBREL_C_API void nimbrel_configure(const char* api_key, size_t api_key_length);

/* What a resolved link (or a deferred match) points to inside the application. */
typedef struct nimbrel_deep_link {
    const char* path; /* the in-app destination path (may be empty) */
    size_t path_length;
    /* A resolved link: its short code. A deferred match: the service's click identifier.
       NULL (length 0) when there is none. */
    const char* short_code;
    size_t short_code_length;
    /* The link's parameters, values as text, in increasing byte order of their keys. */
    const nimbrel_key_value* params;
    size_t param_count;
} nimbrel_deep_link;

/* Receives a link on the main thread; `link` and everything it points to is valid during the
   call only. */
typedef void (*nimbrel_deep_link_fn)(void* user_data, const nimbrel_deep_link* link);

/* Registers the callback for resolved links, replacing any earlier one (NULL: none). */
NIMBREL_C_API void nimbrel_on_deep_link(nimbrel_deep_link_fn callback, void* user_data);

/* Registers the callback for a first launch's deferred deep link, replacing any earlier one. */
NIMBREL_C_API void nimbrel_on_deferred_deep_link(nimbrel_deep_link_fn callback, void* user_data);

/* Hands over a URL that opened the application. Returns 1 when its path has the form
   /c/<short code> and a resolution started. Its "fp" parameter is kept for the first launch's
   deferred match. Before nimbrel_configure() the link (the latest one) is held and resolved once
   nimbrel_configure() has run: hand the launching link over first, then configure. */
NIMBREL_C_API int nimbrel_handle_url(const char* url, size_t url_length);

/* Hands over a universal link: an activity of type NIMBREL_ACTIVITY_TYPE_BROWSING_WEB (NULL means
   that type) with the web page's URL (NULL: none). Returns as nimbrel_handle_url() does; a
   resolved universal link also records "app.deeplink". */
NIMBREL_C_API int nimbrel_handle_universal_link(const char* activity_type,
                                                size_t activity_type_length,
                                                const char* webpage_url, size_t webpage_url_length);

/* ---- Events ------------------------------------------------------------------------------ */

/* Records an application event. `data` NULL: the event has no data; otherwise `data_count`
   pairs (a later pair replaces an earlier one with the same key). Costs a lock and an append;
   in a burst far faster than the store (200,000 events neither stored nor delivered) a call
   waits up to 0.5 ms for it. */
NIMBREL_C_API void nimbrel_track(const char* name, size_t name_length,
                                 const nimbrel_key_value* data, size_t data_count);

/* Records an application event as nimbrel_track() does, its strings packed into one buffer for
   bindings whose every argument costs a conversion (Python ctypes): the name, then the data's
   `pair_count` keys, then their values in the same order, each string but the last followed by
   a NUL; `length` is the buffer's (NULL: the empty buffer, an empty name). Both are ints, not
   size_t: ctypes passes a Python int as a C int as it is, where a size_t needs an object made
   for it (an event is at most 32 KiB anyway). `pair_count` 0: the event has no data
   (nimbrel_track's NULL data); a later pair replaces an earlier one with the same key.
   Returns 1 when the buffer holds 1 + 2 x pair_count strings and the event went on as
   nimbrel_track's would (recorded, or refused with its error line); 0 when it holds another
   number, or a count or length is negative: nothing is recorded and no line written, so that
   a caller whose strings may hold a NUL of their own can pass them to nimbrel_track() instead. */
NIMBREL_C_API int nimbrel_track_packed(const char* strings, int length, int pair_count);

/* The application moved to the background: queued events are sent and saved. */
NIMBREL_C_API void nimbrel_application_did_enter_background(void);

enum {
    NIMBREL_FLUSH_DELIVERED = 1,      /* every event recorded before the call reached the service */
    NIMBREL_FLUSH_STORED = 2,         /* not all were delivered in time, but all are stored */
    NIMBREL_FLUSH_TIMED_OUT = 3,      /* not all delivered nor all stored: the deadline ended
                                         first, or the store is failing (not waited for) */
    NIMBREL_FLUSH_NOT_CONFIGURED = 4, /* not configured yet, or already shut down */
};

/* Sends every event recorded before the call and waits at most `timeout_ms` (negative: 0) until
   the service has them all, or failing that until they are stored. Returns a NIMBREL_FLUSH_*
   value. Safe on the main thread and inside callbacks. */
NIMBREL_C_API int nimbrel_flush(int64_t timeout_ms);

/* nimbrel_flush(timeout_ms), then stops the library's timer, network thread and store writer;
   every later call is refused with an error line. A second call returns
   NIMBREL_FLUSH_NOT_CONFIGURED. */
NIMBREL_C_API int nimbrel_shutdown(int64_t timeout_ms);

/* Consent. While 0, no event is recorded or sent and no deferred match is asked for; turning it
   off deletes the stored pending events and the captured "fp". Kept across launches; on by
   default. */
NIMBREL_C_API void nimbrel_set_tracking_enabled(int enabled);

/* ---- Link creation ----------------------------------------------------------------------- */

/* Why a link creation failed. The transport's failures (libcurl's, domain "curl") are split by
   kind; each carries libcurl's message and its detailed text. */
enum {
    NIMBREL_ERROR_NOT_CONFIGURED = 1,   /* "SDK가 초기화되지 않았습니다" */
    NIMBREL_ERROR_INVALID_RESPONSE = 2, /* "서버 응답 파싱 실패": no string "shortUrl" */
    NIMBREL_ERROR_INVALID_URL = 3,      /* "유효하지 않은 URL" */
    NIMBREL_ERROR_SERVER = 4,           /* "서버 오류": a status outside 200-299 */
    NIMBREL_ERROR_TRANSPORT = 5,        /* another transport failure: the connection broke, an
                                           answer that was not HTTP, too many redirects... */
    NIMBREL_ERROR_JSON = 6,             /* the answer is not JSON, or not an object or array */
    NIMBREL_ERROR_INTERNAL = 7,         /* anything else */
    NIMBREL_ERROR_TOO_LARGE = 8,        /* the answer is over the library's limit (4 MiB) */
    NIMBREL_ERROR_TIMED_OUT = 9,        /* a time limit passed: connecting, the attempt, or the
                                           idle limit (nothing sent or received) */
    NIMBREL_ERROR_TLS = 10,             /* the TLS handshake or the server's certificate failed */
    NIMBREL_ERROR_CONNECT = 11          /* no connection: the name did not resolve, or the
                                           connection was refused */
};

/* The library allocates it; later versions add members at the end only. */
typedef struct nimbrel_error {
    int code; /* a NIMBREL_ERROR_* value */
    /* The error as the C++ interface has it: its category's name ("nimbrel.createLink",
       "nimbrel.network", "nimbrel.response", "curl", "boost.json"...) and a number: libcurl's
       CURLcode, exactly, for "curl"; the HTTP status of the service's answer for
       NIMBREL_ERROR_SERVER; otherwise the error's value in its category. */
    const char* domain;
    size_t domain_length;
    int domain_value;
    /* The description to show, often Korean; for "curl" libcurl's message followed by the
       detail in parentheses. */
    const char* message;
    size_t message_length;
    /* libcurl's detailed text for "curl" ("Failed to connect to 127.0.0.1 port 9 after 0 ms:
       Couldn't connect to server"); else empty (length 0, never NULL). */
    const char* detail;
    size_t detail_length;
} nimbrel_error;

/* Receives the result on the main thread: the short URL exactly as the service returned it and
   a NULL error, or a NULL URL and the error. Both are valid during the call only. */
typedef void (*nimbrel_create_link_fn)(void* user_data, const char* short_url,
                                       size_t short_url_length, const nimbrel_error* error);

/* Asks the service for a short link to `path`, with `data` (NULL: none) and `campaign` (NULL:
   none). `completion` (NULL: no one is told) gets the result. */
NIMBREL_C_API void nimbrel_create_link(const char* path, size_t path_length,
                                       const nimbrel_key_value* data, size_t data_count,
                                       const char* campaign, size_t campaign_length,
                                       nimbrel_create_link_fn completion, void* user_data);

/* ---- The library's main loop (for hosts that describe no dispatcher) --------------------- */

/* Runs the steps queued for the main thread until nimbrel_main_loop_stop(). Call it on the
   thread that is the main thread. */
NIMBREL_C_API void nimbrel_main_loop_run(void);

/* Runs queued steps until `condition(user_data)` returns non-zero (checked before waiting and
   after each step; NULL: never) or `timeout_ms` passes. Returns whether the condition held. */
NIMBREL_C_API int nimbrel_main_loop_run_until(int (*condition)(void* user_data), void* user_data,
                                              int64_t timeout_ms);

/* Runs the steps that are queued now, without waiting (once per frame in a game loop). Returns
   how many ran. */
NIMBREL_C_API size_t nimbrel_main_loop_poll(void);

/* Makes the current or next nimbrel_main_loop_run() return after the step it is running. */
NIMBREL_C_API void nimbrel_main_loop_stop(void);

/* ---- Desktop apps ------------------------------------------------------------------------ */

/* Hands `url` (the link this launch was started with) to the app's running instance, which
   handles it as nimbrel_handle_url() would, on its main thread. Returns 1 once the instance took
   it (within a second): this process may quit. 0 when none runs or it refused: carry on as the
   instance. Call it before nimbrel_configure(), after nimbrel_describe_host() (the described
   store's instance) or before anything (the default store's). */
NIMBREL_C_API int nimbrel_forward_to_running_instance(const char* url, size_t url_length);

/* The app as the user's handler of `scheme` links. */
typedef struct nimbrel_url_scheme_registration {
    /* sizeof(nimbrel_url_scheme_registration), or 0 for this header's size. */
    size_t struct_size;
    /* "myapp": a letter, then letters, digits, "+", "-", ".". */
    const char* scheme;
    size_t scheme_length;
    /* The name the desktop shows. */
    const char* application_name;
    size_t application_name_length;
    /* The program and its arguments (each NUL-terminated UTF-8); the link is appended. */
    const char* const* command;
    size_t command_count;
    /* Linux: the desktop entry's name without ".desktop"; NULL: "<scheme>-url-handler". */
    const char* desktop_entry_id;
    size_t desktop_entry_id_length;
} nimbrel_url_scheme_registration;

/* Why a registration was refused; a failing system call gives its errno, negated. */
enum {
    NIMBREL_REGISTRATION_INVALID_SCHEME = 1,
    NIMBREL_REGISTRATION_INVALID_APPLICATION_NAME = 2,
    NIMBREL_REGISTRATION_INVALID_COMMAND = 3,
    NIMBREL_REGISTRATION_INVALID_DESKTOP_ENTRY_ID = 4,
    NIMBREL_REGISTRATION_UNSUPPORTED_PLATFORM = 5
};

/* Registers the app as the current user's handler of the scheme's links (Linux: a desktop entry
   in $XDG_DATA_HOME/applications and the default in $XDG_CONFIG_HOME/mimeapps.list). Returns 0,
   a NIMBREL_REGISTRATION_* value, or -errno. NULL: NIMBREL_REGISTRATION_INVALID_SCHEME. */
NIMBREL_C_API int nimbrel_register_url_scheme(const nimbrel_url_scheme_registration* registration);

/* Removes what nimbrel_register_url_scheme() wrote for the scheme and entry; returns as it does. */
NIMBREL_C_API int nimbrel_unregister_url_scheme(
    const nimbrel_url_scheme_registration* registration);

/* ---- Version ----------------------------------------------------------------------------- */

/* The loaded library's version, "1.1.0" (NIMBREL_VERSION_STRING is the header's). */
NIMBREL_C_API const char* nimbrel_version(void);

#ifdef __cplusplus
}

/* NIMBREL_HOST_INIT in C++; nothing of it is exported. */
inline nimbrel_host nimbrel_host_init_value() noexcept {
    nimbrel_host host{};
    host.struct_size = sizeof host;
    return host;
}
#endif

#endif

/* The desktop functions of the C interface, in C99: the scheme registered and removed in private
 * XDG folders, the refusals, and a link forwarded to the running instance (this process, which
 * configured with single_instance) arriving on the main thread as nimbrel_handle_url() would
 * take it. The service is an address where nothing listens: no request needs an answer here.
 * Prints "desktop: ok" and exits 0, or names what failed and exits 1. */
#define _XOPEN_SOURCE 700

#include <nimbrel/nimbrel.h>

#include <ftw.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Counts failed checks without stopping the run, so one run names each check that failed. Only
   main() calls expect(), so the counter needs no lock. */
static int failures;

static void expect(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "desktop: FAILED: %s\n", what);
        ++failures;
    }
}

/* Set at the top of main(), before the library can log anything, so on_line() can compare against
   it without the lock. */
static pthread_t main_thread;
static pthread_mutex_t lines_lock = PTHREAD_MUTEX_INITIALIZER;
static int receipt_on_main_thread; /* the forwarded link's receipt line, seen on main() */
static int receipt_elsewhere;

/* The log handler doubles as the probe for where a link is handled: it counts the receipt line by
   the thread it is logged on. The lock is there because that thread need not be main()'s. */
static void on_line(void* user_data, int level, const char* line, size_t length) {
    static const char receipt[] = "[Nimbrel] URL \xEC\x88\x98\xEC\x8B\xA0: Fw1"; /* URL 수신 */
    (void)user_data;
    (void)level;
    /* The lengths are compared first, so memcmp() stays inside the line and a longer line that
       merely begins like the receipt is not counted. */
    if (length == strlen(receipt) && memcmp(line, receipt, length) == 0) {
        pthread_mutex_lock(&lines_lock);
        if (pthread_equal(pthread_self(), main_thread)) {
            ++receipt_on_main_thread;
        } else {
            ++receipt_elsewhere;
        }
        pthread_mutex_unlock(&lines_lock);
    }
}

/* Counts both threads, so a receipt on the wrong one ends the wait at once and is then reported by
   the thread check, not as a link that never came. */
static int receipt_arrived(void* unused) {
    int seen;
    (void)unused;
    pthread_mutex_lock(&lines_lock);
    seen = receipt_on_main_thread + receipt_elsewhere;
    pthread_mutex_unlock(&lines_lock);
    return seen > 0;
}

/* A nonzero return would stop nftw(), so the first entry that cannot be removed ends the cleanup. */
static int remove_entry(const char* path, const struct stat* info, int type, struct FTW* at) {
    (void)info;
    (void)type;
    (void)at;
    return remove(path);
}

static int exists(const char* folder, const char* name) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", folder, name);
    return access(path, F_OK) == 0;
}

int main(void) {
    /* A writable array, because mkdtemp() replaces the X's in place. */
    char home[] = "/tmp/nimbrel-capi-desktop-XXXXXX";
    char data[4200];
    char config[4200];
    char store[4200];
    const char* command[] = {"/usr/bin/myapp", "--open"};
    nimbrel_url_scheme_registration registration;
    nimbrel_host host;
    const char* link = "myapp://open/c/Fw1?fp=from-second-launch";

    main_thread = pthread_self();
    if (mkdtemp(home) == NULL) {
        return 1;
    }
    snprintf(data, sizeof data, "%s/data", home);
    snprintf(config, sizeof config, "%s/config", home);
    snprintf(store, sizeof store, "%s/nimbrel.sqlite", home);
    /* Set before the first library call, so that registration writes under the temporary home and
       not in the user's own folders. The data and config folders are only named here, not created. */
    setenv("HOME", home, 1);
    setenv("XDG_DATA_HOME", data, 1);
    setenv("XDG_CONFIG_HOME", config, 1);
    setenv("XDG_RUNTIME_DIR", home, 1);

    /* Registration. */
    memset(&registration, 0, sizeof registration);
    registration.struct_size = sizeof registration;
    registration.scheme = "myapp";
    registration.scheme_length = NIMBREL_NUL_TERMINATED;
    registration.application_name = "My App";
    registration.application_name_length = NIMBREL_NUL_TERMINATED;
    registration.command = command;
    registration.command_count = 2;
    expect(nimbrel_register_url_scheme(&registration) == 0, "registered");
    expect(exists(data, "applications/myapp-url-handler.desktop"), "the desktop entry");
    expect(exists(config, "mimeapps.list"), "the user's default");
    expect(nimbrel_unregister_url_scheme(&registration) == 0, "unregistered");
    expect(!exists(data, "applications/myapp-url-handler.desktop"), "the entry removed");

    expect(nimbrel_register_url_scheme(NULL) == NIMBREL_REGISTRATION_INVALID_SCHEME, "NULL");
    /* Each refusal spoils one field of the same struct and then restores it, so only that field
       can explain the error. */
    registration.scheme = "2fa";
    expect(nimbrel_register_url_scheme(&registration) == NIMBREL_REGISTRATION_INVALID_SCHEME,
           "a scheme must start with a letter");
    registration.scheme = "myapp";
    registration.command_count = 0;
    expect(nimbrel_register_url_scheme(&registration) == NIMBREL_REGISTRATION_INVALID_COMMAND,
           "no command");
    registration.command_count = 2;
    /* A struct from an older header, without the desktop entry's name: read only that far. */
    registration.desktop_entry_id = "../escape";
    registration.desktop_entry_id_length = NIMBREL_NUL_TERMINATED;
    expect(
        nimbrel_register_url_scheme(&registration) == NIMBREL_REGISTRATION_INVALID_DESKTOP_ENTRY_ID,
        "the entry's name is checked");
    /* The size now ends where desktop_entry_id begins. "../escape" is still in memory and was
       refused just above, so success here shows that the field was not read. */
    registration.struct_size = offsetof(nimbrel_url_scheme_registration, desktop_entry_id);
    expect(nimbrel_register_url_scheme(&registration) == 0, "a shorter struct");
    expect(exists(data, "applications/myapp-url-handler.desktop"), "its default entry name");

    /* The running instance: this process. */
    expect(nimbrel_forward_to_running_instance(link, NIMBREL_NUL_TERMINATED) == 0,
           "no instance runs yet");
    nimbrel_host_init(&host);
    host.store_path = store;
    host.store_path_length = NIMBREL_NUL_TERMINATED;
    host.service_base_url = "http://127.0.0.1:9";
    host.service_base_url_length = NIMBREL_NUL_TERMINATED;
    host.log_handler = on_line;
    host.single_instance = 1;
    expect(nimbrel_describe_host(&host) == 1, "the host described");
    nimbrel_configure("desktop-key", NIMBREL_NUL_TERMINATED);
    expect(nimbrel_forward_to_running_instance(link, NIMBREL_NUL_TERMINATED) == 1,
           "the running instance took the link");
    /* A result of 1 above means the link was taken, not yet handled. Handling needs this thread,
       so main() has to run the loop here. */
    expect(nimbrel_main_loop_run_until(receipt_arrived, NULL, 10000) == 1,
           "the forwarded link was handled");
    expect(receipt_on_main_thread == 1 && receipt_elsewhere == 0, "on the main thread, once");
    nimbrel_shutdown(0);
    expect(nimbrel_forward_to_running_instance(link, NIMBREL_NUL_TERMINATED) == 0,
           "none runs after the shutdown");

    /* FTW_DEPTH visits a folder's contents before the folder, since remove() fails on one that is
       not empty; FTW_PHYS keeps the walk from following symbolic links out of the temporary home. */
    nftw(home, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (failures == 0) {
        printf("desktop: ok\n");
    }
    /* The count itself is not returned: an exit status keeps only eight bits, so 256 failures
       would read as success. */
    return failures == 0 ? 0 : 1;
}

/*
 * The library's story told in C99 through <nimbrel/nimbrel.h>, in two processes that run_story.py
 * starts against the emulator (each process is one installation of the app):
 *
 *   story share <service> <store>                     creates a link, prints "short_url <url>"
 *   story open <service> <store> <app link> <short url>
 *       is opened by the click page's app link before it is configured, gets the deferred deep
 *       link, opens the short link as a universal link, tracks, moves to the background and
 *       flushes; prints "flush <result>", then keeps its main thread running until standard
 *       input ends, so that the driver can look at what the service received.
 *
 * The host's main thread is main(): the dispatcher queues steps that it runs. "open" first prints
 * "library <file>", the file the library was loaded from, so that a package's test can tell that
 * its own copy ran.
 */
#define _POSIX_C_SOURCE 200809L

#include <nimbrel/nimbrel.h>

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#if defined(_WIN32)
#include <windows.h>
#endif

static const char kApiKey[] = "capi-story-key";

static void fail(const char* what) {
    fprintf(stderr, "story.c: %s\n", what);
    exit(1);
}

static void expect(int condition, const char* what) {
    if (!condition) {
        fail(what);
    }
}

static int equals(const char* text, size_t length, const char* expected) {
    return text != NULL && length == strlen(expected) && memcmp(text, expected, length) == 0 &&
           text[length] == '\0';
}

/* ---- The main thread: a queue of steps, drained by pump_until() ---- */

static pthread_t main_thread;
static pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t queue_wake = PTHREAD_COND_INITIALIZER;
static nimbrel_step** queue;
static size_t queue_size;
static size_t queue_capacity;
static int input_ended;      /* guarded by queue_lock */
static unsigned input_wakes; /* guarded by queue_lock: wakes pump_until() without a step */

static void dispatch(void* user_data, nimbrel_step* step) {
    expect(user_data == &queue, "the dispatcher's user data");
    pthread_mutex_lock(&queue_lock);
    if (queue_size == queue_capacity) {
        queue_capacity = queue_capacity ? 2 * queue_capacity : 16;
        queue = realloc(queue, queue_capacity * sizeof *queue);
        expect(queue != NULL, "memory");
    }
    queue[queue_size++] = step;
    pthread_cond_signal(&queue_wake);
    pthread_mutex_unlock(&queue_lock);
}

/* Runs steps on this thread until done() holds or `seconds` pass; returns whether it held. */
static int pump_until(int (*done)(void), int seconds) {
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    for (;;) {
        nimbrel_step* step = NULL;
        int timed_out = 0;
        unsigned wakes;
        if (done()) {
            return 1;
        }
        pthread_mutex_lock(&queue_lock);
        /* What done() waits for is set by the steps run here, or by the end of the input. */
        wakes = input_wakes;
        while (queue_size == 0 && !timed_out && wakes == input_wakes) {
            timed_out = pthread_cond_timedwait(&queue_wake, &queue_lock, &deadline) != 0;
        }
        if (queue_size > 0) {
            step = queue[0];
            memmove(queue, queue + 1, (queue_size - 1) * sizeof *queue);
            --queue_size;
        }
        pthread_mutex_unlock(&queue_lock);
        if (step != NULL) {
            nimbrel_step_run(step);
        } else if (timed_out) {
            return done();
        }
    }
}

static void describe_host(const char* service, const char* store) {
    nimbrel_host host = NIMBREL_HOST_INIT;
    host.dispatch = dispatch;
    host.dispatch_user_data = &queue;
    host.store_path = store;
    host.store_path_length = NIMBREL_NUL_TERMINATED;
    host.screen_width = 1170;
    host.screen_height = 2532;
    host.service_base_url = service;
    host.service_base_url_length = strlen(service);
    expect(nimbrel_describe_host(&host) == 1, "describe_host accepted");
    expect(nimbrel_describe_host(&host) == 0, "a second describe_host refused");
}

/* ---- share ---- */

static int completions;
static char short_url[512];

static void refused(void* user_data, const char* url, size_t url_length,
                    const nimbrel_error* error) {
    expect(pthread_equal(pthread_self(), main_thread), "completion on the main thread");
    expect(user_data == &completions, "the completion's user data");
    expect(url == NULL && url_length == 0, "no URL with an error");
    expect(error != NULL && error->code == NIMBREL_ERROR_NOT_CONFIGURED, "not configured");
    expect(equals(error->message, error->message_length, "SDK가 초기화되지 않았습니다"),
           "the not-configured message");
    expect(equals(error->domain, error->domain_length, "nimbrel.createLink"), "its domain");
    ++completions;
}

static void created(void* user_data, const char* url, size_t url_length,
                    const nimbrel_error* error) {
    expect(pthread_equal(pthread_self(), main_thread), "completion on the main thread");
    expect(user_data == short_url, "the completion's user data");
    if (error != NULL) {
        fprintf(stderr, "create_link failed: %d %.*s\n", error->code, (int)error->message_length,
                error->message);
        fail("create_link");
    }
    expect(url != NULL && url[url_length] == '\0' && url_length < sizeof short_url, "a URL");
    memcpy(short_url, url, url_length + 1);
    ++completions;
}

static int one_completion(void) {
    return completions == 1;
}

static int two_completions(void) {
    return completions == 2;
}

static int share(const char* service, const char* store) {
    /* The path and the campaign are longer buffers than the lengths say. */
    static const char path[] = "/products/42?ignored";
    static const char campaign[] = "springtime";
    static const nimbrel_key_value data[] = {
        {"color", NIMBREL_NUL_TERMINATED, "blue", NIMBREL_NUL_TERMINATED},
        {"size", 4, "L", 1},
        {"color", 5, "red", 3}, /* replaces the first */
    };
    char expected_prefix[512];

    describe_host(service, store);
    nimbrel_create_link(path, 12, NULL, 0, NULL, 0, refused, &completions);
    expect(pump_until(one_completion, 10), "the not-configured completion");

    nimbrel_configure(kApiKey, NIMBREL_NUL_TERMINATED);
    nimbrel_create_link(path, 12, data, 3, campaign, 6, created, short_url);
    expect(pump_until(two_completions, 20), "the created link");
    snprintf(expected_prefix, sizeof expected_prefix, "%s/c/", service);
    expect(strncmp(short_url, expected_prefix, strlen(expected_prefix)) == 0,
           "the short URL is the service's");
    printf("short_url %s\n", short_url);
    fflush(stdout);
    return 0;
}

/* ---- open ---- */

static int deferred_links;
static int opened_links;
static char opened_code[64];

static void expect_product_link(const nimbrel_deep_link* link) {
    expect(equals(link->path, link->path_length, "/products/42"), "the link's path");
    expect(link->param_count == 2, "two parameters");
    /* In increasing order of their keys. */
    expect(equals(link->params[0].key, link->params[0].key_length, "color") &&
               equals(link->params[0].value, link->params[0].value_length, "red"),
           "color=red");
    expect(equals(link->params[1].key, link->params[1].key_length, "size") &&
               equals(link->params[1].value, link->params[1].value_length, "L"),
           "size=L");
}

static void on_deferred(void* user_data, const nimbrel_deep_link* link) {
    expect(pthread_equal(pthread_self(), main_thread), "deferred link on the main thread");
    expect(user_data == &deferred_links, "the deferred callback's user data");
    expect_product_link(link);
    expect(link->short_code != NULL && link->short_code_length > 0, "the click's identifier");
    ++deferred_links;
}

static void on_link(void* user_data, const nimbrel_deep_link* link) {
    expect(pthread_equal(pthread_self(), main_thread), "link on the main thread");
    expect(user_data == &opened_links, "the link callback's user data");
    expect_product_link(link);
    expect(link->short_code != NULL && link->short_code_length < sizeof opened_code,
           "the short code");
    memcpy(opened_code, link->short_code, link->short_code_length + 1);
    ++opened_links;
}

static int deferred_arrived(void) {
    return deferred_links == 1;
}

static int link_arrived(void) {
    return opened_links == 1;
}

static int second_link_arrived(void) {
    return opened_links == 2;
}

static int input_has_ended(void) {
    int ended;
    pthread_mutex_lock(&queue_lock);
    ended = input_ended;
    pthread_mutex_unlock(&queue_lock);
    return ended;
}

static void* read_input(void* unused) {
    (void)unused;
    while (getchar() != EOF) {
    }
    pthread_mutex_lock(&queue_lock);
    input_ended = 1;
    ++input_wakes;
    pthread_cond_signal(&queue_wake);
    pthread_mutex_unlock(&queue_lock);
    return NULL;
}

static const char* flush_name(int result) {
    switch (result) {
        case NIMBREL_FLUSH_DELIVERED:
            return "delivered";
        case NIMBREL_FLUSH_STORED:
            return "stored";
        case NIMBREL_FLUSH_TIMED_OUT:
            return "timed_out";
        case NIMBREL_FLUSH_NOT_CONFIGURED:
            return "not_configured";
        default:
            return "unknown";
    }
}

/* The file that holds the library's code: the module, or the mapping, in which the version
   string it returns lies. */
static void print_library_file(void) {
    const char* inside = nimbrel_version();
#if defined(_WIN32)
    HMODULE module = NULL;
    char path[MAX_PATH];
    if (GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            inside, &module) &&
        GetModuleFileNameA(module, path, (DWORD)sizeof path) > 0) {
        printf("library %s\n", path);
        return;
    }
#else
    char line[4096];
    FILE* maps = fopen("/proc/self/maps", "r");
    while (maps != NULL && fgets(line, sizeof line, maps) != NULL) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        int path = 0;
        if (sscanf(line, "%llx-%llx %*s %*s %*s %*s %n", &start, &end, &path) == 2 && path > 0 &&
            (uintptr_t)inside >= start && (uintptr_t)inside < end) {
            line[strcspn(line, "\n")] = '\0';
            printf("library %s\n", line + path);
            fclose(maps);
            return;
        }
    }
    if (maps != NULL) {
        fclose(maps);
    }
#endif
    printf("library (not found)\n");
}

static int open_app(const char* service, const char* store, const char* app_link,
                    const char* link) {
    static const nimbrel_key_value purchase[] = {
        {"sku", 3, "42", 2},
        {"price", NIMBREL_NUL_TERMINATED, "9.99", NIMBREL_NUL_TERMINATED},
    };
    const char* code = strrchr(link, '/') + 1;
    pthread_t reader;
    int flushed;
    int result;

    print_library_file();
    describe_host(service, store);
    nimbrel_on_deferred_deep_link(on_deferred, &deferred_links);
    nimbrel_on_deep_link(on_link, &opened_links);
    nimbrel_set_tracking_enabled(1); /* on by default: changes nothing */

    /* Before configure the link is held (resolved once configured) and its fp is kept for the
       deferred match: the same click comes back through both callbacks. */
    expect(nimbrel_handle_url(app_link, strlen(app_link)) == 1, "the link is held until configure");
    nimbrel_configure(kApiKey, strlen(kApiKey));
    expect(pump_until(deferred_arrived, 20), "the deferred deep link");
    expect(pump_until(link_arrived, 20), "the opening link, resolved after configure");

    expect(nimbrel_handle_universal_link("OtherActivity", NIMBREL_NUL_TERMINATED, link,
                                         NIMBREL_NUL_TERMINATED) == 0,
           "another activity type is not a link");
    expect(nimbrel_handle_universal_link(NULL, 0, link, NIMBREL_NUL_TERMINATED) == 1,
           "the universal link starts a resolution");
    expect(pump_until(second_link_arrived, 20), "the resolved link");
    expect(strcmp(opened_code, code) == 0, "the resolved short code");

    nimbrel_track("purchase", NIMBREL_NUL_TERMINATED, purchase, 2);
    nimbrel_track("viewed", 6, NULL, 0);
    nimbrel_application_did_enter_background();
    flushed = nimbrel_flush(10000);
    printf("flush %s\n", flush_name(flushed));
    fflush(stdout);
    expect(flushed == NIMBREL_FLUSH_DELIVERED, "flush delivered everything recorded");

    /* The main thread keeps running (the background move's delivery starts there) until the
       driver has seen what it needs. */
    expect(pthread_create(&reader, NULL, read_input, NULL) == 0, "the input reader");
    expect(pump_until(input_has_ended, 60), "the driver closes standard input");
    pthread_join(reader, NULL);

    result = nimbrel_shutdown(5000);
    expect(result >= NIMBREL_FLUSH_DELIVERED && result <= NIMBREL_FLUSH_NOT_CONFIGURED,
           "shutdown's result");
    expect(nimbrel_shutdown(5000) == NIMBREL_FLUSH_NOT_CONFIGURED, "a second shutdown");
    return 0;
}

int main(int argc, char** argv) {
    main_thread = pthread_self();
    expect(strcmp(nimbrel_version(), NIMBREL_VERSION_STRING) == 0,
           "the library's version is the header's");
    if (argc == 4 && strcmp(argv[1], "share") == 0) {
        return share(argv[2], argv[3]);
    }
    if (argc == 6 && strcmp(argv[1], "open") == 0) {
        return open_app(argv[2], argv[3], argv[4], argv[5]);
    }
    fprintf(stderr,
            "usage: story share <service> <store> | open <service> <store> <app link> "
            "<short url>\n");
    return 2;
}

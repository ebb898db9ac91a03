/*
 * The .NET binding's native half: a dispatcher and a log handler that only queue what the
 * library's threads hand them. A managed thread of the binding takes each item with
 * nimbrel_dotnet_next() and posts it on, so no library thread ever runs managed code. A runtime
 * attaches every native thread that calls into it and Mono then waits for that thread at exit;
 * the library's threads end only after that, so the process would never end.
 */
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <nimbrel/nimbrel.h>

#if defined(__GNUC__)
#define NIMBREL_DOTNET_API __attribute__((visibility("default")))
#else
#define NIMBREL_DOTNET_API
#endif

/* The clock that the waits for the next item are measured on: the monotonic one, except with
   MinGW's winpthreads, which measures every deadline against the real-time clock whatever the
   condition's attribute says (a monotonic deadline would be long past, and the wait return at
   once). */
#if defined(_WIN32)
#define WAIT_CLOCK CLOCK_REALTIME
#else
#define WAIT_CLOCK CLOCK_MONOTONIC
#endif

enum { ITEM_STEP = 1, ITEM_LINE = 2 };

typedef struct item {
    struct item* next;
    int kind;
    nimbrel_step* step;
    int level;
    size_t length;
    char line[]; /* NUL-terminated */
} item;

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ready;
static pthread_once_t ready_once = PTHREAD_ONCE_INIT;
static item* head;
static item* tail;
static int closing; /* nimbrel_dotnet_close(): the waiting taker returns once the queue is empty */

static void init_ready(void) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, WAIT_CLOCK);
    pthread_cond_init(&ready, &attributes);
    pthread_condattr_destroy(&attributes);
}

static void push(item* added) {
    pthread_once(&ready_once, init_ready);
    added->next = NULL;
    pthread_mutex_lock(&mutex);
    if (tail) {
        tail->next = added;
    } else {
        head = added;
    }
    tail = added;
    pthread_cond_signal(&ready);
    pthread_mutex_unlock(&mutex);
}

static void dispatch(void* user_data, nimbrel_step* step) {
    (void)user_data;
    item* added = calloc(1, sizeof(item) + 1);
    if (!added) {
        /* Out of memory: a step never run keeps a library task waiting; running it here is
           the lesser harm. */
        nimbrel_step_run(step);
        return;
    }
    added->kind = ITEM_STEP;
    added->step = step;
    push(added);
}

static void log_line(void* user_data, int level, const char* line, size_t length) {
    (void)user_data;
    item* added = malloc(sizeof(item) + length + 1);
    if (!added) {
        return; /* out of memory: only this line is lost */
    }
    added->kind = ITEM_LINE;
    added->step = NULL;
    added->level = level;
    added->length = length;
    memcpy(added->line, line, length);
    added->line[length] = '\0';
    push(added);
}

/* nimbrel_describe_host(host) with this file's dispatcher, and its log handler when
   `with_log_handler` is non-zero (else the lines go to standard output). */
NIMBREL_DOTNET_API int nimbrel_dotnet_describe_host(nimbrel_host* host, int with_log_handler) {
    if (!host) {
        return 0;
    }
    pthread_once(&ready_once, init_ready);
    host->dispatch = dispatch;
    host->dispatch_user_data = NULL;
    host->log_handler = with_log_handler ? log_line : NULL;
    host->log_user_data = NULL;
    return nimbrel_describe_host(host);
}

/* Waits up to `timeout_ms` for the next queued item. Returns NULL on time-out, or at once when
   nimbrel_dotnet_close() was called and nothing is queued (which ends the close); else the item,
   with *step set (a step, for nimbrel_step_run on the main thread) or *line, *length and
   *level set (a line, NUL-terminated). Release the item with nimbrel_dotnet_release(). */
NIMBREL_DOTNET_API void* nimbrel_dotnet_next(int64_t timeout_ms, nimbrel_step** step, int* level,
                                             const char** line, size_t* length) {
    pthread_once(&ready_once, init_ready);
    struct timespec deadline;
    clock_gettime(WAIT_CLOCK, &deadline);
    if (timeout_ms < 0) {
        timeout_ms = 0;
    }
    deadline.tv_sec += (time_t)(timeout_ms / 1000);
    deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&mutex);
    while (!head) {
        if (closing || (pthread_cond_timedwait(&ready, &mutex, &deadline) == ETIMEDOUT && !head)) {
            closing = 0;
            pthread_mutex_unlock(&mutex);
            return NULL;
        }
    }
    item* taken = head;
    head = taken->next;
    if (!head) {
        tail = NULL;
    }
    pthread_mutex_unlock(&mutex);
    *step = taken->kind == ITEM_STEP ? taken->step : NULL;
    *level = taken->level;
    *line = taken->kind == ITEM_LINE ? taken->line : NULL;
    *length = taken->kind == ITEM_LINE ? taken->length : 0;
    return taken;
}

NIMBREL_DOTNET_API void nimbrel_dotnet_release(void* taken) {
    free(taken);
}

/* Makes the waiting nimbrel_dotnet_next() (or the next call) return NULL as soon as nothing is
   queued: the runtime waits at its exit for a thread that is inside a native call, so the taker
   must not sit out its wait then. */
NIMBREL_DOTNET_API void nimbrel_dotnet_close(void) {
    pthread_once(&ready_once, init_ready);
    pthread_mutex_lock(&mutex);
    closing = 1;
    pthread_cond_broadcast(&ready);
    pthread_mutex_unlock(&mutex);
}

/* A C host whose dispatcher runs no step: it discards each one as it arrives (as a host whose
   loop is ending would). It hands the library a universal link, waits until the link's step has
   been discarded, then shuts down. Exit 0 when every step was discarded and shutdown delivered
   what was recorded; the sanitizer builds also fail it on any leaked step.

       DiscardingHost <store path> <service URL> <universal link> */
#define _POSIX_C_SOURCE 200809L /* clock_gettime, pthread_cond_timedwait */

#include <nimbrel/nimbrel.h>

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int discarded;
static int launchDone; /* the first launch's deferred match has its answer */

static const char kNoMatch[] = "[Nimbrel] 디퍼드 딥링크 매칭 결과 없음";

static void log_line(void* user_data, int level, const char* line, size_t length) {
    (void)user_data;
    (void)level;
    printf("%.*s\n", (int)length, line);
    if (length >= sizeof kNoMatch - 1 && strncmp(line, kNoMatch, sizeof kNoMatch - 1) == 0) {
        pthread_mutex_lock(&mutex);
        launchDone = 1;
        pthread_cond_broadcast(&changed);
        pthread_mutex_unlock(&mutex);
    }
}

/* Waits until *value is at least `least`, at most 20 seconds; returns whether it is. */
static int wait_for(const int* value, int least) {
    struct timespec deadline;
    int reached;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 20;
    pthread_mutex_lock(&mutex);
    while (*value < least && pthread_cond_timedwait(&changed, &mutex, &deadline) == 0) {
    }
    reached = *value >= least;
    pthread_mutex_unlock(&mutex);
    return reached;
}

static void discard(void* user_data, nimbrel_step* step) {
    (void)user_data;
    nimbrel_step_discard(step);
    pthread_mutex_lock(&mutex);
    ++discarded;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&mutex);
}

static int callbacks;

static void on_link(void* user_data, const nimbrel_deep_link* link) {
    (void)user_data;
    (void)link;
    pthread_mutex_lock(&mutex);
    ++callbacks;
    pthread_mutex_unlock(&mutex);
}

int main(int argc, char** argv) {
    nimbrel_host host = NIMBREL_HOST_INIT;
    int before;
    int result;
    if (argc != 4) {
        fprintf(stderr, "usage: DiscardingHost <store> <service URL> <universal link>\n");
        return 2;
    }
    host.dispatch = discard;
    host.store_path = argv[1];
    host.store_path_length = NIMBREL_NUL_TERMINATED;
    host.service_base_url = argv[2];
    host.service_base_url_length = NIMBREL_NUL_TERMINATED;
    host.log_handler = log_line;
    if (nimbrel_describe_host(&host) != 1) {
        return 3;
    }
    nimbrel_on_deep_link(on_link, NULL);
    nimbrel_configure("key", NIMBREL_NUL_TERMINATED);
    /* The launch's own work first, so that the next step is the link's: the match's answer, and
       configure's one step (the batch timer's start), which may come after that answer. */
    if (!wait_for(&launchDone, 1) || !wait_for(&discarded, 1)) {
        fprintf(stderr, "DiscardingHost: the first launch never finished\n");
        return 4;
    }
    pthread_mutex_lock(&mutex);
    before = discarded;
    pthread_mutex_unlock(&mutex);
    if (nimbrel_handle_universal_link(NULL, 0, argv[3], NIMBREL_NUL_TERMINATED) != 1) {
        return 5;
    }
    /* The step is discarded (and what follows it done) before the count moves. */
    if (!wait_for(&discarded, before + 1)) {
        fprintf(stderr, "DiscardingHost: the link's step never arrived\n");
        return 6;
    }
    result = nimbrel_shutdown(10000);
    pthread_mutex_lock(&mutex);
    printf("discarded %d, callbacks %d, shutdown %d\n", discarded, callbacks, result);
    if (callbacks != 0) {
        result = -1; /* the application's callback of a discarded step ran */
    }
    pthread_mutex_unlock(&mutex);
    return result == NIMBREL_FLUSH_DELIVERED ? 0 : 7;
}

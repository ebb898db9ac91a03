/* The smallest C host: it includes the C header as C99, links the library, and uses the entry
   points that need no service. Its main thread runs the library's main loop. */
#include <nimbrel/nimbrel.h>

#include <stdio.h>

static void on_link(void* user_data, const nimbrel_deep_link* link) {
    (void)user_data;
    printf("%.*s\n", (int)link->path_length, link->path);
}

static void created(void* user_data, const char* url, size_t url_length,
                    const nimbrel_error* error) {
    (void)url;
    (void)url_length;
    *(int*)user_data = error != NULL ? error->code : 0;
}

static int finished(void* user_data) {
    return *(int*)user_data != -1;
}

int main(void) {
    int outcome = -1;
    int started;

    nimbrel_on_deep_link(on_link, NULL);
    /* Not a link of ours: refused at once, without a line. */
    started = nimbrel_handle_url("myapp://settings", NIMBREL_NUL_TERMINATED);
    /* Before configure no link can be made; the completion says so on the main thread. */
    nimbrel_create_link("/products/42", NIMBREL_NUL_TERMINATED, NULL, 0, NULL, 0, created,
                        &outcome);
    nimbrel_main_loop_run_until(finished, &outcome, 5000);

    printf("consumer (C, libnimbrel %s): handle_url=%d create_link error=%d\n", nimbrel_version(),
           started, outcome);
    return started == 0 && outcome == NIMBREL_ERROR_NOT_CONFIGURED ? 0 : 1;
}

// The floor: the least any client must do for a burst of events, written with libcurl and a
// plain file only. Each event is encoded once as its wire text; the text is appended to a
// file with one write per 1,000 events and an fdatasync every 100 ms; then 1,000 bodies of
// 100 are built by copying and posted over one kept-alive connection.
//
//   bench_events_floor <service URL> [events]
//
// Prints "cpu_us_per_event <x>" (this process's user + system CPU per delivered event).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <service URL> [events]\n", argv[0]);
        return 2;
    }
    const std::string url = std::string(argv[1]) + "/v1/events/batch";
    const long count = argc > 2 ? std::atol(argv[2]) : 100'000;
    char path[] = "/tmp/nimbrel-floor-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const double start = cpuSeconds();

    // Recording: each event's wire text once, appended to the file in writes of 1,000.
    std::vector<std::string> items;
    items.reserve(static_cast<std::size_t>(count));
    std::string pending;
    auto lastSync = std::chrono::steady_clock::now();
    const double t0 = 1.7e9;
    for (long i = 0; i < count; ++i) {
        // The wire text, as the library's batch item; the stored line adds the timestamp.
        char item[160];
        const int n = std::snprintf(item, sizeof item,
                                    "{\"link_id\":0,\"event_name\":\"level_complete\","
                                    "\"event_data\":{\"level\":\"%ld\",\"mode\":\"ranked\"}}",
                                    i % 50);
        items.emplace_back(item, static_cast<std::size_t>(n));
        char stamp[32];
        const int m =
            std::snprintf(stamp, sizeof stamp, "%.6f ", t0 + static_cast<double>(i) * 0.001);
        pending.append(stamp, static_cast<std::size_t>(m));
        pending += items.back();
        pending += '\n';
        if ((i + 1) % 1000 == 0 || i + 1 == count) {
            if (::write(fd, pending.data(), pending.size()) < 0) {
                return 2;
            }
            pending.clear();
            const auto now = std::chrono::steady_clock::now();
            if (now - lastSync >= std::chrono::milliseconds(100)) {
                ::fdatasync(fd);
                lastSync = now;
            }
        }
    }
    ::fdatasync(fd);

    // Delivery: bodies of 100 built by copying, one kept-alive connection.
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "X-API-Key: floor");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    long delivered = 0;
    std::string body;
    for (long from = 0; from < count; from += 100) {
        const long to = std::min(count, from + 100);
        body.clear();
        body += "{\"events\":[";
        for (long i = from; i < to; ++i) {
            if (i > from) {
                body += ',';
            }
            body += items[static_cast<std::size_t>(i)];
        }
        body += "]}";
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        long status = 0;
        if (curl_easy_perform(easy) == CURLE_OK &&
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200) {
            delivered += to - from;
        }
    }
    const double cpu = cpuSeconds() - start;
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    ::close(fd);
    ::unlink(path);
    std::printf("events %ld delivered %ld\ncpu_us_per_event %.3f\n", count, delivered,
                cpu / static_cast<double>(count) * 1e6);
    return delivered == count ? 0 : 1;
}

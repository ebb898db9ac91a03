// Our CPU per delivered event in a 100,000-event burst as a ratio to the floor's (the least any
// client must do, bench_events_floor), both run alternately as their own processes against one
// loopback service in a third, seven rounds each; medians. The ratio is also taken round by
// round (each run of ours against the floor's run just before it), whose median holds up when
// the machine's speed drifts during the runs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/LoopbackService.hpp"

namespace {

constexpr int kRounds = 7;

// Runs `command` and returns the figure after "cpu_us_per_event", or a negative number.
double figureOf(const std::string& command) {
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) {
        return -1;
    }
    char line[256];
    double figure = -1;
    while (std::fgets(line, sizeof line, out)) {
        std::sscanf(line, "cpu_us_per_event %lf", &figure);
    }
    return ::pclose(out) == 0 ? figure : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int, char** argv) {
    std::string self = argv[0];
    const std::string dir = self.substr(0, self.rfind('/') + 1);
    int up[2];
    if (::pipe(up) != 0) {
        return 2;
    }
    pid_t service = ::fork();  // the service: a process of its own, so its CPU is not counted
    if (service == 0) {
        nimbrel::test::LoopbackService loopback;
        std::string port = std::to_string(loopback.port()) + "\n";
        (void)!::write(up[1], port.data(), port.size());
        ::pause();
        std::_Exit(0);
    }
    std::string port;
    char c = 0;
    while (::read(up[0], &c, 1) == 1 && c != '\n') {
        port += c;
    }
    const std::string url = "http://127.0.0.1:" + port;
    std::vector<double> floor;
    std::vector<double> ours;
    for (int round = 0; round < kRounds; ++round) {
        floor.push_back(figureOf(dir + "bench_events_floor " + url + " 100000"));
        ours.push_back(figureOf(dir + "bench_events_delivery 100000 " + url + " 2>/dev/null"));
    }
    ::kill(service, SIGTERM);
    ::waitpid(service, nullptr, 0);
    const bool ok = std::all_of(floor.begin(), floor.end(), [](double f) { return f > 0; }) &&
                    std::all_of(ours.begin(), ours.end(), [](double f) { return f > 0; });
    std::printf("CPU per delivered event, 100,000-event burst, median of %d rounds each:\n",
                kRounds);
    std::printf("  floor (libcurl and a plain file): %.2f us\n", median(floor));
    std::printf("  libnimbrel:                       %.2f us\n", median(ours));
    std::vector<double> paired;
    for (std::size_t i = 0; i < floor.size(); ++i) {
        paired.push_back(floor[i] > 0 ? ours[i] / floor[i] : 0.0);
    }
    std::printf("  ratio: %.2f (limit 1.4); round by round: median %.2f, from %.2f to %.2f%s\n",
                median(ours) / median(floor), median(paired),
                *std::min_element(paired.begin(), paired.end()),
                *std::max_element(paired.begin(), paired.end()), ok ? "" : "  (a run failed)");
    return ok ? 0 : 1;
}

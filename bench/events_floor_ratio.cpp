// Our CPU per delivered event in a burst as a ratio to the floor's (bench_events_floor: the
// least any client must do for the same result), at 100,000 and at 1,000,000 events from four
// recording threads. Each round runs, at each size, the floor and then the library
// (bench_events_delivery <events> <service URL>), every run a process of its own against one
// loopback service in a third, so the service's CPU is in neither figure. A round's ratio is
// our run over the floor's run just before it, and the budget is checked against the median of
// the rounds' ratios, which holds up when the machine's speed drifts during the runs. The
// service also compares the first body of 100 events that each sent: the floor's must be the
// library's byte for byte, or the floor would not be doing the library's work.
//
//   bench_events_floor_ratio [rounds]   (5 by default)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Budget.hpp"
#include "Burst.hpp"

using namespace nimbrel;

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    bench::BurstService service;  // before any thread
    const std::string dir = bench::programDirectory(argv[0]);
    struct Size {
        long events;
        const char* name;
        const char* words;
        std::vector<double> floor, ours, floorRecording, floorDelivery, ourRecording;
    };
    std::vector<Size> sizes{{100'000, "100k", "100,000", {}, {}, {}, {}, {}},
                            {1'000'000, "1m", "1,000,000", {}, {}, {}, {}, {}}};
    std::printf("CPU per delivered event (us), four recording threads; the floor, then ours:\n");
    for (int round = 1; round <= rounds; ++round) {
        for (Size& size : sizes) {
            const std::string events = std::to_string(size.events);
            const auto floor =
                bench::runForFigures(dir + "bench_events_floor " + service.url() + " " + events);
            const auto floorTally = service.take("floor");
            const auto ours = bench::runForFigures(dir + "bench_events_delivery " + events + " " +
                                                   service.url() + " 2>/dev/null");
            const auto ourTally = service.take("bench");
            const auto n = static_cast<std::size_t>(size.events);
            const bool ok = floor && ours && floorTally.events == n && ourTally.events == n;
            const double f = bench::figureOf(floor, "cpu_us_per_event");
            const double o = bench::figureOf(ours, "cpu_us_per_event");
            const double ratio = ok ? o / f : bench::kNoFigure;
            std::printf("  round %d, %7ld events: floor %.3f, ours %.3f, ratio %.2f%s\n", round,
                        size.events, f, o, ratio,
                        ok ? "" : "  (a run failed, or the service did not get every event)");
            std::fflush(stdout);
            bench::addRound(std::string("floor_ratio_") + size.name, ratio, 1.5,
                            std::string("CPU per delivered event, ours / the floor's, ") +
                                size.words + " events");
            if (ok) {
                size.floor.push_back(f);
                size.ours.push_back(o);
                size.floorRecording.push_back(bench::figureOf(floor, "recording_us"));
                size.floorDelivery.push_back(bench::figureOf(floor, "delivery_us"));
                size.ourRecording.push_back(bench::figureOf(ours, "recording_us"));
            }
        }
    }
    for (const Size& size : sizes) {
        std::printf(
            "%7ld events, medians: floor %.3f us (recording %.3f, delivery %.3f), ours %.3f us "
            "(of which the recording threads %.3f)\n",
            size.events, bench::median(size.floor), bench::median(size.floorRecording),
            bench::median(size.floorDelivery), bench::median(size.ours),
            bench::median(size.ourRecording));
    }
    std::string detail;
    const bool same = service.sameFullBodies("floor", "bench", detail);
    std::printf("the first body of 100 events, the floor's and ours: %s (%s)\n",
                same ? "the same bytes" : "DIFFERENT", detail.c_str());
    bench::addRound("floor_body_differs", same ? 0 : 1, 0,
                    "the floor's body of 100 events is not the library's (1) or is (0)");
    return bench::reportBudgets();
}

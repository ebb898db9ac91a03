// Under partial failure: events recorded at a steady pace (2,000 a second) for a long while
// against a loopback service that fails 30 % of the event requests at random, answering 503
// (or, with --reset, closing the connection without an answer). The tracker is the real one,
// with a real store file and the client's own retry schedule. Every second the process's RSS
// and what the service accepted are sampled; at the end the service is healthy again, a final
// flush delivers the backlog, and every recorded number must have arrived exactly once.
//
//   bench_events_soak [--seconds 600] [--rate 2000] [--fail 0.3] [--seed n] [--reset]
//
// Prints the RSS slope (MiB per minute, a least-squares fit over the samples after the first
// 10 s, and over the second half alone), the peak RSS, the delivery throughput while
// recording, the request sizes, the pause before a request that follows a failed one, and
// whether anything was lost or sent twice. The service runs in a child process, so the RSS is
// the library's own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>
#include <boost/json.hpp>

#include "BenchSupport.hpp"
#include "Budget.hpp"
#include "events/EventDelivery.hpp"
#include "events/EventTracker.hpp"
#include "platform/KeyValueStore.hpp"
#include "support/LoopbackService.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;
using namespace nimbrel;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    double seconds = 600;
    double rate = 2000;
    double fail = 0.3;
    bool reset = false;
    unsigned long seed = 20261225;  // which requests fail
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&] { return i + 1 < argc ? std::atof(argv[++i]) : 0.0; };
        if (arg == "--seconds") {
            o.seconds = value();
        } else if (arg == "--rate") {
            o.rate = value();
        } else if (arg == "--fail") {
            o.fail = value();
        } else if (arg == "--seed") {
            o.seed = static_cast<unsigned long>(value());
        } else if (arg == "--reset") {
            o.reset = true;
        } else {
            std::fprintf(
                stderr,
                "usage: %s [--seconds 600] [--rate 2000] [--fail 0.3] [--seed n] [--reset]\n",
                argv[0]);
            std::exit(2);
        }
    }
    return o;
}

void writeLine(int fd, const std::string& line) {
    std::string out = line + "\n";
    (void)!::write(fd, out.data(), out.size());
}

// The event names carry their recording number: "soak.<n>" (a batch item carries no data).
constexpr std::string_view kPrefix = "soak.";

// The child: the failing service. Commands from the parent, one a line: "s" (accepted so
// far), "h" (heal: fail no more), "r <count>" (the final report; then it exits).
[[noreturn]] void serve(int toParent, int fromParent, const Options& options) {
    test::LoopbackService service;
    std::mutex mutex;
    std::mt19937_64 random(options.seed);
    std::bernoulli_distribution failing(options.fail);
    bool healed = false;
    std::vector<std::uint32_t> seen;  // deliveries per number
    std::size_t accepted = 0, okRequests = 0, failedRequests = 0, largest = 0, strays = 0;
    std::size_t sinceClear = 0;
    bool lastFailed = false;
    Clock::time_point failedAt;
    std::vector<double> pauses;  // seconds from a failed request to the next one

    auto count = [&](const boost::json::object& item) {
        const auto* name = item.if_contains("event_name");
        std::string_view text =
            name && name->is_string() ? std::string_view(name->as_string()) : std::string_view();
        if (text.substr(0, kPrefix.size()) != kPrefix) {
            ++strays;
            return;
        }
        const std::size_t n =
            std::strtoull(std::string(text.substr(kPrefix.size())).c_str(), nullptr, 10);
        if (n >= seen.size()) {
            seen.resize(std::max(n + 1, seen.size() * 2), 0);
        }
        ++seen[n];
        ++accepted;
    };
    service.respondWith([&](const test::RecordedRequest& request) {
        const bool single = request.path == "/v1/events";
        if (!single && request.path != "/v1/events/batch") {
            return test::answer(200);
        }
        std::lock_guard<std::mutex> guard(mutex);
        const auto now = Clock::now();
        if (lastFailed) {
            pauses.push_back(std::chrono::duration<double>(now - failedAt).count());
        }
        if (++sinceClear >= 1000) {
            service.clearRequests();  // only the answers matter here
            sinceClear = 0;
        }
        lastFailed = !healed && failing(random);
        if (lastFailed) {
            ++failedRequests;
            failedAt = now;
            return options.reset ? test::action(test::Reply::Action::closeConnection)
                                 : test::answer(503, "{\"error\":\"unavailable\"}");
        }
        auto body = boost::json::parse(request.body).as_object();
        std::size_t events = 1;
        if (single) {
            count(body);
        } else {
            const auto& items = body.at("events").as_array();
            events = items.size();
            for (const auto& item : items) {
                count(item.as_object());
            }
        }
        ++okRequests;
        largest = std::max(largest, events);
        return test::answer(200, "{\"accepted\":" + std::to_string(events) + "}");
    });
    writeLine(toParent, std::to_string(service.port()));
    while (true) {
        std::string command = bench::readLine(fromParent);
        std::lock_guard<std::mutex> guard(mutex);
        if (command == "s") {
            writeLine(toParent, std::to_string(accepted));
        } else if (command == "h") {
            healed = true;
            writeLine(toParent, "ok");
        } else if (command.rfind("r ", 0) == 0 || command.empty()) {
            const std::size_t expected =
                command.empty() ? 0 : std::strtoull(command.c_str() + 2, nullptr, 10);
            std::size_t missing = 0, twice = 0, beyond = 0;
            for (std::size_t n = 0; n < std::max(expected, seen.size()); ++n) {
                const std::uint32_t times = n < seen.size() ? seen[n] : 0;
                if (n >= expected) {
                    beyond += times;
                } else if (times == 0) {
                    ++missing;
                } else if (times > 1) {
                    ++twice;
                }
            }
            std::sort(pauses.begin(), pauses.end());
            auto at = [&](double q) {
                return pauses.empty() ? 0.0
                                      : pauses[static_cast<std::size_t>(
                                            q * static_cast<double>(pauses.size() - 1))];
            };
            const auto longer = static_cast<std::size_t>(
                pauses.end() - std::upper_bound(pauses.begin(), pauses.end(), 5.0));
            char line[512];
            std::snprintf(line, sizeof line, "%zu %zu %zu %zu %zu %zu %zu %zu %.3f %.3f %zu",
                          accepted, okRequests, failedRequests, largest, missing, twice,
                          beyond + strays, pauses.size(), at(0.5),
                          pauses.empty() ? 0.0 : pauses.back(), longer);
            writeLine(toParent, line);
            std::_Exit(0);
        }
    }
}

double residentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

struct Sample {
    double seconds;
    double rssMiB;
    std::size_t accepted;
};

// MiB per minute: the least-squares slope of RSS over time.
double slopePerMinute(const std::vector<Sample>& samples) {
    if (samples.size() < 2) {
        return 0;
    }
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const Sample& s : samples) {
        const double x = s.seconds / 60.0;
        sx += x;
        sy += s.rssMiB;
        sxx += x * x;
        sxy += x * s.rssMiB;
    }
    const auto n = static_cast<double>(samples.size());
    const double d = n * sxx - sx * sx;
    return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const auto total = static_cast<std::size_t>(std::llround(options.seconds * options.rate));
    int up[2] = {-1, -1};
    int down[2] = {-1, -1};
    if (::pipe(up) != 0 || ::pipe(down) != 0) {
        return 2;
    }
    const pid_t child = ::fork();  // before this process has any thread of its own
    if (child == 0) {
        serve(up[1], down[0], options);
    }
    const std::string url = "http://127.0.0.1:" + bench::readLine(up[0]);
    auto ask = [&](const std::string& command) {
        writeLine(down[1], command);
        return bench::readLine(up[0]);
    };

    test::TempDir dir;
    auto client = NetworkClient::create(url, "bench");
    auto tracker = EventTracker::create(std::make_shared<EventDelivery>(client),
                                        KeyValueStore::open(dir.file("soak.sqlite")),
                                        MainThread([](auto) {}), nullptr);
    std::printf("soak: %zu events at %.0f/s for %.0f s; %.0f %% of event requests %s\n", total,
                options.rate, options.seconds, options.fail * 100,
                options.reset ? "closed without an answer" : "answered 503");
    std::fflush(stdout);

    const auto start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    std::vector<Sample> samples;
    std::atomic<bool> recording{true};
    std::thread sampler([&] {
        for (int tick = 1; recording; ++tick) {
            std::this_thread::sleep_until(start + std::chrono::seconds(tick));
            if (!recording) {
                break;
            }
            Sample s{elapsed(), residentMegabytes(), std::strtoull(ask("s").c_str(), nullptr, 10)};
            samples.push_back(s);
            if (tick % 30 == 0) {
                std::printf(
                    "  %4.0f s: RSS %.1f MiB (heap in use %.1f, queue's records %.1f), "
                    "accepted %zu of %zu recorded\n",
                    s.seconds, s.rssMiB,
                    static_cast<double>(bench::heapInUse()) / (1024.0 * 1024.0),
                    static_cast<double>(tracker->residentBytes()) / (1024.0 * 1024.0), s.accepted,
                    static_cast<std::size_t>(s.seconds * options.rate));
                std::fflush(stdout);
            }
        }
    });
    // A steady pace: every 5 ms the events due by then.
    const auto period = std::chrono::duration<double>(1.0 / options.rate);
    std::size_t recorded = 0;
    while (recorded < total) {
        const auto due = static_cast<std::size_t>(elapsed() * options.rate) + 1;
        for (; recorded < std::min(due, total); ++recorded) {
            tracker->track(std::string(kPrefix) + std::to_string(recorded), std::nullopt,
                           std::nullopt);
        }
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                  period * static_cast<double>(recorded) + 5ms));
    }
    const double recordingSeconds = elapsed();
    recording = false;
    sampler.join();
    const std::size_t acceptedWhileRecording = std::strtoull(ask("s").c_str(), nullptr, 10);
    const std::size_t backlog = tracker->pendingCount();

    // The service heals; the backlog goes out.
    ask("h");
    const auto drainStart = Clock::now();
    const auto drainDeadline = drainStart + 600s;
    while (tracker->pendingCount() > 0 && Clock::now() < drainDeadline) {
        tracker->flushAndWait(std::min(drainDeadline, Clock::now() + 30s));
    }
    const double drainSeconds = std::chrono::duration<double>(Clock::now() - drainStart).count();
    const std::size_t left = tracker->pendingCount();
    tracker->stop(Clock::now() + 10s);

    std::size_t accepted = 0, ok = 0, failed = 0, largest = 0, missing = 0, twice = 0, strays = 0,
                pauses = 0, longPauses = 0;
    double pauseMedian = 0, pauseMax = 0;
    const std::string report = ask("r " + std::to_string(total));
    std::sscanf(report.c_str(), "%zu %zu %zu %zu %zu %zu %zu %zu %lf %lf %zu", &accepted, &ok,
                &failed, &largest, &missing, &twice, &strays, &pauses, &pauseMedian, &pauseMax,
                &longPauses);
    ::waitpid(child, nullptr, 0);

    std::vector<Sample> settled;
    std::copy_if(samples.begin(), samples.end(), std::back_inserter(settled),
                 [](const Sample& s) { return s.seconds >= 10; });
    double peak = 0;
    for (const Sample& s : samples) {
        peak = std::max(peak, s.rssMiB);
    }
    const double firstRss = samples.empty() ? 0 : samples.front().rssMiB;
    const double lastRss = samples.empty() ? 0 : samples.back().rssMiB;
    std::printf("  RSS: %.1f MiB after 1 s, %.1f MiB at the end, peak %.1f MiB\n", firstRss,
                lastRss, std::max(peak, bench::peakRssMegabytes()));
    std::printf("  RSS slope: %+.2f MiB per minute (least squares over %zu samples from 10 s)\n",
                slopePerMinute(settled), settled.size());
    // Over the second half alone: what is left once the caches and the window have filled.
    const std::vector<Sample> lateHalf(samples.begin() + static_cast<long>(samples.size() / 2),
                                       samples.end());
    std::printf("  RSS slope over the second half: %+.2f MiB per minute\n",
                slopePerMinute(lateHalf));
    std::printf(
        "  delivered while recording: %.0f events/s (recorded %.0f/s); backlog at the "
        "end %zu\n",
        static_cast<double>(acceptedWhileRecording) / recordingSeconds,
        static_cast<double>(total) / recordingSeconds, backlog);
    std::printf(
        "  requests: %zu accepted (%.0f events each on average, largest %zu), %zu "
        "failed\n",
        ok, ok ? static_cast<double>(accepted) / static_cast<double>(ok) : 0.0, largest, failed);
    std::printf(
        "  after a failed request the next came: median %.2f s, at most %.2f s (%zu of "
        "%zu over 5 s)\n",
        pauseMedian, pauseMax, longPauses, pauses);
    std::printf("  healed: backlog delivered in %.1f s; still queued %zu\n", drainSeconds, left);
    const bool exact = missing == 0 && twice == 0 && strays == 0 && left == 0;
    std::printf(
        "  every recorded event delivered exactly once: %s (missing %zu, twice %zu, "
        "unknown %zu)\n",
        exact ? "yes" : "NO", missing, twice, strays);
    bench::addRound("soak_events_missing", static_cast<double>(missing), 0,
                    "recorded events the service never accepted");
    bench::addRound("soak_events_twice", static_cast<double>(twice), 0,
                    "recorded events the service accepted more than once");
    bench::addRound("soak_events_unknown", static_cast<double>(strays), 0,
                    "events the service accepted that were never recorded");
    bench::addRound("soak_events_still_queued", static_cast<double>(left), 0,
                    "events still queued after the healed service's last flush");
    return bench::reportBudgets();
}

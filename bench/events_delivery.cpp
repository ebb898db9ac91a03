// End to end: a burst of events recorded from four threads, with a background move in the
// middle, until the service has every one. The service runs in a process of its own, so the
// figures are the library's: process CPU per delivered event, peak RSS, what the store asked of
// the file system (counted through SQLite's VFS, so sockets are not in it: StoreIo.hpp) and the
// events it read back from the journal.
//
//   bench_events_delivery                  the budgets: rounds of a 100,000-event burst, the
//                                          floor's 100,000 (bench_events_floor) and a
//                                          1,000,000-event burst, medians
//   bench_events_delivery <events> [URL]   one burst, against that service or its own; prints
//                                          its figures
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "Budget.hpp"
#include "Burst.hpp"
#include "StoreIo.hpp"
#include "events/EventDelivery.hpp"
#include "events/EventJournal.hpp"
#include "events/EventRecord.hpp"
#include "events/EventTracker.hpp"
#include "platform/KeyValueStore.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;
using namespace nimbrel;

namespace {

constexpr int kThreads = 4;

struct StoreSnapshot {
    std::uint64_t writes, logWrites, fileWrites, syncs, bytes, logBytes, fileBytes, reads,
        readBytes, truncates, rows, events;

    static StoreSnapshot now() {
        const bench::store_io::Counts& c = bench::store_io::counts();
        using bench::store_io::kFile;
        using bench::store_io::kLog;
        return {
            c.total(c.writes),       c.writes[kLog],       c.writes[kFile],       c.total(c.syncs),
            c.total(c.writtenBytes), c.writtenBytes[kLog], c.writtenBytes[kFile], c.total(c.reads),
            c.total(c.readBytes),    c.truncates,          c.recordRows,          c.recordEvents};
    }
    StoreSnapshot operator-(const StoreSnapshot& o) const {
        return {writes - o.writes,       logWrites - o.logWrites, fileWrites - o.fileWrites,
                syncs - o.syncs,         bytes - o.bytes,         logBytes - o.logBytes,
                fileBytes - o.fileBytes, reads - o.reads,         readBytes - o.readBytes,
                truncates - o.truncates, rows - o.rows,           events - o.events};
    }
};

// The events read back are counted from rows with a "records" column: were the journal's rows
// to carry their records under another name, the count would read 0 and look like none. Ten
// stored events read once must count ten.
bool readBackIsCounted() {
    test::TempDir dir;
    auto store = KeyValueStore::open(dir.file("counted.sqlite"));
    bench::storeEvents(store, 10);
    const std::uint64_t before = bench::store_io::counts().recordEvents;
    EventJournal(store).open();
    const bool counted = bench::store_io::counts().recordEvents - before == 10;
    store->close();
    return counted;
}

// One burst of `asked` events against `external`, or against a service of its own.
int runOnce(long asked, const char* external) {
    const int each = static_cast<int>(std::max(1L, asked / kThreads));
    const std::size_t total = static_cast<std::size_t>(kThreads) * static_cast<std::size_t>(each);
    const auto perEvent = [&](double seconds) {
        return seconds / static_cast<double>(total) * 1e6;
    };
    std::unique_ptr<bench::BurstService> own;
    if (external == nullptr) {
        own = std::make_unique<bench::BurstService>();  // before this process has a thread
    }
    const std::string url = external ? external : own->url();
    if (!bench::store_io::install() || !readBackIsCounted()) {
        std::fprintf(stderr, "the store's reads and writes cannot be counted\n");
        return 2;
    }

    test::TempDir dir;
    auto client = NetworkClient::create(url, "bench");
    auto store = KeyValueStore::open(dir.file("d.sqlite"));
    auto tracker = EventTracker::create(std::make_shared<EventDelivery>(client), store,
                                        MainThread([](auto) {}), nullptr);
    // Made once: a StringMap passed where track() takes an optional one would be copied into a
    // temporary at every call, and that copy is this program's work, not the library's.
    const std::optional<StringMap> data = StringMap{{"level", "12"}, {"mode", "ranked"}};
    const std::size_t storedForm =
        total * EventRecord::encodedSize("level_complete", false, &*data);
    tracker->pendingCount();  // the writer has read what the store holds (nothing)

    const StoreSnapshot storeStart = StoreSnapshot::now();
    const std::uint64_t writtenStart = bench::bytesWritten();
    const double cpuStart = bench::processCpuSeconds();
    const long waitsStart = bench::waitsForWakeUp();
    const auto wallStart = std::chrono::steady_clock::now();
    // The largest the queue's records in memory grew, sampled every 5 ms.
    std::atomic<bool> sampling{true};
    std::size_t largestResident = 0;
    std::thread sampler([&] {
        while (sampling) {
            largestResident = std::max(largestResident, tracker->residentBytes());
            std::this_thread::sleep_for(5ms);
        }
    });
    std::vector<std::thread> threads;
    std::vector<double> recordingCpu(kThreads, 0.0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const double start = bench::threadCpuSeconds();
            for (int i = 0; i < each; ++i) {
                tracker->track("level_complete", std::nullopt, data);
                if (t == 0 && i == each / 2) {
                    // The application moves to the background in the middle of the burst.
                    tracker->storeNow(std::chrono::steady_clock::now() + 2s);
                    tracker->flush();
                }
            }
            recordingCpu[static_cast<std::size_t>(t)] = bench::threadCpuSeconds() - start;
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    const double recordedAt =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const StoreSnapshot whileRecording = StoreSnapshot::now() - storeStart;
    auto outcome = tracker->flushAndWait(std::chrono::steady_clock::now() + 120s);
    sampling = false;
    sampler.join();
    const auto byThread = bench::threadCpuSecondsByName();
    tracker->stop(std::chrono::steady_clock::now() + 10s);
    // Closing checkpoints what the log still holds: the store's whole cost is counted, also
    // for a burst too small to reach a checkpoint of its own.
    store->close();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double cpu = bench::processCpuSeconds() - cpuStart;
    const long waits = bench::waitsForWakeUp() - waitsStart;
    const StoreSnapshot io = StoreSnapshot::now() - storeStart;
    const double written = static_cast<double>(bench::bytesWritten() - writtenStart);
    const bool delivered = outcome == EventTracker::FlushOutcome::delivered;
    if (io.writes == 0) {  // the store was not opened through the counting VFS
        std::fprintf(stderr, "the store's writes were not seen\n");
        return 2;
    }

    double recording = 0;
    for (double c : recordingCpu) {
        recording += c;
    }
    std::printf(
        "burst of %zu events from %d threads, recorded in %.2f s, delivered in %.2f s: %s\n", total,
        kThreads, recordedAt, wall, delivered ? "delivered" : "NOT delivered");
    if (own) {
        const auto tally = own->take("bench");
        std::printf(
            "  requests: %zu (full batches of 100: %zu; smallest %zu, median %zu, largest %zu); "
            "events received: %zu\n",
            tally.requests, tally.full, tally.smallest, tally.median, tally.largest, tally.events);
        bench::printFigure("received", static_cast<double>(tally.events));
    }
    std::printf("  process CPU per delivered event: %.3f us; recording threads %.3f us",
                perEvent(cpu), perEvent(recording));
    for (const auto& [name, seconds] : byThread) {
        if (name.rfind("nimbrel-", 0) == 0) {
            std::printf(", %s %.3f us", name.c_str(), perEvent(seconds));
        }
    }
    std::printf(
        " (the rest: this thread's stop and close, and threads that ended); %ld waits "
        "for a wake-up\n",
        waits);
    std::printf("  peak RSS: %.1f MB; the queue's records in memory at most %.1f MB\n",
                bench::peakRssMegabytes(), static_cast<double>(largestResident) / 1e6);
    std::printf(
        "  the store: %llu writes (log %llu, file %llu), %llu syncs, %llu truncations; %.2f MB "
        "written (log %.2f, file %.2f) = %.2fx the events' stored %.2f MB, %.0f bytes per "
        "event; %llu reads of %.2f MB; the process's wchar %.2f MB\n",
        static_cast<unsigned long long>(io.writes), static_cast<unsigned long long>(io.logWrites),
        static_cast<unsigned long long>(io.fileWrites), static_cast<unsigned long long>(io.syncs),
        static_cast<unsigned long long>(io.truncates), static_cast<double>(io.bytes) / 1e6,
        static_cast<double>(io.logBytes) / 1e6, static_cast<double>(io.fileBytes) / 1e6,
        static_cast<double>(io.bytes) / static_cast<double>(storedForm),
        static_cast<double>(storedForm) / 1e6,
        static_cast<double>(io.bytes) / static_cast<double>(total),
        static_cast<unsigned long long>(io.reads), static_cast<double>(io.readBytes) / 1e6,
        written / 1e6);
    std::printf(
        "  read back from the journal: %llu events in %llu rows (%llu events while recording)\n",
        static_cast<unsigned long long>(io.events), static_cast<unsigned long long>(io.rows),
        static_cast<unsigned long long>(whileRecording.events));

    bench::printFigure("events", static_cast<double>(total));
    bench::printFigure("delivered", delivered ? 1 : 0);
    bench::printFigure("cpu_us_per_event", perEvent(cpu));
    bench::printFigure("recording_us", perEvent(recording));
    bench::printFigure("rss_mb", bench::peakRssMegabytes());
    bench::printFigure("waits", static_cast<double>(waits));
    bench::printFigure("store_writes", static_cast<double>(io.writes));
    bench::printFigure("store_syncs", static_cast<double>(io.syncs));
    bench::printFigure("store_bytes", static_cast<double>(io.bytes));
    bench::printFigure("store_bytes_per_event",
                       static_cast<double>(io.bytes) / static_cast<double>(total));
    bench::printFigure("stored_form_bytes", static_cast<double>(storedForm));
    bench::printFigure("read_back_events", static_cast<double>(io.events));
    bench::printFigure("read_back_events_recording", static_cast<double>(whileRecording.events));
    std::fflush(stdout);
    return delivered ? 0 : 1;
}

// The budgets: rounds of the floor's 100,000 events, our 100,000 and our 1,000,000, each a
// process of its own against one service in another.
int runRounds(const char* argv0, int rounds) {
    bench::BurstService service;  // before any thread
    const std::string dir = bench::programDirectory(argv0);
    for (int round = 1; round <= rounds; ++round) {
        const auto floor = bench::runForFigures(dir + "bench_events_floor " + service.url());
        const auto floorTally = service.take("floor");
        const bool floorOk = floor && floorTally.events == 100'000;
        double bytesPerEvent100k = bench::kNoFigure;
        for (long size : {100'000L, 1'000'000L}) {
            const std::string events = std::to_string(size);
            const std::string label = size == 100'000 ? "100k" : "1m";
            const std::string words = size == 100'000 ? "100,000" : "1,000,000";
            const auto ours = bench::runForFigures(dir + "bench_events_delivery " + events + " " +
                                                   service.url() + " 2>/dev/null");
            const auto tally = service.take("bench");
            auto figure = [&](const char* name) { return bench::figureOf(ours, name); };
            // Nothing lost and nothing sent twice: every event recorded arrives, no more.
            const double recorded = figure("events");
            const double missingOrExtra =
                ours && figure("delivered") == 1
                    ? std::abs(static_cast<double>(tally.events) - recorded)
                    : recorded;
            std::printf(
                "round %d, %7ld events: CPU %.3f us, %.0f waits; RSS %.1f MB; store %.0f writes, "
                "%.0f syncs, %.2f MB (%.0f B per event); read back %.0f events (%.0f while "
                "recording); %zu requests, %zu full, %zu events received\n",
                round, size, figure("cpu_us_per_event"), figure("waits"), figure("rss_mb"),
                figure("store_writes"), figure("store_syncs"), figure("store_bytes") / 1e6,
                figure("store_bytes_per_event"), figure("read_back_events"),
                figure("read_back_events_recording"), tally.requests, tally.full, tally.events);
            bench::addRound(
                "events_missing_or_extra_" + label, missingOrExtra, 0,
                "events recorded but not received, or received beyond them, " + words + " events");
            bench::addRound(
                "store_bytes_per_stored_byte_" + label,
                figure("store_bytes") / figure("stored_form_bytes"), 2.5,
                "bytes the store wrote per byte of the events' stored form, " + words + " events");
            if (size == 100'000) {
                if (floorOk) {
                    std::printf(
                        "           the floor: CPU %.3f us, %.0f waits; its file %.0f "
                        "writes, %.0f syncs, %.2f MB\n",
                        bench::figureOf(floor, "cpu_us_per_event"), bench::figureOf(floor, "waits"),
                        bench::figureOf(floor, "file_writes"), bench::figureOf(floor, "file_syncs"),
                        bench::figureOf(floor, "file_bytes") / 1e6);
                }
                bench::addRound("journal_writes_per_floor_100k",
                                floorOk
                                    ? figure("store_writes") / bench::figureOf(floor, "file_writes")
                                    : bench::kNoFigure,
                                2, "the store's write calls / the floor file's, 100,000 events");
                bench::addRound("journal_bytes_per_floor_100k",
                                floorOk
                                    ? figure("store_bytes") / bench::figureOf(floor, "file_bytes")
                                    : bench::kNoFigure,
                                2, "bytes the store wrote / the floor file's, 100,000 events");
                bench::addRound("journal_read_back_100k", figure("read_back_events"), 0,
                                "events read back from the journal during a 100,000-event burst");
                bench::addRound("rss_100k_mb", figure("rss_mb"), 64,
                                "peak RSS (MB), 100,000 events");
                bytesPerEvent100k = figure("store_bytes_per_event");
            } else {
                bench::addRound("rss_1m_mb", figure("rss_mb"), 64,
                                "peak RSS (MB), 1,000,000 events");
                bench::addRound("store_bytes_per_event_1m_per_100k",
                                figure("store_bytes_per_event") / bytesPerEvent100k, 1.10,
                                "the store's bytes per event at 1,000,000 / at 100,000");
            }
            std::fflush(stdout);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        return runOnce(std::atol(argv[1]), argc > 2 ? argv[2] : nullptr);
    }
    return runRounds(argv[0], 5) != 0 ? 1 : bench::reportBudgets();
}

// Consent withdrawn before configure() over a store that an earlier process left 200,000
// undelivered events in: the whole call on the caller's thread (the store opened and checked,
// every pending event forgotten), the same call with the store already open, and beside them
// what reading the journal to learn its last number and deleting its rows in one transaction
// cost on the same file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include <sqlite3.h>

#include "BenchSupport.hpp"
#include "Budget.hpp"
#include "events/StoredLaunch.hpp"
#include "platform/Sqlite.hpp"
#include "sdk/Sdk.hpp"
#include "support/TestSupport.hpp"

namespace {

using namespace nimbrel;

constexpr std::size_t kStored = 200'000;

// One store filled once; every round works on a fresh copy of it.
const std::string& templateStore() {
    static test::TempDir* dir = new test::TempDir();
    static const std::string path = [] {
        std::string p = dir->file("template.sqlite");
        auto store = KeyValueStore::open(p);
        bench::storeEvents(store, kStored, 1500);
        StoredLaunch::setHasLaunched(*store);
        store->close();
        return p;
    }();
    return path;
}

std::string freshCopy(const test::TempDir& dir, std::size_t round) {
    std::string path = dir.file(std::to_string(round) + ".sqlite");
    std::filesystem::copy_file(templateStore(), path);
    return path;
}

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void BM_WithdrawConsentBeforeConfigure(benchmark::State& state) {
    test::TempDir dir;
    RunLoop loop;
    std::size_t round = 0;
    std::vector<double> withdrawMs;
    std::vector<double> withdrawOpenMs;
    std::vector<double> readAllMs;
    std::vector<double> deleteRowsMs;
    for (auto _ : state) {
        state.PauseTiming();
        std::string path = freshCopy(dir, round++);
        SdkOptions options;
        options.host.mainThreadDispatcher = loop.dispatcher();
        options.host.storePath = path;
        auto sdk = Sdk::create(options);
        state.ResumeTiming();

        auto start = std::chrono::steady_clock::now();
        sdk->setTrackingEnabled(false);
        withdrawMs.push_back(msSince(start));
        bench::addRound("withdraw_consent_200k_stored_ms", withdrawMs.back(), 5,
                        "setTrackingEnabled(false) before configure(), 200,000 events stored (ms)");

        state.PauseTiming();
        sdk->shutdown(std::chrono::milliseconds(0));
        // The same call once the store is open (a link handed over first opened it): the
        // forgetting alone, without the store's opening checks.
        {
            options.host.storePath = freshCopy(dir, round++);
            auto opened = Sdk::create(options);
            opened->storage();
            start = std::chrono::steady_clock::now();
            opened->setTrackingEnabled(false);
            withdrawOpenMs.push_back(msSince(start));
            opened->shutdown(std::chrono::milliseconds(0));
        }
        // The same work the earlier way, on copies of the same file: every stored event read
        // and checked to learn the last number, and the rows deleted.
        {
            auto store = KeyValueStore::open(freshCopy(dir, round++));
            start = std::chrono::steady_clock::now();
            EventJournal journal(store);
            EventJournal::Pending pending = journal.open();
            readAllMs.push_back(msSince(start));
            store->close();
        }
        {
            auto store = KeyValueStore::open(freshCopy(dir, round++));
            EventJournal(store).prepare();
            start = std::chrono::steady_clock::now();
            store->write([](KeyValueStore::Transaction& tx) {
                return tx.sql() && tx.sql()->exec("DELETE FROM nimbrel_events");
            });
            deleteRowsMs.push_back(msSince(start));
            store->close();
        }
        state.ResumeTiming();
    }
    // Medians: a shared machine's noise moves single rounds.
    state.counters["withdraw_ms"] = bench::median(withdrawMs);
    state.counters["withdraw_store_open_ms"] = bench::median(withdrawOpenMs);
    state.counters["read_all_ms"] = bench::median(readAllMs);
    state.counters["delete_rows_ms"] = bench::median(deleteRowsMs);
}
BENCHMARK(BM_WithdrawConsentBeforeConfigure)->Unit(benchmark::kMillisecond)->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
    return bench::runBenchmarks(argc, argv);
}

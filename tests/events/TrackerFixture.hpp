#pragma once
// The rigs of the tracker's tests: a tracker over a real store file, with this thread's run
// loop as the main thread and a writer that gathers for 20 ms; its batches go to the in-memory
// sink (TrackerOnASink), or to the loopback service through EventDelivery where the wire is
// what a test checks (TrackerWireTest.cpp).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "MemorySink.hpp"
#include "events/EventTracker.hpp"
#include "nimbrel/RunLoop.hpp"
#include "platform/KeyValueStore.hpp"
#include "platform/NotificationCenter.hpp"
#include "support/Events.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {

inline std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) {
    return std::chrono::steady_clock::now() + d;
}

// prefix + from, ..., prefix + (to - 1).
inline std::vector<std::string> names(const std::string& prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) {
        out.push_back(prefix + std::to_string(i));
    }
    return out;
}

// Events of these names without data, a second apart.
inline std::vector<EventPayload> events(const std::vector<std::string>& names) {
    std::vector<EventPayload> out;
    double t = 1.0;
    for (const auto& n : names) {
        out.push_back({std::nullopt, n, std::nullopt, t++});
    }
    return out;
}

inline void track(EventTracker& tracker, const std::vector<std::string>& names) {
    for (const auto& n : names) {
        tracker.track(n, std::nullopt, std::nullopt);
    }
}

// The events whose names start with `prefix`, in their order.
inline std::vector<std::string> withPrefix(const std::vector<std::string>& all,
                                           const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& n : all) {
        if (n.rfind(prefix, 0) == 0) {
            out.push_back(n);
        }
    }
    return out;
}

class TrackerRig : public testing::Test {
  protected:
    static EventTracker::Options quickWriter() {
        EventTracker::Options options;
        options.writeDelay = std::chrono::milliseconds(20);
        options.writeRetry = std::chrono::milliseconds(50);
        return options;
    }

    std::shared_ptr<EventTracker> makeTracker(std::shared_ptr<EventSink> sink,
                                              EventTracker::Options options = quickWriter()) {
        return EventTracker::create(std::move(sink), store, MainThread(loop.dispatcher()),
                                    notifications, options);
    }

    // What a new launch over the same file would find pending.
    std::vector<std::string> storedNames() { return namesOf(storedEvents(store)); }

    // Another connection to the store's file, as another process would hold one.
    class OtherConnection {
      public:
        explicit OtherConnection(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
        ~OtherConnection() { sqlite3_close(db_); }
        OtherConnection(const OtherConnection&) = delete;
        OtherConnection& operator=(const OtherConnection&) = delete;
        bool exec(const char* sql) {
            return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
        }

      private:
        sqlite3* db_ = nullptr;
    };

    // From now on no event reaches the store, as on a full disk: every write of the journal
    // that appends one fails (the head alone still goes).
    void makeStoreFail() {
        OtherConnection other(dir.file("store.sqlite"));
        ASSERT_TRUE(
            other.exec("CREATE TRIGGER full BEFORE INSERT ON nimbrel_events "
                       "BEGIN SELECT RAISE(ABORT, 'full'); END"));
    }

    TempDir dir;
    RunLoop loop;
    std::shared_ptr<NotificationCenter> notifications = std::make_shared<NotificationCenter>();
    std::shared_ptr<KeyValueStore> store = KeyValueStore::open(dir.file("store.sqlite"));
};

// The tracker's batches go to `sink`. A test that starts a later launch gives it a sink of its
// own (the tracker's stop stops its sink).
class TrackerOnASink : public TrackerRig {
  protected:
    // A batch still held when the test ends fails, so that its task lets the tracker go.
    void TearDown() override { sink->stop(); }

    using TrackerRig::makeTracker;
    std::shared_ptr<EventTracker> makeTracker() { return TrackerRig::makeTracker(sink); }

    // Runs the main thread for `window`; true when no further batch reached the sink
    // meanwhile (it ends as soon as one does).
    bool noBatchWithin(std::chrono::milliseconds window) {
        const std::size_t before = sink->batches().size();
        return !loop.runUntil([&] { return sink->batches().size() > before; }, window);
    }

    std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
};

}  // namespace nimbrel::test

// The launch sequence's state over a real store file: the fp handed out once, and what a launch
// keeps found by a new store over the same file and by another process.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "events/StoredLaunch.hpp"
#include "platform/KeyValueStore.hpp"
#include "sdk/LaunchState.hpp"
#include "support/ChildProcess.hpp"
#include "support/Events.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {
namespace {

// Everything here goes through a real SQLite file in a fresh folder.
class StorageFile : public testing::Test {
  protected:
    std::string path() const { return dir.file("store.sqlite"); }
    LaunchState storage() const { return LaunchState(KeyValueStore::open(path())); }

    TempDir dir;
};

TEST_F(StorageFile, ValuesSurviveANewStoreOverTheSameFile) {
    {
        LaunchState first = storage();
        EXPECT_TRUE(storedEvents(first.store()).empty()) << "nothing stored yet";
        EXPECT_FALSE(StoredLaunch::hasLaunched(*first.store()));
        storeEvents(first.store(), threeEvents());
        StoredLaunch::setHasLaunched(*first.store());
        first.saveFp("fp-1");
    }
    LaunchState second = storage();
    EXPECT_TRUE(sameEvents(storedEvents(second.store()), threeEvents()));
    EXPECT_TRUE(StoredLaunch::hasLaunched(*second.store()));
    EXPECT_EQ(second.loadFp(), "fp-1");
}

TEST_F(StorageFile, FpIsHandedOutOnceAndTheNewerValueWins) {
    LaunchState s = storage();
    EXPECT_FALSE(s.loadFp());
    s.saveFp("older");
    s.saveFp("newer");
    EXPECT_EQ(s.loadFp(), "newer");
    EXPECT_FALSE(s.loadFp());
    s.saveFp("");
    EXPECT_EQ(s.loadFp(), "") << "an empty value is a value";
}

// Two connections (as two processes would have) and several threads race for one fp value:
// exactly one of them may get it.
TEST_F(StorageFile, FpIsHandedOutOnceUnderRacingReaders) {
    auto a = KeyValueStore::open(path());
    auto b = KeyValueStore::open(path());
    for (int round = 0; round < 20; ++round) {
        LaunchState(a).saveFp("fp-" + std::to_string(round));
        std::atomic<int> got{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; ++t) {
            readers.emplace_back([&, t] {
                if (LaunchState(t % 2 ? a : b).loadFp()) {
                    ++got;
                }
            });
        }
        for (auto& r : readers) {
            r.join();
        }
        ASSERT_EQ(got.load(), 1) << "round " << round;
    }
}

// Another process (nimbrel_storage_child: its own SQLite connection, its own memory) consumes
// the fp value the parent stored and leaves events behind, while the parent keeps its
// connection open.
TEST_F(StorageFile, AnotherProcessSeesAndChangesTheSameStore) {
    auto parent = KeyValueStore::open(path());
    LaunchState(parent).saveFp("from-parent");

    ChildProcess child({NIMBREL_STORAGE_CHILD, path(), "from-parent"});
    ASSERT_TRUE(child.started()) << NIMBREL_STORAGE_CHILD;
    ASSERT_TRUE(child.waitForExit(std::chrono::seconds(30))) << "the child process did not end";
    ASSERT_TRUE(child.exitedWith(0)) << child.describeStatus() << ": " << child.output();

    LaunchState s(parent);
    EXPECT_FALSE(s.loadFp()) << "the child consumed it";
    EXPECT_TRUE(StoredLaunch::hasLaunched(*s.store()));
    EXPECT_TRUE(sameEvents(storedEvents(s.store()), threeEvents()));
}

}  // namespace
}  // namespace nimbrel::test

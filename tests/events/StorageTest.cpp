/*
 * Checks what the launch storage keeps in its SQLite file, and how it behaves when that file is
 * shared, damaged or impossible to create. Most tests go through a fixture that gives each one its
 * own folder and opens the store anew by path, so a second open plays the part of a later launch.
 * Events, the launched flag and the fp value are written through one handle and read back through
 * another, in one case from a second process. The damage cases spoil a file first, then expect one
 * error line, a working replacement and the old bytes kept beside it. Error lines are counted by
 * capturing standard output around the open alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <boost/json.hpp>

#include <sys/stat.h>

#include "events/StoredLaunch.hpp"
#include "platform/KeyValueStore.hpp"
#include "sdk/LaunchState.hpp"
#include "support/ChildProcess.hpp"
#include "support/Events.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that damaged bytes compare exactly. A file that can't be opened gives an
// empty string, not an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file; empty `bytes` leave a file of length zero. The stream closes on return,
// so the next reader sees everything.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Only the permission bits. A file that is missing gives 0, which matches none of the modes
// expected below, so its check fails instead of passing unnoticed.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 0777;
}

// Counts the prefix wherever it occurs, not just at line starts. With "\n" it counts finished
// lines: "a\nb\n" gives 2.
int countLines(const std::string& out, std::string_view prefix) {
    int n = 0;
    for (std::size_t pos = 0; (pos = out.find(prefix, pos)) != std::string::npos; ++pos) {
        ++n;
    }
    return n;
}

// Everything here goes through a real SQLite file in a fresh folder.
class StorageFile : public testing::Test {
  protected:
    std::string path() const { return dir.file("store.sqlite"); }
    // Opens the store again on each call, so two calls give two handles over the same file.
    LaunchState storage() const { return LaunchState(KeyValueStore::open(path())); }

    TempDir dir;
};

TEST_F(StorageFile, ValuesSurviveANewStoreOverTheSameFile) {
    {
        // The inner block ends this handle before the second one opens, so what is found later
        // must have come from the file.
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

// loadFp() takes the value away as it returns it. After "older" and "newer" are saved, the first
// load gives "newer" and the next gives nothing, so the older value doesn't come back.
TEST_F(StorageFile, FpIsHandedOutOnceAndTheNewerValueWins) {
    LaunchState s = storage();
    EXPECT_FALSE(s.loadFp());
    s.saveFp("older");
    s.saveFp("newer");
    EXPECT_EQ(s.loadFp(), "newer");
    EXPECT_FALSE(s.loadFp());
    s.saveFp("");
    // Passes only if a value is present, which keeps a stored empty string apart from nothing
    // stored.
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
            // Odd threads use `a` and even ones `b`, so each round races two readers on the same
            // connection as well as across the two. `t` is captured by value because the loop goes
            // on changing it.
            readers.emplace_back([&, t] {
                if (LaunchState(t % 2 ? a : b).loadFp()) {
                    ++got;
                }
            });
        }
        for (auto& r : readers) {
            r.join();
        }
        // Read after all four threads have joined, so the count is final: 0 would mean a lost
        // value, 2 or more one handed out twice.
        ASSERT_EQ(got.load(), 1) << "round " << round;
    }
}

TEST_F(StorageFile, FilesArePrivateWhateverTheUmask) {
    std::string nested = dir.file("a/b/store.sqlite");
    // The umask belongs to the whole process, so the old one is put back at the end. The checks
    // between are EXPECTs, which carry on after a failure and so still reach that line.
    mode_t old = ::umask(0);  // a umask that would leave everything world-writable
    {
        auto store = KeyValueStore::open(nested);
        // A write is needed before the modes are read, and the store has to stay open meanwhile:
        // SQLite creates the -wal file when it is used and normally removes it when the last
        // connection closes.
        storeEvents(store, threeEvents());
        EXPECT_EQ(modeOf(nested), 0600u);
        EXPECT_EQ(modeOf(nested + "-wal"), 0600u) << "the journal holds the same data";
        EXPECT_EQ(modeOf(dir.file("a")), 0700u);
        EXPECT_EQ(modeOf(dir.file("a/b")), 0700u);
    }
    ::umask(old);
}

// Another process (nimbrel_storage_child: its own SQLite connection, its own memory) consumes
// the fp value the parent stored and leaves events behind, while the parent keeps its
// connection open.
TEST_F(StorageFile, AnotherProcessSeesAndChangesTheSameStore) {
    auto parent = KeyValueStore::open(path());
    LaunchState(parent).saveFp("from-parent");

    // The child is given the value to expect, and its exit status tells whether its side went
    // well; its output is shown if not.
    ChildProcess child({NIMBREL_STORAGE_CHILD, path(), "from-parent"});
    ASSERT_TRUE(child.started()) << NIMBREL_STORAGE_CHILD;
    ASSERT_TRUE(child.waitForExit(std::chrono::seconds(30))) << "the child process did not end";
    ASSERT_TRUE(child.exitedWith(0)) << child.describeStatus() << ": " << child.output();

    // Uses the connection opened before the child ran, so a long-lived connection has to notice
    // what another process changed.
    LaunchState s(parent);
    EXPECT_FALSE(s.loadFp()) << "the child consumed it";
    EXPECT_TRUE(StoredLaunch::hasLaunched(*s.store()));
    EXPECT_TRUE(sameEvents(storedEvents(s.store()), threeEvents()));
}

// `damage` is given a path where nothing exists yet and has to leave a spoiled file there.
struct DamageCase {
    const char* name;
    void (*damage)(const std::string& path);
};

// gtest (and ctest's discovery, beside the test's name) shows a row as its name.
void PrintTo(const DamageCase& row, std::ostream* out) {
    *out << row.name;
}

// Joins the fixture's folder and path() to a table parameter, so the damage tests use the same
// helpers as the plain ones.
class DamagedStoreFile : public StorageFile, public testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedStoreFile, IsMovedAsideAndReplacedWithOneErrorLine) {
    GetParam().damage(path());
    // Kept before the open, which moves the file away; the copy set aside is later compared with
    // it byte for byte.
    std::string damaged = readFile(path());

    testing::internal::CaptureStdout();
    auto store = KeyValueStore::open(path());
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(countLines(out, "\n"), 1) << out;
    // rfind with position 0 matches only at the very start. Together with the single newline
    // above, this makes the error line the entire output.
    EXPECT_EQ(out.rfind("[Nimbrel] ERROR: 저장소 파일이 손상되어 새로 만들었습니다: " + path(), 0),
              0u)
        << out;

    // The store works, on the file, and the damaged bytes are kept beside it.
    LaunchState s(store);
    EXPECT_TRUE(storedEvents(s.store()).empty());
    storeEvents(s.store(), threeEvents());
    StoredLaunch::setHasLaunched(*s.store());
    int asideCount = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        std::string name = entry.path().filename().string();
        // The names with -wal, -shm and -side are companions of the copy set aside. Leaving them
        // out counts one damaged store as one, however many files moved with it.
        if (name.rfind("store.sqlite.corrupt-", 0) == 0 && name.find("-wal") == std::string::npos &&
            name.find("-shm") == std::string::npos && name.find("-side") == std::string::npos) {
            ++asideCount;
            EXPECT_EQ(readFile(entry.path().string()), damaged);
        }
    }
    EXPECT_EQ(asideCount, 1);

    testing::internal::CaptureStdout();
    LaunchState again = storage();
    // Silence here shows that the replacement was not itself taken for damaged. The events read
    // next are those written after the repair.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the new file is healthy";
    EXPECT_TRUE(sameEvents(storedEvents(again.store()), threeEvents()));
    EXPECT_TRUE(StoredLaunch::hasLaunched(*again.store()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedStoreFile,
    testing::Values(DamageCase{"random bytes",
                               [](const std::string& path) {
                                   // The fixed seed gives the same bytes on every run, so a
                                   // failure can be repeated.
                                   std::mt19937 random(7);
                                   std::string bytes(8192, '\0');
                                   for (char& c : bytes) {
                                       c = static_cast<char>(random());
                                   }
                                   writeFile(path, bytes);
                               }},
                    DamageCase{"a short text file",
                               [](const std::string& path) { writeFile(path, "hello, store\n"); }},
                    DamageCase{"a database with trashed pages",
                               [](const std::string& path) {
                                   {
                                       auto store = KeyValueStore::open(path);
                                       std::string big(20000,
                                                       'x');  // spreads the table over many pages
                                       // Twenty values of 20,000 bytes make about 400,000 bytes,
                                       // leaving plenty of pages after the first to overwrite.
                                       for (int i = 0; i < 20; ++i) {
                                           setBlob(*store, "k" + std::to_string(i), big);
                                       }
                                   }
                                   // Pull the WAL into the file, then overwrite everything after
                                   // page 1.
                                   std::string bytes = readFile(path);
                                   // A log left behind could supply good copies of the pages
                                   // trashed below. fs::remove just returns false if the file is
                                   // already gone.
                                   fs::remove(path + "-wal");
                                   fs::remove(path + "-shm");
                                   ASSERT_GT(bytes.size(), 8192u);
                                   // The first 4096 bytes stay as they were, so the file still
                                   // begins like a database and the damage shows only further in.
                                   for (std::size_t i = 4096; i < bytes.size(); ++i) {
                                       // A fixed pattern, cut to one byte: i = 4096 gives 0xA5,
                                       // and i = 4097 gives 0xA5 ^ 0x1F = 0xBA.
                                       bytes[i] = static_cast<char>(0xA5 ^ (i * 31));
                                   }
                                   writeFile(path, bytes);
                               }},
                    // The log of a killed process still beside the file: then the events'
                    // own pages are checked too, not only the small tables.
                    DamageCase{"a killed process's store with trashed event pages",
                               [](const std::string& path) {
                                   {
                                       auto store = KeyValueStore::open(path);
                                       std::vector<EventPayload> events;
                                       for (int i = 0; i < 2000; ++i) {
                                           events.push_back(EventPayload{
                                               std::nullopt, "e" + std::to_string(i),
                                               StringMap{{"pad", std::string(200, 'p')}}, 1.0});
                                       }
                                       storeEvents(store, events);
                                   }
                                   std::string bytes = readFile(path);
                                   // Over 409,600 bytes, so the half trashed below is more than 50
                                   // blocks of 4096.
                                   ASSERT_GT(bytes.size(), 100u * 4096);
                                   // The rows' pages come after the tables' first pages.
                                   for (std::size_t i = bytes.size() / 2; i < bytes.size(); ++i) {
                                       bytes[i] = static_cast<char>(0x5A ^ (i * 17));
                                   }
                                   writeFile(path, bytes);
                                   // Written last, because closing the store above removes its own
                                   // log. At length zero it holds no pages that could mend the
                                   // trashed ones.
                                   writeFile(path + "-wal", "");
                               }}),
    RowName{});

TEST_F(StorageFile, AnUnusablePathFallsBackToMemoryWithOneErrorLine) {
    writeFile(dir.file("plain-file"), "x");
    std::string impossible = dir.file("plain-file/store.sqlite");  // its folder is a file

    testing::internal::CaptureStdout();
    auto store = KeyValueStore::open(impossible);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(store);
    // One newline and one error prefix together mean that the error is the only thing printed.
    EXPECT_EQ(countLines(out, "\n"), 1) << out;
    EXPECT_EQ(countLines(out, "[Nimbrel] ERROR: "), 1) << out;

    LaunchState s(store);
    // The store in memory keeps the same rule as a file: the value is handed out once, then it is
    // gone.
    s.saveFp("fp");
    EXPECT_EQ(s.loadFp(), "fp");
    EXPECT_FALSE(s.loadFp());
}

// An absolute XDG_DATA_HOME wins, and its trailing slash is not doubled. Unset, empty or relative,
// it is passed over for .local/share under HOME.
TEST(DefaultPath, IsPerUserAndPerProgram) {
    ScopedEnv env;
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
    };
    // This program is test_events.
    for (const Case& c : {
             Case{"/data/xdg", "/home/u", "/data/xdg/test_events/nimbrel.sqlite"},
             Case{"/data/xdg/", "/home/u", "/data/xdg/test_events/nimbrel.sqlite"},
             Case{nullptr, "/home/u", "/home/u/.local/share/test_events/nimbrel.sqlite"},
             Case{"", "/home/u", "/home/u/.local/share/test_events/nimbrel.sqlite"},
             Case{"relative/xdg", "/home/u", "/home/u/.local/share/test_events/nimbrel.sqlite"},
         }) {
        // Both variables are set for each row, so no row depends on the one before; a null xdg
        // stands for an unset variable.
        env.set("XDG_DATA_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(KeyValueStore::defaultPath(), c.expected)
            << (c.xdg ? c.xdg : "(unset)") << " " << c.home;
    }
}

}  // namespace
}  // namespace nimbrel::test

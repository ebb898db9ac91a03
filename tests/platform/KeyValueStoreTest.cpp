// The key/value store over a real SQLite file: its files' modes, what it checks when it opens,
// a damaged or unusable file, and where it lives by default.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <sys/stat.h>

#include "platform/KeyValueStore.hpp"
#include "platform/Sqlite.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;

// A tenant of every store this program opens, as the journal is of the library's: a table
// whose rows check themselves, and a file of its own beside the store.
[[maybe_unused]] const bool kTenant = KeyValueStore::addTenant({{"tenant_rows"}, {"-tenant"}});

// Fills the tenant's table with `rows` rows of random bytes, `bytes` each.
bool fillTenantRows(KeyValueStore& store, int rows, int bytes) {
    const std::string sql =
        "CREATE TABLE IF NOT EXISTS tenant_rows (bytes BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows) + ") INSERT INTO tenant_rows SELECT randomblob(" +
        std::to_string(bytes) + ") FROM n";
    return store.write(
        [&](KeyValueStore::Transaction& tx) { return tx.sql() && tx.sql()->exec(sql); });
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mode & 0777;
}

int countLines(const std::string& out, std::string_view prefix) {
    int n = 0;
    for (std::size_t pos = 0; (pos = out.find(prefix, pos)) != std::string::npos; ++pos) {
        ++n;
    }
    return n;
}

// The files beside a store: SQLite's and the tenant's.
bool isSideFile(const std::string& name) {
    for (const char* suffix : {"-wal", "-shm", "-journal", "-side", "-tenant"}) {
        if (name.find(suffix) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// How many store files were moved aside (their side files apart).
int filesMovedAside(const fs::path& folder) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        n += name.find(".corrupt-") != std::string::npos && !isSideFile(name) ? 1 : 0;
    }
    return n;
}

// Everything here goes through a real SQLite file in a fresh folder.
class StoreFile : public testing::Test {
  protected:
    std::string path() const { return dir.file("store.sqlite"); }

    TempDir dir;
};

TEST_F(StoreFile, FilesArePrivateWhateverTheUmask) {
    std::string nested = dir.file("a/b/store.sqlite");
    mode_t old = ::umask(0);  // a umask that would leave everything world-writable
    {
        auto store = KeyValueStore::open(nested);
        store->setString("key", "value");
        EXPECT_EQ(modeOf(nested), 0600u);
        EXPECT_EQ(modeOf(nested + "-wal"), 0600u) << "the journal holds the same data";
        EXPECT_EQ(modeOf(dir.file("a")), 0700u);
        EXPECT_EQ(modeOf(dir.file("a/b")), 0700u);
    }
    ::umask(old);
}

struct DamageCase {
    const char* name;
    void (*damage)(const std::string& path);
};

// gtest (and ctest's discovery, beside the test's name) shows a row as its name.
void PrintTo(const DamageCase& row, std::ostream* out) {
    *out << row.name;
}

class DamagedStoreFile : public StoreFile, public testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedStoreFile, IsMovedAsideAndReplacedWithOneErrorLine) {
    GetParam().damage(path());
    std::string damaged = readFile(path());

    testing::internal::CaptureStdout();
    auto store = KeyValueStore::open(path());
    std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(countLines(out, "\n"), 1) << out;
    EXPECT_EQ(out.rfind("[Nimbrel] ERROR: 저장소 파일이 손상되어 새로 만들었습니다: " + path(), 0),
              0u)
        << out;

    // The store works, on the file, and the damaged bytes are kept beside it.
    EXPECT_FALSE(store->blob("k0")) << "a fresh store";
    store->setString("key", "value");
    store->setBoolean("flag", true);
    int asideCount = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        std::string name = entry.path().filename().string();
        if (name.rfind("store.sqlite.corrupt-", 0) == 0 && !isSideFile(name)) {
            ++asideCount;
            EXPECT_EQ(readFile(entry.path().string()), damaged);
        }
    }
    EXPECT_EQ(asideCount, 1);

    testing::internal::CaptureStdout();
    auto again = KeyValueStore::open(path());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the new file is healthy";
    EXPECT_EQ(again->string("key"), "value");
    EXPECT_TRUE(again->boolean("flag"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedStoreFile,
    testing::Values(DamageCase{"random bytes",
                               [](const std::string& path) {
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
                                       for (int i = 0; i < 20; ++i) {
                                           setBlob(*store, "k" + std::to_string(i), big);
                                       }
                                   }
                                   // Pull the WAL into the file, then overwrite everything after
                                   // page 1.
                                   std::string bytes = readFile(path);
                                   fs::remove(path + "-wal");
                                   fs::remove(path + "-shm");
                                   ASSERT_GT(bytes.size(), 8192u);
                                   for (std::size_t i = 4096; i < bytes.size(); ++i) {
                                       bytes[i] = static_cast<char>(0xA5 ^ (i * 31));
                                   }
                                   writeFile(path, bytes);
                               }},
                    // The log of a killed process still beside the file: then the pages of the
                    // tables whose rows check themselves are checked too, not only the others.
                    DamageCase{"a killed process's store with trashed pages of checked rows",
                               [](const std::string& path) {
                                   {
                                       auto store = KeyValueStore::open(path);
                                       setBlob(*store, "k0", "small");
                                       ASSERT_TRUE(fillTenantRows(*store, 2000, 250));
                                   }
                                   std::string bytes = readFile(path);
                                   ASSERT_GT(bytes.size(), 100u * 4096);
                                   // The rows' pages come after the tables' first pages.
                                   for (std::size_t i = bytes.size() / 2; i < bytes.size(); ++i) {
                                       bytes[i] = static_cast<char>(0x5A ^ (i * 17));
                                   }
                                   writeFile(path, bytes);
                                   writeFile(path + "-wal", "");
                               }}),
    RowName{});

// The tenant's table whose rows check themselves is left out of the check at opening after a
// clean close, so that its damage does not cost the whole store; after a crash (the log still
// beside the file) the whole file is checked, and the store moved aside with the tenant's file
// beside it.
TEST_F(StoreFile, ATenantsSelfCheckingTableIsLeftOutOfTheCheckOnlyAfterACleanClose) {
    {
        auto store = KeyValueStore::open(path());
        store->setString("key", "value");
        ASSERT_TRUE(fillTenantRows(*store, 400, 3000));
        store->close();
    }
    ASSERT_FALSE(fs::exists(path() + "-wal")) << "the last close removes the log";
    // The rows' pages come after the small tables' first pages.
    std::string bytes = readFile(path());
    ASSERT_GT(bytes.size(), 300u * 4096);
    std::mt19937 random(11);
    for (std::size_t i = bytes.size() / 2; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(random());
    }
    writeFile(path(), bytes);

    testing::internal::CaptureStdout();
    {
        auto store = KeyValueStore::open(path());
        EXPECT_EQ(store->string("key"), "value");
        store->close();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "checked after a clean close";
    EXPECT_EQ(filesMovedAside(dir.path()), 0);

    writeFile(path() + "-wal", "");  // as a killed process leaves it
    writeFile(path() + "-tenant", "the tenant's");
    testing::internal::CaptureStdout();
    auto store = KeyValueStore::open(path());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("[Nimbrel] ERROR: 저장소 파일이 손상되어 새로 만들었습니다: " + path(), 0),
              0u)
        << out;
    EXPECT_EQ(filesMovedAside(dir.path()), 1);
    EXPECT_FALSE(store->string("key")) << "a fresh store";
    EXPECT_FALSE(fs::exists(path() + "-tenant"));
    int tenantsMoved = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename().string();
        if (name.find(".corrupt-") != std::string::npos &&
            name.find("-tenant") != std::string::npos) {
            ++tenantsMoved;
            EXPECT_EQ(readFile(entry.path().string()), "the tenant's");
        }
    }
    EXPECT_EQ(tenantsMoved, 1);
}

// A write waits for a lock another connection holds, saying so while it waits (the writer's
// callers stop waiting for it then), and goes through once the lock is let go, saying so no
// longer a moment later.
TEST_F(StoreFile, AWriteWaitsForAnotherConnectionsLockAndSaysSoUntilItIsThrough) {
    auto store = KeyValueStore::open(path());
    store->setString("k", "before");
    EXPECT_FALSE(store->waitsForAnotherConnection());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        written = store->write([](KeyValueStore::Transaction& tx) {
            tx.setString("k", "after");
            return true;
        });
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (!store->waitsForAnotherConnection() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(store->waitsForAnotherConnection());
    EXPECT_FALSE(written);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    writer.join();
    EXPECT_TRUE(written) << "it waited for the lock, not failed";
    const auto through = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (store->waitsForAnotherConnection() && std::chrono::steady_clock::now() < through) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(store->waitsForAnotherConnection()) << "a moment after it is through";
    EXPECT_EQ(store->string("k"), "after");
}

TEST_F(StoreFile, AnUnusablePathFallsBackToMemoryWithOneErrorLine) {
    writeFile(dir.file("plain-file"), "x");
    std::string impossible = dir.file("plain-file/store.sqlite");  // its folder is a file

    testing::internal::CaptureStdout();
    auto store = KeyValueStore::open(impossible);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(store);
    EXPECT_EQ(countLines(out, "\n"), 1) << out;
    EXPECT_EQ(countLines(out, "[Nimbrel] ERROR: "), 1) << out;

    store->setString("fp", "fp");
    EXPECT_EQ(store->takeString("fp"), "fp");
    EXPECT_FALSE(store->takeString("fp"));
}

TEST(DefaultPath, IsPerUserAndPerProgram) {
    ScopedEnv env;
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
    };
    // This program is test_platform.
    for (const Case& c : {
             Case{"/data/xdg", "/home/u", "/data/xdg/test_platform/nimbrel.sqlite"},
             Case{"/data/xdg/", "/home/u", "/data/xdg/test_platform/nimbrel.sqlite"},
             Case{nullptr, "/home/u", "/home/u/.local/share/test_platform/nimbrel.sqlite"},
             Case{"", "/home/u", "/home/u/.local/share/test_platform/nimbrel.sqlite"},
             Case{"relative/xdg", "/home/u", "/home/u/.local/share/test_platform/nimbrel.sqlite"},
         }) {
        env.set("XDG_DATA_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(KeyValueStore::defaultPath(), c.expected)
            << (c.xdg ? c.xdg : "(unset)") << " " << c.home;
    }
}

}  // namespace
}  // namespace nimbrel::test

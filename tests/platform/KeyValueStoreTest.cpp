// The key/value store over a real SQLite file: what it checks when it opens.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/KeyValueStore.hpp"
#include "platform/Sqlite.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// How many store files were moved aside (their own side files apart).
int filesMovedAside(const fs::path& folder) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        bool side = false;
        for (const char* suffix : {"-wal", "-shm", "-journal", "-side", "-tenant"}) {
            side = side || name.find(suffix) != std::string::npos;
        }
        n += name.find(".corrupt-") != std::string::npos && !side ? 1 : 0;
    }
    return n;
}

// Everything here goes through a real SQLite file in a fresh folder.
class StoreFile : public testing::Test {
  protected:
    std::string path() const { return dir.file("store.sqlite"); }

    TempDir dir;
};

// A tenant's table whose rows check themselves (as the journal's rows do) is left out of the
// check at opening after a clean close, so that its damage does not cost the whole store; after
// a crash (the log still beside the file) the whole file is checked, and the store moved aside
// with the tenant's file beside it.
TEST_F(StoreFile, ATenantsSelfCheckingTableIsLeftOutOfTheCheckOnlyAfterACleanClose) {
    KeyValueStore::addTenant({{"tenant_rows"}, {"-tenant"}});
    {
        auto store = KeyValueStore::open(path());
        store->setString("key", "value");
        ASSERT_TRUE(store->write([](KeyValueStore::Transaction& tx) {
            return tx.sql() && tx.sql()->exec(
                                   "CREATE TABLE tenant_rows (bytes BLOB);"
                                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM "
                                   "n WHERE i < 400) INSERT INTO tenant_rows SELECT "
                                   "randomblob(3000) FROM n");
        }));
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

}  // namespace
}  // namespace nimbrel::test

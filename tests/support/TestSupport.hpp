#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/RetryPolicy.hpp"
#include "nimbrel/RunLoop.hpp"
#include "platform/KeyValueStore.hpp"
#include "platform/Runtime.hpp"

namespace nimbrel::test {

// A gtest name made of `text`: each run of ASCII letters and digits becomes a word with a
// capital first letter, and everything else goes ("closed then 503" -> "ClosedThen503"). gtest
// takes only letters, digits and underscores in a name.
std::string testNameOf(std::string_view text);

// Names the rows of a table (INSTANTIATE_TEST_SUITE_P) by their `name` member, so that a run
// shows which row failed and every run (and ctest's discovery) sees the same names. gtest
// refuses a table two of whose rows come to the same name.
struct RowName {
    template <typename T>
    std::string operator()(const ::testing::TestParamInfo<T>& info) const {
        return testNameOf(info.param.name);
    }
};

// A fresh folder under the system's temp dir, removed with everything in it at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// Environment variables set (or unset) for a scope; the process's own values come back at its
// end.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Sets `name` to `value`, or unsets it for nullopt (or a null pointer).
    void set(const std::string& name, const std::optional<std::string>& value);
    void set(const std::string& name, const char* value) {
        set(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // first values
};

// A loopback port that refuses every connection while this object lives: bound, never
// listened on, so that no other process (another test's service) can take it meanwhile, as it
// could a port a stopped service gave back.
class RefusingPort {
  public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const noexcept { return port_; }
    std::string url() const;  // "http://127.0.0.1:<port>"

  private:
    std::uintptr_t socket_;
    int port_ = 0;
};

// The retry schedule of every test client: the product's four attempts with waits that grow as
// the product's do (1:2:4) but in milliseconds, and limits that a loopback service never comes
// near unless a test stalls it on purpose.
RetryPolicy quickRetries();

// The sum of a schedule's waits: the least time a post that uses every attempt takes.
std::chrono::milliseconds totalWait(const RetryPolicy& policy);

// Pumps `loop` on this thread until `condition` holds or `timeout` passes.
bool pumpUntil(RunLoop& loop, const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits (without a run loop) until `condition` holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits on the task's executor without blocking a thread. An early end is ignored.
Task<void> sleepFor(std::chrono::steady_clock::duration duration);

// Stores `bytes` under `key` as a blob, as the library's earlier layout did (the event list);
// false when the store did not take it.
bool setBlob(KeyValueStore& store, std::string_view key, std::string_view bytes);

}  // namespace nimbrel::test

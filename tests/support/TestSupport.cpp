/*
 * Gives tests scoped resources and bounded waits. The temporary folder, the environment variables
 * and the refusing port are each taken by an object and given back by its destructor. Waiting
 * comes in three forms: pumpUntil drives a run loop, waitUntil blocks the thread and polls, and
 * sleepFor suspends a coroutine. The environment belongs to the whole process, so a change made
 * through ScopedEnv is visible to every thread until the object goes.
 */
#include "TestSupport.hpp"

#include "support/Sockets.hpp"

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/Sqlite.hpp"

namespace nimbrel::test {

namespace {

#ifdef _WIN32
int processId() {
    return ::_getpid();
}
void setVariable(const std::string& name, const std::string& value) {
    ::_putenv_s(name.c_str(), value.c_str());
}
void unsetVariable(const std::string& name) {
    ::_putenv_s(name.c_str(), "");  // an empty value removes the variable there
}
#else
int processId() {
    return static_cast<int>(::getpid());
}
// The final 1 makes setenv replace an existing value; with 0 it would keep the old one and still
// report success.
void setVariable(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}
void unsetVariable(const std::string& name) {
    ::unsetenv(name.c_str());
}
#endif

// Spelled out because std::isalnum depends on the locale and is undefined for negative char
// values, which UTF-8 bytes can be.
bool asciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// Only a word's first character is raised and the rest keep their case: "TLS 1.3 off" gives
// "TLS13Off". A leading digit uses up the word start, so "5xx reply" gives "5xxReply". Text
// without letters or digits gives an empty name.
std::string testNameOf(std::string_view text) {
    std::string name;
    bool wordStart = true;
    for (char c : text) {
        if (!asciiAlnum(c)) {
            wordStart = true;
            continue;
        }
        name += wordStart && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        wordStart = false;
    }
    return name;
}

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    // create_directories accepts a folder that already exists, so freshness rests on the name: the
    // process id separates concurrent processes, the counter separates objects within one, and the
    // random number guards against leftovers under a reused id.
    auto name = "nimbrel-test-" + std::to_string(processId()) + "-" + std::to_string(counter++) +
                "-" + std::to_string(rd());
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the test process.
    std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        // An empty optional records that the variable did not exist, which differs from one set to
        // an empty string.
        if (it->second) {
            setVariable(it->first, *it->second);
        } else {
            unsetVariable(it->first);
        }
    }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
    bool seen = false;
    for (const auto& [saved, ignored] : saved_) {
        seen = seen || saved == name;
    }
    // Only the first call for a name saves its value. If it was "x" and is set to "1" and then
    // "2", the destructor still restores "x". The value is copied at once because a later change
    // to the environment may invalidate getenv's pointer.
    if (!seen) {
        const char* current = std::getenv(name.c_str());
        saved_.emplace_back(name, current ? std::optional<std::string>(current) : std::nullopt);
    }
    if (value) {
        setVariable(name, *value);
    } else {
        unsetVariable(name);
    }
}

// The zeroed sin_port asks the system for a free port, and getsockname then tells which one it
// chose. If any step fails, port_ stays 0.
RefusingPort::RefusingPort() : socket_(static_cast<std::uintptr_t>(sockets::open())) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    const auto s = static_cast<sockets::Socket>(socket_);
    if (s != sockets::kNone && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
        port_ = ntohs(addr.sin_port);
    }
}

RefusingPort::~RefusingPort() {
    if (static_cast<sockets::Socket>(socket_) != sockets::kNone) {
        sockets::close(static_cast<sockets::Socket>(socket_));
    }
}

std::string RefusingPort::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

RetryPolicy quickRetries() {
    using namespace std::chrono_literals;
    RetryPolicy policy;
    // Three waits separate four attempts.
    policy.waits = {5ms, 10ms, 20ms};
    policy.attemptTimeout = 10s;
    policy.idleTimeout = 5s;
    policy.connectTimeout = 2s;
    return policy;
}

std::chrono::milliseconds totalWait(const RetryPolicy& policy) {
    std::chrono::steady_clock::duration total{0};
    for (const auto& wait : policy.waits) {
        total += wait;
    }
    // Converts once, after the sum, so fractions of a millisecond are cut off only from the total.
    // For quickRetries the result is 5 + 10 + 20 = 35 ms.
    return std::chrono::duration_cast<std::chrono::milliseconds>(total);
}

bool pumpUntil(RunLoop& loop, const std::function<bool()>& condition,
               std::chrono::milliseconds timeout) {
    return loop.runUntil(condition, timeout);
}

// The condition is tested before the deadline, so one that already holds succeeds even with a zero
// timeout. It runs on the calling thread, so whatever it shares with other threads needs its own
// synchronisation.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Polling a condition that another thread sets; the deadline bounds it.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

Task<void> sleepFor(std::chrono::steady_clock::duration duration) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(duration);
    boost::system::error_code ignored;
    // redirect_error stores a cancelled wait's error in the local variable; without it, co_await
    // would throw into the calling task.
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

bool setBlob(KeyValueStore& store, std::string_view key, std::string_view bytes) {
    return store.write([&](KeyValueStore::Transaction& tx) {
        if (tx.sql() == nullptr) {
            return false;
        }
        // Type 1 is the store's blob.
        sqlite::Statement upsert(
            *tx.sql(),
            "INSERT INTO kv (key, type, value) VALUES (?1, 1, ?2) "
            "ON CONFLICT (key) DO UPDATE SET type = 1, value = excluded.value");
        if (!upsert) {
            return false;
        }
        sqlite::bindText(upsert.get(), 1, key);
        upsert.bindBlob(2, bytes);
        return upsert.run();
    });
}

}  // namespace nimbrel::test

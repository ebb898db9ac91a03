// The single-instance channel's named pipe, under Wine: a forward reaches the running instance,
// a second instance of the same store is refused, and what is not a message is refused.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>

#include "desktop/InstanceChannel.hpp"
#include "platform/windows/WindowsText.hpp"
#include "support/LineCapture.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel {
namespace {

using namespace std::chrono_literals;

// Runs the listener and its clients inside one test program. Each test derives an address from a
// store path in its own TempDir, starts a listener whose callback appends to a Received, then
// sends through forward or writes raw bytes with rawExchange and compares the answer and the
// recorded URLs. Those calls block the test's thread while the listener answers, so Received locks
// its list, and all hands out a copy made under that lock.
struct Received {
    std::mutex mutex;
    std::vector<std::string> urls;
    void add(std::string url) {
        std::lock_guard lock(mutex);
        urls.push_back(std::move(url));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return urls;
    }
};

// Writes raw bytes to the pipe as a hostile client would and returns the answer.
std::string rawExchange(const std::string& address, const std::string& bytes) {
    const std::wstring name = windows_text::widen(address);
    // INVALID_HANDLE_VALUE doubles as the loop's "not open yet" mark, so the first successful open
    // ends the loop.
    HANDLE pipe = INVALID_HANDLE_VALUE;
    // The instance serves one client at a time: a client that comes right after another waits.
    for (int tries = 0; pipe == INVALID_HANDLE_VALUE && tries < 50; ++tries) {
        pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             0, nullptr);
        // Busy is the only failure worth waiting out: WaitNamedPipeW blocks up to 1000 ms for a
        // free pipe instance, and the loop opens again because another client can take it in
        // between. Any other error returns at once.
        if (pipe == INVALID_HANDLE_VALUE &&
            (::GetLastError() != ERROR_PIPE_BUSY || !::WaitNamedPipeW(name.c_str(), 1000))) {
            return "no pipe";
        }
    }
    DWORD n = 0;
    ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    char buffer[64];
    std::string reply;
    // The bytes read are not NUL-terminated, so the reply takes its length from n. A failed read
    // leaves it empty.
    if (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr)) {
        reply.assign(buffer, n);
    }
    ::CloseHandle(pipe);
    return reply;
}

TEST(InstanceChannelWindows, AForwardReachesTheRunningInstanceAndASecondOneIsRefused) {
    test::TempDir dir;
    const std::string address = instance_channel::addressFor(dir.file("nimbrel.sqlite"));
    EXPECT_EQ(address.rfind("\\\\.\\pipe\\nimbrel-", 0), 0u) << address;
    EXPECT_EQ(address, instance_channel::addressFor(dir.file("nimbrel.sqlite")));
    EXPECT_NE(address, instance_channel::addressFor(dir.file("other.sqlite")));

    EXPECT_FALSE(instance_channel::forward(address, "myapp://open/c/Abc1", 200ms))
        << "no instance runs yet";
    // Declared before the listener, so it is destroyed after it: the callback holds a reference to
    // it.
    Received received;
    auto listener =
        instance_channel::listen(address, [&](std::string url) { received.add(std::move(url)); });
    ASSERT_TRUE(listener);
    EXPECT_FALSE(instance_channel::listen(address, [](std::string) {})) << "a second instance";

    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(instance_channel::forward(address, "myapp://open/c/Abc" + std::to_string(i)));
    }
    // Read without waiting, so a URL must be recorded before its forward returns true; the order
    // must match too.
    EXPECT_EQ(received.all(),
              (std::vector<std::string>{"myapp://open/c/Abc0", "myapp://open/c/Abc1",
                                        "myapp://open/c/Abc2", "myapp://open/c/Abc3",
                                        "myapp://open/c/Abc4"}));

    listener.reset();
    EXPECT_FALSE(instance_channel::forward(address, "myapp://open/c/Abc9", 200ms))
        << "the instance ended";
}

TEST(InstanceChannelWindows, WhatIsNotOneMessageIsRefusedAndServingGoesOn) {
    test::TempDir dir;
    const std::string address = instance_channel::addressFor(dir.file("nimbrel.sqlite"));
    Received received;
    auto listener =
        instance_channel::listen(address, [&](std::string url) { received.add(std::move(url)); });
    ASSERT_TRUE(listener);
    EXPECT_EQ(rawExchange(address, "hello\n"), "refused\n");
    // C++ reads \x01b as the single byte 0x1B, a control character, so the prefix and the ending
    // are right and only the content is wrong.
    EXPECT_EQ(rawExchange(address, "open a\x01b\n"), "refused\n");
    // No newline follows, so the refusal has to come from the length alone.
    EXPECT_EQ(rawExchange(address, "open " + std::string(instance_channel::kMaxURLBytes + 10, 'x')),
              "refused\n");
    // A newline ends a message, so a URL holding one cannot be carried.
    EXPECT_FALSE(instance_channel::forward(address, std::string("a\nb")));
    EXPECT_TRUE(received.all().empty());
    EXPECT_TRUE(instance_channel::forward(address, "myapp://open/c/Fine"));
    EXPECT_EQ(received.all(), (std::vector<std::string>{"myapp://open/c/Fine"}));
}

}  // namespace
}  // namespace nimbrel

#endif

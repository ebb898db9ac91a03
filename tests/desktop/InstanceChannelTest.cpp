// The single-instance channel against real sockets and hostile clients: another user, oversize
// and malformed messages, idle connections, a thousand clients at once, a killed instance.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/InstanceChannel.hpp"
#include "platform/NimbrelLog.hpp"
#include "support/ChildProcess.hpp"
#include "support/LineCapture.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;

namespace nimbrel::test {
namespace {

namespace channel = instance_channel;

constexpr const char* kOtherUserLine = "[Nimbrel] ERROR: 다른 사용자의 연결을 거부했습니다";
constexpr const char* kGarbageLine = "[Nimbrel] ERROR: 잘못된 인스턴스 메시지를 거부했습니다";
constexpr const char* kFloodLine = "[Nimbrel] ERROR: 전달된 링크가 너무 많아 거부했습니다";

// A client that speaks the channel's bytes itself (or anything else).
int connectTo(const std::string& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    address.copy(sa.sun_path, sizeof sa.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the listener answered before it closed (empty: closed without a word), within 5 s.
std::string replyOn(int fd) {
    std::string reply;
    char buffer[64];
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply;
}

std::string talk(const std::string& address, const std::string& bytes) {
    const int fd = connectTo(address);
    if (fd < 0) {
        return "<no connection>";
    }
    [[maybe_unused]] auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    auto reply = replyOn(fd);
    ::close(fd);
    return reply;
}

class InstanceChannel : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("XDG_RUNTIME_DIR", runtime.path().string());
        NimbrelLog::setDestination(lines.handler(), LogLevel::info);
        address = channel::addressFor(store.file("store.sqlite"));
    }
    void TearDown() override { NimbrelLog::setDestination({}, LogLevel::info); }

    std::unique_ptr<channel::Listener> listen() {
        return channel::listen(address, [this](std::string url) {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(std::move(url));
        });
    }
    std::size_t receivedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }

    TempDir runtime;
    TempDir store;
    ScopedEnv env;
    LineCapture lines;
    std::string address;
    std::mutex mutex;
    std::vector<std::string> received;
};

TEST_F(InstanceChannel, AForwardReachesTheOneListenerAndNoneMeansFalse) {
    EXPECT_FALSE(channel::forward(address, "myapp://open/c/A")) << "nothing listens yet";
    auto listener = listen();
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->address(), address);

    // Only this user: the folder 0700, the socket 0600.
    struct stat folder {};
    struct stat socketFile {};
    ASSERT_EQ(::lstat(runtime.file("nimbrel").c_str(), &folder), 0);
    ASSERT_EQ(::lstat(address.c_str(), &socketFile), 0);
    EXPECT_EQ(address.rfind(runtime.file("nimbrel") + "/", 0), 0u) << address;
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(socketFile.st_mode));
    EXPECT_EQ(socketFile.st_mode & 07777, 0600u);

    const std::string url = "myapp://open/c/Ab3?fp=%ED%95%9C+x&y=1";
    EXPECT_TRUE(channel::forward(address, url));
    ASSERT_EQ(receivedCount(), 1u);  // taken before the answer went back
    EXPECT_EQ(received[0], url);

    // A second process of the same store does not become the instance.
    EXPECT_FALSE(listen());
    EXPECT_TRUE(lines.contains("[Nimbrel] 이미 실행 중인 인스턴스가 있습니다"));

    listener.reset();
    EXPECT_NE(::access(address.c_str(), F_OK), 0) << "the socket outlived its instance";
    EXPECT_FALSE(channel::forward(address, url));
    EXPECT_TRUE(listen()) << "the next instance could not take over";
}

// A folder that someone else could enter is never used: the channel would not be private.
TEST_F(InstanceChannel, AFolderOthersCanEnterIsRefused) {
    ASSERT_EQ(::mkdir(runtime.file("nimbrel").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(runtime.file("nimbrel").c_str(), 0755), 0);
    EXPECT_FALSE(listen());
    EXPECT_FALSE(channel::forward(address, "myapp://open/c/A"));
    EXPECT_EQ(lines.countStartingWith("[Nimbrel] ERROR: 인스턴스 채널 폴더가 이 사용자 전용이 "
                                      "아닙니다"),
              2u)
        << joined(lines.lines());
}

struct AddressCase {
    const char* why;
    std::optional<std::string> runtimeDir;  // relative to the test's folder; nullopt: unset
    std::string store;                      // relative to the test's folder
    std::string expectedFolder;             // relative to the test's folder; "/tmp...": as is
};

TEST_F(InstanceChannel, TheAddressIsPerStoreAndAlwaysFitsASocket) {
    const std::string longName(120, 'd');
    const std::vector<AddressCase> cases = {
        {"the runtime folder", "run", "a/store.sqlite", "run/nimbrel"},
        {"a relative runtime folder is ignored", "", "a/store.sqlite", "a/.nimbrel-instance"},
        {"no runtime folder: beside the store", std::nullopt, "b/store.sqlite",
         "b/.nimbrel-instance"},
        {"a path too long for a socket", std::nullopt, longName + "/store.sqlite",
         "/tmp/nimbrel-" + std::to_string(::geteuid())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ScopedEnv local;
        if (!c.runtimeDir) {
            local.set("XDG_RUNTIME_DIR", nullptr);
        } else if (c.runtimeDir->empty()) {
            local.set("XDG_RUNTIME_DIR", "relative/run");
        } else {
            local.set("XDG_RUNTIME_DIR", store.file(*c.runtimeDir));
        }
        const auto got = channel::addressFor(store.file(c.store));
        const auto folder =
            c.expectedFolder.front() == '/' ? c.expectedFolder : store.file(c.expectedFolder);
        EXPECT_EQ(got.substr(0, got.rfind('/')), folder);
        EXPECT_LT(got.size(), sizeof(sockaddr_un::sun_path));
        EXPECT_NE(got, channel::addressFor(store.file(c.store + "-other")));
    }
    // One store, however its path is written, has one address.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(store.path());
    EXPECT_EQ(channel::addressFor("x/../store.sqlite"),
              channel::addressFor(store.file("store.sqlite")));
    std::filesystem::create_directory_symlink(store.path(), store.file("linked"));
    EXPECT_EQ(channel::addressFor(store.file("linked/store.sqlite")),
              channel::addressFor(store.file("store.sqlite")));
    std::filesystem::current_path(cwd);
}

// Runs `body` in a child process whose user is "nobody", and gives its exit code. The child
// only makes system calls (the test process has threads).
int asNobody(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(99);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(InstanceChannel, AnotherUserCannotHandOverALink) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run a client as another user";
    }
    auto listener = listen();
    ASSERT_TRUE(listener);
    const std::string message = "open myapp://open/c/Evil\n";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    address.copy(sa.sun_path, sizeof sa.sun_path - 1);
    // 0: refused at the folder; 1: connected and closed without "ok"; 2: taken.
    auto attempt = [&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            return 0;
        }
        [[maybe_unused]] auto sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        char reply[8] = {};
        const auto n = ::recv(fd, reply, sizeof reply, 0);
        return n >= 2 && reply[0] == 'o' && reply[1] == 'k' ? 2 : 1;
    };
    EXPECT_EQ(asNobody(attempt), 0) << "the folder let another user reach the socket";

    // Even where the folder and the socket were opened up, the peer's uid is checked.
    ASSERT_EQ(::chmod(runtime.file("nimbrel").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(address.c_str(), 0777), 0);
    EXPECT_EQ(asNobody(attempt), 1);
    EXPECT_EQ(asNobody(attempt), 1);
    EXPECT_EQ(receivedCount(), 0u);
    EXPECT_EQ(lines.countStartingWith(kOtherUserLine), 1u) << joined(lines.lines());
    EXPECT_TRUE(lines.contains(std::string(kOtherUserLine) + " (uid: 65534)"));
}

TEST_F(InstanceChannel, MalformedMessagesAreRefusedWithOneLine) {
    auto listener = listen();
    ASSERT_TRUE(listener);
    struct Case {
        const char* why;
        std::string bytes;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"oversize", "open myapp://open/c/A?x=" + std::string(channel::kMaxURLBytes, 'a') + "\n",
         "refused\n"},
        {"oversize without an end", std::string(100000, 'o'), "refused\n"},
        {"another protocol", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "refused\n"},
        {"a control character", "open myapp://open/c/A\x01?x\n", "refused\n"},
        {"a NUL", std::string("open myapp://o\0pen/c/A\n", 23), "refused\n"},
        {"no URL", "open \n", "refused\n"},
        {"binary", std::string("\xff\xfe\x00\x01\n", 5), "refused\n"},
        {"ends before a whole message", "open myapp://open/c/A", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(talk(address, c.bytes), c.reply);
    }
    EXPECT_EQ(receivedCount(), 0u);
    EXPECT_EQ(lines.countStartingWith(kGarbageLine), 1u) << joined(lines.lines());
    // The instance still takes a well-formed link.
    EXPECT_TRUE(channel::forward(address, "myapp://open/c/Fine"));
    EXPECT_EQ(receivedCount(), 1u);
    // And the forwarding side refuses what the channel cannot carry, without sending it.
    EXPECT_FALSE(channel::forward(address, "myapp://open/c/A\nopen myapp://open/c/B"));
    EXPECT_FALSE(channel::forward(address, std::string(channel::kMaxURLBytes + 1, 'u')));
    EXPECT_EQ(receivedCount(), 1u);
}

// A client that connects and says nothing holds a slot only for a while, and never holds up
// another client.
TEST_F(InstanceChannel, AnIdleClientNeitherBlocksOthersNorStays) {
    auto listener = listen();
    ASSERT_TRUE(listener);
    const int idle = connectTo(address);
    ASSERT_GE(idle, 0);
    EXPECT_TRUE(channel::forward(address, "myapp://open/c/Meanwhile", 500ms));
    EXPECT_EQ(replyOn(idle), "refused\n");  // closed after its deadline
    ::close(idle);
}

// A thousand clients at once: each gets an answer, every "ok" is a URL taken exactly once,
// the rest are refused with one line, and the instance serves the next forward.
TEST_F(InstanceChannel, AThousandClientsAtOnce) {
    auto listener = listen();
    ASSERT_TRUE(listener);
    constexpr int kClients = 1000;
    for (const bool wellFormed : {true, false}) {
        SCOPED_TRACE(wellFormed ? "well-formed" : "garbage");
        const std::size_t before = receivedCount();
        std::vector<int> fds;
        for (int i = 0; i < kClients; ++i) {
            const int fd = connectTo(address);
            ASSERT_GE(fd, 0) << "client " << i << " found no room";
            fds.push_back(fd);
        }
        for (int i = 0; i < kClients; ++i) {
            const std::string bytes =
                wellFormed ? "open myapp://open/c/N" + std::to_string(i) + "\n" : "junk\n";
            [[maybe_unused]] auto sent = ::send(fds[i], bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
        std::size_t ok = 0;
        std::size_t refused = 0;
        for (int fd : fds) {
            const auto reply = replyOn(fd);
            ::close(fd);
            ok += reply == "ok\n" ? 1 : 0;
            refused += reply == "busy\n" || reply == "refused\n" ? 1 : 0;
        }
        EXPECT_EQ(ok + refused, std::size_t(kClients)) << "a client got no answer";
        EXPECT_EQ(receivedCount() - before, ok);
        if (wellFormed) {
            EXPECT_GT(ok, 0u);
            std::lock_guard<std::mutex> lock(mutex);
            std::vector<std::string> taken(received.begin() + before, received.end());
            std::sort(taken.begin(), taken.end());
            EXPECT_EQ(std::unique(taken.begin(), taken.end()), taken.end()) << "a URL taken twice";
        } else {
            EXPECT_EQ(ok, 0u);
        }
    }
    EXPECT_LE(lines.countStartingWith(kFloodLine), 1u) << joined(lines.lines());
    EXPECT_EQ(lines.countStartingWith(kGarbageLine), 1u) << joined(lines.lines());
    // Refilled within a second or so: the next launch's link is taken again.
    EXPECT_TRUE(waitUntil([&] { return channel::forward(address, "myapp://open/c/After"); }, 5s));
}

#ifdef NIMBREL_INSTANCE_CHILD
// An instance killed with SIGKILL leaves its socket behind: a forward finds nobody there, and
// the next instance replaces it.
TEST_F(InstanceChannel, AKilledInstanceIsReplaced) {
    ChildProcess child({NIMBREL_INSTANCE_CHILD, address});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(waitUntil([&] {
        child.poll();
        return child.output().find("listening\n") != std::string::npos;
    }));
    EXPECT_TRUE(channel::forward(address, "myapp://open/c/ToChild"));
    EXPECT_FALSE(listen()) << "the child is the instance";
    child.kill();
    ASSERT_TRUE(child.waitForExit(5s));
    ASSERT_EQ(::access(address.c_str(), F_OK), 0) << "a killed instance leaves its socket";

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(channel::forward(address, "myapp://open/c/Nobody"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "a stale socket was waited on";
    auto listener = listen();
    ASSERT_TRUE(listener);
    EXPECT_TRUE(channel::forward(address, "myapp://open/c/Again"));
    EXPECT_EQ(received, std::vector<std::string>{"myapp://open/c/Again"});
}
#endif

}  // namespace
}  // namespace nimbrel::test

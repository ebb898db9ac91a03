#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace nimbrel {

// The channel through which a later launch of the app hands its link to the running instance
// of the same store and quits. Only the current user can reach it. Every port implements
// addressFor, listen and forward (<port>/InstanceChannel<Port>.cpp): POSIX with a Unix-domain
// socket (mode 0600) in a folder of mode 0700, Windows with a named pipe whose only access
// entry is the current user's. The messages' rules below are common (InstanceChannel.cpp).
namespace instance_channel {

// A message is "open <url>\n"; the URL at most this many bytes, with no control characters.
inline constexpr std::size_t kMaxURLBytes = 8192;
// A URL a message may carry: 1 to kMaxURLBytes bytes, no control characters.
bool acceptableURL(std::string_view url) noexcept;

// The hash (FNV-1a, 64 bits) that names a store's channel after its absolute path.
std::uint64_t pathHash(std::string_view path) noexcept;

// URLs a running instance takes at once, and then per second: a flood of forwards cannot
// flood the main thread.
inline constexpr double kBurstURLs = 64;
inline constexpr double kURLsPerSecond = 32;

// One error line for a burst of refusals of one kind (a burst ends after a second without
// one), so that a flood costs one line, not thousands. Used by the listening thread only.
class RefusalLine {
  public:
    explicit RefusalLine(std::string text) : text_(std::move(text)) {}
    void note(std::chrono::steady_clock::time_point now, std::string_view detail = {});

  private:
    std::string text_;
    bool burst_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// How long a forward waits for the running instance to take the URL.
inline constexpr std::chrono::milliseconds kForwardTimeout{1000};

// The running instance's end. Destroying it stops listening and removes the channel.
class Listener {
  public:
    virtual ~Listener() = default;
    // Where it listens (the socket's path), for tests.
    virtual const std::string& address() const = 0;
};

// Receives each URL a later launch forwarded, on the channel's own thread; it should hand the
// URL on (to the main thread) and return at once.
using URLHandler = std::function<void(std::string url)>;

// The channel's address for the store at `storePath`: a name derived from the store's
// absolute path (POSIX: a socket in $XDG_RUNTIME_DIR/nimbrel or else beside the store;
// Windows: a pipe's name, with the user's SID).
std::string addressFor(const std::string& storePath);

// Makes this process the running instance: listens at `address`, replacing a socket that a
// killed instance left. nullptr (after one line) when another instance runs there or the
// folder is not this user's alone.
std::unique_ptr<Listener> listen(const std::string& address, URLHandler onURL);

// Hands `url` to the instance listening at `address`: true once it took the URL (within
// `timeout`), false when none runs or it refused. Never creates anything.
bool forward(const std::string& address, std::string_view url,
             std::chrono::milliseconds timeout = kForwardTimeout);

}  // namespace instance_channel
}  // namespace nimbrel

// The single-instance channel on Windows: a named pipe whose only access entry is the current
// user's, that refuses clients from other machines, and one listening thread that takes
// "open <url>\n" messages one client at a time. A killed instance's pipe goes with its process.
#include "desktop/InstanceChannel.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include <sddl.h>

#include "platform/NimbrelLog.hpp"
#include "platform/windows/WindowsText.hpp"

namespace nimbrel::instance_channel {
namespace {

using Clock = std::chrono::steady_clock;

// A client that has not said its whole message by then is cut off.
constexpr DWORD kClientDeadlineMs = 1000;
constexpr std::string_view kOpen = "open ";

// The current user's SID as text ("S-1-5-21-..."), or empty.
std::wstring userSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    // The length of a SID varies, so the first call passes no buffer and only reports the size
    // needed. If it reports nothing, size stays 0, the second call is skipped and the result is
    // empty, which listen() treats as a failure.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::wstring text;
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        LPWSTR sid = nullptr;
        if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid,
                                     &sid)) {
            // Copied first, because the string belongs to the system's local heap and is released
            // on the next line.
            text = sid;
            ::LocalFree(sid);
        }
    }
    ::CloseHandle(token);
    return text;
}

// Waits for an overlapped operation on `handle` until `timeoutMs` or `stop` is signalled.
// True when it completed; the operation is cancelled otherwise.
bool finish(HANDLE handle, OVERLAPPED& pending, DWORD timeoutMs, HANDLE stop, DWORD& bytes) {
    // The operation's event comes first because the wait reports the lowest signalled index: when
    // completion and stop arrive together, completion wins. A null `stop`, as forward() passes,
    // shortens the array to one entry.
    HANDLE events[2] = {pending.hEvent, stop};
    const DWORD count = stop ? 2 : 1;
    const DWORD waited = ::WaitForMultipleObjects(count, events, FALSE, timeoutMs);
    // A timeout, a stop and a failed wait all end here. `pending` and the data buffer live on the
    // callers' stacks, so the cancelled operation has to be waited out (TRUE) before returning;
    // otherwise the system could still write into a frame that is gone.
    if (waited != WAIT_OBJECT_0) {
        ::CancelIoEx(handle, &pending);
        ::GetOverlappedResult(handle, &pending, &bytes, TRUE);
        return false;
    }
    return ::GetOverlappedResult(handle, &pending, &bytes, FALSE) != 0;
}

// One overlapped read or write of up to `size` bytes, within `timeoutMs`.
bool transfer(HANDLE handle, bool write, char* data, DWORD size, DWORD timeoutMs, HANDLE stop,
              DWORD& bytes) {
    OVERLAPPED pending{};
    // Manual-reset, so the event stays signalled after the wait in finish() has seen it.
    pending.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!pending.hEvent) {
        return false;
    }
    BOOL started = write ? ::WriteFile(handle, data, size, nullptr, &pending)
                         : ::ReadFile(handle, data, size, nullptr, &pending);
    bool done = false;
    // An overlapped call that completes at once also signals its event, so both outcomes go
    // through finish(), which is where the byte count comes from. With any other error nothing is
    // pending and there is nothing to cancel.
    if (started || ::GetLastError() == ERROR_IO_PENDING) {
        done = finish(handle, pending, timeoutMs, stop, bytes);
    }
    ::CloseHandle(pending.hEvent);
    return done;
}

// Owns the pipe handle and the thread that serves it. The handler runs on that thread, and the
// token bucket and refusal lines are touched only there, so they need no lock. The stop event is
// the one signal from outside, and it is passed to each overlapped wait.
class PipeListener final : public Listener {
  public:
    PipeListener(std::string address, HANDLE pipe, URLHandler onURL)
        : address_(std::move(address)),
          pipe_(pipe),
          onURL_(std::move(onURL)),
          stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        // Started in the body, once the members declared below are initialized too, since run()
        // uses them at once.
        thread_ = std::thread([this] { run(); });
    }
    // The order matters: signal, join, then close, because the thread uses both handles until it
    // ends. The handler must not destroy the listener, as the thread would then be joining itself.
    ~PipeListener() override {
        ::SetEvent(stop_);
        if (thread_.joinable()) {
            thread_.join();
        }
        ::CloseHandle(pipe_);
        ::CloseHandle(stop_);
    }
    const std::string& address() const override { return address_; }

  private:
    void run() {
        // The single pipe instance is reused: connect, serve, disconnect, and round again.
        while (::WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0) {
            OVERLAPPED pending{};
            pending.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (!pending.hEvent) {
                return;
            }
            // An overlapped connect normally returns zero with ERROR_IO_PENDING and is waited for
            // without a time limit, so that only a client or the stop event ends it.
            // ERROR_PIPE_CONNECTED means a client got in before this call: that is already a
            // connection, with no operation to wait for.
            bool connected = ::ConnectNamedPipe(pipe_, &pending) != 0;
            if (!connected) {
                const DWORD error = ::GetLastError();
                DWORD ignored = 0;
                connected =
                    error == ERROR_PIPE_CONNECTED ||
                    (error == ERROR_IO_PENDING && finish(pipe_, pending, INFINITE, stop_, ignored));
            }
            ::CloseHandle(pending.hEvent);
            if (connected) {
                serveOne();
            }
            ::DisconnectNamedPipe(pipe_);
        }
    }

    void serveOne() {
        // One deadline for the whole message, not one per read: a client that has used 300 ms has
        // 700 ms left for the rest, however many pieces it sends.
        const auto deadline = Clock::now() + std::chrono::milliseconds(kClientDeadlineMs);
        std::string received;
        // The longest message that can be accepted: the prefix, the longest URL and the newline.
        const std::size_t limit = kOpen.size() + kMaxURLBytes + 1;
        // A byte pipe keeps no message boundaries, so pieces are gathered until a newline shows
        // up.
        while (received.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            char buffer[4096];
            DWORD got = 0;
            // The test for `left` comes first because a negative count cast to DWORD would become
            // a very long wait.
            if (left <= 0 ||
                !transfer(pipe_, false, buffer, sizeof buffer, static_cast<DWORD>(left), stop_,
                          got) ||
                got == 0) {
                // A client that connects and leaves without a word is not reported, only one that
                // stopped partway.
                if (!received.empty()) {
                    garbage_.note(Clock::now(), "불완전한 메시지");
                }
                return;
            }
            received.append(buffer, got);
            // Tested after each read, so `received` never grows past the limit by more than one
            // buffer.
            if (received.size() > limit) {
                garbage_.note(Clock::now(), "너무 긴 메시지");
                reply("refused\n");
                return;
            }
        }
        // One message per connection: whatever follows the first newline is ignored. The view
        // points into `received`, which must not change from here on.
        const std::string_view message = std::string_view(received).substr(0, received.find('\n'));
        // The prefix test guards the second substr(), which would throw on a shorter message:
        // "open" without its space compares unequal and is refused first.
        if (message.substr(0, kOpen.size()) != kOpen ||
            !acceptableURL(message.substr(kOpen.size()))) {
            garbage_.note(Clock::now());
            reply("refused\n");
            return;
        }
        const auto now = Clock::now();
        // A token bucket: elapsed time adds tokens up to the burst size, and fractions are kept.
        // With 0.4 left and 0.5 gained the bucket holds 0.9, so this link is answered "busy", and
        // the 0.9 still counts for the next one. Malformed messages were turned away above and
        // cost no token.
        tokens_ =
            std::min(kBurstURLs, tokens_ + std::chrono::duration<double>(now - refilled_).count() *
                                               kURLsPerSecond);
        refilled_ = now;
        if (tokens_ < 1) {
            flood_.note(now);
            reply("busy\n");
            return;
        }
        tokens_ -= 1;
        // The token is already spent, even if the handler throws. An exception that left the
        // thread's function would end the process, so it becomes a refusal here.
        try {
            onURL_(std::string(message.substr(kOpen.size())));
        } catch (...) {
            reply("refused\n");
            return;
        }
        reply("ok\n");
    }

    // Disconnecting discards what the client has not read yet, hence the flush after the write. A
    // failed write is ignored: the client has gone and the link's fate is already settled.
    void reply(std::string text) {
        DWORD sent = 0;
        transfer(pipe_, true, text.data(), static_cast<DWORD>(text.size()), kClientDeadlineMs,
                 stop_, sent);
        ::FlushFileBuffers(pipe_);
    }

    std::string address_;
    HANDLE pipe_;
    URLHandler onURL_;
    HANDLE stop_;
    double tokens_ = kBurstURLs;
    Clock::time_point refilled_ = Clock::now();
    // The POSIX channel's lines, once per burst of refusals.
    RefusalLine garbage_{"잘못된 인스턴스 메시지를 거부했습니다"};
    RefusalLine flood_{"전달된 링크가 너무 많아 거부했습니다"};
    std::thread thread_;
};

}  // namespace

std::string addressFor(const std::string& storePath) {
    // One store, one pipe, however its path is written; the user's SID in the name keeps two
    // users' instances of one app apart (the pipe's access entry keeps each out of the other's).
    std::string absolute = storePath;
    std::error_code error;
    // Normalizing is purely lexical and resolves no links. If it fails, the path is used as given,
    // and the folding below still applies.
    if (auto plain = std::filesystem::absolute(storePath, error); !error) {
        absolute = plain.lexically_normal().string();
    }
    // Only ASCII letters are folded, whatever the locale: "C:/Data/../App/Store.db" ends up as
    // "c:\app\store.db".
    std::transform(absolute.begin(), absolute.end(), absolute.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c == '/' ? '\\' : c;
    });
    // Sixteen hex digits and the terminator take 17 of the 32 bytes. Hashing also keeps the path's
    // backslashes out of the pipe name, which may not contain them.
    char name[32];
    std::snprintf(name, sizeof name, "%016llx",
                  static_cast<unsigned long long>(pathHash(absolute)));
    return "\\\\.\\pipe\\nimbrel-" + windows_text::narrow(userSid()) + "-" + name;
}

std::unique_ptr<Listener> listen(const std::string& address, URLHandler onURL) {
    const std::wstring sid = userSid();
    if (sid.empty()) {
        NimbrelLog::error("인스턴스 채널을 열 수 없습니다: 사용자를 알 수 없습니다");
        return nullptr;
    }
    // Only this user, nothing inherited.
    const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
        NimbrelLog::error("인스턴스 채널을 열 수 없습니다: 권한을 만들 수 없습니다");
        return nullptr;
    }
    // FALSE keeps the handle from being inherited: a child process holding it would keep the
    // pipe's name taken after this process ends.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // The first-instance flag makes creation fail when the name exists, and that decides which
    // process is the running instance. The limit of one instance makes further clients find the
    // pipe busy while one is served.
    HANDLE pipe = ::CreateNamedPipeW(
        windows_text::widen(address).c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096,
        0, &attributes);
    ::LocalFree(descriptor);
    if (pipe == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_ACCESS_DENIED || ::GetLastError() == ERROR_PIPE_BUSY) {
            NimbrelLog::info("이미 실행 중인 인스턴스가 있습니다");
        } else {
            NimbrelLog::error("인스턴스 채널을 열 수 없습니다: " + address);
        }
        return nullptr;
    }
    // The listener owns the pipe only once its constructor has finished; if that throws, for
    // example because no thread can start, its destructor never runs and the pipe is closed here.
    try {
        return std::make_unique<PipeListener>(address, pipe, std::move(onURL));
    } catch (...) {
        ::CloseHandle(pipe);
        return nullptr;
    }
}

// The timeout covers opening, writing and the reply together. False means only that no "ok"
// arrived in time: a slow handler may still have taken the link.
bool forward(const std::string& address, std::string_view url, std::chrono::milliseconds timeout) {
    if (!acceptableURL(url)) {
        NimbrelLog::error("실행 중인 인스턴스에 전달할 수 없는 링크입니다");
        return false;
    }
    const auto deadline = Clock::now() + timeout;
    const std::wstring name = windows_text::widen(address);
    HANDLE pipe = INVALID_HANDLE_VALUE;
    // A successful wait only says the pipe was free a moment ago. Another client can take it
    // before the open, so the open is tried again until the deadline.
    while (true) {
        pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Busy: the instance serves another client now; anything else: none runs.
        if (::GetLastError() != ERROR_PIPE_BUSY || left <= 0 ||
            !::WaitNamedPipeW(name.c_str(), static_cast<DWORD>(left))) {
            return false;
        }
    }
    std::string message = std::string(kOpen).append(url).append("\n");
    // Clamped at zero because -1 cast to DWORD is INFINITE; at zero, transfer() still accepts an
    // operation that completes at once.
    auto left = [&] {
        return static_cast<DWORD>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                   .count()));
    };
    DWORD bytes = 0;
    bool taken = transfer(pipe, true, message.data(), static_cast<DWORD>(message.size()), left(),
                          nullptr, bytes) &&
                 bytes == message.size();
    std::string reply;
    // The reply may also arrive in pieces; a newline, a closed pipe or the deadline ends the loop.
    while (taken && reply.find('\n') == std::string::npos) {
        char buffer[64];
        if (!transfer(pipe, false, buffer, sizeof buffer, left(), nullptr, bytes) || bytes == 0) {
            break;
        }
        reply.append(buffer, bytes);
    }
    ::CloseHandle(pipe);
    return taken && reply.rfind("ok\n", 0) == 0;
}

}  // namespace nimbrel::instance_channel

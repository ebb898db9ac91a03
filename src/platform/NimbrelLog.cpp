#include "platform/NimbrelLog.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

#include <pthread.h>

namespace nimbrel {
namespace {

// A write to a closed pipe (a host started with its output piped to a process that is gone)
// raises SIGPIPE, whose default action ends the host. The signal is held off for the write and
// a SIGPIPE that the write itself raised is taken back, so only the line is lost.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
    }
    ~SigpipeGuard() {
        if (!blocked_) {
            return;
        }
        if (!wasPending_) {
            const timespec none{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t pipe_;
    sigset_t previous_;
    bool wasPending_ = false;
    bool blocked_ = false;
};

void writeLine(std::string_view prefix, std::string_view message) {
    // The whole line is one fwrite under the stream's lock, then flushed, so lines from
    // different threads never mix and none is lost if the host crashes right after.
    std::string line;
    line.reserve(prefix.size() + message.size() + 1);
    line.append(prefix).append(message).push_back('\n');
    const int savedErrno = errno;
    SigpipeGuard guard;
    flockfile(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    clearerr(stdout);  // a failed write must not stop later lines
    funlockfile(stdout);
    errno = savedErrno;
}

}  // namespace

void NimbrelLog::info(std::string_view message) {
    writeLine("[Nimbrel] ", message);
}

void NimbrelLog::error(std::string_view message) {
    writeLine("[Nimbrel] ERROR: ", message);
}

}  // namespace nimbrel

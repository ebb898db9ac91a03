// A line to the console on POSIX (platform/Console.hpp): under flockfile, with SIGPIPE held off.
#include "platform/Console.hpp"

#include <csignal>
#include <ctime>

#include <pthread.h>

namespace nimbrel::console {
namespace {

// A write to a closed pipe (a host started with its output piped to a process that is gone)
// raises SIGPIPE, whose default action ends the host. The signal is held off for the write and
// a SIGPIPE that a failed write raised is taken back, so only the line is lost. Two calls to
// the kernel besides the write on the usual path: every line pays them.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
        // Only a thread that blocked SIGPIPE itself can have one pending already: it keeps it.
        if (blocked_ && sigismember(&previous_, SIGPIPE) == 1) {
            sigset_t pending;
            sigpending(&pending);
            wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        }
    }
    ~SigpipeGuard() {
        if (!blocked_) {
            return;
        }
        if (writeFailed_ && !wasPending_) {
            const timespec none{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

    void writeFailed() noexcept { writeFailed_ = true; }

  private:
    sigset_t pipe_;
    sigset_t previous_;
    bool wasPending_ = false;
    bool blocked_ = false;
    bool writeFailed_ = false;
};

}  // namespace

void writeLine(std::FILE* stream, std::string_view line) {
    SigpipeGuard guard;
    flockfile(stream);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
    if (std::ferror(stream)) {
        guard.writeFailed();
        clearerr(stream);  // a failed write must not stop later lines
    }
    funlockfile(stream);
}

}  // namespace nimbrel::console

/*
 * Runs a program with its standard output on a pipe and reaps it exactly once. poll() moves the
 * state on: it reads what is there, then asks without blocking whether the process has ended, and
 * waitForExit() repeats it. kill() only sends the signal, so a poll must follow before
 * exitedWith() or describeStatus() can report the end.
 */
#include "support/ChildProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "support/TestSupport.hpp"

extern char** environ;

namespace nimbrel::test {

long long monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return;
    }
    int fds[2];
    // O_CLOEXEC closes both pipe ends in the child at exec; the dup2 copy on standard output does
    // not inherit the flag and stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    // On failure the pid's value is unspecified, so it is reset for started().
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // Non-blocking, so that drain() returns on an empty pipe instead of waiting for the child.
    fd_ = fds[0];
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
    // Once reaped, the pid may belong to another process and must not be signalled.
    if (pid_ > 0 && !ended_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void ChildProcess::drain() {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
        out_.append(buffer, static_cast<std::size_t>(n));
    }
}

bool ChildProcess::poll() {
    if (pid_ <= 0) {
        return false;
    }
    // Reading before the end matters: a child that fills the pipe would block and never exit.
    drain();
    if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) {
        ended_ = true;
        drain();  // what it wrote just before it ended
    }
    return ended_;
}

bool ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    return started() && waitUntil([&] { return poll(); }, timeout);
}

long long ChildProcess::kill() {
    // Taken before the signal, so the death cannot precede the returned time.
    long long at = monotonicNs();
    if (pid_ > 0 && !ended_) {
        ::kill(pid_, SIGKILL);
    }
    return at;
}

bool ChildProcess::exitedWith(int code) const {
    return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == code;
}

std::string ChildProcess::describeStatus() const {
    if (pid_ <= 0) {
        return "not started";
    }
    if (!ended_) {
        return "still running";
    }
    if (WIFSIGNALED(status_)) {
        return "killed by signal " + std::to_string(WTERMSIG(status_));
    }
    // Without WUNTRACED, waitpid() reports only a signal's kill or an exit, so this is an exit.
    return "exit code " + std::to_string(WEXITSTATUS(status_));
}

}  // namespace nimbrel::test

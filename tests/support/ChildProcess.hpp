#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace nimbrel::test {

// A host program that a test starts (posix_spawn, no fork of the threaded test process), its
// standard output read through a pipe; its standard error is the test's. A process still
// running when the object goes is killed and reaped.
class ChildProcess {
  public:
    // argv[0] is the program's path.
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }

    // Reads what the program wrote so far; true once it has ended (and status() is set).
    bool poll();
    // Waits until the program has ended or `timeout` passed; true when it ended.
    bool waitForExit(std::chrono::milliseconds timeout);

    // Sends SIGKILL; returns when, on CLOCK_MONOTONIC in nanoseconds.
    long long kill();

    int status() const { return status_; }  // as waitpid() gives it
    bool exitedWith(int code) const;
    // "exit code N", "killed by signal N", "still running" or "not started", for messages.
    std::string describeStatus() const;
    // What the program wrote to its standard output.
    const std::string& output() const { return out_; }

  private:
    void drain();

    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = 0;
    bool ended_ = false;
    std::string out_;
};

// CLOCK_MONOTONIC in nanoseconds, the clock the host programs report on.
long long monotonicNs();

}  // namespace nimbrel::test

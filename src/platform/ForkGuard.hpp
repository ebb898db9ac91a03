#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace nimbrel::ForkGuard {

// A child forked without exec gets a copy of the library's memory: its locks as other threads
// held them, handles of theirs (SQLite's, libcurl's) and no thread at all. Such a child must
// touch none of it. The library's process-wide objects compare this number with the one they
// were made in; the child's handler adds one, so it differs in every child and grandchild.
// Always 0 on Windows, which has no fork. Inline: every recording reads it. Every port
// implements the functions below (<port>/ForkGuard<Port>.cpp); one without fork does nothing.
namespace detail {
inline std::atomic<std::uint32_t> generation{0};
}
inline std::uint32_t generation() noexcept {
    return detail::generation.load(std::memory_order_relaxed);
}

// Sets up the handlers that fork runs, once; idempotent and cheap after the first call. Call it
// before the library takes anything a child must not keep: a store, a thread, a lock file.
void install();

// Holds `mutex` while a fork runs, so that the child finds it free and whatever it guards whole,
// whichever thread held it. Only for a lock that is never held while waiting for anything (a
// leaf). `wake`, when given, is made anew in the child: a copy may count waiters that exist
// only in the parent. Both must live as long as the process.
void holdAcrossFork(std::mutex& mutex, std::condition_variable* wake = nullptr);

// While it lives, a forked child closes, in the handler fork runs there, every descriptor it
// inherited of the file at `path` and of its companions ("<path>-wal", "<path>-streams",
// "<path>.lock"...), and every Unix socket bound to `path`. So the parent's locks of
// file-description kind (the journal's streams, the running instance's) go when the parent
// ends, not when its child does, and the child keeps no connection of the parent's. Closing
// drops nothing of the parent's: its POSIX record locks (SQLite's) belong to its process and
// were not inherited. Linux only (the descriptors are found through /proc); elsewhere it does
// nothing.
class InheritedFiles {
  public:
    explicit InheritedFiles(const std::string& path);
    ~InheritedFiles();
    InheritedFiles(const InheritedFiles&) = delete;
    InheritedFiles& operator=(const InheritedFiles&) = delete;

  private:
    std::uint64_t id_ = 0;
};

}  // namespace nimbrel::ForkGuard

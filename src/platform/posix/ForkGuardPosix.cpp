// What a child forked without exec may keep of the library: nothing (platform/ForkGuard.hpp).
// The handlers fork runs hold the library's leaf locks across it, count the child's generation
// and close the descriptors the child inherited of the library's files (found through Linux's
// /proc).
#include "platform/ForkGuard.hpp"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace nimbrel::ForkGuard {
namespace {

struct Held {
    std::mutex* mutex = nullptr;
    std::condition_variable* wake = nullptr;
};

// Filled once by a few process-wide objects; read by the fork's handlers without a lock.
constexpr std::size_t kMaxHeld = 8;
Held gHeld[kMaxHeld];
std::atomic<std::size_t> gHeldCount{0};
std::mutex gHeldAdding;

struct Watched {
    std::uint64_t id;
    std::string given;      // absolute, as the library names it (a socket's bound name)
    std::string canonical;  // with links resolved, as /proc shows an open file
};

// The files whose descriptors a child closes. Its mutex is held across a fork, so the child
// reads the list whole.
struct Files {
    std::mutex mutex;
    std::vector<Watched> watched;
    std::uint64_t nextId = 1;
};

Files& files() {
    static auto* instance = new Files();  // never destroyed: read by the child's handler
    return *instance;
}

// `target` is `path` or one of its companions: the store's "-wal", "-shm", "-journal",
// "-side" and "-streams", the instance channel's ".lock"; maybe unlinked since (" (deleted)").
bool isCompanion(std::string_view target, std::string_view path) {
    if (path.empty() || target.substr(0, path.size()) != path) {
        return false;
    }
    const std::string_view rest = target.substr(path.size());
    return rest.empty() || rest.front() == '-' || rest.substr(0, 5) == ".lock" ||
           rest == " (deleted)";
}

bool inherited(int fd, int procDir, const char* name, const std::vector<Watched>& watched) {
    char target[4096];
    const ssize_t length = ::readlinkat(procDir, name, target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
        return false;
    }
    const std::string_view link(target, static_cast<std::size_t>(length));
    if (link.substr(0, 7) == "socket:") {
        sockaddr_un bound{};
        socklen_t size = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0 ||
            bound.sun_family != AF_UNIX || bound.sun_path[0] == '\0') {
            return false;
        }
        const std::string_view address(bound.sun_path,
                                       ::strnlen(bound.sun_path, sizeof bound.sun_path));
        for (const auto& w : watched) {
            if (address == w.given || address == w.canonical) {
                return true;
            }
        }
        return false;
    }
    for (const auto& w : watched) {
        if (isCompanion(link, w.given) || isCompanion(link, w.canonical)) {
            return true;
        }
    }
    return false;
}

// In the child, inside fork: system calls only, no allocation, no lock.
void closeInheritedFiles() noexcept {
    const auto& watched = files().watched;
    if (watched.empty()) {
        return;
    }
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return;
    }
    alignas(dirent64) char buffer[4096];
    for (;;) {
        const ssize_t got = ::getdents64(dir, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        for (ssize_t offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            int fd = 0;
            bool number = entry->d_name[0] != '\0';
            for (const char* c = entry->d_name; *c != '\0' && number; ++c) {
                number = *c >= '0' && *c <= '9';
                fd = fd * 10 + (*c - '0');
            }
            if (number && fd != dir && inherited(fd, dir, entry->d_name, watched)) {
                ::close(fd);
            }
        }
    }
    ::close(dir);
}

void beforeFork() {
    const std::size_t count = gHeldCount.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
        gHeld[i].mutex->lock();
    }
}

void inParent() {
    const std::size_t count = gHeldCount.load(std::memory_order_acquire);
    for (std::size_t i = count; i-- > 0;) {
        gHeld[i].mutex->unlock();
    }
}

void inChild() {
    detail::generation.fetch_add(1, std::memory_order_relaxed);
    closeInheritedFiles();
    const std::size_t count = gHeldCount.load(std::memory_order_acquire);
    for (std::size_t i = count; i-- > 0;) {
        if (gHeld[i].wake != nullptr) {
            new (gHeld[i].wake) std::condition_variable();  // the old one is left as it was
        }
        gHeld[i].mutex->unlock();
    }
}

void addHeld(std::mutex& mutex, std::condition_variable* wake) {
    std::lock_guard adding(gHeldAdding);
    const std::size_t count = gHeldCount.load(std::memory_order_relaxed);
    if (count == kMaxHeld) {
        return;
    }
    gHeld[count] = Held{&mutex, wake};
    gHeldCount.store(count + 1, std::memory_order_release);
}

std::string canonicalOf(const std::string& absolute) {
    std::error_code ec;
    std::filesystem::path path(absolute);
    if (auto whole = std::filesystem::canonical(path, ec); !ec) {
        return whole.string();
    }
    // Not there yet: its folder's real place and its name.
    if (auto folder = std::filesystem::canonical(path.parent_path(), ec); !ec) {
        return (folder / path.filename()).string();
    }
    return absolute;
}

}  // namespace

void install() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        addHeld(files().mutex, nullptr);
        ::pthread_atfork(&beforeFork, &inParent, &inChild);
    });
}

void holdAcrossFork(std::mutex& mutex, std::condition_variable* wake) {
    install();
    addHeld(mutex, wake);
}

InheritedFiles::InheritedFiles(const std::string& path) {
    if (path.empty()) {
        return;
    }
    install();
    std::error_code ec;
    std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
    if (ec) {
        absolute = path;
    }
    std::string canonical = canonicalOf(absolute);
    Files& f = files();
    std::lock_guard lock(f.mutex);
    id_ = f.nextId++;
    f.watched.push_back({id_, std::move(absolute), std::move(canonical)});
}

InheritedFiles::~InheritedFiles() {
    if (id_ == 0) {
        return;
    }
    Files& f = files();
    std::lock_guard lock(f.mutex);
    std::erase_if(f.watched, [this](const Watched& w) { return w.id == id_; });
}

}  // namespace nimbrel::ForkGuard

// Stream locks on POSIX (platform/StreamLocks.hpp): open file description locks on one byte
// each, so that two openings in one process exclude each other too.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "platform/Files.hpp"
#include "platform/StreamLocks.hpp"

namespace nimbrel {
namespace {

class PosixStreamLocks final : public StreamLocks {
  public:
    explicit PosixStreamLocks(int fd) : fd_(fd) {}
    ~PosixStreamLocks() override { ::close(fd_); }  // releases every lock it holds

    bool tryLock(std::uint32_t stream) override {
        if (held_.count(stream) != 0) {
            return true;
        }
        if (!set(stream, F_WRLCK)) {
            return false;
        }
        held_.insert(stream);
        return true;
    }

    void unlock(std::uint32_t stream) override {
        if (held_.erase(stream) != 0) {
            set(stream, F_UNLCK);
        }
    }

  private:
    bool set(std::uint32_t stream, short type) {
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(stream);
        lock.l_len = 1;
        lock.l_pid = 0;  // required by open file description locks
        int rc = 0;
        do {
            rc = ::fcntl(fd_, F_OFD_SETLK, &lock);
        } while (rc != 0 && errno == EINTR);
        return rc == 0;
    }

    const int fd_;
    std::set<std::uint32_t> held_;
};

}  // namespace

std::unique_ptr<StreamLocks> StreamLocks::open(const std::string& path) {
    if (!files::preparePrivateFile(path)) {
        return nullptr;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return nullptr;
    }
    return std::make_unique<PosixStreamLocks>(fd);
}

}  // namespace nimbrel

#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace nimbrel {

// Exclusive locks on numbered streams, one byte each of one lock file: a stream's lock is held
// by one open of the file at a time (two in one process exclude each other too), never waited
// for, and the system releases it when its holder closes the file or dies, killed or not.
// POSIX: open file description locks (fcntl F_OFD_SETLK); Windows: LockFileEx on the byte.
// Every port implements open() and the locks it returns (<port>/StreamLocks<Port>.cpp).
class StreamLocks {
  public:
    // Opens (or creates, private to the user) the lock file; null when it cannot be opened.
    static std::unique_ptr<StreamLocks> open(const std::string& path);

    virtual ~StreamLocks() = default;

    // Takes stream `stream`'s lock if nobody holds it; true when this object now holds it
    // (also when it already did).
    virtual bool tryLock(std::uint32_t stream) = 0;
    virtual void unlock(std::uint32_t stream) = 0;
};

}  // namespace nimbrel

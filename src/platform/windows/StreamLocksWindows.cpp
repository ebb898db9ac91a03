// Stream locks on Windows (platform/StreamLocks.hpp): LockFileEx on one byte each.
#include <set>

#include <windows.h>

#include "platform/Files.hpp"
#include "platform/StreamLocks.hpp"
#include "platform/windows/WindowsText.hpp"

namespace nimbrel {
namespace {

class WindowsStreamLocks final : public StreamLocks {
  public:
    explicit WindowsStreamLocks(HANDLE file) : file_(file) {}
    ~WindowsStreamLocks() override { ::CloseHandle(file_); }  // releases every lock it holds

    bool tryLock(std::uint32_t stream) override {
        if (held_.count(stream) != 0) {
            return true;
        }
        OVERLAPPED at = place(stream);
        if (!::LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                          &at)) {
            return false;
        }
        held_.insert(stream);
        return true;
    }

    void unlock(std::uint32_t stream) override {
        if (held_.erase(stream) != 0) {
            OVERLAPPED at = place(stream);
            ::UnlockFileEx(file_, 0, 1, 0, &at);
        }
    }

  private:
    static OVERLAPPED place(std::uint32_t stream) {
        OVERLAPPED at{};
        at.Offset = stream;
        return at;
    }

    const HANDLE file_;
    std::set<std::uint32_t> held_;
};

}  // namespace

std::unique_ptr<StreamLocks> StreamLocks::open(const std::string& path) {
    if (!files::preparePrivateFile(path)) {
        return nullptr;
    }
    const std::wstring wide = windows_text::widen(path);
    HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return std::make_unique<WindowsStreamLocks>(file);
}

}  // namespace nimbrel

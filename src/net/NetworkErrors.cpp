#include "net/NetworkErrors.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include <curl/curl.h>

namespace nimbrel {

namespace {

// A transport error's value: libcurl's code in the low byte, the detail's sequence number above.
constexpr int kCodeBits = 8;
constexpr int kCodeMask = (1 << kCodeBits) - 1;
constexpr std::uint32_t kMaxSequence = (1u << (31 - kCodeBits)) - 1;
constexpr std::size_t kDetailSlots = 4096;

// The latest details, by sequence number modulo the slot count. Bounded, so that a host that
// fails forever does not grow; a code whose slot was taken over shows libcurl's text alone.
class DetailTable {
  public:
    std::uint32_t add(std::string_view text) {
        std::lock_guard lock(mutex_);
        next_ = next_ >= kMaxSequence ? 1 : next_ + 1;
        Slot& slot = slots_[next_ % kDetailSlots];
        slot.sequence = next_;
        slot.text.assign(text);
        return next_;
    }

    std::string find(std::uint32_t sequence) const {
        std::lock_guard lock(mutex_);
        const Slot& slot = slots_[sequence % kDetailSlots];
        return slot.sequence == sequence ? slot.text : std::string();
    }

  private:
    struct Slot {
        std::uint32_t sequence = 0;
        std::string text;
    };
    mutable std::mutex mutex_;
    std::uint32_t next_ = 0;
    std::array<Slot, kDetailSlots> slots_;
};

DetailTable& details() {
    // Never destroyed: library threads may fail a transfer while the process runs its exit
    // handlers.
    static auto* table = new DetailTable;
    return *table;
}

class NetworkErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "nimbrel.network"; }
    std::string message(int value) const override {
        switch (static_cast<NetworkError>(value)) {
            case NetworkError::invalidURL:
                return "유효하지 않은 URL";
            case NetworkError::serverError:
                return "서버 오류";
        }
        return "알 수 없는 네트워크 오류";
    }
};

class TransportErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "curl"; }

    std::string message(int value) const override {
        std::string text = curl_easy_strerror(static_cast<CURLcode>(value & kCodeMask));
        const auto sequence = static_cast<std::uint32_t>(value) >> kCodeBits;
        if (sequence != 0) {
            std::string detail = details().find(sequence);
            if (!detail.empty()) {
                text += " (" + detail + ")";
            }
        }
        return text;
    }

    std::error_condition default_error_condition(int value) const noexcept override {
        return {value & kCodeMask, *this};
    }
};

class ResponseErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "nimbrel.response"; }
    std::string message(int value) const override {
        switch (static_cast<ResponseError>(value)) {
            case ResponseError::tooLarge:
                return "응답이 너무 큽니다 (4 MiB 초과)";
        }
        return "알 수 없는 응답 오류";
    }
};

// libcurl ends its error buffer with a newline now and then; the message is one line.
std::string_view oneLine(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

NIMBREL_ABI_BEGIN

// Categories are never destroyed: library threads may still use them while the process runs
// its exit handlers.
const std::error_category& networkErrorCategory() noexcept {
    static const auto* category = new NetworkErrorCategory;
    return *category;
}

std::error_code make_error_code(NetworkError e) noexcept {
    return {static_cast<int>(e), networkErrorCategory()};
}

NIMBREL_ABI_END

const std::error_category& transportErrorCategory() noexcept {
    static const auto* category = new TransportErrorCategory;
    return *category;
}

int transportCode(const std::error_code& error) noexcept {
    if (error.category() != transportErrorCategory()) {
        return -1;
    }
    return error.value() & kCodeMask;
}

std::error_condition transportCondition(int curlCode) noexcept {
    return {curlCode & kCodeMask, transportErrorCategory()};
}

std::error_code transportError(int curlCode, std::string_view detail) {
    detail = oneLine(detail);
    int value = curlCode & kCodeMask;
    if (!detail.empty()) {
        value |= static_cast<int>(details().add(detail) << kCodeBits);
    }
    return {value, transportErrorCategory()};
}

const std::error_category& responseErrorCategory() noexcept {
    static const auto* category = new ResponseErrorCategory;
    return *category;
}

std::error_code make_error_code(ResponseError e) noexcept {
    return {static_cast<int>(e), responseErrorCategory()};
}

}  // namespace nimbrel

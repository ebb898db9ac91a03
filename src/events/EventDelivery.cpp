// EventDelivery: the tracker's sink over NetworkClient (paths, bodies, splitting, refusals).
#include "events/EventDelivery.hpp"

#include <utility>
#include <vector>

#include "events/EventRecord.hpp"
#include "platform/NimbrelLog.hpp"
#include "platform/Text.hpp"

namespace nimbrel {
namespace {

// Answers that refuse what was sent rather than the request as such: a batch is split to find
// the event at fault, and an event refused alone is kept aside.
bool refusesContent(long status) {
    return status == 400 || status == 413 || status == 422;
}

}  // namespace

std::string EventDelivery::pathFor(std::size_t count) {
    return count == 1 ? "/v1/events" : "/v1/events/batch";
}

std::string EventDelivery::bodyFor(std::span<const std::string_view> records) {
    std::string body;
    if (records.size() == 1) {
        EventRecord::appendDictionaryJson(body, records.front());
        return body;
    }
    std::size_t bytes = 16;
    for (std::string_view record : records) {
        bytes += record.size() + 32;
    }
    body.reserve(bytes);
    body += "{\"events\":[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) {
            body += ',';
        }
        EventRecord::appendBatchItemJson(body, records[i]);
    }
    body += "]}";
    return body;
}

EventDelivery::EventDelivery(std::shared_ptr<NetworkClient> client) : client_(std::move(client)) {}

void EventDelivery::stop() noexcept {
    stopped_ = true;
}

Task<bool> EventDelivery::send(std::uint64_t firstSeq, std::span<const std::string_view> records,
                               Report& report) {
    // Ranges still to send, the next one last; a refused range is split in halves.
    std::vector<std::pair<std::size_t, std::size_t>> work{{0, records.size()}};
    while (!work.empty()) {
        if (stopped_) {
            co_return false;  // stopped: what is left stays queued
        }
        auto [from, to] = work.back();
        work.pop_back();
        auto part = records.subspan(from, to - from);
        std::string body = bodyFor(part);
        if (part.size() > 1 && body.size() > kMaxBodyBytes) {
            std::size_t middle = from + part.size() / 2;  // would be refused: 413
            work.emplace_back(middle, to);
            work.emplace_back(from, middle);
            continue;
        }
        // Resumed on the network thread: the steps up to the next post are short.
        HttpResult result = co_await client_->post(pathFor(part.size()), std::move(body));
        if (result.attempts > 1) {
            report.retried();
        }
        if (result) {
            report.delivered(firstSeq + to);
            continue;
        }
        if (refusesContent(result.status)) {
            if (part.size() > 1) {
                std::size_t middle = from + part.size() / 2;
                work.emplace_back(middle, to);
                work.emplace_back(from, middle);
                continue;
            }
            report.refused(part.front(), result.status, firstSeq + to);
            NimbrelLog::error("서버가 거부한 이벤트를 따로 보관했습니다 (HTTP " +
                              std::to_string(result.status) +
                              "): " + text::firstGraphemes(EventRecord::name(part.front()), 64));
            continue;
        }
        NimbrelLog::error("이벤트 전송 실패: " + result.description());
        co_return false;
    }
    co_return true;
}

}  // namespace nimbrel

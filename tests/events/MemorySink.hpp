#pragma once
// The tracker's sink without the network, for tests of the tracker's queue and waits: every
// batch is recorded and answered by the next scripted outcome, at once on the thread that sent
// it, or held until the test releases it from a thread of its own (where the tracker's sending
// task then goes on, as it does on the network thread after a post). EventDelivery's own tests
// keep the wire.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "events/EventRecord.hpp"
#include "events/EventSink.hpp"

namespace nimbrel::test {

// What the sink makes of one batch of n events.
struct SinkOutcome {
    enum class Kind { deliver, fail, refuse, hold };
    Kind kind = Kind::deliver;
    // fail: how many of the batch are delivered before the failure; refuse: the event refused
    // alone (those before it are delivered, then those after it).
    std::size_t at = 0;
    long status = 422;     // refuse
    bool retried = false;  // told as a request that needed more than one attempt

    static SinkOutcome deliver() { return {}; }
    static SinkOutcome fail(std::size_t deliveredFirst = 0) { return {Kind::fail, deliveredFirst}; }
    static SinkOutcome refuse(std::size_t event, long status = 422) {
        return {Kind::refuse, event, status};
    }
    // Until release(), or the sink's stop (then it fails).
    static SinkOutcome hold() { return {Kind::hold}; }
    SinkOutcome afterRetries() const {
        SinkOutcome retriedOne = *this;
        retriedOne.retried = true;
        return retriedOne;
    }
};

class MemorySink final : public EventSink {
  public:
    struct Batch {
        std::uint64_t firstSeq = 0;
        std::vector<std::string> names;
    };

    // The outcomes of the next batches, in turn (after those scripted before); once they are
    // used up, every batch gets the default (delivered, unless set).
    void script(std::vector<SinkOutcome> outcomes) {
        std::lock_guard<std::mutex> guard(mutex_);
        scripted_.insert(scripted_.end(), outcomes.begin(), outcomes.end());
    }
    void setDefault(SinkOutcome outcome) {
        std::lock_guard<std::mutex> guard(mutex_);
        otherwise_ = outcome;
    }

    // What it was handed, in order.
    std::vector<Batch> batches() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return batches_;
    }
    std::vector<std::size_t> sizes() const {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::size_t> sizes;
        for (const Batch& batch : batches_) {
            sizes.push_back(batch.names.size());
        }
        return sizes;
    }
    // The names of the events it told delivered (refused ones apart), in that order.
    std::vector<std::string> deliveredNames() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return delivered_;
    }
    std::vector<std::string> refusedNames() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return refused_;
    }
    // Forgets what it was handed and told (the script and the held batches stay).
    void clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        batches_.clear();
        delivered_.clear();
        refused_.clear();
    }

    // Waits until it was handed `count` batches (since the last clear), or `timeout`.
    bool waitForBatches(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return batches_.size() >= count; });
    }
    // Waits until `count` batches are held, or `timeout`.
    bool waitForHeld(std::size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return held_.size() >= count; });
    }
    std::size_t held() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return held_.size();
    }

    // Answers the oldest held batch with `outcome` (not hold) on this thread, which then runs
    // the tracker's sending task on to its next batch or its end. False when none is held.
    bool release(SinkOutcome outcome = SinkOutcome::deliver()) {
        std::unique_ptr<Resume> resume;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (held_.empty()) {
                return false;
            }
            resume = std::move(held_.front());
            held_.pop_front();
        }
        (*resume)(outcome);
        return true;
    }

    Task<bool> send(std::uint64_t firstSeq, std::span<const std::string_view> records,
                    Report& report) override {
        SinkOutcome outcome = receive(firstSeq, records);
        if (outcome.kind == SinkOutcome::Kind::hold) {
            outcome = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                           void(SinkOutcome)>(
                HoldInitiation{}, boost::asio::use_awaitable, this);
        }
        co_return answer(outcome, firstSeq, records, report);
    }

    // Held batches fail, on this thread; later ones fail at once.
    void stop() noexcept override {
        std::deque<std::unique_ptr<Resume>> held;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopped_ = true;
            held.swap(held_);
        }
        for (auto& resume : held) {
            (*resume)(SinkOutcome::fail());
        }
    }

  private:
    // A held send's continuation, whatever the awaiting handler's type.
    struct Resume {
        virtual ~Resume() = default;
        virtual void operator()(SinkOutcome outcome) = 0;
    };
    template <typename Handler>
    struct ResumeWith final : Resume {
        explicit ResumeWith(Handler h) : handler(std::move(h)) {}
        void operator()(SinkOutcome outcome) override { std::move(handler)(outcome); }
        Handler handler;
    };
    // A named initiation rather than a lambda in the co_await expression: GCC 12 mishandles
    // temporaries captured there.
    struct HoldInitiation {
        template <typename Handler>
        void operator()(Handler handler, MemorySink* sink) const {
            sink->park(std::make_unique<ResumeWith<Handler>>(std::move(handler)));
        }
    };

    void park(std::unique_ptr<Resume> resume) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!stopped_) {
                held_.push_back(std::move(resume));
                changed_.notify_all();
                return;
            }
        }
        (*resume)(SinkOutcome::fail());  // stopped meanwhile
    }

    SinkOutcome receive(std::uint64_t firstSeq, std::span<const std::string_view> records) {
        std::lock_guard<std::mutex> guard(mutex_);
        Batch batch{firstSeq, {}};
        for (std::string_view record : records) {
            batch.names.emplace_back(EventRecord::name(record));
        }
        batches_.push_back(std::move(batch));
        changed_.notify_all();
        if (stopped_) {
            return SinkOutcome::fail();
        }
        if (scripted_.empty()) {
            return otherwise_;
        }
        SinkOutcome next = scripted_.front();
        scripted_.pop_front();
        return next;
    }

    // Tells the outcome as EventDelivery would, in order. What it tells is noted first, so
    // that a test woken by the tracker's progress finds it.
    bool answer(SinkOutcome outcome, std::uint64_t firstSeq,
                std::span<const std::string_view> records, Report& report) {
        const std::size_t n = records.size();
        if (outcome.retried) {
            report.retried();
        }
        auto deliverRange = [&](std::size_t from, std::size_t to) {
            if (from >= to) {
                return;
            }
            {
                std::lock_guard<std::mutex> guard(mutex_);
                for (std::size_t i = from; i < to; ++i) {
                    delivered_.emplace_back(EventRecord::name(records[i]));
                }
            }
            report.delivered(firstSeq + to);
        };
        switch (outcome.kind) {
            case SinkOutcome::Kind::deliver:
                deliverRange(0, n);
                return true;
            case SinkOutcome::Kind::refuse: {
                const std::size_t k = std::min(outcome.at, n - 1);
                deliverRange(0, k);
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    refused_.emplace_back(EventRecord::name(records[k]));
                }
                report.refused(records[k], outcome.status, firstSeq + k + 1);
                deliverRange(k + 1, n);
                return true;
            }
            case SinkOutcome::Kind::fail:
            case SinkOutcome::Kind::hold:
                deliverRange(0, std::min(outcome.at, n));
                return false;
        }
        return false;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<SinkOutcome> scripted_;
    SinkOutcome otherwise_;
    std::vector<Batch> batches_;
    std::vector<std::string> delivered_;
    std::vector<std::string> refused_;
    std::deque<std::unique_ptr<Resume>> held_;
    bool stopped_ = false;
};

}  // namespace nimbrel::test

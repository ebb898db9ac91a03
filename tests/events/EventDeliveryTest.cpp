// One batch's delivery against a real loopback service: which requests go, in which order,
// with which bodies, and what is reported back as delivered or refused.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "events/EventDelivery.hpp"
#include "events/EventRecord.hpp"
#include "support/Events.hpp"
#include "support/LoopbackSuite.hpp"

namespace nimbrel::test {
namespace {

namespace json = boost::json;

struct DeliveryCase {
    const char* name;
    int events;  // named e0, e1, ...
    std::vector<Reply> batchReplies;
    std::vector<Reply> singleReplies;
    std::vector<std::size_t> requestSizes;
    std::vector<std::string> reports;  // "delivered <end>" or "refused <name> <status> <end>"
    bool result;
    std::size_t nameBytes = 0;  // names padded to this length ("e12-xxx...")
};

void PrintTo(const DeliveryCase& row, std::ostream* out) {
    *out << row.name;
}

class Delivery : public LoopbackSuite, public testing::WithParamInterface<DeliveryCase> {};

constexpr std::uint64_t kFirst = 1000;  // reports count from the batch's first number

// What the delivery reported, one line each, numbers from the batch's first; written on the
// network thread.
struct Reports final : EventSink::Report {
    void delivered(std::uint64_t end) override {
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back("delivered " + std::to_string(end - kFirst));
    }
    void refused(std::string_view record, long status, std::uint64_t end) override {
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back("refused " + std::string(EventRecord::name(record)) + " " +
                        std::to_string(status) + " " + std::to_string(end - kFirst));
    }
    void retried() override {}

    std::mutex mutex;
    std::vector<std::string> lines;
};

// Every request is one attempt here, so that each reply of a script answers one request.
TEST_P(Delivery, SendsInOrderSplitsWhatIsRefusedAndReportsEachStep) {
    const DeliveryCase& row = GetParam();
    service().script("/v1/events/batch", row.batchReplies);
    service().script("/v1/events", row.singleReplies);
    RetryPolicy once;
    once.waits = {};
    auto client = LoopbackSuite::client("key", once);
    std::vector<std::string> records;
    for (int i = 0; i < row.events; ++i) {
        std::string name = "e" + std::to_string(i);
        if (name.size() < row.nameBytes) {
            name += '-';
            name.resize(row.nameBytes, 'x');
        }
        records.push_back(
            EventRecord::encode(EventPayload{std::nullopt, name, std::nullopt, 1.0 + i}));
    }
    std::vector<std::string_view> views(records.begin(), records.end());
    Reports report;
    EventDelivery delivery(client);
    testing::internal::CaptureStdout();
    auto result = finish(delivery.send(kFirst, views, report));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, row.result);
    EXPECT_EQ(report.lines, row.reports);

    std::vector<std::size_t> sizes;
    std::vector<std::string> sent;  // every event name sent, in request order
    for (const auto& request : service().requests()) {
        json::value body = json::parse(request.body);
        if (request.path == "/v1/events") {
            sizes.push_back(1);
            sent.emplace_back(body.at("event_name").as_string());
        } else {
            sizes.push_back(body.at("events").as_array().size());
            for (const auto& item : body.at("events").as_array()) {
                sent.emplace_back(item.at("event_name").as_string());
            }
        }
    }
    EXPECT_EQ(sizes, row.requestSizes);
    for (const auto& request : service().requests()) {
        EXPECT_LE(request.body.size(), EventDelivery::kMaxBodyBytes);
    }
    // Each request holds a run of consecutive events: a split keeps their order.
    for (std::size_t i = 1, r = 0, inRequest = 0; i < sent.size(); ++i) {
        if (++inRequest == sizes[r]) {
            ++r;
            inRequest = 0;
            continue;
        }
        EXPECT_EQ(std::stoi(sent[i].substr(1)), std::stoi(sent[i - 1].substr(1)) + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Delivery,
    testing::Values(
        DeliveryCase{"a batch taken whole", 5, {answer(200)}, {}, {5}, {"delivered 5"}, true},
        DeliveryCase{"one event alone", 1, {}, {answer(200)}, {1}, {"delivered 1"}, true},
        DeliveryCase{"the event at fault is refused alone and the rest goes on in order",
                     4,
                     {answer(413), answer(413), answer(200)},
                     {answer(200), answer(422)},
                     {4, 2, 1, 1, 2},
                     {"delivered 1", "refused e1 422 2", "delivered 4"},
                     true},
        DeliveryCase{"a single event refused for its content",
                     1,
                     {},
                     {answer(400)},
                     {1},
                     {"refused e0 400 1"},
                     true},
        DeliveryCase{"a failure after a split stops and reports nothing more",
                     4,
                     {answer(413), answer(503)},
                     {},
                     {4, 2},
                     {},
                     false},
        DeliveryCase{
            "a refusal of the request itself is no split", 3, {answer(401)}, {}, {3}, {}, false},
        // A backlog's request of 1,000 events, refused as too large.
        DeliveryCase{"a large batch refused with 413 goes on in halves",
                     1000,
                     {answer(413), answer(200)},
                     {},
                     {1000, 500, 500},
                     {"delivered 500", "delivered 1000"},
                     true},
        // 1,000 names of 1,100 bytes: about 1.1 MB of body, which the service would refuse.
        DeliveryCase{"a body over 1 MiB is split before it goes",
                     1000,
                     {answer(200)},
                     {},
                     {500, 500},
                     {"delivered 500", "delivered 1000"},
                     true,
                     1100},
        // 44 names of 23,801 bytes: a body of exactly 1 MiB (each item is its name and 30
        // bytes, the array's frame 12).
        DeliveryCase{"a body of exactly 1 MiB goes whole",
                     44,
                     {answer(200)},
                     {},
                     {44},
                     {"delivered 44"},
                     true,
                     23801},
        DeliveryCase{"names one byte longer: over 1 MiB, split before it goes",
                     44,
                     {answer(200)},
                     {},
                     {22, 22},
                     {"delivered 22", "delivered 44"},
                     true,
                     23802}),
    nimbrel::test::RowName{});

class StoppedDelivery : public LoopbackSuite {};

// Stopped (the tracker stops), it posts nothing more: a batch handed to it then fails at once
// and stays queued.
TEST_F(StoppedDelivery, PostsNothing) {
    auto client = LoopbackSuite::client("key");
    const std::string record =
        EventRecord::encode(EventPayload{std::nullopt, "e", std::nullopt, 1.0});
    const std::vector<std::string_view> views{record, record};
    EventDelivery delivery(client);
    delivery.stop();
    Reports report;
    auto result = finish(delivery.send(kFirst, views, report));
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
    EXPECT_TRUE(report.lines.empty());
    EXPECT_TRUE(service().requests().empty());
}

}  // namespace
}  // namespace nimbrel::test

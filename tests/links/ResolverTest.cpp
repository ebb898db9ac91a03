/*
 * Drives DeepLinkHandler::resolve against a scripted service and checks both of its outputs: the
 * optional record passed to the callback and the lines written to the console. The reply for
 * /v1/resolve is scripted first, as the request goes out with the call. resolve() waits for the
 * answer while the console is captured; the concurrent test uses resolveNow() directly. An outcome
 * is a record and no line, neither of them, or one error line and no record.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LinkServiceFixture.hpp"
#include "links/DeepLinkHandler.hpp"
#include "links/ServiceAnswer.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;

namespace nimbrel {
namespace {

using Params = std::map<std::string, std::string>;
using test::action;
using test::answer;
using test::linesWritten;
using test::Reply;

class Resolver : public test::LinkServiceFixture {
  protected:
    // Resolves `code` against the scripted answer and returns the record and the console lines.
    std::pair<std::optional<DeepLinkData>, std::vector<std::string>> resolve(
        const std::string& code) {
        std::optional<DeepLinkData> record;
        // The wait sits inside the captured block: leaving it before the callback has delivered
        // the record could let an error line go uncaught.
        auto lines = linesWritten([&] {
            auto result = resolveNow(code);
            EXPECT_EQ(result.wait_for(20s), std::future_status::ready);
            record = result.get();
        });
        return {std::move(record), std::move(lines)};
    }

    // The callback may run after this function has returned, so it shares ownership of the
    // promise. A lambda holding the move-only promise directly could not be copied. A second call
    // of the callback would throw in set_value().
    std::future<std::optional<DeepLinkData>> resolveNow(const std::string& code) {
        auto promise = std::make_shared<std::promise<std::optional<DeepLinkData>>>();
        auto result = promise->get_future();
        DeepLinkHandler::resolve(code, client(), [promise](std::optional<DeepLinkData> record) {
            promise->set_value(std::move(record));
        });
        return result;
    }
};

TEST_F(Resolver, PostsTheCodeAndBuildsTheRecordFromTheAnswer) {
    // The answer's short_code is a decoy, and its data mixes numbers, a boolean and text to show
    // each turned into text.
    service().script("/v1/resolve", {answer(200, R"({"matched":true,"deeplink_path":"/product/7",
        "short_code":"NOT-THIS","deeplink_data":{"id":42,"price":2.5,"sale":true,"tag":"new"}})")});
    auto [record, lines] = resolve("AbC 한/1");

    auto body = onlyBody("/v1/resolve");
    EXPECT_EQ(body, (boost::json::object{{"short_code", "AbC 한/1"}}));
    EXPECT_EQ(service().requests("/v1/resolve").front().method, "POST");

    ASSERT_TRUE(record);
    EXPECT_EQ(record->path(), "/product/7");
    EXPECT_EQ(record->params(),
              (Params{{"id", "42"}, {"price", "2.5"}, {"sale", "1"}, {"tag", "new"}}));
    EXPECT_EQ(record->shortCode(), "AbC 한/1");  // the code asked for, not the answer's
    EXPECT_TRUE(lines.empty());
}

TEST_F(Resolver, EmptyPathAndNoDataStillMakeARecord) {
    // The number 1 counts as matched, and an empty path is still a string, so neither prevents a
    // record.
    service().script("/v1/resolve", {answer(200, R"({"matched":1,"deeplink_path":""})")});
    auto [record, lines] = resolve("X");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->path(), "");
    EXPECT_TRUE(record->params().empty());
    EXPECT_EQ(record->shortCode(), "X");
    EXPECT_TRUE(lines.empty());
}

// Answers that say "no link" are silent: no record and no line.
struct NoMatchCase {
    const char* name;
    const char* answer;
};

// gtest (and ctest's discovery, beside the test's name) shows a row as its name.
void PrintTo(const NoMatchCase& row, std::ostream* out) {
    *out << row.name;
}

class ResolverNoMatch : public Resolver, public testing::WithParamInterface<NoMatchCase> {};

TEST_P(ResolverNoMatch, GivesNothingAndWritesNothing) {
    service().script("/v1/resolve", {answer(200, GetParam().answer)});
    auto [record, lines] = resolve("AbC123");
    EXPECT_FALSE(record);
    // The streamed part is evaluated only when the assertion fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(lines.empty()) << lines.front();
    EXPECT_EQ(service().requests("/v1/resolve").size(), 1u);
}

// The array row passes ServiceAnswer::parse and then holds no link, so it stays silent. A
// top-level string is refused by the parser and gives an error line instead.
INSTANTIATE_TEST_SUITE_P(
    Answers, ResolverNoMatch,
    testing::Values(NoMatchCase{"not matched", R"({"matched":false,"deeplink_path":"/p"})"},
                    NoMatchCase{"matched as text", R"({"matched":"true","deeplink_path":"/p"})"},
                    NoMatchCase{"path a number", R"({"matched":true,"deeplink_path":5})"},
                    NoMatchCase{"no path", R"({"matched":true})"},
                    NoMatchCase{"an array", R"([{"matched":true}])"},
                    NoMatchCase{"an empty object", R"({})"}),
    nimbrel::test::RowName{});

struct FailureCase {
    const char* name;
    Reply reply;
    std::size_t attempts;     // requests that reach the service for one call; 0: not counted
    std::string description;  // "" where the transport's own text is shown
};

void PrintTo(const FailureCase& row, std::ostream* out) {
    *out << row.name;
}

class ResolverFailure : public Resolver, public testing::WithParamInterface<FailureCase> {};

TEST_P(ResolverFailure, WritesOneErrorLineWithTheCause) {
    const auto& c = GetParam();
    service().script("/v1/resolve", {c.reply});
    auto [record, lines] = resolve("AbC123");
    EXPECT_FALSE(record) << c.name;
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const std::string prefix = "[Nimbrel] ERROR: 딥링크 데이터 조회 실패: ";
    // rfind with position 0 can match only at the start, so this is a starts-with check. It has to
    // stop the test, because substr() throws when the line is shorter than the prefix.
    ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    std::string description = lines[0].substr(prefix.size());
    if (c.description.empty()) {
        EXPECT_FALSE(description.empty()) << c.name;
    } else {
        EXPECT_EQ(description, c.description) << c.name;
    }
    if (c.attempts != 0) {
        EXPECT_EQ(service().requests("/v1/resolve").size(), c.attempts) << c.name;
    }
}

// Asks the parser itself for the text it gives this body, so the rows using it don't depend on the
// JSON library's wording.
std::string readerMessage(const std::string& body) {
    std::error_code error;
    ServiceAnswer::parse(body, error);
    return error.message();
}

// A 500 is retried until four requests have arrived. A 200 whose body can't be read stops at one,
// as only the parsing failed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolverFailure,
    testing::Values(FailureCase{"server error", answer(500, "{}"), 4, "서버 오류"},
                    FailureCase{"dropped connection", action(Reply::Action::closeConnection), 0,
                                ""},
                    FailureCase{"not JSON", answer(200, "<html>"), 1, readerMessage("<html>")},
                    FailureCase{"empty body", answer(200, ""), 1, readerMessage("")},
                    FailureCase{"top-level string", answer(200, "\"matched\""), 1,
                                "JSON 최상위 값이 객체나 배열이 아닙니다"},
                    FailureCase{"too deep", answer(200, std::string(100'000, '[')), 1,
                                readerMessage(std::string(100'000, '['))}),
    nimbrel::test::RowName{});

TEST_F(Resolver, ConcurrentResolutionsEachKeepTheirOwnCode) {
    // The same reply serves all eight requests and carries no code, so a record can get its code
    // only from its own call.
    service().script("/v1/resolve", {answer(200, R"({"matched":true,"deeplink_path":"/p"})")});
    std::vector<std::future<std::optional<DeepLinkData>>> pending;
    for (int i = 0; i < 8; ++i) {
        // All eight are started before one is waited on; a wait in this loop would run them one
        // after another.
        pending.push_back(resolveNow("code" + std::to_string(i)));
    }
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(pending[i].wait_for(20s), std::future_status::ready);
        auto record = pending[i].get();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->shortCode(), "code" + std::to_string(i));
    }
    EXPECT_EQ(service().requests("/v1/resolve").size(), 8u);
}

}  // namespace
}  // namespace nimbrel

#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "nimbrel/RunLoop.hpp"
#include "sdk/Sdk.hpp"
#include "support/Events.hpp"
#include "support/LineCapture.hpp"
#include "support/LoopbackService.hpp"
#include "support/SdkSupport.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {

// One "process" of the host: an Sdk over a store file in a temp folder, talking to a loopback
// service, with this test's thread as its main thread.
class SdkFixture : public ::testing::Test {
  protected:
    // An Sdk over the fixture's store, or over `ownStore` for a case that needs a fresh one.
    // Its lines go to `lines`; `adjust` may change the host description further.
    std::shared_ptr<Sdk> makeSdk(const std::string& ownStore = {},
                                 const std::function<void(SdkOptions&)>& adjust = {}) {
        SdkOptions options =
            testSdkOptions(loop, ownStore.empty() ? storePath() : ownStore, service.url());
        options.host.logHandler = lines.handler();
        options.host.screenWidth = 1170.9;
        options.host.screenHeight = 2532;
        if (adjust) {
            adjust(options);
        }
        return Sdk::create(std::move(options));
    }

    std::string storePath() const { return dir.file("store.sqlite"); }

    bool pump(const std::function<bool()>& condition,
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return loop.runUntil(condition, timeout);
    }

    // Runs the main thread until every step queued before this call has run (its queue is
    // first in, first out).
    bool drainMainThread() {
        auto ran = std::make_shared<bool>(false);
        loop.dispatcher()([ran] { *ran = true; });
        return pump([&] { return *ran; });
    }

    // Runs the main thread until `line` has been written.
    bool pumpForLine(const std::string& line,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return pump([&] { return lines.contains(line); }, timeout);
    }

    // Runs the main thread until a line that begins with `start` has been written.
    bool pumpForLineStart(const std::string& start,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return pump([&] { return lines.countStartingWith(start) > 0; }, timeout);
    }

    // Scenario: runs the main thread for `window`; true when no further request (to `path`, if
    // given) reached the service meanwhile. It ends as soon as one does.
    bool noRequestWithin(std::chrono::milliseconds window, std::string_view path = {}) {
        auto count = [&] {
            return path.empty() ? service.requests().size() : service.requests(path).size();
        };
        const std::size_t before = count();
        return !pump([&] { return count() > before; }, window);
    }

    // The start of the line that a deferred match without a click writes (the default
    // loopback answer, "{}", matches nothing).
    static constexpr const char* kNoMatchStart = "[Nimbrel] 디퍼드 딥링크 매칭 결과 없음 (os: ";

    static Reply answer(int status, std::string body = "{}") {
        return test::answer(status, std::move(body));
    }

    static boost::json::object bodyOf(const RecordedRequest& request) {
        return boost::json::parse(request.body).as_object();
    }

    static std::vector<std::string> eventNames(const std::vector<EventPayload>& events) {
        return namesOf(events);
    }

    LineCapture lines;  // the library's lines while the test runs
    TempDir dir;
    LoopbackService service;
    RunLoop loop;
};

}  // namespace nimbrel::test

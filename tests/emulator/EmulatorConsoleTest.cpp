// The emulator's console over HTTP: its page and files, the paged views it polls, how a click
// explains its match, and the test actions (create, click, fail the next requests, clear).

#include <sched.h>

#include <functional>
#include <string>
#include <vector>

#include "EmulatorFixture.hpp"

namespace nimbrel::emulator::test {
namespace {

// The tests change the emulator through action, through the app's endpoints or directly on
// emulator_, then read the outcome with view. What view returns is the JSON the page itself would
// show.
class EmulatorConsoleTest : public EmulatorTest {
  protected:
    /// A console action as the page sends it: JSON, no key, from the page's own origin.
    Response action(const std::string& path, const json::value& body,
                    const httplib::Headers& headers = {}) {
        // Sets no Origin or Host of its own; the test about other origins passes them in headers.
        return toResponse(
            client_->Post(path.c_str(), headers, json::serialize(body), "application/json"));
    }
    // A failed status is recorded but does not stop the test. Without an object in the body the
    // caller gets an empty one, and its next at() throws, which gtest reports as a failure of that
    // test.
    json::object view(const std::string& target) {
        auto r = get(target);
        EXPECT_EQ(r.status, 200) << target << " " << r.text;
        return r.body.is_object() ? r.body.as_object() : json::object{};
    }
    // Keeps the page's order, newest first, so front() is the newest id and back() is the cursor
    // for the next page.
    static std::vector<std::int64_t> ids(const json::object& page) {
        std::vector<std::int64_t> out;
        for (const auto& item : page.at("items").as_array()) {
            out.push_back(item.at("id").as_int64());
        }
        return out;
    }
    // Asks for up to 500 rows, so that the wanted click is not cut off by a shorter page. An
    // ASSERT cannot be used in a function that returns a value, hence ADD_FAILURE and an empty
    // object. The match is returned as a copy, since the page ends with this call.
    json::object clickMatch(std::int64_t id) {
        const auto page = view("/_emulator/clicks?limit=500");  // outlives the loop
        for (const auto& c : page.at("items").as_array()) {
            if (c.at("id").as_int64() == id) {
                return c.at("match").as_object();
            }
        }
        ADD_FAILURE() << "no click " << id;
        return {};
    }
    // The parser stores a small whole number as int64, so as_uint64 would not fit here; to_number
    // converts and checks the range.
    std::uint64_t version() {
        return view("/_emulator/summary").at("version").to_number<std::uint64_t>();
    }
};

TEST_F(EmulatorConsoleTest, ServesThePageAndItsFilesUnderAPolicyThatAllowsNoInlineScript) {
    struct Case {
        const char* target;
        const char* type;
        const char* contains;
    };
    // The page must name its script as a file of its own, because the policy checked below lets
    // nothing inline run. The text looked for in each body tells the three files apart.
    for (const auto& c : {Case{"/", "text/html", "/_emulator/console.js"},
                          Case{"/_emulator/console.js", "text/javascript", "textContent"},
                          Case{"/_emulator/console.css", "text/css", "font"}}) {
        auto res = client_->Get(c.target);
        ASSERT_TRUE(res) << c.target;
        EXPECT_EQ(res->status, 200) << c.target;
        // Looks for the type at position 0 only, so a charset after it is allowed but another type
        // before it is not.
        EXPECT_EQ(res->get_header_value("Content-Type").rfind(c.type, 0), 0u) << c.target;
        EXPECT_NE(res->body.find(c.contains), std::string::npos) << c.target;
        auto policy = res->get_header_value("Content-Security-Policy");
        EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
        // Searches the whole policy, so inline styles may not be let in either.
        EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    }
    EXPECT_EQ(get("/_emulator/nothing.js").status, 404);
}

TEST_F(EmulatorConsoleTest, ThePageComesWithItsFirstViewWhichNoReceivedTextCanEnd) {
    // The text tries to close the block, start a script and open a comment. The link's data
    // repeats the closing tag in capitals, because HTML matches tag names without regard to case.
    // The resolve after it gives the requests and resolves tables a row as well.
    const std::string hostile = "</script><script>alert(1)</script><!--";
    auto code = emulator_->createLinkDirect(hostile, {{"k", "</SCRIPT>"}});
    ASSERT_EQ(post("/v1/resolve", json::object{{"short_code", code}}).status, 200);
    auto page = get("/");
    ASSERT_EQ(page.status, 200);
    const std::string open = R"(<script type="application/json" id="first-view">)";
    auto begin = page.text.find(open);
    ASSERT_NE(begin, std::string::npos);
    begin += open.size();
    // A browser ends the block at the first closing tag after its start, so the test cuts it at
    // the same place.
    auto end = page.text.find("</script>", begin);
    ASSERT_NE(end, std::string::npos);
    const std::string block = page.text.substr(begin, end - begin);
    // Stricter than looking for the closing tag: with no "<" at all, neither a tag nor a comment
    // can begin inside the block. The comparisons below show that the character was escaped and
    // not dropped, since parsing gives the hostile path back whole.
    EXPECT_EQ(block.find('<'), std::string::npos) << block;
    // Around the block, the page is the file as it is.
    EXPECT_EQ(page.text.substr(0, begin).find("alert"), std::string::npos);
    // Had the path closed the block early, the rest of it would stand here as markup.
    EXPECT_EQ(page.text.substr(end).find("alert"), std::string::npos);

    auto first = json::parse(block).as_object();
    EXPECT_EQ(first.at("summary").at("counts").at("links"), 1);
    const auto& link = first.at("pages").at("links").at("items").at(0);
    EXPECT_EQ(link.at("path"), json::value(hostile));
    EXPECT_EQ(link.at("data"), (json::value{{"k", "</SCRIPT>"}}));
    EXPECT_EQ(link.at("shortUrl"), json::value(emulator_->shortUrl(code)));
    // Every table the page shows, as its views give it.
    for (const char* table : {"requests", "links", "clicks", "installs", "events", "resolves"}) {
        // The views are fetched after the page, so this also needs the console's own requests to
        // leave the tables alone: one logged GET would make the requests table differ.
        EXPECT_EQ(first.at("pages").at(table), view(std::string("/_emulator/") + table)) << table;
    }
}

// Keeps this thread, and the threads it starts from now on, on the CPU it runs on.
class OnOneCpu {
  public:
    // Saves the old mask before narrowing it to the current CPU. A new thread inherits the mask of
    // the thread that starts it, so this object must exist before the server's threads do; threads
    // already running are not moved.
    OnOneCpu() {
        sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    // The 0 stands for the calling thread, so this has to run on the thread that made the object.
    // Threads started in between keep the single CPU.
    ~OnOneCpu() { sched_setaffinity(0, sizeof before_, &before_); }
    // A copy would put the old mask back when it ends, while the first object is still meant to
    // hold the CPU.
    OnOneCpu(const OnOneCpu&) = delete;
    OnOneCpu& operator=(const OnOneCpu&) = delete;

  private:
    cpu_set_t before_;
};

// A request's row is written once its answer has gone out, so a client may have its answer
// while the row is not there yet: the page, as every view, waits for the rows of the requests
// under way, so that its first view shows what the client was answered before it asked. On one
// CPU the client, woken by the answer, runs before the server's thread has written the row.
TEST_F(EmulatorConsoleTest, ThePagesFirstViewHoldsTheRowOfEveryRequestAnsweredBeforeIt) {
    OnOneCpu oneCpu;
    startEmulator();  // its threads on this CPU too
    const std::string event = R"({"event_name":"e","link_id":0})";
    const std::string open = R"(<script type="application/json" id="first-view">)";
    // Whether the row is late depends on scheduling, so one try proves little; fifty give the race
    // a fair chance to show.
    for (int answered = 1; answered <= 50; ++answered) {
        ASSERT_EQ(post("/v1/events", event).status, 200);
        auto page = get("/");
        ASSERT_EQ(page.status, 200);
        auto begin = page.text.find(open);
        ASSERT_NE(begin, std::string::npos);
        begin += open.size();
        auto first =
            json::parse(page.text.substr(begin, page.text.find("</script>", begin) - begin));
        // The count must be exact. In round 3 three events have been posted and two earlier pages
        // fetched: the total is 3, since pages are not logged, and a late row would make it 2.
        ASSERT_EQ(first.at("pages").at("requests").at("total"), answered);
    }
}

TEST_F(EmulatorConsoleTest, EventPagesAreNewestFirstFollowTheirCursorAndFilterByName) {
    json::array events;
    // Multiples of 40 are also multiples of 10, so they are tested first. That gives three events
    // named 100%_off (40, 80, 120), nine named buy_ and 108 named view.
    for (int i = 1; i <= 120; ++i) {
        // Names with the characters LIKE treats specially, to see the filter take them as text.
        std::string name = i % 40 == 0   ? "100%_off"
                           : i % 10 == 0 ? "buy_" + std::to_string(i)
                                         : "view" + std::to_string(i);
        events.push_back(
            {{"event_name", name}, {"link_id", 0}, {"event_data", {{"n", std::to_string(i)}}}});
    }
    ASSERT_EQ(post("/v1/events/batch", json::object{{"events", events}}).status, 200);

    // The batch is stored in order, so event i has id i. Fifty rows from the newest down are 120
    // to 71.
    auto first = view("/_emulator/events?limit=50");
    EXPECT_EQ(first.at("total"), 120);
    auto firstIds = ids(first);
    ASSERT_EQ(firstIds.size(), 50u);
    EXPECT_EQ(firstIds.front(), 120);
    EXPECT_EQ(firstIds.back(), 71);
    const auto& newest = first.at("items").as_array().front().as_object();
    // Each event of a batch carries the size of the whole batch, not its own place in it.
    EXPECT_EQ(newest.at("batch"), true);
    EXPECT_EQ(newest.at("size"), 120);
    EXPECT_EQ(newest.at("data"), (json::value{{"n", "120"}}));

    // The cursor is exclusive: before=71 starts at 70 and ends at 21, and before=21 leaves the
    // last twenty, 20 to 1. The last id of a page is thus the cursor for the next one.
    auto second = ids(view("/_emulator/events?limit=50&before=71"));
    ASSERT_EQ(second.size(), 50u);
    EXPECT_EQ(second.front(), 70);
    auto last = ids(view("/_emulator/events?limit=50&before=21"));
    ASSERT_EQ(last.size(), 20u);
    EXPECT_EQ(last.back(), 1);
    // A page the reader holds does not move when new events arrive.
    ASSERT_EQ(
        post("/v1/events",
             json::object{{"event_name", "late"}, {"link_id", 0}, {"event_data", json::object{}}})
            .status,
        200);
    // The late event has id 121 and lies above the cursor. Paging by offset would have pushed
    // every row down by one and shown id 71 again.
    EXPECT_EQ(ids(view("/_emulator/events?limit=50&before=71")), second);

    // A well-formed limit outside the range is brought into it, not refused: 0 gives one row. The
    // large one still returns all 121 events here, the late one included.
    EXPECT_EQ(ids(view("/_emulator/events?limit=0")).size(), 1u);
    EXPECT_EQ(ids(view("/_emulator/events?limit=100000")).size(), 121u);

    // As a LIKE wildcard, "_" stands for any one character and would match all 121 events. The
    // total counts the rows that pass the filter, not the whole table.
    auto underscore = view("/_emulator/events?limit=500&name=_");
    EXPECT_EQ(underscore.at("total"), 12);  // buy_10 ... buy_110 (9) and 100%_off (3)
    // %25 is the URL form of a single percent sign, which as a wildcard would match everything.
    auto percent = view("/_emulator/events?limit=500&name=%25");
    EXPECT_EQ(percent.at("total"), 3);
    // view1, view11..19, view101..109, view111..119; case does not matter.
    EXPECT_EQ(view("/_emulator/events?name=VIEW1").at("total"), 28);

    // Letters, a number with a tail, and a number beyond int64 are errors of the caller. They get
    // 400 and are not read as far as they go or taken as no cursor.
    for (const char* bad : {"/_emulator/events?before=abc", "/_emulator/links?limit=5x",
                            "/_emulator/clicks?before=99999999999999999999"}) {
        EXPECT_EQ(get(bad).status, 400) << bad;
    }
}

TEST_F(EmulatorConsoleTest, TheSummaryVersionMovesWithEveryChangeAndOnlyThen) {
    auto before = version();
    // Reading the summary must not move the version, or a page that polls it would see a change
    // each time.
    EXPECT_EQ(version(), before);
    auto code = emulator_->createLinkDirect("/v");
    auto afterLink = version();
    EXPECT_GT(afterLink, before);
    emulator_->click(code);
    auto afterClick = version();
    EXPECT_GT(afterClick, afterLink);
    post("/v1/resolve", json::object{{"short_code", code}});
    EXPECT_GT(version(), afterClick);
    // Taken once the resolve has moved the version; what follows only reads, so the number has to
    // stand still.
    auto settled = version();
    view("/_emulator/links");
    view("/_emulator/state");
    EXPECT_EQ(version(), settled);
    auto counts = view("/_emulator/summary").at("counts");
    // The link and the click were made directly on the emulator, not over HTTP, so the resolve is
    // the one request counted. The views read above are not.
    EXPECT_EQ(counts, (json::value{{"requests", 1},
                                   {"links", 1},
                                   {"clicks", 1},
                                   {"installs", 0},
                                   {"deliveries", 0},
                                   {"events", 0},
                                   {"resolves", 1},
                                   {"refused", 0}}));
}

TEST_F(EmulatorConsoleTest, AClickSaysHowItMatchedOrWhyNot) {
    // The two sets of hints differ in the os: with it a click can be matched by device, without it
    // only by its fp.
    ClickHints koreanIphone;
    koreanIphone.os = "iOS";
    koreanIphone.language = "ko";
    ClickHints unknownOs;
    unknownOs.language = "ko";

    // run plays the case on a fresh link. reasonHas holds pieces of the sentence to find, so the
    // words between them may change without breaking the test.
    struct Case {
        const char* what;
        std::function<void(const std::string& code)> run;
        const char* state;
        std::vector<std::string> reasonHas;
    };
    const std::vector<Case> cases = {
        {"matched by fp",
         [&](const std::string& code) {
             // The launch speaks English and the click Korean, so the device cannot match and the
             // fp alone must have done it.
             open(deviceInfo("en_US"), emulator_->click(code, koreanIphone));
         },
         "matched",
         {"first launch #", "by its fp"}},
        {"matched by device",
         [&](const std::string& code) {
             // No fp is passed to the launch, and ko_KR has to be reduced to ko before it equals
             // the click's language.
             emulator_->click(code, koreanIphone);
             open(deviceInfo("ko_KR"));
         },
         "matched",
         {"by device (ios, ko)"}},
        {"waiting, matchable by device",
         [&](const std::string& code) { emulator_->click(code, koreanIphone); },
         "waiting",
         {"by its fp, or by device (ios, ko) within 2 h"}},
        {"waiting, device unknown",
         [&](const std::string& code) { emulator_->click(code, unknownOs); },
         "waiting",
         {"OS unknown"}},
        {"waiting, window passed",
         [&](const std::string& code) {
             // Three hours are past the two-hour device window, but no launch has come, so the
             // click is still waiting: its fp may yet match.
             emulator_->click(code, koreanIphone);
             advance(std::chrono::hours(3));
         },
         "waiting",
         {"2 h device window has passed"}},
        {"a first launch from another device",
         [&](const std::string& code) {
             // The launch differs in os and language and brings no fp. The reason has to give all
             // three, not stop at the first.
             emulator_->click(code, koreanIphone);
             auto info = deviceInfo("en_US");
             info["os"] = "Android";
             open(info);
         },
         "unmatched",
         {"did not match it", "it sent no fp", "OS android, the click's ios",
          "language en, the click's ko"}},
        // An unrelated launch afterwards does not hide why the first one missed.
        {"a first launch without the language, then another that took its own click",
         [&](const std::string& code) {
             ClickHints english = koreanIphone;
             english.language = "en";
             emulator_->click(code, english);
             open(deviceInfo("C"));
             advance(std::chrono::seconds(10));
             open(deviceInfo("en_US"), emulator_->click(code, english));
         },
         "unmatched",
         {"first launch #2 took click #2 (by fp) · first launch #1 did not match it: it sent no "
          "fp; language c, the click's en"}},
        {"a first launch too late",
         [&](const std::string& code) {
             // An fp that belongs to no click here, and five hours against a window of two: each
             // alone prevents the match, and both are named.
             emulator_->click(code, koreanIphone);
             advance(std::chrono::hours(5));
             open(deviceInfo("ko_KR"), std::string("0123456789abcdef0123456789abcdef"));
         },
         "unmatched",
         {"its fp was not this click's", "it came 5 h after the click (window 2 h)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing also starts the ids again at 1. The cases that expect launch #2 or click #2 by
        // number depend on it.
        ASSERT_EQ(action("/_emulator/clear", json::object{}).status, 200);
        auto code = emulator_->createLinkDirect("/m");
        c.run(code);
        auto clicks = view("/_emulator/clicks").at("items").as_array();
        ASSERT_FALSE(clicks.empty());
        auto match = clicks.back().at("match").as_object();  // the case's first click
        EXPECT_EQ(match.at("state"), c.state);
        std::string reason(match.at("reason").as_string());
        for (const auto& part : c.reasonHas) {
            EXPECT_NE(reason.find(part), std::string::npos) << reason;
        }
    }

    // Two clicks from one device: the launch takes the later one, and the earlier one says so.
    ASSERT_EQ(action("/_emulator/clear", json::object{}).status, 200);
    // Both clicks fit the launch by device and lie within the window, so only their age decides.
    // The later one wins, and the earlier one must name the launch and the click that went before
    // it.
    auto code = emulator_->createLinkDirect("/two");
    auto earlierFp = emulator_->click(code, koreanIphone);
    advance(std::chrono::seconds(30));
    emulator_->click(code, koreanIphone);
    open(deviceInfo("ko_KR"));
    auto clicks = view("/_emulator/clicks").at("items").as_array();
    ASSERT_EQ(clicks.size(), 2u);
    // Rows come newest first: index 0 is the click made after the 30 seconds, index 1 the one
    // before.
    auto later = clicks[0].at("id").as_int64();
    EXPECT_EQ(clickMatch(later).at("state"), "matched");
    EXPECT_EQ(clickMatch(clicks[1].at("id").as_int64()).at("reason"),
              json::value("first launch #" + std::to_string(clicks[0].at("install").as_int64()) +
                          " took click #" + std::to_string(later) + " (by device)"));
    // Each row names the app link its click page gave.
    ASSERT_TRUE(earlierFp);
    EXPECT_EQ(clicks[1].at("appLink"), json::value(emulator_->appLink(code, *earlierFp)));

    // Beyond three launches, the rest are counted.
    ASSERT_EQ(action("/_emulator/clear", json::object{}).status, 200);
    code = emulator_->createLinkDirect("/many");
    emulator_->click(code, koreanIphone);
    // All five launches speak English, so none takes the Korean click. The reason names launches
    // 5, 4 and 3 and counts 2 and 1 as "2 earlier".
    for (int i = 0; i < 5; ++i) {
        open(deviceInfo("en_US"));
    }
    auto many = view("/_emulator/clicks").at("items").as_array().at(0).at("match");
    std::string reason(many.at("reason").as_string());
    EXPECT_NE(reason.find("first launch #5 did not match it"), std::string::npos) << reason;
    // The space after the number belongs to the search: it keeps "#2" from matching a longer
    // number such as #20.
    EXPECT_EQ(reason.find("first launch #2 "), std::string::npos) << reason;
    EXPECT_NE(reason.find(" · and 2 earlier first launches"), std::string::npos) << reason;
}

TEST_F(EmulatorConsoleTest, TheRequestLogShowsWhatEachRequestWasAnsweredNewestFirst) {
    // One connection for all of them: a row is written once its answer has gone out, so rows
    // of requests on separate connections may be written in another order than they came.
    client_->set_keep_alive(true);
    auto code = emulator_->createLinkDirect("/logged");
    // The log gives the size of the request's body. The code is generated, so the length is taken
    // from the same JSON and not written as a number.
    const auto resolveSize = json::serialize(json::object{{"short_code", code}}).size();
    ASSERT_EQ(post("/v1/resolve", json::object{{"short_code", code}}).status, 200);
    ASSERT_EQ(post("/v1/resolve", json::object{{"short_code", code}}, "wrong-key").status, 401);
    ASSERT_EQ(post("/v1/resolve", json::object{{"short_code", code}}, nullptr).status, 401);
    // Arms one failure for the events path. The first event below is refused with 503 and uses it
    // up, and the second is served.
    ASSERT_EQ(action("/_emulator/failures",
                     json::object{{"path", "/v1/events"}, {"count", 1}, {"status", 503}})
                  .status,
              200);
    const std::string event = R"({"event_name":"e","link_id":0})";
    ASSERT_EQ(post("/v1/events", event).status, 503);
    ASSERT_EQ(post("/v1/events", event).status, 200);
    ASSERT_EQ(post("/v1/typo", std::string("{}")).status, 404);
    ASSERT_EQ(get("/c/" + code).status, 200);
    // The console's own requests are not the app's: they stay out of the log.
    view("/_emulator/summary");
    view("/_emulator/links");

    // key is a JSON value because it may be null, for a request without a key. "wrong-key" has
    // nine characters, so half of it allows four: "wron". For the GET the size is 0, for the
    // typo's "{}" it is 2.
    struct Row {
        const char* method;
        std::string path;
        int status;
        bool armed;
        json::value key;
        std::size_t size;
    };
    // A key shows by its first characters: at most 4, at most half of it ("key-a": "ke").
    const std::vector<Row> expected = {
        {"GET", "/c/" + code, 200, false, nullptr, 0},
        {"POST", "/v1/typo", 404, false, "ke", 2},
        {"POST", "/v1/events", 200, false, "ke", event.size()},
        {"POST", "/v1/events", 503, true, "ke", event.size()},
        {"POST", "/v1/resolve", 401, false, nullptr, resolveSize},
        {"POST", "/v1/resolve", 401, false, "wron", resolveSize},
        {"POST", "/v1/resolve", 200, false, "ke", resolveSize},
    };
    auto page = view("/_emulator/requests");
    const auto& items = page.at("items").as_array();
    // Stops here when the count is off, since the loop below reads items by the index of expected.
    ASSERT_EQ(items.size(), expected.size()) << json::serialize(page);
    EXPECT_EQ(page.at("total"), expected.size());
    const auto stateRows = state().at("requests").as_array();
    ASSERT_EQ(stateRows.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].path + " " + std::to_string(expected[i].status));
        const auto& row = items[i].as_object();
        EXPECT_EQ(row.at("method"), expected[i].method);
        EXPECT_EQ(row.at("path"), json::value(expected[i].path));
        EXPECT_EQ(row.at("status"), expected[i].status);
        EXPECT_EQ(row.at("armedFailure"), expected[i].armed);
        EXPECT_EQ(row.at("key"), expected[i].key);
        EXPECT_EQ(row.at("size"), expected[i].size);
        EXPECT_TRUE(row.at("receivedAt").is_double());
        // The state has the same rows, in the same order.
        EXPECT_EQ(stateRows[i], row);
    }
    auto counts = view("/_emulator/summary").at("counts");
    EXPECT_EQ(counts.at("requests"), expected.size());
    // The refused ones are the two 401s, the armed 503 and the 404.
    EXPECT_EQ(counts.at("refused"), 4);

    // The clear request must not leave a row of its own, or the total would be 1.
    ASSERT_EQ(action("/_emulator/clear", json::object{}).status, 200);
    EXPECT_EQ(view("/_emulator/requests").at("total"), 0);
}

// The events name no device: a delivery is traced to its launch by the connection it came on,
// else by the latest launch from the same address and User-Agent.
TEST_F(EmulatorConsoleTest, DeliveriesNameTheirLaunchAndRepeatsAreMarked) {
    const httplib::Headers sdk{{"X-API-Key", kKey}, {"User-Agent", "NimbrelSDK/1.0.6 iOS"}};
    // An ASSERT in here leaves only the lambda. After a failed send the test goes on, and the
    // checks below may fail as a result.
    auto send = [&](httplib::Client& client, const std::string& path, const json::value& body,
                    const httplib::Headers& headers) {
        auto res = client.Post(path.c_str(), headers, json::serialize(body), "application/json");
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        ASSERT_EQ(res->status, 200) << res->body;
    };
    auto openBody = [&](const char* language) {
        return json::object{{"device_info", deviceInfo(language)}, {"is_first_launch", true}};
    };
    // The second event has no event_data, so recognizing a repeat must work for an event without
    // data too.
    json::array cart{
        {{"event_name", "add_to_cart"}, {"link_id", 0}, {"event_data", {{"sku", "A"}}}},
        {{"event_name", "app.install"}, {"link_id", 0}}};

    // Launch #1 and its batch on one kept-alive connection; then the same batch again.
    httplib::Client kept("127.0.0.1", emulator_->port());
    // The launch and its batch share this connection, which alone ties the batch to launch #1.
    kept.set_keep_alive(true);
    send(kept, "/v1/open", openBody("ko_KR"), sdk);
    send(kept, "/v1/events/batch", json::object{{"events", cart}}, sdk);
    // Launch #2 from another client on this address; then a delivery from launch #1's client on
    // a connection of its own, and the batch again, which repeats launch #1's.
    httplib::Client other("127.0.0.1", emulator_->port());
    // A later launch from the same address under another User-Agent. If the address alone decided,
    // the next delivery would wrongly go to launch #2.
    send(other, "/v1/open", openBody("en_US"),
         {{"X-API-Key", kKey}, {"User-Agent", "OtherClient/2"}});
    // A new client opens a new connection, so the connection tells nothing and the User-Agent in
    // sdk has to lead back to launch #1.
    httplib::Client fresh("127.0.0.1", emulator_->port());
    send(fresh, "/v1/events/batch", json::object{{"events", cart}}, sdk);
    // A single event twice in one batch is not a repeat; from an unknown client it has no launch.
    json::array twice{{{"event_name", "tap"}, {"link_id", 0}},
                      {{"event_name", "tap"}, {"link_id", 0}}};
    send(fresh, "/v1/events/batch", json::object{{"events", twice}},
         {{"X-API-Key", kKey}, {"User-Agent", "Unknown/1"}});

    // The state lists deliveries oldest first, unlike the events view below: 0 is the batch on the
    // kept connection, 1 its repeat, 2 the two taps.
    auto deliveries = state().at("deliveries").as_array();
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[0].at("launch"), 1);
    EXPECT_EQ(deliveries[0].at("launchBy"), "connection");
    EXPECT_EQ(deliveries[1].at("launch"), 1);
    EXPECT_EQ(deliveries[1].at("launchBy"), "client");
    EXPECT_TRUE(deliveries[2].at("launch").is_null());

    auto events = view("/_emulator/events").at("items").as_array();  // newest first
    ASSERT_EQ(events.size(), 6u);
    // Being the same as a neighbour in the batch is no repeat; againOf points to an event of an
    // earlier delivery.
    for (std::size_t i : {0u, 1u}) {
        EXPECT_TRUE(events[i].at("launch").is_null());
        EXPECT_TRUE(events[i].at("againOf").is_null()) << "the same event twice in one batch";
    }
    // The second batch: each event names the first batch's copy.
    EXPECT_EQ(events[2].at("againOf"), events[4].at("id"));
    // With newest first, 2 and 3 are the repeated batch and 4 and 5 the first one, each with
    // app.install before add_to_cart. So 2 pairs with 4, and 3 with 5.
    EXPECT_EQ(events[3].at("againOf"), events[5].at("id"));
    EXPECT_TRUE(events[4].at("againOf").is_null());
    EXPECT_TRUE(events[5].at("againOf").is_null());
    for (std::size_t i : {2u, 3u, 4u, 5u}) {
        EXPECT_EQ(events[i].at("launch"), 1);
        EXPECT_EQ(events[i].at("launchFirst"), 1);
        // The language tells the launches apart: launch #2 sent en_US.
        EXPECT_EQ(events[i].at("launchDevice").at("language"), "ko_KR");
    }
    EXPECT_EQ(events[2].at("launchBy"), "client");
    EXPECT_EQ(events[4].at("launchBy"), "connection");
}

TEST_F(EmulatorConsoleTest, ALinkCreatedAndClickedFromTheConsoleGivesADesktopDeferredMatch) {
    auto made =
        action("/_emulator/links",
               json::object{{"path", "/desk"}, {"data", {{"from", "console"}}}, {"campaign", ""}});
    ASSERT_EQ(made.status, 200) << made.text;
    std::string code(made.body.at("shortCode").as_string());
    EXPECT_EQ(made.body.at("shortUrl"), json::value(emulator_->shortUrl(code)));
    // The console acts for the first key's app.
    EXPECT_EQ(post("/v1/resolve", json::object{{"short_code", code}}).body.at("matched"), true);
    // The link belongs to the app of the key that made it. Another app's key gets no match, as if
    // the code did not exist.
    EXPECT_EQ(post("/v1/resolve", json::object{{"short_code", code}}, kOtherKey).body.at("matched"),
              false);
    auto link = view("/_emulator/links").at("items").as_array().at(0).as_object();
    // The empty campaign sent above is stored as none, not as an empty text.
    EXPECT_TRUE(link.at("campaign").is_null());
    EXPECT_EQ(link.at("shortUrl"), json::value(emulator_->shortUrl(code)));

    // The click's language is written en-US and the launch's en_US; the match below needs both
    // forms to count as one language.
    auto clicked =
        action("/_emulator/clicks",
               json::object{{"shortCode", code}, {"os", "Linux"}, {"language", "en-US"}});
    ASSERT_EQ(clicked.status, 200) << clicked.text;
    std::string fp(clicked.body.at("fp").as_string());
    EXPECT_EQ(clicked.body.at("appLink"), json::value(emulator_->appLink(code, fp)));

    auto desktop = deviceInfo("en_US", "x86_64");
    desktop["os"] = "Linux";
    // The fp from the click is left out on purpose, so that only os and language can lead to the
    // link.
    auto launched = open(desktop);
    ASSERT_EQ(launched.status, 200) << launched.text;
    EXPECT_EQ(launched.body.at("deeplink_path"), "/desk");
    auto links = view("/_emulator/links").at("items").as_array();
    EXPECT_EQ(links.at(0).at("clicks"), 1);
    EXPECT_EQ(links.at(0).at("installs"), 1);
    auto installs = view("/_emulator/installs").at("items").as_array();
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].at("matchedBy"), "device");
    EXPECT_EQ(installs[0].at("path"), "/desk");

    // An unknown code, no code at all, and a model that is a number where text belongs.
    for (const auto& bad :
         std::vector<json::value>{json::object{{"shortCode", "nope"}}, json::object{{"os", "iOS"}},
                                  json::object{{"shortCode", code}, {"model", 5}}}) {
        EXPECT_EQ(action("/_emulator/clicks", bad).status, 400) << bad;
    }
    EXPECT_EQ(action("/_emulator/links", json::object{{"data", {{"a", "b"}}}}).status, 400);
    // Still the one good click, so a refused action must be checked in full before it stores a
    // row.
    EXPECT_EQ(view("/_emulator/summary").at("counts").at("clicks"), 1);
}

TEST_F(EmulatorConsoleTest, ArmedFailuresRefuseTheNextRequestsOfTheirPathThenServe) {
    auto code = emulator_->createLinkDirect("/f");
    auto armed = action("/_emulator/failures",
                        json::object{{"path", "/v1/resolve"}, {"count", 2}, {"status", 503}});
    ASSERT_EQ(armed.status, 200) << armed.text;
    json::object resolve{{"short_code", code}};
    // A request to another path is served and does not use up one of the two armed failures.
    EXPECT_EQ(post("/v1/events", json::object{{"event_name", "a"}, {"link_id", 0}}).status, 200);
    auto refused = post("/v1/resolve", resolve, nullptr);  // before the key is even looked at
    EXPECT_EQ(refused.status, 503);
    EXPECT_TRUE(refused.body.is_object() && refused.body.as_object().contains("error"));
    EXPECT_EQ(post("/v1/resolve", resolve).status, 503);
    // The failure count was 2: the request without a key took one and the next took the other, so
    // this third one is served.
    EXPECT_EQ(post("/v1/resolve", resolve).status, 200);
    // A used-up entry is not removed but stays with 0 remaining, so the page can show how many it
    // served.
    EXPECT_EQ(view("/_emulator/summary").at("failures"),
              (json::value{json::object{
                  {"path", "/v1/resolve"}, {"status", 503}, {"remaining", 0}, {"served", 2}}}));
    // A request refused by an armed failure never reaches the resolve, so only the last of the
    // three is counted.
    EXPECT_EQ(view("/_emulator/summary").at("counts").at("resolves"), 1);

    ASSERT_EQ(action("/_emulator/failures",
                     json::object{{"path", "/v1/events/batch"}, {"count", 1}, {"status", 429}})
                  .status,
              200);
    EXPECT_EQ(post("/v1/events/batch", json::object{{"events", json::array{}}}).status, 429);
    ASSERT_EQ(action("/_emulator/failures",
                     json::object{{"path", "/v1/events/batch"}, {"count", 1}, {"status", 500}})
                  .status,
              200);
    // Arming a path again replaces what was armed: the 500 from the call before is never served,
    // because a count of 0 disarms it.
    ASSERT_EQ(action("/_emulator/failures",
                     json::object{{"path", "/v1/events/batch"}, {"count", 0}, {"status", 500}})
                  .status,
              200);
    EXPECT_EQ(post("/v1/events/batch", json::object{{"events", json::array{}}}).status, 200);

    // Refused are a path of the console itself, a status that is no failure (200) or beyond HTTP's
    // range (600), a count below zero or too large, and a missing count. A count of 0 is valid, as
    // used above.
    for (const auto& bad :
         std::vector<json::object>{{{"path", "/_emulator/clear"}, {"count", 1}, {"status", 503}},
                                   {{"path", "/v1/open"}, {"count", 1}, {"status", 200}},
                                   {{"path", "/v1/open"}, {"count", 1}, {"status", 600}},
                                   {{"path", "/v1/open"}, {"count", -1}, {"status", 503}},
                                   {{"path", "/v1/open"}, {"count", 1001}, {"status", 503}},
                                   {{"path", "/v1/open"}, {"status", 503}}}) {
        EXPECT_EQ(action("/_emulator/failures", bad).status, 400) << json::serialize(bad);
    }
    // Only the used-up entry for /v1/resolve is left: the count of 0 took the batch path out of
    // the list, and the bad requests added nothing.
    EXPECT_EQ(view("/_emulator/summary").at("failures").as_array().size(), 1u);
}

TEST_F(EmulatorConsoleTest, ClearForgetsWhatWasReceivedButKeepsTheKeys) {
    auto code = emulator_->createLinkDirect("/c", {{"k", "v"}});
    auto fp = emulator_->click(code);
    open(deviceInfo(), fp);
    post("/v1/events/batch", json::object{{"events", {{{"event_name", "e"}, {"link_id", 1}}}}});
    post("/v1/resolve", json::object{{"short_code", code}});
    // Left armed for five requests, so if clear forgot the failures, the open at the end would get
    // 503 and not 200.
    action("/_emulator/failures",
           json::object{{"path", "/v1/open"}, {"count", 5}, {"status", 503}});

    auto cleared = action("/_emulator/clear", json::object{});
    ASSERT_EQ(cleared.status, 200) << cleared.text;
    auto summary = view("/_emulator/summary");
    // Walks whatever counts the summary has, so a table added to it later is checked without a
    // change here.
    for (const auto& [table, n] : summary.at("counts").as_object()) {
        EXPECT_EQ(n, 0) << table;
    }
    EXPECT_TRUE(summary.at("failures").as_array().empty());
    EXPECT_EQ(state().at("apps").as_array().size(), 2u);
    // The request is still accepted under its key, but the link is gone. The open below likewise
    // succeeds with an fp whose click has been forgotten.
    EXPECT_EQ(post("/v1/resolve", json::object{{"short_code", code}}).body.at("matched"), false);
    EXPECT_EQ(open(deviceInfo(), fp).status, 200);
}

TEST_F(EmulatorConsoleTest, RefusesOtherOriginsAndHostsThatADnsNameCouldRebind) {
    emulator_->createLinkDirect("/kept");
    std::string port = std::to_string(emulator_->port());
    std::string self = "127.0.0.1:" + port;
    struct Case {
        const char* what;
        httplib::Headers headers;
        int status;
    };
    // The rebound name with its own origin is the case an Origin check alone would miss: Origin
    // and Host agree there, and only the Host shows that the name is not this machine's. The last
    // two rows show that both local names still work.
    const std::vector<Case> cases = {
        {"another site's page", {{"Origin", "http://evil.example"}}, 403},
        {"a rebound name", {{"Host", "evil.example:" + port}}, 403},
        {"a rebound name, its own origin",
         {{"Host", "evil.example:" + port}, {"Origin", "http://evil.example:" + port}},
         403},
        {"the page itself", {{"Origin", "http://" + self}}, 200},
        {"localhost", {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Arms /v1/open, which this test does not call, so the rows that succeed cannot disturb
        // the checks after them.
        auto r =
            action("/_emulator/failures",
                   json::object{{"path", "/v1/open"}, {"count", 1}, {"status", 503}}, c.headers);
        EXPECT_EQ(r.status, c.status) << r.text;
        // The reads repeat only the Host of the case. A foreign Origin alone stops the action but
        // not the page, so the first row expects 403 for the action and 200 for both reads.
        httplib::Headers host;
        for (const auto& [k, v] : c.headers) {
            if (k == "Host") {
                host.emplace(k, v);
            }
        }
        auto page = client_->Get("/", host);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, host.empty() || c.status == 200 ? 200 : 403);
        EXPECT_EQ(get("/_emulator/state", host).status,
                  host.empty() || c.status == 200 ? 200 : 403);
    }
    // A form post (no preflight) is not JSON and is refused; nothing was cleared by any of it.
    auto form = client_->Post("/_emulator/clear", "{}", "text/plain");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 415);
    EXPECT_EQ(state().at("links").as_array().size(), 1u);
}

}  // namespace
}  // namespace nimbrel::emulator::test

// The emulator's console page in a real headless Chromium, while the library's own client talks
// to the emulator: what arrives shows up by itself, with its data, and outside text stays text.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <boost/json.hpp>

#include "EmulatorFixture.hpp"
#include "HeadlessChromium.hpp"
#include "emulator/Emulator.hpp"
#include "sdk/Sdk.hpp"
#include "support/SdkSupport.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;

namespace nimbrel::test {
namespace {

namespace json = boost::json;
using emulator::test::HeadlessChromium;

// An event name that would open a dialog if the page inserted it as markup: the image "x" fails to
// load and onerror calls alert. Shown as text, it stays a string that can be compared with what
// was sent.
constexpr const char* kHostileName = "<img src=x onerror=alert(1)>";

// A JavaScript string literal holding `text` (JSON's quoting is JavaScript's).
std::string js(const std::string& text) {
    // Serializing adds the quotes and escapes inner quotes and backslashes, so a field value
    // cannot end the literal early in the scripts that submit() builds: a"b becomes "a\"b".
    return json::serialize(json::value(text));
}

// Gives each test its own emulator, browser, store folder and run loop. A test acts through the
// page (submit, evaluate) or through the library (makeSdk), then compares what the page shows
// (rows, rowCount) with what the emulator holds (received, snapshot).
class ConsoleInBrowser : public ::testing::Test {
  protected:
    // The emulator starts before the browser because the page is served from its address. A fatal
    // failure here keeps the test body from running, so the bodies use service and browser without
    // null checks.
    void SetUp() override {
        auto executable = HeadlessChromium::find();
        // A missing browser fails the test instead of skipping it, so a machine without Chromium
        // cannot pass unnoticed.
        ASSERT_FALSE(executable.empty())
            << "no Chromium to test the console page with: install Debian's chromium package "
               "(scripts/install-deps.sh does) or set NIMBREL_CHROMIUM to a Chromium binary";
        emulator::EmulatorOptions options;
        options.apiKeys = {"app-key"};
        service = std::make_unique<emulator::Emulator>(options);
        ASSERT_TRUE(service->start());
        try {
            browser = std::make_unique<HeadlessChromium>(executable, 30s);
            browser->navigate(service->url() + "/");
        } catch (const std::exception& e) {
            FAIL() << "the browser did not come up: " << e.what();
        }
        // Tests expect later changes to show up without a reload, so none begins until the page
        // says it is connected.
        ASSERT_TRUE(waitFor("document.getElementById('live').textContent === 'live'"))
            << "the page never reached the emulator";
    }

    void TearDown() override {
        // TearDown also runs after a failed SetUp, when browser may still be null.
        if (browser && HasFailure()) {
            for (const auto& p : browser->problems()) {
                std::cerr << "page: " << p << "\n";
            }
            std::cerr << "browser output:\n" << browser->log() << "\n";
        }
    }

    // The result is returned, not asserted, so a test can stop with ASSERT_TRUE where later steps
    // read what was awaited, or go on with EXPECT_TRUE.
    bool waitFor(const std::string& expression, std::chrono::milliseconds timeout = 20s) {
        return browser->waitFor(expression, timeout);
    }

    /// The rows a section shows: id, each cell's text, and the key=value chips of its data.
    json::array rows(const std::string& section) {
        // Only rows with a data-id are taken, with the id turned from text into a number for
        // lookups and comparisons. Cells are read through textContent: had "<b>x</b>" been parsed
        // as markup it would read "x", so comparing with the raw text also detects lost escaping.
        // Chips stay pairs, which keeps their order and any repeated key.
        return browser
            ->evaluate("Array.from(document.querySelectorAll('#" + section +
                       " tbody tr[data-id]'), tr => ({id: Number(tr.dataset.id),"
                       " cells: Array.from(tr.cells, td => td.textContent),"
                       " data: Array.from(tr.querySelectorAll('.kv'), kv =>"
                       " [kv.querySelector('.k').textContent, kv.querySelector('.v').textContent])"
                       "}))")
            .as_array();
    }

    std::string rowCount(const std::string& section) {
        // This is a JavaScript expression, not a number: callers append a condition such as " ===
        // 1" for waitFor, or evaluate it alone to get the count.
        return "document.querySelectorAll('#" + section + " tbody tr[data-id]').length";
    }

    /// Fills a form of the page's side panel and submits it, as a person would.
    void submit(const std::string& form, const std::map<std::string, std::string>& fields) {
        std::string script = "(() => { const f = document.getElementById('" + form + "');";
        // Assigning a value from script fires no event, so change is dispatched by hand for each
        // field. The map yields the fields in name order, not in the order the test lists them.
        // requestSubmit() then fires the form's submit event, which a plain submit() would bypass.
        for (const auto& [name, value] : fields) {
            script += "f.elements[" + js(name) + "].value = " + js(value) + ";";
            script += "f.elements[" + js(name) + "].dispatchEvent(new Event('change'));";
        }
        script += "f.requestSubmit(); return true; })()";
        browser->evaluate(script);
    }

    std::shared_ptr<Sdk> makeSdk() {
        // The store path is fixed within the test's folder, so a second Sdk made in the same test
        // would open the same file.
        return Sdk::create(testSdkOptions(loop, dir.file("store.sqlite"), service->url()));
    }

    std::size_t received(const std::string& name) const {
        // Counts at the emulator, not on the page, so a test can tell that an event was delivered
        // before it asks whether it is shown.
        return emulator::test::eventsNamed(*service, name);
    }

    // Members are destroyed in reverse order: the browser goes before the emulator it is connected
    // to, and the folder goes last. An Sdk made in a test body is a local, so the test's own
    // handle is gone before any of these.
    TempDir dir;
    RunLoop loop;
    std::unique_ptr<emulator::Emulator> service;
    std::unique_ptr<HeadlessChromium> browser;
};

TEST_F(ConsoleInBrowser, ShowsALibraryClientsStoryAsItArrivesAndOutsideTextAsText) {
    // Set on the page as it is now: still there at the end means the page was never reloaded.
    browser->evaluate("document.body.dataset.probe = 'kept'");
    // The placeholder cell shows that the events table starts out empty.
    ASSERT_TRUE(waitFor("document.querySelector('#events tbody td.empty') !== null"));

    // A link made and clicked from the page, with markup in its campaign and data.
    submit("create-link", {{"path", "/from-console"},
                           {"data", "promo=<b>x</b>"},
                           {"campaign", "<img src=x onerror=alert(2)>"}});
    ASSERT_TRUE(waitFor(rowCount("links") + " === 1"));
    // The click form is submitted below with only a preset, so it relies on the page having filled
    // in the new link's short code. Submitting before that would click no link.
    ASSERT_TRUE(waitFor("document.querySelector('#click-link [name=shortCode]').value !== ''"));
    submit("click-link", {{"preset", "ios"}});
    ASSERT_TRUE(waitFor(
        "document.querySelector('#click-link output code').textContent.startsWith('myapp://')"));
    // Taken from the page, so the library opens exactly the link a person would copy from it.
    std::string appLink(
        browser->evaluate("document.querySelector('#click-link output code').textContent")
            .as_string());
    ASSERT_TRUE(waitFor(rowCount("clicks") + " === 1"));
    auto click = rows("clicks").at(0).at("cells").as_array();
    // No app has opened yet, so the click is still unmatched; the same row must change to "matched
    // by fp" once the library has launched.
    EXPECT_NE(std::string(click.at(5).as_string()).find("waiting"), std::string::npos) << click;

    // The app is opened by that link before it is configured: a deferred deep link by fp.
    auto sdk = makeSdk();
    std::optional<DeepLinkData> deferred;
    sdk->onDeferredDeepLink([&](const DeepLinkData& link) { deferred = link; });
    sdk->handleURL(appLink);
    sdk->configure("app-key");
    ASSERT_TRUE(loop.runUntil([&] { return deferred.has_value(); }, 20s));
    EXPECT_EQ(deferred->path(), "/from-console");
    // The form's text "promo=<b>x</b>" comes back as one pair, with its markup unchanged.
    EXPECT_EQ(deferred->params(), (StringMap{{"promo", "<b>x</b>"}}));
    EXPECT_TRUE(
        waitFor("document.querySelector('#clicks tbody tr[data-id]').textContent"
                ".includes('matched by fp')"));
    EXPECT_TRUE(
        waitFor("document.querySelector('#installs tbody tr[data-id]').textContent"
                ".includes('by fp')"));

    // Three deliveries: the install alone, the hostile event alone, then a batch of two.
    sdk->applicationDidEnterBackground();
    // Waiting for the arrival before tracking again is what separates the deliveries: an event
    // tracked earlier could join the one still under way.
    ASSERT_TRUE(loop.runUntil([&] { return received("app.install") == 1; }, 20s));
    sdk->track(kHostileName, StringMap{{"note", "<script>alert(3)</script>"}});
    sdk->applicationDidEnterBackground();
    ASSERT_TRUE(loop.runUntil([&] { return received(kHostileName) == 1; }, 20s));
    // Nothing is sent on purpose between these two calls, so both events leave in one batch.
    sdk->track("purchase", StringMap{{"sku", "A-1"}});
    sdk->track("add_to_cart", StringMap{{"qty", "2"}});
    sdk->applicationDidEnterBackground();
    ASSERT_TRUE(loop.runUntil(
        [&] { return received("purchase") == 1 && received("add_to_cart") == 1; }, 20s));

    // The page shows exactly what the emulator received: each event's name and data.
    const auto snapshot = service->snapshot();
    // The expected number of rows comes from this snapshot, not from a constant. The reference
    // points into snapshot, which must therefore outlive it.
    const auto& stored = snapshot.at("events").as_array();
    ASSERT_TRUE(waitFor(rowCount("events") + " === " + std::to_string(stored.size())));
    std::map<std::int64_t, json::object> byId;
    for (const auto& e : stored) {
        byId[e.at("id").as_int64()] = e.as_object();
    }
    bool hostileShown = false;
    for (const auto& row : rows("events")) {
        const auto& shown = row.as_object();
        // An id the emulator does not hold makes at() throw, which fails the test.
        const auto& event = byId.at(shown.at("id").as_int64());
        const auto& cells = shown.at("cells").as_array();
        EXPECT_EQ(cells.at(3), event.at("name"));
        // Rebuilds the event's data from the chips. Objects compare equal whatever the order of
        // their keys, so the order of the chips does not matter here.
        json::object data;
        for (const auto& pair : shown.at("data").as_array()) {
            data[pair.as_array().at(0).as_string()] = pair.as_array().at(1);
        }
        if (event.at("data").is_object()) {
            EXPECT_EQ(data, event.at("data").as_object()) << event;
        } else {
            EXPECT_EQ(cells.at(5), "none") << event;
        }
        // Without this flag the loop would also pass if the hostile event had no row at all.
        if (event.at("name") == kHostileName) {
            hostileShown = true;
            EXPECT_EQ(data, (json::object{{"note", "<script>alert(3)</script>"}}));
            // Only the start of the cell is compared, because the text goes on to name the launch.
            EXPECT_EQ(cells.at(2).as_string().subview(0, 6), "single") << cells;
        }
        // Newest first: the batch's later event heads its group, the earlier one follows.
        if (event.at("name") == "add_to_cart") {
            EXPECT_EQ(cells.at(2).as_string().subview(0, 10), "batch of 2") << cells;
        }
        if (event.at("name") == "purchase") {
            // The ditto mark stands for the delivery named in the row above, here the one at
            // add_to_cart.
            EXPECT_EQ(cells.at(2), "″") << cells;
        }
    }
    EXPECT_TRUE(hostileShown);
    // Each delivery names the launch it came from: here the one first launch.
    for (const auto& row : rows("events")) {
        const auto& delivery = row.at("cells").as_array().at(2).as_string();
        // Ditto rows carry no launch text of their own, so they are passed over.
        if (delivery != "″") {
            EXPECT_NE(delivery.find("from first launch #1 ("), std::string::npos) << delivery;
        }
    }
    // The click row names the app link its page gave.
    EXPECT_NE(std::string(rows("clicks").at(0).at("cells").at(2).as_string()).find(appLink),
              std::string::npos);
    // And the request log has every service request, answered 200, newest first.
    // The first two are the first launch's match and the opening link's resolution, which
    // configure() starts together (the link was handed over before it).
    ASSERT_TRUE(waitFor(rowCount("requests") + " >= 5"));
    // The five rows awaited are the match, the resolution and the three deliveries.
    const auto requests = rows("requests");
    // Rows are newest first, so the oldest is the last one: with five rows, pathOf(0) reads row 4
    // and pathOf(2) reads row 2.
    const auto pathOf = [&](std::size_t fromOldest) {
        return std::string(
            requests.at(requests.size() - 1 - fromOldest).at("cells").at(2).as_string());
    };
    EXPECT_TRUE((pathOf(0) == "POST /v1/open" && pathOf(1) == "POST /v1/resolve") ||
                (pathOf(0) == "POST /v1/resolve" && pathOf(1) == "POST /v1/open"))
        << requests;
    // The 15 characters compared also begin "POST /v1/events/batch", so either delivery path is
    // accepted.
    EXPECT_EQ(pathOf(2).substr(0, 15), "POST /v1/events") << requests;
    for (const auto& row : requests) {
        EXPECT_EQ(row.at("cells").at(3), "200") << row;
    }
    auto link = rows("links").at(0).as_object();
    EXPECT_EQ(link.at("cells").at(3), "<img src=x onerror=alert(2)>");
    EXPECT_EQ(link.at("data"), json::parse(R"([["promo", "<b>x</b>"]])"));

    // None of it became markup, and nothing ran.
    EXPECT_EQ(browser->evaluate("document.images.length"), 0);
    // The page's one script, and its first view, which is data.
    EXPECT_EQ(browser->evaluate("document.querySelectorAll('script').length"), 2);
    EXPECT_EQ(browser->evaluate("document.querySelectorAll('script[src]').length"), 1);
    // The link's data holds a b element as text; had it been parsed, this count would be above
    // zero even though no script ran.
    EXPECT_EQ(browser->evaluate("document.querySelectorAll('b').length"), 0);
    // The message is built only when the check fails, so front() is not reached on an empty list.
    EXPECT_TRUE(browser->dialogs().empty()) << browser->dialogs().front();
    EXPECT_EQ(browser->evaluate("document.body.dataset.probe"), "kept");
    for (const auto& p : browser->problems()) {
        // Only problems that begin with "exception" fail the test; other entries are tolerated.
        EXPECT_EQ(p.rfind("exception", 0), std::string::npos) << p;
    }

    // NIMBREL_CONSOLE_SCREENSHOT=<file.png> keeps a picture of the page (the README's).
    if (const char* shot = std::getenv("NIMBREL_CONSOLE_SCREENSHOT"); shot && *shot) {
        // After the highlight of new rows has faded.
        EXPECT_TRUE(waitFor("document.getAnimations().length === 0", 10s));
        // The stream is a temporary, so the picture is flushed and closed when this statement
        // ends.
        std::ofstream(shot, std::ios::binary) << browser->screenshot();
    }
}

TEST_F(ConsoleInBrowser, FailuresArmedFromThePageAreRetriedThroughByTheLibrary) {
    auto sdk = makeSdk();
    sdk->configure("app-key");
    sdk->applicationDidEnterBackground();
    // The install has to be delivered before the failures are armed, or it could use up one of
    // them or join the batch.
    ASSERT_TRUE(loop.runUntil([&] { return received("app.install") == 1; }, 20s));

    submit("fail-next", {{"path", "/v1/events/batch"}, {"count", "2"}, {"status", "503"}});
    // Tracking waits until the page shows the failures as armed; events sent sooner could get
    // through unrefused.
    ASSERT_TRUE(
        waitFor("document.getElementById('failures').textContent"
                ".includes('/v1/events/batch → 503: 2 left, 0 served')"));
    sdk->track("first", std::nullopt);
    // Two events make the delivery a batch, which is the path the failures are armed for.
    sdk->track("second", std::nullopt);
    sdk->applicationDidEnterBackground();
    // Two refusals come first, so the events arrive with the third try.
    ASSERT_TRUE(loop.runUntil([&] { return received("second") == 1; }, 20s));
    EXPECT_TRUE(
        waitFor("document.getElementById('failures').textContent"
                ".includes('0 left, 2 served')"));
    // The install and the two tracked events make three: the refused tries stored nothing.
    EXPECT_TRUE(waitFor(rowCount("events") + " === 3"));
    EXPECT_EQ(received("first"), 1u);

    browser->evaluate("document.querySelector('#failures button').click()");
    EXPECT_TRUE(waitFor("document.getElementById('failures').children.length === 0"));

    // The request log shows the two refusals as such, then (newest first) the retry that got
    // through.
    ASSERT_TRUE(waitFor("document.querySelectorAll('#requests tr.refused').length === 2"));
    const auto requests = rows("requests");
    const std::vector<std::string> answers = {"200", "503 armed failure", "503 armed failure"};
    // Guards the loop below, where at() would throw on a shorter log.
    ASSERT_GE(requests.size(), answers.size()) << requests;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(requests.at(i).at("cells").at(2), "POST /v1/events/batch") << requests;
        EXPECT_EQ(requests.at(i).at("cells").at(3), json::value(answers[i])) << requests;
    }
    EXPECT_EQ(browser->evaluate("document.querySelectorAll('#requests tr.refused').length"), 2);
}

TEST_F(ConsoleInBrowser, AWrongKeyShowsAtAGlanceInTheRequestLog) {
    auto sdk = makeSdk();
    sdk->configure("wrong-key");
    // The library's first launch asks for a deferred match; every try is refused.
    ASSERT_TRUE(waitFor("document.querySelectorAll('#requests tr.refused').length >= 2"));
    // The log is newest first, so the last row is the first request. The cells are copied because
    // the array returned by rows() is gone after this statement.
    const auto first = rows("requests").back().at("cells").as_array();
    EXPECT_EQ(first.at(2), "POST /v1/open");
    EXPECT_EQ(first.at(3), "401");
    // The log shows just the first four characters of the key, then an ellipsis.
    EXPECT_EQ(first.at(4), "wron…");
    EXPECT_TRUE(
        waitFor("/\\(([2-9]|[1-9][0-9]+) refused\\)/.test("
                "document.getElementById('counts').textContent)"))
        << browser->evaluate("document.getElementById('counts').textContent");
}

TEST_F(ConsoleInBrowser, ARepeatedBatchIsMarkedAndNamesItsLaunch) {
    // Requests are made by hand here, so the test decides exactly what is repeated.
    httplib::Client client("127.0.0.1", service->port());
    client.set_keep_alive(true);
    const httplib::Headers headers{{"X-API-Key", "app-key"}, {"User-Agent", "NimbrelSDK/1.0.6"}};
    json::object device{
        {"os", "Android"},      {"os_version", "14"},    {"device_model", "Pixel 8"},
        {"screen_width", 1080}, {"screen_height", 2400}, {"language", "en_US"},
        {"country", "US"}};
    auto opened = client.Post(
        "/v1/open", headers,
        json::serialize(json::object{{"device_info", device}, {"is_first_launch", true}}),
        "application/json");
    // The result is tested before its status is read, because it holds no response when the
    // connection fails.
    ASSERT_TRUE(opened && opened->status == 200);
    // Serialized once, outside the loop, so both posts carry the same bytes.
    const std::string batch =
        json::serialize(json::object{{"events", json::array{{{"event_name", "purchase"},
                                                             {"link_id", 0},
                                                             {"event_data", {{"sku", "B-2"}}}}}}});
    for (int i = 0; i < 2; ++i) {
        auto res = client.Post("/v1/events/batch", headers, batch, "application/json");
        ASSERT_TRUE(res && res->status == 200);
    }
    ASSERT_TRUE(waitFor(rowCount("events") + " === 2"));
    const auto events = rows("events");
    // Both copies are kept. Newest first puts the repeat in row 0, pointing back to event 1, while
    // the original in row 1 stays unmarked.
    EXPECT_EQ(events.at(0).at("cells").at(3), "purchase again, first as #1");
    EXPECT_EQ(events.at(1).at("cells").at(3), "purchase");
    for (const auto& row : events) {
        EXPECT_NE(std::string(row.at("cells").at(2).as_string())
                      .find("from first launch #1 (Android Pixel 8)"),
                  std::string::npos)
            << row;
    }
}

TEST_F(ConsoleInBrowser, TheTablesAreFullWhenThePageHasLoaded) {
    // The page carries its first view as data in a script element, so an unescaped "</script>" in
    // the path would end that element early and let the image through as markup.
    auto code = service->createLinkDirect("</script><img src=x onerror=alert(4)>", {{"k", "<v>"}});
    emulator::ClickHints desktop;
    desktop.os = "Linux";
    desktop.language = "en";
    ASSERT_TRUE(service->click(code, desktop));
    // Loaded again: the load event is the moment a screenshot at load is taken.
    browser->navigate(service->url() + "/");
    // Read once, without waitFor: the rows must already be there when navigate() returns, and
    // waiting would hide a table filled in later.
    EXPECT_EQ(browser->evaluate(rowCount("links")), 1);
    EXPECT_EQ(browser->evaluate(rowCount("clicks")), 1);
    EXPECT_EQ(browser->evaluate("document.querySelector('#events td.empty').textContent"),
              "nothing yet");
    EXPECT_EQ(rows("links").at(0).at("cells").at(2), "</script><img src=x onerror=alert(4)> k=<v>");
    EXPECT_EQ(browser->evaluate("document.getElementById('live').textContent"), "live");
    // Shown from the page itself: no table has been fetched yet.
    EXPECT_EQ(browser->evaluate("performance.getEntriesByType('resource')"
                                ".filter(e => /_emulator\\/(links|clicks)/.test(e.name)).length"),
              0);
    EXPECT_EQ(browser->evaluate("document.images.length"), 0);
    EXPECT_TRUE(browser->dialogs().empty());
}

TEST_F(ConsoleInBrowser, StaysUsableAtTenThousandEvents) {
    httplib::Client client("127.0.0.1", service->port());
    client.set_read_timeout(std::chrono::seconds(10));
    for (int batch = 0; batch < 100; ++batch) {
        json::array events;
        for (int i = 1; i <= 100; ++i) {
            // n runs from 1 (batch 0, i 1) to 10000 (batch 99, i 100). The emulator is fresh, so
            // event ids match it, and every thousandth event is a checkout: ten in all.
            int n = batch * 100 + i;
            events.push_back({{"event_name", n % 1000 == 0 ? "checkout" : "view"},
                              {"link_id", 0},
                              {"event_data", {{"n", std::to_string(n)}}}});
        }
        auto res =
            client.Post("/v1/events/batch", {{"X-API-Key", "app-key"}},
                        json::serialize(json::object{{"events", events}}), "application/json");
        ASSERT_TRUE(res && res->status == 200);
    }

    ASSERT_TRUE(waitFor("document.querySelector('#events .total').textContent === '(10,000)'"));
    // The total counts every event while the table holds one page of 50.
    ASSERT_TRUE(waitFor(rowCount("events") + " === 50"));
    auto first = rows("events");
    EXPECT_EQ(first.front().at("id"), 10000);
    EXPECT_EQ(first.front().at("data"), json::parse(R"([["n", "10000"]])"));

    browser->evaluate(
        "Array.from(document.querySelectorAll('#events .pager button'))"
        ".find(b => b.textContent.startsWith('older')).click()");
    // Page 1 shows ids 10000 down to 9951, so page 2 starts at 9950; 10,000 events at 50 a page
    // make 200 pages.
    ASSERT_TRUE(
        waitFor("document.querySelector('#events tbody tr[data-id]').dataset.id === '9950'"));
    EXPECT_EQ(browser->evaluate("document.querySelector('#events .pager').textContent"
                                ".includes('page 2 of 200')"),
              true);

    // Setting the value from script fires nothing, so the input event is dispatched by hand. The
    // filter is applied while page 2 is open, yet its ten matches must be shown from the newest,
    // id 10000.
    browser->evaluate(
        "(() => { const f = document.getElementById('event-filter');"
        " f.value = 'checkout'; f.dispatchEvent(new Event('input')); })()");
    ASSERT_TRUE(
        waitFor("document.querySelector('#events .total').textContent === '(10 matching)'"));
    ASSERT_TRUE(waitFor(rowCount("events") + " === 10"));
    EXPECT_EQ(rows("events").front().at("id"), 10000);
    EXPECT_TRUE(browser->dialogs().empty());
}

}  // namespace
}  // namespace nimbrel::test

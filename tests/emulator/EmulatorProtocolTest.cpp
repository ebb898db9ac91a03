// The emulator as the library meets it: its endpoints, its refusals and its click pages, over
// real HTTP on loopback.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "EmulatorFixture.hpp"

namespace nimbrel::emulator::test {
namespace {

// Sends requests to a running emulator and checks the status, the JSON answer and, through the
// state view, what was stored or left alone. Most tests use the fixture's emulator_ and client_.
// Those that stop or replace the emulator depend on the client still pointing at the right port,
// so they either get the same port back or build a new client. For shutdown, RawConnection holds
// plain sockets open in states an HTTP client would not leave them in. For the listening address,
// nonLoopbackAddresses supplies this host's other addresses to try.
class EmulatorProtocolTest : public EmulatorTest {
  protected:
    // Returns the new link's code, or an empty string when the answer is not a JSON object. A
    // refusal that is an object has no shortCode, so at() throws and the test ends there.
    std::string createLink(const json::object& body) {
        auto r = post("/api/links", body);
        EXPECT_EQ(r.status, 200) << r.text;
        return r.body.is_object() ? std::string(r.body.at("shortCode").as_string()) : "";
    }
};

TEST_F(EmulatorProtocolTest, CreatedLinkResolvesToItsPathAndData) {
    // The empty value of ref is deliberate: it must come back from resolve as an empty string and
    // not be dropped.
    auto r = post("/api/links", json::object{{"deeplinkPath", "/product/42"},
                                             {"deeplinkData", {{"color", "red"}, {"ref", ""}}},
                                             {"campaign", "spring"}});
    ASSERT_EQ(r.status, 200) << r.text;
    std::string code(r.body.at("shortCode").as_string());
    EXPECT_EQ(code.size(), 7u);
    // The parameter is unsigned char because isalnum is undefined for negative values, which a
    // plain char can hold.
    EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](unsigned char c) {
        return std::isalnum(c) != 0;
    })) << code;
    EXPECT_EQ(r.body.at("shortUrl").as_string(), emulator_->url() + "/c/" + code);

    auto resolved = post("/v1/resolve", json::object{{"short_code", code}});
    ASSERT_EQ(resolved.status, 200) << resolved.text;
    // Resolving gives the path and data only; the link_click_id of a matched launch would make
    // this comparison fail.
    EXPECT_EQ(resolved.body, (json::value{{"matched", true},
                                          {"deeplink_path", "/product/42"},
                                          {"deeplink_data", {{"color", "red"}, {"ref", ""}}}}));

    auto links = state().at("links").as_array();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].at("campaign"), "spring");
    EXPECT_EQ(links[0].at("shortCode"), json::value(code));
}

TEST_F(EmulatorProtocolTest, ResolveAnswersNoMatchForUnknownCodesAndOtherAppsLinks) {
    std::string code = createLink({{"deeplinkPath", "/a"}});
    EXPECT_EQ(post("/v1/resolve", json::object{{"short_code", "nope123"}}).body,
              (json::value{{"matched", false}}));
    // The code exists, but under another app. The answer is the same as for an unknown code, so it
    // does not reveal that the link is there.
    EXPECT_EQ(post("/v1/resolve", json::object{{"short_code", code}}, kOtherKey).body,
              (json::value{{"matched", false}}));
    // Every code gets its own row even with the same path: codes are never reused.
    EXPECT_NE(createLink({{"deeplinkPath", "/a"}}), code);
}

TEST_F(EmulatorProtocolTest, RefusesRequestsWithoutAKnownKey) {
    for (const char* path :
         {"/v1/resolve", "/v1/open", "/v1/events", "/v1/events/batch", "/api/links"}) {
        // The null pointer stands for no key at all, and its cast gives the list one element type.
        // KEY-A in capitals is refused just like a wholly unknown key.
        for (const char* key : {static_cast<const char*>(nullptr), "", "key-c", "KEY-A"}) {
            // An empty object is itself a bad body for /v1/resolve, which answers it with 400 when
            // the key is good. Getting 401 here shows that the key is checked before the body.
            auto r = post(path, json::object{}, key);
            EXPECT_EQ(r.status, 401) << path << " key " << (key ? key : "(none)");
            EXPECT_TRUE(r.body.is_object() && r.body.as_object().contains("error")) << r.text;
        }
    }
    EXPECT_TRUE(state().at("links").as_array().empty());
}

TEST_F(EmulatorProtocolTest, RefusesMalformedBodiesWithAJsonError) {
    struct Case {
        const char* path;
        std::string body;
    };
    // A hundred opening brackets, and below a hundred nested objects, none of them closed. The
    // parser must turn such input into an ordinary 400 and not run out of stack on it.
    std::string deep(100, '[');
    std::string nestedObject;
    for (int i = 0; i < 100; ++i) {
        nestedObject += "{\"a\":";
    }
    // Builds an open request that is complete but for screen_width, which infoMember supplies, and
    // for whatever rest adds after device_info. A case can so be wrong in one place: openWith with
    // a good screen_width and an empty rest lacks only is_first_launch.
    auto openWith = [](const std::string& infoMember, const std::string& rest) {
        return "{\"device_info\":{\"os\":\"iOS\",\"os_version\":\"17\",\"device_model\":\"m\","
               "\"screen_height\":1,\"language\":\"en\",\"country\":\"US\"," +
               infoMember + "}" + rest + "}";
    };
    // Some rows need a second look. The bytes ff and fe never occur in UTF-8, and c3 opens a
    // two-byte character that the closing quote cannot complete. The largest link_id,
    // 18446744073709551615, is 2^64 - 1 and does not fit a signed 64-bit integer. Event data must
    // be an object whose values are strings, so a number inside it is refused in single events and
    // batches alike.
    const std::vector<Case> cases = {
        {"/v1/resolve", ""},
        {"/v1/resolve", "short_code=abc"},
        {"/v1/resolve", "[\"abc\"]"},
        {"/v1/resolve", "\"abc\""},
        {"/v1/resolve", "{\"short_code\":\"abc\""},
        {"/v1/resolve", "{\"short_code\":\"abc\"} trailing"},
        {"/v1/resolve", "{\"short_code\":\"\xff\xfe\"}"},
        {"/v1/resolve", "{\"short_code\":\"\xc3\"}"},
        {"/v1/resolve", "{\"short_code\":12}"},
        {"/v1/resolve", "{}"},
        {"/v1/resolve", deep},
        {"/v1/resolve", nestedObject + "1"},
        {"/v1/events", "{\"event_name\":\"a\"}"},
        {"/v1/events", "{\"event_name\":\"a\",\"link_id\":\"7\"}"},
        {"/v1/events", "{\"event_name\":\"a\",\"link_id\":1.5}"},
        {"/v1/events", "{\"event_name\":\"a\",\"link_id\":18446744073709551615}"},
        {"/v1/events", "{\"event_name\":null,\"link_id\":0}"},
        {"/v1/events", "{\"event_name\":\"a\",\"link_id\":0,\"event_data\":{\"n\":1}}"},
        {"/v1/events", "{\"event_name\":\"a\",\"link_id\":0,\"event_data\":[]}"},
        {"/v1/events/batch", "{\"events\":{}}"},
        {"/v1/events/batch", "{\"events\":[{\"link_id\":0,\"event_name\":\"a\"},3]}"},
        {"/v1/events/batch", "{\"events\":[{\"link_id\":0}]}"},
        {"/v1/events/batch",
         "{\"events\":[{\"link_id\":0,\"event_name\":\"a\",\"event_data\":{\"n\":1}}]}"},
        {"/v1/open", openWith("\"screen_width\":1", "")},
        {"/v1/open", openWith("\"screen_width\":\"1\"", ",\"is_first_launch\":true")},
        {"/v1/open", openWith("\"screen_width\":1", ",\"is_first_launch\":1")},
        {"/v1/open", openWith("\"screen_width\":1", ",\"is_first_launch\":true,\"fp\":5")},
        {"/v1/open", "{\"device_info\":\"iPhone\",\"is_first_launch\":true}"},
        {"/api/links", "{\"deeplinkData\":{}}"},
        {"/api/links", "{\"deeplinkPath\":\"/a\",\"deeplinkData\":\"x=1\"}"},
        {"/api/links", "{\"deeplinkPath\":\"/a\",\"deeplinkData\":{\"x\":true}}"},
        {"/api/links", "{\"deeplinkPath\":\"/a\",\"campaign\":null}"},
    };
    for (const auto& c : cases) {
        auto r = post(c.path, c.body);
        EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
        // An ASSERT, because as_object on the next line needs an object; the checks around it can
        // fail without stopping the loop.
        ASSERT_TRUE(r.body.is_object()) << c.path << " " << c.body << " -> " << r.text;
        EXPECT_TRUE(r.body.as_object().contains("error")) << r.text;
    }
    // Nothing was half-recorded, and the emulator still serves.
    auto s = state();
    // One refused batch begins with a valid event, so an empty list here also shows that a batch
    // is checked in full before any of it is stored.
    EXPECT_TRUE(s.at("events").as_array().empty());
    EXPECT_TRUE(s.at("installs").as_array().empty());
    EXPECT_TRUE(s.at("links").as_array().empty());
    EXPECT_EQ(post("/v1/resolve", json::object{{"short_code", "x"}}).status, 200);
}

TEST_F(EmulatorProtocolTest, RefusesOversizedBodiesAndOtherContentTypes) {
    // 2 << 20 is 2,097,152 letters, so with the JSON around them the body is just over 2 MiB.
    std::string big = "{\"short_code\":\"" + std::string(2 << 20, 'a') + "\"}";
    auto r = post("/v1/resolve", big);
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(r.body.is_object()) << r.text.substr(0, 100);

    // The body is valid JSON and the key is good, which leaves the content type as the only ground
    // for refusal.
    auto form = post("/v1/resolve", "{\"short_code\":\"x\"}", kKey, "text/plain");
    EXPECT_EQ(form.status, 415);

    // Just under the cap is an ordinary request.
    std::string fits = "{\"short_code\":\"" + std::string((1 << 20) - 64, 'a') + "\"}";
    // The body has 1,048,512 letters and 17 bytes of JSON around them, 1,048,529 in all and 47
    // short of 1 MiB. The code belongs to no link, but that is an ordinary no-match with status
    // 200.
    EXPECT_EQ(post("/v1/resolve", fits).status, 200);
}

TEST_F(EmulatorProtocolTest, RecordsSingleEventsAndBatchesAsDeliveries) {
    auto one = post(
        "/v1/events",
        json::object{{"event_name", "purchase"}, {"link_id", 0}, {"event_data", {{"sku", "A-1"}}}});
    ASSERT_EQ(one.status, 200) << one.text;
    EXPECT_EQ(one.body, (json::value{{"accepted", 1}}));
    // The second item has a member the emulator does not know, extra, and a link_id for which no
    // link was created. Neither makes the batch fail.
    auto many = post("/v1/events/batch",
                     json::object{{"events",
                                   {{{"link_id", 0}, {"event_name", "app.open"}},
                                    {{"link_id", 42}, {"event_name", "view"}, {"extra", 1}},
                                    {{"link_id", 0},
                                     {"event_name", "search"},
                                     {"event_data", {{"q", "red shoes"}, {"page", ""}}}}}}});
    ASSERT_EQ(many.status, 200) << many.text;
    EXPECT_EQ(many.body, (json::value{{"accepted", 3}}));

    auto s = state();
    auto events = s.at("events").as_array();
    // One single event and three from the batch, in the order they were sent; the indexes below
    // rely on that order.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].at("name"), "purchase");
    EXPECT_EQ(events[0].at("data"), (json::value{{"sku", "A-1"}}));
    EXPECT_EQ(events[0].at("batch"), false);
    EXPECT_EQ(events[1].at("name"), "app.open");
    EXPECT_EQ(events[2].at("linkId"), 42);
    EXPECT_EQ(events[2].at("batch"), true);
    // A batch item keeps its data as a single event does; one without data has none.
    EXPECT_TRUE(events[1].at("data").is_null());
    EXPECT_EQ(events[3].at("data"), (json::value{{"q", "red shoes"}, {"page", ""}}));
    // Events that came in one request share a delivery, and the single event has another. Two
    // requests therefore make two deliveries for four events.
    EXPECT_EQ(events[1].at("delivery"), events[2].at("delivery"));
    EXPECT_EQ(events[1].at("delivery"), events[3].at("delivery"));
    EXPECT_NE(events[0].at("delivery"), events[1].at("delivery"));
    auto deliveries = s.at("deliveries").as_array();
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[1].at("count"), 3);
}

TEST_F(EmulatorProtocolTest, ClickPageIssuesAnFpAndNamesTheAppLink) {
    std::string code = createLink({{"deeplinkPath", "/promo"}});
    auto first =
        client_->Get(("/c/" + code).c_str(),
                     {{"User-Agent", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X)"},
                      {"Accept-Language", "ko-KR,ko;q=0.9,en;q=0.8"}});
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    std::string fp = first->get_header_value("X-Emulator-Fp");
    // regex_match tests the whole string, so an fp that is longer or shorter than 32 digits fails
    // too.
    EXPECT_TRUE(std::regex_match(fp, std::regex("[0-9a-f]{32}"))) << fp;
    // The link in the page is built with the fp from the response header, so the two must be the
    // same value for the app to hand back what the click recorded.
    EXPECT_NE(first->body.find("href=\"myapp://open/c/" + code + "?fp=" + fp + "\""),
              std::string::npos)
        << first->body;
    EXPECT_EQ(emulator_->appLink(code, fp), "myapp://open/c/" + code + "?fp=" + fp);

    // This click describes its device in the query instead of the headers. The %20 in the model
    // has to be decoded, as the stored value is compared with "Pixel 8" below.
    auto second = client_->Get(("/c/" + code + "?os=Android&model=Pixel%208&lang=de").c_str());
    ASSERT_TRUE(second);
    EXPECT_NE(second->get_header_value("X-Emulator-Fp"), fp);

    auto clicks = state().at("clicks").as_array();
    ASSERT_EQ(clicks.size(), 2u);
    EXPECT_EQ(clicks[0].at("fp"), json::value(fp));
    // The os is stored in lower case, found in the User-Agent here and given as the hint Android
    // in the second click. The language is cut down to its first tag without region, ko from
    // ko-KR, while the full header is kept beside it.
    EXPECT_EQ(clicks[0].at("os"), "ios");
    EXPECT_EQ(clicks[0].at("language"), "ko");
    EXPECT_EQ(clicks[0].at("acceptLanguage"), "ko-KR,ko;q=0.9,en;q=0.8");
    EXPECT_EQ(clicks[1].at("os"), "android");
    EXPECT_EQ(clicks[1].at("model"), "Pixel 8");
    EXPECT_EQ(clicks[1].at("language"), "de");
    EXPECT_TRUE(clicks[1].at("install").is_null());

    // A code nobody issued, a real code with one letter too many, and no code at all. The second
    // would slip through if codes were compared by prefix.
    for (const std::string& target :
         std::vector<std::string>{"/c/unknown", "/c/" + code + "x", "/c/"}) {
        auto missing = client_->Get(target.c_str());
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->status, 404) << target;
    }
    // Still the two clicks from before, so a page that answers 404 records nothing.
    EXPECT_EQ(state().at("clicks").as_array().size(), 2u);
}

TEST_F(EmulatorProtocolTest, StateViewIsTheSnapshot) {
    createLink({{"deeplinkPath", "/x"}, {"deeplinkData", {{"k", "v"}}}});
    auto r = get("/_emulator/state");
    ASSERT_EQ(r.status, 200);
    // The HTTP view and the direct call must agree in full, so nothing may be recorded between the
    // two reads.
    EXPECT_EQ(r.body, emulator_->snapshot());
    EXPECT_EQ(post("/_emulator/state", json::object{}).status, 404);
}

TEST_F(EmulatorProtocolTest, KeepsItsDataAcrossARestartOnTheSamePortAndFile) {
    std::string code = createLink({{"deeplinkPath", "/kept"}});
    // Read while the emulator runs, so that the port can be compared after the restart and handed
    // to the new object.
    int port = emulator_->port();
    emulator_->stop();
    EXPECT_FALSE(emulator_->running());
    // With nothing listening, the client returns a result without a response, which converts to
    // false.
    EXPECT_FALSE(client_->Post("/v1/resolve", "{}", "application/json"));

    // The same object again, then a new one on the same file: both serve what was stored.
    ASSERT_TRUE(emulator_->start());
    // The port has to stay the same for client_, which was made before the stop, to reach the
    // restarted emulator.
    EXPECT_EQ(emulator_->port(), port);
    EXPECT_EQ(post("/v1/resolve", json::object{{"short_code", code}}).body.at("matched"), true);
    // The old object goes first, because a new one cannot listen on the port while the old one
    // still holds it.
    emulator_.reset();
    startEmulator(port);
    EXPECT_EQ(emulator_->port(), port);
    EXPECT_EQ(post("/v1/resolve", json::object{{"short_code", code}}).body.at("deeplink_path"),
              "/kept");
}

// A database written before deliveries knew their launch opens and serves as before.
TEST_F(EmulatorProtocolTest, OpensADatabaseFromBeforeTheRequestLogAndLaunches) {
    emulator_.reset();
    const auto file = dir_.path() / "old.sqlite";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // The old layout has no column that ties a delivery to a launch and no table of requests. One
    // install and one delivery are put in, to see that existing rows survive the opening.
    ASSERT_EQ(sqlite3_exec(db, R"sql(
        CREATE TABLE apps (id INTEGER PRIMARY KEY, api_key TEXT NOT NULL UNIQUE,
                           created_at REAL NOT NULL);
        CREATE TABLE installs (id INTEGER PRIMARY KEY, app_id INTEGER NOT NULL REFERENCES apps(id),
                               opened_at REAL NOT NULL, device_info TEXT NOT NULL, fp TEXT,
                               is_first_launch INTEGER NOT NULL, click_id INTEGER,
                               matched_by TEXT);
        CREATE TABLE deliveries (id INTEGER PRIMARY KEY,
                                 app_id INTEGER NOT NULL REFERENCES apps(id),
                                 received_at REAL NOT NULL, batch INTEGER NOT NULL,
                                 event_count INTEGER NOT NULL);
        INSERT INTO apps VALUES (1, 'key-a', 0);
        INSERT INTO installs VALUES (1, 1, 1, '{}', NULL, 1, NULL, NULL);
        INSERT INTO deliveries VALUES (1, 1, 2, 0, 0);
    )sql",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the emulator opens the file, so that this handle holds no lock on it.
    sqlite3_close(db);

    EmulatorOptions options;
    options.databasePath = file.string();
    options.apiKeys = {kKey};
    emulator_ = std::make_unique<Emulator>(options);
    ASSERT_TRUE(emulator_->start());
    // The new emulator need not be on the port of the one just destroyed, so the client is built
    // again from its port.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", emulator_->port());
    EXPECT_EQ(open(deviceInfo()).status, 200);
    EXPECT_EQ(post("/v1/events", json::object{{"event_name", "e"}, {"link_id", 0}}).status, 200);
    auto deliveries = state().at("deliveries").as_array();
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_TRUE(deliveries[0].at("launch").is_null());
    // The old file already holds install 1, so the launch sent above becomes install 2, and the
    // event after it is tied to that one. The old delivery has no launch to name and shows null.
    EXPECT_EQ(deliveries[1].at("launch"), 2);
    // A row is written once its answer has gone out: it may come a moment after the answer.
    EXPECT_TRUE(nimbrel::test::waitUntil(
        [&] { return state().at("requests").as_array().size() == 2u; }, std::chrono::seconds(5)))
        << state().at("requests");
}

TEST_F(EmulatorProtocolTest, StartFailsWhenThePortIsTaken) {
    EmulatorOptions options;
    options.port = emulator_->port();
    Emulator second(options);
    EXPECT_FALSE(second.start());
    EXPECT_FALSE(second.running());
    // A second start on a running emulator reports failure, and does not restart it.
    EXPECT_FALSE(emulator_->start()) << "already running";
}

// A client connection of our own, so that the test decides what is sent and when.
class RawConnection {
  public:
    // Never throws: a failed socket or connect only leaves connected_ false, so a test must check
    // connected() before it goes on.
    explicit RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawConnection() { close(fd_); }
    // The object owns its descriptor, and a copy would close the same number a second time, by
    // then perhaps another connection's.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    // True only if one call took every byte. MSG_NOSIGNAL makes writing to a closed connection an
    // error return; otherwise SIGPIPE would end the test process.
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    /// One whole answer (its head and Content-Length bytes), or what came before EOF or 5 s.
    std::string answer() {
        std::string in;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            auto head = in.find("\r\n\r\n");
            if (head != std::string::npos) {
                std::smatch m;
                // Only the head is searched, so text in the body that looks like a Content-Length
                // header is not taken for one.
                std::string top = in.substr(0, head);
                // The answer is whole once the head, the 4 bytes of the blank line and the
                // announced body are in. With the head ending at 90 and a length of 25, that is at
                // 119 bytes.
                if (std::regex_search(top, m,
                                      std::regex("Content-Length: ([0-9]+)", std::regex::icase)) &&
                    in.size() >= head + 4 + std::stoul(m[1])) {
                    return in;
                }
            }
            pollfd p{fd_, POLLIN, 0};
            // Waits in steps of 50 ms, so that the deadline in the loop's condition is looked at
            // again even when the server sends nothing.
            if (poll(&p, 1, 50) > 0) {
                char buffer[4096];
                auto n = recv(fd_, buffer, sizeof buffer, 0);
                // Zero means the other side closed and a negative value an error; either way the
                // caller gets what had arrived.
                if (n <= 0) {
                    return in;
                }
                in.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return in;
    }
    /// True when the other side closed the connection within `timeout`.
    bool closedWithin(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            return false;
        }
        char c = 0;
        // A closed connection becomes readable and recv then returns 0. Unread bytes return 1 and
        // a reset returns -1, so both count as not closed here. MSG_PEEK leaves a waiting byte in
        // place for a later answer().
        return recv(fd_, &c, 1, MSG_PEEK) == 0;
    }

  private:
    int fd_;
    bool connected_ = false;
};

// Asks for the connection to be kept, so that it stays open and idle after the answer.
constexpr const char* kStateRequest =
    "GET /_emulator/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";

TEST_F(EmulatorProtocolTest, StopsAtOnceWhateverConnectionsAreOpen) {
    // A kept-alive connection idle after its answer, one halfway through a request's head, and
    // one that never sent a byte: each would hold a server thread for seconds.
    RawConnection idle(emulator_->port());
    ASSERT_TRUE(idle.connected() && idle.send(kStateRequest));
    // The answer is read to its end first, so that this connection is truly idle between requests
    // when the stop comes.
    ASSERT_NE(idle.answer().find("200 OK"), std::string::npos);
    RawConnection halfway(emulator_->port());
    // The bytes break off inside the Host line, so the server is still waiting for the rest of the
    // head.
    ASSERT_TRUE(halfway.connected() && halfway.send("POST /v1/open HTTP/1.1\r\nHost: 127"));
    RawConnection silent(emulator_->port());
    ASSERT_TRUE(silent.connected());
    // Another emulator in this process, with a kept-alive connection of its own: not ours to end.
    Emulator neighbour(EmulatorOptions{});
    ASSERT_TRUE(neighbour.start());
    RawConnection theirs(neighbour.port());
    ASSERT_TRUE(theirs.connected() && theirs.send(kStateRequest));
    ASSERT_NE(theirs.answer().find("200 OK"), std::string::npos);

    auto began = std::chrono::steady_clock::now();
    emulator_->stop();
    auto took = std::chrono::steady_clock::now() - began;
    // The limit is far below the seconds a thread may wait on an open connection, so a stop that
    // merely waits for those waits to run out would fail it.
    EXPECT_LT(took, std::chrono::milliseconds(100))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_FALSE(emulator_->running());
    EXPECT_TRUE(idle.closedWithin(std::chrono::milliseconds(100)));
    EXPECT_TRUE(halfway.closedWithin(std::chrono::milliseconds(100)));
    EXPECT_TRUE(silent.closedWithin(std::chrono::milliseconds(100)));

    // Sent on the neighbour's existing connection and not a new one: a stop that closed sockets
    // across the whole process would show up here.
    ASSERT_TRUE(theirs.send(kStateRequest));
    EXPECT_NE(theirs.answer().find("200 OK"), std::string::npos) << "the neighbour's connection";
    // And it serves again on the same port.
    ASSERT_TRUE(emulator_->start());
    // Goes through client_, made before the stop, and so also shows that the port is unchanged.
    EXPECT_EQ(get("/_emulator/state").status, 200);
}

// Lists this host's IPv4 addresses outside 127.x as text. A failed lookup gives an empty list,
// which the caller treats like a host without such addresses.
std::vector<std::string> nonLoopbackAddresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return out;
    }
    for (auto* a = list; a; a = a->ifa_next) {
        // An interface may have no address at all, so the pointer is tested first. The family
        // check is what makes the cast to sockaddr_in valid.
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            // rfind with position 0 can only find the text at the very start, so this asks whether
            // the address does not begin with 127.
            if (std::string(text).rfind("127.", 0) != 0) {
                out.emplace_back(text);
            }
        }
    }
    // Frees the whole list with one call, after the loop, since its entries are read until then;
    // the results are copies.
    freeifaddrs(list);
    return out;
}

TEST_F(EmulatorProtocolTest, ListensOnlyOnLoopbackByDefault) {
    EXPECT_EQ(emulator_->url(), "http://127.0.0.1:" + std::to_string(emulator_->port()));
    auto addresses = nonLoopbackAddresses();
    // Without such an address the loop below would check nothing, and front() further down needs
    // at least one element.
    if (addresses.empty()) {
        GTEST_SKIP() << "this host has no address besides loopback";
    }
    for (const auto& address : addresses) {
        // This host's own address: the connection stays on the machine.
        httplib::Client other(address, emulator_->port());
        // Bounds the wait where packets are dropped silently instead of refused.
        other.set_connection_timeout(std::chrono::seconds(2));
        auto res = other.Get("/_emulator/state");
        EXPECT_FALSE(res) << "answered on " << address;
    }
    // Control: asked to listen on every address, it does answer there, so the refusal above
    // came from the bind and not from this host's network.
    EmulatorOptions everywhere;
    everywhere.listenAddress = "0.0.0.0";
    Emulator open(everywhere);
    ASSERT_TRUE(open.start());
    EXPECT_EQ(open.url(), "http://127.0.0.1:" + std::to_string(open.port()));
    httplib::Client other(addresses.front(), open.port());
    other.set_connection_timeout(std::chrono::seconds(2));
    auto res = other.Get("/_emulator/state");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace nimbrel::emulator::test

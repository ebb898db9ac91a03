// The emulator's HTTP side: the library's endpoints, the click pages, the console's views and
// actions, the checks of Host and origin, and a stop that ends open connections.
#include "emulator/Emulator.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/json/serialize.hpp>

#include "emulator/ConsoleAssets.hpp"
#include "emulator/Store.hpp"
#include "emulator/Wire.hpp"

namespace nimbrel::emulator {
namespace {

using detail::BadRequest;

constexpr std::size_t kShortCodeLength = 7;
constexpr std::size_t kFpBytes = 16;

void sendJson(httplib::Response& res, int status, const boost::json::value& body) {
    res.status = status;
    res.set_content(boost::json::serialize(body), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
    sendJson(res, status, boost::json::object{{"error", message}});
}

// Sends what `make` returns, or a 400 naming what was wrong with the request.
template <class Make>
void answer(httplib::Response& res, Make&& make) {
    try {
        sendJson(res, 200, make());
    } catch (const BadRequest& e) {
        sendError(res, 400, e.what());
    }
}

// False, after refusing it, when a request does not say that its body is JSON.
bool saysJson(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
        sendError(res, 415, "Content-Type must be application/json");
        return false;
    }
    return true;
}

std::string statusText(int status) {
    switch (status) {
        case 404:
            return "no such endpoint";
        case 405:
            return "method not allowed";
        case 413:
            return "request body too large";
        case 414:
            return "request URI too long";
        default:
            return "HTTP " + std::to_string(status);
    }
}

// The browser cannot be trusted to ask for the current page: every click must reach us.
void noStore(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
}

// The endpoints whose next requests the console can make fail.
// Marks an answer refused by an armed failure.
constexpr const char* kArmedFailureHeader = "X-Emulator-Failure";

constexpr std::array<const char*, 5> kServicePaths = {"/v1/resolve", "/v1/open", "/v1/events",
                                                      "/v1/events/batch", "/api/links"};

// A page on another site can make a browser send requests here, and a DNS name rebound to
// 127.0.0.1 can even read the answers. The console is served only under a Host that is an
// address or "localhost" (no name can be rebound to those), and no Host at all (curl, scripts).
bool trustedHost(const httplib::Request& req) {
    if (!req.has_header("Host")) {
        return true;
    }
    auto host = req.get_header_value("Host");
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string::npos) {
            return false;
        }
        in6_addr v6{};
        return inet_pton(AF_INET6, host.substr(1, close - 1).c_str(), &v6) == 1;
    }
    auto name = host.substr(0, host.rfind(':'));
    in_addr v4{};
    return name == "localhost" || inet_pton(AF_INET, name.c_str(), &v4) == 1;
}

// A console action changes state. It must come as JSON, which another origin can only send
// after a CORS preflight that is never granted, and from a browser only from this origin.
bool sameOrigin(const httplib::Request& req) {
    return !req.has_header("Origin") ||
           req.get_header_value("Origin") == "http://" + req.get_header_value("Host");
}

// Outside text is shown by the page's script as text; the policy makes sure that nothing else
// runs even if a slip ever put markup in: no inline script, nothing from elsewhere.
void consoleHeaders(httplib::Response& res) {
    noStore(res);
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; "
                   "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
                   "frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
}

std::int64_t queryInteger(const httplib::Request& req, const char* name, std::int64_t fallback) {
    if (!req.has_param(name)) {
        return fallback;
    }
    auto text = req.get_param_value(name);
    try {
        std::size_t used = 0;
        auto v = std::stoll(text, &used);
        if (used != text.size()) {
            throw BadRequest("");
        }
        return v;
    } catch (const std::exception&) {
        throw BadRequest(std::string("query parameter \"") + name + "\" must be an integer");
    }
}

// Ends every connection this process accepted on `port`: a kept-alive client otherwise holds
// its server thread in a keep-alive wait (5 s) that the server's stop() does not cut short.
// httplib does not expose its connections, so they are found among the process's descriptors:
// a connected socket whose own port is the one listened on. A client in this process (tests,
// demos) has another port of its own and is left alone.
void shutDownAcceptedConnections(int port) {
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) {
        return;
    }
    const int listing = dirfd(fds);
    while (const dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || end == entry->d_name || fd == listing) {
            continue;
        }
        sockaddr_storage self{};
        sockaddr_storage peer{};
        socklen_t selfLength = sizeof self;
        socklen_t peerLength = sizeof peer;
        const int sock = static_cast<int>(fd);
        if (getsockname(sock, reinterpret_cast<sockaddr*>(&self), &selfLength) != 0 ||
            getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
            continue;
        }
        int ownPort = -1;
        if (self.ss_family == AF_INET) {
            ownPort = ntohs(reinterpret_cast<const sockaddr_in*>(&self)->sin_port);
        } else if (self.ss_family == AF_INET6) {
            ownPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&self)->sin6_port);
        }
        if (ownPort == port) {
            shutdown(sock, SHUT_RDWR);
        }
    }
    closedir(fds);
}

}  // namespace

struct Emulator::Impl {
    EmulatorOptions options;
    detail::Store store;
    std::vector<std::string> keys;
    std::int64_t defaultApp = 0;

    // The app's requests whose log rows are not written yet (see waitForTheLog).
    std::mutex inFlightMutex_;
    std::condition_variable inFlightDone_;
    std::map<const httplib::Request*, std::chrono::steady_clock::time_point> inFlight_;

    // Armed failures per service path: the next `remaining` requests get `status`.
    struct Failure {
        int status = 503;
        std::int64_t remaining = 0;
        std::int64_t served = 0;
    };
    std::mutex failuresMutex;
    std::map<std::string, Failure> failures;
    std::atomic<std::uint64_t> failuresVersion{0};
    // Tells a console that outlived a restart that its counters start over.
    const std::string instance = detail::randomHex(8);

    mutable std::mutex lifecycle;  // guards server, thread and port
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int boundPort = 0;

    explicit Impl(EmulatorOptions o) : options(std::move(o)), store(options.databasePath) {
        keys = options.apiKeys.empty() ? std::vector<std::string>{kDefaultApiKey} : options.apiKeys;
        for (const auto& key : keys) {
            auto id = store.ensureApp(key, now());
            if (defaultApp == 0) {
                defaultApp = id;
            }
        }
        boundPort = options.port;
    }

    double now() const {
        auto t = options.clock ? options.clock() : std::chrono::system_clock::now();
        return std::chrono::duration<double>(t.time_since_epoch()).count();
    }

    std::string origin() const {
        const auto& a = options.listenAddress;
        std::string host = (a.empty() || a == "0.0.0.0")      ? "127.0.0.1"
                           : a == "::"                        ? "[::1]"
                           : a.find(':') != std::string::npos ? "[" + a + "]"
                                                              : a;
        std::lock_guard lock(lifecycle);
        return "http://" + host + ":" + std::to_string(boundPort);
    }

    std::string createLink(std::int64_t app, const std::string& path,
                           const boost::json::object& data,
                           const std::optional<std::string>& campaign) {
        // 62^7 codes: a clash is rare enough that a few fresh draws always settle it.
        for (int attempt = 0; attempt < 16; ++attempt) {
            auto code = detail::randomCode(kShortCodeLength);
            if (store.insertLink(app, code, path, data, campaign, now())) {
                return code;
            }
        }
        throw std::runtime_error("no free short code after 16 draws");
    }

    std::optional<std::string> recordClick(const std::string& code, const ClickHints& hints,
                                           const std::string& remoteAddress) {
        auto link = store.findLink(code);
        if (!link) {
            return std::nullopt;
        }
        detail::ClickDevice device;
        device.userAgent = hints.userAgent;
        device.acceptLanguage = hints.acceptLanguage;
        device.remoteAddress = remoteAddress;
        device.os = hints.os.empty() ? detail::osFromUserAgent(hints.userAgent)
                                     : detail::normaliseOs(hints.os);
        device.model = hints.model;
        device.language =
            detail::primaryLanguage(hints.language.empty() ? hints.acceptLanguage : hints.language);
        auto fp = detail::randomHex(kFpBytes);
        store.insertClick(link->id, fp, device, now());
        return fp;
    }

    std::string appLink(const std::string& code, const std::string& fp) const {
        return options.appScheme + "://open/c/" + code + "?fp=" + fp;
    }

    std::string shortUrl(std::string_view code) const {
        return origin() + "/c/" + std::string(code);
    }

    boost::json::object createdLink(const std::string& code) const {
        return {{"shortUrl", shortUrl(code)}, {"shortCode", code}};
    }

    // --- endpoints -------------------------------------------------------------------------

    boost::json::value resolve(std::int64_t app, const boost::json::object& body,
                               const detail::Peer& /*peer*/) {
        auto code = detail::requireString(body, "short_code");
        auto link = store.findLink(code, app);
        store.insertResolve(app, code, link.has_value(), now());
        if (!link) {
            return boost::json::object{{"matched", false}};
        }
        return boost::json::object{
            {"matched", true}, {"deeplink_path", link->path}, {"deeplink_data", link->data}};
    }

    boost::json::value open(std::int64_t app, const boost::json::object& body,
                            const detail::Peer& peer) {
        const auto& info = detail::requireObject(body, "device_info");
        detail::InstallDevice device;
        device.os = detail::normaliseOs(detail::requireString(info, "os"));
        detail::requireString(info, "os_version");
        device.model = detail::requireString(info, "device_model");
        detail::requireInteger(info, "screen_width");
        detail::requireInteger(info, "screen_height");
        device.language = detail::primaryLanguage(detail::requireString(info, "language"));
        detail::requireString(info, "country");
        bool first = detail::requireBool(body, "is_first_launch");
        auto fp = detail::optionalString(body, "fp");

        double t = now();
        double windowStart = t - static_cast<double>(options.matchWindow.count());
        auto match = store.recordOpen(app, boost::json::serialize(info), fp, first, device, peer, t,
                                      windowStart);
        if (!match) {
            return boost::json::object{{"matched", false}};
        }
        return boost::json::object{{"matched", true},
                                   {"deeplink_path", match->link.path},
                                   {"deeplink_data", match->link.data},
                                   {"link_click_id", std::to_string(match->clickId)}};
    }

    // A single event and a batch item have the same shape, "event_data" included.
    static detail::Event readEvent(const boost::json::object& o) {
        detail::Event e;
        e.name = detail::requireString(o, "event_name");
        e.linkId = detail::requireInteger(o, "link_id");
        e.data = detail::optionalStringMap(o, "event_data");
        return e;
    }

    boost::json::value event(std::int64_t app, const boost::json::object& body,
                             const detail::Peer& peer) {
        std::vector<detail::Event> events{readEvent(body)};
        store.recordDelivery(app, false, events, peer, now());
        return boost::json::object{{"accepted", 1}};
    }

    boost::json::value batch(std::int64_t app, const boost::json::object& body,
                             const detail::Peer& peer) {
        auto it = body.find("events");
        if (it == body.end() || !it->value().is_array()) {
            throw BadRequest("\"events\" must be an array");
        }
        std::vector<detail::Event> events;
        const auto& items = it->value().as_array();
        events.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!items[i].is_object()) {
                throw BadRequest("\"events\"[" + std::to_string(i) + "] must be an object");
            }
            try {
                events.push_back(readEvent(items[i].as_object()));
            } catch (const BadRequest& e) {
                throw BadRequest("\"events\"[" + std::to_string(i) + "]: " + e.what());
            }
        }
        store.recordDelivery(app, true, events, peer, now());
        return boost::json::object{{"accepted", events.size()}};
    }

    boost::json::value links(std::int64_t app, const boost::json::object& body,
                             const detail::Peer& /*peer*/) {
        auto path = detail::requireString(body, "deeplinkPath");
        auto data = detail::optionalStringMap(body, "deeplinkData");
        auto campaign = detail::optionalString(body, "campaign");
        return createdLink(createLink(app, path, data.value_or(boost::json::object{}), campaign));
    }

    // --- console ---------------------------------------------------------------------------

    /// The status to refuse a request of `path` with, when a failure is armed for it.
    std::optional<int> takeFailure(const std::string& path) {
        std::lock_guard lock(failuresMutex);
        auto it = failures.find(path);
        if (it == failures.end() || it->second.remaining == 0) {
            return std::nullopt;
        }
        --it->second.remaining;
        ++it->second.served;
        failuresVersion.fetch_add(1);
        return it->second.status;
    }

    boost::json::array failureList() {
        std::lock_guard lock(failuresMutex);
        boost::json::array out;
        for (const auto& [path, f] : failures) {
            out.push_back(boost::json::object{{"path", path},
                                              {"status", f.status},
                                              {"remaining", f.remaining},
                                              {"served", f.served}});
        }
        return out;
    }

    boost::json::value summary() {
        return boost::json::object{{"instance", instance},
                                   {"version", store.version() + failuresVersion.load()},
                                   {"url", origin()},
                                   {"now", now()},
                                   {"matchWindow", options.matchWindow.count()},
                                   {"counts", store.counts()},
                                   {"failures", failureList()}};
    }

    boost::json::value page(detail::Table table, const httplib::Request& req) {
        detail::PageQuery query;
        query.before = queryInteger(req, "before", 0);
        query.limit = queryInteger(req, "limit", 50);
        query.nameContains = req.get_param_value("name");
        double t = now();
        return decorate(table, store.page(table, query, t,
                                          t - static_cast<double>(options.matchWindow.count())));
    }

    /// Adds to a page's rows what the store does not know: the links' and clicks' URLs.
    boost::json::object decorate(detail::Table table, boost::json::object out) {
        if (table == detail::Table::links) {
            for (auto& item : out["items"].as_array()) {
                auto& link = item.as_object();
                link["shortUrl"] = shortUrl(link["shortCode"].as_string());
            }
        }
        if (table == detail::Table::clicks) {
            for (auto& item : out["items"].as_array()) {
                auto& click = item.as_object();
                click["appLink"] = appLink(std::string(click["shortCode"].as_string()),
                                           std::string(click["fp"].as_string()));
            }
        }
        return out;
    }

    boost::json::value consoleCreateLink(const boost::json::object& body) {
        auto path = detail::requireString(body, "path");
        auto data = detail::optionalStringMap(body, "data");
        auto campaign = detail::optionalString(body, "campaign");
        if (campaign && campaign->empty()) {
            campaign.reset();
        }
        return createdLink(
            createLink(defaultApp, path, data.value_or(boost::json::object{}), campaign));
    }

    boost::json::value consoleClick(const boost::json::object& body) {
        auto code = detail::requireString(body, "shortCode");
        ClickHints hints;
        hints.os = detail::optionalString(body, "os").value_or("");
        hints.model = detail::optionalString(body, "model").value_or("");
        hints.language = detail::optionalString(body, "language").value_or("");
        hints.userAgent = detail::optionalString(body, "userAgent").value_or("");
        auto fp = recordClick(code, hints, "console");
        if (!fp) {
            throw BadRequest("no link has the short code \"" + code + "\"");
        }
        return boost::json::object{{"fp", *fp}, {"appLink", appLink(code, *fp)}};
    }

    boost::json::value consoleFail(const boost::json::object& body) {
        auto path = detail::requireString(body, "path");
        if (std::find(kServicePaths.begin(), kServicePaths.end(), path) == kServicePaths.end()) {
            throw BadRequest("\"path\" must be one of the service's endpoints");
        }
        auto count = detail::requireInteger(body, "count");
        auto status = detail::requireInteger(body, "status");
        if (count < 0 || count > 1000) {
            throw BadRequest("\"count\" must be 0..1000");
        }
        if (status < 400 || status > 599) {
            throw BadRequest("\"status\" must be 400..599");
        }
        {
            std::lock_guard lock(failuresMutex);
            if (count == 0) {
                failures.erase(path);
            } else {
                failures[path] = Failure{static_cast<int>(status), count, 0};
            }
            failuresVersion.fetch_add(1);
        }
        return boost::json::object{{"failures", failureList()}};
    }

    boost::json::value consoleClear(const boost::json::object&) {
        store.clear();
        std::lock_guard lock(failuresMutex);
        failures.clear();
        failuresVersion.fetch_add(1);
        return boost::json::object{{"cleared", true}};
    }

    using Action = boost::json::value (Impl::*)(const boost::json::object&);

    void action(httplib::Server& svr, const char* path, Action act) {
        svr.Post(path, [this, act](const httplib::Request& req, httplib::Response& res) {
            noStore(res);
            if (!trustedHost(req) || !sameOrigin(req)) {
                sendError(res, 403, "console actions are taken only from the console's own page");
                return;
            }
            if (saysJson(req, res)) {
                answer(res, [&] { return (this->*act)(detail::parseObject(req.body)); });
            }
        });
    }

    void view(httplib::Server& svr, const char* path,
              std::function<boost::json::value(const httplib::Request&)> make) {
        svr.Get(path, [this, make = std::move(make)](const httplib::Request& req,
                                                     httplib::Response& res) {
            noStore(res);
            if (!trustedHost(req)) {
                sendError(res, 403, "unexpected Host");
                return;
            }
            waitForTheLog();
            answer(res, [&] { return make(req); });
        });
    }

    /// The page with its first view: what each table's first poll would show, as a JSON data
    /// block that the page's own script reads (the policy runs no inline script). Every "<" is
    /// escaped, so that no received text can end the block.
    std::string pageWithFirstView(std::string_view page) {
        static constexpr std::string_view kSlot =
            "<script type=\"application/json\" id=\"first-view\">null</script>";
        auto at = page.find(kSlot);
        if (at == std::string_view::npos) {
            return std::string(page);
        }
        boost::json::object pages;
        const std::pair<const char*, detail::Table> tables[] = {
            {"requests", detail::Table::requests}, {"links", detail::Table::links},
            {"clicks", detail::Table::clicks},     {"installs", detail::Table::installs},
            {"events", detail::Table::events},     {"resolves", detail::Table::resolves}};
        double t = now();
        for (const auto& [name, table] : tables) {
            detail::PageQuery query;  // the largest page a section asks for
            pages[name] = decorate(
                table,
                store.page(table, query, t, t - static_cast<double>(options.matchWindow.count())));
        }
        std::string json = boost::json::serialize(
            boost::json::object{{"summary", summary()}, {"pages", std::move(pages)}});
        std::string escaped;
        escaped.reserve(json.size());
        for (char c : json) {
            if (c == '<') {
                escaped += "\\u003c";
            } else {
                escaped += c;
            }
        }
        std::string out(page.substr(0, at));
        out += "<script type=\"application/json\" id=\"first-view\">";
        out += escaped;
        out += "</script>";
        out += page.substr(at + kSlot.size());
        return out;
    }

    void serveConsole(httplib::Server& svr) {
        for (const auto& asset : detail::consoleAssets()) {
            const bool isPage = asset.name == "index.html";
            std::string path = isPage ? "/" : "/_emulator/" + std::string(asset.name);
            svr.Get(path, [this, &asset, isPage](const httplib::Request& req,
                                                 httplib::Response& res) {
                consoleHeaders(res);
                if (!trustedHost(req)) {
                    sendError(res, 403, "unexpected Host");
                    return;
                }
                if (isPage) {
                    // Its first view is a view like the others: what a client was answered
                    // before the page was asked for is in it.
                    waitForTheLog();
                    res.set_content(
                        pageWithFirstView(std::string_view(asset.body.data(), asset.body.size())),
                        std::string(asset.contentType));
                    return;
                }
                res.set_content(asset.body.data(), asset.body.size(),
                                std::string(asset.contentType));
            });
        }
        // Browsers ask for an icon with every page; "none" is an answer, a 404 is a console error.
        svr.Get("/favicon.ico",
                [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        view(svr, "/_emulator/state", [this](const httplib::Request&) { return store.snapshot(); });
        view(svr, "/_emulator/summary", [this](const httplib::Request&) { return summary(); });
        const std::pair<const char*, detail::Table> tables[] = {
            {"/_emulator/requests", detail::Table::requests},
            {"/_emulator/links", detail::Table::links},
            {"/_emulator/clicks", detail::Table::clicks},
            {"/_emulator/installs", detail::Table::installs},
            {"/_emulator/events", detail::Table::events},
            {"/_emulator/resolves", detail::Table::resolves}};
        for (const auto& [path, table] : tables) {
            view(svr, path,
                 [this, table = table](const httplib::Request& req) { return page(table, req); });
        }
        action(svr, "/_emulator/links", &Impl::consoleCreateLink);
        action(svr, "/_emulator/clicks", &Impl::consoleClick);
        action(svr, "/_emulator/failures", &Impl::consoleFail);
        action(svr, "/_emulator/clear", &Impl::consoleClear);
    }

    // --- request log -----------------------------------------------------------------------

    /// The console's own requests (its page, its views and actions) stay out of the request
    /// log: they would bury the app's requests under one a second.
    static bool logged(const std::string& path) {
        return !(path == "/" || path == "/favicon.ico" || path.rfind("/_emulator/", 0) == 0);
    }

    /// A request's log row is written once its answer has gone out, so a client may already
    /// have its answer while the row is not there yet. A view waits (briefly) for the rows of
    /// the requests under way: what a client was answered before it asked is in the view.
    void requestBegins(const httplib::Request& req) {
        if (logged(req.path)) {
            std::lock_guard lock(inFlightMutex_);
            inFlight_[&req] = std::chrono::steady_clock::now();
        }
    }
    void requestLogged(const httplib::Request& req) {
        std::lock_guard lock(inFlightMutex_);
        if (inFlight_.erase(&req) > 0) {
            inFlightDone_.notify_all();
        }
    }
    void waitForTheLog() {
        std::unique_lock lock(inFlightMutex_);
        // A request whose connection broke may never be logged: past a few seconds it is not
        // waited for. The bounds are wide for a machine slowed by sanitizers; a healthy view
        // waits microseconds.
        const auto stale = std::chrono::steady_clock::now() - std::chrono::seconds(5);
        std::erase_if(inFlight_, [&](const auto& entry) { return entry.second < stale; });
        inFlightDone_.wait_for(lock, std::chrono::seconds(3), [&] { return inFlight_.empty(); });
    }

    /// Keeps a request in the request log, unless it is the console's own.
    void logRequest(const httplib::Request& req, const httplib::Response& res) {
        const auto& path = req.path;
        if (!logged(path)) {
            return;
        }
        detail::RequestRecord record;
        record.method = req.method;
        record.path = path;
        record.status = res.status;
        record.armedFailure = res.has_header(kArmedFailureHeader);
        if (req.has_header("X-API-Key")) {
            // Enough to tell one key from another, as the command prints its keys.
            const auto key = req.get_header_value("X-API-Key");
            record.keyPrefix = key.substr(0, std::min<std::size_t>(4, key.size() / 2));
        }
        record.size = static_cast<std::int64_t>(req.body.size());
        store.recordRequest(record, now());
    }

    // --- wiring ----------------------------------------------------------------------------

    using Endpoint = boost::json::value (Impl::*)(std::int64_t, const boost::json::object&,
                                                  const detail::Peer&);

    void route(httplib::Server& svr, const char* path, Endpoint endpoint) {
        svr.Post(path, [this, endpoint](const httplib::Request& req, httplib::Response& res) {
            if (auto status = takeFailure(req.path)) {
                // Also tells the request log (and anyone reading the headers) why.
                res.set_header(kArmedFailureHeader, "armed");
                sendError(res, *status, "failure armed in the emulator console");
                return;
            }
            auto app = req.has_header("X-API-Key")
                           ? store.appForKey(req.get_header_value("X-API-Key"))
                           : std::nullopt;
            if (!app) {
                sendError(res, 401, "missing or unknown X-API-Key");
                return;
            }
            if (saysJson(req, res)) {
                detail::Peer peer{req.remote_addr, req.remote_port,
                                  req.get_header_value("User-Agent")};
                answer(res, [&] {
                    return (this->*endpoint)(*app, detail::parseObject(req.body), peer);
                });
            }
        });
    }

    std::unique_ptr<httplib::Server> makeServer() {
        auto svr = std::make_unique<httplib::Server>();
        // httplib's default is SO_REUSEPORT, which lets a second emulator share the port and
        // take half the requests. SO_REUSEADDR alone still allows a quick restart.
        svr->set_socket_options([](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        svr->set_payload_max_length(detail::kMaxBodyBytes);
        svr->set_read_timeout(std::chrono::seconds(10));
        route(*svr, "/v1/resolve", &Impl::resolve);
        route(*svr, "/v1/open", &Impl::open);
        route(*svr, "/v1/events", &Impl::event);
        route(*svr, "/v1/events/batch", &Impl::batch);
        route(*svr, "/api/links", &Impl::links);

        svr->Get(R"(/c/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            noStore(res);
            ClickHints hints;
            hints.userAgent = req.get_header_value("User-Agent");
            hints.acceptLanguage = req.get_header_value("Accept-Language");
            hints.os = req.get_param_value("os");
            hints.model = req.get_param_value("model");
            hints.language = req.get_param_value("lang");
            std::string code = req.matches[1];
            auto fp = recordClick(code, hints, req.remote_addr);
            if (!fp) {
                res.status = 404;
                res.set_content("<!doctype html><title>Not found</title><p>No such link.</p>\n",
                                "text/html; charset=utf-8");
                return;
            }
            auto link = detail::htmlEscape(appLink(code, *fp));
            res.set_header("X-Emulator-Fp", *fp);
            res.set_content(
                "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
                "<title>Open in app</title></head><body>\n"
                "<p>Open the app with this link:</p>\n"
                "<p><a id=\"app-link\" href=\"" +
                    link + "\">" + link + "</a></p>\n</body></html>\n",
                "text/html; charset=utf-8");
        });

        serveConsole(*svr);

        // Every refusal is JSON, also the ones httplib makes itself (404 route, 413 body).
        svr->set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (res.body.empty()) {
                sendError(res, res.status, statusText(res.status));
            }
        });
        svr->set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
                std::string what = "internal error";
                try {
                    std::rethrow_exception(ep);
                } catch (const std::exception& e) {
                    what += std::string(": ") + e.what();
                } catch (...) {
                }
                sendError(res, 500, what);
            });
        svr->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
            requestBegins(req);
            return httplib::Server::HandlerResponse::Unhandled;
        });
        svr->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
            try {
                logRequest(req, res);
            } catch (const std::exception&) {
                // The answer has gone out; a log row the database refused is not worth a crash.
            }
            requestLogged(req);
            if (options.log) {
                options.log(req.method + " " + req.path + " " + std::to_string(res.status));
            }
        });
        return svr;
    }
};

Emulator::Emulator(EmulatorOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Emulator::~Emulator() {
    stop();
}

bool Emulator::start() {
    std::lock_guard lock(impl_->lifecycle);
    if (impl_->server) {
        return false;
    }
    auto svr = impl_->makeServer();
    const auto& host = impl_->options.listenAddress;
    int port = impl_->boundPort;
    if (port == 0) {
        port = svr->bind_to_any_port(host);
        if (port < 0) {
            return false;
        }
    } else if (!svr->bind_to_port(host, port)) {
        return false;
    }
    impl_->boundPort = port;
    auto* raw = svr.get();
    impl_->thread = std::thread([raw] { raw->listen_after_bind(); });
    // stop() is only heard once the accept loop runs; wait for it (bounded) so that a stop()
    // right after start() cannot be lost.
    for (int i = 0; i < 5000 && !raw->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    impl_->server = std::move(svr);
    return true;
}

void Emulator::stop() {
    std::unique_ptr<httplib::Server> svr;
    std::thread thread;
    {
        std::lock_guard lock(impl_->lifecycle);
        svr = std::move(impl_->server);
        thread = std::move(impl_->thread);
    }
    if (svr) {
        // The listener first, so that no connection is accepted after the sweep below.
        svr->stop();
        shutDownAcceptedConnections(port());
    }
    if (thread.joinable()) {
        thread.join();
    }
}

bool Emulator::running() const {
    std::lock_guard lock(impl_->lifecycle);
    return impl_->server != nullptr;
}

std::string Emulator::url() const {
    return impl_->origin();
}

int Emulator::port() const {
    std::lock_guard lock(impl_->lifecycle);
    return impl_->boundPort;
}

std::string Emulator::apiKey() const {
    return impl_->keys.front();
}

boost::json::value Emulator::snapshot() const {
    return impl_->store.snapshot();
}

std::string Emulator::createLinkDirect(const std::string& path,
                                       const std::map<std::string, std::string>& data,
                                       const std::optional<std::string>& campaign,
                                       const std::string& apiKey) {
    auto app = apiKey.empty() ? std::optional(impl_->defaultApp) : impl_->store.appForKey(apiKey);
    if (!app) {
        throw std::invalid_argument("unknown API key");
    }
    boost::json::object params;
    for (const auto& [key, value] : data) {
        params[key] = value;
    }
    return impl_->createLink(*app, path, params, campaign);
}

std::optional<std::string> Emulator::click(const std::string& shortCode, const ClickHints& hints) {
    return impl_->recordClick(shortCode, hints, "embedded");
}

std::string Emulator::shortUrl(const std::string& shortCode) const {
    return impl_->shortUrl(shortCode);
}

std::string Emulator::appLink(const std::string& shortCode, const std::string& fp) const {
    return impl_->appLink(shortCode, fp);
}

}  // namespace nimbrel::emulator

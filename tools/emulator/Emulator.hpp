#pragma once
// A local stand-in for the hosted deep-linking service, for development, tests and demos.
//
// It answers the library's endpoints over real HTTP, keeps what it received in its own SQLite
// database, serves click pages for its short links and matches first launches to clicks. At /
// it serves a console page that shows what it received, live, and offers test actions.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace nimbrel::emulator {

struct EmulatorOptions {
    /// Address to listen on. Loopback unless the caller says otherwise on purpose.
    std::string listenAddress = "127.0.0.1";
    /// 0 picks a free port; start() after stop() reuses the port it had.
    int port = 0;
    /// A file path, or ":memory:" for a database that lives as long as the Emulator.
    std::string databasePath = ":memory:";
    /// Keys the service accepts in "X-API-Key", one app each. Empty: kDefaultApiKey alone.
    std::vector<std::string> apiKeys;
    /// How long after a click a first launch can still be matched to it by device description.
    std::chrono::seconds matchWindow{7200};
    /// Scheme of the app link that the click page names ("myapp://open/c/<code>?fp=<fp>").
    std::string appScheme = "myapp";
    /// Source of "now" for click times and the match window; empty means the system clock.
    std::function<std::chrono::system_clock::time_point()> clock;
    /// Receives one line per request served ("POST /v1/open 200"); empty means silent.
    std::function<void(const std::string&)> log;
};

/// What a click page can learn about the device that clicked. Query hints (os, model, lang)
/// stand in for what a real service infers from the browser.
struct ClickHints {
    std::string userAgent;
    std::string acceptLanguage;
    std::string os;
    std::string model;
    std::string language;
};

inline constexpr const char* kDefaultApiKey = "nimbrel-dev-key";

class Emulator {
  public:
    /// Opens (and if needed creates) the database and registers the API keys. Throws
    /// std::runtime_error when the database cannot be opened.
    explicit Emulator(EmulatorOptions options);
    ~Emulator();
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    /// Binds and serves on a thread of its own. Returns false when the address cannot be bound
    /// or it is already running.
    bool start();
    /// Stops serving, ends the connections it accepted (kept-alive and half-read ones too) and
    /// waits for the server thread: well within 100 ms. The database stays open. Idempotent.
    void stop();
    bool running() const;

    /// "http://127.0.0.1:<port>" (the listen address, or loopback when listening on any).
    std::string url() const;
    int port() const;
    /// The first configured API key, which the helpers below act for.
    std::string apiKey() const;

    /// Everything received so far: apps, the request log, links, clicks, installs, deliveries
    /// (with the launch that sent each), events, resolves.
    /// The same document as GET /_emulator/state.
    boost::json::value snapshot() const;

    /// Creates a link as "/api/links" would, for `apiKey` (default: the first key). Returns the
    /// new short code.
    std::string createLinkDirect(const std::string& path,
                                 const std::map<std::string, std::string>& data = {},
                                 const std::optional<std::string>& campaign = std::nullopt,
                                 const std::string& apiKey = {});
    /// Records a click as GET /c/<code> would. Returns the issued fp, or nothing for an
    /// unknown code.
    std::optional<std::string> click(const std::string& shortCode, const ClickHints& hints = {});

    /// "<url()>/c/<code>": the short URL the service hands out.
    std::string shortUrl(const std::string& shortCode) const;
    /// "<scheme>://open/c/<code>?fp=<fp>": the app link a click page names.
    std::string appLink(const std::string& shortCode, const std::string& fp) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::emulator

#pragma once
// The emulator's database: apps and keys, links, clicks, installs, event deliveries.
//
// One connection behind one mutex: the emulator serves a developer, not traffic, and a single
// writer keeps the click-to-install match atomic without further thought.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

struct sqlite3;

namespace nimbrel::emulator::detail {

struct Link {
    std::int64_t id = 0;
    std::int64_t appId = 0;
    std::string shortCode;
    std::string path;
    boost::json::object data;  // string values only
    std::optional<std::string> campaign;
};

/// What a click told us about its device, already normalised for matching.
struct ClickDevice {
    std::string userAgent;
    std::string acceptLanguage;
    std::string remoteAddress;
    std::string os;        // "ios", "android", ... or empty when unknown
    std::string model;     // as hinted, or empty
    std::string language;  // primary language subtag, lower case, or empty
};

/// What a first launch said about its device, normalised the same way as ClickDevice.
struct InstallDevice {
    std::string os;
    std::string model;
    std::string language;
};

/// Where a request came from: its connection and the client's User-Agent. Lets a delivery be
/// traced to the launch that sent it (the events themselves name no device).
struct Peer {
    std::string address;
    int port = 0;
    std::string userAgent;
};

/// One request as the request log keeps it.
struct RequestRecord {
    std::string method;
    std::string path;
    int status = 0;
    bool armedFailure = false;             // refused by a failure armed in the console
    std::optional<std::string> keyPrefix;  // the X-API-Key's first characters; none: no header
    std::int64_t size = 0;                 // body bytes received
};

struct Match {
    std::int64_t clickId = 0;
    std::string matchedBy;  // "fp" or "device"
    Link link;
};

struct Event {
    std::string name;
    std::int64_t linkId = 0;
    std::optional<boost::json::object> data;
};

/// The tables the console pages through.
enum class Table { requests, links, clicks, installs, events, resolves };

/// One page of a table, newest first: rows with an id below `before` (all when 0), at most
/// `limit`, and for events only those whose name contains `nameContains`.
struct PageQuery {
    std::int64_t before = 0;
    std::int64_t limit = 50;
    std::string nameContains;
};

class Store {
  public:
    /// Opens or creates the database at `path` (":memory:" allowed). Throws std::runtime_error.
    explicit Store(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    /// Registers a key (an app of its own) if it is not known yet; returns the app's id.
    std::int64_t ensureApp(const std::string& apiKey, double now);
    std::optional<std::int64_t> appForKey(std::string_view apiKey);

    /// Inserts a link; false when the short code is taken (the caller draws another).
    bool insertLink(std::int64_t appId, const std::string& shortCode, const std::string& path,
                    const boost::json::object& data, const std::optional<std::string>& campaign,
                    double now);
    /// The link with this code; with `appId`, only if it belongs to that app.
    std::optional<Link> findLink(std::string_view shortCode,
                                 std::optional<std::int64_t> appId = std::nullopt);

    void insertClick(std::int64_t linkId, const std::string& fp, const ClickDevice& device,
                     double now);
    void insertResolve(std::int64_t appId, const std::string& shortCode, bool matched, double now);

    /// Records a launch and, when it is a first launch, consumes the click it matches: the
    /// unconsumed click with this fp, otherwise the latest unconsumed click since
    /// `windowStart` whose device description agrees. All in one transaction.
    std::optional<Match> recordOpen(std::int64_t appId, const std::string& deviceInfoJson,
                                    const std::optional<std::string>& fp, bool isFirstLaunch,
                                    const InstallDevice& device, const Peer& peer, double now,
                                    double windowStart);

    /// Records one delivery (a single event or a batch) and its events, with the launch that
    /// sent it: the latest one on the same connection, else the latest from the same address
    /// and User-Agent.
    void recordDelivery(std::int64_t appId, bool batch, const std::vector<Event>& events,
                        const Peer& peer, double now);

    /// Adds a request to the request log.
    void recordRequest(const RequestRecord& request, double now);

    boost::json::object snapshot();

    /// Grows with every write, so that a viewer can tell cheaply whether anything changed.
    std::uint64_t version() const { return version_.load(); }
    /// Rows per table.
    boost::json::object counts();
    /// {"total": rows matching, "items": [...]} for the console. Clicks carry how they matched
    /// or why not yet, judged at `now` with a device window starting at `windowStart`.
    boost::json::object page(Table table, const PageQuery& query, double now, double windowStart);
    /// Forgets everything received (requests, links, clicks, launches, events, resolves); keeps
    /// the apps.
    void clear();

  private:
    std::optional<Match> matchClick(std::int64_t appId, const std::optional<std::string>& fp,
                                    const InstallDevice& device, double windowStart);
    /// How a click, as a page shows it, matched, or why not yet.
    boost::json::object explainClick(const boost::json::object& click, std::int64_t appId,
                                     const std::string& matchedBy, double now, double windowStart);
    /// Why a first launch that came after a click did not take it.
    std::string whyNotTaken(const boost::json::object& click, std::int64_t installId,
                            double window);
    void changed() { version_.fetch_add(1); }

    std::mutex mutex_;
    std::atomic<std::uint64_t> version_{0};
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_;
};

}  // namespace nimbrel::emulator::detail

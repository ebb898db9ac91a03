#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "nimbrel/DeepLinkData.hpp"
#include "nimbrel/Errors.hpp"
#include "nimbrel/Export.hpp"
#include "nimbrel/UserActivity.hpp"

namespace nimbrel {

class Sdk;

NIMBREL_ABI_BEGIN

/// A createLink() failure as the application receives it: the error code, and beside it what
/// the code alone does not tell. The future form throws it; catch it as std::system_error.
/// code() is a NimbrelSDK::CreateLinkError, a NetworkError, a transport error (category "curl",
/// its value exactly libcurl's CURLcode), an answer over the size limit (category
/// "nimbrel.response") or a JSON error. what() is the description to show: code().message(),
/// then libcurl's detailed text in parentheses for a transport error. Converts to
/// std::error_code, so a completion may take either; default-constructed, it means "no error".
class NIMBREL_API LinkError : public std::system_error {
  public:
    LinkError();
    explicit LinkError(std::error_code code, long httpStatus = 0, std::string detail = {});

    /// The HTTP status of the service's last answer for NetworkError::serverError; else 0.
    long httpStatus() const noexcept { return httpStatus_; }
    /// libcurl's detailed text for a transport error ("Failed to connect to 127.0.0.1 port 9
    /// after 0 ms: Couldn't connect to server"); else empty.
    const std::string& detail() const noexcept { return detail_; }
    const char* what() const noexcept override;

    explicit operator bool() const noexcept { return static_cast<bool>(code()); }
    operator std::error_code() const noexcept { return code(); }

  private:
    long httpStatus_ = 0;
    std::string detail_;
    std::string description_;
};

/// The library's entry point: one instance per process, reached through shared().
///
/// Threads: every operation may be called from any thread, returns without waiting for the
/// network and never throws. Callbacks run only on the host's main thread (see
/// HostDescription), one at a time. An exception a callback throws stops there: it never
/// reaches the host's main loop, and costs one error line that names the callback and the
/// exception's what(). The instance lives until the process ends.
class NIMBREL_API NimbrelSDK {
  public:
    /// Called with a resolved link or a deferred match, on the main thread.
    using DeepLinkCallback = std::function<void(const DeepLinkData&)>;
    using StringMap = std::map<std::string, std::string>;

    /// Why createLink() failed, when the failure is the library's own (nimbrel/Errors.hpp).
    using CreateLinkError = nimbrel::CreateLinkError;

    /// What flush() and shutdown() achieved before they returned.
    enum class FlushResult {
        delivered = 1,      ///< every event recorded before the call reached the service
        stored = 2,         ///< not all of them were delivered in time, but all are in the store
        timedOut = 3,       ///< not all delivered, and not all stored: the deadline ended first,
                            ///< or the store is failing (a full disk), which is not waited for
        notConfigured = 4,  ///< configure() has not run, or shutdown() already has
    };

    /// The single instance, created on first use (safe when threads race for it).
    static NimbrelSDK& shared();

    NimbrelSDK(const NimbrelSDK&) = delete;
    NimbrelSDK& operator=(const NimbrelSDK&) = delete;

    /// Configures the library with the service's API key. Only the first call has an effect;
    /// later calls write "[Nimbrel] 이미 초기화되었습니다". Reads the store, starts the batch timer
    /// and records "app.install" (first launch on this installation, which also asks the service
    /// for a deferred deep link) or "app.open". No network I/O happens on the calling thread.
    void configure(std::string_view apiKey);

    /// Registers the callback for resolved links, replacing any earlier one. Allowed before
    /// configure(). A result that arrives while no callback is registered is held (the latest
    /// one only) and goes to the next callback registered, on the main thread.
    void onDeepLink(DeepLinkCallback callback);

    /// Registers the callback for a deferred deep link (first launch only), replacing any
    /// earlier one.
    void onDeferredDeepLink(DeepLinkCallback callback);

    /// Hands over a URL that opened the application. Returns true when its path has the form
    /// /c/<short code> and a resolution was started (the callback follows if it resolves).
    /// An "fp" query parameter is kept for the first-launch deferred match. Before configure()
    /// the link (the latest one) is held and resolved once configure() has run: hand the
    /// launching link over first, then configure.
    bool handleURL(std::string_view url);

    /// Hands over a universal link. Like handleURL() for an activity of type
    /// NSUserActivityTypeBrowsingWeb with a URL; a resolved universal link also records
    /// "app.deeplink".
    bool handleUniversalLink(const UserActivity& activity);

    /// Records an application event. Delivered in batches: when 100 are queued, every 30
    /// seconds, and when the application moves to the background. Undelivered events are kept
    /// in the store across restarts. Costs a lock and an append; in a burst far faster than
    /// the store (200,000 events neither stored nor delivered) a call waits up to 0.5 ms for it.
    void track(std::string_view eventName, std::optional<StringMap> data = std::nullopt);

    /// Asks the service for a short link to `path`. The future holds the short URL exactly as
    /// the service returned it, or throws a LinkError (a std::system_error: see LinkError for
    /// its code and message). Never block the main thread on it.
    std::future<std::string> createLink(std::string path, std::optional<StringMap> data,
                                        std::optional<std::string> campaign);

    /// As above, but calls `completion` on the main thread with the short URL (and an empty
    /// error) or with an empty string and the error. A completion that takes a std::error_code
    /// instead of the LinkError gets its code.
    void createLink(std::string path, std::optional<StringMap> data,
                    std::optional<std::string> campaign,
                    std::function<void(std::string shortUrl, const LinkError& error)> completion);

    /// Tells the library that the application moved to the background: queued events are sent
    /// and saved. Call it from the host's lifecycle hook, on any thread.
    void applicationDidEnterBackground();

    /// Sends every event recorded before the call and waits, at most `timeout`, until the
    /// service has them all (delivered) or, failing that, until they are all in the store
    /// (stored). Safe from any thread, the main thread and callbacks included: the work needs
    /// none of them. Called on one of the library's own threads it does not wait for delivery.
    FlushResult flush(std::chrono::milliseconds timeout);

    /// A flush(timeout), then stops the batch timer, the network thread and the store writer.
    /// Every later call of the library is refused with an error line. Call it at quit, from any
    /// thread; a second call returns notConfigured.
    FlushResult shutdown(std::chrono::milliseconds timeout);

    /// Consent. While off, no event is recorded or sent and no deferred match is asked for;
    /// turning it off deletes the stored pending events and the captured "fp" at once. Link
    /// resolution keeps working. Kept in the store across launches; on by default.
    void setTrackingEnabled(bool enabled);

  private:
    NimbrelSDK();
    ~NimbrelSDK();
    std::shared_ptr<Sdk> sdk_;
};

NIMBREL_ABI_END
}  // namespace nimbrel

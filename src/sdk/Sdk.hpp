#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "desktop/InstanceChannel.hpp"
#include "device/DeviceInfo.hpp"
#include "events/EventTracker.hpp"
#include "net/NetworkClient.hpp"
#include "nimbrel/Host.hpp"
#include "nimbrel/NimbrelSDK.hpp"
#include "platform/ForkGuard.hpp"
#include "platform/NotificationCenter.hpp"
#include "platform/OwnedMutex.hpp"
#include "platform/Runtime.hpp"
#include "platform/TlsRoots.hpp"
#include "sdk/LaunchState.hpp"

namespace nimbrel {

class LineOnce;

// How an Sdk instance is built. The process-wide instance takes the host's description and the
// product's defaults; tests build their own instances with shorter waits.
struct SdkOptions {
    HostDescription host;
    RetryPolicy retry;
    double batchInterval = 30.0;
    EventTracker::Options tracker;
    // Where the standard places of the TLS roots lie (TlsRoots::find): empty, the file system's
    // root; tests give a folder of their own.
    std::string tlsRootsRoot;
};

// The service origin the library talks to unless the host names another.
inline constexpr std::string_view kDefaultBaseURL = "https://api.nimbrel.io";

// The whole behaviour of NimbrelSDK. One instance per process in production (behind
// NimbrelSDK::shared()); tests make as many as they need, each with its own store and main
// thread. The library's lines have one destination per process: the host description that an
// instance takes (at creation when it names a handler or a level, and through describeHost())
// sets it for every instance, the last one winning.
class Sdk : public std::enable_shared_from_this<Sdk> {
  public:
    using DeepLinkCallback = NimbrelSDK::DeepLinkCallback;

    static std::shared_ptr<Sdk> create(SdkOptions options);

    // The process-wide instance: created on first use, never destroyed.
    static const std::shared_ptr<Sdk>& shared();

    // Replaces the host description; refused once the instance has been used.
    bool describeHost(HostDescription host);

    void configure(std::string_view apiKey);
    void onDeepLink(DeepLinkCallback callback);
    void onDeferredDeepLink(DeepLinkCallback callback);
    bool handleURL(std::string_view url);
    bool handleUniversalLink(const UserActivity& activity);
    // `data` is read, not copied: a recording encodes it where it lies.
    void track(std::string_view eventName, const std::optional<StringMap>& data);
    std::future<std::string> createLink(std::string path, std::optional<StringMap> data,
                                        std::optional<std::string> campaign);
    void createLink(std::string path, std::optional<StringMap> data,
                    std::optional<std::string> campaign,
                    std::function<void(std::string, const LinkError&)> completion);
    void applicationDidEnterBackground();
    NimbrelSDK::FlushResult flush(std::chrono::milliseconds timeout);
    NimbrelSDK::FlushResult shutdown(std::chrono::milliseconds timeout);
    void setTrackingEnabled(bool enabled);

    // For tests and diagnostics.
    std::shared_ptr<EventTracker> eventTracker() const;
    std::shared_ptr<LaunchState> storage();
    bool isConfigured() const;
    // How many results wait for a callback (0 to 2: a link and a deferred match).
    int heldResults() const;

    // The single-instance channel of this instance's store (see HostDescription::singleInstance).
    std::string instanceAddress() const;
    // Hands `url` to the running instance of this store: true once it took it.
    bool forwardToRunningInstance(std::string_view url) const;
    // True while this process listens as the store's running instance.
    bool isRunningInstance() const;

  private:
    explicit Sdk(SdkOptions options);

    // The options are fixed at first use (describeHost() is refused from then on): the store
    // and the main thread must not change under running tasks. Call with mutex_ held.
    const SdkOptions& fixOptionsLocked();
    MainThread mainThread() const;
    // The main thread, for a call that uses it: the options are fixed from now on.
    MainThread fixOptionsAndGetMainThread();
    std::optional<std::string> pendingFp() const;
    // True (after an error line) once shutdown() has run; calls then do nothing.
    bool refusedAfterShutdown() const;
    // True in a child forked (without exec) from a process in which this instance had begun
    // (opened its store or started configuring): it then holds the parent's store, threads and
    // locks, which the call must not touch, nor take a lock of this instance's. The call does
    // what it does in a process not configured; the child's first such call writes the
    // not-configured line (`say`). An instance that had begun nothing is the child's own.
    bool inForkedChild(bool say = true) const;
    // Marks the instance begun (see inForkedChild); call before taking any of its locks.
    void begin();
    bool trackingEnabled() const;
    // Stops the tracker, the client and the store; shutdown() and the exit hook end with it.
    void stopEverything(std::chrono::steady_clock::time_point deadline);
    // Where a link came from: an opened URL, or a universal link (whose open is recorded as
    // "app.deeplink" once its callback ran).
    enum class LinkSource { url, universalLink };
    bool handleLink(std::string_view url, LinkSource source);
    // Resolves a link and posts its result to the main thread; `receipt` is written once the
    // request is on its way (or first, by an answer read at once).
    void startResolution(const std::string& shortCode, std::shared_ptr<NetworkClient> client,
                         LinkSource source, std::shared_ptr<LineOnce> receipt);
    // Resolves the link that arrived before configure(), if one did.
    void resolveHeldLink();
    // The TLS roots for the client, looked for once, on the configuring thread, and written
    // about with none of the facade's locks held.
    TlsRoots findTlsRoots() const;
    // Listens for later launches' links when the host asked for a single instance.
    void becomeRunningInstance(const std::string& address);
    void recordEvent(std::string_view eventName, std::optional<StringMap> data);
    // Starts the deferred match; `mark` is the value of the mark this process holds (cleared
    // once answered), empty when none was kept.
    void attemptDeferredMatch(std::string mark);
    // Receives a link-creation result on whatever thread it is known.
    using LinkResultHandler = std::function<void(std::string, LinkError)>;
    void startCreateLink(std::string path, std::optional<StringMap> data,
                         std::optional<std::string> campaign, LinkResultHandler onResult);
    static Task<void> createLinkTask(std::shared_ptr<NetworkClient> client, std::string path,
                                     std::optional<StringMap> data,
                                     std::optional<std::string> campaign,
                                     LinkResultHandler onResult);

    // The application's callbacks and the results that found none. A result that arrives while
    // its callback is not registered is held (the latest of each kind) and handed, once, to the
    // next callback registered for it.
    struct CallbackSlot {
        DeepLinkCallback callback;
        std::optional<DeepLinkData> held;
    };
    // Runs on the main thread: gives `record` to the slot's callback, or holds it.
    void deliver(CallbackSlot Sdk::*slot, DeepLinkData record);
    // Posts deliver() to the main thread, never inline, and runs `after` there once the
    // callback returned (or threw: that does not unwind into the host's loop). A step that the
    // host's dispatcher refuses or drops still runs `after`, where it is dropped.
    void postDelivery(MainThread mainThread, CallbackSlot Sdk::*slot, DeepLinkData record,
                      std::function<void()> after = {});
    void registerCallback(CallbackSlot Sdk::*slot, DeepLinkCallback callback);

    static Task<void> deferredMatchTask(std::shared_ptr<Sdk> self,
                                        std::shared_ptr<NetworkClient> client,
                                        DeviceInfo deviceInfo, std::string mark);

    SdkOptions options_;
    MainThread mainThread_;
    std::shared_ptr<NotificationCenter> notifications_ = std::make_shared<NotificationCenter>();

    // Serialises whole configure() calls, so two racing first calls configure once.
    std::mutex configureMutex_;
    // Serialises opening the store, outside mutex_.
    std::mutex storageOpenMutex_;
    // Read without a lock, by every call first: set in configure() (the tracker, until
    // shutdown, so that recording takes no lock that recording threads share) and at the first
    // use of the store (the process the instance began in). On a cache line of their own: the
    // mutex below is taken by other threads while recordings read these.
    alignas(64) std::atomic<EventTracker*> live_{nullptr};
    std::atomic<bool> trackingEnabled_{true};  // read from the store when it is opened
    std::atomic<bool> began_{false};
    mutable std::atomic<std::uint32_t> generation_{ForkGuard::generation()};
    mutable std::atomic<bool> saidInChild_{false};

    // Guards every field below (and the writes of trackingEnabled_): the facade is called from
    // any thread.
    alignas(64) mutable OwnedMutex<std::mutex> mutex_;
    bool frozen_ = false;
    std::shared_ptr<LaunchState> storage_;
    std::shared_ptr<NetworkClient> networkClient_;
    std::shared_ptr<EventTracker> eventTracker_;
    std::optional<DeviceInfo> deviceInfo_;
    bool isConfigured_ = false;
    bool shutDown_ = false;
    CallbackSlot deepLink_;
    CallbackSlot deferredDeepLink_;
    std::optional<std::string> pendingFp_;
    // The latest link handed over before configure(), resolved once it has run.
    struct HeldLink {
        std::string shortCode;
        LinkSource source;
    };
    std::optional<HeldLink> heldLink_;
    std::unique_ptr<instance_channel::Listener> instance_;
    // The store's and the instance channel's files, which a forked child closes.
    std::vector<std::unique_ptr<ForkGuard::InheritedFiles>> inheritedFiles_;
};

}  // namespace nimbrel

// Sdk: the facade's behaviour: the host description, configure, a forked child's calls, links
// (one held before configure) and their callbacks, the running instance's channel, events,
// link creation, the background move, flush, shutdown and consent.
#include "sdk/Sdk.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "events/EventDelivery.hpp"
#include "events/StoredLaunch.hpp"
#include "links/DeepLinkHandler.hpp"
#include "links/DeferredDeepLinkMatcher.hpp"
#include "links/LinkCreator.hpp"
#include "nimbrel/RunLoop.hpp"
#include "platform/ExitHook.hpp"
#include "platform/Guarded.hpp"
#include "platform/KeyValueStore.hpp"
#include "platform/NimbrelLog.hpp"
#include "platform/Text.hpp"
#include "platform/Url.hpp"

namespace nimbrel {
namespace {

constexpr std::string_view kNotConfigured = "SDK가 초기화되지 않았습니다";
constexpr std::string_view kShutDown = "SDK가 종료되었습니다";
constexpr std::string_view kConfigureInForkedChild =
    "SDK를 사용하던 프로세스에서 fork된 자식 프로세스에서는 초기화할 수 없습니다";
// Bounds on what a host hands in: a longer key could never be sent (libcurl refuses a request
// head of 1 MiB), and a short code or fp this long is no link the service made.
constexpr std::size_t kMaxApiKeyBytes = 8 * 1024;
constexpr std::size_t kMaxLinkValueBytes = 4 * 1024;

// How long a background move may hold the host's thread while the writer stores what is left.
constexpr auto kBackgroundStoreLimit = std::chrono::seconds(2);
// Of the exit hook's deadline, what a last delivery leaves to the writer and the threads' stop.
constexpr auto kExitStoreShare = std::chrono::milliseconds(400);

NimbrelSDK::FlushResult toResult(EventTracker::FlushOutcome outcome) {
    switch (outcome) {
        case EventTracker::FlushOutcome::delivered:
            return NimbrelSDK::FlushResult::delivered;
        case EventTracker::FlushOutcome::stored:
            return NimbrelSDK::FlushResult::stored;
        case EventTracker::FlushOutcome::timedOut:
        case EventTracker::FlushOutcome::notStored:  // not kept either way: the host's answer
            break;
    }
    return NimbrelSDK::FlushResult::timedOut;
}

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
    return std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(0));
}

MainDispatcher dispatcherOf(const HostDescription& host) {
    if (host.mainThreadDispatcher) {
        return host.mainThreadDispatcher;
    }
    return RunLoop::main().dispatcher();
}

bool isHttps(std::string_view url) {
    constexpr std::string_view scheme = "https:";
    return url.size() >= scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace

std::shared_ptr<Sdk> Sdk::create(SdkOptions options) {
    return std::shared_ptr<Sdk>(new Sdk(std::move(options)));
}

const std::shared_ptr<Sdk>& Sdk::shared() {
    // Never destroyed: tasks that outlive main() may still reach it.
    static auto* instance = new std::shared_ptr<Sdk>(Sdk::create(SdkOptions{}));
    return *instance;
}

Sdk::Sdk(SdkOptions options)
    : options_(std::move(options)), mainThread_(dispatcherOf(options_.host)) {
    if (options_.host.logHandler || options_.host.minimumLogLevel != LogLevel::info) {
        NimbrelLog::setDestination(options_.host.logHandler, options_.host.minimumLogLevel);
    }
}

bool Sdk::describeHost(HostDescription host) {
    if (inForkedChild()) {
        return false;
    }
    LogHandler handler = host.logHandler;
    const LogLevel minimum = host.minimumLogLevel;
    bool taken = false;
    {
        std::lock_guard lock(mutex_);
        if (!frozen_) {
            options_.host = std::move(host);
            mainThread_ = MainThread(dispatcherOf(options_.host));
            frozen_ = true;
            taken = true;
        }
    }
    if (!taken) {
        NimbrelLog::error("호스트 설명은 SDK를 사용하기 전에 한 번만 할 수 있습니다");
        return false;
    }
    // Lines go where this host says from now on (there is one destination per process). Set
    // outside the lock: the handler that it replaces is released here.
    NimbrelLog::setDestination(std::move(handler), minimum);
    return true;
}

const SdkOptions& Sdk::fixOptionsLocked() {
    mutex_.assertHeld();
    frozen_ = true;
    return options_;
}

std::shared_ptr<LaunchState> Sdk::storage() {
    begin();
    std::string path;
    {
        std::lock_guard lock(mutex_);
        if (storage_) {
            return storage_;
        }
        const auto& host = fixOptionsLocked().host;
        path = host.storePath.empty() ? KeyValueStore::defaultPath() : host.storePath;
    }
    // Opened outside mutex_: a slow or damaged store file must not hold up the main thread's
    // callbacks, which read the facade's fields.
    std::lock_guard<std::mutex> opening(storageOpenMutex_);
    {
        std::lock_guard lock(mutex_);
        if (storage_) {
            return storage_;
        }
    }
    auto opened = std::make_shared<LaunchState>(KeyValueStore::open(path));
    const bool tracking = StoredLaunch::trackingEnabled(*opened->store());
    // Before the journal opens its streams' lock file beside the store.
    auto inherited = std::make_unique<ForkGuard::InheritedFiles>(path);
    std::lock_guard lock(mutex_);
    storage_ = std::move(opened);
    trackingEnabled_.store(tracking);
    inheritedFiles_.push_back(std::move(inherited));
    return storage_;
}

std::shared_ptr<EventTracker> Sdk::eventTracker() const {
    std::lock_guard lock(mutex_);
    return eventTracker_;
}

MainThread Sdk::mainThread() const {
    std::lock_guard lock(mutex_);
    return mainThread_;
}

MainThread Sdk::fixOptionsAndGetMainThread() {
    std::lock_guard lock(mutex_);
    fixOptionsLocked();
    return mainThread_;
}

std::optional<std::string> Sdk::pendingFp() const {
    std::lock_guard lock(mutex_);
    return pendingFp_;
}

bool Sdk::isConfigured() const {
    std::lock_guard lock(mutex_);
    return isConfigured_;
}

bool Sdk::refusedAfterShutdown() const {
    {
        std::lock_guard lock(mutex_);
        if (!shutDown_) {
            return false;
        }
    }
    if (!ExitHook::exiting()) {
        NimbrelLog::error(kShutDown);
    }
    return true;
}

bool Sdk::trackingEnabled() const {
    return trackingEnabled_.load();
}

void Sdk::begin() {
    ForkGuard::install();
    began_.store(true);
}

bool Sdk::inForkedChild(bool say) const {
    const std::uint32_t now = ForkGuard::generation();
    std::uint32_t mine = generation_.load(std::memory_order_relaxed);
    if (now == mine) {
        return false;
    }
    if (!began_.load()) {
        // It holds nothing of the parent's: it is this process's own from now on.
        generation_.compare_exchange_strong(mine, now);
        return false;
    }
    if (generation_.load() == now) {
        return false;  // another call took it over here just before it began
    }
    if (say && !saidInChild_.exchange(true)) {
        NimbrelLog::error(kNotConfigured);
    }
    return true;
}

int Sdk::heldResults() const {
    std::lock_guard lock(mutex_);
    return (deepLink_.held ? 1 : 0) + (deferredDeepLink_.held ? 1 : 0);
}

void Sdk::configure(std::string_view apiKey) {
    // The parent's store, threads and libcurl are not the child's, and the child cannot set
    // up its own beside them: another thread may have held SQLite's or the TLS library's
    // process-wide locks at the fork.
    if (inForkedChild(false)) {
        NimbrelLog::error(kConfigureInForkedChild);
        return;
    }
    begin();
    std::lock_guard<std::mutex> configureLock(configureMutex_);
    if (refusedAfterShutdown()) {
        return;
    }
    if (isConfigured()) {
        NimbrelLog::info("이미 초기화되었습니다");
        return;
    }
    if (apiKey.size() > kMaxApiKeyBytes) {
        NimbrelLog::error("API 키가 8 KiB를 넘어 초기화하지 않았습니다");
        return;
    }
    auto storage = this->storage();
    TlsRoots roots = findTlsRoots();
    std::unique_lock lock(mutex_);
    const SdkOptions& options = fixOptionsLocked();
    MainThread mainThread = mainThread_;

    // The client: on the host's service origin when one was given, else the product's.
    std::string baseURL = options.host.serviceBaseURL.empty() ? std::string(kDefaultBaseURL)
                                                              : options.host.serviceBaseURL;
    // Sets up libcurl's process-wide state on this thread, before any thread of the library.
    networkClient_ = NetworkClient::create(std::move(baseURL), std::string(apiKey), options.retry,
                                           std::move(roots));
    auto client = networkClient_;
    auto trackerOptions = options.tracker;
    // The first-launch decision is the journal's opening transaction's: of many processes
    // starting on one store, exactly one stores "app.install".
    trackerOptions.firstLaunchEvent = "app.install";
    trackerOptions.consenting = trackingEnabled();
    lock.unlock();
    // After libcurl's init, so that our exit handler runs before libcurl's and TLS's own.
    ExitHook::install();
    ExitHook::add(weak_from_this(), [weak = weak_from_this()](auto deadline) {
        if (auto self = weak.lock()) {
            // A store that cannot keep what is queued: the service may still take it. The
            // writer's last try and the threads' stop keep a part of the deadline.
            if (auto tracker = self->eventTracker()) {
                tracker->deliverIfStoreFails(deadline - kExitStoreShare);
            }
            self->stopEverything(deadline);
        }
    });

    // The tracker starts over the events an earlier process left undelivered.
    auto tracker = EventTracker::create(std::make_shared<EventDelivery>(client), storage->store(),
                                        mainThread, notifications_, trackerOptions);
    auto deviceInfo = DeviceInfo::collect(options.host);

    lock.lock();
    eventTracker_ = tracker;
    deviceInfo_ = deviceInfo;
    isConfigured_ = true;
    live_.store(tracker.get());
    lock.unlock();

    tracker->startBatchTimer(options.batchInterval);

    std::string line = "SDK 초기화 완료 (apiKey: ";
    line += text::firstGraphemes(apiKey, 8);
    line += "...)";
    NimbrelLog::info(line);

    // On a first launch the flag and "app.install" are stored in one transaction (the
    // tracker's opening one): a process that ends at any moment is either taken for a first
    // launch again or sends the event. Only the process that stored it runs the match, and the
    // mark of the match stored with them stays until an answer came: a later launch that finds
    // it left by a process that ended asks once more. A store that could not be written then
    // keeps no mark.
    switch (tracker->firstLaunch()) {
        case EventTracker::FirstLaunch::first:
            attemptDeferredMatch(tracker->deferredMatchMark());
            break;
        case EventTracker::FirstLaunch::firstWithoutConsent:
            break;  // no consent: no match and no event, ever, for it
        case EventTracker::FirstLaunch::later:
            recordEvent("app.open", std::nullopt);
            if (tracker->asksDeferredMatchAgain()) {
                NimbrelLog::info("[디퍼드] 첫 실행의 매칭 요청이 응답을 받지 못해 다시 요청합니다");
                attemptDeferredMatch(tracker->deferredMatchMark());
            }
            break;
        case EventTracker::FirstLaunch::undecided:
            break;  // not reached: this tracker keeps the launch state (firstLaunchEvent)
    }
    // After the launch's own requests: the opening link's fp has gone with the match.
    resolveHeldLink();
    if (options.host.singleInstance) {
        becomeRunningInstance(instanceAddress());
    }
}

TlsRoots Sdk::findTlsRoots() const {
    std::string caCertificatesPath;
    std::string root;
    std::string origin;
    {
        std::lock_guard lock(mutex_);
        caCertificatesPath = options_.host.caCertificatesPath;
        root = options_.tlsRootsRoot;
        origin = options_.host.serviceBaseURL.empty() ? std::string(kDefaultBaseURL)
                                                      : options_.host.serviceBaseURL;
    }
    TlsRoots roots = TlsRoots::find(caCertificatesPath, root);
    // An HTTP origin (the local emulator) needs no roots: the host is told only when its
    // service's certificate cannot be checked.
    if (roots.source == TlsRoots::Source::none && isHttps(origin)) {
        NimbrelLog::error(TlsRoots::kNoneFound);
    }
    return roots;
}

std::string Sdk::instanceAddress() const {
    std::string path;
    if (inForkedChild(false)) {
        path = options_.host.storePath;  // fixed once begun; the lock may be a parent thread's
    } else {
        std::lock_guard lock(mutex_);
        path = options_.host.storePath;
    }
    return instance_channel::addressFor(path.empty() ? KeyValueStore::defaultPath() : path);
}

bool Sdk::forwardToRunningInstance(std::string_view url) const {
    return instance_channel::forward(instanceAddress(), url);
}

bool Sdk::isRunningInstance() const {
    std::lock_guard lock(mutex_);
    return instance_ != nullptr;
}

void Sdk::becomeRunningInstance(const std::string& address) {
    {
        auto inherited = std::make_unique<ForkGuard::InheritedFiles>(address);
        std::lock_guard lock(mutex_);
        inheritedFiles_.push_back(std::move(inherited));
    }
    // Each forwarded URL is handled on the main thread, as the host would hand it over.
    auto listener = instance_channel::listen(address, [weak = weak_from_this()](std::string url) {
        if (auto self = weak.lock()) {
            self->mainThread().post([weak, url = std::move(url)] {
                if (auto sdk = weak.lock()) {
                    sdk->handleURL(url);
                }
            });
        }
    });
    {
        std::lock_guard lock(mutex_);
        if (!shutDown_) {
            instance_ = std::move(listener);
        }
    }
    // A listener that came too late stops here, outside the lock its thread may be waiting for.
    listener.reset();
}

void Sdk::onDeepLink(DeepLinkCallback callback) {
    registerCallback(&Sdk::deepLink_, std::move(callback));
}

void Sdk::onDeferredDeepLink(DeepLinkCallback callback) {
    registerCallback(&Sdk::deferredDeepLink_, std::move(callback));
}

void Sdk::registerCallback(CallbackSlot Sdk::*slot, DeepLinkCallback callback) {
    if (inForkedChild(false)) {
        return;  // nothing arrives in the child
    }
    std::optional<DeepLinkData> held;
    std::optional<MainThread> mainThread;
    {
        std::lock_guard lock(mutex_);
        (this->*slot).callback = std::move(callback);
        if ((this->*slot).callback && (this->*slot).held) {
            held = std::move((this->*slot).held);
            (this->*slot).held.reset();
            mainThread = mainThread_;
        }
    }
    if (held) {
        // Never inline, also on the main thread: the callback runs after this call returns, as
        // a freshly resolved link's would.
        postDelivery(*mainThread, slot, std::move(*held));
    }
}

namespace {

// Runs its step once: when asked, or else when the last copy of the main-thread step that
// holds it is destroyed unrun (a dispatcher that refused or dropped the step).
class RunOnce {
  public:
    explicit RunOnce(std::function<void()> step) : step_(std::move(step)) {}
    ~RunOnce() { run(); }
    RunOnce(const RunOnce&) = delete;
    RunOnce& operator=(const RunOnce&) = delete;
    void run() noexcept {
        std::function<void()> step = std::move(step_);
        step_ = nullptr;
        if (step) {
            try {
                step();
            } catch (...) {
                // Recording never throws to its caller; nothing may escape a destructor.
            }
        }
    }

  private:
    std::function<void()> step_;
};

}  // namespace

void Sdk::postDelivery(MainThread mainThread, CallbackSlot Sdk::*slot, DeepLinkData record,
                       std::function<void()> after) {
    // The step owns the only reference: a dispatcher that drops the step (at once, inside
    // post) has the library's part done before it returns, not once this function does.
    auto then = after ? std::make_shared<RunOnce>(std::move(after)) : nullptr;
    mainThread.post([self = shared_from_this(), slot, record = std::move(record),
                     then = std::move(then)]() mutable {
        // Nothing unwinds into the host's main loop (the callback's own exceptions stop in
        // deliver()).
        guarded([&] { self->deliver(slot, std::move(record)); });
        if (then) {
            then->run();
        }
    });
}

void Sdk::deliver(CallbackSlot Sdk::*slot, DeepLinkData record) {
    if (inForkedChild(false)) {
        return;
    }
    DeepLinkCallback callback;
    {
        std::lock_guard lock(mutex_);
        callback = (this->*slot).callback;
        if (!callback) {
            // Nobody to take it yet: it waits for the next registration, replacing an older one.
            (this->*slot).held = std::move(record);
            return;
        }
    }
    guardedCallback(slot == &Sdk::deepLink_ ? "onDeepLink" : "onDeferredDeepLink",
                    [&] { callback(record); });
}

bool Sdk::handleURL(std::string_view url) {
    return handleLink(url, LinkSource::url);
}

bool Sdk::handleUniversalLink(const UserActivity& activity) {
    if (activity.activityType != NSUserActivityTypeBrowsingWeb) {
        return false;
    }
    if (!activity.webpageURL) {
        return false;
    }
    return handleLink(*activity.webpageURL, LinkSource::universalLink);
}

// A line that two threads may each be first to need: written once, by whichever comes first.
class LineOnce {
  public:
    explicit LineOnce(std::string text) : text_(std::move(text)) {}
    void write() {
        std::call_once(once_, [this] { NimbrelLog::info(text_); });
    }

  private:
    std::once_flag once_;
    std::string text_;
};

bool Sdk::handleLink(std::string_view url, LinkSource source) {
    auto shortCode = DeepLinkHandler::parseShortCode(url);
    if (!shortCode || inForkedChild() || refusedAfterShutdown()) {
        return false;
    }
    if (shortCode->size() > kMaxLinkValueBytes) {
        NimbrelLog::error("단축 코드가 4 KiB를 넘어 링크를 처리하지 않았습니다");
        return false;
    }

    // The first query item named exactly "fp" counts, even when it has no value.
    // The fp serves attribution only: without consent it is not kept. Consent is read from the
    // store first (a link may be the process's first call), which saving the fp opens anyway.
    std::optional<std::string> fp;
    // Without a "?" there is no query to parse: a plain link is parsed once.
    if (auto items =
            url.find('?') == std::string_view::npos ? std::nullopt : url::queryItems(url, "fp", 1);
        items && !items->empty()) {
        if (items->front().value && items->front().value->size() > kMaxLinkValueBytes) {
            NimbrelLog::error("fp가 4 KiB를 넘어 링크를 처리하지 않았습니다");
            return false;
        }
        storage();
        if (trackingEnabled()) {
            fp = items->front().value;
        }
    }

    std::shared_ptr<NetworkClient> client;
    {
        std::lock_guard lock(mutex_);
        if (fp) {
            pendingFp_ = *fp;
        }
        client = networkClient_;
        if (!client) {
            // A cold start hands over the opening link before configure(): it is held (the
            // latest one) and resolved once configure() has run. Decided under the lock that
            // configure() sets the client with, so no link falls between the two.
            heldLink_ = HeldLink{*shortCode, source};
        }
    }
    if (fp) {
        storage()->saveFp(*fp);
        NimbrelLog::info("fp 파라미터 저장: " + text::firstGraphemes(*fp, 16) + "...");
    }

    std::string text(source == LinkSource::url ? "URL 수신: " : "Universal Link 수신: ");
    text += *shortCode;
    auto receipt = std::make_shared<LineOnce>(std::move(text));

    if (!client) {
        receipt->write();
        NimbrelLog::info("초기화 후에 링크를 처리합니다");
        return true;
    }
    startResolution(*shortCode, std::move(client), source, std::move(receipt));
    return true;
}

void Sdk::resolveHeldLink() {
    std::optional<HeldLink> held;
    std::shared_ptr<NetworkClient> client;
    {
        std::lock_guard lock(mutex_);
        held = std::move(heldLink_);
        heldLink_.reset();
        client = networkClient_;
    }
    if (!held || !client) {
        return;
    }
    // Its receipt line was written when it arrived; this one says that its resolution starts.
    auto line = std::make_shared<LineOnce>("초기화 전에 받은 링크 처리: " + held->shortCode);
    startResolution(held->shortCode, std::move(client), held->source, std::move(line));
}

void Sdk::startResolution(const std::string& shortCode, std::shared_ptr<NetworkClient> client,
                          LinkSource source, std::shared_ptr<LineOnce> receipt) {
    // The answer is read where it arrives and its callback posted to the main thread from there:
    // no hop through the pool on either side.
    DeepLinkHandler::resolve(
        shortCode, client,
        [weak = weak_from_this(), source, shortCode](std::optional<DeepLinkData> record) {
            std::shared_ptr<Sdk> self = weak.lock();
            if (!record || !self) {
                return;
            }
            std::function<void()> recordOpen;
            if (source == LinkSource::universalLink) {
                recordOpen = [self, shortCode] {
                    self->recordEvent("app.deeplink", StringMap{{"short_code", shortCode}});
                };
            }
            self->postDelivery(self->mainThread(), &Sdk::deepLink_, std::move(*record),
                               std::move(recordOpen));
        },
        [receipt] { receipt->write(); });
    // The receipt line goes to the console once the request is on its way, so that the network
    // thread sends it meanwhile. An answer read first (at once, here, when the client stopped)
    // wrote the line before any of its own.
    receipt->write();
}

void Sdk::recordEvent(std::string_view eventName, std::optional<StringMap> data) {
    if (inForkedChild(false)) {
        return;  // a parent's step that a forked child ran or dropped
    }
    std::shared_ptr<EventTracker> tracker;
    bool tracking = false;
    {
        std::lock_guard lock(mutex_);
        tracker = eventTracker_;  // set when configure() completes
        tracking = trackingEnabled_.load();
    }
    if (!tracker) {
        NimbrelLog::error(kNotConfigured);
        return;
    }
    if (tracking) {
        tracker->track(eventName, std::nullopt, std::move(data));
    }
}

void Sdk::track(std::string_view eventName, const std::optional<StringMap>& data) {
    // A configured process reaches its tracker through one atomic, taking no lock that other
    // recording threads take (the facade's mutex, taken twice a call, made the public call five
    // times the tracker's own cost on 4 threads). The state it stands for is set and cleared
    // under mutex_ with the flags the other path reads, so either path records or refuses
    // alike.
    if (EventTracker* tracker = live_.load(std::memory_order_acquire);
        tracker && ForkGuard::generation() == generation_.load(std::memory_order_relaxed)) {
        if (trackingEnabled_.load(std::memory_order_acquire)) {
            tracker->track(eventName, std::nullopt, data);
        }
        return;
    }
    if (!inForkedChild() && !refusedAfterShutdown()) {
        recordEvent(eventName, data);
    }
}

void Sdk::attemptDeferredMatch(std::string mark) {
    std::shared_ptr<NetworkClient> client;
    std::optional<DeviceInfo> deviceInfo;
    {
        std::lock_guard lock(mutex_);
        client = networkClient_;
        deviceInfo = deviceInfo_;
    }
    if (client && deviceInfo) {
        spawnDetached(
            deferredMatchTask(shared_from_this(), std::move(client), *deviceInfo, std::move(mark)));
    }
}

Task<void> Sdk::deferredMatchTask(std::shared_ptr<Sdk> self, std::shared_ptr<NetworkClient> client,
                                  DeviceInfo deviceInfo, std::string mark) {
    // A value captured in this process wins; the stored one is then left where it is. The
    // stored one is read, not taken: a launch that ends before the answer leaves it to the
    // launch that asks again.
    std::optional<std::string> fp = self->pendingFp();
    std::shared_ptr<LaunchState> storage = self->storage();
    MainThread mainThread = self->mainThread();
    std::optional<std::string> storedFp;
    if (!fp) {
        storedFp = storage->peekFp();
        fp = storedFp;
    }

    DeferredDeepLinkMatcher matcher{std::move(client), std::move(deviceInfo)};
    auto outcome = co_await matcher.match(std::move(fp));
    if (!outcome.answered) {
        co_return;  // the mark stays: the next launch asks again
    }
    // Off the network thread: the store may wait for another process's lock. Before the
    // callback, so that a callback that ran is never asked for again.
    co_await boost::asio::post(backgroundExecutor(), boost::asio::use_awaitable);
    storage->deferredMatchAnswered(mark, storedFp);
    if (!outcome.record) {
        co_return;
    }
    NimbrelLog::info("디퍼드 딥링크 매칭 성공: " + outcome.record->path());
    self->postDelivery(std::move(mainThread), &Sdk::deferredDeepLink_, std::move(*outcome.record));
}

Task<void> Sdk::createLinkTask(std::shared_ptr<NetworkClient> client, std::string path,
                               std::optional<StringMap> data, std::optional<std::string> campaign,
                               LinkResultHandler onResult) {
    auto created = co_await LinkCreator::create(std::move(client), std::move(path), std::move(data),
                                                std::move(campaign));
    onResult(std::move(created.shortUrl),
             LinkError(created.error, created.httpStatus, std::move(created.detail)));
}

void Sdk::startCreateLink(std::string path, std::optional<StringMap> data,
                          std::optional<std::string> campaign, LinkResultHandler onResult) {
    if (inForkedChild(false)) {
        onResult({}, LinkError(NimbrelSDK::CreateLinkError::notConfigured));
        return;
    }
    std::shared_ptr<NetworkClient> client;
    {
        std::lock_guard lock(mutex_);
        client = networkClient_;
    }
    if (!client || refusedAfterShutdown()) {
        onResult({}, LinkError(NimbrelSDK::CreateLinkError::notConfigured));
        return;
    }
    spawnDetached(createLinkTask(std::move(client), std::move(path), std::move(data),
                                 std::move(campaign), std::move(onResult)));
}

std::future<std::string> Sdk::createLink(std::string path, std::optional<StringMap> data,
                                         std::optional<std::string> campaign) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    startCreateLink(std::move(path), std::move(data), std::move(campaign),
                    [promise](std::string shortUrl, LinkError error) {
                        if (error) {
                            promise->set_exception(std::make_exception_ptr(std::move(error)));
                        } else {
                            promise->set_value(std::move(shortUrl));
                        }
                    });
    return future;
}

void Sdk::createLink(std::string path, std::optional<StringMap> data,
                     std::optional<std::string> campaign,
                     std::function<void(std::string, const LinkError&)> completion) {
    // In a forked child the options are fixed already (the instance had begun) and the lock
    // may be a parent thread's.
    MainThread mainThread = inForkedChild(false) ? mainThread_ : fixOptionsAndGetMainThread();
    auto shared =
        std::make_shared<std::function<void(std::string, const LinkError&)>>(std::move(completion));
    startCreateLink(
        std::move(path), std::move(data), std::move(campaign),
        [mainThread, shared](std::string shortUrl, LinkError error) {
            mainThread.post([shared, shortUrl = std::move(shortUrl), error = std::move(error)] {
                if (*shared) {
                    guardedCallback("createLink 완료", [&] { (*shared)(shortUrl, error); });
                }
            });
        });
}

void Sdk::applicationDidEnterBackground() {
    if (inForkedChild(false) || refusedAfterShutdown()) {
        return;
    }
    MainThread mainThread = fixOptionsAndGetMainThread();
    // Stored before returning: the host may be suspended or end right after this call, before
    // its main loop delivers the notification below.
    if (auto tracker = eventTracker()) {
        tracker->storeNow(std::chrono::steady_clock::now() + kBackgroundStoreLimit);
    }
    // Observers expect the notification on the main thread, whatever thread the host calls from.
    mainThread.post([notifications = notifications_] {
        notifications->post(UIApplicationDidEnterBackgroundNotification);
    });
}

NimbrelSDK::FlushResult Sdk::flush(std::chrono::milliseconds timeout) {
    if (inForkedChild() || refusedAfterShutdown()) {
        return NimbrelSDK::FlushResult::notConfigured;
    }
    auto tracker = isConfigured() ? eventTracker() : nullptr;
    if (!tracker) {
        NimbrelLog::error(kNotConfigured);
        return NimbrelSDK::FlushResult::notConfigured;
    }
    return toResult(tracker->flushAndWait(deadlineAfter(timeout)));
}

NimbrelSDK::FlushResult Sdk::shutdown(std::chrono::milliseconds timeout) {
    if (inForkedChild()) {
        return NimbrelSDK::FlushResult::notConfigured;
    }
    // Serialised with configure(): a configuration under way ends before the shutdown starts.
    std::lock_guard<std::mutex> configureLock(configureMutex_);
    if (refusedAfterShutdown()) {
        return NimbrelSDK::FlushResult::notConfigured;
    }
    auto tracker = isConfigured() ? eventTracker() : nullptr;
    auto result = NimbrelSDK::FlushResult::notConfigured;
    if (tracker) {
        result = toResult(tracker->flushAndWait(deadlineAfter(timeout)));
    } else {
        NimbrelLog::error(kNotConfigured);
    }
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
        live_.store(nullptr);
        fixOptionsLocked();  // describeHost() is refused from now on, as every other call
    }
    // Whatever the flush left is stored already; this only waits for the threads.
    stopEverything(std::chrono::steady_clock::now() + ExitHook::kDeadline);
    return result;
}

void Sdk::stopEverything(std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<EventTracker> tracker;
    std::shared_ptr<NetworkClient> client;
    std::shared_ptr<LaunchState> storage;
    std::unique_ptr<instance_channel::Listener> instance;
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
        live_.store(nullptr);
        tracker = eventTracker_;
        client = networkClient_;
        storage = storage_;
        instance = std::move(instance_);
    }
    instance.reset();  // no more links from later launches; the channel is removed
    if (tracker) {
        tracker->stop(deadline);  // stores what is left, then ends the writer
    }
    if (client) {
        client->stop();
    }
    if (storage) {
        storage->store()->close();
    }
}

void Sdk::setTrackingEnabled(bool enabled) {
    if (inForkedChild() || refusedAfterShutdown()) {
        return;
    }
    auto storage = this->storage();
    StoredLaunch::setTrackingEnabled(*storage->store(), enabled);
    std::shared_ptr<EventTracker> tracker;
    {
        std::lock_guard lock(mutex_);
        trackingEnabled_.store(enabled);
        tracker = eventTracker_;
        if (!enabled) {
            pendingFp_.reset();
        }
    }
    if (enabled) {
        return;
    }
    // Withdrawn: what was recorded or captured goes now, in memory and in the store, and no
    // later launch asks for a deferred match this one did not have answered.
    storage->clearFp();
    StoredLaunch::forgetStored(storage->store(), tracker.get());
}

}  // namespace nimbrel

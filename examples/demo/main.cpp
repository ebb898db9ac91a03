// nimbrel-demo: the library's whole story against an embedded local service emulator.
//
// A link is created and clicked before the app is installed; the first launch gets it as a
// deferred deep link; links opened later arrive through the callbacks; events are delivered in
// batches, survive the service going away, and survive the app process ending. The app side
// uses only the public header <nimbrel/nimbrel.hpp>; the emulator plays the hosted service.
//
// Run without arguments. The demo re-executes itself for the second launch. With --desktop it
// tells a Linux desktop app's story instead: a click in a desktop browser opens the app, a
// second click starts a second process that forwards its link to the running instance.

#include <nimbrel/nimbrel.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <httplib.h>
#include <boost/json.hpp>

#include "emulator/Emulator.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using nimbrel::NimbrelSDK;
using nimbrel::RunLoop;
using Clock = std::chrono::steady_clock;

// Both sides share this value: startService hands it to the emulator as its one API key and each
// story passes it to configure. Changing just one of those uses would leave the app and the
// service with different keys.
constexpr const char* kApiKey = "demo-app-key";
// The marker tells main which part of the story a process plays. It travels as argv[1], followed
// by the data directory and the port, so main expects argc to be 4 with it.
constexpr const char* kSecondLaunch = "--second-launch";
constexpr const char* kDesktop = "--desktop";
constexpr const char* kDesktopSecondLaunch = "--desktop-second-launch";
// Dynamic initialization of this global runs before main on the thread that will run main, so the
// callbacks can compare their own thread id with it later.
const std::thread::id kMainThread = std::this_thread::get_id();

// Failed checks add up here and decide the exit status. The count lives in one process: exec
// starts again at 0, which is why firstLaunch looks at it before relaunching.
int failures = 0;

void step(const std::string& title) {
    std::cout << "\n== " << title << std::endl;
}

void say(const std::string& line) {
    std::cout << "   " << line << std::endl;
}

// A failed check is printed and counted but does not stop the story. The result is returned so
// that a caller can guard what depends on it, such as reading inbox.deferred.front(), which needs
// a non-empty vector.
bool check(bool ok, const std::string& what) {
    std::cout << "   " << (ok ? "ok   " : "FAIL ") << what << std::endl;
    if (!ok) {
        ++failures;
    }
    return ok;
}

// Pumps the main thread until `condition` holds or `timeout` passes. RunLoop::runUntil only
// re-checks after a step, so the wait is cut into short slices to also see changes that the
// service side makes without posting anything.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    // With a 20 s timeout and 50 ms slices the condition gets about 400 rounds at most. It may be
    // evaluated many times, so it must have no side effects. The last evaluation after the loop
    // catches a change made during the final slice, and gives a timeout of zero one look at the
    // condition.
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (RunLoop::main().runUntil(condition, 50ms)) {
            return true;
        }
    }
    return condition();
}

// The condition never holds, so the main loop runs for the whole span and the false result is
// ignored. A span of 1500 ms takes about 30 slices of 50 ms.
void pumpFor(std::chrono::milliseconds span) {
    pumpUntil([] { return false; }, span);
}

// What reached the app's callbacks, and on which thread.
struct Inbox {
    // The mutex covers the two vectors and the flag while a callback writes them and while the
    // counts are read. The stories read front() and back() without it after pumping, which relies
    // on callbacks running on the main thread, inside the pump.
    std::mutex mutex;
    std::vector<nimbrel::DeepLinkData> links;
    std::vector<nimbrel::DeepLinkData> deferred;
    // Set with |=, so a single callback on another thread leaves it true to the end, however many
    // later ones run on the main thread.
    bool offMainThread = false;

    std::size_t linkCount() {
        std::lock_guard lock(mutex);
        return links.size();
    }
    std::size_t deferredCount() {
        std::lock_guard lock(mutex);
        return deferred.size();
    }
};

Inbox inbox;

// The stories call this before configure, so that the handlers are in place when the first
// launch's link arrives. The lambdas capture nothing and use the global inbox, so they stay valid
// after this function returns; push_back keeps a copy of the link.
void registerCallbacks() {
    auto& sdk = NimbrelSDK::shared();
    sdk.onDeepLink([](const nimbrel::DeepLinkData& link) {
        std::lock_guard lock(inbox.mutex);
        inbox.offMainThread |= std::this_thread::get_id() != kMainThread;
        inbox.links.push_back(link);
    });
    sdk.onDeferredDeepLink([](const nimbrel::DeepLinkData& link) {
        std::lock_guard lock(inbox.mutex);
        inbox.offMainThread |= std::this_thread::get_id() != kMainThread;
        inbox.deferred.push_back(link);
    });
}

std::string describe(const nimbrel::DeepLinkData& link) {
    std::string text = link.path();
    // The separator starts as the opening brace and becomes a comma after the first pair: a=1 and
    // b=2 on path /p give "/p {a=1, b=2}". Without parameters the loop adds nothing, and the
    // closing brace is left out too.
    std::string sep = " {";
    for (const auto& [k, v] : link.params()) {
        text += sep + k + "=" + v;
        sep = ", ";
    }
    if (!link.params().empty()) {
        text += "}";
    }
    if (link.shortCode()) {
        text += " (code " + *link.shortCode() + ")";
    }
    return text;
}

// The locale the library reports is the host's POSIX one; the demo's "phone" clicks with the
// same language, as the same person would on the same device.
std::string hostLanguage() {
    // The names are tried in POSIX order of precedence, and an empty value counts as unset. The
    // fallback below changes the environment, which must not race with reads in other threads, so
    // both stories call this before they start the service or configure the library.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            std::string s(v);
            if (s == "C" || s == "POSIX" || s.rfind("C.", 0) == 0) {
                // The search ends here and does not try the next name, because the first variable
                // that is set decides the locale: LC_ALL=C overrides a usable LANG. The fallback
                // then sets LC_ALL, which in turn wins over the other two.
                break;
            }
            // "en_US.UTF-8" is cut at index 2 and gives "en". A value such as "de" has none of the
            // three separators, so find_first_of returns npos and the whole string is kept.
            return s.substr(0, s.find_first_of("_.@"));
        }
    }
    // No usable locale: give the whole demo one (inherited by the second launch).
    setenv("LC_ALL", "en_US.UTF-8", 1);
    return "en";
}

// A set drops repeats, so this answers whether an event has arrived, not how often. Use
// countEvents where a second delivery of the same event has to show.
std::set<std::string> eventNames(const nimbrel::emulator::Emulator& service) {
    std::set<std::string> names;
    const auto snapshot = service.snapshot();  // the loop must not outlive a temporary
    for (const auto& e : snapshot.at("events").as_array()) {
        names.emplace(e.at("name").as_string());
    }
    return names;
}

std::size_t countEvents(const nimbrel::emulator::Emulator& service, const std::string& name) {
    std::size_t n = 0;
    const auto snapshot = service.snapshot();  // the loop must not outlive a temporary
    for (const auto& e : snapshot.at("events").as_array()) {
        n += e.at("name").as_string() == name ? 1 : 0;
    }
    return n;
}

bool waitForEvents(const nimbrel::emulator::Emulator& service,
                   const std::vector<std::string>& names, std::chrono::milliseconds timeout) {
    // The service is asked for a new snapshot at each evaluation, and all the names must be
    // present in the same one. Other events are ignored, and an empty list succeeds at once. The
    // main loop keeps running during the wait, so the app's own work can go on.
    return pumpUntil(
        [&] {
            auto have = eventNames(service);
            for (const auto& n : names) {
                if (!have.count(n)) {
                    return false;
                }
            }
            return true;
        },
        timeout);
}

// With port 0 the caller reads the real port back from the service. A restart passes that port and
// the same directory, so the app's base URL stays valid and the earlier rows are still in the
// database. Returns null if the service cannot start, which callers must test before use.
std::unique_ptr<nimbrel::emulator::Emulator> startService(const std::filesystem::path& dir,
                                                          int port) {
    nimbrel::emulator::EmulatorOptions options;
    options.port = port;
    options.databasePath = (dir / "service.sqlite").string();
    options.apiKeys = {kApiKey};
    auto service = std::make_unique<nimbrel::emulator::Emulator>(options);
    if (!service->start()) {
        std::cerr << "cannot start the emulator on port " << port << "\n";
        return nullptr;
    }
    return service;
}

// Called before configure in both launches. The app's store is a file beside the service's
// database, and the second launch finds the events kept by the first because it names the same
// directory.
void describeApp(const std::filesystem::path& dir, const std::string& serviceUrl) {
    nimbrel::HostDescription host;
    host.storePath = (dir / "app-store.sqlite").string();
    host.serviceBaseURL = serviceUrl;
    host.screenWidth = 1179;
    host.screenHeight = 2556;
    nimbrel::describeHost(host);
}

void printTable(const nimbrel::emulator::Emulator& service) {
    // The object is held by value, so the references taken in the loops below do not point into a
    // temporary snapshot.
    auto s = service.snapshot().as_object();
    step("What the service received");
    std::cout << "   links:\n";
    for (const auto& l : s.at("links").as_array()) {
        std::cout << "     " << std::left << std::setw(9)
                  << json::value_to<std::string>(l.at("shortCode")) << std::setw(14)
                  << json::value_to<std::string>(l.at("path"))
                  << (l.at("campaign").is_string() ? json::value_to<std::string>(l.at("campaign"))
                                                   : std::string("-"))
                  << "\n";
    }
    std::cout << "   clicks: " << s.at("clicks").as_array().size()
              << ", link resolutions: " << s.at("resolves").as_array().size() << "\n";
    std::cout << "   first launches:\n";
    // matchedBy is read only when click is not null, because the conditional evaluates just one
    // branch. Converting a null to a string would throw.
    for (const auto& i : s.at("installs").as_array()) {
        std::cout << "     install " << i.at("id") << " matched "
                  << (i.at("click").is_null() ? std::string("nothing")
                                              : "click " + json::serialize(i.at("click")) + " by " +
                                                    json::value_to<std::string>(i.at("matchedBy")))
                  << "\n";
    }
    std::cout << "   event deliveries:\n";
    // Event names are grouped under the delivery that carried them: events a, b and c with
    // deliveries 1, 1 and 2 become 1: a, b and 2: c. A delivery without events gets an empty list
    // from operator[] below and prints just its number and kind.
    std::map<std::int64_t, std::vector<std::string>> byDelivery;
    for (const auto& e : s.at("events").as_array()) {
        byDelivery[e.at("delivery").as_int64()].push_back(
            json::value_to<std::string>(e.at("name")));
    }
    for (const auto& d : s.at("deliveries").as_array()) {
        auto id = d.at("id").as_int64();
        std::cout << "     #" << std::setw(3) << id
                  << (d.at("batch").as_bool() ? "batch  " : "single ");
        std::string sep;
        for (const auto& n : byDelivery[id]) {
            std::cout << sep << n;
            sep = ", ";
        }
        std::cout << "\n";
    }
}

// Run by hand, the story waits so that its console page can be opened first and read after;
// run by a test or CI (no terminal), it never waits.
bool runByHand() {
    // Both ends must be terminals: with piped input there is nobody to press Enter, and with
    // redirected output nobody would see the prompt.
    return ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO);
}

// On success this does not return: execl replaces the process with the second launch, whose exit
// status becomes the demo's. A return value of 2 means the service could not start at the outset,
// and 1 a later failure.
int firstLaunch(const char* self) {
    // The process id keeps demos that run at the same time apart. Ids are reused, so a directory
    // left under this one is removed first; otherwise an old app store would make this run look
    // like a later launch.
    auto dir =
        std::filesystem::temp_directory_path() / ("nimbrel-demo-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string language = hostLanguage();

    auto service = startService(dir, 0);
    if (!service) {
        return 2;
    }
    int port = service->port();
    std::cout << "Local service emulator at " << service->url() << " (data in " << dir.string()
              << ")" << std::endl;
    if (runByHand()) {
        std::cout << "Open " << service->url()
                  << "/ in a browser to watch each step arrive, then press Enter to start."
                  << std::endl;
        std::string line;
        std::getline(std::cin, line);
    }

    step("1. Marketing creates a link; a phone clicks it before the app is installed");
    auto code = service->createLinkDirect("/product/42", {{"color", "red"}}, "spring-sale");
    say("short link: " + service->shortUrl(code));
    httplib::Client browser("127.0.0.1", port);
    auto page =
        browser.Get(("/c/" + code + "?os=iOS&lang=" + language).c_str(),
                    {{"User-Agent", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X)"}});
    // The result is tested before its status because it holds no response when the request itself
    // failed. Without a recorded click there is nothing for the first launch to match, so the
    // story ends here.
    if (!check(page && page->status == 200, "the click page answered")) {
        return 1;
    }
    say("click recorded, fp " + page->get_header_value("X-Emulator-Fp"));

    step("2. First launch: app.install and the deferred deep link");
    describeApp(dir, service->url());
    registerCallbacks();
    NimbrelSDK::shared().configure(kApiKey);
    if (check(pumpUntil([] { return inbox.deferredCount() > 0; }, 20s),
              "deferred deep link delivered")) {
        say("deferred: " + describe(inbox.deferred.front()));
        check(inbox.deferred.front().path() == "/product/42", "it is the clicked link's path");
    }

    step("3. The app creates a link and opens it as a universal link");
    // The future is polled with a zero wait inside the pump instead of being waited on directly,
    // so the main loop is not blocked while the link is made. Once ready, get() returns the URL or
    // rethrows the failure, which is counted as a failed check.
    auto future = NimbrelSDK::shared().createLink(
        "/article/7", NimbrelSDK::StringMap{{"ref", "demo"}}, std::string("newsletter"));
    std::string articleUrl;
    if (check(pumpUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, 20s),
              "createLink completed")) {
        try {
            articleUrl = future.get();
            say("short URL: " + articleUrl);
        } catch (const std::system_error& e) {
            check(false, std::string("createLink failed: ") + e.what());
        }
    }
    // The count is taken before the link is handed over, so the wait below ends on a new arrival
    // and not on an earlier one. Taken afterwards, it could already include the callback and the
    // wait would time out.
    auto seen = inbox.linkCount();
    check(NimbrelSDK::shared().handleUniversalLink(
              {std::string(nimbrel::NSUserActivityTypeBrowsingWeb), articleUrl}),
          "handleUniversalLink accepted the link");
    if (check(pumpUntil([&] { return inbox.linkCount() > seen; }, 20s), "deep link callback ran")) {
        say("universal link: " + describe(inbox.links.back()));
    }

    step("4. A custom-scheme URL from a second click on the first link");
    auto fp = service->click(code, {"Mozilla/5.0 (iPhone)", language, "", "", ""});
    auto appUrl = service->appLink(code, fp.value_or(""));
    seen = inbox.linkCount();
    check(NimbrelSDK::shared().handleURL(appUrl), "handleURL accepted " + appUrl);
    if (check(pumpUntil([&] { return inbox.linkCount() > seen; }, 20s), "deep link callback ran")) {
        say("custom scheme: " + describe(inbox.links.back()));
    }
    check(!inbox.offMainThread, "every callback ran on the main thread");

    step("5. App events, delivered when the app moves to the background");
    NimbrelSDK::shared().track("add_to_cart", NimbrelSDK::StringMap{{"sku", "42"}});
    NimbrelSDK::shared().track("purchase", NimbrelSDK::StringMap{{"amount", "9.99"}});
    NimbrelSDK::shared().applicationDidEnterBackground();
    // The service has them once its rows are there, the app once the answers came back: the
    // service is stopped next, and an answer it never sent would have them sent again.
    check(
        waitForEvents(*service, {"app.install", "app.deeplink", "add_to_cart", "purchase"}, 20s) &&
            NimbrelSDK::shared().flush(20s) == NimbrelSDK::FlushResult::delivered,
        "the service received app.install, app.deeplink, add_to_cart, purchase");

    step("6. The service goes away; events recorded meanwhile are kept");
    // Destroying the emulator stops it, but its database file stays in the directory for the
    // restart.
    service.reset();
    say("emulator stopped");
    NimbrelSDK::shared().track("offline_view", std::nullopt);
    NimbrelSDK::shared().track("offline_share", NimbrelSDK::StringMap{{"to", "friend"}});
    NimbrelSDK::shared().applicationDidEnterBackground();
    pumpFor(1500ms);  // the delivery fails and is retried; the events stay in the store
    service = startService(dir, port);
    if (!service) {
        return 1;
    }
    say("emulator back on the same port and database");
    NimbrelSDK::shared().applicationDidEnterBackground();
    check(waitForEvents(*service, {"offline_view", "offline_share"}, 30s) &&
              NimbrelSDK::shared().flush(20s) == NimbrelSDK::FlushResult::delivered,
          "the events recorded while it was away arrived");
    // waitForEvents cannot see a duplicate, since it compares names in a set. Counting the rows
    // shows that the retries did not store the event twice.
    check(countEvents(*service, "offline_view") == 1, "and arrived once");

    step("7. The app quits while the service is away again");
    service.reset();
    NimbrelSDK::shared().track("last_screen", NimbrelSDK::StringMap{{"name", "checkout"}});
    // A desktop app's quit handler: wait a moment for delivery; what does not go is stored.
    auto quit = NimbrelSDK::shared().shutdown(1000ms);
    check(quit == NimbrelSDK::FlushResult::stored,
          "shutdown(1 s) could not deliver, so it stored everything for the next launch");
    // Last chance to report failures from this process, as the count does not survive the exec
    // below.
    if (failures != 0) {
        std::cout << "\n" << failures << " step(s) failed in the first launch\n";
        return 1;
    }
    say("relaunching the app in a new process");
    // exec discards whatever is still in the stream's buffer, so the output is flushed first. The
    // two strings below must stay alive until the call, which takes pointers into them.
    // /proc/self/exe names the running binary whatever the working directory is; self serves only
    // as the new argv[0].
    std::cout.flush();
    std::string portText = std::to_string(port);
    std::string dirText = dir.string();
    ::execl("/proc/self/exe", self, kSecondLaunch, dirText.c_str(), portText.c_str(),
            static_cast<char*>(nullptr));
    // Reached only when execl failed, since a successful call does not return.
    std::perror("exec");
    return 1;
}

// The globals start afresh in this process: inbox is empty and failures is 0. What carries over is
// on disk in dir, the app's store and the service's database, so both paths and the port must be
// those of the first launch.
int secondLaunch(const std::filesystem::path& dir, int port) {
    step("8. Second launch in a new process: app.open and the restored events");
    auto service = startService(dir, port);
    if (!service) {
        return 1;
    }
    describeApp(dir, service->url());
    registerCallbacks();
    NimbrelSDK::shared().configure(kApiKey);
    NimbrelSDK::shared().applicationDidEnterBackground();
    check(waitForEvents(*service, {"app.open", "last_screen"}, 30s),
          "the service received app.open and last_screen, kept from the first process");
    // An absence cannot be waited for, so the loop runs a little longer to give an unwanted
    // deferred link time to show up before the count is compared with 0.
    pumpFor(500ms);
    check(inbox.deferredCount() == 0, "no deferred deep link on a later launch");
    // The installs come from the database that both launches share, so a size of 1 covers the
    // first process as well as this one.
    check(service->snapshot().at("installs").as_array().size() == 1,
          "only the first launch asked for a deferred match");

    step("9. The app quits with the service up");
    NimbrelSDK::shared().track("session_end", std::nullopt);
    check(NimbrelSDK::shared().shutdown(5s) == NimbrelSDK::FlushResult::delivered,
          "shutdown(5 s) returned once session_end was delivered");
    check(countEvents(*service, "session_end") == 1, "the service has it");

    printTable(*service);
    std::cout << "\n"
              << (failures == 0 ? "Demo finished: every step happened." : "Demo failed.")
              << std::endl;
    if (runByHand()) {
        std::cout << "The console at " << service->url()
                  << "/ shows everything the service received; press Enter to end." << std::endl;
        std::string line;
        std::getline(std::cin, line);
    }
    // The service is stopped before its directory is removed, because its database lies there. The
    // error_code overload does not throw, so a failed cleanup leaves the demo's result unchanged.
    service.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return failures == 0 ? 0 : 1;
}

// ---- The desktop variant ---------------------------------------------------------------------

// The size of the first connected display, as the kernel's DRM connectors report it; 0 x 0 on a
// machine without one (a server, a container). A real app asks its toolkit instead.
std::pair<double, double> realScreenSize() {
    // With the error_code overload a missing directory gives an empty range instead of an
    // exception, and the function falls through to 0 x 0.
    std::error_code ec;
    for (const auto& connector : std::filesystem::directory_iterator("/sys/class/drm", ec)) {
        std::ifstream status(connector.path() / "status");
        std::string state;
        std::ifstream modes(connector.path() / "modes");
        std::string mode;
        int width = 0;
        int height = 0;
        // Entries without a readable status file, or with a state other than "connected", are
        // skipped. The first line of modes is parsed as width and height: "1920x1080" gives 1920
        // and 1080, and a line without both numbers moves on to the next entry.
        if (std::getline(status, state) && state == "connected" && std::getline(modes, mode) &&
            std::sscanf(mode.c_str(), "%dx%d", &width, &height) == 2) {
            return {width, height};
        }
    }
    return {0, 0};
}

void describeDesktopApp(const std::filesystem::path& dir, const std::string& serviceUrl) {
    nimbrel::HostDescription host;
    host.storePath = (dir / "app-store.sqlite").string();
    host.serviceBaseURL = serviceUrl;
    std::tie(host.screenWidth, host.screenHeight) = realScreenSize();
    host.osName = "Linux";       // a desktop app says what it is
    host.singleInstance = true;  // the links of later launches come to this process
    nimbrel::describeHost(host);
}

// A later launch of the desktop app, started by the desktop for a second click: it hands its
// link to the running instance and quits.
int desktopSecondLaunch(const std::filesystem::path& dir, const std::string& serviceUrl,
                        const std::string& url) {
    // The description comes before the forwarding and is the same one the running instance gave,
    // with the same store and service. This process never calls configure and registers no
    // callbacks; the link is routed in the other one.
    describeDesktopApp(dir, serviceUrl);
    // The failure is printed directly instead of through check, whose count would be lost with
    // this process. The exit status is what tells the first process about it.
    if (!nimbrel::forwardToRunningInstance(url)) {
        std::cout << "   FAIL no running instance took the link" << std::endl;
        return 1;
    }
    std::cout << "   (second process) forwarded " << url << " and quits" << std::endl;
    return 0;
}

int desktopStory(const char* self) {
    auto dir = std::filesystem::temp_directory_path() /
               ("nimbrel-demo-desktop-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string language = hostLanguage();
    auto service = startService(dir, 0);
    if (!service) {
        return 2;
    }
    std::cout << "Local service emulator at " << service->url() << std::endl;
    const char* linuxBrowser =
        "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";

    step("1. A link is clicked in a desktop browser; the click page opens the app");
    auto code = service->createLinkDirect("/product/42", {{"color", "red"}}, "desktop-launch");
    auto fp = service->click(code, {linuxBrowser, language, "", "", ""});
    if (!check(fp.has_value(), "the click was recorded")) {
        return 1;
    }
    auto appUrl = service->appLink(code, *fp);
    say("the desktop starts the app with " + appUrl);

    step("2. First launch, opened by that link: the running instance");
    describeDesktopApp(dir, service->url());
    auto [width, height] = realScreenSize();
    say("os Linux, screen " + std::to_string(static_cast<int>(width)) + " x " +
        std::to_string(static_cast<int>(height)));
    // A false result means that nobody took the link, so this process goes on as the app. It has
    // to ask before configure; a true result would mean the link had been handled elsewhere.
    check(!nimbrel::forwardToRunningInstance(appUrl), "no instance runs yet: this one is the app");
    registerCallbacks();
    // The launching link before configure: its fp goes with the first launch's match.
    check(NimbrelSDK::shared().handleURL(appUrl), "handleURL held the launching link");
    NimbrelSDK::shared().configure(kApiKey);
    // One wait covers both callbacks, so the story does not depend on which comes first, and
    // front() is valid on both vectors inside the block.
    if (check(pumpUntil([] { return inbox.deferredCount() > 0 && inbox.linkCount() > 0; }, 20s),
              "the deferred match and the opening link both arrived")) {
        say("deferred: " + describe(inbox.deferred.front()));
        say("link:     " + describe(inbox.links.front()));
        check(inbox.deferred.front().path() == inbox.links.front().path(),
              "the same click through both callbacks: route it once");
    }

    step("3. A second click: the desktop starts a second process, which forwards its link");
    auto second = service->createLinkDirect("/cart", {{"item", "7"}});
    auto secondFp = service->click(second, {linuxBrowser, language, "", "", ""});
    std::string secondUrl = service->appLink(second, secondFp.value_or(""));
    std::string dirText = dir.string();
    std::string serviceUrl = service->url();
    // posix_spawn takes an array of non-const pointers that ends with a null. The five entries
    // before it give the child an argc of 5, as main expects. The strings are locals of this
    // function and outlive the call.
    char* args[] = {const_cast<char*>(self), const_cast<char*>(kDesktopSecondLaunch),
                    dirText.data(),          serviceUrl.data(),
                    secondUrl.data(),        nullptr};
    // The child writes to the same standard output, so pending text is flushed first to keep the
    // lines in order.
    std::cout.flush();
    pid_t child = 0;
    auto seen = inbox.linkCount();
    if (!check(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, args, environ) == 0,
               "the second process started")) {
        return 1;
    }
    // The loop is pumped before waitpid, which blocks: this process must be able to receive and
    // route the link while the child hands it over.
    if (check(pumpUntil([&] { return inbox.linkCount() > seen; }, 20s),
              "the running instance routed the forwarded link")) {
        say("link:     " + describe(inbox.links.back()));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; a child
    // ended by a signal fails the check.
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the second process quit at once");
    check(!inbox.offMainThread, "every callback ran on the main thread");

    step("4. The app quits");
    check(NimbrelSDK::shared().shutdown(5s) == NimbrelSDK::FlushResult::delivered,
          "shutdown(5 s) delivered everything");
    // The array is copied out of the temporary snapshot. Its size is tested first below, so
    // installs[0] is not read when the array is empty.
    const auto installs = service->snapshot().at("installs").as_array();
    check(installs.size() == 1 && installs[0].at("matchedBy") == "fp",
          "one installation, matched by the link's fp");
    check(countEvents(*service, "app.install") == 1, "one app.install");
    printTable(*service);
    std::cout << "\n"
              << (failures == 0 ? "Desktop demo finished: every step happened."
                                : "Desktop demo failed.")
              << std::endl;
    service.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return failures == 0 ? 0 : 1;
}

}  // namespace

// A mode is chosen by its flag together with the exact argument count, so a known flag with
// missing arguments falls through to the usage text and exit status 2. The two second-launch forms
// are meant for the demo's own calls and are left out of that text.
int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == kSecondLaunch) {
        return secondLaunch(argv[2], std::atoi(argv[3]));
    }
    if (argc == 2 && std::string(argv[1]) == kDesktop) {
        return desktopStory(argv[0]);
    }
    if (argc == 5 && std::string(argv[1]) == kDesktopSecondLaunch) {
        return desktopSecondLaunch(argv[2], argv[3], argv[4]);
    }
    if (argc != 1) {
        std::cerr << "usage: nimbrel-demo [--desktop]\n";
        return 2;
    }
    return firstLaunch(argv[0]);
}

// The library's story in a Qt application (QGuiApplication, run on the offscreen platform by the
// tests): every callback runs on the GUI thread through nimbrel/qt.hpp's queued calls.
//
//     nimbrel-qt-story share <service> <store>
//     nimbrel-qt-story open <service> <store> <app link> <short url>
//     nimbrel-qt-story context
//
// share and open are the two installations that tests/capi/run_story.py drives; in them each of
// the app's callbacks throws the first time it is called (kThrowing), which costs one line and
// nothing else. context checks the dispatcher alone: steps posted from many threads run on a
// worker QThread's object, in order, and are dropped once that object is gone.
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "nimbrel/qt.hpp"

namespace {

using nimbrel::DeepLinkData;
using nimbrel::NimbrelSDK;

const char* const kApiKey = "capi-story-key";

[[noreturn]] void fail(const std::string& what) {
    std::cerr << "qt story: " << what << std::endl;
    std::exit(1);
}

void check(bool condition, const std::string& what) {
    if (!condition) {
        fail(what);
    }
}

void onGuiThread(const char* what) {
    check(QThread::currentThread() == QCoreApplication::instance()->thread(),
          std::string(what) + " ran off the GUI thread");
}

// Runs the event loop until `done()` holds or `ms` pass; says whether it holds.
bool runUntil(const std::function<bool()>& done, int ms) {
    QDeadlineTimer deadline(ms);
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(5);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (done() || deadline.hasExpired()) {
            loop.quit();
        }
    });
    tick.start();
    if (!done()) {
        loop.exec();
    }
    return done();
}

// The library's lines as the log handler received them, passed on to standard output.
std::mutex linesMutex;
std::vector<std::string> libraryLines;

// One line to standard output, whole: the library's lines reach it from its threads too.
void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(linesMutex);
    std::cout << line << std::endl;
}

std::size_t linesSaying(const std::string& line) {
    std::lock_guard<std::mutex> lock(linesMutex);
    return static_cast<std::size_t>(std::count(libraryLines.begin(), libraryLines.end(), line));
}

// What each of the app's callbacks throws the first time it is called, and the one line the
// library writes for it; the story goes on after each as if nothing had happened.
struct Throwing {
    const char* callback;
    void (*raise)();
    const char* line;
    bool thrown = false;
};
Throwing kThrowing[] = {
    {"createLink", [] { throw std::logic_error("not expected"); },
     "[Nimbrel] ERROR: createLink 완료 콜백에서 예외가 발생했습니다: not expected"},
    {"onDeferredDeepLink", [] { throw std::runtime_error("first\n[Nimbrel] forged"); },
     "[Nimbrel] ERROR: onDeferredDeepLink 콜백에서 예외가 발생했습니다: first\\n[Nimbrel] forged"},
    {"onDeepLink", [] { throw 42; }, "[Nimbrel] ERROR: onDeepLink 콜백에서 예외가 발생했습니다"},
};

// Called by each callback after it did its work: throws on its first call.
void throwTheFirstTime(const std::string& callback) {
    for (auto& row : kThrowing) {
        if (callback == row.callback && !row.thrown) {
            row.thrown = true;
            row.raise();
        }
    }
}

// Every callback that threw cost its one line.
void checkTheThrownLines() {
    for (const auto& row : kThrowing) {
        if (row.thrown) {
            check(linesSaying(row.line) == 1, std::string("the line for ") + row.callback);
        }
    }
}

void describe(const std::string& service, const std::string& store) {
    nimbrel::HostDescription host;
    host.logHandler = [](nimbrel::LogLevel, std::string_view line) {
        say(std::string(line));
        std::lock_guard<std::mutex> lock(linesMutex);
        libraryLines.emplace_back(line);
    };
    host.serviceBaseURL = service;
    host.storePath = store;
    host.osName = "Linux";
    QScreen* screen = QGuiApplication::primaryScreen();
    check(screen != nullptr, "no screen on the offscreen platform");
    host.screenWidth = screen->size().width() * screen->devicePixelRatio();
    host.screenHeight = screen->size().height() * screen->devicePixelRatio();
    check(nimbrel::qt::describeHost(std::move(host), QCoreApplication::instance()),
          "describeHost refused");
}

struct Created {
    std::string url;
    std::error_code error;
};

std::optional<Created> createLink(const std::string& path,
                                  std::optional<NimbrelSDK::StringMap> data,
                                  std::optional<std::string> campaign) {
    std::optional<Created> result;
    NimbrelSDK::shared().createLink(path, std::move(data), std::move(campaign),
                                    [&](std::string url, std::error_code error) {
                                        onGuiThread("createLink's completion");
                                        result = Created{std::move(url), error};
                                        throwTheFirstTime("createLink");
                                    });
    runUntil([&] { return result.has_value(); }, 20000);
    return result;
}

int share(const std::string& service, const std::string& store) {
    describe(service, store);
    auto refused = createLink("/products/42", std::nullopt, std::nullopt);
    check(refused && refused->error == NimbrelSDK::CreateLinkError::notConfigured,
          "createLink before configure");

    NimbrelSDK::shared().configure(kApiKey);
    auto created = createLink("/products/42",
                              NimbrelSDK::StringMap{{"size", "L"}, {"color", "red"}}, "spring");
    check(created && !created->error && created->url.rfind(service + "/c/", 0) == 0,
          "createLink: " + (created ? created->error.message() : std::string("no answer")));
    say("short_url " + created->url);
    checkTheThrownLines();
    check(NimbrelSDK::shared().shutdown(std::chrono::seconds(5)) !=
              NimbrelSDK::FlushResult::notConfigured,
          "shutdown");
    return 0;
}

int open(const std::string& service, const std::string& store, const std::string& appLink,
         const std::string& shortUrl) {
    describe(service, store);
    std::vector<DeepLinkData> deferred, opened;
    NimbrelSDK::shared().onDeferredDeepLink([&](const DeepLinkData& link) {
        onGuiThread("onDeferredDeepLink");
        deferred.push_back(link);
        throwTheFirstTime("onDeferredDeepLink");
    });
    NimbrelSDK::shared().onDeepLink([&](const DeepLinkData& link) {
        onGuiThread("onDeepLink");
        opened.push_back(link);
        throwTheFirstTime("onDeepLink");
    });

    // Before configure the link's fp is kept for the first launch, and the link itself is held
    // and resolved once configured.
    check(nimbrel::qt::handleURL(QUrl(QString::fromStdString(appLink))),
          "the app link before configure");
    NimbrelSDK::shared().configure(kApiKey);
    check(runUntil([&] { return !deferred.empty(); }, 20000), "no deferred deep link");
    const NimbrelSDK::StringMap params{{"color", "red"}, {"size", "L"}};
    check(deferred.size() == 1 && deferred[0].path() == "/products/42" &&
              deferred[0].params() == params && deferred[0].shortCode().has_value(),
          "the deferred deep link");

    check(runUntil([&] { return !opened.empty(); }, 20000), "the opening link did not resolve");
    check(nimbrel::qt::handleURL(QUrl(QString::fromStdString(shortUrl))), "handleURL");
    check(runUntil([&] { return opened.size() == 2; }, 20000), "the link did not resolve");
    const std::string code = shortUrl.substr(shortUrl.rfind('/') + 1);
    for (const DeepLinkData& link : opened) {
        check(link.path() == "/products/42" && link.params() == params && link.shortCode() == code,
              "the opened link");
    }

    NimbrelSDK::shared().track("purchase", NimbrelSDK::StringMap{{"sku", "42"}, {"price", "9.99"}});
    NimbrelSDK::shared().track("viewed");
    const auto flushed = NimbrelSDK::shared().flush(std::chrono::seconds(10));
    say(std::string("flush ") +
        (flushed == NimbrelSDK::FlushResult::delivered ? "delivered" : "not"));
    check(flushed == NimbrelSDK::FlushResult::delivered, "flush");
    checkTheThrownLines();

    // The event loop keeps running until the driver has checked the service and closes our
    // standard input.
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        for (int c; (c = std::getchar()) != EOF;) {
        }
        ended = true;
    });
    const bool closed = runUntil([&] { return ended.load(); }, 60000);
    if (!closed) {
        reader.detach();
        fail("the driver never closed standard input");
    }
    reader.join();
    check(NimbrelSDK::shared().shutdown(std::chrono::seconds(5)) !=
              NimbrelSDK::FlushResult::notConfigured,
          "shutdown");
    check(NimbrelSDK::shared().shutdown(std::chrono::seconds(1)) ==
              NimbrelSDK::FlushResult::notConfigured,
          "a second shutdown");
    return 0;
}

// The dispatcher alone, against an object on a worker thread.
int context() {
    QThread worker;
    worker.start();
    auto* target = new QObject;
    target->moveToThread(&worker);
    auto post = nimbrel::qt::dispatcher(target);

    constexpr int kPosters = 4;
    constexpr int kSteps = 200;
    std::mutex mutex;
    std::vector<std::vector<int>> seen(kPosters);  // touched on the worker thread only
    std::atomic<int> ran{0};
    std::atomic<bool> offThread{false};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kSteps; ++i) {
                post([&, p, i] {
                    if (QThread::currentThread() != &worker) {
                        offThread = true;
                    }
                    std::lock_guard<std::mutex> lock(mutex);
                    seen[p].push_back(i);
                    ++ran;
                });
            }
        });
    }
    for (auto& t : posters) {
        t.join();
    }
    // A throwing step costs only itself.
    post([] { throw std::runtime_error("a step that throws"); });
    post([&] { ++ran; });
    QDeadlineTimer deadline(20000);
    while (ran.load() < kPosters * kSteps + 1 && !deadline.hasExpired()) {
        QThread::msleep(1);  // polling the worker's count until the deadline
    }
    check(ran.load() == kPosters * kSteps + 1, "steps did not run: " + std::to_string(ran.load()));
    check(!offThread, "a step ran off the context's thread");
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& order : seen) {
            for (int i = 0; i < kSteps; ++i) {
                check(order[static_cast<size_t>(i)] == i, "steps out of order");
            }
        }
    }

    // Once the object is gone, posts are dropped, from any thread, and never crash.
    std::atomic<bool> destroyed{false};
    QObject::connect(target, &QObject::destroyed, [&] { destroyed = true; });
    target->deleteLater();
    QDeadlineTimer gone(20000);
    while (!destroyed && !gone.hasExpired()) {
        QThread::msleep(1);  // polling for the worker's delete until the deadline
    }
    check(destroyed, "the context was not destroyed");
    std::atomic<bool> lateRan{false};
    std::thread late([&] {
        for (int i = 0; i < 100; ++i) {
            post([&] { lateRan = true; });
        }
    });
    late.join();
    worker.quit();
    worker.wait();
    check(!lateRan, "a step ran after its context was destroyed");

    // The default store is the application's, named as Qt names its data folder.
    qputenv("XDG_DATA_HOME", "/nonexistent/data");
    QCoreApplication::setOrganizationName(QStringLiteral("acme"));
    QCoreApplication::setApplicationName(QStringLiteral("story-app"));
    check(nimbrel::qt::defaultStorePath() == "/nonexistent/data/acme/story-app/nimbrel.sqlite",
          "the default store: " + nimbrel::qt::defaultStorePath());
    say("context ok");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "share") {
        return share(args[1], args[2]);
    }
    if (args.size() == 5 && args[0] == "open") {
        return open(args[1], args[2], args[3], args[4]);
    }
    if (args.size() == 1 && args[0] == "context") {
        return context();
    }
    std::cerr << "usage: nimbrel-qt-story share|open|context ..." << std::endl;
    return 2;
}

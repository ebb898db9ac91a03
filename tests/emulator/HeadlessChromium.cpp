/*
 * Starts a browser process with two pipes as its descriptors 3 and 4 and exchanges NUL-terminated
 * JSON messages with it, one request at a time. Nothing reads the pipe in the background: page
 * events are taken in only while a command waits for its answer, a load is awaited or waitFor
 * pauses, and they then update the load flag and the lists of dialogs and problems. The
 * constructor attaches to one page and keeps its session id, which page commands carry from then
 * on. Teardown is shared by the destructor and the constructor's failure paths, so it has to cope
 * with a half-built object.
 */
#include "HeadlessChromium.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "support/TestSupport.hpp"

extern char** environ;

namespace nimbrel::emulator::test {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;

// Being noreturn lets call() end on it without a return value.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what);
}

// The DevTools pipe must be fds 3 and 4 in the browser; keep ours clear of those numbers so
// that no dup2 below is a no-op that would keep close-on-exec.
int highFd(int fd) {
    // Takes the lowest free descriptor from 10 up. The old one is closed whether or not this
    // succeeds, so the caller may use only the returned number.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    if (moved < 0) {
        fail(std::string("fcntl: ") + std::strerror(errno));
    }
    return moved;
}

// Collects six bits per digit and emits a byte once eight are there. For "TWFu", T (19) and W (22)
// give 1238 with 12 bits held; shifting out the 4 spare bits leaves 77, 'M'. Older bits overflow
// off the top of the unsigned value harmlessly, as only the lowest ones are still needed.
std::string base64Decode(std::string_view in) {
    auto digit = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    std::string out;
    out.reserve(in.size() / 4 * 3);
    unsigned bits = 0;
    int count = 0;
    for (char c : in) {
        int d = digit(c);
        if (d < 0) {
            continue;  // padding
        }
        bits = (bits << 6) | static_cast<unsigned>(d);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

// Strings come out without JSON quotes; anything else, such as the argument array of
// console.error, as JSON text.
std::string describe(const json::value& v) {
    if (v.is_string()) {
        return std::string(v.as_string());
    }
    return json::serialize(v);
}

}  // namespace

std::string HeadlessChromium::find() {
    // The chosen value is returned as it stands, without a look at the disk. An empty variable
    // counts as unset.
    if (const char* chosen = std::getenv("NIMBREL_CHROMIUM"); chosen && *chosen) {
        return chosen;
    }
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::vector<std::string> folders;
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH entry means the current directory.
        folders.push_back(dir.empty() ? "." : dir);
    }
    // The name is the outer loop, so "chromium" in the last folder wins over "google-chrome" in
    // the first.
    for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
        for (const auto& dir : folders) {
            auto candidate = std::filesystem::path(dir) / name;
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate.string();
            }
        }
    }
    return {};
}

HeadlessChromium::HeadlessChromium(const std::string& executable,
                                   std::chrono::milliseconds deadline)
    : callTimeout_(deadline) {
    // A browser that dies leaves a pipe without a reader; a write to it must fail, not kill the
    // test program.
    std::signal(SIGPIPE, SIG_IGN);
    std::random_device rd;
    profile_ = std::filesystem::temp_directory_path() /
               ("nimbrel-chromium-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(profile_ / "profile");

    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        fail(std::string("pipe: ") + std::strerror(errno));
    }
    // The browser's two ends are closed here after the spawn. If this process kept the writing end
    // open, read() would never report end of file when the browser dies.
    int browserReads = highFd(in[0]);
    toBrowser_ = highFd(in[1]);
    fromBrowser_ = highFd(out[0]);
    int browserWrites = highFd(out[1]);

    std::vector<std::string> args = {executable,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-dev-shm-usage",
                                     "--hide-scrollbars",
                                     "--mute-audio",
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + (profile_ / "profile").string(),
                                     "--window-size=1280,1000"};
    if (::geteuid() == 0) {
        args.emplace_back("--no-sandbox");  // Chromium refuses to start as root with it
    }
    args.emplace_back("about:blank");
    // These pointers lead into the strings of args, so args must not change between here and the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    auto logPath = (profile_ / "browser.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries these out in order: stdout must already be the log when it is copied to
    // stderr, so that both share one file position. The copies on 3 and 4 lose close-on-exec and
    // survive into the browser, while the originals from 10 up close there.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, browserReads, 3);
    posix_spawn_file_actions_adddup2(&actions, browserWrites, 4);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // An empty mask keeps the browser from inheriting signals that the calling thread has blocked.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // A group of its own, so that its helper processes can be ended with it.
    posix_spawnattr_setpgroup(&attr, 0);
    // Without these flags the group and the mask set above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawnp(&pid_, executable.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(browserReads);
    ::close(browserWrites);
    // posix_spawnp returns the error number itself, hence strerror(rc) and not errno.
    if (rc != 0) {
        // With -1, shutdown() skips the waiting and killing. It has to be called by hand, since a
        // constructor that throws gets no destructor call.
        pid_ = -1;
        std::string why = "cannot start " + executable + ": " + std::strerror(rc);
        shutdown();
        fail(why);
    }

    try {
        // There is no session yet, so these two go to the browser itself. With "flatten", the
        // page's messages travel on the same pipe, marked by a sessionId, and are not wrapped in
        // others.
        auto target = call("Target.createTarget", {{"url", "about:blank"}}, false);
        auto attached = call("Target.attachToTarget",
                             {{"targetId", target.at("targetId")}, {"flatten", true}}, false);
        session_ = std::string(attached.at("sessionId").as_string());
        // The page reports loads, dialogs, exceptions and log entries only once these domains are
        // enabled; navigate() would otherwise wait in vain.
        call("Page.enable");
        call("Runtime.enable");
        call("Log.enable");
        call("Emulation.setDeviceMetricsOverride",
             {{"width", 1280}, {"height", 1000}, {"deviceScaleFactor", 1}, {"mobile", false}});
    } catch (const std::exception& e) {
        // The log lies in the profile folder, so it must be read before shutdown() deletes that.
        std::string why = std::string(e.what()) + "\n--- browser output:\n" + log();
        shutdown();
        fail(why);
    }
}

HeadlessChromium::~HeadlessChromium() {
    shutdown();
}

// Each resource is set back to its empty value once released, so a second call does nothing and a
// partly built object is handled too. The reading end stays open until the browser has ended.
void HeadlessChromium::shutdown() {
    if (toBrowser_ >= 0) {
        try {
            send({{"id", nextId_++}, {"method", "Browser.close"}});
        } catch (const std::exception&) {
            // already gone
        }
        ::close(toBrowser_);
        toBrowser_ = -1;
    }
    if (pid_ > 0) {
        // Until the browser has ended, which Browser.close asks for; killed after 5 s.
        int status = 0;
        // waitpid gives 0 while the browser runs, its pid once it is reaped and -1 on an error;
        // the last two both end the wait.
        const bool ended = nimbrel::test::waitUntil(
            [&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, std::chrono::seconds(5));
        // A negative pid addresses the whole group, whose number equals the browser's pid because
        // it was started as a group leader. The blocking waitpid then reaps the killed browser.
        if (!ended) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        ::kill(-pid_, SIGKILL);  // helpers that outlived the browser, if any
        pid_ = -1;
    }
    if (fromBrowser_ >= 0) {
        ::close(fromBrowser_);
        fromBrowser_ = -1;
    }
    if (!profile_.empty()) {
        // The error_code form does not throw on a failed removal, which matters because the
        // destructor comes through here.
        std::error_code ec;
        std::filesystem::remove_all(profile_, ec);
        profile_.clear();
    }
}

void HeadlessChromium::send(const json::object& message) {
    std::string text = json::serialize(message);
    // NUL ends a message on this pipe. It cannot occur inside one, since JSON writes that
    // character as an escape.
    text.push_back('\0');
    std::size_t done = 0;
    while (done < text.size()) {
        // A pipe may take only part of a long message, so the rest is written from where the last
        // write stopped.
        auto n = ::write(toBrowser_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail(std::string("the browser's pipe is closed: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

// Returns the next whole message, nothing once the deadline passes, and throws when the pipe ends
// or the text is not a JSON object.
std::optional<json::object> HeadlessChromium::receive(Clock::time_point deadline) {
    for (;;) {
        // The buffer comes before the clock, so a message already read is handed out even after
        // the deadline. One read may bring several messages or part of one: from {"id":1} NUL
        // {"id" the first is returned and {"id" stays for the next round.
        auto end = buffer_.find('\0');
        if (end != std::string::npos) {
            std::string text = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            boost::system::error_code ec;
            auto v = json::parse(text, ec);
            if (ec || !v.is_object()) {
                fail("unreadable DevTools message: " + text.substr(0, 200));
            }
            return std::move(v.as_object());
        }
        // The cast drops fractions, so less than 1 ms left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd p{fromBrowser_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        char chunk[65536];
        auto n = ::read(fromBrowser_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is end of file: the browser's writing end is gone.
        if (n <= 0) {
            fail("the browser closed its DevTools pipe (it exited?)");
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

void HeadlessChromium::handleEvent(const json::object& message) {
    const auto* method = message.if_contains("method");
    if (!method || !method->is_string()) {
        return;  // the answer to a call nobody waits for (a dismissed dialog)
    }
    const auto& name = method->as_string();
    // Must live as long as params, which may refer to it.
    const json::object empty;
    const auto* p = message.if_contains("params");
    const auto& params = p && p->is_object() ? p->as_object() : empty;
    if (name == "Page.loadEventFired") {
        // navigate() clears this flag and waits for it.
        loaded_ = true;
    } else if (name == "Page.javascriptDialogOpening") {
        dialogs_.push_back(describe(params.at("message")));
        // Dismiss it, or the page stops and every later call waits.
        send({{"id", nextId_++},
              {"sessionId", session_},
              {"method", "Page.handleJavaScriptDialog"},
              {"params", {{"accept", false}}}});
    } else if (name == "Runtime.exceptionThrown") {
        const auto& details = params.at("exceptionDetails").as_object();
        const auto* exception = details.if_contains("exception");
        // The description is preferred; a thrown value that has none is reported by the general
        // text.
        problems_.push_back("exception: " +
                            (exception && exception->as_object().contains("description")
                                 ? describe(exception->as_object().at("description"))
                                 : describe(details.at("text"))));
    } else if (name == "Log.entryAdded") {
        const auto& entry = params.at("entry").as_object();
        if (entry.at("level") == "error") {
            problems_.push_back("log: " + describe(entry.at("text")));
        }
    } else if (name == "Runtime.consoleAPICalled") {
        if (params.at("type") == "error") {
            problems_.push_back("console.error: " + describe(params.at("args")));
        }
    } else if (name == "Target.detachedFromTarget" || name == "Inspector.targetCrashed") {
        problems_.push_back(std::string(name));
    }
}

// Messages that arrive before the answer go to handleEvent(), so none is lost while waiting. The
// deadline covers the whole wait and is not extended by such events.
json::value HeadlessChromium::call(const std::string& method, json::object params, bool onPage) {
    auto id = nextId_++;
    json::object message{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (onPage) {
        message["sessionId"] = session_;
    }
    send(message);
    auto deadline = Clock::now() + callTimeout_;
    while (auto reply = receive(deadline)) {
        const auto* replyId = reply->if_contains("id");
        if (!replyId || !replyId->is_int64() || replyId->as_int64() != id) {
            handleEvent(*reply);
            continue;
        }
        if (const auto* error = reply->if_contains("error")) {
            fail(method + " failed: " + json::serialize(*error));
        }
        const auto* result = reply->if_contains("result");
        // A missing result becomes an empty object, so callers can use as_object() on what they
        // get.
        return result ? *result : json::value(json::object{});
    }
    fail(method + " got no answer within " + std::to_string(callTimeout_.count()) + " ms");
}

void HeadlessChromium::navigate(const std::string& url) {
    // Cleared before the command goes out, because the load event may arrive while call() still
    // waits for the answer. Clearing it afterwards could wipe out that event, and the loop below
    // would run into its deadline.
    loaded_ = false;
    auto result = call("Page.navigate", {{"url", url}});
    // A failed load, such as a refused connection, is a normal answer with errorText and not a
    // protocol error, so call() does not throw for it.
    if (const auto* error = result.as_object().if_contains("errorText")) {
        fail("cannot load " + url + ": " + describe(*error));
    }
    // The load gets a fresh time limit of its own, after the one the command had.
    auto deadline = Clock::now() + callTimeout_;
    while (!loaded_) {
        auto event = receive(deadline);
        if (!event) {
            fail("no load event for " + url + " within " + std::to_string(callTimeout_.count()) +
                 " ms");
        }
        handleEvent(*event);
    }
}

json::value HeadlessChromium::evaluate(const std::string& expression) {
    auto result =
        call("Runtime.evaluate",
             {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}})
            .as_object();
    // An exception in the page also arrives inside a successful answer.
    if (const auto* details = result.if_contains("exceptionDetails")) {
        fail("evaluating " + expression + ": " + json::serialize(*details));
    }
    const auto& value = result.at("result").as_object();
    // A result such as undefined carries no "value" and is returned as null.
    const auto* v = value.if_contains("value");
    return v ? *v : json::value(nullptr);
}

bool HeadlessChromium::waitFor(const std::string& expression, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // An expression that throws counts as not yet true, for example one reading a property of an
    // element that does not exist yet. Boolean() makes truthy values true, a promise included, so
    // the expression should not be asynchronous.
    const std::string guarded =
        "(() => { try { return Boolean(" + expression + "); } catch (e) { return false; } })()";
    for (;;) {
        if (evaluate(guarded) == true) {
            return true;
        }
        // The clock is read after the check, so even a zero timeout evaluates once, and the last
        // pause is followed by one more check.
        if (Clock::now() >= deadline) {
            return false;
        }
        // Between checks, take what the browser reports (dialogs above all) for a short while.
        auto pause = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
        while (auto event = receive(pause)) {
            handleEvent(*event);
        }
    }
}

std::string HeadlessChromium::screenshot() {
    auto shot = call("Page.captureScreenshot", {{"format", "png"}});
    return base64Decode(shot.at("data").as_string());
}

// Holds what earlier waits have taken in; it does not read the pipe itself. The list is not
// cleared by a new navigation.
std::vector<std::string> HeadlessChromium::dialogs() {
    return dialogs_;
}

std::vector<std::string> HeadlessChromium::problems() {
    return problems_;
}

// A log that cannot be opened gives an empty string.
std::string HeadlessChromium::log() const {
    std::ifstream in(profile_ / "browser.log");
    std::string all;
    // A machine without a desktop session makes Chromium complain about D-Bus at every turn.
    for (std::string line; std::getline(in, line);) {
        if (line.find("dbus") == std::string::npos) {
            all += line + "\n";
        }
    }
    // Only the end is kept, counted after the filter: 5000 bytes become "..." and the last 4000.
    return all.size() > 4000 ? "..." + all.substr(all.size() - 4000) : all;
}

}  // namespace nimbrel::emulator::test

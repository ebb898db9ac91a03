// nimbrel-desktop-example: a Linux desktop app's side of links, with the public interface only.
//
//   nimbrel-desktop-example --register     make this program the user's handler of myapp:// links
//   nimbrel-desktop-example --unregister   undo that
//   nimbrel-desktop-example [URL]          run the app; the desktop starts it so for each click
//
// The desktop starts a new process for every link the user clicks. The first process is the
// app's running instance; a later one hands its link to it and quits, so the links of every
// click reach one process, one store and one router.
//
// Settings, for development against the local emulator (all optional):
//   NIMBREL_SERVICE   the service origin, for example http://127.0.0.1:8080
//   NIMBREL_API_KEY   the API key (default: nimbrel-dev-key, the emulator's)
//   NIMBREL_STORE     the store file (default: $XDG_DATA_HOME/<program>/nimbrel.sqlite)
//   NIMBREL_SCREEN    the screen's size in pixels, "2560x1440" (a real app asks its toolkit)

#include <nimbrel/nimbrel.hpp>

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr const char* kScheme = "myapp";

std::string env(const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

// This program's own path, for the desktop entry's command.
std::string selfPath() {
    char path[PATH_MAX];
    const auto length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

nimbrel::URLSchemeRegistration registration() {
    nimbrel::URLSchemeRegistration r;
    r.scheme = kScheme;
    r.applicationName = "Nimbrel Desktop Example";
    r.command = {selfPath()};  // the link is appended as the last argument
    r.desktopEntryId = "io.nimbrel.DesktopExample";
    return r;
}

// The app's router: here it only says where it would go.
void route(const char* how, const nimbrel::DeepLinkData& link) {
    std::string line = std::string(how) + ": " + link.path();
    for (const auto& [key, value] : link.params()) {
        line += " " + key + "=" + value;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string argument = argc > 1 ? argv[1] : "";
    if (argument == "--register" || argument == "--unregister") {
        const auto error = argument == "--register" ? nimbrel::registerURLScheme(registration())
                                                    : nimbrel::unregisterURLScheme(registration());
        std::printf("%s: %s\n", argument.c_str() + 2, error ? error.message().c_str() : "ok");
        return error ? 1 : 0;
    }
    const std::string url = argument;  // empty: started from the menu, not by a link

    // SIGINT and SIGTERM end the main loop; blocked before the library starts its threads, so
    // that only the waiting thread below takes them.
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGINT);
    sigaddset(&quit, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);

    nimbrel::HostDescription host;
    host.storePath = env("NIMBREL_STORE");
    host.serviceBaseURL = env("NIMBREL_SERVICE");
    host.osName = "Linux";  // so that a click in a desktop browser can match the first launch
    if (int w = 0, h = 0; std::sscanf(env("NIMBREL_SCREEN").c_str(), "%dx%d", &w, &h) == 2) {
        host.screenWidth = w;
        host.screenHeight = h;
    }
    host.singleInstance = true;
    nimbrel::describeHost(std::move(host));

    // 1. A later launch: hand the link to the running instance and quit.
    if (!url.empty() && nimbrel::forwardToRunningInstance(url)) {
        std::printf("forwarded to the running instance\n");
        return 0;
    }

    // 2. This process is the app: register the routes, hand over the launching link, and only
    //    then configure (the link's fp goes with the first launch's match).
    auto& sdk = nimbrel::NimbrelSDK::shared();
    const bool openedByLink = !url.empty();
    sdk.onDeepLink([](const nimbrel::DeepLinkData& link) { route("route", link); });
    sdk.onDeferredDeepLink([openedByLink](const nimbrel::DeepLinkData& link) {
        // The click that opened this launch also comes through onDeepLink: route it once.
        route(openedByLink ? "deferred (already routed)" : "deferred", link);
    });
    if (!url.empty()) {
        sdk.handleURL(url);
    }
    sdk.configure(env("NIMBREL_API_KEY", "nimbrel-dev-key"));
    std::printf("running instance %d\n", static_cast<int>(::getpid()));
    std::fflush(stdout);

    std::thread waiter([quit] {
        int signal = 0;
        sigwait(&quit, &signal);
        nimbrel::RunLoop::main().stop();
    });
    nimbrel::RunLoop::main().run();
    waiter.join();
    sdk.shutdown(std::chrono::seconds(2));
    std::printf("quit\n");
    return 0;
}

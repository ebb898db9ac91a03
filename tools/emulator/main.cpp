// nimbrel-emulator: serves the local stand-in for the hosted service until SIGINT or SIGTERM.

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <pthread.h>

#include "emulator/Emulator.hpp"

namespace {

// The caller picks the stream: --help writes to standard output, an unknown option to standard
// error.
void usage(std::ostream& out) {
    out << "usage: nimbrel-emulator [--port N] [--db PATH] [--listen ADDRESS]\n"
           "                        [--api-key KEY]... [--match-window SECONDS]\n"
           "                        [--app-scheme SCHEME] [--quiet]\n"
           "  --port          port to listen on (default 0: any free port)\n"
           "  --db            SQLite database file (default :memory:)\n"
           "  --listen        address to listen on (default 127.0.0.1, loopback only)\n"
           "  --api-key       an accepted X-API-Key; repeatable (default "
        << nimbrel::emulator::kDefaultApiKey
        << ")\n"
           "  --match-window  seconds after a click within which a first launch matches it\n"
           "                  by device (default 7200)\n"
           "  --app-scheme    scheme of the app link on click pages (default myapp)\n"
           "  --quiet         do not print one line per request\n";
}

// Accepts a decimal number within min..max, both inclusive, and writes `out` only on success.
bool parseInt(std::string_view text, long min, long max, long& out) {
    char* end = nullptr;
    std::string s(text);
    // strtol reports overflow only through errno and does not reset it on success, so a stale
    // value would reject a good number.
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    // `end` must have reached the terminator, so "80x" fails. Empty text needs its own test,
    // because there `end` already points at the terminator although nothing was converted.
    if (s.empty() || *end != '\0' || errno != 0 || v < min || v > max) {
        return false;
    }
    out = v;
    return true;
}

}  // namespace

// Exit status 2 means a bad command line, 1 a failure to start or an exception, and 0 a normal
// stop or --help.
int main(int argc, char** argv) {
    nimbrel::emulator::EmulatorOptions options;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Takes the next argument and advances `i`, so the loop does not read it again as an
        // option. Whatever follows is taken, even another option: "--port --quiet" fails as a bad
        // port. Call it at most once per option.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::cerr << "nimbrel-emulator: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        long n = 0;
        if (arg == "--port") {
            if (!parseInt(value(), 0, 65535, n)) {
                std::cerr << "nimbrel-emulator: --port must be 0..65535\n";
                return 2;
            }
            options.port = static_cast<int>(n);
        } else if (arg == "--db") {
            options.databasePath = value();
        } else if (arg == "--listen") {
            options.listenAddress = value();
        } else if (arg == "--api-key") {
            // Repeats accumulate here, while for the options that hold a single value the last one
            // given wins.
            options.apiKeys.emplace_back(value());
        } else if (arg == "--match-window") {
            // The upper bound is 365 days, 31536000 seconds; 0 is accepted.
            if (!parseInt(value(), 0, 365L * 24 * 3600, n)) {
                std::cerr << "nimbrel-emulator: --match-window must be a number of seconds\n";
                return 2;
            }
            options.matchWindow = std::chrono::seconds(n);
        } else if (arg == "--app-scheme") {
            options.appScheme = value();
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return 0;
        } else {
            std::cerr << "nimbrel-emulator: unknown option " << arg << "\n";
            usage(std::cerr);
            return 2;
        }
    }
    if (!quiet) {
        // std::endl flushes after each line, so requests show up at once even when the output is
        // piped. With --quiet no log callback is set.
        options.log = [](const std::string& line) { std::cout << line << std::endl; };
    }

    // Block the stop signals before any thread starts, so that only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // New threads inherit this mask. A signal that arrives during startup stays pending, and
    // sigwait picks it up later instead of the process being killed halfway.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        nimbrel::emulator::Emulator emulator(options);
        // A false return is reported as a listening failure; exceptions from construction or
        // startup go to the handler below.
        if (!emulator.start()) {
            std::cerr << "nimbrel-emulator: cannot listen on " << options.listenAddress << ":"
                      << options.port << "\n";
            return 1;
        }
        std::cout << "nimbrel-emulator listening on " << emulator.url() << "\n"
                  << "  API keys: ";
        // Keys are shown masked, like any secret on a console.
        for (std::size_t k = 0; k < options.apiKeys.size(); ++k) {
            const std::string& key = options.apiKeys[k];
            // Shows at most four characters and never more than half the key: a 6-character key
            // shows 3, a 20-character key 4, and a 1-character key none.
            std::cout << (k ? ", " : "") << key.substr(0, std::min<std::size_t>(4, key.size() / 2))
                      << "...";
        }
        // With no --api-key given, the default is printed in full, as the usage text does too.
        if (options.apiKeys.empty()) {
            std::cout << nimbrel::emulator::kDefaultApiKey;
        }
        std::cout << "\n  console: " << emulator.url() << "/\n  state: " << emulator.url()
                  << "/_emulator/state" << std::endl;
        if (options.listenAddress != "127.0.0.1" && options.listenAddress != "::1" &&
            options.listenAddress != "localhost") {
            std::cout << "  note: listening on " << options.listenAddress
                      << ", reachable beyond this machine" << std::endl;
        }
        int signal = 0;
        // The main thread sleeps here until SIGINT or SIGTERM. sigwait consumes the signal, so its
        // default action does not end the process and the orderly stop below can run.
        sigwait(&stopSignals, &signal);
        std::cout << "nimbrel-emulator: stopping" << std::endl;
        emulator.stop();
    } catch (const std::exception& e) {
        std::cerr << "nimbrel-emulator: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

#pragma once

// What the burst benchmarks share: the loopback service in a process of its own (its CPU and
// memory are not the client's), which counts what each API key sent it; and the programs of a
// round, run one at a time as processes of their own, whose "figure <name> <value>" lines are
// read back.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/LoopbackService.hpp"

namespace nimbrel::bench {

using Figures = std::map<std::string, double>;

// One figure line, for the program that runs this one.
inline void printFigure(const char* name, double value) {
    std::printf("figure %s %.9g\n", name, value);
}

// Runs `command`; its figures, or nothing when it failed (what it printed then goes to
// standard error).
inline std::optional<Figures> runForFigures(const std::string& command) {
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) {
        return std::nullopt;
    }
    Figures figures;
    std::string text;
    char line[1024];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        char name[128];
        double value = 0;
        if (std::sscanf(line, "figure %127s %lf", name, &value) == 2) {
            figures[name] = value;
        } else {
            text += line;
        }
    }
    if (::pclose(out) != 0) {
        std::fprintf(stderr, "%s failed:\n%s", command.c_str(), text.c_str());
        return std::nullopt;
    }
    return figures;
}

// The figure `name` of a run, NaN when the run failed or did not print it.
inline double figureOf(const std::optional<Figures>& run, const std::string& name) {
    if (!run) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const auto at = run->find(name);
    return at == run->end() ? std::numeric_limits<double>::quiet_NaN() : at->second;
}

// The directory of this program, where the other benchmark programs are.
inline std::string programDirectory(const char* argv0) {
    const std::string self = argv0;
    return self.substr(0, self.rfind('/') + 1);
}

// The loopback service as a child process. For each API key it counts the requests, the events
// in them and their sizes, and keeps the first body of 100 events, so that two clients' bodies
// for the same events can be compared byte for byte.
class BurstService {
  public:
    struct Tally {
        std::size_t requests = 0, events = 0, full = 0, smallest = 0, median = 0, largest = 0;
    };

    // Forks: call it before this process starts a thread.
    BurstService() {
        int up[2];
        int down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) {
            std::perror("pipe");
            std::exit(2);
        }
        child_ = ::fork();
        if (child_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            serve(up[1], down[0]);
        }
        ::close(up[1]);
        ::close(down[0]);
        from_ = up[0];
        to_ = down[1];
        url_ = "http://127.0.0.1:" + readLine();
    }
    ~BurstService() {
        ::close(to_);  // the child ends when its commands do
        ::close(from_);
        ::waitpid(child_, nullptr, 0);
    }
    BurstService(const BurstService&) = delete;
    BurstService& operator=(const BurstService&) = delete;

    const std::string& url() const { return url_; }

    // What `apiKey` sent since the last time it was asked.
    Tally take(const std::string& apiKey) {
        Tally t;
        const std::string reply = ask("t " + apiKey);
        std::sscanf(reply.c_str(), "%zu %zu %zu %zu %zu %zu", &t.requests, &t.events, &t.full,
                    &t.smallest, &t.median, &t.largest);
        return t;
    }

    // Whether the first bodies of 100 events that the two keys sent are the same bytes (false
    // when either sent none); `detail` says their sizes.
    bool sameFullBodies(const std::string& a, const std::string& b, std::string& detail) {
        const std::string reply = ask("b " + a + " " + b);
        detail = reply.substr(std::min<std::size_t>(2, reply.size()));
        return reply.rfind("1 ", 0) == 0;
    }

  private:
    std::string readLine() {
        std::string line;
        char c = 0;
        while (::read(from_, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line;
    }
    std::string ask(const std::string& command) {
        const std::string line = command + "\n";
        (void)!::write(to_, line.data(), line.size());
        return readLine();
    }

    [[noreturn]] static void serve(int toParent, int fromParent) {
        struct Seen {
            std::vector<std::size_t> sizes;
        };
        std::mutex mutex;
        std::map<std::string, Seen> seen;
        std::map<std::string, std::string> firstFull;
        std::size_t sinceClear = 0;
        test::LoopbackService service;
        service.respondWith([&](const test::RecordedRequest& request) {
            // Every event, alone or as a batch item, is one object with a link id.
            std::size_t events = 0;
            for (std::size_t at = request.body.find("\"link_id\":"); at != std::string::npos;
                 at = request.body.find("\"link_id\":", at + 1)) {
                ++events;
            }
            const std::string key = request.header("X-API-Key");
            std::lock_guard<std::mutex> lock(mutex);
            seen[key].sizes.push_back(events);
            if (events == 100) {
                firstFull.try_emplace(key, request.body);
            }
            if (++sinceClear >= 1000) {
                service.clearRequests();  // only the tallies matter here
                sinceClear = 0;
            }
            return test::answer(200);
        });
        auto reply = [&](const std::string& text) {
            const std::string line = text + "\n";
            (void)!::write(toParent, line.data(), line.size());
        };
        reply(std::to_string(service.port()));
        std::string command;
        char c = 0;
        while (::read(fromParent, &c, 1) == 1) {
            if (c != '\n') {
                command += c;
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            if (command.rfind("t ", 0) == 0) {
                std::vector<std::size_t> sizes = std::move(seen[command.substr(2)].sizes);
                seen.erase(command.substr(2));
                std::sort(sizes.begin(), sizes.end());
                std::size_t events = 0;
                std::size_t full = 0;
                for (std::size_t s : sizes) {
                    events += s;
                    full += s == 100 ? 1 : 0;
                }
                const bool none = sizes.empty();
                reply(std::to_string(sizes.size()) + " " + std::to_string(events) + " " +
                      std::to_string(full) + " " + std::to_string(none ? 0 : sizes.front()) + " " +
                      std::to_string(none ? 0 : sizes[sizes.size() / 2]) + " " +
                      std::to_string(none ? 0 : sizes.back()));
            } else if (command.rfind("b ", 0) == 0) {
                const std::size_t space = command.find(' ', 2);
                const auto a = firstFull.find(command.substr(2, space - 2));
                const auto b = firstFull.find(command.substr(space + 1));
                const bool both = a != firstFull.end() && b != firstFull.end();
                reply(std::string(both && a->second == b->second ? "1" : "0") + " " +
                      std::to_string(a != firstFull.end() ? a->second.size() : 0) + " and " +
                      std::to_string(b != firstFull.end() ? b->second.size() : 0) + " bytes");
            } else {
                reply("?");
            }
            command.clear();
        }
        std::_Exit(0);
    }

    pid_t child_ = -1;
    int from_ = -1;
    int to_ = -1;
    std::string url_;
};

}  // namespace nimbrel::bench

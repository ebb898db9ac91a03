// The floor: the least any client must do for what the library does with a burst, written with
// libcurl and a plain file only. The events are the burst's (bench_events_delivery's):
// "level_complete" with {"level": "12", "mode": "ranked"} and no link id.
//
// Recording, for each event: a clock read, and the event encoded once, by direct appends, as
// its batch item (the library's wire form: bench_events_floor_ratio checks that the bodies are
// the library's, byte for byte) in a line "<seconds, as %.6f prints them> <item>\n". The lines
// go to a file in one write(2) per 1,000 events, with an fdatasync at most every 100 ms and
// one after the last write.
// Delivery: bodies of 100 events, the library's batch size (so the same requests, 1,000 for
// 100,000 events), each built by copying its items out of the lines, posted over one
// kept-alive connection with the library's request headers. How many are delivered is written
// over the file's first 8 bytes at most every 100 ms and once at the end, each time followed by
// an fdatasync: without that mark a restart would send them all again.
//
//   bench_events_floor [<service URL> | -] [events]   (without a URL, or "-": a service of
//                                                       its own, in a process of its own)
//
// Prints "figure <name> <value>" lines: cpu_us_per_event (this process's user and system CPU
// per delivered event, from the first event's clock read to the last mark), recording_us and
// delivery_us (its two parts, per event), file_writes, file_syncs and file_bytes (the file's
// system calls and bytes in that time), waits (the times it gave up the CPU to wait, each a
// wake-up), events, delivered.
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "Burst.hpp"
#include "nimbrel/Export.hpp"

namespace {

using Clock = std::chrono::steady_clock;

long waitsForWakeUp() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// Seconds as "%.6f" prints them. From 2^19 on (every time since 1970 or 2001), a double's
// fraction times 10^6 is exact, so rounding it to the nearest integer, ties to even, rounds as
// printf does; other values go to std::to_chars, which also prints as printf does. `p` has room
// for 400 characters.
char* putSeconds(char* p, double t) {
    if (t >= 524288.0 && t < 9007199254740992.0) {
        double whole = std::floor(t);
        double micros = std::nearbyint((t - whole) * 1e6);
        if (micros >= 1e6) {
            whole += 1;
            micros -= 1e6;
        }
        p = std::to_chars(p, p + 20, static_cast<std::uint64_t>(whole)).ptr;
        *p++ = '.';
        auto m = static_cast<std::uint32_t>(micros);
        for (int i = 5; i >= 0; --i) {
            p[i] = static_cast<char>('0' + m % 10);
            m /= 10;
        }
        return p + 6;
    }
    return std::to_chars(p, p + 400, t, std::chars_format::fixed, 6).ptr;
}

// putSeconds against snprintf: the times the earlier floor wrote (1.7e9 + i ms), times near
// now in steps of 0.1 us, exact ties, and random ones.
bool secondsAsPrintfWouldPrint(long count) {
    auto same = [](double t) {
        char ours[400];
        char theirs[400];
        const auto n = static_cast<std::size_t>(putSeconds(ours, t) - ours);
        const int m = std::snprintf(theirs, sizeof theirs, "%.6f", t);
        return m >= 0 && static_cast<std::size_t>(m) == n && std::memcmp(ours, theirs, n) == 0;
    };
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::mt19937_64 random(20270103);
    std::uniform_real_distribution<double> any(0, 4e9);
    for (long i = 0; i < std::min(count, 100'000L); ++i) {
        const double tie = 524288.0 + static_cast<double>(2 * i + 1) / 128.0;
        if (!same(1.7e9 + static_cast<double>(i) * 0.001) ||
            !same(now + static_cast<double>(i) * 1e-7) || !same(tie) || !same(any(random))) {
            return false;
        }
    }
    return same(0.0) && same(0.5) && same(1e300) && same(-1.25);
}

// A JSON string of `text` at `p`: quotes, backslashes and control characters escaped, a byte
// that does not begin a sequence of UTF-8's shape replaced by U+FFFD. Plain ASCII, the usual
// case, is one pass and one copy. `p` has room for six bytes per byte of `text`, and two.
constexpr auto kPlainAscii = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) {
        plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    }
    return plain;
}();

char* putJsonString(char* p, std::string_view text) {
    *p++ = '"';
    std::size_t plain = 0;
    auto copyPlain = [&](std::size_t to) {
        std::memcpy(p, text.data() + plain, to - plain);
        p += to - plain;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (kPlainAscii[c]) {
            ++i;
            continue;
        }
        std::size_t length = 1;
        if (c >= 0x80) {
            length = c >= 0xf5 ? 0 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
            bool valid = length != 0 && i + length <= text.size();
            for (std::size_t k = 1; valid && k < length; ++k) {
                valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
            }
            if (valid) {
                i += length;
                continue;
            }
            length = 1;
        }
        copyPlain(i);
        if (c == '"' || c == '\\') {
            *p++ = '\\';
            *p++ = static_cast<char>(c);
        } else if (c < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            std::memcpy(p, "\\u00", 4);
            p[4] = kHex[c >> 4];
            p[5] = kHex[c & 0xf];
            p += 6;
        } else {
            std::memcpy(p, "\xef\xbf\xbd", 3);
            p += 3;
        }
        i += length;
        plain = i;
    }
    copyPlain(text.size());
    *p++ = '"';
    return p;
}

char* put(char* p, std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

using Data = std::map<std::string, std::string>;

// The most putItem writes for these fields.
std::size_t itemRoom(std::string_view name, const Data& data) {
    std::size_t room = 64 + 6 * name.size();
    for (const auto& [key, value] : data) {
        room += 8 + 6 * (key.size() + value.size());
    }
    return room;
}

// The batch item, as the library writes it, at `p`, which has itemRoom() bytes.
char* putItem(char* p, std::string_view name, const Data& data) {
    p = put(p, "{\"link_id\":0,\"event_name\":");
    p = putJsonString(p, name);
    p = put(p, ",\"event_data\":{");
    bool first = true;
    for (const auto& [key, value] : data) {
        if (!first) {
            *p++ = ',';
        }
        first = false;
        p = putJsonString(p, key);
        *p++ = ':';
        p = putJsonString(p, value);
    }
    return put(p, "}}");
}

// The file and what was asked of it.
struct File {
    int fd = -1;
    long writes = 0;
    long syncs = 0;
    long bytes = 0;

    bool write(const std::string& data) {
        ++writes;
        bytes += static_cast<long>(data.size());
        return ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    }
    bool mark(std::uint64_t delivered) {
        ++writes;
        bytes += sizeof delivered;
        return ::pwrite(fd, &delivered, sizeof delivered, 0) ==
                   static_cast<ssize_t>(sizeof delivered) &&
               sync();
    }
    bool sync() {
        ++syncs;
        return ::fdatasync(fd) == 0;
    }
};

// 1,000 events' lines, and where each item lies in them.
struct Block {
    std::string lines;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> items;  // begin, end
};

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<nimbrel::bench::BurstService> own;
    if (argc < 2 || std::string_view(argv[1]) == "-") {
        own = std::make_unique<nimbrel::bench::BurstService>();
    }
    const std::string url = (own ? own->url() : std::string(argv[1])) + "/v1/events/batch";
    const long count = argc > 2 ? std::atol(argv[2]) : 100'000;
    if (count <= 0 || !secondsAsPrintfWouldPrint(count)) {
        std::fprintf(stderr, "the times would not be written as %%.6f writes them\n");
        return 2;
    }
    std::string path = (std::filesystem::temp_directory_path() / "nimbrel-floor-XXXXXX").string();
    File file;
    file.fd = ::mkstemp(path.data());
    const std::uint64_t none = 0;
    if (file.fd < 0 || ::write(file.fd, &none, sizeof none) != sizeof none) {
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const char* line :
         {"X-API-Key: floor", "Content-Type: application/json",
          "User-Agent: NimbrelSDK/" NIMBREL_VERSION_STRING " iOS", "Accept:", "Expect:"}) {
        headers = curl_slist_append(headers, line);
    }
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    const std::string name = "level_complete";
    const std::map<std::string, std::string> data{{"level", "12"}, {"mode", "ranked"}};
    constexpr std::size_t kLineRoom = 2048;
    if (400 + itemRoom(name, data) > kLineRoom) {
        return 2;
    }
    // The library's time: seconds since 2001-01-01.
    constexpr double kReferenceDate = 978307200.0;

    const long waitsBefore = waitsForWakeUp();
    const double start = cpuSeconds();
    std::vector<Block> blocks;
    auto lastSync = Clock::now();
    for (long i = 0; i < count; ++i) {
        if (i % 1000 == 0) {
            Block& next = blocks.emplace_back();
            next.lines.reserve(blocks.size() > 1 ? blocks[blocks.size() - 2].lines.size() : 0);
            next.items.reserve(1000);
        }
        Block& block = blocks.back();
        const double t =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count() -
            kReferenceDate;
        // The line is written on the stack, with room for the worst case, then appended.
        char line[kLineRoom];
        char* p = putSeconds(line, t);
        *p++ = ' ';
        const auto begin =
            static_cast<std::uint32_t>(block.lines.size()) + static_cast<std::uint32_t>(p - line);
        p = putItem(p, name, data);
        block.items.emplace_back(begin, static_cast<std::uint32_t>(block.lines.size()) +
                                            static_cast<std::uint32_t>(p - line));
        *p++ = '\n';
        block.lines.append(line, static_cast<std::size_t>(p - line));
        if (block.items.size() == 1000 || i + 1 == count) {
            if (!file.write(block.lines)) {
                return 2;
            }
            const auto now = Clock::now();
            if (now - lastSync >= std::chrono::milliseconds(100)) {
                file.sync();
                lastSync = now;
            }
        }
    }
    file.sync();
    const double recorded = cpuSeconds();

    long delivered = 0;
    auto lastMark = Clock::now();
    std::string body;
    for (long from = 0; from < count; from += 100) {
        const long to = std::min(count, from + 100);
        const Block& block = blocks[static_cast<std::size_t>(from / 1000)];
        body.clear();
        body += "{\"events\":[";
        for (long i = from; i < to; ++i) {
            if (i > from) {
                body += ',';
            }
            const auto [begin, end] = block.items[static_cast<std::size_t>(i % 1000)];
            body.append(block.lines, begin, end - begin);
        }
        body += "]}";
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        long status = 0;
        if (curl_easy_perform(easy) == CURLE_OK &&
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200) {
            delivered += to - from;
        }
        const auto now = Clock::now();
        if (now - lastMark >= std::chrono::milliseconds(100)) {
            file.mark(static_cast<std::uint64_t>(delivered));
            lastMark = now;
        }
    }
    file.mark(static_cast<std::uint64_t>(delivered));
    const double end = cpuSeconds();
    const long waits = waitsForWakeUp() - waitsBefore;

    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    ::close(file.fd);
    ::unlink(path.c_str());
    const auto perEvent = [&](double seconds) {
        return seconds / static_cast<double>(count) * 1e6;
    };
    std::printf("figure events %ld\nfigure delivered %ld\n", count, delivered);
    std::printf("figure cpu_us_per_event %.4f\n", perEvent(end - start));
    std::printf("figure recording_us %.4f\nfigure delivery_us %.4f\n", perEvent(recorded - start),
                perEvent(end - recorded));
    std::printf("figure file_writes %ld\nfigure file_syncs %ld\nfigure file_bytes %ld\n",
                file.writes, file.syncs, file.bytes);
    std::printf("figure waits %ld\n", waits);
    return delivered == count ? 0 : 1;
}

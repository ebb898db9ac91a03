#pragma once

// Small helpers shared by the benchmarks: stored events made the way the writer makes them,
// and the process's own heap, CPU and write counters.
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include <iterator>
#include <map>
#include <sstream>

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "events/EventJournal.hpp"
#include "events/EventRecord.hpp"
#include "platform/KeyValueStore.hpp"

namespace nimbrel::bench {

// `count` events in the journal, in groups of `perGroup`, as a burst's writer leaves them.
inline std::size_t storeEvents(const std::shared_ptr<KeyValueStore>& store, std::size_t count,
                               std::size_t perGroup = 1000) {
    EventJournal journal(store);
    EventJournal::Pending pending = journal.open();
    std::uint64_t seq = pending.nextSeq;
    std::size_t bytes = 0;
    double t = EventPayload::now();
    for (std::size_t done = 0; done < count;) {
        EventJournal::Group group{seq, 0, {}};
        for (; group.count < perGroup && done < count; ++group.count, ++done) {
            group.records += EventRecord::encode(EventPayload{
                std::nullopt, "level_complete", StringMap{{"level", std::to_string(done % 50)}},
                t + static_cast<double>(done) * 0.001});
        }
        bytes += group.records.size();
        seq += group.count;
        EventJournal::Write write;
        write.groups.push_back(&group);
        write.head = pending.head;
        journal.apply(write);
    }
    return bytes;
}

inline double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds of this process's live threads, summed by thread name (from /proc: the
// scheduler's nanoseconds where the kernel keeps them, else clock ticks, which mean something
// only for runs of a few hundred milliseconds and more).
inline std::map<std::string, double> threadCpuSecondsByName() {
    std::map<std::string, double> out;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) {
        return out;
    }
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto open = stat.find('(');
        auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::string name = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        unsigned long utime = 0;
        unsigned long stime = 0;
        // After the name: state is field 3; utime and stime are fields 14 and 15.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) {
                utime = std::stoul(field);
            } else if (i == 15) {
                stime = std::stoul(field);
            }
        }
        std::ifstream schedstat(std::string("/proc/self/task/") + entry->d_name + "/schedstat");
        unsigned long long onCpuNs = 0;
        if (schedstat >> onCpuNs) {
            out[name] += static_cast<double>(onCpuNs) * 1e-9;
        } else {
            out[name] += static_cast<double>(utime + stime) / tick;
        }
    }
    ::closedir(dir);
    return out;
}

// The calling thread's own CPU seconds.
inline double threadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One line from a pipe (without its newline); what there was when the pipe ended.
inline std::string readLine(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

// How often this process's threads (also those that ended) gave up the CPU to wait: each is a
// wake-up later.
inline long waitsForWakeUp() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// The most this process ever had resident, in MiB.
inline double peakRssMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Bytes in use on the heap now, in every arena and in blocks of their own (mmap: a large
// vector).
inline std::size_t heapInUse() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Bytes this process has handed to write(2) and friends (files; sockets are sent, not written).
inline std::uint64_t bytesWritten() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") {
            return value;
        }
    }
    return 0;
}

}  // namespace nimbrel::bench

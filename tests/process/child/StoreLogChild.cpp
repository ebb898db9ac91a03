// A process over a store file, for the tests of the store's file layer (tests/process/
// StoreLogTest.cpp): the rows of support/LogRows, through the store's layer ("store") or
// SQLite's default one ("default"), as another process or another version would. By mode:
//   write PATH LAYER SECONDS   writes the next transactions for SECONDS (0: until killed),
//                              saying "committed <k>" once each commit returned;
//   read PATH LAYER SECONDS    reads and checks everything again and again, then says
//                              "ok <reads> <last>", or "bad <what>" at the first fault;
//   fill PATH LAYER BYTES      writes transactions until one fails, files limited to BYTES
//                              (RLIMIT_FSIZE: a disk that is full), saying "committed <k>"
//                              for each, then "failed <k>" and what it reads afterwards.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include <sqlite3.h>

#include "platform/SqliteVfs.hpp"
#include "support/LogRows.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace log_rows = nimbrel::test::log_rows;

// One write(2), so that a line is never torn when the process is killed.
void say(const std::string& line) {
    const std::string out = line + "\n";
    (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

std::int64_t nextTransaction(sqlite3* db) {
    const log_rows::Seen seen = log_rows::read(db);
    return seen.last + 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s write|read|fill PATH store|default N\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const std::string path = argv[2];
    const char* vfs = std::string(argv[3]) == "store" ? nimbrel::sqlite::storeVfs() : nullptr;
    const long n = std::strtol(argv[4], nullptr, 10);
    sqlite3* db = log_rows::open(path, vfs);
    if (db == nullptr || !log_rows::create(db)) {
        say("bad cannot open the store");
        return 1;
    }
    const auto until = Clock::now() + std::chrono::seconds(n);
    if (mode == "write") {
        for (std::int64_t k = nextTransaction(db); n == 0 || Clock::now() < until; ++k) {
            const int rc = log_rows::write(db, k);
            if (rc != SQLITE_OK) {
                say("bad write " + std::to_string(k) + ": " + sqlite3_errstr(rc));
                return 1;
            }
            say("committed " + std::to_string(k));
        }
    } else if (mode == "read") {
        long reads = 0;
        std::int64_t last = -1;
        while (Clock::now() < until) {
            const log_rows::Seen seen = log_rows::read(db);
            if (!seen.fault.empty() || seen.last < last) {
                say("bad " +
                    (seen.fault.empty() ? "a transaction seen before is gone" : seen.fault));
                return 1;
            }
            last = seen.last;
            ++reads;
        }
        say("ok " + std::to_string(reads) + " " + std::to_string(last));
    } else if (mode == "fill") {
        std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
        const rlimit limit{static_cast<rlim_t>(n), static_cast<rlim_t>(n)};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            say("bad setrlimit");
            return 1;
        }
        for (std::int64_t k = nextTransaction(db);; ++k) {
            if (log_rows::write(db, k) != SQLITE_OK) {
                say("failed " + std::to_string(k));
                break;
            }
            say("committed " + std::to_string(k));
        }
        const log_rows::Seen seen = log_rows::read(db);
        say(seen.fault.empty() ? "reads " + std::to_string(seen.last) : "bad " + seen.fault);
    }
    sqlite3_close(db);
    return 0;
}

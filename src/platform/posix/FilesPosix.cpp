// platform/Files.hpp on POSIX: folders 0700 and files 0600, moves and rewrites in place,
// $XDG_DATA_HOME (or ~/.local/share) and the program's name from /proc/self/exe.
#include "platform/Files.hpp"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbrel::files {

// Creates every missing folder above the file, outermost first, since mkdir makes one level at a
// time. For "/a/b/c.db" it makes "/a" and then "/a/b"; the last component is left to the caller.
bool makePrivateParentFolders(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) {
        return true;
    }
    std::string folder = path.substr(0, slash);
    // Starting at 1 skips the leading "/", which would give an empty prefix. The turn at pos ==
    // size handles the innermost folder, which has no slash after it.
    for (std::size_t pos = 1; pos <= folder.size(); ++pos) {
        if (pos != folder.size() && folder[pos] != '/') {
            continue;
        }
        std::string prefix = folder.substr(0, pos);
        // EEXIST is the usual answer for the upper levels, and also covers another process
        // creating the folder first. A folder already there keeps its mode.
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

// Without O_TRUNC an existing file keeps its content. The mode given to open() counts only for a
// new file and is cut by the umask, so fchmod sets 0600 in both cases.
bool preparePrivateFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ::fchmod(fd, 0600);
    ::close(fd);
    return true;
}

void tightenSideFiles(const std::string& path) {
    for (const char* suffix : {"-wal", "-shm"}) {
        ::chmod((path + suffix).c_str(), 0600);  // absent is fine
    }
}

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// A missing source counts as done. An existing target is replaced, and a move to another file
// system fails, as rename() does not copy.
bool renameIfExists(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT;
}

void removeFile(const std::string& path) {
    ::unlink(path.c_str());
}

// Grows the file to at least `size` and never shrinks it: with 1000 bytes there and 4096 asked
// for, 3096 zeros are written at offset 1000.
bool reserveFile(const std::string& path, std::size_t size) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ::fchmod(fd, 0600);
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && static_cast<std::size_t>(st.st_size) < size) {
        // Written, not merely extended: a hole would still need its block later.
        const std::string zeros(size - static_cast<std::size_t>(st.st_size), '\0');
        ok = ::pwrite(fd, zeros.data(), zeros.size(), st.st_size) ==
                 static_cast<ssize_t>(zeros.size()) &&
             ::fsync(fd) == 0;
    }
    ::close(fd);
    return ok;
}

// Never creates or grows the file: 100 bytes at offset 4000 of a 4096-byte file are refused, since
// 4100 is past its end. With the size unchanged, fdatasync is enough to bring the data to disk.
bool overwriteInPlace(const std::string& path, std::string_view bytes, std::size_t offset) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 &&
              static_cast<std::size_t>(st.st_size) >= offset + bytes.size() &&
              ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                  static_cast<ssize_t>(bytes.size()) &&
              ::fdatasync(fd) == 0;
    ::close(fd);
    return ok;
}

std::string readStart(const std::string& path, std::size_t size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string bytes(size, '\0');
    const ssize_t n = ::pread(fd, bytes.data(), size, 0);
    ::close(fd);
    // A file shorter than `size` gives just the bytes it has; a failed read gives an empty string.
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

std::tm utcNow() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    return utc;
}

std::string programName() {
    char buffer[4096];
    // readlink() adds no terminating zero, so the text is bounded by the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string name;
    if (n > 0) {
        std::string_view full(buffer, static_cast<std::size_t>(n));
        constexpr std::string_view kDeleted = " (deleted)";  // the binary was replaced
        // "/opt/app/tool (deleted)" becomes "/opt/app/tool", and the name below "tool".
        if (full.size() > kDeleted.size() &&
            full.substr(full.size() - kDeleted.size()) == kDeleted) {
            full.remove_suffix(kDeleted.size());
        }
        auto slash = full.find_last_of('/');
        name = std::string(slash == std::string_view::npos ? full : full.substr(slash + 1));
    }
    return safeFolderName(std::move(name));
}

std::string userDataFolder() {
    std::string base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') {
        base = xdg;  // a relative value is invalid and ignored
    } else if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
        base = std::string(home) + "/.local/share";
    } else {
        // No usable environment (a service, a stripped exec): ask the password database.
        struct passwd entry {};
        struct passwd* found = nullptr;
        char buffer[4096];
        // getpwuid_r returns 0 with a null `found` when the user has no entry, so both are
        // checked. The folder's text lies in `buffer` and is copied before that goes out of scope.
        if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found &&
            found->pw_dir && found->pw_dir[0] == '/') {
            base = std::string(found->pw_dir) + "/.local/share";
        } else {
            base = ".";
        }
    }
    // Callers can append a separator without doubling it; a lone "/" is kept.
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    return base;
}

char separator() noexcept {
    return '/';
}

}  // namespace nimbrel::files

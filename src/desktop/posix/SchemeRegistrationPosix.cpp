// URL-scheme registration on Linux's desktops (desktop/SchemeRegistration.hpp): the desktop entry
// in $XDG_DATA_HOME/applications and the scheme's default in $XDG_CONFIG_HOME/mimeapps.list.
#include "desktop/SchemeRegistration.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/NimbrelLog.hpp"

// Handed to posix_spawnp(), so that the tool runs with this process's environment.
extern char** environ;

namespace nimbrel::scheme_registration {
namespace {

// Reads errno, so it must come straight after the failed call; callers store its result before
// close() or unlink() can change errno.
std::error_code lastError() {
    return {errno, std::system_category()};
}

// $XDG_DATA_HOME or $XDG_CONFIG_HOME, else its default under $HOME; empty without either.
std::string xdgFolder(const char* variable, const char* fallback) {
    // A relative value is ignored, as the XDG rules ask.
    if (const char* value = std::getenv(variable); value && value[0] == '/') {
        return value;
    }
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        return std::string(home) + "/" + fallback;
    }
    return {};
}

// Makes `dir` and its missing parents (mode 0700: they are the user's own).
std::error_code makeFolders(const std::string& dir) {
    // For "/home/u/.config" this makes "/home", "/home/u" and "/home/u/.config" in turn. Starting
    // at 1 skips the leading slash, which would give an empty name. Folders that exist keep their
    // mode.
    for (std::size_t at = 1; at <= dir.size(); ++at) {
        if (at == dir.size() || dir[at] == '/') {
            const std::string part = dir.substr(0, at);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                return lastError();
            }
        }
    }
    return {};
}

// Replaces `path` with `text` whole: written beside it, then renamed over it.
std::error_code writeWhole(const std::string& path, std::string_view text, mode_t mode) {
    // In the same folder, so that rename() stays within one file system and replaces the file in
    // one step: a reader sees the old text or the new, never a part.
    const std::string temporary = path + ".nimbrel-new";
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        return lastError();
    }
    std::size_t written = 0;
    while (written < text.size()) {
        // write() may take fewer bytes than asked, so the loop goes on from `written`; an
        // interrupted call is simply repeated.
        const auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            auto error = lastError();
            ::close(fd);
            ::unlink(temporary.c_str());
            return error;
        }
        written += static_cast<std::size_t>(n);
    }
    // fchmod() because the umask cuts the mode given to open() (0644 under umask 077 becomes 0600)
    // and a leftover temporary file keeps its old one. fsync() comes before the rename, so that a
    // crash does not leave the new name on unwritten data.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0) {
        auto error = lastError();
        ::unlink(temporary.c_str());
        return error;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        auto error = lastError();
        ::unlink(temporary.c_str());
        return error;
    }
    return {};
}

// The file's text ("" when it does not exist) and its mode.
std::error_code readWhole(const std::string& path, std::string& text, mode_t& mode) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        // `mode` is left alone here, so the caller's own default holds for a file that is yet to
        // be made.
        if (errno == ENOENT) {
            text.clear();
            return {};
        }
        return lastError();
    }
    mode = info.st_mode & 07777;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {EACCES, std::system_category()};
    }
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return {};
}

// Runs update-desktop-database on `dir` where the tool exists; its absence is no error.
void updateDesktopDatabase(const std::string& dir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // argv takes pointers to writable characters, hence these copies instead of literals.
    std::string tool = "update-desktop-database";
    std::string quiet = "-q";
    std::string target = dir;
    char* argv[] = {tool.data(), quiet.data(), target.data(), nullptr};
    pid_t child = 0;
    // posix_spawnp() returns the error number itself and finds the tool through PATH.
    const int spawned = ::posix_spawnp(&child, tool.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return;  // not installed: the desktop reads the entries itself
    }
    int status = 0;
    // Waits for the tool to end, so that no zombie is left, and repeats the wait if a signal
    // interrupts it. The exit status is not looked at: the update is an extra.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

struct Places {
    std::string applications;  // $XDG_DATA_HOME/applications
    std::string mimeapps;      // $XDG_CONFIG_HOME/mimeapps.list
};

// Needs both folders: if either is unknown it reports an error before anything is written.
std::error_code placesOf(Places& places) {
    const std::string data = xdgFolder("XDG_DATA_HOME", ".local/share");
    const std::string config = xdgFolder("XDG_CONFIG_HOME", ".config");
    if (data.empty() || config.empty()) {
        return std::make_error_code(std::errc::no_such_file_or_directory);
    }
    places.applications = data + "/applications";
    places.mimeapps = config + "/mimeapps.list";
    return {};
}

}  // namespace

// Stops at the first error. The desktop entry is written before mimeapps.list, so that the default
// never names an entry which is not there yet.
std::error_code install(const URLSchemeRegistration& registration) {
    if (auto error = check(registration)) {
        return error;
    }
    Places places;
    if (auto error = placesOf(places)) {
        return error;
    }
    const std::string file = desktopFileName(registration);
    if (auto error = makeFolders(places.applications)) {
        return error;
    }
    if (auto error =
            writeWhole(places.applications + "/" + file, desktopEntry(registration), 0644)) {
        return error;
    }
    // A missing file reads as empty text and keeps 0644; an existing one is written back with its
    // own mode, so a list at 0600 stays at 0600.
    std::string mimeapps;
    mode_t mode = 0644;
    if (auto error = readWhole(places.mimeapps, mimeapps, mode)) {
        return error;
    }
    // placesOf() always puts a "/" before the file name, so rfind() finds one.
    if (auto error = makeFolders(places.mimeapps.substr(0, places.mimeapps.rfind('/')))) {
        return error;
    }
    if (auto error = writeWhole(places.mimeapps,
                                withDefault(mimeapps, mimeTypeOf(registration), file), mode)) {
        return error;
    }
    updateDesktopDatabase(places.applications);
    // Only a notice: a scheme such as "web3" is registered all the same.
    if (std::any_of(registration.scheme.begin(), registration.scheme.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
        NimbrelLog::info("xdg-utils 1.1.3의 xdg-open은 숫자가 있는 스킴을 파일 경로로 여깁니다: " +
                         registration.scheme);
    }
    NimbrelLog::info("URL 스킴 등록: " + lowercase(registration.scheme) + " → " + file);
    return {};
}

std::error_code uninstall(const URLSchemeRegistration& registration) {
    // Only the scheme and the entry's name matter here; they are checked as for install().
    URLSchemeRegistration named = registration;
    // Overwritten so that the caller need not fill in a name or a command just to remove a
    // registration.
    named.applicationName = "-";
    named.command = {"-"};
    if (auto error = check(named)) {
        return error;
    }
    Places places;
    if (auto error = placesOf(places)) {
        return error;
    }
    const std::string file = desktopFileName(registration);
    // An entry that is already gone is no error, so uninstalling twice works.
    if (::unlink((places.applications + "/" + file).c_str()) != 0 && errno != ENOENT) {
        return lastError();
    }
    std::string mimeapps;
    mode_t mode = 0644;
    if (auto error = readWhole(places.mimeapps, mimeapps, mode)) {
        return error;
    }
    // With no list, or an empty one, there is no default to remove, and no file is made for it.
    if (!mimeapps.empty()) {
        auto changed = withoutDefault(mimeapps, mimeTypeOf(registration), file);
        // The list is written only if a line really went, so another application's default for the
        // scheme leaves the file untouched.
        if (changed != mimeapps) {
            if (auto error = writeWhole(places.mimeapps, changed, mode)) {
                return error;
            }
        }
    }
    updateDesktopDatabase(places.applications);
    return {};
}

}  // namespace nimbrel::scheme_registration

#include "desktop/SchemeRegistration.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#if !defined(_WIN32) && !defined(__APPLE__)
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/NimbrelLog.hpp"

#ifdef _WIN32
#include <optional>

#include <windows.h>

#include "platform/WindowsText.hpp"
#endif

#if !defined(_WIN32) && !defined(__APPLE__)
extern char** environ;
#endif

namespace nimbrel {
namespace {

class RegistrationErrorCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "nimbrel.registration"; }
    std::string message(int value) const override {
        switch (static_cast<RegistrationError>(value)) {
            case RegistrationError::invalidScheme:
                return "유효하지 않은 URL 스킴";
            case RegistrationError::invalidApplicationName:
                return "유효하지 않은 앱 이름";
            case RegistrationError::invalidCommand:
                return "유효하지 않은 실행 명령";
            case RegistrationError::invalidDesktopEntryId:
                return "유효하지 않은 데스크톱 항목 이름";
            case RegistrationError::unsupportedPlatform:
                return "이 플랫폼에서는 아직 등록할 수 없습니다";
        }
        return "알 수 없는 오류";
    }
};

}  // namespace

NIMBREL_ABI_BEGIN

const std::error_category& registrationErrorCategory() noexcept {
    // Never destroyed, like the library's other categories.
    static const auto* category = new RegistrationErrorCategory;
    return *category;
}

std::error_code make_error_code(RegistrationError e) noexcept {
    return {static_cast<int>(e), registrationErrorCategory()};
}

NIMBREL_ABI_END

namespace scheme_registration {
namespace {

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

bool hasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

std::string lowercase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string mimeTypeOf(const URLSchemeRegistration& registration) {
    return "x-scheme-handler/" + lowercase(registration.scheme);
}

// A string value of a desktop entry: a backslash is written "\\".
std::string escapeValue(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

// One Exec argument: quoted when it holds a reserved character, "%" doubled.
std::string quoteArgument(std::string_view argument) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    const bool quote =
        argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
    std::string out;
    if (quote) {
        out += '"';
    }
    for (char c : argument) {
        if (c == '%') {
            out += "%%";
            continue;
        }
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            out += '\\';
        }
        out += c;
    }
    if (quote) {
        out += '"';
    }
    return out;
}

bool isGroupHeader(std::string_view line) {
    return !line.empty() && line.front() == '[';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

std::vector<std::string> linesOf(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

// The key of a "key=value" line, or empty.
std::string_view keyOf(std::string_view line) {
    auto equals = line.find('=');
    return equals == std::string_view::npos ? std::string_view{} : trimmed(line.substr(0, equals));
}

constexpr std::string_view kDefaults = "[Default Applications]";

}  // namespace

bool validScheme(std::string_view scheme) {
    if (scheme.empty() || !isAsciiLetter(scheme.front())) {
        return false;
    }
    return std::all_of(scheme.begin() + 1, scheme.end(), [](char c) {
        return isAsciiLetter(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.';
    });
}

std::error_code check(const URLSchemeRegistration& registration) {
    if (!validScheme(registration.scheme)) {
        return RegistrationError::invalidScheme;
    }
    if (trimmed(registration.applicationName).empty() || hasControl(registration.applicationName)) {
        return RegistrationError::invalidApplicationName;
    }
    if (registration.command.empty() || registration.command.front().empty() ||
        std::any_of(registration.command.begin(), registration.command.end(),
                    [](const std::string& argument) { return hasControl(argument); })) {
        return RegistrationError::invalidCommand;
    }
    const auto& id = registration.desktopEntryId;
    if (!std::all_of(id.begin(), id.end(),
                     [](char c) {
                         return isAsciiLetter(c) || isAsciiDigit(c) || c == '-' || c == '_' ||
                                c == '.';
                     }) ||
        (!id.empty() && (id.front() == '.' || id.front() == '-'))) {
        return RegistrationError::invalidDesktopEntryId;
    }
    return {};
}

std::string desktopFileName(const URLSchemeRegistration& registration) {
    if (!registration.desktopEntryId.empty()) {
        return registration.desktopEntryId + ".desktop";
    }
    std::string id = lowercase(registration.scheme);
    std::replace(id.begin(), id.end(), '+', '_');
    return id + "-url-handler.desktop";
}

std::string execLine(const std::vector<std::string>& command) {
    std::string line;
    for (const auto& argument : command) {
        line += quoteArgument(argument);
        line += ' ';
    }
    line += "%u";
    return escapeValue(line);
}

std::string desktopEntry(const URLSchemeRegistration& registration) {
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.4\n";
    text += "Name=" + escapeValue(trimmed(registration.applicationName)) + "\n";
    text += "Exec=" + execLine(registration.command) + "\n";
    text += "MimeType=" + mimeTypeOf(registration) + ";\n";
    // A handler of links, not an entry of the application menu.
    text += "NoDisplay=true\n";
    text += "Terminal=false\n";
    return text;
}

std::string withDefault(std::string_view mimeapps, std::string_view mimeType,
                        std::string_view desktopFile) {
    auto lines = linesOf(mimeapps);
    // No ";" after the value: xdg-mime 1.1.3 takes the whole value as the file's name.
    const std::string entry = std::string(mimeType) + "=" + std::string(desktopFile);
    auto group = std::find_if(lines.begin(), lines.end(),
                              [](const std::string& line) { return trimmed(line) == kDefaults; });
    if (group == lines.end()) {
        if (!lines.empty() && !trimmed(lines.back()).empty()) {
            lines.emplace_back();
        }
        lines.emplace_back(kDefaults);
        lines.push_back(entry);
        return joinLines(lines);
    }
    auto end = std::find_if(group + 1, lines.end(),
                            [](const std::string& line) { return isGroupHeader(line); });
    auto existing = std::find_if(group + 1, end, [&](const std::string& line) {
        return lowercase(keyOf(line)) == mimeType;
    });
    if (existing != end) {
        *existing = entry;
    } else {
        // After the group's last line that says something, before any blank lines.
        auto at = end;
        while (at != group + 1 && trimmed(*(at - 1)).empty()) {
            --at;
        }
        lines.insert(at, entry);
    }
    return joinLines(lines);
}

std::string withoutDefault(std::string_view mimeapps, std::string_view mimeType,
                           std::string_view desktopFile) {
    auto lines = linesOf(mimeapps);
    bool inDefaults = false;
    for (auto it = lines.begin(); it != lines.end();) {
        if (isGroupHeader(*it)) {
            inDefaults = trimmed(*it) == kDefaults;
        } else if (inDefaults && lowercase(keyOf(*it)) == mimeType) {
            auto value = trimmed(std::string_view(*it).substr(it->find('=') + 1));
            if (!value.empty() && value.back() == ';') {
                value.remove_suffix(1);
            }
            if (value == desktopFile) {
                it = lines.erase(it);
                continue;
            }
        }
        ++it;
    }
    return joinLines(lines);
}

#if !defined(_WIN32) && !defined(__APPLE__)
namespace {

std::error_code lastError() {
    return {errno, std::system_category()};
}

// $XDG_DATA_HOME or $XDG_CONFIG_HOME, else its default under $HOME; empty without either.
std::string xdgFolder(const char* variable, const char* fallback) {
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
    const std::string temporary = path + ".nimbrel-new";
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        return lastError();
    }
    std::size_t written = 0;
    while (written < text.size()) {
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
    std::string tool = "update-desktop-database";
    std::string quiet = "-q";
    std::string target = dir;
    char* argv[] = {tool.data(), quiet.data(), target.data(), nullptr};
    pid_t child = 0;
    const int spawned = ::posix_spawnp(&child, tool.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return;  // not installed: the desktop reads the entries itself
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

struct Places {
    std::string applications;  // $XDG_DATA_HOME/applications
    std::string mimeapps;      // $XDG_CONFIG_HOME/mimeapps.list
};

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
    std::string mimeapps;
    mode_t mode = 0644;
    if (auto error = readWhole(places.mimeapps, mimeapps, mode)) {
        return error;
    }
    if (auto error = makeFolders(places.mimeapps.substr(0, places.mimeapps.rfind('/')))) {
        return error;
    }
    if (auto error = writeWhole(places.mimeapps,
                                withDefault(mimeapps, mimeTypeOf(registration), file), mode)) {
        return error;
    }
    updateDesktopDatabase(places.applications);
    if (std::any_of(registration.scheme.begin(), registration.scheme.end(), isAsciiDigit)) {
        NimbrelLog::info("xdg-utils 1.1.3의 xdg-open은 숫자가 있는 스킴을 파일 경로로 여깁니다: " +
                         registration.scheme);
    }
    NimbrelLog::info("URL 스킴 등록: " + lowercase(registration.scheme) + " → " + file);
    return {};
}

std::error_code uninstall(const URLSchemeRegistration& registration) {
    // Only the scheme and the entry's name matter here; they are checked as for install().
    URLSchemeRegistration named = registration;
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
    if (::unlink((places.applications + "/" + file).c_str()) != 0 && errno != ENOENT) {
        return lastError();
    }
    std::string mimeapps;
    mode_t mode = 0644;
    if (auto error = readWhole(places.mimeapps, mimeapps, mode)) {
        return error;
    }
    if (!mimeapps.empty()) {
        auto changed = withoutDefault(mimeapps, mimeTypeOf(registration), file);
        if (changed != mimeapps) {
            if (auto error = writeWhole(places.mimeapps, changed, mode)) {
                return error;
            }
        }
    }
    updateDesktopDatabase(places.applications);
    return {};
}

#elif defined(_WIN32)

std::string windowsArgument(std::string_view argument) {
    // As CommandLineToArgvW reads it back: quoted where needed, a run of backslashes doubled
    // before a quote and at the end, a quote escaped.
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string windowsCommandLine(const std::vector<std::string>& command) {
    std::string line;
    for (const std::string& argument : command) {
        line += windowsArgument(argument);
        line += ' ';
    }
    return line + "\"%1\"";
}

namespace {

std::error_code systemError(LSTATUS status) {
    return {static_cast<int>(status), std::system_category()};
}

std::wstring classesKey(const URLSchemeRegistration& registration) {
    return L"Software\\Classes\\" + windows_text::widen(lowercase(registration.scheme));
}

LSTATUS setDefault(HKEY key, const std::wstring& subkey, const std::string& value) {
    const std::wstring wide = windows_text::widen(value);
    return ::RegSetKeyValueW(key, subkey.empty() ? nullptr : subkey.c_str(), nullptr, REG_SZ,
                             wide.c_str(), static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
}

// The registered command of the scheme, or nothing.
std::optional<std::wstring> registeredCommand(const URLSchemeRegistration& registration) {
    const std::wstring key = classesKey(registration) + L"\\shell\\open\\command";
    DWORD bytes = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, nullptr,
                       &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring value(bytes / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr,
                       value.data(), &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.resize(bytes / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') {
        value.pop_back();
    }
    return value;
}

}  // namespace

std::error_code install(const URLSchemeRegistration& registration) {
    if (auto error = check(registration)) {
        return error;
    }
    // The current user's classes: HKCU\Software\Classes\<scheme>, a URL protocol whose open
    // command is the app with the link as its last argument.
    HKEY key = nullptr;
    LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, classesKey(registration).c_str(), 0,
                                       nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        return systemError(status);
    }
    const wchar_t empty[] = L"";
    status = setDefault(key, L"", "URL:" + registration.applicationName);
    if (status == ERROR_SUCCESS) {
        status = ::RegSetValueExW(key, L"URL Protocol", 0, REG_SZ,
                                  reinterpret_cast<const BYTE*>(empty), sizeof empty);
    }
    if (status == ERROR_SUCCESS) {
        status = setDefault(key, L"shell\\open\\command", windowsCommandLine(registration.command));
    }
    ::RegCloseKey(key);
    return status == ERROR_SUCCESS ? std::error_code() : systemError(status);
}

std::error_code uninstall(const URLSchemeRegistration& registration) {
    if (auto error = check(registration)) {
        return error;
    }
    // Only this app's own registration goes: another app's handler of the scheme stays.
    const auto command = registeredCommand(registration);
    if (!command || *command != windows_text::widen(windowsCommandLine(registration.command))) {
        return {};
    }
    const LSTATUS status = ::RegDeleteTreeW(HKEY_CURRENT_USER, classesKey(registration).c_str());
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND ? std::error_code()
                                                                     : systemError(status);
}

#else

std::error_code install(const URLSchemeRegistration&) {
    return RegistrationError::unsupportedPlatform;
}

std::error_code uninstall(const URLSchemeRegistration&) {
    return RegistrationError::unsupportedPlatform;
}

#endif

}  // namespace scheme_registration
}  // namespace nimbrel

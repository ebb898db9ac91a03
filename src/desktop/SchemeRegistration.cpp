// URL-scheme registration's common part (desktop/SchemeRegistration.hpp): the error codes, the
// checks, and the texts of the desktop entry and mimeapps.list. Each port writes them, or its
// own form, where its system keeps a registration.
#include "desktop/SchemeRegistration.hpp"

#include <algorithm>
#include <cctype>

namespace nimbrel {
namespace {

// Gives RegistrationError values their texts. The switch has no default, so a compiler can warn
// about an enumerator without a case; a number outside the enum falls through to the general text
// at the end.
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
    // Error codes compare their categories by address, so each call has to return this same
    // object.
    return *category;
}

// Lets check() return a bare RegistrationError where a std::error_code is expected.
std::error_code make_error_code(RegistrationError e) noexcept {
    return {static_cast<int>(e), registrationErrorCategory()};
}

NIMBREL_ABI_END

namespace scheme_registration {
namespace {

// Plain ASCII ranges, unlike std::isalpha, do not change with the locale.
bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

bool hasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, the bytes of non-ASCII UTF-8 are negative and would compare below
        // 0x20, so without the cast a Korean application name would count as holding control
        // characters.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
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
    // An empty argument is quoted too: written bare, it would leave nothing but a space and vanish
    // from the command.
    const bool quote =
        argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
    std::string out;
    if (quote) {
        out += '"';
    }
    for (char c : argument) {
        // Doubled with or without quotes, because a single "%" starts a field code such as the
        // "%u" that execLine() adds.
        if (c == '%') {
            out += "%%";
            continue;
        }
        // These four characters stay special inside double quotes, so quoting alone does not
        // protect them.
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
    // The "\r" goes as well, so lines of a file with CRLF endings compare equal to their plain
    // forms.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// A final newline adds no empty line: "a\n" gives one line and "a\n\nb" gives three. joinLines()
// ends each line with a newline, so a text without a final one gains it on the way through.
std::vector<std::string> linesOf(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            // The last line has no newline; start then becomes size + 1, which ends the loop.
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

std::string lowercase(std::string_view text) {
    std::string out(text);
    // std::tolower is undefined for negative values other than EOF, hence the unsigned char
    // parameter.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The scheme "MyApp" gives "x-scheme-handler/myapp". withDefault() and withoutDefault() lowercase
// the keys they read but not the type they are given, so it must arrive in lower case as it does
// from here.
std::string mimeTypeOf(const URLSchemeRegistration& registration) {
    return "x-scheme-handler/" + lowercase(registration.scheme);
}

// "my-app2" and "web+shop" pass; "2app" fails on its first character and "my_app" on the
// underscore. The emptiness test comes first because front() and begin() + 1 need a character.
bool validScheme(std::string_view scheme) {
    if (scheme.empty() || !isAsciiLetter(scheme.front())) {
        return false;
    }
    return std::all_of(scheme.begin() + 1, scheme.end(), [](char c) {
        return isAsciiLetter(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.';
    });
}

// Returns the first failure in the order tested, or an empty code. desktopEntry() and execLine()
// do not repeat these tests: a newline in a name or argument would start a line of its own in the
// entry, so a registration has to pass here first.
std::error_code check(const URLSchemeRegistration& registration) {
    if (!validScheme(registration.scheme)) {
        return RegistrationError::invalidScheme;
    }
    // desktopEntry() writes the name trimmed, so a name of spaces alone would come out empty.
    if (trimmed(registration.applicationName).empty() || hasControl(registration.applicationName)) {
        return RegistrationError::invalidApplicationName;
    }
    // Only the program, the first element, must be non-empty; later arguments may be empty, and
    // quoteArgument() writes them as a quoted pair.
    if (registration.command.empty() || registration.command.front().empty() ||
        std::any_of(registration.command.begin(), registration.command.end(),
                    [](const std::string& argument) { return hasControl(argument); })) {
        return RegistrationError::invalidCommand;
    }
    const auto& id = registration.desktopEntryId;
    // An empty id passes and leaves the name to desktopFileName(). With no slash allowed, the id
    // stays a single file name; a leading dot would hide the file, and a leading hyphen could read
    // as an option on a command line.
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
    // "+" is the one character that validScheme() allows and check() refuses in an id. "Web+Shop"
    // thus becomes "web_shop-url-handler.desktop".
    std::replace(id.begin(), id.end(), '+', '_');
    return id + "-url-handler.desktop";
}

// Two layers of escaping apply, first the argument's and then the entry value's. The argument a\b
// is quoted as "a\\b", and escapeValue() doubles each backslash again, so one backslash ends up as
// four in the file.
std::string execLine(const std::vector<std::string>& command) {
    std::string line;
    for (const auto& argument : command) {
        line += quoteArgument(argument);
        line += ' ';
    }
    // Added after the quoting, so its "%" stays single and the desktop puts the opened URL in its
    // place.
    line += "%u";
    return escapeValue(line);
}

std::string desktopEntry(const URLSchemeRegistration& registration) {
    std::string text = "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.4\n";
    text += "Name=" + escapeValue(trimmed(registration.applicationName)) + "\n";
    text += "Exec=" + execLine(registration.command) + "\n";
    // MimeType is a list whose items end with ";", unlike the value that withDefault() writes.
    text += "MimeType=" + mimeTypeOf(registration) + ";\n";
    // A handler of links, not an entry of the application menu.
    text += "NoDisplay=true\n";
    text += "Terminal=false\n";
    return text;
}

// Returns the mimeapps.list text with desktopFile as the handler of mimeType, keeping the other
// lines as they were. An empty text gives just the group header and the entry.
std::string withDefault(std::string_view mimeapps, std::string_view mimeType,
                        std::string_view desktopFile) {
    auto lines = linesOf(mimeapps);
    // No ";" after the value: xdg-mime 1.1.3 takes the whole value as the file's name.
    const std::string entry = std::string(mimeType) + "=" + std::string(desktopFile);
    auto group = std::find_if(lines.begin(), lines.end(),
                              [](const std::string& line) { return trimmed(line) == kDefaults; });
    if (group == lines.end()) {
        // A blank line separates the new group from the text before it, unless the text already
        // ends with one.
        if (!lines.empty() && !trimmed(lines.back()).empty()) {
            lines.emplace_back();
        }
        lines.emplace_back(kDefaults);
        lines.push_back(entry);
        return joinLines(lines);
    }
    // The search stops at the next header, because the same key in another group, such as [Added
    // Associations], means something else and must not be replaced.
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
        // Stops at the header at the latest, so the entry stays inside its group. With the header,
        // one entry, a blank line and then another group, the new entry goes in before the blank
        // line.
        while (at != group + 1 && trimmed(*(at - 1)).empty()) {
            --at;
        }
        lines.insert(at, entry);
    }
    return joinLines(lines);
}

// Removes the entry only while it still names desktopFile, so a handler chosen since then for the
// same type is kept. The group's header stays even when nothing is left under it.
std::string withoutDefault(std::string_view mimeapps, std::string_view mimeType,
                           std::string_view desktopFile) {
    auto lines = linesOf(mimeapps);
    bool inDefaults = false;
    for (auto it = lines.begin(); it != lines.end();) {
        if (isGroupHeader(*it)) {
            // Set anew at each header, so entries are matched in a repeated [Default Applications]
            // group too.
            inDefaults = trimmed(*it) == kDefaults;
        } else if (inDefaults && lowercase(keyOf(*it)) == mimeType) {
            // The key matched a non-empty type, so the line does contain "=".
            auto value = trimmed(std::string_view(*it).substr(it->find('=') + 1));
            // One closing ";" is ignored: "a.desktop;" matches "a.desktop", while the list
            // "a.desktop;b.desktop;" does not and stays whole.
            if (!value.empty() && value.back() == ';') {
                value.remove_suffix(1);
            }
            if (value == desktopFile) {
                // erase() returns the line after the removed one; going on to the increment below
                // would skip it.
                it = lines.erase(it);
                continue;
            }
        }
        ++it;
    }
    return joinLines(lines);
}

}  // namespace scheme_registration
}  // namespace nimbrel

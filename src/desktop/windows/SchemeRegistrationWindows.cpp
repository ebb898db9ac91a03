// URL-scheme registration on Windows (desktop/SchemeRegistration.hpp): the current user's
// registry classes, HKCU\Software\Classes\<scheme>.
#include "desktop/windows/SchemeRegistrationWindows.hpp"

#include <optional>

#include <windows.h>

#include "desktop/SchemeRegistration.hpp"
#include "platform/windows/WindowsText.hpp"

namespace nimbrel::scheme_registration {

std::string windowsArgument(std::string_view argument) {
    // As CommandLineToArgvW reads it back: quoted where needed, a run of backslashes doubled
    // before a quote and at the end, a quote escaped.
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        // Held back, since what a backslash turns into depends on the character after its run.
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // One backslash before a quote becomes three: two that read back as one, and one that
            // escapes the quote.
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

// For example, C:\My App\app.exe and --open give "C:\My App\app.exe" --open "%1". uninstall()
// compares the registry with this exact text, so a change in quoting would make it pass over
// registrations written before.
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

// install() and uninstall() both build the key here, so they agree on it however the scheme's case
// is written.
std::wstring classesKey(const URLSchemeRegistration& registration) {
    return L"Software\\Classes\\" + windows_text::widen(lowercase(registration.scheme));
}

LSTATUS setDefault(HKEY key, const std::wstring& subkey, const std::string& value) {
    const std::wstring wide = windows_text::widen(value);
    // The size is in bytes and includes the terminator: two characters take (2 + 1) * 2 = 6. A
    // null subkey writes to `key` itself, and a named one is created if missing.
    return ::RegSetKeyValueW(key, subkey.empty() ? nullptr : subkey.c_str(), nullptr, REG_SZ,
                             wide.c_str(), static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
}

// The registered command of the scheme, or nothing.
std::optional<std::wstring> registeredCommand(const URLSchemeRegistration& registration) {
    const std::wstring key = classesKey(registration) + L"\\shell\\open\\command";
    DWORD bytes = 0;
    // Asks only for the size. A missing value, or one that is not a plain string, counts as no
    // registration.
    if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, nullptr,
                       &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring value(bytes / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr,
                       value.data(), &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // The second call reports what it really wrote, terminator included. The nulls are trimmed
    // because uninstall() compares this with a string whose length leaves them out.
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
        // The presence of this value is what marks the class as a URL protocol.
        status = ::RegSetValueExW(key, L"URL Protocol", 0, REG_SZ,
                                  reinterpret_cast<const BYTE*>(empty), sizeof empty);
    }
    // Written last, and only if the earlier values went in. The key is closed on either path
    // before the status is returned.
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
    // The whole command must match, so a registration made with another path or other arguments is
    // left in place too. Having nothing to remove is a success.
    if (!command || *command != windows_text::widen(windowsCommandLine(registration.command))) {
        return {};
    }
    // Removes the key with everything below it. If it disappeared after the check above, the goal
    // is met and no error is returned.
    const LSTATUS status = ::RegDeleteTreeW(HKEY_CURRENT_USER, classesKey(registration).c_str());
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND ? std::error_code()
                                                                     : systemError(status);
}

}  // namespace nimbrel::scheme_registration

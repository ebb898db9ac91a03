// URL-scheme registration in the current user's registry classes, under Wine.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include <shellapi.h>

#include "desktop/SchemeRegistration.hpp"
#include "desktop/windows/SchemeRegistrationWindows.hpp"
#include "nimbrel/Desktop.hpp"
#include "platform/windows/WindowsText.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel {
namespace {

// Checks registration against the real current-user registry and Windows' own command-line parser.
// One test builds a command line, puts a link in place of %1 and splits it again; the other
// registers, replaces and removes a scheme, reading the keys back through value. A missing value
// gives nullopt, so value also tells whether a registration exists. The keys are in the user's
// registry, not in a temporary folder, so the test ends by removing its own.
std::optional<std::string> value(const std::wstring& key, const wchar_t* name) {
    wchar_t buffer[4096];
    // Counted in bytes, not characters: 4096 wide characters are 8192 bytes.
    DWORD bytes = sizeof buffer;
    if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer,
                       &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return windows_text::narrow(std::wstring(buffer));
}

// Splits a command line as Windows hands it to a program.
std::vector<std::string> argumentsOf(const std::string& line) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(windows_text::widen(line).c_str(), &count);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(windows_text::narrow(wide[i]));
    }
    ::LocalFree(wide);
    return out;
}

TEST(SchemeRegistrationWindows, TheCommandLineGivesBackEveryArgumentAndTheLink) {
    // Each argument strains the quoting differently: spaces, quotes, a final backslash, nothing at
    // all, and backslashes before a quote. In the last, two backslashes and a quote must be
    // written as five backslashes and a quote.
    const std::vector<std::string> command{
        "C:\\Program Files\\My App\\app.exe", "--open", "say \"hi\"", "ends\\", "", "a\\\\\"b"};
    std::string line = scheme_registration::windowsCommandLine(command);
    const std::string link = "myapp://open/c/Abc?fp=1 2";
    // Stands in for the shell. The link holds a space, so it stays one argument only if %1 was
    // quoted.
    line.replace(line.find("%1"), 2, link);
    std::vector<std::string> expected = command;
    expected.push_back(link);
    EXPECT_EQ(argumentsOf(line), expected) << line;
}

TEST(SchemeRegistrationWindows, RegistersInTheUsersClassesReplacesAndRemovesOnlyItsOwn) {
    URLSchemeRegistration mine{"nimbreltest+x", "My App", {"C:\\apps\\my app.exe", "--open"}, {}};
    const std::wstring key = L"Software\\Classes\\nimbreltest+x";
    // An error_code is false on success, so ASSERT_FALSE means it worked.
    ASSERT_FALSE(registerURLScheme(mine));
    EXPECT_EQ(value(key, nullptr), "URL:My App");
    // Present but empty, which differs from nullopt: the shell takes the value's existence as the
    // mark of a URL scheme.
    EXPECT_EQ(value(key, L"URL Protocol"), "");
    EXPECT_EQ(value(key + L"\\shell\\open\\command", nullptr),
              "\"C:\\apps\\my app.exe\" --open \"%1\"");

    // Again with another command: replaced. Removing with a command that is not the one
    // registered leaves it; with its own, it goes.
    mine.command = {"C:\\apps\\app2.exe"};
    ASSERT_FALSE(registerURLScheme(mine));
    EXPECT_EQ(value(key + L"\\shell\\open\\command", nullptr), "C:\\apps\\app2.exe \"%1\"");
    URLSchemeRegistration other = mine;
    other.command = {"C:\\other.exe"};
    // Leaving a registration that is not its own is no error either.
    EXPECT_FALSE(unregisterURLScheme(other));
    EXPECT_TRUE(value(key, nullptr).has_value()) << "another app's registration stays";
    EXPECT_FALSE(unregisterURLScheme(mine));
    EXPECT_FALSE(value(key, nullptr).has_value());
    EXPECT_FALSE(unregisterURLScheme(mine)) << "nothing there is no error";

    EXPECT_EQ(registerURLScheme({"1digit", "App", {"C:\\a.exe"}, {}}),
              RegistrationError::invalidScheme);
}

}  // namespace
}  // namespace nimbrel

#endif

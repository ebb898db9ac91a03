#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "nimbrel/Export.hpp"

namespace nimbrel {
NIMBREL_ABI_BEGIN

/// Hands `url` (the link this launch was started with) to the app's running instance, which
/// handles it as handleURL() would, on its main thread. Returns true once the instance took it
/// (within a second): this process may then quit. False when none runs (or it refused the
/// link): carry on as the instance and handle the link yourself. Call it before configure():
/// after describeHost() it reaches the instance of the described store, before anything the
/// instance of the default store. The running instance is the process that configured with
/// HostDescription::singleInstance. Thread-safe; waits at most a second.
NIMBREL_API bool forwardToRunningInstance(std::string_view url);

/// What registerURLScheme() registers: the app as the user's handler of `scheme` links.
struct URLSchemeRegistration {
    /// The URL scheme, without ":" ("myapp"): a letter, then letters, digits, "+", "-", ".".
    std::string scheme;
    /// The app's name as the desktop shows it ("My App").
    std::string applicationName;
    /// The program and its arguments; the link is appended as the last argument.
    std::vector<std::string> command;
    /// Linux: the desktop entry's file name without ".desktop" (empty: "<scheme>-url-handler").
    /// Letters, digits, "-", "_" and "." only.
    std::string desktopEntryId;
};

/// Why a registration was refused (the values start at 1: 0 means "no error"). A failure of
/// the system (a file that cannot be written) comes as a std::system_category() code instead.
enum class RegistrationError {
    invalidScheme = 1,           ///< not a letter followed by letters, digits, "+", "-", "."
    invalidApplicationName = 2,  ///< empty, or with control characters
    invalidCommand = 3,          ///< no program, or an argument with control characters
    invalidDesktopEntryId = 4,   ///< a character other than letters, digits, "-", "_", "."
    unsupportedPlatform = 5,     ///< registration is not built for this platform yet
};

/// Registers the app as the current user's handler of `registration.scheme` links. Linux: a
/// desktop entry in $XDG_DATA_HOME/applications, the user's default for the scheme in
/// $XDG_CONFIG_HOME/mimeapps.list, and the desktop database updated where
/// update-desktop-database exists. Windows: HKCU\Software\Classes\<scheme> with "URL Protocol"
/// and shell\open\command. Registering again replaces the entry. Thread-safe.
NIMBREL_API std::error_code registerURLScheme(const URLSchemeRegistration& registration);

/// Removes what registerURLScheme() wrote for the same scheme and desktop entry: the entry, and
/// the user's default for the scheme if it still names this entry. Nothing there is no error.
NIMBREL_API std::error_code unregisterURLScheme(const URLSchemeRegistration& registration);

/// The category of RegistrationError codes ("nimbrel.registration").
NIMBREL_API const std::error_category& registrationErrorCategory() noexcept;
NIMBREL_API std::error_code make_error_code(RegistrationError e) noexcept;

NIMBREL_ABI_END
}  // namespace nimbrel

template <>
struct std::is_error_code_enum<nimbrel::RegistrationError> : std::true_type {};

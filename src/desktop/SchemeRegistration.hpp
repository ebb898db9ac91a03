#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "nimbrel/Desktop.hpp"

namespace nimbrel::scheme_registration {

// A URL scheme as RFC 3986 has it: a letter, then letters, digits, "+", "-" or ".".
bool validScheme(std::string_view scheme);

// The registration checked: empty when it can be written, else why not.
std::error_code check(const URLSchemeRegistration& registration);

// The desktop entry's file name ("<id>.desktop").
std::string desktopFileName(const URLSchemeRegistration& registration);

// An Exec value for `command` with "%u" appended: each argument quoted where the Desktop Entry
// rules reserve one of its characters, "%" doubled, then escaped as a string value.
std::string execLine(const std::vector<std::string>& command);

// The desktop entry's whole text.
std::string desktopEntry(const URLSchemeRegistration& registration);

// mimeapps.list's text with `mimeType`'s default set to `desktopFile` (in the
// "[Default Applications]" group, made if missing), or removed if it names `desktopFile`.
// Every other line is kept as it was.
std::string withDefault(std::string_view mimeapps, std::string_view mimeType,
                        std::string_view desktopFile);
std::string withoutDefault(std::string_view mimeapps, std::string_view mimeType,
                           std::string_view desktopFile);

#ifdef _WIN32
// The open command Windows runs for a link: each argument as CommandLineToArgvW reads it
// back, then "%1" (the link).
std::string windowsArgument(std::string_view argument);
std::string windowsCommandLine(const std::vector<std::string>& command);
#endif

// Writes (or removes) the registration where this platform keeps it.
std::error_code install(const URLSchemeRegistration& registration);
std::error_code uninstall(const URLSchemeRegistration& registration);

}  // namespace nimbrel::scheme_registration

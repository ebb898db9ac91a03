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

// `text` with its ASCII letters lower-cased: a scheme as desktops compare it.
std::string lowercase(std::string_view text);

// The scheme's MIME type on a freedesktop desktop: "x-scheme-handler/<scheme, lower-cased>".
std::string mimeTypeOf(const URLSchemeRegistration& registration);

// Checks the registration, then writes (or removes) it where this system keeps it. Every port
// implements them (<port>/SchemeRegistration<Port>.cpp): the desktop entry and mimeapps.list on
// Linux, the current user's registry classes on Windows; a port whose system has no
// registration that a program can write returns RegistrationError::unsupportedPlatform.
std::error_code install(const URLSchemeRegistration& registration);
std::error_code uninstall(const URLSchemeRegistration& registration);

}  // namespace nimbrel::scheme_registration

// The C interface's desktop functions: the single-instance hand-over and the registration.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "capi/Conversions.hpp"
#include "nimbrel/Desktop.hpp"
#include "nimbrel/nimbrel.h"

namespace {

using nimbrel::capi::text;

// The registration as the C++ interface takes it; only the members that `struct_size` covers.
nimbrel::URLSchemeRegistration registrationOf(const nimbrel_url_scheme_registration& c) {
    nimbrel::URLSchemeRegistration registration;
    registration.scheme = text(c.scheme, c.scheme_length);
    registration.applicationName = text(c.application_name, c.application_name_length);
    // A NULL array leaves the command empty, whatever command_count says.
    if (c.command != nullptr) {
        for (std::size_t i = 0; i < c.command_count; ++i) {
            // A NULL entry becomes an empty argument, so the later ones keep their positions.
            registration.command.emplace_back(c.command[i] == nullptr ? "" : c.command[i]);
        }
    }
    registration.desktopEntryId = text(c.desktop_entry_id, c.desktop_entry_id_length);
    return registration;
}

// Folds an error into one int: 0 for success, a registration error's own value, and a system error
// as its negated errno, so EACCES (13 on Linux) becomes -13. An error from another category has no
// errno to give and becomes -EIO.
int resultOf(std::error_code error) {
    if (!error) {
        return 0;
    }
    if (error.category() == nimbrel::registrationErrorCategory()) {
        return error.value();
    }
    return error.category() == std::system_category() || error.category() == std::generic_category()
               ? -error.value()
               : -EIO;
}

// Shared by both registration functions: checks the pointer, converts the struct, calls `fn` and
// folds its error code. It is noexcept, so the catch below must stop everything thrown inside.
template <typename Fn>
int registration(const nimbrel_url_scheme_registration* c, Fn&& fn) noexcept {
    if (c == nullptr) {
        return NIMBREL_REGISTRATION_INVALID_SCHEME;
    }
    try {
        // A struct_size of 0 is read as a full current struct, unlike in nimbrel_describe_host(),
        // which refuses it.
        if (c->struct_size != 0 && c->struct_size < sizeof(nimbrel_url_scheme_registration)) {
            // An older, shorter struct: only what it holds is read.
            nimbrel_url_scheme_registration copy{};
            const auto* bytes = reinterpret_cast<const unsigned char*>(c);
            // The rest of the copy stays zero, so missing members read as NULL pointers and zero
            // counts.
            std::copy(bytes, bytes + c->struct_size, reinterpret_cast<unsigned char*>(&copy));
            return resultOf(fn(registrationOf(copy)));
        }
        return resultOf(fn(registrationOf(*c)));
    } catch (...) {
        // Whatever was thrown is reported as -ENOMEM, since no exception may cross into C.
        return -ENOMEM;
    }
}

}  // namespace

extern "C" {

// An exception gives 0, the same answer as when no running instance took the URL, so the caller
// simply carries on as the first instance.
int nimbrel_forward_to_running_instance(const char* url, size_t url_length) {
    try {
        return nimbrel::forwardToRunningInstance(text(url, url_length)) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int nimbrel_register_url_scheme(const nimbrel_url_scheme_registration* registration_) {
    return registration(registration_, [](const nimbrel::URLSchemeRegistration& r) {
        return nimbrel::registerURLScheme(r);
    });
}

int nimbrel_unregister_url_scheme(const nimbrel_url_scheme_registration* registration_) {
    return registration(registration_, [](const nimbrel::URLSchemeRegistration& r) {
        return nimbrel::unregisterURLScheme(r);
    });
}

}  // extern "C"

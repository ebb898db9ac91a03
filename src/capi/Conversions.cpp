// The C interface's conversions (capi/Conversions.hpp): C strings and pairs into C++ values,
// the host's struct (only the members its struct_size covers) into a HostDescription, and
// links, completions and errors back into C.
#include "capi/Conversions.hpp"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

#include <curl/curl.h>

namespace nimbrel::capi {

// The view borrows the caller's bytes, so code that keeps the text must copy it. NULL is tested
// before the length because strlen() may not be given NULL.
std::string_view text(const char* data, std::size_t length) noexcept {
    if (data == nullptr) {
        return {};
    }
    if (length == NIMBREL_NUL_TERMINATED) {
        return std::string_view(data, std::strlen(data));
    }
    return std::string_view(data, length);
}

// Absent and empty stay apart: NULL gives nullopt, while a non-null pointer with length 0 gives a
// present, empty string.
std::optional<std::string> optionalText(const char* data, std::size_t length) {
    if (data == nullptr) {
        return std::nullopt;
    }
    return std::string(text(data, length));
}

// NULL gives nullopt whatever the count is; a non-null pointer with count 0 gives a present, empty
// map. Keys and values are copied, and a NULL key or value becomes an empty string.
std::optional<NimbrelSDK::StringMap> stringMap(const nimbrel_key_value* items, std::size_t count) {
    if (items == nullptr) {
        return std::nullopt;
    }
    NimbrelSDK::StringMap map;
    for (std::size_t i = 0; i < count; ++i) {
        // With emplace() the first of two equal keys would win; here {a=1, a=2} ends as a=2.
        map.insert_or_assign(std::string(text(items[i].key, items[i].key_length)),
                             std::string(text(items[i].value, items[i].value_length)));
    }
    return map;
}

std::optional<PackedEvent> packedEvent(std::string_view buffer, std::size_t pairCount) {
    // The string before the next NUL, taken off the front of `rest`; false when none is left.
    const auto next = [](std::string_view& rest, std::string_view& taken) {
        const std::size_t end = rest.find('\0');
        if (end == std::string_view::npos) {
            return false;
        }
        taken = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        return true;
    };
    PackedEvent event;
    if (pairCount == 0) {
        if (buffer.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        event.name = buffer;
        return event;
    }
    // One pass to where the values begin, counting a NUL per string: a count too large for the
    // buffer runs out of NULs here, before anything is built.
    std::string_view keys = buffer;
    if (!next(keys, event.name)) {
        return std::nullopt;
    }
    std::string_view values = keys;
    std::string_view skipped;
    for (std::size_t i = 0; i < pairCount; ++i) {
        if (!next(values, skipped)) {
            return std::nullopt;
        }
    }
    NimbrelSDK::StringMap data;
    std::string_view key;
    std::string_view value;
    for (std::size_t i = 0; i + 1 < pairCount; ++i) {
        next(keys, key);
        if (!next(values, value)) {
            return std::nullopt;
        }
        data.insert_or_assign(std::string(key), std::string(value));
    }
    // The last value runs to the buffer's end: a NUL in it is a string too many.
    if (values.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    next(keys, key);
    data.insert_or_assign(std::string(key), std::string(values));
    event.data = std::move(data);
    return event;
}

// Compares the offset of the old struct's last member, shifted by where dispatch now starts, with
// its offset in the current struct. A change that moves it fails the build, because the block copy
// in fromRelease1_0() depends on both layouts matching.
static_assert(offsetof(nimbrel_host, service_base_url_length) ==
                  offsetof(nimbrel_host, dispatch) +
                      offsetof(nimbrel_host_1_0, service_base_url_length),
              "release 1.0's members keep their order and layout after struct_size");

// Starts from the defaults, so members added after release 1.0, such as single_instance, hold
// valid values.
nimbrel_host fromRelease1_0(const nimbrel_host_1_0& old) noexcept {
    nimbrel_host host = NIMBREL_HOST_INIT;
    // The whole old struct is copied as one block, starting at dispatch so that struct_size is not
    // overwritten.
    std::memcpy(reinterpret_cast<char*>(&host) + offsetof(nimbrel_host, dispatch), &old,
                sizeof old);
    // The size ends right after the old members. With 64-bit pointers that is 8 + 136 = 144 bytes,
    // so hostDescription() reads nothing beyond them.
    host.struct_size = offsetof(nimbrel_host, dispatch) + sizeof old;
    return host;
}

namespace {

// Where each member of nimbrel_host ends, in order. A pointer and the length or user data that
// goes with it count as one member: either is useless without the other.
#define NIMBREL_END_OF(member) (offsetof(nimbrel_host, member) + sizeof(nimbrel_host::member))
constexpr std::size_t kMemberEnds[] = {NIMBREL_END_OF(struct_size),
                                       NIMBREL_END_OF(dispatch_user_data),
                                       NIMBREL_END_OF(store_path_length),
                                       NIMBREL_END_OF(screen_width),
                                       NIMBREL_END_OF(screen_height),
                                       NIMBREL_END_OF(log_user_data),
                                       NIMBREL_END_OF(minimum_log_level),
                                       NIMBREL_END_OF(os_name_length),
                                       NIMBREL_END_OF(os_version_length),
                                       NIMBREL_END_OF(model_length),
                                       NIMBREL_END_OF(service_base_url_length),
                                       NIMBREL_END_OF(single_instance),
                                       NIMBREL_END_OF(ca_certificates_path_length)};
#undef NIMBREL_END_OF
// A member added to the struct and not listed here would never be read.
static_assert(sizeof(nimbrel_host) - kMemberEnds[std::size(kMemberEnds) - 1] <
                  alignof(nimbrel_host),
              "every member of nimbrel_host is listed, the last one last");

// The bytes of the members that `size` covers whole.
std::size_t wholeMembers(std::size_t size) noexcept {
    std::size_t whole = 0;
    for (std::size_t end : kMemberEnds) {
        if (end > size) {
            break;
        }
        whole = end;
    }
    return whole;
}

}  // namespace

HostDescription hostDescription(const nimbrel_host& given) {
    // Only the members the caller's struct_size covers whole are read: an older caller's
    // struct is shorter, and what it lacks keeps its default; a size that ends inside a member
    // (half a length) leaves that member at its default too.
    nimbrel_host host = NIMBREL_HOST_INIT;
    std::memcpy(&host, &given, wholeMembers(given.struct_size));
    HostDescription description;
    if (host.dispatch != nullptr) {
        description.mainThreadDispatcher =
            [dispatch = host.dispatch,
             userData = host.dispatch_user_data](std::function<void()> step) {
                // Owned by the host from here until nimbrel_step_run() runs and deletes it.
                auto owned = std::make_unique<nimbrel_step>(nimbrel_step{std::move(step)});
                dispatch(userData, owned.release());
            };
    }
    description.storePath = text(host.store_path, host.store_path_length);
    description.screenWidth = host.screen_width;
    description.screenHeight = host.screen_height;
    if (host.log_handler != nullptr) {
        description.logHandler = [handler = host.log_handler, userData = host.log_user_data](
                                     LogLevel level, std::string_view line) {
            // Copied so that the C side gets a NUL-terminated line.
            const std::string terminated(line);
            handler(userData, static_cast<int>(level), terminated.c_str(), terminated.size());
        };
    }
    description.minimumLogLevel =
        host.minimum_log_level == NIMBREL_LOG_ERROR ? LogLevel::error : LogLevel::info;
    description.osName = text(host.os_name, host.os_name_length);
    description.osVersion = text(host.os_version, host.os_version_length);
    description.model = text(host.model, host.model_length);
    description.serviceBaseURL = text(host.service_base_url, host.service_base_url_length);
    description.singleInstance = host.single_instance != 0;
    description.caCertificatesPath =
        text(host.ca_certificates_path, host.ca_certificates_path_length);
    return description;
}

namespace {

// The kind of a libcurl failure, by its CURLcode.
int transportKind(int curlCode) noexcept {
    // Failures to resolve or reach a host or proxy count as connect errors. The TLS group holds
    // local setup problems, such as an unreadable CA file, as well as a peer that fails
    // verification. Codes not listed become the general transport error.
    switch (curlCode) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return NIMBREL_ERROR_CONNECT;
        case CURLE_OPERATION_TIMEDOUT:
            return NIMBREL_ERROR_TIMED_OUT;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return NIMBREL_ERROR_TLS;
        default:
            return NIMBREL_ERROR_TRANSPORT;
    }
}

}  // namespace

// Tests the category before the value, because the same number means different things in different
// categories. The two public categories are compared as objects, the others by name.
int errorCode(const std::error_code& error) noexcept {
    const std::error_category& category = error.category();
    if (category == createLinkErrorCategory()) {
        switch (static_cast<NimbrelSDK::CreateLinkError>(error.value())) {
            case NimbrelSDK::CreateLinkError::notConfigured:
                return NIMBREL_ERROR_NOT_CONFIGURED;
            case NimbrelSDK::CreateLinkError::invalidResponse:
                return NIMBREL_ERROR_INVALID_RESPONSE;
        }
        // Reached when the value is none of the enumerators; the switch has no default, so
        // compilers can warn when a new enumerator is not handled.
        return NIMBREL_ERROR_INTERNAL;
    }
    if (category == networkErrorCategory()) {
        switch (static_cast<NetworkError>(error.value())) {
            case NetworkError::invalidURL:
                return NIMBREL_ERROR_INVALID_URL;
            case NetworkError::serverError:
                return NIMBREL_ERROR_SERVER;
        }
        return NIMBREL_ERROR_INTERNAL;
    }
    // The transport's, the client's and the JSON reader's categories are not public objects:
    // known by name.
    const std::string_view name = category.name();
    // Compares the characters, not the pointers. A category whose name changes would fall through
    // to NIMBREL_ERROR_INTERNAL.
    if (name == "curl") {
        return transportKind(error.value());
    }
    if (name == "nimbrel.response") {
        return NIMBREL_ERROR_TOO_LARGE;
    }
    if (name == "boost.json" || name == "nimbrel.json") {
        return NIMBREL_ERROR_JSON;
    }
    return NIMBREL_ERROR_INTERNAL;
}

DeepLinkView::DeepLinkView(const DeepLinkData& link) {
    params_.reserve(link.params().size());
    // Bound by reference on purpose: c_str() of a copied pair would dangle after its iteration.
    for (const auto& [key, value] : link.params()) {
        params_.push_back({key.c_str(), key.size(), value.c_str(), value.size()});
    }
    view_.path = link.path().c_str();
    view_.path_length = link.path().size();
    // Without a short code, both members keep the null and zero that view_ was initialized with.
    if (const auto& shortCode = link.shortCode()) {
        view_.short_code = shortCode->c_str();
        view_.short_code_length = shortCode->size();
    }
    // Taken after the last push_back, since a vector that grows may move its elements.
    view_.params = params_.data();
    view_.param_count = params_.size();
}

NimbrelSDK::DeepLinkCallback deepLinkCallback(nimbrel_deep_link_fn callback, void* userData) {
    if (callback == nullptr) {
        return {};
    }
    return [callback, userData](const DeepLinkData& link) {
        // Built on the stack for each call, so the C callback must copy whatever it wants to keep.
        const DeepLinkView view(link);
        callback(userData, view.get());
    };
}

std::function<void(std::string, const LinkError&)> createLinkCompletion(
    nimbrel_create_link_fn completion, void* userData) {
    // A NULL completion still yields a callable function, which then does nothing; the library
    // need not test for it.
    return [completion, userData](std::string shortUrl, const LinkError& error) {
        if (completion == nullptr) {
            return;
        }
        if (!error) {
            // Exactly one side is set: success passes the URL and a NULL error, failure a NULL URL
            // of length 0 and the error.
            completion(userData, shortUrl.c_str(), shortUrl.size(), nullptr);
            return;
        }
        const std::error_code& code = error.code();
        const char* domain = code.category().name();
        // The struct and the strings it points to belong to this call; the C side must copy them
        // to keep them.
        nimbrel_error cError{};
        cError.code = errorCode(code);
        cError.domain = domain;
        cError.domain_length = std::strlen(domain);
        cError.domain_value = code.value();
        // For a server error the HTTP status says more than the enumerator, so a 503 answer gives
        // domain_value 503. When no status is known (0), the enumerator's value stays.
        if (code == NetworkError::serverError && error.httpStatus() != 0) {
            cError.domain_value = static_cast<int>(error.httpStatus());
        }
        cError.message = error.what();
        cError.message_length = std::strlen(cError.message);
        cError.detail = error.detail().c_str();
        cError.detail_length = error.detail().size();
        completion(userData, nullptr, 0, &cError);
    };
}

}  // namespace nimbrel::capi

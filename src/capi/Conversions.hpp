#pragma once
// What the C interface turns into C++ values and back. Only the public C++ interface is used.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "nimbrel/nimbrel.h"
#include "nimbrel/nimbrel.hpp"

// A main-thread step as the host's dispatcher holds it until nimbrel_step_run().
struct nimbrel_step {
    std::function<void()> run;
};

// Release 1.0's host description, which had no struct_size: what programs built against that
// header hand nimbrel_describe_host@NIMBREL_1.0. Its members are the current struct's after the
// size, in the same order.
struct nimbrel_host_1_0 {
    nimbrel_dispatch_fn dispatch;
    void* dispatch_user_data;
    const char* store_path;
    size_t store_path_length;
    double screen_width;
    double screen_height;
    nimbrel_log_fn log_handler;
    void* log_user_data;
    int minimum_log_level;
    const char* os_name;
    size_t os_name_length;
    const char* os_version;
    size_t os_version_length;
    const char* model;
    size_t model_length;
    const char* service_base_url;
    size_t service_base_url_length;
};

namespace nimbrel::capi {

// A release 1.0 description as the current struct, its size covering those members only.
nimbrel_host fromRelease1_0(const nimbrel_host_1_0& old) noexcept;

// The bytes a (pointer, length) pair names: NULL is empty, NIMBREL_NUL_TERMINATED reads up to
// the NUL.
std::string_view text(const char* data, std::size_t length) noexcept;

// As text(), but NULL is "absent".
std::optional<std::string> optionalText(const char* data, std::size_t length);

// NULL is "no data"; a later pair replaces an earlier one with the same key.
std::optional<NimbrelSDK::StringMap> stringMap(const nimbrel_key_value* items, std::size_t count);

// An event as nimbrel_track_packed() takes it: the name, then `pairCount` keys, then their
// values, separated by NULs. Empty when the buffer holds another number of strings.
struct PackedEvent {
    std::string_view name;
    std::optional<NimbrelSDK::StringMap> data;  // none for no pairs
};
std::optional<PackedEvent> packedEvent(std::string_view buffer, std::size_t pairCount);

// The C++ description of a C host; the callbacks call the C function pointers. Reads the
// members that host.struct_size covers, and takes the defaults for the rest.
HostDescription hostDescription(const nimbrel_host& host);

// The NIMBREL_ERROR_* value of a link-creation failure.
int errorCode(const std::error_code& error) noexcept;

// A DeepLinkData seen through C structs; points into `link`, which must outlive it.
class DeepLinkView {
  public:
    explicit DeepLinkView(const DeepLinkData& link);
    const nimbrel_deep_link* get() const noexcept { return &view_; }

  private:
    std::vector<nimbrel_key_value> params_;
    nimbrel_deep_link view_{};
};

// The C callback as a C++ one; an empty callback for NULL.
NimbrelSDK::DeepLinkCallback deepLinkCallback(nimbrel_deep_link_fn callback, void* userData);

// The C completion as a C++ one: it hands over the URL or the error as C values.
std::function<void(std::string, const LinkError&)> createLinkCompletion(
    nimbrel_create_link_fn completion, void* userData);

}  // namespace nimbrel::capi

// The C interface: each function converts its arguments and calls the C++ facade. Nothing here
// keeps state of its own, so every function is as thread-safe as the facade.
#include "nimbrel/nimbrel.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "capi/Conversions.hpp"
#include "nimbrel/nimbrel.hpp"
#include "platform/Guarded.hpp"
#include "platform/NimbrelLog.hpp"

namespace {

using nimbrel::guarded;
using nimbrel::NimbrelSDK;
using nimbrel::capi::text;

// Negative waits count as zero: -5 becomes 0 ms, while 300 stays 300 ms.
std::chrono::milliseconds timeout(int64_t ms) {
    return std::chrono::milliseconds(std::max<int64_t>(ms, 0));
}

// The functions below that reach the SDK act on this one shared instance, so a C caller and a C++
// caller of the same library see the same configuration.
NimbrelSDK& sdk() {
    return NimbrelSDK::shared();
}

}  // namespace

extern "C" {

// Takes back the step that the dispatcher built in hostDescription() released to the host. A step
// is good for one call, either this one or nimbrel_step_discard(), since both delete it.
void nimbrel_step_run(nimbrel_step* step) {
    if (step == nullptr) {
        return;
    }
    // Owned before the step runs, so it is deleted at the function's end whether run() returns or
    // throws.
    std::unique_ptr<nimbrel_step> owned(step);
    guarded([&] {
        // Calling an empty std::function would throw std::bad_function_call.
        if (owned->run) {
            owned->run();
        }
    });
}

void nimbrel_step_discard(nimbrel_step* step) {
    // Destroyed unrun, as a C++ dispatcher that drops a step destroys it: what the library
    // attached to the step's end still runs.
    guarded([&] { delete step; });
}

// Overwrites the whole struct, struct_size included, so it has to come before the host sets its
// own members.
void nimbrel_host_init(nimbrel_host* host) {
    if (host != nullptr) {
        const nimbrel_host defaults = NIMBREL_HOST_INIT;
        *host = defaults;
    }
}

int nimbrel_describe_host(const nimbrel_host* host) {
    if (host == nullptr) {
        return 0;
    }
    // With a size of 0, hostDescription() would copy no member and use the default for each,
    // silently ignoring what the host filled in. Such a struct is refused with a log line instead.
    if (host->struct_size == 0) {
        nimbrel::NimbrelLog::error(
            "nimbrel_host의 struct_size가 0입니다: NIMBREL_HOST_INIT 또는 nimbrel_host_init()으로 "
            "초기화하세요");
        return 0;
    }
    return guarded(
        0, [&] { return nimbrel::describeHost(nimbrel::capi::hostDescription(*host)) ? 1 : 0; });
}

void nimbrel_configure(const char* api_key, size_t api_key_length) {
    guarded([&] { sdk().configure(text(api_key, api_key_length)); });
}

// The callback keeps user_data as a bare pointer, so what it points to must live as long as the
// callback can be called. The link struct passed to the callback is built for that call and is
// gone when it returns.
void nimbrel_on_deep_link(nimbrel_deep_link_fn callback, void* user_data) {
    guarded([&] { sdk().onDeepLink(nimbrel::capi::deepLinkCallback(callback, user_data)); });
}

void nimbrel_on_deferred_deep_link(nimbrel_deep_link_fn callback, void* user_data) {
    guarded(
        [&] { sdk().onDeferredDeepLink(nimbrel::capi::deepLinkCallback(callback, user_data)); });
}

int nimbrel_handle_url(const char* url, size_t url_length) {
    return guarded(0, [&] { return sdk().handleURL(text(url, url_length)) ? 1 : 0; });
}

int nimbrel_handle_universal_link(const char* activity_type, size_t activity_type_length,
                                  const char* webpage_url, size_t webpage_url_length) {
    return guarded(0, [&] {
        nimbrel::UserActivity activity;
        // Only a NULL type stands for web browsing; an empty string that is not NULL is passed on
        // as empty.
        activity.activityType = activity_type == nullptr
                                    ? std::string(nimbrel::NSUserActivityTypeBrowsingWeb)
                                    : std::string(text(activity_type, activity_type_length));
        // NULL leaves the URL absent, which the facade can tell from an empty one.
        activity.webpageURL = nimbrel::capi::optionalText(webpage_url, webpage_url_length);
        return sdk().handleUniversalLink(activity) ? 1 : 0;
    });
}

// NULL data means no data whatever data_count says, while a pointer with a count of 0 gives an
// empty map.
void nimbrel_track(const char* name, size_t name_length, const nimbrel_key_value* data,
                   size_t data_count) {
    guarded(
        [&] { sdk().track(text(name, name_length), nimbrel::capi::stringMap(data, data_count)); });
}

// For the name "buy" with id=A7 and qty=2, the buffer holds buy, id, qty, A7 and 2 with one NUL
// between neighbours: length 15, pair_count 2. A NUL after the last value would make it a string
// too many, and the call returns 0.
int nimbrel_track_packed(const char* strings, int length, int pair_count) {
    // Checked before the casts below, which would turn a negative number into a huge size.
    if (length < 0 || pair_count < 0) {
        return 0;
    }
    return guarded(0, [&] {
        auto event = nimbrel::capi::packedEvent(text(strings, static_cast<std::size_t>(length)),
                                                static_cast<std::size_t>(pair_count));
        if (!event) {
            return 0;
        }
        // The name still points into the caller's buffer here, while the pairs are copies that the
        // map owns.
        sdk().track(event->name, std::move(event->data));
        return 1;
    });
}

void nimbrel_application_did_enter_background(void) {
    guarded([] { sdk().applicationDidEnterBackground(); });
}

// The facade's result is cast straight to int, so its enumerators must keep the same numbers as
// the header's NIMBREL_FLUSH_* values.
int nimbrel_flush(int64_t timeout_ms) {
    return guarded(int{NIMBREL_FLUSH_NOT_CONFIGURED},
                   [&] { return static_cast<int>(sdk().flush(timeout(timeout_ms))); });
}

int nimbrel_shutdown(int64_t timeout_ms) {
    return guarded(int{NIMBREL_FLUSH_NOT_CONFIGURED},
                   [&] { return static_cast<int>(sdk().shutdown(timeout(timeout_ms))); });
}

void nimbrel_set_tracking_enabled(int enabled) {
    guarded([&] { sdk().setTrackingEnabled(enabled != 0); });
}

// The completion gets either a URL and a NULL error, or a NULL URL and an error; the strings last
// only for that call. A NULL completion still creates the link, and the outcome is dropped.
void nimbrel_create_link(const char* path, size_t path_length, const nimbrel_key_value* data,
                         size_t data_count, const char* campaign, size_t campaign_length,
                         nimbrel_create_link_fn completion, void* user_data) {
    guarded([&] {
        sdk().createLink(std::string(text(path, path_length)),
                         nimbrel::capi::stringMap(data, data_count),
                         nimbrel::capi::optionalText(campaign, campaign_length),
                         nimbrel::capi::createLinkCompletion(completion, user_data));
    });
}

void nimbrel_main_loop_run(void) {
    guarded([] { nimbrel::RunLoop::main().run(); });
}

// A NULL condition counts as one that does not hold yet, so it cannot end the wait.
int nimbrel_main_loop_run_until(int (*condition)(void* user_data), void* user_data,
                                int64_t timeout_ms) {
    return guarded(0, [&] {
        return nimbrel::RunLoop::main().runUntil(
                   [&] { return condition != nullptr && condition(user_data) != 0; },
                   timeout(timeout_ms))
                   ? 1
                   : 0;
    });
}

size_t nimbrel_main_loop_poll(void) {
    return guarded(std::size_t{0}, [] { return nimbrel::RunLoop::main().poll(); });
}

void nimbrel_main_loop_stop(void) {
    guarded([] { nimbrel::RunLoop::main().stop(); });
}

// Needs no configured SDK, as it does not go through sdk().
const char* nimbrel_version(void) {
    return NIMBREL_VERSION_STRING;
}

}  // extern "C"

#pragma once

#include <exception>
#include <string>
#include <type_traits>

#include "platform/NimbrelLog.hpp"

namespace nimbrel {

namespace detail {
// One error line for an exception that reached a guard; `what` is null for one that is not a
// std::exception. Even out of memory, the line is all that is lost.
inline void reportEscaped(const char* what) noexcept {
    try {
        NimbrelLog::error(what ? std::string("내부 오류: ") + what : std::string("내부 오류"));
    } catch (...) {
        NimbrelLog::error("내부 오류");
    }
}
}  // namespace detail

// Runs `fn` where nothing may escape: the host's side of every public entry point (C++ and C)
// and a detached task's end. An exception is reported with one error line, and `fallback` is
// returned in place of fn's result.
template <typename Fn>
auto guarded(std::type_identity_t<std::invoke_result_t<Fn&>> fallback, Fn&& fn) noexcept
    -> std::invoke_result_t<Fn&> {
    try {
        return fn();
    } catch (const std::exception& e) {
        detail::reportEscaped(e.what());
    } catch (...) {
        detail::reportEscaped(nullptr);
    }
    return fallback;
}

template <typename Fn>
requires std::is_void_v<std::invoke_result_t<Fn&>>
void guarded(Fn&& fn) noexcept {
    try {
        fn();
    } catch (const std::exception& e) {
        detail::reportEscaped(e.what());
    } catch (...) {
        detail::reportEscaped(nullptr);
    }
}

}  // namespace nimbrel

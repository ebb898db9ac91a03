#pragma once

#include <exception>
#include <string>
#include <string_view>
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

// One error line for an exception that the host's callback `name` threw.
inline void reportCallbackThrew(std::string_view name, const char* what) noexcept {
    try {
        std::string line(name);
        line += " 콜백에서 예외가 발생했습니다";
        if (what) {
            line += ": ";
            line += what;
        }
        NimbrelLog::error(line);
    } catch (...) {
        NimbrelLog::error("콜백에서 예외가 발생했습니다");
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

// Runs the host's callback `name` (onDeepLink, a completion...) on the library's behalf: an
// exception it throws goes no further, neither into the host's loop nor into what the library
// does after it, and costs one error line that names the callback and the exception's text.
template <typename Fn>
void guardedCallback(std::string_view name, Fn&& fn) noexcept {
    try {
        fn();
    } catch (const std::exception& e) {
        detail::reportCallbackThrew(name, e.what());
    } catch (...) {
        detail::reportCallbackThrew(name, nullptr);
    }
}

}  // namespace nimbrel

#pragma once

#include <optional>
#include <string>

namespace nimbrel {

// The process's current locale as POSIX resolves it for messages (LC_ALL, then LC_MESSAGES,
// then LANG): "ko_KR.UTF-8" has the identifier "ko_KR" and the region "KR". "C" and "POSIX"
// have no region. On Windows, the user's default locale ("ko-KR" gives "ko_KR" and "KR").
// Every port implements current() (<port>/Locale<Port>.cpp); fromPosixName() is common to all.
struct LocaleInfo {
    std::string identifier;
    std::optional<std::string> region;

    static LocaleInfo current();
    static LocaleInfo fromPosixName(const std::string& name);
};

}  // namespace nimbrel

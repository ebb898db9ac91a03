// The locale on Windows: the user's default locale, in POSIX's form.
#include "platform/Locale.hpp"

#include <string>
#include <string_view>

#include <windows.h>

#include "platform/windows/WindowsText.hpp"

namespace nimbrel {

LocaleInfo LocaleInfo::current() {
    // The user's default locale, as Windows names it ("ko-KR", "zh-Hant-TW"): its parts are
    // those of a POSIX name with "-" between them.
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    const int length = ::GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
    std::string posix = length > 1 ? windows_text::narrow(std::wstring_view(name, length - 1)) : "";
    for (char& c : posix) {
        if (c == '-') {
            c = '_';
        }
    }
    return fromPosixName(posix);
}

}  // namespace nimbrel

// What every port shares of LocaleInfo: a POSIX locale name split into identifier and region.
#include "platform/Locale.hpp"

#include <string_view>

#include "platform/Text.hpp"

// A POSIX locale name is language[_territory][.codeset][@modifier]. The identifier keeps
// language and territory as the system spells them ("ko_KR", "en", "C", "POSIX"): the codeset
// and the modifier say nothing about the user's language or country. An unset or empty name is
// the "C" locale, as it is for the C library. The region is the first part after the language that
// looks like a territory (two letters, upper-cased, or a three-digit area code); "C" and
// "POSIX" have none.

namespace nimbrel {
namespace {

bool isAsciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

std::optional<std::string> regionOf(std::string_view territory) {
    if (territory.size() == 2 && isAsciiAlpha(territory[0]) && isAsciiAlpha(territory[1])) {
        std::string region(territory);
        for (char& c : region) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        return region;
    }
    if (territory.size() == 3 && isAsciiDigit(territory[0]) && isAsciiDigit(territory[1]) &&
        isAsciiDigit(territory[2])) {
        return std::string(territory);
    }
    return std::nullopt;
}

}  // namespace

LocaleInfo LocaleInfo::fromPosixName(const std::string& name) {
    std::string_view rest = name;
    rest = rest.substr(0, rest.find('@'));
    rest = rest.substr(0, rest.find('.'));
    if (rest.empty()) {
        // Built, not assigned from a literal: GCC 12 warns falsely (-Wrestrict) on the latter.
        return LocaleInfo{std::string(1, 'C'), std::nullopt};
    }
    LocaleInfo info;
    // The environment is outside text: keep the identifier valid UTF-8 for the wire.
    info.identifier = text::toValidUtf8(rest);
    // After the language come optional parts ("zh_Hant_TW", "en_US_POSIX"): the first that
    // looks like a territory is the region.
    std::size_t underscore = rest.find('_');
    while (underscore != std::string_view::npos && !info.region) {
        std::size_t next = rest.find('_', underscore + 1);
        info.region = regionOf(rest.substr(underscore + 1, next == std::string_view::npos
                                                               ? std::string_view::npos
                                                               : next - underscore - 1));
        underscore = next;
    }
    return info;
}

}  // namespace nimbrel

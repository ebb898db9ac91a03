// The locale on POSIX: the environment's, as the C library resolves it for messages.
#include "platform/Locale.hpp"

#include <cstdlib>

namespace nimbrel {

LocaleInfo LocaleInfo::current() {
    // The categories in the order POSIX consults them for messages; an empty value is unset.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') {
            return fromPosixName(value);
        }
    }
    return fromPosixName("");
}

}  // namespace nimbrel

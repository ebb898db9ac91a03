// What every port shares of platform/Files.hpp: a folder name made safe.
#include "platform/Files.hpp"

namespace nimbrel::files {

std::string safeFolderName(std::string name) {
    for (char& c : name) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
        // Bytes are judged singly, so a two-byte UTF-8 letter becomes "__".
        if (!allowed) {
            c = '_';
        }
    }
    if (name.empty() || name == "." || name == "..") {
        return "app";
    }
    return name;
}

}  // namespace nimbrel::files

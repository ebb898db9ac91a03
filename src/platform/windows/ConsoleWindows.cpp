// A line to the console on Windows: the stream's lock is the C runtime's _lock_file. Windows
// has no SIGPIPE: a write to a closed pipe fails with an error and nothing else.
#include "platform/Console.hpp"

namespace nimbrel::console {

void writeLine(std::FILE* stream, std::string_view line) {
    _lock_file(stream);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
    if (std::ferror(stream)) {
        clearerr(stream);  // a failed write must not stop later lines
    }
    _unlock_file(stream);
}

}  // namespace nimbrel::console

// The exit hook's part on POSIX: nothing pins a shared object here.
#include "platform/ExitHook.hpp"

namespace nimbrel::ExitHook {

void keepLoaded() noexcept {}

}  // namespace nimbrel::ExitHook

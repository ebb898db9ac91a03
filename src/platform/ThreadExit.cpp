// Running a thread's hooks at its end (platform/ThreadExit.hpp); each port keeps them.
#include "platform/ThreadExit.hpp"

namespace nimbrel::thread_exit {

void run(Hooks& hooks) noexcept {
    // A hook may register another (a last recording from a destructor): run until none is left.
    while (!hooks.empty()) {
        Hooks now = std::move(hooks);
        hooks.clear();
        for (auto& [ended, argument] : now) {
            ended(argument);
        }
    }
}

}  // namespace nimbrel::thread_exit

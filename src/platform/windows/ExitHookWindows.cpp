// The exit hook's part on Windows: nimbrel.dll (or the program it is linked into) pinned.
#include "platform/ExitHook.hpp"

#include <windows.h>

namespace nimbrel::ExitHook {

void keepLoaded() noexcept {
    // Pinned: a FreeLibrary() of the DLL must not unmap the code that the library's threads
    // run; it stays until the process ends. Any address inside the module names it.
    HMODULE self = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&keepLoaded)),
                         &self);
}

}  // namespace nimbrel::ExitHook

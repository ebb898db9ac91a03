// nimbrel.dll's entry point. At process exit Windows ends every thread but the exiting one
// before the DLL is told, and then runs the DLL's exit handlers under the loader lock: the exit
// hook must not wait for threads that are gone. A host calls nimbrel_shutdown() before it
// returns from main for everything to be delivered or stored.
#include <windows.h>

#include "platform/ExitHook.hpp"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        nimbrel::ExitHook::processTerminating();
    }
    return TRUE;
}
